// The team REST API: the dashboard's view of the person's teams under
// "/api/teams" (a dashboard session is required; the top-level router lets
// nothing else through and routeTeams checks it again).
//
// routeTeams offers a request to the version-control team routes
// (vcs::routeTeams43) first, then to the team keys routes
// (team::routeTeamKeys), then matches method and exact path:
//   GET  /api/teams                      apiTeamsList (refresh=1 refreshes first)
//   POST /api/teams/refresh              apiTeamsRefresh
//   GET  /api/teams/server               (the team servers' route)
//   POST /api/teams/download             apiTeamDownload
//   POST /api/teams/verify               apiTeamVerify
//   POST /api/teams/project-path         apiTeamProjectPath
//   POST /api/teams/share-mode           apiTeamShareMode
//   the six chat routes                  chatapi.h
//   GET  /api/teams/members              apiTeamMembers
//   GET  /api/teams/locks                apiTeamLocks
//   POST /api/teams/editing              apiTeamEditing
//   GET  /api/teams/<team id>/audit/export  apiTeamAuditExport (auditexport.h)
//   POST /api/teams/<action>             apiTeamPassThrough (teamPassThroughPaths)
// Anything else at or below "/api/teams" is 404 "unknown team endpoint".
// Plain refusals are {"error": text}; the share-mode and owner-action
// answers are the team service's own objects.
//
// Members are shown everywhere in one order (sortTeamMembers): role rank
// owner, admin, member, anything else; then e-mail lower-cased, byte order;
// stable.
//
// Thread-safety: every function is safe from any thread; handlers keep no
// state of their own; background tasks ("team-sync", "team-project-path",
// "team-presence", "team-refresh") run through goSafe and are not awaited.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "teamrt/state.h"
#include "web/request.h"
#include "web/routes.h"

namespace zv::teamrt {

// 0 owner, 1 admin, 2 member, 3 anything else (the role lower-cased).
int teamRoleRank(std::string_view role);
std::vector<TeamMember> sortTeamMembers(std::vector<TeamMember> members);

// The JSON records of the team state, keys in their fixed order.
Json teamMemberToJson(const TeamMember& m);
Json teamProjectToJson(const TeamProject& p);
Json teamInfoToJson(const TeamInfo& t);
Json teamInviteToJson(const TeamInvite& i);

// The owner actions: last path element → team-service path.
const std::map<std::string, std::string, std::less<>>& teamPassThroughPaths();
bool isTeamOwnerOnlyAction(std::string_view action);

// The request limit of bodies, and of the owner actions' forwarded bytes.
inline constexpr size_t kTeamBodyMax = 65536;
inline constexpr size_t kTeamPassThroughMax = 1048576;

bool routeTeams(web::Response& w, web::Request& r, const web::RouteArgs& a);

void apiTeamsList(web::Response& w, web::Request& r);
void apiTeamsRefresh(web::Response& w, web::Request& r);
void apiTeamDownload(web::Response& w, web::Request& r);
void apiTeamVerify(web::Response& w, web::Request& r);
void apiTeamProjectPath(web::Response& w, web::Request& r);
void apiTeamShareMode(web::Response& w, web::Request& r);
void apiTeamMembers(web::Response& w, web::Request& r);
void apiTeamLocks(web::Response& w, web::Request& r);
void apiTeamEditing(web::Response& w, web::Request& r);
void apiTeamPassThrough(web::Response& w, web::Request& r, const std::string& action);

// Puts routeTeams into the "routeTeams" router slot.
Status installTeamAPI();

}  // namespace zv::teamrt
