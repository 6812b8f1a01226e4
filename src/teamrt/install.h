// The team state's install: its functions put into the team services table
// (projects/teamstub.h), the timeline's author identity and team folders,
// the event objects' admin test and the data folder's share mode, the team
// servers (teamServerOf), the realtime link as the team transport's default
// online answers and as the account record's realtime hook, the route
// GET /api/teams/server, then the test-only program's team fixture when its
// build inputs name one.
//
// Thread-safety: called once from the wiring, before requests are served.
#pragma once

#include "base/result.h"
#include "projects/services.h"
#include "teamrt/state.h"

namespace zv::teamrt {

Status installTeamRuntime(projects::Services& svc, TeamRuntimeHooks hooks = {});

}  // namespace zv::teamrt
