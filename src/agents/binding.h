// Installs the session binding of calls into the layers below that reach it
// through seams: the REST binding of the per-project router
// (web::setAgentRESTBind), the MCP call binding before and after every tool
// call (mcp::McpServices::agentSessionForCall / agentSessionAfterCall), the
// display name of session codes (setAgentDisplayName) and the agent identity
// of timeline events (projects::TimelineServices::agentEventIdentity).
// bindMcpCalls writes the MCP members into the table the wiring builds whole;
// installCallBinding fills the others; installAgentBinding does both onto the
// installed tables, keeping their other members (a run without the wiring).
//
// Thread-safety: call at start (the daemon's wiring), before calls arrive;
// the installed functions are safe from any thread.
#pragma once

namespace zv::mcp {
struct McpServices;
}

namespace zv::agents {

void bindMcpCalls(mcp::McpServices& m);
void installCallBinding();
void installAgentBinding();

}  // namespace zv::agents
