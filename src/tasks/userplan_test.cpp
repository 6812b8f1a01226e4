/*
 * Checks how plan keys turn into a task's own plan and its history, with the estimate parser and
 * the list merges beside it. The plan test is one long story: a first 12 h plan becomes `planned`,
 * a reasoned change to 16 h becomes `twice`, and the later cases start from copies of these. Each
 * call gets the task to change and the state before it as separate objects, so a new case needs a
 * fresh copy. The expected messages and summaries are compared word for word.
 */
#include "tasks/userplan.h"

#include <gtest/gtest.h>

#include "base/idtext.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::task;

TEST(UserPlan, EstimateHours) {
  // A plain number counts as hours and a day as eight, so "2d" is 16. Minutes are rounded to two
  // decimals: "10m" is 0.1666… and reads as 0.17. Weeks and negative values do not read and give
  // 0, the same result as an empty text.
  const std::pair<const char*, double> cases[] = {
      {"2d", 16}, {"1.5h", 1.5}, {"90m", 1.5}, {"45m", 0.75}, {"3", 3},   {"2 h", 2},
      {"1w", 0},  {"1.5H", 1.5}, {"", 0},      {"-2h", 0},    {"abc", 0}, {"10m", 0.17}};
  for (auto [in, want] : cases)
    EXPECT_DOUBLE_EQ(estimateHours(in), want) << in;
  EXPECT_EQ(formatHours(2.5), "2.5");
  EXPECT_EQ(formatHours(8), "8");
}

// Leaves the reason unset, so these arguments suit a task whose plan has no version yet.
PlannerAgentArgs hoursFrom(std::string start, double h) {
  PlannerAgentArgs a;
  a.start = std::move(start);
  a.hours = h;
  return a;
}

TEST(UserPlan, PlanKeys) {
  const Task fresh = task("T-3");
  // First plan: 12 h from 2024-05-02.
  Task t = fresh;
  ASSERT_TRUE(
      plannerLiveApplyPlanKeys(t, "codex", at(1), fresh, hoursFrom("2024-05-02", 12)).isOk());
  EXPECT_EQ(t.Estimate, "12h");
  // 12 h fill one day of eight hours and part of a second; the start day counts as the first, so
  // the plan ends on 3 May.
  EXPECT_EQ(t.UserDue, "2024-05-03");
  ASSERT_EQ(t.UserPlanLog.size(), 1u);
  EXPECT_EQ(t.UserPlanLog[0].Title, "Task T-3");
  EXPECT_EQ(t.UserPlanLog[0].Hours, 12);
  // The entry's id comes from the time of the change, its nanoseconds in base 36 after "u_".
  EXPECT_EQ(t.UserPlanLog[0].ID, "u_" + formatBase36(unixNano(at(1).time)));
  EXPECT_FALSE(t.UPlan);
  EXPECT_EQ(t.UserPlanAt, at(1));
  projects::Event created = plannerLivePlanEvent("Codex", "codex", "s1", true, t, t.UserPlanLog[0]);
  EXPECT_EQ(created.Summary, "codex created the plan 'Task T-3' of T-3 2024-05-02..2024-05-03 12h");
  EXPECT_EQ(created.Action, "user_plan");
  EXPECT_EQ(created.DiffJSON,
            R"({"task":"T-3","title":"Task T-3","changed":["user_plan"],"sub":"create"})");
  // 8 h and 0 h stay on the start day; a later due day is kept.
  for (double h : {8.0, 0.0}) {
    Task u = fresh;
    ASSERT_TRUE(plannerLiveApplyPlanKeys(u, "c", at(1), fresh, hoursFrom("2024-05-02", h)).isOk());
    EXPECT_EQ(u.UserDue, "2024-05-02") << h;
  }
  Task kept = fresh;
  // 40 h are five working days and would end before 9 May, so the later due day set here has to
  // survive.
  kept.UserDue = "2024-05-09";
  ASSERT_TRUE(
      plannerLiveApplyPlanKeys(kept, "c", at(1), fresh, hoursFrom("2024-05-02", 40)).isOk());
  EXPECT_EQ(kept.UserDue, "2024-05-09");
  // A month end is crossed on the calendar.
  Task monthEnd = fresh;
  // 24 h are three days: 28 February, 29 February (2024 is a leap year) and 1 March.
  ASSERT_TRUE(
      plannerLiveApplyPlanKeys(monthEnd, "c", at(1), fresh, hoursFrom("2024-02-28", 24)).isOk());
  EXPECT_EQ(monthEnd.UserDue, "2024-03-01");
  // 16 h without a reason: refused, naming the plan in force.
  const Task planned = t;
  Task change = planned;
  PlannerAgentArgs sixteen;
  sixteen.hours = 16;
  EXPECT_EQ(plannerLiveApplyPlanKeys(change, "codex", at(2), planned, sixteen).message(),
            "T-3: your plan already has a version (2024-05-02..2024-05-03 12h): a change needs a "
            "reason (task_update {task, \xE2\x80\xA6, reason})");
  sixteen.reason = "review requested";
  // A refused call may leave its task half changed, so the next attempt starts again from the plan
  // in force.
  change = planned;
  ASSERT_TRUE(plannerLiveApplyPlanKeys(change, "codex", at(2), planned, sixteen).isOk());
  ASSERT_EQ(change.UserPlanLog.size(), 2u);
  EXPECT_EQ(userPlanLine(change.UserPlanLog), "2024-05-02..2024-05-03 16h (review requested)");
  // The same plan again with a new reason logs nothing.
  const Task twice = change;
  Task same = twice;
  sixteen.reason = "another reason";
  ASSERT_TRUE(plannerLiveApplyPlanKeys(same, "codex", at(3), twice, sixteen).isOk());
  EXPECT_EQ(same.UserPlanLog.size(), 2u);
  // A reason alone records nothing.
  Task reasonOnly = twice;
  PlannerAgentArgs justReason;
  justReason.reason = "because";
  ASSERT_TRUE(plannerLiveApplyPlanKeys(reasonOnly, "codex", at(3), twice, justReason).isOk());
  // Comparing the whole encoded task also catches a changed time stamp or author, which a check of
  // the log size would miss.
  EXPECT_EQ(encodeTask(reasonOnly), encodeTask(twice));
  // Withdrawing needs a reason, then keeps a deleted version.
  PlannerAgentArgs del;
  del.delete_plan = true;
  Task gone = twice;
  EXPECT_EQ(plannerLiveApplyPlanKeys(gone, "codex", at(4), twice, del).message(),
            "delete_plan needs a reason (the plan stays in the history with it)");
  del.reason = "scope dropped";
  gone = twice;
  ASSERT_TRUE(plannerLiveApplyPlanKeys(gone, "codex", at(4), twice, del).isOk());
  ASSERT_EQ(gone.UserPlanLog.size(), 3u);
  const UserPlanEntry& last = gone.UserPlanLog.back();
  EXPECT_TRUE(last.Deleted);
  // The joined text is empty only when all three members are, so one comparison covers them.
  EXPECT_EQ(last.Start + last.Due + last.Estimate, "");
  EXPECT_EQ(gone.UserStart + gone.UserDue + gone.Estimate, "");
  EXPECT_EQ(plannerLivePlanEvent("Codex", "codex", "", false, gone, last).Summary,
            "codex withdrew the plan 'Task T-3' of T-3: scope dropped");
  // Bad keys.
  Task bad = fresh;
  EXPECT_EQ(plannerLiveApplyPlanKeys(bad, "c", at(1), fresh, hoursFrom("2024-02-30", 1)).message(),
            "start: not a date: \"2024-02-30\"");
  EXPECT_EQ(plannerLiveApplyPlanKeys(bad, "c", at(1), fresh, hoursFrom("", 10001)).message(),
            "hours: 0-10000");
}

TEST(UserPlan, MergeLists) {
  std::vector<TaskVariation> second = {{"v_1", at(5), "a", "first", 0},
                                       {"v_1", at(6), "a", "second", 0},
                                       {"", at(7), "a", "no id", 0}};
  // The first entry of an id wins even though the second carries a later time, and an entry
  // without an id is dropped.
  std::vector<TaskVariation> m = mergeTaskVariations({}, second);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Note, "first");
  std::vector<UserPlanEntry> many;
  for (int i = 150; i > 0; --i)
    many.push_back({"u_" + std::to_string(i), at(i), "a"});
  // The entries go in newest first and come out oldest first. Of 150 the newest 100 remain, so the
  // front is number 51.
  std::vector<UserPlanEntry> log = mergeUserPlanLog({}, many);
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front().ID, "u_51");
  EXPECT_EQ(log.back().ID, "u_150");
}

}  // namespace
}  // namespace zv::tasks
