/*
 * Runs the deletion against real session and knowledge databases of a test environment and checks
 * the rows, the registry and the reported counts afterwards. Sessions are registered through the
 * agents service with a chosen last-seen time, and further rows are put in raw, so each test
 * decides which field names a member. Time is passed in as now_, which makes the 30-minute limit
 * exact to the nanosecond. The team lookup and the timeline fault are injected through the setters
 * and must be reset after each test.
 */
#include <gtest/gtest.h>

#include "agents/testing/env.h"
#include "sessiontree/service.h"
#include "sessiontree/testing/service.h"

namespace zv::sessiontree {
namespace {

class SessDeleteTest : public agents::testing::AgentsTest {
 protected:
  // The hooks live in the services' state and not in the fixture, so they are emptied here lest
  // one test's lookup or fault reach the next.
  void TearDown() override {
    setSessDelTeamLookup({});
    setSessDelTimelineFault({});
  }
  // A session of the root, last seen at `seen`; parent or merge target set.
  std::string session(const std::string& host, SysTime seen, const std::string& parent = "",
                      const std::string& merged = "", const std::string& root = "") {
    // An empty root stands for the fixture's own; the host string differs per call, so that each
    // call gives a session of its own.
    auto s = agents::agentSessionEnsure(root.empty() ? root_ : root, sdb_, "claude-code", host,
                                        "hook", seen);
    EXPECT_TRUE(s);
    if (!parent.empty() || !merged.empty())
      agents::agentSessionUpdate(sdb_, s->ID, [&](agents::AgentSession& a) {
        a.Parent = parent;
        a.MergedInto = merged;
      });
    return s->ID;
  }
  // Puts one raw value into a bucket of the timeline's database.
  void putEvent(const std::string& bucket, const std::string& key, const std::string& value) {
    ASSERT_TRUE(sdb_->knowledge()
                    ->update([&](kv::Tx& tx) -> Status {
                      auto b = tx.createBucketIfNotExists(bucket);
                      if (!b) return b.status();
                      return b.value()->put(key, value);
                    })
                    .isOk());
  }
  // Gives an empty string for a missing bucket or key, so comparing with "" tests absence.
  std::string storedEvent(const std::string& key) {
    std::string out;
    EXPECT_TRUE(sdb_->knowledge()
                    ->view([&](kv::Tx& tx) -> Status {
                      if (kv::Bucket* b = tx.bucket("events"))
                        if (auto v = b->get(key)) out = *v;
                      return Status::ok();
                    })
                    .isOk());
    return out;
  }
  static std::string obj(std::initializer_list<std::pair<const char*, std::string>> kv) {
    Json j = Json::object();
    for (const auto& [k, v] : kv)
      j[k] = v;
    return j.dump();
  }
};

TEST_F(SessDeleteTest, CodesAreCheckedByShape) {
  // Covers upper-case hex, an unknown prefix, one digit too few or too many, a wrong separator and
  // the empty string.
  const std::pair<const char*, bool> cases[] = {
      {"cc-0123abcd", true},   {"cx-00000000", true},  {"ag-ffffffff", true},
      {"cc-0123ABCD", false},  {"zz-0123abcd", false}, {"cc-0123abc", false},
      {"cc-0123abcde", false}, {"cc_0123abcd", false}, {"", false}};
  for (auto [code, ok] : cases)
    EXPECT_EQ(sessDelCodeValid(code), ok) << code;
}

TEST_F(SessDeleteTest, DryRunCountsWhatTheDeletionRemovesAndChangesNothing) {
  // Two hours is well past the 30-minute limit, so no run here needs force.
  const SysTime old = now_ - std::chrono::hours(2);
  const std::string top = session("h-top", old);
  const std::string sub = session("h-sub", old, top);
  const std::string subsub = session("h-subsub", old, sub);
  // Merged into a grandchild, so it is reached only through three links: top, sub, subsub, merged.
  const std::string merged = session("h-merged", old, "", subsub);
  const std::string other = session("h-other", old);
  // Has top as its parent but lives under another root, so it must survive.
  const std::string elsewhere = session("h-far", old, top, "", env_.makeRoot("far"));

  put("trace", "t1", obj({{"session", top}, {"tool", "Read"}}));
  // The row's session is an outsider; it goes because its "sub" is a member.
  put("trace", "t2", obj({{"session", other}, {"sub", merged}}));
  put("trace", "t3", obj({{"session", other}, {"desc", "about " + top}}));
  put("trace", "t4", obj({{"session", other}}));
  put("savings", "s1", obj({{"session_id", sub}}));
  put("brief_code", "b1", obj({{"name", subsub}}));
  put("zorvane_reports", "r1", obj({{"session", top}, {"id", "rep1"}}));
  put("zorvane_reports_id", "rep1", "x");
  // An index key with no matching report, which must stay.
  put("zorvane_reports_id", "rep2", "x");
  put("planner_live", top, "{}");
  putEvent("events", "e1", obj({{"agent", sub}, {"id", "ev1"}}));
  putEvent("events", "e2", obj({{"agent", other}, {"id", "ev2"}}));
  putEvent("events_by_id", "ev1", "k");

  const std::vector<std::string> buckets = {
      "agent_sessions", "trace", "savings", "brief_code", "zorvane_reports_id", "planner_live"};
  // Whole-bucket dumps taken before the dry run show any changed, added or lost row, not just the
  // ones planted above.
  std::map<std::string, std::string> before;
  for (const std::string& b : buckets)
    before[b] = dump(b);

  sessDelResult dry;
  sessDelOutcome o = agentSessionDeleteRun(root_, sdb_, top, false, false, now_, dry);
  ASSERT_EQ(o.status, 0) << o.message;
  for (const std::string& b : buckets)
    EXPECT_EQ(dump(b), before[b]) << b;
  EXPECT_NE(storedEvent("e1"), "");
  EXPECT_TRUE(agents::agentSessionGet(top, root_, sdb_));

  std::vector<std::string> want = {top, sub, subsub, merged};
  // The codes come out of an ordered set, so the expected list is sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dry.Codes, want);
  EXPECT_TRUE(dry.DryRun);

  sessDelResult real;
  o = agentSessionDeleteRun(root_, sdb_, top, true, false, now_, real);
  ASSERT_EQ(o.status, 0) << o.message;
  // The real run must remove exactly what the dry run announced, name by name.
  EXPECT_EQ(real.Removed, dry.Removed);
  EXPECT_EQ(real.Total, dry.Total);
  EXPECT_EQ(real.Removed.at("agent_sessions"), 4);
  EXPECT_EQ(real.Removed.at("trace"), 2);  // t3 names the code only in "desc"
  EXPECT_EQ(real.Removed.at("savings"), 1);
  EXPECT_EQ(real.Removed.at("brief_code"), 1);
  EXPECT_EQ(real.Removed.at("zorvane_reports"), 1);
  EXPECT_EQ(real.Removed.at("zorvane_reports_id"), 1);
  EXPECT_EQ(real.Removed.at("planner_live"), 1);
  EXPECT_EQ(real.Removed.at("events"), 1);
  EXPECT_EQ(real.Removed.at("events_by_id"), 1);
  // All 14 names are present, "claims" and the empty task buckets included.
  EXPECT_EQ(sessDelResultToJson(real)["removed"].size(), 14u);
  EXPECT_FALSE(agents::agentSessionGet(top, root_, sdb_));
  EXPECT_FALSE(agents::agentSessionGet(merged, root_, sdb_));
  EXPECT_TRUE(agents::agentSessionGet(other, root_, sdb_));
  EXPECT_TRUE(agents::agentSessionGet(elsewhere, "", sdb_));
  EXPECT_NE(stored("trace", "t3"), "");
  EXPECT_NE(stored("zorvane_reports_id", "rep2"), "");
  EXPECT_EQ(stored("trace", "t1"), "");
}

TEST_F(SessDeleteTest, RecentSessionsNeedForceEndedOnesDoNot) {
  // The limit is inclusive: at exactly 30 minutes the session is still active, and one nanosecond
  // more makes it idle.
  const std::string edge = session("h-edge", now_ - std::chrono::minutes(30));
  const std::string idle =
      session("h-idle", now_ - std::chrono::minutes(30) - std::chrono::nanoseconds(1));
  // Seen just now, yet deletable without force, because the ended status is tested before the age.
  const std::string ended = session("h-ended", now_);
  agents::agentSessionUpdate(sdb_, ended, [](agents::AgentSession& s) { s.Status = "ended"; });
  sessDelResult r;
  sessDelOutcome o = agentSessionDeleteRun(root_, sdb_, edge, true, false, now_, r);
  EXPECT_EQ(o.status, 409);
  EXPECT_EQ(o.message, "session " + edge +
                           " is still active (seen in the last 30 minutes): pass force=1 to "
                           "delete it anyway");
  EXPECT_EQ(agentSessionDeleteRun(root_, sdb_, idle, true, false, now_, r).status, 0);
  EXPECT_EQ(agentSessionDeleteRun(root_, sdb_, ended, true, false, now_, r).status, 0);
  // Force lifts the refusal; the same call repeated then gets 404, since the registry no longer
  // knows the code.
  EXPECT_EQ(agentSessionDeleteRun(root_, sdb_, edge, true, true, now_, r).status, 0);
  EXPECT_EQ(agentSessionDeleteRun(root_, sdb_, edge, true, true, now_, r).status, 404);
}

TEST_F(SessDeleteTest, TeamProjectsKeepTheirTimeline) {
  const std::string code = session("h-team", now_ - std::chrono::hours(1));
  // The event names the session, so only the team lookup can keep it from being deleted.
  putEvent("events", "e1", obj({{"session", code}, {"id", "ev1"}}));
  setSessDelTeamLookup([](const std::string&) { return true; });
  sessDelResult r;
  ASSERT_EQ(agentSessionDeleteRun(root_, sdb_, code, true, false, now_, r).status, 0);
  EXPECT_EQ(r.Skipped, std::vector<std::string>{"events"});
  EXPECT_EQ(r.Removed.at("events"), 0);
  EXPECT_NE(storedEvent("e1"), "");
}

TEST_F(SessDeleteTest, KnowledgeFailureStillForgetsWhatWasDeleted) {
  const std::string code = session("h-fail", now_ - std::chrono::hours(1));
  // The sessions database has been changed by the time this fails, so the call must report 500 and
  // still clean up the memory.
  setSessDelTimelineFault([] { return Status::ioError("disk gone"); });
  sessDelResult r;
  sessDelOutcome o = agentSessionDeleteRun(root_, sdb_, code, true, false, now_, r);
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.message, "knowledge.db: disk gone");
  EXPECT_EQ(stored("agent_sessions", code), "");
  EXPECT_FALSE(agents::agentSessionGet(code, root_, sdb_));
  // A later save of another session writes no row of the deleted one back.
  session("h-later", now_);
  // Had the registry kept the deleted session, the save above could have stored its row again.
  EXPECT_EQ(stored("agent_sessions", code), "");
}

}  // namespace
}  // namespace zv::sessiontree
