/*
 * Checks selection, counting and text output on hand-made rows, then the whole path for a session
 * stored in a test database. The plain TEST cases need no database; the WorkTest case works on the
 * fixture's sdb_ and root_, and flushes its trace rows before it measures the session.
 */
#include <gtest/gtest.h>

#include "agents/sessions.h"
#include "agents/trace.h"
#include "reports/reports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::ReportsTest;
using testing::row;
using testing::saving;

class WorkTest : public ReportsTest {};

TEST(WorkSelect, SpanSessionsAndSubAgents) {
  const std::string main = "cc-0000000a", sub = "cc-0000000b";
  const SysTime start = at(1000), end = at(2000);
  // 1.5 s before the start lies within the two seconds of slack and is kept; 3 s before it
  // doesn't.
  TraceRec early = row(start - 1500ms, main, "Read", "read", "a.go", 1, 2);
  TraceRec tooEarly = row(start - 3s, main, "Read", "read", "a.go", 1, 2);
  // Carries the main session's id as well as a Sub, so it must count for the sub-agent alone.
  TraceRec ofSub = row(at(1500), main, "Read", "read", "b.go", 1, 2);
  ofSub.Sub = sub;
  std::vector<TraceRec> rows = {early, tooEarly, ofSub};
  WorkSelection m = workSelect(rows, {}, {}, main, main, false, start, end);
  ASSERT_EQ(m.trace.size(), 1u);
  EXPECT_EQ(m.trace[0].TS, early.TS);
  WorkSelection s = workSelect(rows, {}, {}, sub, sub, true, start, end);
  ASSERT_EQ(s.trace.size(), 1u);
  EXPECT_EQ(s.trace[0].File, "b.go");

  Event ev;
  ev.TS = at(1200);
  // Neither the spaces here nor the capital letter in the saved record may stop a match with the
  // label.
  ev.Agent = " alice ";
  // The second record has a blank sender and must be left out, so one of the two remains.
  std::vector<SavedRecord> saved = {saving(at(1100), "Alice", "code_search"),
                                    saving(at(1100), "  ", "code_search")};
  WorkSelection l = workSelect({}, saved, {ev}, "", "alice", false, start, end);
  EXPECT_EQ(l.saved.size(), 1u);
  EXPECT_EQ(l.events.size(), 1u);
}

TEST(SessionWork, BuildCountsClaimsTasksAndDuration) {
  SessionWorkInput in;
  in.Kind = "session";
  in.Session = "cc-0000000a";
  in.Root = "/p";
  in.Start = at(0);
  in.End = at(90);
  Event claim;
  claim.Kind = "lock";
  claim.Action = "acquired";
  claim.ObjectID = "c_1";
  // The conflicts list makes this lock both a claim and a conflict; with the refused lock below,
  // the totals are 1 and 2.
  claim.DiffJSON = R"({"conflicts":["x"]})";
  Event refused;
  refused.Kind = "lock";
  refused.Action = "refused";
  refused.ObjectID = "l_1";
  in.Events = {claim, refused};
  // 25 tasks go past the limit of 20. Text order would put T-10 before T-9, so entries 8 and 9
  // show that key order is used.
  for (int i = 1; i <= 25; ++i) {
    Event t;
    t.Kind = "task";
    t.DiffJSON = "{\"key\":\"T-" + std::to_string(i) + "\"}";
    in.Events.push_back(t);
  }
  TraceRec e = row(at(10), "cc-0000000a", "Edit", "edit", "a.go");
  TraceRec sh = row(at(20), "cc-0000000a", "Bash", "shell");
  sh.Cmd = "go test";
  in.Trace = {e, sh, row(at(30), "cc-0000000a", "mcp__zorvane__code_search", "zorvane")};
  SessionWork w = buildSessionWork(in).Work;
  EXPECT_EQ(w.Claims, 1);
  EXPECT_EQ(w.Conflicts, 2);
  ASSERT_EQ(w.Tasks.size(), 20u);
  EXPECT_EQ(w.Tasks[8], "T-9");
  EXPECT_EQ(w.Tasks[9], "T-10");
  EXPECT_DOUBLE_EQ(w.DurationMin, 1.5);
  EXPECT_EQ(w.Steps, 3);
  EXPECT_EQ(w.Edits, 1);
  EXPECT_EQ(w.Edited, 1);
  EXPECT_EQ(w.Commands, 1);
  EXPECT_EQ(w.Tools.at("code_search"), 1);
  // The 1.5 minutes checked above turn into "2 min" here, because the line shows whole minutes.
  const std::string line = workLine(w);
  EXPECT_TRUE(line.starts_with("3 steps (1 via Zorvane, 2 direct) · 0 reads of 0 files")) << line;
  EXPECT_TRUE(line.ends_with("1 claims, 2 conflicts · 2 min")) << line;

  // An empty input has no hook rows, so the line falls back to the "not measured" wording.
  SessionWork none = buildSessionWork(SessionWorkInput{}).Work;
  EXPECT_EQ(workLine(none), "0 Zorvane calls (direct steps not measured: no hook rows)");
  Json j = sessionWorkToJson(w);
  EXPECT_EQ(j["duration_min"], 1.5);
  EXPECT_FALSE(j.contains("tokens"));
}

TEST(SessionWork, TextHelpers) {
  // read and grep tie at 3, and the earlier name takes the last place.
  EXPECT_EQ(reportTopCalls({{"read", 3}, {"grep", 3}, {"edit", 5}}, 2), "edit 5, grep 3");
  EXPECT_EQ(reportTopCalls({}, 3), "");
  EXPECT_EQ(mdCell("a|b\nc"), "a\\|b c");
}

TEST_F(WorkTest, SessionStartedLongAgoIsMeasuredOverTheLast31Days) {
  const SysTime now = at(3600);
  const std::string code = session("host-old");
  // Moves the start past the 31-day loading limit, while both trace rows below are less than an
  // hour old.
  ASSERT_TRUE(agents::agentSessionUpdate(sdb_, code, [&](agents::AgentSession& s) {
                s.Started = now - std::chrono::hours(24 * 40);
              }).has_value());
  agents::traceAppend(sdb_, row(at(60), code, "Read", "read", "a.go", 1, 10), now);
  // Belongs to another session in the same span and must not be counted.
  agents::traceAppend(sdb_, row(at(70), "cc-0000ffff", "Read", "read", "a.go", 1, 10), now);
  agents::traceFlush(sdb_, now);
  auto [w, found] = workForSession(root_, sdb_, code, now);
  ASSERT_TRUE(found);
  EXPECT_EQ(w.Kind, "session");
  EXPECT_EQ(w.Start, now - std::chrono::hours(24 * 40));
  EXPECT_EQ(w.End, now);
  EXPECT_FALSE(w.Ended);
  EXPECT_EQ(w.HookRows, 1);
  EXPECT_EQ(w.Reads, 1);
  // Only the days to load are cut; w.Start above still lies the full 40 days back.
  const ProcDayRange d = workDays(w.Start, w.End, now);
  EXPECT_EQ(d.from, formatLocal(now - std::chrono::hours(24 * 31), "%Y-%m-%d"));
  EXPECT_FALSE(workForSession(root_, sdb_, "cc-00000000", now).second);
}

}  // namespace
}  // namespace zv::reports
