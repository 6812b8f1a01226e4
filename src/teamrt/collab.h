// The collaboration status of one registered project, the dashboard's Team
// page: GET /api/project/<id>/collab answers whether its folder is a team
// project, the team and role, whether the team is reached and its newest key
// held, whether team locking is in force, the folder's drive, git and cloud
// sync (with the provider and the release delay), and the live local file
// leases (path → agent). Other methods are left to the router; an unknown
// project is 404 "project not found".
//
// installTeamLocks puts the team locks, the write gate, the path scope and
// the release after a write into the team services table, the transport's
// lock listing into the claims' team services, and this route into the
// project router's slot "routeProjectCollab".
//
// Thread-safety: the route is safe from any thread; installTeamLocks is
// called once from the wiring, before requests are served.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "projects/services.h"
#include "web/projectrouter.h"

namespace zv::teamrt {

// The answer object of the project registered at that folder.
Json collabStatusFor(const std::string& root);
bool routeProjectCollab(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a);

Status installTeamLocks(projects::Services& svc);

}  // namespace zv::teamrt
