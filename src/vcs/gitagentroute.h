// The REST doors of the agents' git operations under /api/project/{id}/:
//   POST git-commit  {"message", "paths": [texts], "agent"}
//   POST git-push    {"remote", "branch", "agent"}
//   POST git-branch  {"name", "create", "allow_dirty", "agent"}
//   GET  git-branch  the list, for the caller's codename (resolveAgent)
// Each answers the operation answer of writeToolResult (status 200: "ok" and
// "message", the reply of vcs/gitagent.h).
//
// A POST door: 404 "project not found"; the body read up to 64 MiB (413
// "request body too large", 503 while the body budget is used up); 400
// "invalid JSON body" for a body that does not decode as an object whose
// fields have their types; the agent rule for write calls (agentRefusal with
// "git_commit", "git_push" or "git_branch") answered as {"ok": false,
// "message": …}; for a commit the commit gate (below); then the operation
// with the agent trimmed of blanks. The GET
// list applies no agent rule (the router asks for a codename first).
//
// Thread-safety: no state of its own; safe from any request thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "web/projectrouter.h"

namespace zv::vcs {

inline constexpr size_t kGitAgentBodyLimit = size_t{64} << 20;  // 67108864

void apiGitCommit(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);
void apiGitPush(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);
void apiGitBranch(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

// Puts the three handlers into the per-project router's slots.
Status installGitAgentRoutes();

// The gate an agent's commit meets at its door before anything is staged,
// installed by the write side (review: a commit held for a member's approval
// answers the held text, ok false): the refusal or held text, "" to go on.
// Kept in the run's services object; none installed lets every commit on.
using CommitGateFn =
    std::function<std::string(const std::string& root, const std::string& message,
                              const std::vector<std::string>& paths, const std::string& agent)>;
void setCommitGate(CommitGateFn fn);

}  // namespace zv::vcs
