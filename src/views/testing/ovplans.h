// The overview's team lookup (is the folder a team project, the person's
// role, the team author identity) as a test replaces it for its run (the
// daemon reads the project layer's team record).
//
// Thread-safety: set from the test's thread before the requests it checks;
// the lookup lives in the run's services object.
#pragma once

#include "views/ovplans.h"

namespace zv::views {

// An empty function restores the default.
void setOVTeamOf(OVTeamLookup fn);

}  // namespace zv::views
