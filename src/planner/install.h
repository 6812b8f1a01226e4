// The live planner's place in the daemon, in one step (memory_get's binding of
// prompts, plannerLiveOnText, is set with the rest of the memory read's seams
// in the wiring): the agents' planner hooks (the end-of-session measure and the start memory's plan
// line), the agent task operations' binding and taker renaming, and the day-record cache's share of
// a project's fresh start.
//
// Thread-safety: call once per services object at start, before the server
// serves; the order among the other installs does not matter.
#pragma once

#include "base/result.h"

namespace zv::planner {

Status installPlanner();

}  // namespace zv::planner
