// The timer factory of the savings flush, as a test replaces it to run the
// flush by hand (the daemon keeps the real timer).
//
// Thread-safety: set from the test's thread before the writes it checks.
#pragma once

#include "projects/dbs.h"

namespace zv::projects {

// An empty function restores the real timer.
void setSavingsAfterFunc(AfterFunc fn);

}  // namespace zv::projects
