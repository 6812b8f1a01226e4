// The memory views' routes of a project: code maps (list, create, update,
// delete, revoke), docs (doc, docs, doc/import) and the project map. The
// handlers live in the knowledge area; this registers them in the project
// router's slots. Called once at the daemon's start.
//
// Thread-safety: call from the wiring, before the server serves.
#pragma once

#include "base/result.h"

namespace zv::entry {

Status installDocRoutes();

}  // namespace zv::entry
