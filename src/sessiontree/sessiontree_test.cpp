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

}  // namespace
}  // namespace zv::sessiontree
