// The test-only setters of planner/links.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "planner/links.h"

namespace zv::planner {

// Replaces the wall clock plannerNow reads for this run's services object;
// an empty function restores it.
void setPlannerClock(std::function<SysTime()> now);

// Replaces the proposal delete (ProposalDelete); an empty function restores it.
void setPlannerProposalDelete(ProposalDelete del);

}  // namespace zv::planner
