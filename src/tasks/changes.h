// Comparing two copies of one task: the change rows (field, old and new as
// text, in a fixed field order) that become history rows, the plan-field
// test, and the group merge of a local copy with one received from the team.
// A task is cut into groups of fields (plan, status, estimate, progress,
// confirmation, send-back, actual, own plan), each with its own clock; the
// strictly later clock wins, equal clocks keep the local values. The two
// stamps of tasks imported from outside trackers close the set.
//
// Thread-safety: pure functions over the caller's copies; callers that store
// the result hold tasksMu() (store.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.h"

namespace zv::tasks {

struct TaskChange {
  std::string field;
  std::string oldValue;
  std::string newValue;
  bool operator==(const TaskChange&) const = default;
};

std::vector<TaskChange> taskFieldDiff(const Task& before, const Task& after);
bool taskPlanFieldsDiffer(const Task& before, const Task& after);
Task mergeTaskGroups(bool planAllowed, bool actualAllowed, const Task& local, const Task& remote);
// The newest report: "60% ok: parser done"; "" without reports.
std::string updatesLine(const std::vector<TaskUpdate>& updates);
// The confirmed actual percent, or "—" while none is confirmed.
std::string pctOrDash(const Task& t);
void normImportDates(Task& t);
void importStamp(Task& t, std::string_view actor, const OffsetTime& now, const Task& prev);

}  // namespace zv::tasks
