// How tasks are shown: the TaskView every answer carries (the task's own
// members followed by six computed ones), a person's open tasks, the one-line
// form of a task in the agents' text blocks, and the resolution of the task
// keys or ids agents write into memory records. The lines are read by AI
// agents, so their words and layout are fixed.
//
// Thread-safety: readers only; they take no lock and see the last committed
// state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "tasks/store.h"

namespace zv::tasks {

struct TaskView {
  Task task;
  int64_t proposedPct = 0;
  bool pctConfirmed = false;
  bool structureReadonly = false;
  bool overdue = false;
  bool offPlan = false;
  std::string health;
};

// The view at `now` (overdue: later than the start of the local due day
// plus 24 hours).
TaskView taskView(const Task& t, SysTime now);
TaskView taskView(const Task& t);
Json taskViewToJson(const TaskView& v);

// Tasks not "done" assigned to the e-mail (ignoring case), in task order.
std::vector<Task> openTasksFor(const SessionsDBPtr& db, std::string_view email);
// "  T-3 [in_progress] Fix login — high, due 2024-06-01, …, 40%".
std::string plannerTaskLine(const Task& t);

struct ResolvedTaskKeys {
  std::vector<Task> found;
  std::vector<std::string> unknown;
};
// Each text once (ignoring case): the first task whose key equals it ignoring
// case or whose id equals it; else the trimmed text is unknown.
ResolvedTaskKeys resolveTaskKeys(const SessionsDBPtr& db, const std::vector<std::string>& texts);

}  // namespace zv::tasks
