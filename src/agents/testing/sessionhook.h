// The session hook handler's surroundings (the task finish, its wait, the
// tracker start) as a test replaces them on the services object it installed
// (the daemon keeps the least forms).
//
// Thread-safety: set from the test's thread before the calls it checks.
#pragma once

#include "agents/sessionhook.h"

namespace zv::agents {

void setSessionHookServices(SessionHookServices s);

}  // namespace zv::agents
