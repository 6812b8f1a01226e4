// The test-only setters of knowledge/codemapmatch.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "knowledge/codemapmatch.h"

namespace zv::knowledge {

// Installs the hooks (CodeMapResolveHooks); empty members do nothing.
void setCodeMapResolveHooks(CodeMapResolveHooks hooks);

}  // namespace zv::knowledge
