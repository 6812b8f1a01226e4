#include "index/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/settings.h"
#include "index/testing/env.h"

namespace zv::index {
namespace {

using testing::IndexEnv;

// Each case starts with no record: the environment's own services object
// holds the run registry.
class Progress : public ::testing::Test {
 protected:
  IndexEnv env;
};

TEST_F(Progress, ClaimWhileRunningIsRefused) {
  auto [g1, ok1] = idxClaim(env.root());
  ASSERT_TRUE(ok1);
  auto [g2, ok2] = idxClaim(env.root());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(g2, 0u);
  idxSetResult(env.root(), g1, 3, 9, 1.25);
  idxEndAs(env.root(), g1, "done", "Done");
  auto [rec, found] = idxSnapshot(env.root());
  ASSERT_TRUE(found);
  Json j = rec.progressJSON();
  EXPECT_EQ(j["files"], 3);
  EXPECT_EQ(j["duration_s"], 1.3);
  EXPECT_TRUE(j.contains("ended"));
  auto [g3, ok3] = idxClaim(env.root());  // replaces the ended record
  EXPECT_TRUE(ok3);
  EXPECT_GT(g3, g1);
  EXPECT_FALSE(idxSnapshot(env.root()).first.HasResult);
}

TEST_F(Progress, JsonKeysWhileRunning) {
  uint64_t g = idxBegin(env.root(), 0, {});
  Json j = idxSnapshot(env.root()).first.progressJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"running", "paused", "phase", "current", "total", "file",
                                      "updated", "skipped", "message", "dirs", "run", "elapsed_s",
                                      "eta_s", "files_so_far", "symbols_so_far", "started"}));
  EXPECT_EQ(j["message"], "Starting\xE2\x80\xA6");
  EXPECT_TRUE(j["dirs"].is_null());
  EXPECT_EQ(j["eta_s"], -1);
  EXPECT_EQ(j["run"], g);
  idxSetTotal(env.root(), g, 10, {"/a"});
  idxTickFile(env.root(), g, 5, "x.go", 4, 1);
  // Within the first 2 s of parsing the estimate stays unknown.
  EXPECT_EQ(idxSnapshot(env.root()).first.progressJSON()["eta_s"], -1);
  IdxRun r = idxSnapshot(env.root()).first;
  r.parseStart = nowTime() - std::chrono::seconds(10);
  auto [elapsed, eta] = r.timing(nowTime());
  EXPECT_NEAR(eta, 10.0, 0.1);  // 5 files in 10 s, 5 to go
  EXPECT_GE(elapsed, 0);
  // The counts so far while it runs; the final counts alone once it ended.
  idxCounted(env.root(), g, 5, 42);
  idxCounted(env.root(), g + 1, 9, 99);  // another generation: ignored
  j = idxSnapshot(env.root()).first.progressJSON();
  EXPECT_EQ(j["files_so_far"], 5);
  EXPECT_EQ(j["symbols_so_far"], 42);
  idxSetResult(env.root(), g, 10, 80, 1.5);
  idxEndAs(env.root(), g, "done", "Done");
  j = idxSnapshot(env.root()).first.progressJSON();
  EXPECT_FALSE(j.contains("files_so_far"));
  EXPECT_EQ(j["files"], 10);
  EXPECT_EQ(j["symbols"], 80);
}

TEST_F(Progress, CurrentNeverGoesDown) {
  uint64_t g = idxBegin(env.root(), 10, {});
  idxTickFile(env.root(), g, 4, "a", 0, 0);
  idxTickFile(env.root(), g, 2, "b", 0, 0);
  EXPECT_EQ(idxSnapshot(env.root()).first.Current, 4);
  idxTickFile(env.root(), g, 11, "c", 0, 0);  // beyond the total: unchanged
  EXPECT_EQ(idxSnapshot(env.root()).first.Current, 4);
  idxTick(env.root(), g, 15, "m");  // capped at the total
  EXPECT_EQ(idxSnapshot(env.root()).first.Current, 10);
  // Reports of a replaced generation change nothing.
  uint64_t g2 = idxBegin(env.root(), 0, {});
  idxTick(env.root(), g, 3, "old");
  EXPECT_EQ(idxSnapshot(env.root()).first.Message, "Starting\xE2\x80\xA6");
  idxEndAs(env.root(), g, "done", "old");
  EXPECT_TRUE(idxSnapshot(env.root()).first.Running);
  idxEndAs(env.root(), g2, "done", "Done");
  EXPECT_FALSE(idxSnapshot(env.root()).first.Running);
}

TEST_F(Progress, ControlActions) {
  EXPECT_FALSE(idxControl(env.root(), "pause"));  // nothing running
  uint64_t g = idxBegin(env.root(), 0, {});
  EXPECT_FALSE(idxControl(env.root(), "explode"));
  // Pause and resume during the scan act at once.
  EXPECT_TRUE(idxControl(env.root(), "pause"));
  EXPECT_TRUE(idxSnapshot(env.root()).first.Paused);
  EXPECT_TRUE(idxControl(env.root(), "resume"));
  IdxRun r = idxSnapshot(env.root()).first;
  EXPECT_FALSE(r.Paused);
  EXPECT_EQ(r.pausedFor.count(), 0);
  idxEndAs(env.root(), g, "done", "Done");
  EXPECT_FALSE(idxControl(env.root(), "stop"));  // after the end: no effect
}

TEST_F(Progress, PauseDuringClaimCarriesIntoTheRun) {
  auto [claim, ok] = idxClaim(env.root());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(idxControl(env.root(), "pause"));
  uint64_t g = idxBegin(env.root(), 0, {});
  EXPECT_TRUE(idxSnapshot(env.root()).first.Paused);
  idxSetTotal(env.root(), g, 3, {});
  std::atomic<int> flushed{0};
  std::atomic<bool> returned{false};
  bool stop = true;
  std::thread t([&] {
    stop = idxCheckpoint(env.root(), g, [&] { ++flushed; });
    returned = true;
  });
  ASSERT_TRUE(testing::waitFor([&] { return flushed.load() == 1; }, std::chrono::seconds(5)));
  // Deliberate window: a checkpoint that wrongly went on while paused would
  // return within it (nothing is awaited: the right outcome is that nothing
  // happens).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());  // waits while paused
  ASSERT_TRUE(idxControl(env.root(), "resume"));
  t.join();
  EXPECT_FALSE(stop);
  EXPECT_EQ(flushed.load(), 1);
  IdxRun r = idxSnapshot(env.root()).first;
  EXPECT_FALSE(r.Paused);
  EXPECT_GT(r.pausedFor.count(), 0);
}

TEST_F(Progress, StopWakesAPausedRun) {
  uint64_t g = idxBegin(env.root(), 5, {});
  ASSERT_TRUE(idxControl(env.root(), "pause"));
  bool stop = false;
  // The on-pause operation runs once the checkpoint has seen the pause,
  // right before it waits; the stop then ends the run whether it comes
  // before that wait or during it.
  std::atomic<bool> paused{false};
  std::thread t([&] { stop = idxCheckpoint(env.root(), g, [&] { paused = true; }); });
  ASSERT_TRUE(testing::waitFor([&] { return paused.load(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(idxControl(env.root(), "stop"));
  t.join();
  EXPECT_TRUE(stop);
  EXPECT_TRUE(idxStopRequested(env.root(), g));
  EXPECT_FALSE(idxStopRequested(env.root(), g + 100));
}

TEST_F(Progress, FailAndProjectsBeingIndexed) {
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "one", env.root() + "/nope", false},
                                   {"p2", "two", env.root(), false}};
  });
  EXPECT_FALSE(indexingProjectID().first);
  uint64_t g = idxBegin(env.root(), 4, {});
  idxTickFile(env.root(), g, 2, "f", 0, 0);
  auto d = indexingProjectsDetail();
  EXPECT_TRUE(d.any);
  EXPECT_EQ(d.ids, (std::vector<std::string>{"p2"}));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(encodeJSON(idxBriefToJson(d.rows[0])),
            R"({"id":"p2","current":2,"total":4,"phase":"parse","paused":false})");
  EXPECT_EQ(indexingProjectID(), (std::pair<bool, std::string>{true, "p2"}));
  idxFail(env.root(), "Failed: boom");
  IdxRun r = idxSnapshot(env.root()).first;
  EXPECT_EQ(r.Phase, "failed");
  EXPECT_EQ(r.Message, "Failed: boom");
  EXPECT_FALSE(indexingProjectID().first);
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace
}  // namespace zv::index
