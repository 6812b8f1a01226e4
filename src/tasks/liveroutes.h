// The live planner's REST faces over the task routers: GET tasks/live and
// mytasks/live answer the live view of the caller's visible tasks (with the
// hours view when "res" is "hour" or "min"); POST tasks/{id}/proposal and
// mytasks/{id}/proposal decide on a task the live planner proposed by itself:
// {"op":"confirm"} makes it a real task, {"op":"merge","into":<id or key>}
// folds it into an open task of the caller's, whose sessions then count for
// the target.
//
// The live view itself and the moving of session links belong to the live
// planner, reached through LiveBinding (agentlive.h); without it the live
// view answers 501.
//
// Thread-safety: handlers run on any request worker. The proposal decision
// holds tasksMu() from the first look-up to the store (confirm) or the delete
// (merge) and releases it before the links are moved under plannerLiveMu();
// history rows, publication and the event follow outside both locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tasks/planner.h"
#include "web/request.h"

namespace zv::tasks {

inline constexpr size_t kProposalBodyLimit = 65536;

// The caller's tasks: the personal tasks in the personal form; in the team
// form the project tasks assigned to the member, or all of them for an owner
// or admin.
struct LiveTasks {
  std::string root;
  SessionsDBPtr sdb;
  std::vector<Task> tasks;
};
// Nullopt once the resolver has answered the refusal.
std::optional<LiveTasks> plannerLiveTasks(web::Response& w, const std::string& project,
                                          bool personal);

void apiTasksLive(web::Response& w, web::Request& r, const std::string& project, bool personal);
void apiTaskProposal(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& ref, bool personal);

// The removal of a merged proposal (deleteMyTaskRaw or deleteTaskRaw as the
// store decides), replaceable for this run so a failing store can be tried;
// an empty function restores it.
using ProposalDelete = std::function<Status(const PlannerStore& store, const Task& proposal)>;

}  // namespace zv::tasks
