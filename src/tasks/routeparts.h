// The small pieces every task route shares: the refusal answers, the stale
// answer, the view of a task in an answer, the lookup by id or key, the one
// line of a task in event texts, and the read of a small JSON body.
//
// Thread-safety: pure helpers over the caller's values; the lookups are
// store reads (one transaction each).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "projects/timeline.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "web/request.h"

namespace zv::tasks::routes {

inline constexpr const char* kNotTeamMessage =
    "The Manager works on team projects: this project does not belong to a team.";
inline constexpr const char* kStaleMessage =
    "this task changed since you opened it \xE2\x80\x94 reload and try again";

std::string lowerTrim(std::string_view s);
// 403 {"ok": false, "error": "forbidden", "code": "manager_admin_only", message}.
void writeForbidden(web::Response& w, std::string_view message);
// {"ok": false, "error": code, "message"} with the status.
void writeRefusal(web::Response& w, int status, std::string_view code, std::string_view message);
// 409 {"ok": false, "error": "stale", message, "task": the stored task's view}.
void writeStale(web::Response& w, const Task& stored);
// True when the body's updated_at is set, not zero and another instant.
bool staleAgainst(const std::optional<OffsetTime>& sent, const Task& stored);
Json viewOf(const Task& t);
// The team task by id, else by key.
std::optional<Task> findTask(const SessionsDBPtr& db, std::string_view ref);
// The personal task by id, else by key.
std::optional<Task> findMyTask(const SessionsDBPtr& db, std::string_view ref);
// The key, a blank and the title, " → " and the assignee when there is one.
std::string taskLine(const Task& t);
std::string joined(const std::vector<std::string>& v, std::string_view sep);
projects::Event taskEvent(std::string action, const std::string& agent, const Task& t,
                          std::string summary, std::string diff);
// What a person's call on a task works on: their personal tasks, or the
// team's (admin when the caller administers the team); nullopt once the
// context's refusal is written.
struct TaskScope {
  std::string root, me;
  SessionsDBPtr db;
  bool admin = false;
};
std::optional<TaskScope> taskScope(web::Response& w, const std::string& project, bool personal);
// A JSON object body of at most 64 KiB; nullopt (err set) when it cannot be
// read or decoded.
std::optional<Json> readSmallBody(web::Request& r, std::string& err);

}  // namespace zv::tasks::routes
