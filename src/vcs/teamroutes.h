// The team routes of version control under /api/teams. The team router
// (teamrt/teamapi.h, in the top-level router slot "routeTeams") offers every
// request below /api/teams to routeTeams43 first.
//
// routeTeams43 serves a table of routes, each one method and one exact path.
// The Git LFS lock routes are in it from the start (installTeamRoutes):
//   GET  /api/teams/lfs/locks    apiTeamsLFSLocks
//   POST /api/teams/lfs/lock     apiTeamsLFSLock
//   POST /api/teams/lfs/unlock   apiTeamsLFSLock, releasing
// Other areas add theirs with addTeams43Route from their own install function,
// called from entry/wiring.cpp after installTeamRoutes, for example the
// Perforce routes:
//   addTeams43Route("GET", "/api/teams/p4/opened", apiTeamsP4Opened);
//   addTeams43Route("POST", "/api/teams/p4/lock",
//                   [](web::Response& w, web::Request& r) { apiTeamsP4Lock(w, r, false); });
// A handler writes the whole answer; routes of the table answer only callers
// with a dashboard session (routeTeams43 checks it too, so it is safe behind
// any router).
//
// Error answers of the team routes carry a code: {"ok": false, "error": code,
// "code": code, "message": text} with their status (writeTeamError).
//
// The table is the run's (its services object, projects/services.h), so a
// second services object serves only the routes added while it is installed.
//
// Thread-safety: the route table is an immutable snapshot swapped under a
// mutex; registration is normally done at start, lookups from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/request.h"
#include "web/routes.h"

namespace zv::vcs {

using Teams43Handler = std::function<void(web::Response& w, web::Request& r)>;

// Adds (or replaces) the route for this method and exact path.
void addTeams43Route(std::string method, std::string path, Teams43Handler h);

// Serves the request when its method and path are in the table; false (nothing
// written) otherwise.
bool routeTeams43(web::Response& w, web::Request& r, std::string_view path);

// {"ok": false, "error": code, "code": code, "message": message}.
void writeTeamError(web::Response& w, int status, std::string_view code, std::string_view message);

// Registers the LFS routes in routeTeams43's table.
Status installTeamRoutes();

}  // namespace zv::vcs
