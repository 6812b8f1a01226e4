/*
 * Spreads the calls over threads, the caller's among them, through one shared counter and one
 * shared slot for the first exception.
 */
#include "index/readahead.h"

#include <algorithm>
#include <atomic>

namespace zv::index {

void parallelFor(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(mu);
        if (!first) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  // The caller does one share itself: workers 8 and n 3 start 2 threads, workers 0 or 1 none.
  const size_t extra = std::min(workers, n) > 1 ? std::min(workers, n) - 1 : 0;
  for (size_t w = 0; w < extra; ++w) {
    try {
      threads.emplace_back(run);
    } catch (...) {
      break;  // the threads started (and this one) do the rest
    }
  }
  run();
  for (auto& t : threads)
    t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace zv::index
