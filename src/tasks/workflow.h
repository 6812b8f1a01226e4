// The people's side of the task workflow on a team project: the manager
// sends the plan (every task waiting with pending_send, or one member's),
// the assignee or a manager confirms a task as done or sends it back with a
// reason, and the person reports progress (a percentage, a health word, a
// note, a status) on a team task or on a personal task.
//
// Routes (below /api/project/{id}/): POST tasks/send, tasks/{id}/confirm-done,
// tasks/{id}/send-back, tasks/{id}/progress (the tasks router), and POST
// mytasks/{id}/progress (the personal router); {id} is an id or a key.
// Tasks of an outside tracker keep their status: it is moved there.
//
// Thread-safety: handlers run on any request worker; each read-modify-write
// holds tasksMu() from the first read to the save (the plan send saves task
// after task under one hold); history, publication and events follow its
// release.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/timefmt.h"
#include "tasks/task.h"
#include "web/request.h"

namespace zv::tasks {

// The body of a progress report.
struct PersonProgressBody {
  std::optional<int64_t> pct;
  std::string status, health, note;
  std::optional<OffsetTime> updated_at;
};
// The refusal of a progress change.
struct HttpErr {
  int code = 0;
  std::string msg;
};
// The rules of a progress report applied to a copy of the task; nothing is
// stored. A stale task gives {409, "stale"}.
std::variant<Task, HttpErr> personProgressApply(const std::string& identity, const OffsetTime& now,
                                                const Task& stored, const PersonProgressBody& body);

void apiTasksSend(web::Response& w, web::Request& r, const std::string& project);
// Confirm (sendBack false) or send back (true) a team task.
void plannerPersonMove(web::Response& w, web::Request& r, const std::string& project,
                       const std::string& ref, bool sendBack);
void apiTaskPersonProgress(web::Response& w, web::Request& r, const std::string& project,
                           const std::string& ref, bool personal);

}  // namespace zv::tasks
