/*
 * Connects the agents layer to the REST router, the MCP services, the display names and the
 * timeline. The MCP lambdas take the time at each call, since the functions behind them expect it
 * as an argument.
 */
#include "agents/binding.h"

#include <nlohmann/json.hpp>

#include "agents/callbind.h"
#include "agents/identity.h"
#include "base/agentname.h"
#include "mcp/services.h"
#include "projects/timeline.h"
#include "web/agentident.h"

namespace zv::agents {

void bindMcpCalls(mcp::McpServices& m) {
  m.agentSessionForCall = [](std::string_view tool, const std::string& args,
                             const std::string& root, const mcp::McpClient& c) {
    return agentSessionForCall(tool, args, root, c, nowTime());
  };
  m.agentSessionAfterCall = [](std::string_view tool, const mcp::McpClient& c,
                               const mcp::McpResp& answer) {
    agentSessionAfterCall(tool, c, answer, nowTime());
  };
}

void installCallBinding() {
  web::setAgentRESTBind(
      [](web::Request& r, const std::string& root) { return agents::agentRESTBind(r, root); });
  setAgentDisplayName(agentSessionDisplayName);
  // The table is copied, one member is changed and the copy is set again, which keeps the other
  // members. Nothing else may set the table in between.
  projects::TimelineServices t = projects::timelineServices();
  t.agentEventIdentity = agentEventIdentity;
  projects::setTimelineServices(std::move(t));
}

void installAgentBinding() {
  installCallBinding();
  mcp::McpServices m = mcp::mcpServices();
  bindMcpCalls(m);
  mcp::setMcpServices(std::move(m));
}

}  // namespace zv::agents
