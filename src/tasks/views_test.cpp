/*
 * Pins the computed members of a task view, the exact wording of the agents' task line, and the
 * lookups by e-mail and by key. The first tests work on tasks in memory; only the last one needs
 * the store fixture, because the lookups read from the database. The overdue test changes the time
 * zone of the whole process and puts it back at its end.
 */
#include "tasks/views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <time.h>

#include "base/civildate.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::StoreFixture;
using testing::task;

TEST(TaskViews, ComputedFields) {
  Task done = task("T-1");
  done.Status = "done";
  // The single unticked item would give 0, so 100 proves that the status is looked at first.
  done.Checklist = {{"a", false}};
  EXPECT_EQ(taskView(done).proposedPct, 100);
  Task third = task("T-2");
  third.Status = "in_progress";
  third.Checklist = {{"a", true}, {"b", false}, {"c", false}};
  EXPECT_EQ(taskView(third).proposedPct, 33);
  Task planned = task("T-3");
  planned.PlannedPct = 45;
  EXPECT_EQ(taskView(planned).proposedPct, 45);
  const std::pair<const char*, bool> sources[] = {
      {"jira", true}, {"zorvane", false}, {"personal", false}, {"", false}};
  for (auto [src, ro] : sources) {
    Task t = task("T-4");
    t.Source = src;
    EXPECT_EQ(taskView(t).structureReadonly, ro) << src;
  }
  Task agent = task("T-5");
  agent.Origin = "agent";
  EXPECT_TRUE(taskView(agent).offPlan);
  agent.Source = "personal";
  EXPECT_FALSE(taskView(agent).offPlan);
  Task reported = task("T-6");
  reported.Updates = {{"u1", {}, "a", 10, "issue", "x", ""}};
  Json j = taskViewToJson(taskView(reported));
  EXPECT_EQ(j["health"], "issue");
  EXPECT_FALSE(j.contains("overdue"));
  EXPECT_FALSE(j.contains("off_plan"));
  // With no checklist the percentage comes from PlannedPct, which is unset here; the reported
  // update supplies only the health.
  EXPECT_EQ(j["proposed_pct"], 0);
  EXPECT_EQ(j["pct_confirmed"], false);
}

TEST(TaskViews, OverdueOnA23HourDay) {
  const char* old = getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Rome", 1);
  // Makes the C library take up the new TZ before any local time is computed.
  tzset();
  Task t = task("T-1");
  t.DueDate = "2024-03-31";
  const SysTime start = localMidnight({2024, 3, 31});
  // Start of the day plus 24 hours is 2024-04-01 01:00 local (the clocks
  // went forward that night).
  const SysTime edge = start + std::chrono::hours(24);
  EXPECT_EQ(formatLocal(edge, "%Y-%m-%d %H:%M"), "2024-04-01 01:00");
  // The comparison is strict: at the edge itself the task is still on time, one nanosecond later
  // it is overdue.
  EXPECT_FALSE(taskView(t, edge).overdue);
  EXPECT_TRUE(taskView(t, edge + std::chrono::nanoseconds(1)).overdue);
  t.Status = "done";
  EXPECT_FALSE(taskView(t, edge + std::chrono::hours(1)).overdue);
  t.Status = "open";
  // 30 February does not exist, so the date fails to parse and no amount of elapsed time makes the
  // task overdue.
  t.DueDate = "2024-02-30";
  EXPECT_FALSE(taskView(t, edge + std::chrono::hours(1000)).overdue);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Later tests in the same process would otherwise still run on Rome time.
  tzset();
}

TEST(TaskViews, TaskLine) {
  Task t = task("T-3");
  t.Title = "Fix login";
  t.Status = "in_progress";
  t.Priority = "high";
  t.DueDate = "2024-06-01";
  t.UserStart = "2024-05-20";
  t.UserDue = "2024-05-30";
  t.ProgressAgent = 40;
  EXPECT_EQ(plannerTaskLine(t),
            "  T-3 [in_progress] Fix login \xE2\x80\x94 high, due 2024-06-01, your plan "
            "2024-05-20..2024-05-30, 40%");
  Task due = task("T-4");
  due.UserDue = "2024-05-30";
  due.Priority = "normal";
  // Priority "normal" is left out, and a plan with only a due day keeps the two dots.
  EXPECT_EQ(plannerTaskLine(due), "  T-4 [open] Task T-4 \xE2\x80\x94 your plan ..2024-05-30, 0%");
  Task bare = task("T-5");
  bare.ParentID = "tk_1";
  bare.Estimate = "2h";
  bare.Status = "sent_back";
  // The run of blanks shrinks to one in the line, so a reason with line breaks or padding cannot
  // break the layout.
  bare.SentBackReason = "tests   fail";
  EXPECT_EQ(plannerTaskLine(bare),
            "  T-5 [sent_back] Task T-5 \xE2\x80\x94 sub-task, est 2h, "
            "your plan: not set, 0%, sent back: tests fail");
  Task agent = task("T-6");
  agent.Origin = "agent";
  // An agent's own task reads "unplanned" and gets no "your plan: not set".
  EXPECT_EQ(plannerTaskLine(agent), "  T-6 [open] Task T-6 \xE2\x80\x94 unplanned, 0%");
}

class TaskViewStore : public StoreFixture {};

TEST_F(TaskViewStore, OpenTasksAndKeyResolution) {
  Task mine = task("T-3");
  mine.AssigneeEmail = "Ann@Example.com";
  Task closed = task("T-4");
  closed.AssigneeEmail = "ann@example.com";
  closed.Status = "done";
  ASSERT_TRUE(putTaskRaw(sdb_, mine).isOk());
  ASSERT_TRUE(putTaskRaw(sdb_, closed).isOk());
  std::vector<Task> open = openTasksFor(sdb_, " ANN@example.com ");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Key, "T-3");
  EXPECT_TRUE(openTasksFor(sdb_, " ").empty());
  // " t-3 " is trimmed and matches by key, "T-3" repeats it, the empty text is skipped and
  // "tk_T-4" matches by id. T-4 is done and still found: this lookup does not filter by status.
  ResolvedTaskKeys r = resolveTaskKeys(sdb_, {" t-3 ", "T-3", "", "T-99", "tk_T-4"});
  ASSERT_EQ(r.found.size(), 2u);
  EXPECT_EQ(r.found[0].Key, "T-3");
  EXPECT_EQ(r.found[1].Key, "T-4");
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"T-99"}));
  // Without a database there are no tasks to match, so the text comes back as unknown.
  EXPECT_EQ(resolveTaskKeys(nullptr, {"T-3"}).unknown, (std::vector<std::string>{"T-3"}));
}

}  // namespace
}  // namespace zv::tasks
