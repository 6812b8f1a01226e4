// The test-only setters of writes/verify.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "writes/verify.h"

namespace zv::writes {

// Replaces the verify services (VerifyServices) for this run.
void setVerifyServices(VerifyServices s);

}  // namespace zv::writes
