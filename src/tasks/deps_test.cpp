/*
 * Exercises the normalising of a task's lists, the check of its dependencies against a plan and
 * the check that runs when a stored task changes. Expected results are message texts, with an
 * empty string standing for success. The plans are built in memory, so no store is involved.
 */
#include "tasks/deps.h"

#include <gtest/gtest.h>

#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::task;

Task waits(std::string key, std::vector<std::string> deps) {
  Task t = task(std::move(key));
  t.DependsOn = std::move(deps);
  return t;
}

TEST(TaskDeps, Normalise) {
  Task t = task("T-3");
  t.DependsOn = {" #T-1 ", "t-1", "", "T-2"};
  t.Delivers = {"  ", " an   api "};
  normTaskDeps(t);
  EXPECT_EQ(t.DependsOn, (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_EQ(t.Delivers, (std::vector<std::string>{"an api"}));
  Task empty = task("T-4");
  empty.DependsOn = {" ", "#"};
  normTaskDeps(empty);
  EXPECT_TRUE(empty.DependsOn.empty());
}

TEST(TaskDeps, Rules) {
  std::vector<Task> plan;
  std::vector<std::string> twenty, twentyOne;
  // Keys D-1 to D-20 go into one list and D-21 into the other; the insert below then completes the
  // second to 21. All of them exist in the plan, so the longer list can fail on its length alone.
  for (int i = 1; i <= 21; ++i) {
    plan.push_back(task("D-" + std::to_string(i)));
    (i <= 20 ? twenty : twentyOne).push_back("D-" + std::to_string(i));
  }
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());
  // B waits for C and C for A, while A itself is not in the plan. The case that passes A waiting
  // for "b" closes the loop.
  plan.push_back(waits("B", {"C"}));
  plan.push_back(waits("C", {"A"}));
  // X and Y wait for each other. N-1 depends on X without being part of that loop, so it must
  // still pass.
  plan.push_back(waits("X", {"Y"}));
  plan.push_back(waits("Y", {"X"}));
  struct Case {
    const char* name;
    Task t;
    std::string want;
  } cases[] = {
      {"20 deps", waits("N-1", twenty), ""},
      {"21 deps", waits("N-1", twentyOne), "a task waits for at most 20 tasks"},
      {"21 delivers",
       [] {
         Task t = task("N-1");
         t.Delivers.assign(21, "x");
         return t;
       }(),
       "a task delivers at most 20 items"},
      {"self", waits("T-1", {"t-1"}), "a task cannot depend on itself (t-1)"},
      {"missing", waits("N-1", {"D-1", "Q-9"}), "depends_on: no task with key Q-9 in this plan"},
      {"cycle", waits("A", {"b"}),
       "depends_on: a cycle (A \xE2\x86\x92 B \xE2\x86\x92 C \xE2\x86\x92 A)"},
      {"cycle elsewhere", waits("N-1", {"X"}), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validTaskDeps(plan, c.t).message(), c.want) << c.name;
  // Unchanged lists skip the checks, even when a key has vanished.
  Task stored = waits("N-2", {"GONE"});
  EXPECT_TRUE(validTaskDepsChange(plan, stored, stored).isOk());
  Task changed = stored;
  changed.DependsOn.push_back("D-1");
  EXPECT_EQ(validTaskDepsChange(plan, changed, stored).message(),
            "depends_on: no task with key GONE in this plan");
  // Against an empty previous task the list counts as changed, so the vanished key is looked up
  // and refused.
  EXPECT_FALSE(validTaskDepsChange(plan, stored, Task{}).isOk());
  auto byKey = taskDepsByKey(plan);
  EXPECT_EQ(byKey.at("d-1")->Key, "D-1");
}

TEST(TaskDeps, LongChainDoesNotExhaustTheStack) {
  std::vector<Task> plan;
  const int n = 10000;
  for (int i = 1; i < n; ++i)
    plan.push_back(waits("C-" + std::to_string(i), {"C-" + std::to_string(i + 1)}));
  plan.push_back(task("C-" + std::to_string(n)));
  EXPECT_TRUE(validTaskDeps(plan, waits("HEAD", {"C-1"})).isOk());
  // The plan's own C-10000 waits for nothing. The cycle exists only through the list of the task
  // passed in, so that list has to be used in place of the stored one.
  Task closing = waits("C-" + std::to_string(n), {"C-1"});
  Status st = validTaskDeps(plan, closing);
  ASSERT_FALSE(st.isOk());
  EXPECT_TRUE(
      st.message().starts_with("depends_on: a cycle (C-10000 \xE2\x86\x92 C-1 \xE2\x86\x92 C-2"));
}

}  // namespace
}  // namespace zv::tasks
