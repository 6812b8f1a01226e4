// The project's git routes under /api/project/{id}/ served by the per-project
// router's git slot (routeProjectGit): git-log, git-status, git-branches,
// git-diff, git-file-diff and git-commit-files (GET), git-run (POST, handed
// to the screened git command line), git-safe-dir (POST: vcs/gitsafedir.h),
// git-setup (GET, POST: vcs/gitsetup.h)
// and git-dir (every method: vcs/gitdirroute.h). Any other git- word or
// method is declined, so that the router goes on with its other routes.
//
// Reads that fail inside git answer 200 with an "error" field (git-log,
// git-status) or [] (git-branches), so that the Git page shows a project
// without a repository; git-diff and git-commit-files answer 500;
// git-file-diff answers 400 with its machine reason.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include "base/result.h"
#include "web/projectrouter.h"

namespace zv::vcs {

// The git-log count: 150, or 5000 with a since value; a positive limit
// replaces it; at most 5000.
int gitLogCount(const std::string& since, const std::string& limit);

bool routeProjectGit(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

// Puts routeProjectGit into the per-project router's slot.
Status installGitRoutes();

}  // namespace zv::vcs
