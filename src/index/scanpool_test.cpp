#include "index/scanpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks.h"
#include "platform/testing/require.h"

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

// A chunk that throws: the call throws that exception once the chunks under
// way are done, no chunk runs twice, and the helpers take the next calls as
// before.
TEST(ScanPool, AChunkThatThrowsEndsTheCall) {
  for (size_t n : {1, 2, 50, 400}) {
    std::vector<std::atomic<int>> runs(n);
    EXPECT_THROW(runChunks(n,
                           [&](size_t i) {
                             runs[i].fetch_add(1);
                             if (i == n / 2) throw std::runtime_error("chunk");
                           }),
                 std::runtime_error)
        << n;
    for (size_t i = 0; i < n; ++i)
      EXPECT_LE(runs[i].load(), 1) << n << " " << i;
    EXPECT_EQ(runs[n / 2].load(), 1) << n;
  }
  std::atomic<size_t> sum{0};
  runChunks(100, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 99u * 100u / 2u);
}

using namespace std::chrono_literals;

size_t scanTasks(const platform::TaskGroup& g) {
  const auto names = g.runningNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), "scan"));
}

// Runs `n` chunks whose first ones hold on until `want` distinct threads have
// run a chunk (or a bound passes, so that a pool that never starts helpers
// fails the test rather than hangs it). The caller's own first chunk is a
// slow one that does not wait, after which the call takes every helper.
// Checks that every chunk ran once and returns how many distinct threads ran
// chunks.
size_t runOnDistinctThreads(size_t n, size_t want) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> seen;
  std::vector<std::atomic<int>> runs(n);
  const auto bound = std::chrono::steady_clock::now() + 30s;
  const auto caller = std::this_thread::get_id();
  bool callerStarted = false;
  runChunks(n, [&](size_t i) {
    runs[i].fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    seen.insert(std::this_thread::get_id());
    if (std::this_thread::get_id() == caller && !callerStarted) {
      callerStarted = true;
      cv.notify_all();
      lock.unlock();
      std::this_thread::sleep_for(5ms);
      return;
    }
    cv.notify_all();
    cv.wait_until(lock, bound, [&] { return seen.size() >= want; });
  });
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
  return seen.size();
}

// The helpers are service tasks of the installed group: they run chunks of
// the caller's call, stay up idle afterwards, and the group's stop ends and
// joins every one of them. After the stop the group gets no helper again and
// every chunk runs on the caller, each once.
TEST(ScanPool, HelpersAreTasksOfTheGroupAndEndAtItsStop) {
  const size_t threads = chunkThreads();
  if (threads < 2) ZV_SKIP_MISSING("two processors") << "no helpers on one processor";
  platform::TaskGroup group("scan-test");
  platform::TaskGroup::Install install(group);

  EXPECT_EQ(runOnDistinctThreads(64, threads), threads);
  EXPECT_EQ(scanTasks(group), threads - 1);
  // A second call takes the idle helpers rather than starting more.
  EXPECT_EQ(runOnDistinctThreads(64, threads), threads);
  EXPECT_EQ(scanTasks(group), threads - 1);

  group.requestStop();
  EXPECT_EQ(group.join(5s), std::vector<std::string>{});
  EXPECT_EQ(scanTasks(group), 0u);
  EXPECT_TRUE(group.runningNames().empty());

  const auto caller = std::this_thread::get_id();
  for (size_t n : {2, 3, 64, 1000}) {
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> elsewhere{0};
    runChunks(n, [&](size_t i) {
      runs[i].fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
    EXPECT_EQ(elsewhere.load(), 0) << n;
  }
  EXPECT_TRUE(group.runningNames().empty());
}

// A group installed over another gets helpers of its own, and the idle
// helpers of the first end by themselves: its join returns without a stop.
TEST(ScanPool, ANewGroupGetsNewHelpersAndTheOldOnesEnd) {
  const size_t threads = chunkThreads();
  if (threads < 2) ZV_SKIP_MISSING("two processors") << "no helpers on one processor";
  platform::TaskGroup first("scan-first");
  platform::TaskGroup::Install installFirst(first);
  EXPECT_EQ(runOnDistinctThreads(64, threads), threads);
  EXPECT_EQ(scanTasks(first), threads - 1);

  platform::TaskGroup second("scan-second");
  {
    platform::TaskGroup::Install installSecond(second);
    EXPECT_EQ(runOnDistinctThreads(64, threads), threads);
    EXPECT_EQ(scanTasks(second), threads - 1);
  }
  EXPECT_FALSE(first.stopRequested());
  EXPECT_EQ(first.join(5s), std::vector<std::string>{});
  EXPECT_EQ(scanTasks(first), 0u);

  second.requestStop();
  EXPECT_EQ(second.join(5s), std::vector<std::string>{});
  EXPECT_TRUE(second.runningNames().empty());
  first.requestStop();
}

}  // namespace
}  // namespace zv::index
