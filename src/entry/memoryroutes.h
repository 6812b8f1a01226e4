// The memory REST routes in the project router's slots: notes (read, write,
// delete), agent messages, the topics, notes and code maps lists, the
// activity memory of a window and the level-1 view.
//
// Thread-safety: called once by the wiring at start, before the server runs.
#pragma once

#include "base/result.h"

namespace zv::entry {

Status installMemoryRoutes();

}  // namespace zv::entry
