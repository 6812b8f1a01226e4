// The REST routes of the person's own tasks (/api/project/{id}/mytasks and
// below): list (optionally by status, with the team tasks assigned to the
// person on a team project), get with history, create, update with the stale
// check on updated_at, delete, the personal progress report, the code links
// and the code view in their personal form. The acting identity is the local
// author identity; a new task is assigned to it, so creating one needs a
// signed-in person (an e-mail address). Every change is recorded in the
// project's local timeline only.
//
// Thread-safety: handlers run on any request worker; create, update and
// delete hold tasksMu() from the first read to the write; history rows and
// events follow its release. List and get read without it.
#pragma once

#include <string>

#include "tasks/liveroutes.h"
#include "web/request.h"

namespace zv::tasks {

void routeMyTasks(web::Response& w, web::Request& r, const std::string& project,
                  const std::string& rest);

void apiMyTasksList(web::Response& w, web::Request& r, const std::string& project);
void apiMyTaskGet(web::Response& w, web::Request& r, const std::string& project,
                  const std::string& ref);
void apiMyTaskCreate(web::Response& w, web::Request& r, const std::string& project);
void apiMyTaskUpdate(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& id);
void apiMyTaskDelete(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& id);

}  // namespace zv::tasks
