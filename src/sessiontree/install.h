// The session tree's place in the daemon: the session-tree route in its slot
// of the per-project router, the session deletion behind DELETE
// /api/agents/sessions/<code>, and the emptying of the tree cache chained
// onto the fresh start's forgetting.
//
// Thread-safety: call once per services object at start, before the server
// serves; the order among the other installs does not matter.
#pragma once

#include "base/result.h"

namespace zv::sessiontree {

Status installSessionTree();

}  // namespace zv::sessiontree
