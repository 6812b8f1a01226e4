// The test-only setters of tasks/liveroutes.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "tasks/liveroutes.h"

namespace zv::tasks {

// Replaces the proposal delete (ProposalDelete); an empty function restores it.
void setProposalDelete(ProposalDelete fn);

}  // namespace zv::tasks
