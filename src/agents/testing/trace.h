// The timer of the trace buffer's flush, as a test or a benchmark replaces it
// (the daemon keeps the real one, a background task "trace-flush").
//
// Thread-safety: set from the caller's thread before the rows it writes.
#pragma once

#include "projects/dbs.h"

namespace zv::agents {

// The function given to the factory is the timed flush; an empty factory
// restores the real timer.
void setTraceAfterFunc(projects::AfterFunc fn);

}  // namespace zv::agents
