// The test-only setters of memory/notewait.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "memory/notewait.h"

namespace zv::memory {

// Replaces the wait's timing (NotesWaitTiming) for this run.
void setNotesWaitTiming(NotesWaitTiming t);

}  // namespace zv::memory
