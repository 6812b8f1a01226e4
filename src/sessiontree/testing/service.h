// The test-only setters of sessiontree/service.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "sessiontree/service.h"

namespace zv::sessiontree {

// Test seams: whether a root is a team project (default: the team lookup
// knows the folder); a failure forced into the timeline step (empty: none).
void setSessDelTeamLookup(std::function<bool(const std::string& root)> fn);

void setSessDelTimelineFault(std::function<Status()> fn);

}  // namespace zv::sessiontree
