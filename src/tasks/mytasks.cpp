/*
 * Keeps the personal tasks by handing a fixed bucket name to the shared store helpers, and renders
 * the two text blocks that agents read. The storing functions take no lock here, so a caller that
 * reads, changes and writes must hold tasksMu across the whole sequence. Both blocks are built
 * alike: the open tasks up to a limit, a line counting the rest, the dependency lines, then the
 * rule and the tools with the first task's key as the example.
 */
#include "tasks/mytasks.h"

#include "projects/timeline.h"
#include "tasks/depstates.h"
#include "tasks/views.h"

namespace zv::tasks {

namespace {

constexpr const char* kAgentTaskRule =
    "rule: on task_take set YOUR plan if it is missing (user_start, user_due, estimate "
    "\xE2\x80\x94 "
    "the manager's dates stay the manager's), report every step with task_progress, close with "
    "task_propose_done (the person confirms). Work outside the existing tasks: log it as a task "
    "of your own with task_create (assigned to you, marked unplanned, the manager sees it). "
    "task_update edits your plan on any task of yours, and everything on the tasks an agent "
    "created.\n";

}  // namespace

Status putMyTaskRaw(const SessionsDBPtr& db, const Task& t) {
  return detail::putIn(db, kMyTasksBucket, t);
}

std::optional<Task> getMyTask(const SessionsDBPtr& db, std::string_view id) {
  return detail::getIn(db, kMyTasksBucket, id);
}

std::vector<Task> listMyTasks(const SessionsDBPtr& db) {
  return detail::listIn(db, kMyTasksBucket);
}

std::optional<Task> myTaskByKey(const SessionsDBPtr& db, std::string_view key) {
  return detail::byKeyInBucket(db, kMyTasksBucket, key);
}

std::vector<Task> openMyTasks(const SessionsDBPtr& db) {
  std::vector<Task> out;
  // The list is a temporary that lives as long as this loop, so its tasks can be moved out instead
  // of copied.
  for (Task& t : listMyTasks(db))
    if (t.Status != "done") out.push_back(std::move(t));
  return out;
}

Status deleteMyTaskRaw(const SessionsDBPtr& db, std::string_view id) {
  return detail::deleteIn(db, kMyTasksBucket, id);
}

// Reads the plan without reserving the key: a caller that stores a task under it needs tasksMu
// from here to the write.
std::string nextMyTaskKey(const SessionsDBPtr& db) {
  return detail::nextKeyOf(listMyTasks(db), "P-");
}

std::string renderMyPersonalTasks(const SessionsDBPtr& db) {
  constexpr size_t kShown = 8;
  std::vector<Task> all = listMyTasks(db);
  std::vector<Task> open;
  // Copied, not moved: the dependency lines below get the whole list, done tasks included.
  for (const Task& t : all)
    if (t.Status != "done") open.push_back(t);
  if (open.empty()) return "";
  std::string out = "your own open tasks (personal plan, kept on this computer):\n";
  for (size_t i = 0; i < open.size() && i < kShown; ++i)
    out += plannerTaskLine(open[i]) + "\n";
  // With eleven open tasks, eight are listed and this line counts 3 more.
  if (open.size() > kShown)
    out +=
        "  \xE2\x80\xA6 and " + std::to_string(open.size() - kShown) + " more (dashboard: Tasks)\n";
  out += taskDepsBriefLines(db ? db->root() : std::string(), db, open, all, offsetNow().time);
  out += kAgentTaskRule;
  // The early return above guarantees a first open task for front().
  out +=
      "tools: task_take, task_progress, task_subtask_add, task_propose_done, task_create, "
      "task_update (task = the key); put the key in memory_set (\"task\":\"" +
      open.front().Key + "\").\n";
  return out;
}

std::string renderMyTasks(const SessionsDBPtr& db) {
  constexpr size_t kShown = 10;
  const std::string me = projects::teamAuthorIdentity();
  // Without a database nothing is open, so the early return below also keeps db->root() from being
  // called on a null db.
  std::vector<Task> open = db ? openTasksFor(db, me) : std::vector<Task>{};
  if (open.empty())
    return "no open Planner task assigned to you. Work outside the existing tasks: log it as a "
           "task of your own with task_create (assigned to you, marked unplanned, the manager "
           "sees it).\n";
  std::string out = "your open tasks (Planner, assigned to you):\n";
  for (size_t i = 0; i < open.size() && i < kShown; ++i)
    out += plannerTaskLine(open[i]) + "\n";
  if (open.size() > kShown)
    out += "  \xE2\x80\xA6 and " + std::to_string(open.size() - kShown) + " more (app: Planner)\n";
  out += taskDepsBriefLines(db->root(), db, open, listTasks(db), offsetNow().time);
  out += kAgentTaskRule;
  out +=
      "tools: task_take, task_progress, task_subtask_add, task_propose_done, task_create, "
      "task_update (task = the key); put the key in memory_set (\"task\":\"" +
      open.front().Key + "\").\n";
  return out;
}

}  // namespace zv::tasks
