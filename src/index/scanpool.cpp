#include "index/scanpool.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::index {
namespace {

// One runChunks call: its chunks are claimed through `next`. `users` counts
// the helpers working on it; both it and the list of open jobs change under
// the pool's lock only, so once the caller has taken its job off the list
// and seen no user, no helper touches the job again.
struct Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  int users = 0;
  std::exception_ptr error;  // the first chunk's exception (under the pool's lock)
};

// Runs chunks of the job until none is left. A chunk that throws ends the
// claims (no chunk starts after it) and returns its exception.
std::exception_ptr work(Job& j) {
  try {
    for (size_t i = j.next.fetch_add(1, std::memory_order_relaxed); i < j.n;
         i = j.next.fetch_add(1, std::memory_order_relaxed))
      (*j.fn)(i);
  } catch (...) {
    j.next.store(j.n, std::memory_order_relaxed);
    return std::current_exception();
  }
  return nullptr;
}

class Pool {
 public:
  explicit Pool(size_t helpers) {
    for (size_t i = 0; i < helpers; ++i)
      std::thread([this] { loop(); }).detach();
    helpers_ = helpers;
  }

  size_t helpers() const { return helpers_; }

  void run(size_t n, const std::function<void(size_t)>& fn) {
    Job job;
    job.fn = &fn;
    job.n = n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(&job);
    }
    // Wake as many helpers as there are chunks beyond the caller's first.
    for (size_t k = 1; k < n && k <= helpers_; ++k)
      wake_.notify_one();
    std::exception_ptr error = work(job);
    std::unique_lock<std::mutex> lock(mu_);
    drop(&job);
    idle_.wait(lock, [&] { return job.users == 0; });
    if (!error) error = job.error;
    if (error) std::rethrow_exception(error);
  }

 private:
  void drop(Job* j) {
    auto it = std::find(open_.begin(), open_.end(), j);
    if (it != open_.end()) open_.erase(it);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !open_.empty(); });
      Job* j = open_.front();
      ++j->users;
      lock.unlock();
      std::exception_ptr error = work(*j);
      lock.lock();
      if (error && !j->error) j->error = error;
      // Every chunk is claimed: the job needs no more helpers.
      drop(j);
      if (--j->users == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::vector<Job*> open_;
  size_t helpers_ = 0;
};

Pool& pool() {
  // Never destroyed: the helpers may still wait on it while the process ends.
  static Pool* p =
      new Pool(std::min<size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1));
  return *p;
}

}  // namespace

size_t chunkThreads() {
  return pool().helpers() + 1;
}

bool processorsToSpare() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> nextRead{0};  // steady-clock ticks
  static std::atomic<bool> spare{true};
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t due = nextRead.load(std::memory_order_relaxed);
  if (now >= due &&
      nextRead.compare_exchange_strong(
          due,
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(250)).count(),
          std::memory_order_relaxed)) {
    double load = 0;
    const double processors = std::max(1u, std::thread::hardware_concurrency());
    spare.store(getloadavg(&load, 1) != 1 || load < processors - 1, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

void runChunks(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Pool& p = pool();
  if (n == 1 || p.helpers() == 0) {
    for (size_t i = 0; i < n; ++i)
      fn(i);
    return;
  }
  p.run(n, fn);
}

}  // namespace zv::index
