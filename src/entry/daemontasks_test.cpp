#include "entry/daemontasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "agents/outbox.h"
#include "base/clock.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/testing/state_env.h"
#include "index/store.h"
#include "index/watcher.h"
#include "parsers/budget.h"
#include "parsers/langs.h"
#include "platform/process.h"
#include "projects/services.h"
#include "writes/audit.h"
#include "writes/claims.h"

namespace zv::entry {
namespace {

using namespace std::chrono_literals;

// The daemon's stop with tasks of every kind running: plain goSafe tasks, a
// task with a stop token, a file watcher, the process spawner and a parse
// worker. Once the stop returns, none of them runs any more.
TEST(DaemonStop, JoinsEveryRunningTask) {
  zv::testing::StateEnv env;
  const std::string root = env.tmp().sub("proj");
  std::filesystem::create_directories(root);
  std::ofstream(root + "/a.go") << "package a\n\nfunc A() {}\n";
  auto store = index::openStore(root);
  ASSERT_TRUE(store.isOk()) << store.message();

  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    platform::TaskGroup daemon("daemon");
    platform::TaskGroup::Install own(daemon);
    for (int i = 0; i < 3; ++i)
      goSafe("plain", [ended] {
        platform::waitForStop(platform::thisTaskStopToken(), 1h);
        // Work still under way when the stop comes: the join has to wait for it.
        std::this_thread::sleep_for(20ms);
        ended->fetch_add(1);
      });
    goSafe("token", [ended](std::stop_token tok) {
      platform::waitForStop(tok, 1h);
      ended->fetch_add(1);
    });
    index::startWatchIfNeeded(root, *store);
    ASSERT_TRUE(index::waitWatchReady(root, 5s));
    auto child = platform::runProcess(platform::shellSpec("exit 0"));
    ASSERT_TRUE(child.isOk()) << child.message();
    auto parsed = parsers::parseWithTimeout(parsers::grammarFor("go"), "package a\n");
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_GE(daemon.runningNames().size(), 7u);  // the spawner and a parse worker among them

    EXPECT_TRUE(stopDaemonTasks(daemon, kDaemonStopDeadline));
    EXPECT_TRUE(daemon.runningNames().empty());
    EXPECT_EQ(ended->load(), 4);
    EXPECT_EQ(index::runningWatchers(), 0);
    EXPECT_TRUE(index::watchedRoots().empty());
  }
  EXPECT_EQ(ended->load(), 4);
  (void)(*store)->close();
}

// The loops of the daemon's run (the audit uploader, the claims sweeper, the
// outbox flusher) are tasks of its group: the daemon's stop ends and joins
// them while they wait for their next round, and a second start in the same
// run starts none again.
TEST(DaemonStop, JoinsTheLoopsOfTheRun) {
  zv::testing::StateEnv env;
  platform::TaskGroup daemon("daemon");
  platform::TaskGroup::Install ownTasks(daemon);
  projects::Services run;
  projects::Services::Install ownServices(run);
  for (int i = 0; i < 2; ++i) {
    writes::agentAuditKick();
    writes::claimsStartSweeper();
    agents::outboxStartFlusher("1");
  }
  std::vector<std::string> names = daemon.runningNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"agent-audit-upload", "claims-sweeper", "outbox-flush"}));
  EXPECT_EQ(run.runningLoops(), 3);

  EXPECT_TRUE(stopDaemonTasks(daemon, kDaemonStopDeadline));
  EXPECT_TRUE(daemon.runningNames().empty());
  EXPECT_EQ(run.runningLoops(), 0);
}

// A task that ignores the stop is named as abandoned; the stop still returns
// at its deadline.
TEST(DaemonStop, NamesTheTaskItHadToAbandon) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  platform::TaskGroup daemon("daemon");
  goSafeIn(daemon, "stubborn", [release] { release->wait(false); });
  auto lines = std::make_shared<std::vector<std::string>>();
  LogSink prev = setLogSink([lines](std::string_view l) { lines->emplace_back(l); });
  const auto t0 = std::chrono::steady_clock::now();
  ManualClock clock;
  std::future<bool> stopped =
      std::async(std::launch::async, [&] { return stopDaemonTasks(daemon, 50ms, &clock); });
  EXPECT_TRUE(clock.waitIdle());  // the stop waits for its deadline
  clock.advance(49ms);
  EXPECT_TRUE(clock.waitIdle());
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);  // not yet at the deadline
  clock.advance(1ms);
  EXPECT_FALSE(stopped.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  setLogSink(prev);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(
      lines->front().find("stop: background tasks still running after 50 ms, abandoned: stubborn"),
      std::string::npos)
      << lines->front();
  release->store(true);
  release->notify_all();
}

}  // namespace
}  // namespace zv::entry
