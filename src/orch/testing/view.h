// The test-only setters of orch/view.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "orch/view.h"

namespace zv::orch {

// Replaces the run's sources; members left empty take the default.
void setOrchViewSources(OrchViewSources s);

}  // namespace zv::orch
