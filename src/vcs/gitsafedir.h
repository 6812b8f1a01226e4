// The "git-safe-dir" row of the per-project git routes:
//   POST /api/project/{id}/git-safe-dir  (no body)  →  {"output", "error"}
// adds the project's git folder (gitRepoDir) to the person's global git
// configuration as a safe.directory, so that git works in a repository owned
// by another account: `git config --global --add safe.directory <folder>`,
// run through gitRun. The answer is 200 with git's output and the error text
// (empty on success), whether git succeeded or not.
//
// Only a dashboard session is served (requireWebAuth: 401 otherwise): the
// entry switches git's ownership protection off for that folder, which only
// the person may decide. Unknown project: 404 "project not found".
//
// Thread-safety: no state; safe from any request thread.
#pragma once

#include "web/projectrouter.h"
#include "web/request.h"

namespace zv::vcs {

void apiGitSafeDir(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

}  // namespace zv::vcs
