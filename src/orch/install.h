// The agent conversations' place in the daemon: the run's program lookup
// (orchFindBin, findAgentBin) in its built-in form and the Agents page's
// routes in the per-project router's slot "routeOrch" (orch/routes.h). The daemon's stop ends
// every live program through orchStopAll (orch/runner.h).
//
// Thread-safety: call once per services object at start.
#pragma once

#include "base/result.h"

namespace zv::orch {

Status installOrch();

}  // namespace zv::orch
