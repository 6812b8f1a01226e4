/*
 * Builds the report line from three lookups: the session's bound task, that task in the planner
 * store, and the plan its dependency keys are resolved against. A lookup that finds nothing gives
 * an empty string.
 */
#include "planner/earlystart.h"

#include "base/text.h"
#include "planner/bind.h"
#include "tasks/deps.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::planner {

std::string taskDepsEarlyLine(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime started) {
  std::optional<STTask> bound = plannerSessionTask(root, sdb, code);
  if (!bound) return "";
  const PlannerStore store = tasks::plannerStoreFor(root, sdb);
  std::optional<Task> t = store.find(bound->ID);
  if (!t || t->DependsOn.empty()) return "";
  const std::vector<Task> plan =
      store.team && t->Source != "personal" ? tasks::listTasks(sdb) : tasks::listMyTasks(sdb);
  const auto index = tasks::taskDepsByKey(plan);
  std::string keys;
  for (const std::string& on : t->DependsOn) {
    // Keys are matched trimmed and in lower case; a key that no task in the plan has is skipped.
    auto it = index.find(toLower(trimSpace(on)));
    if (it == index.end()) continue;
    const Task& dep = *it->second;
    bool counts = !(dep.Status == "done" && dep.Confirmed);
    // A dependency confirmed since then still counts: with a confirmation at 09:00, a start at
    // 08:00 counts and one at 09:00 does not.
    if (!counts)
      counts = !dep.ConfirmedAt.isZero() && started != SysTime{} && started < dep.ConfirmedAt.time;
    if (counts) keys += (keys.empty() ? "" : ", ") + dep.Key;
  }
  if (keys.empty()) return "";
  return "Started before the unblock: " + t->Key + " waited for " + keys +
         " (not confirmed when this session began).\n";
}

}  // namespace zv::planner
