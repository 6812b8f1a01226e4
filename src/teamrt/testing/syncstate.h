// The link questions of the sync state's retry-after as a test gives them on
// its run's services object (the daemon asks the realtime links).
//
// Thread-safety: safe from any thread; set before the calls it checks.
#pragma once

#include "teamrt/syncstate.h"

namespace zv::teamrt {

// An empty member keeps its default.
void setTeamSyncLinkQueries(TeamSyncLinkQueries q);

}  // namespace zv::teamrt
