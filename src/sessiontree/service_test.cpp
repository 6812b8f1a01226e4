/*
 * Exercises the tree service and its archive readers on project roots made for the test, with
 * archive folders written to disk and repositories made by the git program. The ServiceTest
 * helpers write the archives and run git, while the base fixture supplies the root, the sessions
 * database and the clock value. Times are passed in as arguments, so cache windows of minutes are
 * tested without waiting. Tests that depend on day bounds pin the zone to Rome before computing
 * any midnight.
 */
#include "sessiontree/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/archivednames.h"
#include "agents/testing/env.h"
#include "base/civildate.h"
#include "base/testing/localzone.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "writes/claims.h"

namespace zv::sessiontree {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text must be a valid date. The midnight is
// that of the current local zone, so a ScopedLocalZone has to be in place first.
SysTime dayStartOf(const char* day) {
  return localMidnight(*parseCivilDate(day));
}

class ServiceTest : public agents::testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // The cache is not a member of the fixture; clearing it here makes each test start with no
    // entries.
    sessionTreeCacheClear();
  }
  // An archive folder with its manifest and the given table lines.
  std::string archive(const std::string& id, const std::string& from, const std::string& to,
                      const std::map<std::string, std::vector<std::string>>& tables) {
    const std::string dir = projects::projectDataDir(root_) + "/archive/" + id;
    fs::create_directories(dir);
    Json m = Json::object();
    m["ok"] = true;
    // An empty bound leaves its key out of the manifest, which gives the tests an archive without
    // a date range.
    if (!from.empty()) m["from"] = from;
    if (!to.empty()) m["to"] = to;
    // The temporary stream closes at the end of the statement, so the manifest is on disk before
    // anything reads it.
    std::ofstream(dir + "/manifest.json") << m.dump();
    for (const auto& [table, lines] : tables) {
      std::ofstream f(dir + "/" + table + ".jsonl");
      for (const std::string& l : lines)
        f << l << "\n";
    }
    return dir;
  }
  static std::string row(const std::string& k, const Json& v) {
    Json r = Json::object();
    r["k"] = k;
    r["v"] = v;
    return r.dump();
  }
  // The row's key is the record's time in nanoseconds, the same time that the value carries.
  static std::string traceRow(SysTime ts, const std::string& session) {
    agents::TraceRec t;
    t.TS = ts;
    t.Session = session;
    t.Provider = "claude-code";
    t.Tool = "Read";
    t.Kind = "read";
    t.File = "a.go";
    return row(std::to_string(unixNano(ts)), traceRecToJson(t));
  }
  static Json session(const std::string& id, const std::string& name, const std::string& parent) {
    Json s = Json::object();
    s["id"] = id;
    s["name"] = name;
    if (!parent.empty()) s["parent"] = parent;
    return s;
  }
  // Returns git's standard output, or an empty string if the process could not be run. A failure
  // is reported with EXPECT because gtest's ASSERT macros need a function that returns void.
  std::string git(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    platform::ProcessSpec s;
    s.argv = {"git", "-C", dir};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = env;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk() && r.value().exitCode == 0) << args[0] << (r.isOk() ? r.value().err : "");
    return r.isOk() ? r.value().out : "";
  }
};

TEST_F(ServiceTest, ArchivesArePickedByTheirDaysAndMergedIntoTheInputs) {
  testing::ScopedLocalZone zone("Europe/Rome");
  archive("20250311-0900", "2025-03-01", "2025-03-10", {});
  archive("20250304-1830", "", "", {});
  struct Case {
    const char* day;
    size_t want;
  };
  // The first archive covers 1 to 10 March with both ends included; the second has no range and is
  // picked only for the day in its folder name, 4 March. So 4 March finds both, and 5 March only
  // the first.
  const Case cases[] = {{"2025-02-28", 0}, {"2025-03-01", 1}, {"2025-03-10", 1},
                        {"2025-03-04", 2}, {"2025-03-05", 1}, {"2025-03-12", 0}};
  for (const Case& c : cases) {
    std::vector<std::string> got = stArchivesFor(root_, c.day);
    std::vector<std::string> prev = stArchivesFor(
        root_, formatCivilDate(civilFromDays(daysFromCivil(*parseCivilDate(c.day)) - 1)));
    // A day is read through itself or through the day before it.
    EXPECT_EQ(got.size(), c.want) << c.day;
    // 5 March itself finds one archive, but the day before it finds two, which is how rows written
    // after the second archive's name day can still be reached.
    if (std::string(c.day) == "2025-03-05") EXPECT_EQ(prev.size(), 2u);
  }
  // With a range in the manifest, the folder name does not count: 20250311-0900 is not picked for
  // 11 March.
  EXPECT_EQ(stArchivesFor(root_, "2025-03-11").size(), 0u);
  EXPECT_EQ(stArchivesFor(root_, "2025-03-10").size(), 1u);
}

TEST_F(ServiceTest, MergeFiltersByTimeKeepsLiveSessionsAndReadsTurnsLazily) {
  testing::ScopedLocalZone zone("Europe/Rome");
  const SysTime day = dayStartOf("2025-03-04");
  // 20 MiB exceeds the 16 MiB a line may have.
  const std::string big(size_t{20} << 20, 'x');
  Json ev = Json::object();
  ev["id"] = "ev1";
  // 22:00 on 3 March, inside the extra day that events are read for but outside the day itself.
  ev["ts"] = formatRFC3339(day - std::chrono::hours(2));
  ev["kind"] = "note";
  ev["action"] = "created";
  Json turn = Json::object();
  turn["ts"] = formatRFC3339(day + std::chrono::hours(1));
  // cc-00000001 also exists as a live session and cc-00000002 does not. Of the trace rows, the
  // first is in the day, the second an hour before it, and the last would fit but stands after the
  // oversized line.
  archive("20250304-1830", "", "",
          {{"sessions",
            {row("cc-00000001", session("cc-00000001", "Claude Code 7", "")),
             row("cc-00000002", session("cc-00000002", "Claude Code 9", ""))}},
           {"trace",
            {traceRow(day + std::chrono::hours(3), "cc-00000002"),
             traceRow(day - std::chrono::hours(1), "cc-00000002"),
             "{\"k\":\"x\",\"v\":\"" + big + "\"}",
             traceRow(day + std::chrono::hours(4), "cc-00000002")}},
           {"events", {row("e1", ev)}},
           {"agent_turns", {row("t-1|0001", turn), row("nobar", turn)}}});
  stInputs in;
  in.root = root_;
  in.day = "2025-03-04";
  agents::AgentSession live;
  live.ID = "cc-00000001";
  live.Name = "Claude Code 7 (live)";
  in.sessions.push_back(live);
  // Counts the calls that reach the live turnsOf, to show that the merge wraps it instead of
  // replacing it.
  int asked = 0;
  in.turnsOf = [&](const std::string&) {
    ++asked;
    return std::vector<agents::AgentTurn>{};
  };
  stArchiveMerge(in, day);
  ASSERT_EQ(in.sessions.size(), 2u);
  EXPECT_EQ(in.sessions[0].Name, "Claude Code 7 (live)");
  EXPECT_EQ(in.sessions[1].ID, "cc-00000002");
  // The previous day's trace row stays out; the 20 MiB line ends the file.
  ASSERT_EQ(in.trace.size(), 1u);
  EXPECT_EQ(in.trace[0].TS, day + std::chrono::hours(3));
  // An event of the previous day is in.
  ASSERT_EQ(in.events.size(), 1u);
  // The task id is the part of the row key before the bar, so "t-1|0001" belongs to t-1. A key
  // without a bar belongs to no task, not even to one of the same name.
  EXPECT_EQ(in.turnsOf("t-1").size(), 1u);
  EXPECT_EQ(in.turnsOf("nobar").size(), 0u);
  // One live call per question: the merge asks nothing ahead of time, and archived turns do not
  // stop the live lookup.
  EXPECT_EQ(asked, 2);

  // No accepted row: the lists and turnsOf stay as they were.
  stInputs other;
  other.root = root_;
  other.day = "2025-03-05";
  agents::AgentSession s2 = live;
  s2.ID = "cc-00000002";
  // For 5 March the archive is reached through the day before. Both its sessions are live now, its
  // trace rows are too early and its event, on 3 March, falls before the extra day, so nothing is
  // accepted even though it holds turns.
  other.sessions = {live, s2};
  stArchiveMerge(other, dayStartOf("2025-03-05"));
  EXPECT_FALSE(other.turnsOf);
  EXPECT_EQ(other.sessions.size(), 2u);
  EXPECT_TRUE(other.trace.empty());
  // An archived session is added whatever its dates.
  other.sessions = {live};
  stArchiveMerge(other, dayStartOf("2025-03-05"));
  EXPECT_EQ(other.sessions.size(), 2u);
  // One accepted session is enough to install turnsOf, though there was no live function to wrap.
  EXPECT_TRUE(other.turnsOf);
}

TEST_F(ServiceTest, ArchivedNamesNumberNewSessionsAfterThem) {
  archive("20250304-1830", "", "",
          {{"sessions",
            {row("a", session("cc-1", "Claude Code 7", "")),
             row("b", session("cc-2", "Claude Code 12", "")),
             row("c", session("cc-3", "Claude Code 40", "cc-1")),
             row("d", session("cx-1", "Codex ", ""))}}});
  // The session numbered 40 has a parent and is left out, so the highest is 12.
  EXPECT_EQ(agents::agentArchivedNameMax(root_, "Claude Code"), 12);
  // "Codex " has no number after the name and counts as 0.
  EXPECT_EQ(agents::agentArchivedNameMax(root_, "Codex"), 0);
  auto s = agents::agentSessionEnsure(root_, sdb_, "claude-code", "host-new-1", "hook", now_);
  ASSERT_TRUE(s);
  // The new session takes the archived maximum plus one: 12 + 1.
  EXPECT_EQ(s->Name, "Claude Code 13");
}

TEST_F(ServiceTest, FingerprintCountsAndNewestTimes) {
  stInputs in;
  EXPECT_EQ(stFingerprint(in), "0/0/0/0/0/0/0/0/0/0");
  agents::TraceRec a, b;
  a.TS = fromUnixSeconds(10);
  b.TS = fromUnixSeconds(5);
  // The later time stands first on purpose: the fingerprint shows 5 s, the last row's time, not 10
  // s, the newest.
  in.trace = {a, b};
  projects::Event e1, e2;
  e1.TS = fromUnixSeconds(30);
  e2.TS = fromUnixSeconds(40);
  in.events = {e1, e2};
  agents::AgentSession s1, s2;
  s1.LastSeen = fromUnixSeconds(7);
  s2.LastSeen = fromUnixSeconds(3);
  in.sessions = {s1, s2};
  // Commits and briefs are filled only to show that they leave no mark on the fingerprint.
  in.commits.resize(3);
  in.briefs.resize(2);
  // In order: 2 trace rows ending at 5 s, no savings, 2 events beginning at 30 s, 2 sessions last
  // seen at 7 s, then no reports and no alerts. Times are in nanoseconds.
  EXPECT_EQ(stFingerprint(in), "2/5000000000/0/0/2/30000000000/2/7000000000/0/0");
}

TEST_F(ServiceTest, CacheWindowsFingerprintAndRestart) {
  testing::ScopedLocalZone zone("Europe/Rome");
  const SysTime now = dayStartOf("2025-03-05") + std::chrono::hours(10);
  const std::string past = "2025-03-04", today = "2025-03-05";
  ASSERT_TRUE(agents::agentSessionEnsure(root_, sdb_, "claude-code", "h1", "hook",
                                         dayStartOf("2025-03-04") + std::chrono::hours(9)));
  STView v1 = sessionTreeFor("p1", root_, past, "", 0, now);
  EXPECT_FALSE(v1.Cached);
  const size_t nodes = sessionTreeCacheNodes();
  // 599 s is just inside the 600 s window. The other project id finds the same entry because the
  // key holds the root and not the id.
  EXPECT_TRUE(sessionTreeFor("p2", root_, past, "", 0, now + std::chrono::seconds(599)).Cached);
  // Past the window with nothing new: confirmed, and the entry's time moves.
  EXPECT_TRUE(sessionTreeFor("p1", root_, past, "", 0, now + std::chrono::seconds(700)).Cached);
  // 500 s after the confirmation at 700 s, so this answer comes straight from the cache.
  EXPECT_TRUE(sessionTreeFor("p1", root_, past, "", 0, now + std::chrono::seconds(1200)).Cached);
  // A session seen again changes the fingerprint.
  ASSERT_TRUE(agents::agentSessionEnsure(root_, sdb_, "claude-code", "h1", "hook",
                                         now + std::chrono::seconds(1300)));
  // The hit at 1200 s did not move the entry's time, which is still 700 s; the age is therefore
  // 700 s and the day is gathered again. The session's new LastSeen then changes the fingerprint.
  EXPECT_FALSE(sessionTreeFor("p1", root_, past, "", 0, now + std::chrono::seconds(1400)).Cached);
  // The rebuilt view replaces its entry: its steps are not counted twice.
  EXPECT_EQ(sessionTreeCacheNodes(), nodes);
  // Today: 3 s.
  EXPECT_FALSE(sessionTreeFor("p1", root_, today, "", 0, now).Cached);
  EXPECT_TRUE(sessionTreeFor("p1", root_, today, "", 0, now + std::chrono::seconds(2)).Cached);
  // Over 200 entries, a new build starts the cache over.
  sessionTreeCacheClear();
  // The limit is part of the key, so each pass adds an entry of its own.
  for (int i = 1; i <= 201; ++i)
    sessionTreeFor("p1", root_, past, "", i, now);
  EXPECT_EQ(sessionTreeCacheSize(), 201u);
  sessionTreeFor("p1", root_, past, "", 500, now);
  EXPECT_EQ(sessionTreeCacheSize(), 1u);
  // The fresh start's forgetting empties it once installed; the deletion too.
  sessionTreeCacheClear();
  EXPECT_EQ(sessionTreeCacheSize(), 0u);
  EXPECT_EQ(sessionTreeCacheNodes(), 0u);
}

TEST_F(ServiceTest, CommitsOfTheDayFromAllBranches) {
  testing::ScopedLocalZone zone("Europe/Rome");
  // 2025-03-30 is the spring change in Rome (a 23-hour day).
  const SysTime day = dayStartOf("2025-03-30");
  auto repo = [&](const std::string& dir) {
    // The identity set below belongs to the repository, so commits work on a machine without a
    // global git identity.
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"config", "user.email", "t@example.com"});
    git(dir, {"config", "user.name", "Tess"});
  };
  auto commitAt = [&](const std::string& dir, SysTime t, const std::string& file) {
    std::ofstream(dir + "/" + file) << file << unixNano(t);
    git(dir, {"add", file});
    // Git's raw date form, seconds since the epoch with an offset. Author and committer dates are
    // both set, so neither falls back to the real clock.
    const std::string when = "@" + std::to_string(unixSeconds(t)) + " +0000";
    git(dir, {"commit", "-q", "-m", "c " + file},
        {{"GIT_AUTHOR_DATE", when}, {"GIT_COMMITTER_DATE", when}});
  };
  const std::string small = env_.makeRoot("small");
  repo(small);
  commitAt(small, day - std::chrono::minutes(1), "before.txt");
  // An orphan branch makes the next commit a second root commit, the case for which stCommitsOn
  // has its `git show` fallback. Emptying the index keeps before.txt out of that commit.
  git(small, {"checkout", "-q", "--orphan", "fresh"});
  git(small, {"rm", "-q", "-rf", "--cached", "."});
  commitAt(small, day + std::chrono::minutes(1), "root.txt");
  git(small, {"checkout", "-q", "-b", "side"});
  commitAt(small, day + std::chrono::hours(5), "side.txt");
  // The day is 23 hours long, so this is 00:01 on 31 March; bounds of a fixed 24 hours would
  // wrongly take it in.
  commitAt(small, day + std::chrono::hours(23) + std::chrono::minutes(1), "next.txt");
  std::vector<std::string> subjects;
  for (const stCommit& c : stCommitsOn(small, day)) {
    subjects.push_back(c.Subject);
    if (c.Subject == "c root.txt") EXPECT_EQ(c.Files, std::vector<std::string>{"A root.txt"});
    if (c.Subject == "c side.txt") EXPECT_EQ(c.Files, std::vector<std::string>{"A side.txt"});
    EXPECT_EQ(c.Short, c.Hash.substr(0, 7));
  }
  // Newest first, without the commits a minute before the day and a minute after it.
  EXPECT_EQ(subjects, (std::vector<std::string>{"c side.txt", "c root.txt"}));

  const std::string busy = env_.makeRoot("busy");
  repo(busy);
  for (int i = 0; i < 85; ++i)
    commitAt(busy, day + std::chrono::hours(6) + std::chrono::minutes(i), "f" + std::to_string(i));
  // 23:59 local time, the last minute of the short day.
  commitAt(busy, day + std::chrono::hours(23) - std::chrono::minutes(1), "late.txt");
  std::vector<stCommit> all = stCommitsOn(busy, day);
  ASSERT_EQ(all.size(), 80u);
  EXPECT_EQ(all.front().Subject, "c late.txt");
  // 86 commits fall in the day and 80 are kept: late.txt and the 79 from f84 down to f6.
  EXPECT_EQ(all.back().Subject, "c f6");
  // Outside git: nothing.
  EXPECT_TRUE(stCommitsOn(env_.makeRoot("plain"), day).empty());
}

}  // namespace
}  // namespace zv::sessiontree
