#include "web/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/testing/poll.h"

namespace zv::web {
namespace {

using namespace std::chrono_literals;

// Tasks that block until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, GrowsForBlockingTasksAndShrinksWhenIdle) {
  auto clock = std::make_shared<ManualClock>();
  WorkerPool pool({/*min*/ 2, /*max*/ 256, /*idle*/ 100ms, clock});
  Gate gate;
  const int n = 40;
  for (int i = 0; i < n; ++i)
    pool.enqueue([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(n));  // all run at once: none waits for another
  EXPECT_EQ(pool.threads(), static_cast<size_t>(n));
  EXPECT_EQ(pool.queued(), 0u);
  gate.release();
  ASSERT_TRUE(zv::testing::pollUntil([&] { return pool.idle() == static_cast<size_t>(n); }, 10s));
  // Short of the idle time nobody ends; at it, idle workers end down to the minimum.
  clock->advance(99ms);
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(pool.threads(), static_cast<size_t>(n));
  clock->advance(1ms);
  EXPECT_TRUE(zv::testing::pollUntil([&] { return pool.threads() == 2u; }, 10s));
  EXPECT_EQ(pool.threads(), 2u);
  pool.reap();
  EXPECT_EQ(pool.peakThreads(), static_cast<size_t>(n));
  // Warm workers take new tasks without new threads.
  std::atomic<int> ran{0};
  pool.enqueue([&] { ++ran; });
  EXPECT_TRUE(zv::testing::pollUntil([&] { return ran == 1; }, 10s));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(WorkerPool, QueuesAtTheCeilingAndSurvivesThrowingTasks) {
  WorkerPool pool({1, 3, 1s});
  Gate gate;
  for (int i = 0; i < 3; ++i)
    pool.enqueue([&] { gate.pass(); });
  ASSERT_TRUE(gate.waitInside(3));
  std::atomic<int> ran{0};
  pool.enqueue([] { throw std::runtime_error("boom"); });
  pool.enqueue([&] { ++ran; });
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  gate.release();
  EXPECT_TRUE(zv::testing::pollUntil([&] { return ran == 1; }, 10s));
}

TEST(WorkerPool, ShutdownRunsQueuedTasksAndJoinsEveryWorker) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({0, 2, 10s});
    for (int i = 0; i < 20; ++i)
      pool.enqueue([&] {
        std::this_thread::sleep_for(1ms);  // work that takes a moment: tasks are queued at shutdown
        ++ran;
      });
    pool.shutdown();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(pool.threads(), 0u);
    pool.enqueue([&] { ++ran; });  // after shutdown: runs nothing
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace zv::web
