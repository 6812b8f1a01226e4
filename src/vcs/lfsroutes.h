// The Git LFS team routes (routeTeams43, dashboard session only) and the two
// helpers the team lock routes share:
//   GET  /api/teams/lfs/locks?team_id=&project_id=   the lock lists
//   POST /api/teams/lfs/lock    {"team_id", "project_id", "path"}
//   POST /api/teams/lfs/unlock  {"team_id", "project_id", "path", "force"}
// Errors are {"ok": false, "error": code, "code": code, "message": text}.
//
// Thread-safety: no state of its own; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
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

// A team lock request (lfs/lock, lfs/unlock, p4/lock, p4/unlock) read up to
// its project folder: the body decoded as a JSON object, its cleaned "path"
// and the folder of the team project it names.
struct TeamLockRequest {
  Json body;
  std::string path;
  std::string root;
  // A string member of the body, "" when absent or of another type.
  std::string text(const char* key) const;
};

// Reads the request; on a refusal it answers it itself (503 "busy", 413
// "too_large", 400 "bad_request" for a body that is not a JSON object or a
// bad path, or lfsProjectDir's answer) and returns nullopt.
std::optional<TeamLockRequest> readTeamLockRequest(web::Response& w, web::Request& r);

void apiTeamsLFSLocks(web::Response& w, web::Request& r);
void apiTeamsLFSLock(web::Response& w, web::Request& r, bool unlock);

// Adds the three routes to routeTeams43's table.
void installLFSTeamRoutes();

}  // namespace zv::vcs
