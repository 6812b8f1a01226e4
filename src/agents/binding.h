// Installs the session binding of calls into the layers below that reach it
// through seams: the REST binding of the per-project router
// (web::setAgentRESTBind), the MCP call binding before and after every tool
// call (mcp::McpServices::agentSessionForCall / agentSessionAfterCall), the
// display name of session codes (setAgentDisplayName) and the agent identity
// of timeline events (projects::TimelineServices::agentEventIdentity). Each
// seam is filled keeping the other members of its services as installed.
//
// Thread-safety: call at start (the daemon's wiring), before calls arrive;
// the installed functions are safe from any thread.
#pragma once

namespace zv::agents {

void installAgentBinding();

}  // namespace zv::agents
