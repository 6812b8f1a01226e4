// The agent reports' place in the daemon: the usage reports of agent tasks
// in the agents area's table (usagereport.h), then the procedure endpoint in
// its slot of the per-project router and the standup report forms of the
// manager router.
//
// Thread-safety: call once per services object at start, before the server
// serves; the order among the other installs does not matter.
#pragma once

#include "base/result.h"

namespace zv::reports {

Status installReports();

}  // namespace zv::reports
