// The small rules every writer of tasks applies: the status, priority and
// health words, the stamps of a status change, progress reports and their
// merge, dates, and the validation of a whole task with its exact messages.
// None touches the store.
//
// Thread-safety: pure functions over the caller's copies; callers that store
// the result hold tasksMu() (store.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tasks/task.h"

namespace zv::tasks {

// "zorvane", "personal", then the outside trackers.
const std::vector<std::string>& taskSources();
bool isTaskSource(std::string_view s);

// Trimmed and lower-cased; todo/doing/review mapped; anything else "open".
std::string normTaskStatus(std::string_view word);
// ok, issue or replan; issue and replan need a note.
Result<std::string> normTaskHealth(std::string_view health, std::string_view note);
// Stamps the move from prev.Status to t.Status (nothing when equal).
void taskStatusMoved(Task& t, std::string_view actor, const OffsetTime& now, const Task& prev);
// Adds one progress report (health already normalised).
void taskAddUpdate(Task& t, std::string_view actor, int64_t pct, std::string_view health,
                   std::string_view note, const OffsetTime& now);
std::vector<TaskUpdate> mergeTaskUpdates(const std::vector<TaskUpdate>& a,
                                         const std::vector<TaskUpdate>& b);
Status validTaskDate(std::string_view s);
Status validTask(const Task& t);

}  // namespace zv::tasks
