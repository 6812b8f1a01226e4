#include "index/scanpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zv::index {
namespace {

// Every chunk runs exactly once and its result is seen by the caller once
// runChunks returns, for counts around the number of threads, alone and
// with several callers at once (so that helpers move between jobs and
// callers find them busy).
TEST(ScanPool, EveryChunkRunsOnceBeforeTheCallReturns) {
  EXPECT_GE(chunkThreads(), 1u);
  const std::vector<size_t> counts = {0, 1, 2, 3, 4, 5, 17, 1000};
  auto check = [&](size_t seed) {
    for (size_t n : counts) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<size_t> slot(n, 0);
      runChunks(n, [&](size_t i) {
        ASSERT_LT(i, n);
        runs[i].fetch_add(1);
        slot[i] = i * 31 + seed;
      });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
        EXPECT_EQ(slot[i], i * 31 + seed) << n << " " << i;
      }
    }
  };
  check(0);
  std::vector<std::thread> callers;
  for (size_t t = 1; t <= 6; ++t)
    callers.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k)
        check(t);
    });
  for (auto& c : callers)
    c.join();
}

}  // namespace
}  // namespace zv::index
