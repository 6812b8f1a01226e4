// Team usage sharing: after a collection pass the member's daily figures are
// sealed to the team's owners and admins and published (usagePublishTeam);
// the wipe retracts what was shared (usageRetractShared); the manager may ask
// for a reshare.
//
// Today nothing is shared: both counts are 0 and POST
// /api/project/{id}/manager/costs/reshare answers 501 naming its route; team
// usage sharing fills these in.
//
// Thread-safety: free functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "web/request.h"

namespace zv::usage {

// The usage shares published to teams.
int64_t usagePublishTeam(SysTime now);
// The shares retracted.
int64_t usageRetractShared();
void apiManagerCostsReshare(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::usage
