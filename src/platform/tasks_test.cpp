#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing/poll.h"
#include "platform/process.h"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopSignalsEveryTaskAndJoinWaitsForThem) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskGroup g("test");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(g.start("waiter", [ended](std::stop_token tok) {
                   std::mutex mu;
                   std::condition_variable_any cv;
                   std::unique_lock lk(mu);
                   cv.wait(lk, tok, [] { return false; });
                   // Work still under way when the stop comes: the join has to wait for it.
                   std::this_thread::sleep_for(20ms);
                   ended->fetch_add(1);
                 }).isOk());
  }
  // The plain form reads its token from the thread.
  ASSERT_TRUE(g.start("plain", [ended](std::stop_token) {
                 waitForStop(thisTaskStopToken(), 1h);
                 ended->fetch_add(1);
               }).isOk());
  EXPECT_EQ(g.running(), 5);
  EXPECT_FALSE(g.waitIdle(10ms));
  g.requestStop();
  EXPECT_TRUE(g.join(5s).empty());
  EXPECT_EQ(ended->load(), 5);  // nothing runs after join returns
  EXPECT_EQ(g.running(), 0);
  EXPECT_TRUE(g.runningNames().empty());

  Status refused = g.start("late", [](std::stop_token) {});
  EXPECT_FALSE(refused.isOk());
  EXPECT_EQ(refused.message(), "task late: the group is stopping");
}

TEST(TaskGroup, TaskPastTheDeadlineIsAbandonedByName) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup g("test");
    ASSERT_TRUE(g.start("stubborn", [release, done](std::stop_token) {
                   release->wait(false);
                   done->store(true);
                 }).isOk());
    ASSERT_TRUE(g.start("quick", [](std::stop_token) {}).isOk());
    g.requestStop();
    // The deadline passes once everything but the stubborn task has ended.
    auto left = [&g] {
      return g.runningNames() == std::vector<std::string>{"stubborn"} ? 0ms : 1ms;
    };
    EXPECT_EQ(g.joinWithin(left), std::vector<std::string>{"stubborn"});
  }  // the group object goes; the abandoned task holds only its own state
  release->store(true);
  release->notify_all();
  EXPECT_TRUE(zv::testing::pollUntil([&] { return done->load(); }, 2s));
}

TEST(TaskGroup, IdleCountsWorkTasksOnlyAndInstallNests) {
  TaskGroup g("test");
  ASSERT_TRUE(g.start(
                   "service",
                   [](std::stop_token tok) {
                     std::mutex mu;
                     std::condition_variable_any cv;
                     std::unique_lock lk(mu);
                     cv.wait(lk, tok, [] { return false; });
                   },
                   TaskKind::Service)
                  .isOk());
  auto go = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(g.start("work", [go](std::stop_token) { go->wait(false); }).isOk());
  EXPECT_EQ(g.running(), 1);
  go->store(true);
  go->notify_all();
  EXPECT_TRUE(g.waitIdle(5s));
  EXPECT_EQ(g.runningNames(), std::vector<std::string>{"service"});

  TaskGroup& before = currentTasks();
  EXPECT_NE(&before, &g);
  {
    TaskGroup::Install in(g);
    EXPECT_EQ(&currentTasks(), &g);
    TaskGroup inner("inner");
    {
      TaskGroup::Install in2(inner);
      EXPECT_EQ(&currentTasks(), &inner);
    }
    EXPECT_EQ(&currentTasks(), &g);
  }
  EXPECT_EQ(&currentTasks(), &before);
  g.requestStop();
  EXPECT_TRUE(g.join(5s).empty());
}

// The spawner thread of the process layer is a service task of the group
// current at the first fork: the group's stop ends and joins it, and a later
// fork starts it again elsewhere.
TEST(TaskGroup, ProcessSpawnerIsJoinedWithItsGroup) {
  {
    TaskGroup g("daemon");
    TaskGroup::Install in(g);
    auto r = runProcess(shellSpec("exit 3"));
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(r.value().exitCode, 3);
    bool spawnerHere = false;
    for (const auto& n : g.runningNames())
      spawnerHere = spawnerHere || n == "spawner";
    EXPECT_TRUE(spawnerHere);
    g.requestStop();
    EXPECT_TRUE(g.join(5s).empty());
    // While the group is closed, a start forks on the caller's thread.
    auto during = runProcess(shellSpec("exit 4"));
    ASSERT_TRUE(during.isOk()) << during.message();
    EXPECT_EQ(during.value().exitCode, 4);
  }
  auto after = runProcess(shellSpec("exit 5"));
  ASSERT_TRUE(after.isOk()) << after.message();
  EXPECT_EQ(after.value().exitCode, 5);
}

}  // namespace
}  // namespace zv::platform
