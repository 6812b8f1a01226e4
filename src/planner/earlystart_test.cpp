// The session report's early-start line: a session that began before its
// task's dependencies were confirmed, over a real project store.
#include "planner/earlystart.h"

#include <gtest/gtest.h>

#include "planner/links.h"
#include "planner/testing/fixture.h"
#include "tasks/mytasks.h"

namespace zv::planner {
namespace {

using testing::linkOf;
using testing::utcAt;

class EarlyStart : public testing::PlannerTest {};

// Three dependency cases run through one session: confirmed at 09:00, open at first and confirmed
// later, and without any task. Only the start time and the state of P-2 change between the checks.
TEST_F(EarlyStart, NamesTheDependenciesNotConfirmedAtTheStart) {
  tasks::Task schema = mine("P-1", "Schema", "done");
  schema.Confirmed = true;
  schema.ConfirmedAt = OffsetTime{utcAt(9), 0};
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, schema).isOk());
  tasks::Task api = mine("P-2", "API");
  tasks::Task client = mine("P-3", "Client");
  // The lower-case key must still find P-1 and be printed with the task's own spelling; P-9 has no
  // task and must stay out of the line.
  client.DependsOn = {"p-1", "P-2", "P-9"};
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, client).isOk());
  tasks::Task free = mine("P-4", "Docs");
  plannerLivePut(sdb_, linkOf("s1", client.ID, "key", utcAt(8)));
  plannerLivePut(sdb_, linkOf("s2", free.ID, "key", utcAt(8)));

  EXPECT_EQ(taskDepsEarlyLine(root_, sdb_, "s1", utcAt(8)),
            "Started before the unblock: P-3 waited for P-1, P-2 (not confirmed when this session "
            "began).\n");
  EXPECT_EQ(taskDepsEarlyLine(root_, sdb_, "s1", utcAt(9, 30)),
            "Started before the unblock: P-3 waited for P-2 (not confirmed when this session "
            "began).\n")
      << "a start after the confirmation does not count it";
  // P-2 is now confirmed at 09:10, before the 09:30 start, so neither dependency counts and the
  // line disappears.
  api.Status = "done";
  api.Confirmed = true;
  api.ConfirmedAt = OffsetTime{utcAt(9, 10), 0};
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, api).isOk());
  EXPECT_EQ(taskDepsEarlyLine(root_, sdb_, "s1", utcAt(9, 30)), "");
  EXPECT_EQ(taskDepsEarlyLine(root_, sdb_, "s2", utcAt(8)), "") << "no dependencies";
  EXPECT_EQ(taskDepsEarlyLine(root_, sdb_, "s9", utcAt(8)), "") << "no bound task";
}

}  // namespace
}  // namespace zv::planner
