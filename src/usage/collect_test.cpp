/*
 * Runs whole collection passes against temporary folders and checks what reaches the stores, then
 * checks attribution and aggregation on rows built in memory. The fixture points the usage
 * environment at its own home and Claude folder, so a test writes a log, calls usageCollectNow and
 * sums the daily rows of the central store or of a project's store. Token counts are chosen so
 * that a sum shows which records were counted. Several tests run a second or third pass over the
 * same log, because positions and counted keys carried between passes are what they check.
 */
#include "usage/collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/localzone.h"
#include "base/text.h"
#include "projects/managermeta.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "usage/prices.h"
#include "usage/rebuild.h"
#include "usage/store.h"
#include "usage/testing/seams.h"

namespace zv::usage {
namespace {

namespace fs = std::filesystem;

// One Claude Code answer line.
std::string cc(const std::string& session, const std::string& cwd, SysTime ts,
               const std::string& id, int64_t in, int64_t out) {
  // The request id is derived from the message id, so two lines with the same id stand for the
  // same answer. The newline at the end of the result matters: a test cuts it off together with
  // part of the line to make an unfinished record.
  Json j = {{"type", "assistant"},
            {"sessionId", session},
            {"cwd", cwd},
            {"timestamp", formatRFC3339UTC(ts)},
            {"requestId", "r" + id},
            {"message",
             {{"id", id},
              {"model", "claude-sonnet-4-5"},
              {"usage", {{"input_tokens", in}, {"output_tokens", out}}}}}};
  return j.dump() + "\n";
}

// Each test gets a fresh state folder, one log file and a fixed now_. A pass is given now_ instead
// of the clock, so record times and day borders stay put while a test runs.
class UsagePass : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = env_.makeRoot("home");
    cfg_ = env_.makeRoot("claude");
    fs::create_directories(cfg_ + "/projects/p");
    log_ = cfg_ + "/projects/p/s.jsonl";
    const std::string cfg = cfg_, home = home_;
    // The lambdas hold copies of the two paths, not the fixture, and answer every variable but
    // CLAUDE_CONFIG_DIR with an empty string, so settings of the machine running the tests don't
    // leak in.
    setUsageEnv(UsageEnv{[home] { return home; },
                         [cfg](const char* n) {
                           return std::string(n) == "CLAUDE_CONFIG_DIR" ? cfg : std::string();
                         }});
    // The records are written up to ten minutes before now_ and read as
    // today's: in the first minutes of the local day, step past them.
    now_ = nowTime();
    // At 00:05 local time, fifteen minutes earlier is 23:50 of the day before, so now_ becomes
    // 00:21 and a record of ago(9) falls at 00:12, still today. An ago() above fifteen minutes
    // would need a wider margin here.
    if (usageDay(now_ - std::chrono::minutes(15)) != usageDay(now_))
      now_ += std::chrono::minutes(16);
  }
  // Replaces the lambdas with an empty environment, so the next test doesn't read this test's
  // folders.
  void TearDown() override { setUsageEnv(UsageEnv{}); }

  // Without append the file is cut to nothing first, which is how tests shrink or replace a log.
  // Binary mode keeps the byte count equal to the text's length, and the stream closes on return,
  // so the next pass sees all of it.
  void write(const std::string& text, bool append = false) {
    std::ofstream f(log_, append ? std::ios::app | std::ios::binary : std::ios::binary);
    f << text;
  }
  // The callback ignores the current list and returns the new one, so a second call must repeat
  // the projects that should stay.
  void registerProjects(std::vector<AppProject> list) {
    projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  }
  // This member's input tokens of the day, over all stores.
  int64_t input(const std::string& root, const std::string& day) {
    // An empty root means the central usage store, which holds usage outside any project;
    // otherwise the sum comes from that project's own store. A row that moves between projects
    // therefore leaves one sum and enters another.
    int64_t n = 0;
    if (root.empty()) {
      for (const UsageDaily& d : usageReadDaily(*usageDB(), day, day, ""))
        n += d.Tokens.Input;
      return n;
    }
    Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root);
    EXPECT_TRUE(sdb);
    for (const UsageDaily& d : projectUsageDaily(*sdb, day, day, ""))
      n += d.Tokens.Input;
    return n;
  }
  SysTime ago(int minutes) const { return now_ - std::chrono::minutes(minutes); }

  // Declared first, so the zone is set before env_ is built and restored after env_ is gone.
  testing::ScopedLocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string home_, cfg_, log_;
  SysTime now_;
};

// The third line is cut after 40 bytes. The first pass must stop in front of it: had the position
// moved to the end of the file, the rest written later would not parse and m3's 300 tokens would
// be lost. With m4 the day ends at 100 + 200 + 300 + 400 = 1000.
TEST_F(UsagePass, ReadsOnlyTheNewPartAndStopsBeforeAHalfLine) {
  const std::string third = cc("s1", "/w", ago(3), "m3", 300, 3);
  write(cc("s1", "/w", ago(5), "m1", 100, 1) + cc("s1", "/w", ago(4), "m2", 200, 2) +
        third.substr(0, 40));
  UsageRunResult r1 = usageCollectNow(now_);
  EXPECT_EQ(r1.Error, "");
  EXPECT_EQ(r1.Files, 1);
  EXPECT_EQ(r1.Records, 2);
  EXPECT_GE(r1.Days, 3);
  const std::string today = usageDay(now_);
  EXPECT_EQ(input("", today), 300);

  // Nothing changed: the file is not even opened.
  EXPECT_EQ(usageCollectNow(now_).Files, 0);

  write(third.substr(40) + cc("s1", "/w", ago(2), "m4", 400, 4), true);
  UsageRunResult r2 = usageCollectNow(now_);
  EXPECT_EQ(r2.Files, 1);
  EXPECT_EQ(r2.Records, 2);
  EXPECT_EQ(input("", today), 1000);
  EXPECT_EQ(usageLastResult().Records, 2);
}

// Counted keys must outlive a reset of the read position. Usage once counted also stays when its
// line is gone from the log, so the shrunken file still gives 300.
TEST_F(UsagePass, RereadsFromTheStartWithoutCountingTwice) {
  const std::string a = cc("s1", "/w", ago(5), "m1", 100, 1);
  const std::string b = cc("s1", "/w", ago(4), "m2", 200, 2);
  write(a + b);
  ASSERT_EQ(usageCollectNow(now_).Records, 2);
  const std::string today = usageDay(now_);

  // Shrunk: read from the start, both answers already counted.
  write(a);
  UsageRunResult shrunk = usageCollectNow(now_);
  EXPECT_EQ(shrunk.Files, 1);
  EXPECT_EQ(shrunk.Records, 0);
  EXPECT_EQ(input("", today), 300);

  // Its first bytes replaced by another answer of the same length, the file
  // longer than before: read from the start, not from the old offset.
  const std::string a2 = cc("s1", "/w", ago(5), "m9", 900, 1);
  // Equal length keeps every later byte at its old offset, so only the content of the first bytes
  // can reveal the change.
  ASSERT_EQ(a2.size(), a.size());
  write(a2 + b + cc("s1", "/w", ago(3), "m3", 50, 1));
  UsageRunResult replaced = usageCollectNow(now_);
  EXPECT_EQ(replaced.Records, 2);  // m9 and m3; m2 was counted
  // 300 from before plus 900 for m9 and 50 for m3; m1 still counts although its line was replaced.
  EXPECT_EQ(input("", today), 1250);
}

TEST_F(UsagePass, SwitchedOffReadsAndWritesNothing) {
  write(cc("s1", "/w", ago(5), "m1", 100, 1));
  ASSERT_TRUE(
      usageMetaPut("settings", Json{{"enabled", false}, {"updated_at", formatStoreTime(now_)}}));
  const std::string file = stateFile(kUsageStoreFile);
  UsageRunResult r = usageCollectNow(now_);
  EXPECT_TRUE(r.Disabled);
  EXPECT_EQ(r.Files, 0);
  // The tool list is filled even when collection is off: three readers, then cursor and copilot.
  EXPECT_EQ(r.Tools.size(), 5u);
  EXPECT_TRUE(projects::testing::mdbKeys(file, "usage_sessions").empty());
  EXPECT_TRUE(projects::testing::mdbKeys(file, "usage_files").empty());
  EXPECT_EQ(usageRunResultToJson(r)["disabled"], true);
}

TEST_F(UsagePass, AFailedWriteStoresNothingAndTheNextPassCountsOnce) {
  // Asked for before the map is limited, so a store that can't be opened ends the test here
  // instead of passing for the expected write error.
  ASSERT_TRUE(usageDB());
  // 400 different sessions with long folder names make 400 separate rows, enough data to need more
  // room than the store file has.
  std::string big;
  for (int i = 0; i < 400; ++i)
    big += cc("s" + std::to_string(i), "/w/" + std::string(200, 'x'), ago(5),
              "m" + std::to_string(i), 1, 1);
  write(big);
  setUsageStoreMapSizeForTest(1);  // the map is as large as the file: no room to grow
  UsageRunResult failed = usageCollectNow(now_);
  EXPECT_NE(failed.Error, "");
  setUsageStoreMapSizeForTest(0);
  const std::string file = stateFile(kUsageStoreFile);
  EXPECT_TRUE(projects::testing::mdbKeys(file, "usage_sessions").empty());
  EXPECT_TRUE(projects::testing::mdbKeys(file, "usage_files").empty());
  // The same bytes are read again. A position left by the failed pass would give no file here, and
  // leftover counted keys would give fewer than 400 records.
  UsageRunResult ok = usageCollectNow(now_);
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Records, 400);
  EXPECT_EQ(input("", usageDay(now_)), 400);
}

TEST_F(UsagePass, AttributesToTheInnermostProjectAndMovesRowsOfALaterProject) {
  const std::string outer = env_.makeRoot("outer");
  const std::string inner = outer + "/inner";
  const std::string loose = env_.makeRoot("loose");
  fs::create_directories(inner);
  registerProjects({{"p_outer", "Outer", outer, false}, {"p_inner", "Inner", inner, false}});
  // The token counts are powers of ten, so each sum names its records. The folder innerx shares
  // its first letters with inner but is not inside it, so outer gets 10 + 100 = 110. The trailing
  // slash of the first folder must not matter.
  write(cc("s1", inner + "/src/", ago(9), "m1", 1, 1) + cc("s2", outer, ago(8), "m2", 10, 1) +
        cc("s3", outer + "/innerx", ago(7), "m3", 100, 1) + cc("s4", loose, ago(6), "m4", 1000, 1));
  ASSERT_EQ(usageCollectNow(now_).Records, 4);
  const std::string today = usageDay(now_);
  EXPECT_EQ(input(inner, today), 1);
  EXPECT_EQ(input(outer, today), 110);
  EXPECT_EQ(input("", today), 1000);

  // The loose folder registered later: its rows move, none stay behind.
  registerProjects({{"p_outer", "Outer", outer, false},
                    {"p_inner", "Inner", inner, false},
                    {"p_loose", "Loose", loose, false}});
  // The log has not changed, so the move can only come from rows already stored.
  ASSERT_EQ(usageCollectNow(now_).Error, "");
  EXPECT_EQ(input(loose, today), 1000);
  EXPECT_EQ(input("", today), 0);
  EXPECT_EQ(input(outer, today), 110);
}

TEST_F(UsagePass, ADayBeyondTheCutoffCountsEachNewRecordOnce) {
  // Local noon, so the record a minute later falls on the same day.
  const SysTime old = startOfLocalDay(now_ - std::chrono::hours(24 * 100)) + std::chrono::hours(12);
  const std::string day = usageDay(old);
  write(cc("s1", "/w", old, "m1", 100, 1));
  ASSERT_EQ(usageCollectNow(now_).Records, 1);
  EXPECT_EQ(input("", day), 100);
  write(cc("s1", "/w", old + std::chrono::minutes(1), "m2", 20, 1), true);
  ASSERT_EQ(usageCollectNow(now_).Records, 1);
  // Rebuilding the day from the new record alone would give 20, and adding the old record again
  // would give 220.
  EXPECT_EQ(input("", day), 120);
  ASSERT_EQ(usageCollectNow(now_).Files, 0);
  EXPECT_EQ(input("", day), 120);
}

// Covers two kinds of events that must not repeat: the daily summary of a finished day and the
// budget alert for each state reached.
TEST_F(UsagePass, YesterdaysEventIsWrittenOnceAndBudgetsAlertOncePerState) {
  const std::string root = env_.makeRoot("proj");
  registerProjects({{"p1", "Proj", root, false}});
  const SysTime y = startOfLocalDay(now_) - std::chrono::hours(12);
  const std::string yday = usageDay(y);
  // A million input tokens of Sonnet: a few dollars today.
  write(cc("s1", root, y, "m1", 1000, 10) + cc("s1", root, ago(1), "m2", 1000000, 10));
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root);
  ASSERT_TRUE(sdb);
  // The budget comes to 3.60 USD. The million input tokens cost 3 USD, about 83 %, which is past
  // the 50 % alert but below 100 %. The second million brings it to about 167 %.
  ASSERT_TRUE(projects::putManagerMeta(
      *sdb, "usage_budget",
      Json{{"monthly_usd", 1000000.0 * 3 / 1e6 * 1.2}, {"basis", "api"}, {"alert_pct", 50}}));
  ASSERT_EQ(usageCollectNow(now_).Error, "");

  auto events = [&](const std::string& kind) {
    std::vector<projects::Event> out;
    projects::EventFilter f;
    f.Kind = kind;
    f.Limit = 100;
    for (const projects::Event& e : projects::listEvents(*sdb, f))
      out.push_back(e);
    return out;
  };
  std::vector<projects::Event> daily = events("usage");
  ASSERT_EQ(daily.size(), 1u);
  // The id is made from the day and the member's hash, so writing the same day again would meet
  // the same id.
  EXPECT_EQ(daily[0].ID, "e_usage_" + yday + "_" + usageShortHash(usageMember()));
  EXPECT_EQ(daily[0].ObjectID, yday);
  const std::string summary = daily[0].Summary;
  EXPECT_NE(summary.find("1.0k tokens, 1 session(s) — Claude Code"), std::string::npos) << summary;

  std::vector<projects::Event> budget = events("manager");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_NE(budget[0].Summary.find("AI budget alert for"), std::string::npos);

  // More usage of yesterday and enough for 100 %: the day's event stays,
  // the budget says "exceeded" once.
  write(cc("s2", root, y, "m3", 5000, 10) + cc("s2", root, ago(1), "m4", 1000000, 10), true);
  ASSERT_EQ(usageCollectNow(now_).Error, "");
  // A pass with nothing new to read must add neither an event nor another mark.
  ASSERT_EQ(usageCollectNow(now_).Error, "");
  daily = events("usage");
  ASSERT_EQ(daily.size(), 1u);
  EXPECT_EQ(daily[0].Summary, summary);
  budget = events("manager");
  ASSERT_EQ(budget.size(), 2u);
  Json marks;
  ASSERT_TRUE(projects::getManagerMeta(*sdb, "usage_budget_alerts", marks));
  EXPECT_EQ(marks.size(), 2u);
}

TEST(UsageAttribution, ProjectsByFolderAndByAnyOfThreePathHashes) {
  testing::ScopedLocalZone zone("Europe/Rome");
  projects::testing::ProjectsEnv env;
  const std::string root = env.makeRoot("a");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"pa", "A", root + "/", false}, {"pb", "B", root + "/b", false}};
  });
  // usageProjectFor returns a pointer into this vector or null for no match, so the vector must
  // outlive the results.
  const std::vector<UsageProjectRef> index = usageProjectIndex();
  // Rows with a folder test the innermost match with mixed or doubled separators; rows without one
  // fall back to the hash. Project A is registered with a trailing slash, and the hash of either
  // spelling must find it.
  struct Case {
    std::string folder, hash, want;
  } cases[] = {
      {root + "/b/x", "", "pb"},
      {root + "\\b", "", "pb"},
      {root + "//b/", "", "pb"},
      {root + "/bb", "", "pa"},
      {root, "", "pa"},
      {"/elsewhere", "", ""},
      {"", sha256Hex(root + "/"), "pa"},
      {"", sha256Hex(root), "pa"},
      {"", asciiLower(sha256Hex(root + "/b")), "pb"},
      {"", std::string(64, 'f'), ""},
      // Letter case makes another folder on this platform.
      {root + "/B", "", "pa"},
  };
  for (const Case& c : cases) {
    const UsageProjectRef* p = usageProjectFor(index, c.folder, c.hash);
    EXPECT_EQ(p ? p->ID : "", c.want) << c.folder << " " << c.hash;
  }
}

TEST(UsageAttribution, TaskOfARowFromItsSessionElseItsTime) {
  const SysTime t0 = fromUnixSeconds(1'800'000'000);
  auto mem = [&](std::string agent, std::string author, int minutes,
                 std::vector<std::string> tasks) {
    memory::Memory m;
    m.Agent = std::move(agent);
    m.Author = std::move(author);
    m.TS = localOffsetTime(t0 + std::chrono::minutes(minutes));
    m.Tasks = std::move(tasks);
    return m;
  };
  // The row spans minutes 0 to 5. In the window case the B at minute 35, thirty minutes after
  // Last, has to count: it gives B two against one for A, while a tie would go to A as the smaller
  // id.
  UsageSessionRow row;
  row.Session = "abcdef0123456789";
  row.Member = "ann@x";
  row.First = t0;
  row.Last = t0 + std::chrono::minutes(5);
  // In the first case T2 appears once and far outside the time window, yet beats two T1 in time,
  // because its agent carries the start of the row's session id. In the author case X and Y sort
  // before Z, so either would win the tie if it counted; ANN@X matches ann@x regardless of case.
  struct Case {
    const char* name;
    std::vector<memory::Memory> mems;
    std::string want;
  } cases[] = {
      {"own session wins over time",
       {mem("session-abcdef012345", "", 500, {"T2"}), mem("", "", 1, {"T1"}),
        mem("", "", 2, {"T1"})},
       "T2"},
      {"session id inside the agent", {mem("claude abcdef0123456789", "", 500, {"T3"})}, "T3"},
      {"equal counts: smaller id", {mem("", "", 1, {"T9", "T4"})}, "T4"},
      {"window bounds",
       {mem("", "", -10, {"A"}), mem("", "", 35, {"B"}), mem("", "", -11, {"C"}),
        mem("", "", 36, {"C"}), mem("", "", 0, {"B"})},
       "B"},
      {"other author or other session skipped",
       {mem("", "bob@x", 1, {"X"}), mem("session-zzzzzzzzzzzz", "", 1, {"Y"}),
        mem("", "ANN@X", 1, {"Z"})},
       "Z"},
      {"nothing", {mem("", "", 1, {})}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(usageTaskFor(c.mems, row), c.want) << c.name;
}

// Both rows share day, member, tool and model, so they merge into one. The second has a limit hit
// but no tokens: the hit is added, the session isn't. One million input tokens of this model cost
// 3 USD.
TEST(UsageAttribution, AggregateCountsSessionsWithUsageOnly) {
  UsageSessionRow a, b;
  a.Day = b.Day = "2026-12-01";
  a.Member = b.Member = "m";
  a.Tool = b.Tool = "claude_code";
  a.Model = b.Model = "claude-sonnet-4-5";
  a.Session = "s1";
  a.Tokens.Input = 1'000'000;
  b.Session = "s2";
  b.LimitHits = 1;
  b.LimitKinds["rate_limit"] = 1;
  auto days = usageAggregate({a, b}, "p", {}, usageBuiltinPrices(), nowTime());
  ASSERT_EQ(days["2026-12-01"].size(), 1u);
  const UsageDaily& d = days["2026-12-01"][0];
  EXPECT_EQ(d.Sessions, 1);
  EXPECT_EQ(d.LimitHits, 1);
  EXPECT_TRUE(d.CostKnown);
  EXPECT_DOUBLE_EQ(d.CostUSD, 3.0);
  EXPECT_EQ(d.ProjectID, "p");
}

}  // namespace
}  // namespace zv::usage
