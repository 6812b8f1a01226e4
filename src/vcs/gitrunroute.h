// The "git-run" row of the per-project git routes:
//   POST /api/project/{id}/git-run  {"args": [texts]}  →  {"output", "error"}
// runs one command of the dashboard's Git page through gitRunCmd (the screens
// of vcs/gitscreen.h) and answers 200 with git's output and the error text
// (empty on success).
//
// Only a dashboard session is served (requireWebAuth: 401
// {"error":"unauthorized"} otherwise): the Git page is the one caller of this
// row; agents and the command line have their own git routes and tools.
// Other answers: 404 "project not found", 413 "request body too large" (the
// body is read up to 64 MiB), 503 while the server holds too many bodies, 400
// "bad json" for a body that is not a JSON object whose "args" (when present)
// is a list of texts.
//
// The handler of the per-project git router calls apiGitRun for the word
// "git-run" with the method POST; the router owns the dispatch.
//
// Thread-safety: no state of its own; safe from any request thread.
#pragma once

#include <cstddef>

#include "web/projectrouter.h"
#include "web/request.h"

namespace zv::vcs {

inline constexpr size_t kGitRunBodyLimit = size_t{64} << 20;

void apiGitRun(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

}  // namespace zv::vcs
