#include "sessiontree/sessiontree.h"

#include <gtest/gtest.h>

namespace zv::sessiontree {
namespace {

SysTime t(int64_t s) {
  return fromUnixSeconds(1714644000 + s);
}

TEST(SessShownEnd, StaleClosesShowTheLastSignOfLife) {
  struct Case {
    const char* name;
    std::string status, reason;
    SysTime started, seen, activity, ended, want;
  };
  const Case cases[] = {
      {"running", "active", "", t(0), t(50), t(60), t(100), SysTime{}},
      {"ended without time", "ended", "done", t(0), t(50), t(60), SysTime{}, SysTime{}},
      {"ended", "ended", "done", t(0), t(50), t(60), t(100), t(100)},
      {"stale: activity later", "ended", "stale", t(0), t(50), t(60), t(100), t(60)},
      {"stale: seen later", "ended", "stale", t(0), t(70), t(60), t(100), t(70)},
      {"stale: no signs", "ended", "stale", t(0), SysTime{}, SysTime{}, t(100), t(100)},
      {"stale: after the end", "ended", "stale", t(0), t(150), t(60), t(100), t(100)},
      {"stale: before the start", "ended", "stale", t(20), t(10), t(5), t(100), t(20)},
  };
  for (const Case& c : cases) {
    agents::AgentSession s;
    s.Status = c.status;
    s.EndReason = c.reason;
    s.Started = c.started;
    s.LastSeen = c.seen;
    s.LastActivity = c.activity;
    s.Ended = c.ended;
    EXPECT_EQ(sessShownEnd(s), c.want) << c.name;
  }
}

TEST(STTaskJson, KeepsThePercentAndLeavesOutEmptyFields) {
  STTask bare;
  bare.ID = "tk1";
  EXPECT_EQ(stTaskToJson(bare).dump(), R"({"id":"tk1","pct":0})");
  STTask full{"tk1", "T-1", "Fix", "U", 40, "in_progress", "key", true, true};
  EXPECT_EQ(stTaskToJson(full).dump(),
            R"({"id":"tk1","key":"T-1","title":"Fix","lane":"U","pct":40,"status":"in_progress",)"
            R"("how":"key","personal":true,"proposal":true})");
}

TEST(STTok, ShortLabels) {
  const std::pair<int64_t, const char*> cases[] = {
      {999, "999"},        {1000, "1.0K"},    {1250, "1.2K"},   {1550, "1.6K"},
      {999999, "1000.0K"}, {2500000, "2.5M"}, {-1500, "-1500"}, {0, "0"}};
  for (auto [n, want] : cases)
    EXPECT_EQ(stTok(n), want) << n;
}

TEST(STDur, RoundsHalfMinutesUp) {
  const std::pair<double, const char*> cases[] = {
      {0.4, "0m"}, {59.4, "59m"}, {59.5, "1h00m"}, {125, "2h05m"}, {1500, "25h00m"}};
  for (auto [m, want] : cases)
    EXPECT_EQ(stDur(m), want) << m;
}

TEST(STRename, OnlyTheWholeLabelAtTheHead) {
  struct Case {
    const char *text, *from, *to, *want;
  };
  const Case cases[] = {
      {"Claude Code 3", "Claude Code 3", "Ada", "Ada"},
      {"Claude Code 3 (resumed)", "Claude Code 3", "Ada", "Ada (resumed)"},
      {"Claude Code 31", "Claude Code 3", "Ada", "Claude Code 31"},
      {"Claude Code 3 \xC2\xB7 Explore", "Claude Code 3", "Ada", "Claude Code 3 \xC2\xB7 Explore"},
      {"read Claude Code 3", "Claude Code 3", "Ada", "read Claude Code 3"},
      {"", "", "Ada", "Ada"},
      {" wrote", "", "Ada", "Ada wrote"},
      {" \xC2\xB7 x", "", "Ada", " \xC2\xB7 x"},
      {"wrote", "", "Ada", "wrote"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stRename(c.text, c.from, c.to), c.want) << c.text;
}

TEST(STGitCmd, CommandsThatChangeHistory) {
  const std::pair<const char*, bool> cases[] = {
      {"git -c user.name=x commit -m message", true},
      {"git   commit -am fix", true},
      {"cd src && GIT PUSH origin main", true},
      {"git cherry-pick abc", true},
      {"git status", false},
      {"git log --oneline", false},
      {"echo git-commit", false},
      {"git -c core.pager=cat show", false},
  };
  for (auto [cmd, want] : cases)
    EXPECT_EQ(stGitCmd(cmd), want) << cmd;
}

TEST(STRel, PathsUnderTheRootBecomeRelative) {
  struct Case {
    const char *root, *path, *want;
  };
  const Case cases[] = {
      {"/home/u/proj", "/home/u/proj/src/a.go", "src/a.go"},
      {"/home/u/proj/", "/home/u/proj/src/a.go", "src/a.go"},
      {"/home/u/proj", "/home/u/other/a.go", "/home/u/other/a.go"},
      {"/home/u/proj", "/home/u/project2/a.go", "/home/u/project2/a.go"},
      {"/home/u/proj", "/home/u/proj/../x/a.go", "/home/u/proj/../x/a.go"},
      {"C:\\work\\proj", "C:\\work\\proj\\src\\b.cs", "src/b.cs"},
      {"C:\\work\\proj", "D:\\elsewhere\\b.cs", "D:/elsewhere/b.cs"},
      {"/home/u/proj", "./src/a.go", "src/a.go"},
      {"/home/u/proj", "  src\\win.go ", "src/win.go"},
      // A POSIX path that looks like a shell's drive path stays what it is.
      {"/c/proj", "/c/x/y.go", "/c/x/y.go"},
      {"", "/home/u/proj/a.go", "/home/u/proj/a.go"},
      {"/home/u/proj", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stRel(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(RangesOverlap, OpenEndsCoverTheFile) {
  struct Case {
    int64_t a1, a2, b1, b2;
    bool want;
  };
  const Case cases[] = {
      {10, 20, 1, 50, true}, {60, 80, 1, 50, false}, {0, 0, 5, 6, true},
      {50, 60, 1, 50, true}, {5, 0, 1, 4, false},    {-3, 2, 2, 9, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rangesOverlap(c.a1, c.a2, c.b1, c.b2), c.want) << c.a1 << "-" << c.a2;
    EXPECT_EQ(rangesOverlap(c.b1, c.b2, c.a1, c.a2), c.want) << "swapped " << c.a1;
  }
}

TEST(AgentSubEmpty, OnlyLifecycleSteps) {
  const std::map<std::string, int64_t> life = {{"session_start", 1}, {"provider", 1}, {"read", 0}};
  EXPECT_TRUE(agentSubEmpty(true, 0, life));
  EXPECT_FALSE(agentSubEmpty(false, 0, life));
  EXPECT_FALSE(agentSubEmpty(true, 1, life));
  EXPECT_FALSE(agentSubEmpty(true, 0, {{"session_start", 1}, {"read", 2}}));
  EXPECT_TRUE(agentSubEmpty(true, 0, {}));
}

TEST(STCut, MasksCollapsesAndCountsCodePoints) {
  EXPECT_EQ(stCut("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(stCut("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  const std::string masked = stCut("curl -H 'Authorization: Bearer abcdefghijklmnop1234' x", 200);
  EXPECT_EQ(masked.find("abcdefghijklmnop1234"), std::string::npos) << masked;
}

TEST(STEventKind, TableOrder) {
  struct Case {
    const char *kind, *action, *object, *want;
  };
  const Case cases[] = {
      {"memory", "conflict", "", "conflict"},   {"file", "review", "", "alert"},
      {"codemap", "created", "", "doc_change"}, {"todo", "added", "", "diary"},
      {"lock", "refused", "x", "conflict"},     {"lock", "acquired", "c_1", "claim"},
      {"lock", "acquired", "l_1", ""},          {"file", "failed", "a.go", "error"},
      {"file", "written", "a.go", "edit"},      {"agent", "call", "", "zorvane_call"},
      {"index", "done", "", "system"},          {"connector_status", "up", "", "provider"},
      {"reminder", "due", "", "reminder"},      {"weather", "rain", "", ""},
  };
  for (const Case& c : cases) {
    projects::Event e;
    e.Kind = c.kind;
    e.Action = c.action;
    e.ObjectID = c.object;
    EXPECT_EQ(stEventKind(e), c.want) << c.kind << " " << c.action;
  }
}

TEST(STEventLink, TaskLinksPreferTheDiff) {
  projects::Event e;
  e.Kind = "task";
  e.ObjectID = "obj";
  e.DiffJSON = R"({"task":"tk_9","key":"T-9"})";
  EXPECT_EQ(stEventLink("task", e)->ID, "tk_9");
  e.DiffJSON = R"({"key":"T-9"})";
  EXPECT_EQ(stEventLink("task", e)->ID, "T-9");
  e.DiffJSON = "not json";
  EXPECT_EQ(stEventLink("task", e)->ID, "obj");
  e.Kind = "usage";
  EXPECT_EQ(stEventLink("provider", e)->Tab, "usage");
  EXPECT_EQ(stEventLink("provider", e)->ID, "");
  e.Kind = "lock";
  EXPECT_EQ(stEventLink("conflict", e)->Tab, "claims");
  e.Kind = "memory";
  EXPECT_EQ(stEventLink("conflict", e)->Tab, "decisions");
  e.Kind = "memory";
  EXPECT_FALSE(stEventLink("edit", e));
}

}  // namespace
}  // namespace zv::sessiontree
