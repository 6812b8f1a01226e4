// The team runtime's replaceable parts as a test sets them on its run's
// services object (the daemon keeps the defaults): the assigned list's
// sources, clone-join's operations and the realtime links' seams; and the
// account service's team list as a test hands it (this build has no account
// feed that would).
//
// Thread-safety: the sources are set under their seam's lock; the realtime
// seams before any link dials. setTeamsFromHeartbeat as teamrt/state.h.
#pragma once

#include <vector>

#include "teamrt/assigned.h"
#include "teamrt/clonejoin.h"
#include "teamrt/realtime.h"
#include "teamrt/state.h"

namespace zv::teamrt {

// Empty members keep the defaults.
void setAssignedSources(AssignedSources s);
void setCloneJoinSources(CloneJoinSources s);
void setRtSeams(RtSeams s);

// The replacement of the known teams from the account service's list
// (setTeamsFromHeartbeatLocked), then outside the lock: the automatic mapping
// kicked when a project is unmapped, share modes applied, revived teams
// republished, and "team-why-parked" for the teams parked without a reason.
// True when the known list changed.
bool setTeamsFromHeartbeat(const std::vector<TeamHeartbeatEntry>& entries);

}  // namespace zv::teamrt
