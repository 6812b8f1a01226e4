// The Git LFS team routes (routeTeams43, dashboard session only) and the two
// helpers the team lock routes share:
//   GET  /api/teams/lfs/locks?team_id=&project_id=   the lock lists
//   POST /api/teams/lfs/lock    {"team_id", "project_id", "path"}
//   POST /api/teams/lfs/unlock  {"team_id", "project_id", "path", "force"}
// Errors are {"ok": false, "error": code, "code": code, "message": text}.
//
// Thread-safety: no state of its own; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "projects/teamstub.h"
#include "web/request.h"

namespace zv::vcs {

inline constexpr size_t kTeamLockBodyLimit = 65536;
inline constexpr size_t kTeamLockPathLimit = 1024;

// The local folder of an assigned team project and its record. Answers 400
// "bad_request" (an id empty), 404 "not_found" "not a project of that team"
// (not assigned to this user) or 409 "not_joined" (no folder on this machine)
// and returns nullopt.
std::optional<std::pair<std::string, projects::AppProject43>> lfsProjectDir(
    web::Response& w, const std::string& teamID, const std::string& projectID);

// A route's path made clean ("/" separators, trimmed, one leading "./" less);
// nullopt when empty, beginning with "/", absolute, longer than 1024 bytes or
// holding a ".." element.
std::optional<std::string> lfsCleanPath(std::string_view path);

void apiTeamsLFSLocks(web::Response& w, web::Request& r);
void apiTeamsLFSLock(web::Response& w, web::Request& r, bool unlock);

// Adds the three routes to routeTeams43's table.
void installLFSTeamRoutes();

}  // namespace zv::vcs
