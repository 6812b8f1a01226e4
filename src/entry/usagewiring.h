// What the usage area reads of the areas above it, installed at start: the
// hooks status of the agent sessions, the manager context and team roster of
// the task routes and the task titles of the task store; and the usage
// area's own routes with the team costs row of the manager router.
//
// Thread-safety: called once from the wiring; the installed functions may
// then be called from any thread.
#pragma once

#include "base/result.h"

namespace zv::entry {

Status installUsageArea();

}  // namespace zv::entry
