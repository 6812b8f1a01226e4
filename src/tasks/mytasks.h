// The person's own tasks of a project: `Task` records in the bucket
// "my_tasks" (knowledge.db, else sessions.db), ids "pt_" + base-36 Unix
// nanoseconds, keys "P-<n>", source "personal". They never reach the team.
// Same encoding, order and key rules as the project tasks (store.h).
//
// Thread-safety: as store.h; writers hold tasksMu() around every
// read-modify-write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/store.h"

namespace zv::tasks {

inline constexpr std::string_view kMyTasksBucket = "my_tasks";

Status putMyTaskRaw(const SessionsDBPtr& db, const Task& t);
std::optional<Task> getMyTask(const SessionsDBPtr& db, std::string_view id);
// In task order; empty without a database.
std::vector<Task> listMyTasks(const SessionsDBPtr& db);
std::optional<Task> myTaskByKey(const SessionsDBPtr& db, std::string_view key);
// The personal tasks that are not "done", in task order.
std::vector<Task> openMyTasks(const SessionsDBPtr& db);
Status deleteMyTaskRaw(const SessionsDBPtr& db, std::string_view id);
// "P-" + (the largest number of a key with exactly the prefix "P-" + 1).
std::string nextMyTaskKey(const SessionsDBPtr& db);

// The agents' block of the person's open personal tasks (at most eight task
// lines, the dependency lines, the two rule lines); "" when none is open.
std::string renderMyPersonalTasks(const SessionsDBPtr& db);
// The agents' block of the team tasks open for this machine's person (the
// team author identity), with their blocking dependencies; the no-open-task
// text without an identity or a store.
std::string renderMyTasks(const SessionsDBPtr& db);

}  // namespace zv::tasks
