// The test-only setters of agents/sessions.h: a test replaces these values on its
// run's services object; the daemon never calls them (it keeps the least
// forms or what its areas install).
//
// Thread-safety: as the header of the value it sets.
#pragma once

#include "agents/sessions.h"

namespace zv::agents {

// The host name written into new sessions; the default asks the operating
// system (empty when it cannot be read). Replaceable (tests); empty restores.
void setAgentHostname(std::function<std::string()> fn);

}  // namespace zv::agents
