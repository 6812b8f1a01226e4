// The tasks REST routes of a team project (/api/project/{id}/tasks and
// below): list, open, create, update, delete, confirm the actual percent,
// link code, and the code view. One route table, tried in order; the rows of
// the person's own moves, the live view and proposals answer 501 naming the
// route until their handlers are added to it.
//
// Every route first resolves the caller (managerContext): the registered
// project with its database (opened on first use; 404 when it cannot be), the team project of its
// folder and the caller's own role in that team. Answers: {"ok": true, "task": <view>} on success,
// {"ok": false, "error": <code>, "message"} for a refusal by rule,
// {"error": <text>} otherwise; writes that reach the team add the
// publication keys ("shared", "queued", "queued_reason", "queued_message").
//
// A task written for a member by the manager stays pending until it is sent:
// its events stay on this machine and it is not published.
//
// Thread-safety: handlers run on any request worker; every read-modify-write
// holds tasksMu() from the first read to the store write, history rows,
// publication and events follow after its release. The clock is one
// replaceable function of the run's services object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/teamstub.h"
#include "tasks/store.h"
#include "web/request.h"

namespace zv::tasks {

// The resolved caller of a task route.
struct ManagerCtx {
  std::string root;
  std::string projectKey;   // the registered project's id
  projects::TeamInfo team;  // a copy of the team record; empty when the team is not known
  SessionsDBPtr sdb;
  std::string teamID;
  std::string projectID;  // the team project id of the folder
  std::string role;       // the record's own role, exactly as stored ("" when not known)
  std::string me;         // the caller's team identity, lower case
  bool admin = false;
};
// The caller of a task route, or nullopt after the refusal was answered.
std::optional<ManagerCtx> managerContext(web::Response& w, const std::string& project,
                                         bool adminRequired);

// The personal tasks' context: folder, database and the local author.
struct MyTasksCtx {
  std::string root;
  SessionsDBPtr sdb;
  std::string me;
  bool team = false;
};
std::optional<MyTasksCtx> myTasksContext(web::Response& w, const std::string& project);

// The body of create and update: a key absent or null leaves the field.
struct TaskInput {
  std::optional<std::string> key, title, description, assignee_email, start_date, due_date, status,
      source, priority, parent_id, estimate, user_start, user_due;
  std::optional<int64_t> planned_pct;
  std::optional<std::vector<CheckItem>> checklist;
  std::optional<std::vector<std::string>> labels, depends_on, delivers;
  std::optional<std::optional<TaskExternal>> external;
  std::optional<OffsetTime> updated_at;
  std::vector<std::string> present;  // the keys given, in body order

  bool has(std::string_view k) const;
  void applyTo(Task& t) const;
};
inline constexpr size_t kTaskBodyLimit = 1 << 20;
inline constexpr size_t kTaskSmallBodyLimit = 64 << 10;
// "invalid JSON body: <decoder text>" for a body that is no task input.
Result<TaskInput> decodeTaskInput(web::Request& r);
// Stamps a changed own plan and lets the plan log take its version.
void taskUserPlanChanged(Task& t, std::string_view by, const OffsetTime& now, const Task& prev);

// The publication keys of a write's answer.
void addPublicationKeys(Json& answer, const projects::TeamShareResult& r);

void routeTasks(web::Response& w, web::Request& r, const std::string& project,
                const std::string& rest);

void apiTasksList(web::Response& w, web::Request& r, const std::string& project);
void apiTaskGet(web::Response& w, web::Request& r, const std::string& project,
                const std::string& ref);
void apiTaskCreate(web::Response& w, web::Request& r, const std::string& project);
void apiTaskUpdate(web::Response& w, web::Request& r, const std::string& project,
                   const std::string& id);
void apiTaskDelete(web::Response& w, web::Request& r, const std::string& project,
                   const std::string& id);
void apiTaskConfirm(web::Response& w, web::Request& r, const std::string& project,
                    const std::string& ref);
void apiTaskLink(web::Response& w, web::Request& r, const std::string& project,
                 const std::string& ref, bool personal);
void apiTasksCode(web::Response& w, web::Request& r, const std::string& project, bool personal);

// The confirmation of a task's actual percent (also from a standup report).
struct ConfirmResult {
  Task task;
  projects::TeamShareResult published;
  int status = 200;
  std::string error;
};
ConfirmResult confirmTaskPct(const ManagerCtx& c, const std::string& ref,
                             std::optional<int64_t> pct, const std::string& sender,
                             const std::string& reportID);

// Links an agent's commit to the one task that agent works on.
void plannerLinkAgentCommit(const std::string& root, const std::string& agent,
                            const std::string& hash, const std::string& subject);

OffsetTime taskNow();

// Registers the tasks router and the commit binding.
Status installTaskRoutes();

}  // namespace zv::tasks
