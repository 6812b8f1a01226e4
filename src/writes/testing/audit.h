// What a team record wakes, as a test replaces it on its run's services
// object to count the wakes (the daemon keeps agentAuditKick).
//
// Thread-safety: set from the test's thread; the recorder takes a snapshot.
#pragma once

#include <functional>

namespace zv::writes {

// An empty function restores agentAuditKick.
void setAgentAuditKick(std::function<void()> kick);

}  // namespace zv::writes
