// The organisation's project registry on a team's company hub, as the team's
// owner and admins manage it from the dashboard: read the registry, adopt a
// project for the team (with its members and manager) and release it.
//   GET  /api/teams/registry?team_id=<team>   apiTeamsRegistry
//   POST /api/teams/adoption                  apiTeamsAdoption (adopt)
//   POST /api/teams/adoption/release          apiTeamsAdoption (release)
// The three are routes of vcs::routeTeams43 (installTeamRegistryRoutes), so a
// dashboard session is required. Every answer is JSON; refusals are
// {"ok": false, "error": code, "code": code, "message": text}
// (vcs::writeTeamError), a failed hub call is answered by hubFail. A team
// served by the default team service has no registry here: its adoption is
// done in the organisation's web console (404 "projects_need_console").
//
// A successful adoption change empties the assigned-project cache and starts
// "team-refresh" (the team list over the platform team transport, when one
// is installed).
//
// Thread-safety: the handlers keep no state and hold no lock across the hub
// call; safe from any request thread.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "web/request.h"
#include "web/routes.h"

namespace zv::teamrt {

inline constexpr size_t kAdoptionBodyMax = 65536;

// True when the team's server record names a company hub (non-empty web_url).
bool isCompanyHubTeam(const std::string& teamID);

void apiTeamsRegistry(web::Response& w, web::Request& r);
void apiTeamsAdoption(web::Response& w, web::Request& r, bool release);

// Adds the three routes to routeTeams43's table.
void installTeamRegistryRoutes();

}  // namespace zv::teamrt
