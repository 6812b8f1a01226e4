/*
 * Checks the comparison, merge and import functions on small tasks built by the fixtures. Rows
 * runs a table of edits against one base task and compares the complete list of change rows, so an
 * extra row fails as well as a missing one. GroupMerge varies one clock or permission at a time
 * around a common local copy. Imports covers date repair and the stamps. Times come from at(n),
 * where a larger n has to mean a later time for the expectations to hold.
 */
#include "tasks/changes.h"

#include <gtest/gtest.h>

#include "tasks/rules.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::task;

TEST(TaskChanges, Rows) {
  const std::string dash = "\xE2\x80\x94";
  Task base = task("T-1");
  // Reports run from 0 to 99 with empty notes, so the newest one renders as "99% ok" without a
  // colon.
  for (int i = 0; i < 100; ++i)
    base.Updates.push_back({"u" + std::to_string(i), at(i), "a", i, "ok", "", ""});
  base.Variations.push_back({"v_1", at(1), "a", "went  another way", 0});
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::vector<TaskChange> want;
  } cases[] = {
      {"equal", [](Task&) {}, {}},
      {"title and status",
       [](Task& t) { t.Title = "New", t.Status = "in_progress"; },
       {{"title", "Task T-1", "New"}, {"status", "open", "in_progress"}}},
      {"actual confirmed",
       [](Task& t) { t.ActualPct = 70, t.ActualAt = at(5); },
       {{"actual_pct", dash, "70"}}},
      {"only actual_at",
       [](Task& t) { t.ActualAt = at(5), t.ActualPct = 0; },
       {{"actual_pct", dash, "0"}}},
      {"checklist tick",
       [](Task& t) {
         // The markup characters pin the escaped form that the history text uses, along with the
         // order of text before done.
         t.Checklist = {{"<b>&", true}};
       },
       {{"checklist", "null", R"([{"text":"\u003cb\u003e\u0026","done":true}])"}}},
      {"full list of reports",
       [](Task& t) {
         // Removing one report and adding another leaves the count at 100, so only the newest ID,
         // u99 against u100, reveals the change.
         t.Updates.erase(t.Updates.begin());
         t.Updates.push_back({"u100", at(100), "a", 100, "issue", "stuck", ""});
       },
       {{"updates", "99% ok", "100% issue: stuck"}}},
      {"same variation text",
       [](Task& t) {
         // The two notes differ only in where the extra spaces stand. They compact to the same
         // text, so the longer list still gives no row.
         t.Variations.push_back({"v_2", at(2), "a", "went another   way", 0});
       },
       {}},
      {"timestamps only", [](Task& t) { t.UpdatedAt = at(9), t.PendingSend = true; }, {}},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, which keeps the base unchanged for the next one.
    Task after = base;
    c.change(after);
    EXPECT_EQ(taskFieldDiff(base, after), c.want) << c.name;
  }
  // Only actual_at changed, both sides showing the same text: no row.
  Task a = base, b = base;
  a.ActualPct = 70, a.ActualAt = at(5);
  b.ActualPct = 70, b.ActualAt = at(6);
  EXPECT_TRUE(taskFieldDiff(a, b).empty());
  Task ticked = base;
  ticked.Checklist = {{"x", false}};
  Task ticked2 = ticked;
  ticked2.Checklist[0].Done = true;
  // Only the done flag differs between these two, which is enough because the checklist row
  // carries it.
  EXPECT_TRUE(taskPlanFieldsDiffer(ticked, ticked2));
  EXPECT_FALSE(taskPlanFieldsDiffer(base, base));
  EXPECT_EQ(updatesLine({{"u", at(0), "a", 60, "ok", "parser done", ""}}), "60% ok: parser done");
}

TEST(TaskChanges, GroupMerge) {
  // The plan, status and update clocks all start at 10, so a remote clock of 20 wins and an
  // untouched one ties, which keeps the local values.
  Task local = task("T-1");
  local.PlanAt = at(10);
  local.StatusAt = at(10);
  local.UpdatedAt = at(10);
  local.Checklist = {{"a", true}, {"b", false}, {"c", false}};
  // Plan not allowed: the title stays, a later status is taken.
  Task remote = local;
  remote.Title = "Remote";
  // The remote plan clock is later on purpose: the title must be held back by the permission, not
  // by the time.
  remote.PlanAt = at(20);
  remote.Status = "in_progress";
  remote.StatusAt = at(20);
  remote.TakenBy = "codex";
  Task m = mergeTaskGroups(false, false, local, remote);
  EXPECT_EQ(m.Title, "Task T-1");
  EXPECT_EQ(m.Status, "in_progress");
  EXPECT_EQ(m.TakenBy, "codex");
  // 3 against 4 items with a later plan clock: remote's whole list.
  Task four = local;
  four.PlanAt = at(20);
  four.Checklist = {{"A", false}, {"B", true}, {"C", true}, {"D", true}};
  m = mergeTaskGroups(true, false, local, four);
  ASSERT_EQ(m.Checklist.size(), 4u);
  EXPECT_EQ(m.Checklist[0].Text, "A");
  EXPECT_FALSE(m.Checklist[0].Done);
  EXPECT_TRUE(m.Checklist[1].Done);
  // Same count: remote's texts, local's done flags.
  Task three = local;
  // Only the plan clock moves. The status clocks tie at 10, so the remote flags for B and C are
  // not taken.
  three.PlanAt = at(20);
  three.Checklist = {{"A", false}, {"B", true}, {"C", true}};
  m = mergeTaskGroups(true, false, local, three);
  EXPECT_EQ(m.Checklist[0].Text, "A");
  EXPECT_TRUE(m.Checklist[0].Done);
  EXPECT_FALSE(m.Checklist[1].Done);
  // Actual not allowed: a confirmed percent is ignored, its clearing taken.
  Task withActual = local;
  // The local stamp of 5 is older than both remote variants at 30, so the clock favours the remote
  // each time and only the permission and the clearing rule decide.
  withActual.ActualPct = 50, withActual.ActualAt = at(5), withActual.ActualStamp = at(5);
  Task confirmed = withActual;
  confirmed.ActualPct = 80, confirmed.ActualAt = at(30), confirmed.ActualStamp = at(30);
  EXPECT_EQ(mergeTaskGroups(true, false, withActual, confirmed).ActualPct, 50);
  EXPECT_EQ(mergeTaskGroups(true, true, withActual, confirmed).ActualPct, 80);
  Task cleared = withActual;
  // Zero percent together with a zero ActualAt is what the merge accepts as a clearing. Without
  // the stamp its clock would be zero and would lose to 5.
  cleared.ActualPct = 0, cleared.ActualAt = OffsetTime{}, cleared.ActualStamp = at(30);
  m = mergeTaskGroups(true, false, withActual, cleared);
  EXPECT_EQ(m.ActualPct, 0);
  EXPECT_TRUE(m.ActualAt.isZero());
  // Equal status clocks keep local's status.
  Task sameClock = local;
  sameClock.Status = "done";
  EXPECT_EQ(mergeTaskGroups(true, true, local, sameClock).Status, "open");
  // The earliest start wins.
  Task started = local;
  started.StartedAt = at(7);
  EXPECT_EQ(mergeTaskGroups(true, true, local, started).StartedAt, at(7));
  Task later = local;
  // Start times 3 and 7 are merged in both directions, since the earlier one has to win whichever
  // side holds it. The check before covers a local task with no start.
  later.StartedAt = at(3);
  EXPECT_EQ(mergeTaskGroups(true, true, later, started).StartedAt, at(3));
  EXPECT_EQ(mergeTaskGroups(true, true, started, later).StartedAt, at(3));
  // pending_send stays local's; updated_at follows the later copy.
  Task sent = local;
  sent.PendingSend = true;
  // The later update time makes the remote's UpdatedBy win, which shows that PendingSend stays
  // behind even when the remote copy is newer.
  sent.UpdatedAt = at(40);
  sent.UpdatedBy = "ann";
  m = mergeTaskGroups(true, true, local, sent);
  EXPECT_FALSE(m.PendingSend);
  EXPECT_EQ(m.UpdatedBy, "ann");
}

TEST(TaskChanges, Imports) {
  Task t = task("T-1");
  // The dates are valid but reversed, so they are exchanged and neither is lost.
  t.StartDate = "2024-06-10";
  t.DueDate = "2024-06-01";
  normImportDates(t);
  EXPECT_EQ(t.StartDate, "2024-06-01");
  EXPECT_EQ(t.DueDate, "2024-06-10");
  // There is no 30 February, so the date is cleared. As text it sorts before the start date, so a
  // swap made before the validity check would have moved it into StartDate.
  t.DueDate = "2024-02-30";
  normImportDates(t);
  EXPECT_EQ(t.DueDate, "");
  Task prev = task("T-1");
  prev.Checklist = {{"a", false}};
  Task now = prev;
  // The status is the same on both sides, so this goes through the tick branch of importStamp, and
  // the plan clock moves as well.
  now.Checklist[0].Done = true;
  importStamp(now, "jira", at(3), prev);
  EXPECT_EQ(now.StatusAt, at(3));
  EXPECT_EQ(now.StatusBy, "jira");
  EXPECT_EQ(now.PlanAt, at(3));
}

}  // namespace
}  // namespace zv::tasks
