// The live planner's place in the daemon, in one step: the binding of prompts
// in memory_get (the brief seams' plannerLiveOnText), the agents' planner
// hooks (the end-of-session measure and the start memory's plan line), the
// agent task operations' binding and taker renaming, and the day-record
// cache's share of a project's fresh start.
//
// Thread-safety: call once per services object at start, after the memory
// read's seams are installed, before the server serves.
#pragma once

#include "base/result.h"

namespace zv::planner {

Status installPlanner();

}  // namespace zv::planner
