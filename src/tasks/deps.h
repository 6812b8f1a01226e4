// Dependencies between tasks of one plan (the project's task list or the
// personal one): `depends_on` holds the keys a task waits for, `delivers`
// free texts of what it hands over. Both are normalised on input and
// validated on create and on a change of either list: at most 20 of each,
// no dependency on itself, every key in the plan, and no cycle through the
// task. Dependencies are advisory: nothing refuses work on a waiting task.
// The cycle search keeps its own stack, so chains of any length are checked
// without deep recursion.
//
// Thread-safety: pure functions over the caller's values; the create and
// update handlers call them while holding tasksMu() (store.h).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "tasks/task.h"

namespace zv::tasks {

inline constexpr size_t kMaxTaskDeps = 20;
inline constexpr size_t kMaxTaskDelivers = 20;

void normTaskDeps(Task& t);
// Nothing when `old` has an id and both lists are unchanged; else validTaskDeps.
Status validTaskDepsChange(const std::vector<Task>& plan, const Task& t, const Task& old);
Status validTaskDeps(const std::vector<Task>& plan, const Task& t);
// Lower-cased trimmed key → task (empty keys left out; the later one wins).
std::unordered_map<std::string, const Task*> taskDepsByKey(const std::vector<Task>& plan);

}  // namespace zv::tasks
