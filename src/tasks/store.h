// The task store of one project: the buckets "tasks" (id → the whole task as
// JSON) and "task_history" ("<task id>:<19-digit Unix nanoseconds>" → one
// history row), in knowledge.db or, when the handle has none open, in
// sessions.db (SessionsDB::update/view apply the rule by bucket name). The
// personal tasks of the same record live in "my_tasks" (mytasks.h). Keys
// ("T-12") are compared ignoring case and ordered by taskKeyLess; task lists
// come in task order (sortTasks). Every read decodes the whole bucket (a
// lookup by key only the tasks whose stored key matches): tasks are few per
// project, and no index by key is kept.
//
// Thread-safety: the store calls are transactions of the embedded store and
// take no lock of their own; they may be called from any thread. Every
// read-modify-write of project or personal tasks (the task routes, the
// personal tasks, the agents' task operations, the live planner, the team
// apply, the company-hub import) holds tasksMu() from the first read to the
// write. tasksMu is not recursive. Lock order when nested: a project's team
// apply lock, then plannerLiveMu, then tasksMu.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ownedmutex.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "tasks/task.h"

namespace zv::tasks {

using projects::SessionsDBPtr;

inline constexpr std::string_view kTasksBucket = "tasks";
inline constexpr std::string_view kTaskHistoryBucket = "task_history";

// The one mutex around every read-modify-write of tasks, for all projects;
// it knows its holder, so that code which must not run under it can check.
OwnedMutex& tasksMu();

// "T-12" → ("T-", 12); a key without trailing ASCII digits, or whose digit
// run does not fit a signed 64-bit integer, → (the whole key, 0).
std::pair<std::string, int64_t> splitTaskKey(std::string_view key);
bool taskKeyLess(std::string_view a, std::string_view b);
// Stable: by start_date (undated last), equal start dates by key.
void sortTasks(std::vector<Task>& tasks);

// Ids built from an instant: prefix + Unix nanoseconds in base 36.
std::string timeID(std::string_view prefix, const OffsetTime& t);

Status putTaskRaw(const SessionsDBPtr& db, const Task& t);
std::optional<Task> getTask(const SessionsDBPtr& db, std::string_view id);
std::vector<Task> listTasks(const SessionsDBPtr& db);
std::optional<Task> taskByKey(const SessionsDBPtr& db, std::string_view key);
// "T-" + (the largest number of a "T-" key + 1); "T-1" when none.
std::string nextTaskKey(const SessionsDBPtr& db);
Status deleteTaskRaw(const SessionsDBPtr& db, std::string_view id);
// Appends one row (a zero ts becomes now, an empty id "th_" + ts); a key
// already taken moves ts on by one nanosecond until it is free. Failures are
// dropped: the caller's change stands.
void putTaskHistory(const SessionsDBPtr& db, TaskHistoryEntry h);
std::vector<TaskHistoryEntry> listTaskHistory(const SessionsDBPtr& db, std::string_view taskID);

// The bucket-level parts the personal store shares.
namespace detail {
Status putIn(const SessionsDBPtr& db, std::string_view bucket, const Task& t);
std::optional<Task> getIn(const SessionsDBPtr& db, std::string_view bucket, std::string_view id);
std::vector<Task> listIn(const SessionsDBPtr& db, std::string_view bucket);
std::optional<Task> byKeyIn(const std::vector<Task>& tasks, std::string_view key);
// byKeyIn over listIn, decoding only the tasks whose stored key matches.
std::optional<Task> byKeyInBucket(const SessionsDBPtr& db, std::string_view bucket,
                                  std::string_view key);
Status deleteIn(const SessionsDBPtr& db, std::string_view bucket, std::string_view id);
std::string nextKeyOf(const std::vector<Task>& tasks, std::string_view prefix);
}  // namespace detail

}  // namespace zv::tasks
