// The test-only setters of vcs/lfs.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "vcs/lfs.h"

namespace zv::vcs {

// Replaces the git-lfs steps (LfsOps) for this run; empty members keep the real ones.
void setLfsOps(LfsOps ops);

}  // namespace zv::vcs
