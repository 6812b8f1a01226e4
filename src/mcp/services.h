// What the tool-call pipeline uses of the subsystems built after it, reached
// through replaceable function values: agent sessions and the hidden session
// tool, the start-up tools (planner and task tools), end-of-work report
// counting, the memory breadcrumb, the planner's agent operations, and the
// inline tools whose handlers land with their own subsystems (memory, notes,
// messages, edit and lock). Each member left empty uses its least form:
//
// - agentSessionForCall: no session is bound (arguments and client unchanged).
// - agentSessionAfterCall: nothing.
// - legacyCodeMemory: the outdated-plugin notice alone.
// - mcpExtraTool: the planner tools through plannerTool (whose operation is
//   plannerAgentOp), tasks_get and tasks_report answer that session tracking
//   is not available yet, session_hook answers "ok".
// - plannerAgentOp: fails with "the planner is not available yet in this
//   build - nothing was written".
// - reportCountCall: nothing is counted.
// - memoryBreadcrumb: empty (nothing to report).
// - listCodeMaps / matchCodeMaps: no code-map store, so no code map matches.
// - tools: empty (no tool registered by the areas above).
// - inlineTool: code_edit is the write tool of mcp/codeedit.h (the write
//   road); agents_msg is the message tool of mcp/agentsmsg.h; code_lock
//   is teamLockCallSt (writes/codelock.h). (The memory and notes tools are
//   the layer of mcp/memtools.h, installed in the table by the program.)
//
// The table is a seam of the run's services object (projects/services.h): a
// test that installs its own object starts from the least forms.
//
// Thread-safety: setMcpServices and mcpServices are safe from any thread
// (base/seam.h; readers get a copy). The installed functions must be safe from
// any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "mcp/types.h"

namespace zv::index {
struct Store;
}
namespace zv::projects {
class SessionsDB;
}
namespace zv::index {
struct CodeMapEntry;
}

namespace zv::mcp {

using StorePtr = std::shared_ptr<index::Store>;
using SessionsDBPtr = std::shared_ptr<projects::SessionsDB>;

// One tool call as the inline tools get it: after root resolution.
struct ToolCall {
  Json id;
  std::string tool;
  std::string args;  // raw JSON
  std::string root;  // the resolved project root
  StorePtr store;
  SessionsDBPtr sdb;
  std::string agent;  // agentFromJSON's agent, else "MCP"
  WaitHook wait;      // the caller's wait (types.h); may be empty
  // The arguments as lenientArgs reads them, when the pipeline has decoded
  // them already (null: decode `args`); see callArgs in mcp/tools.h.
  std::shared_ptr<const Json> decoded;
};

// One tool's handler in the tool table of McpServices.
using ToolHandler = std::function<McpResp(const ToolCall& call)>;

struct SessionBinding {
  std::string args;
  McpClient client;
};

struct McpServices {
  std::function<SessionBinding(std::string_view tool, const std::string& args,
                               const std::string& defaultRoot, const McpClient& client)>
      agentSessionForCall;
  std::function<void(std::string_view tool, const McpClient& client, const McpResp& answer)>
      agentSessionAfterCall;
  std::function<std::string(const std::string& args, const StorePtr& store,
                            const SessionsDBPtr& sdb, const std::string& defaultRoot)>
      legacyCodeMemory;
  std::function<std::optional<McpResp>(const Json& id, std::string_view tool,
                                       const std::string& args, const SessionsDBPtr& sdb,
                                       const std::string& root)>
      mcpExtraTool;
  std::function<Result<std::string>(std::string_view op, const std::string& args,
                                    const SessionsDBPtr& sdb, const std::string& root, SysTime now)>
      plannerAgentOp;
  std::function<void(const std::string& reportRoot, std::string_view tool, const std::string& args,
                     const std::vector<std::string>& idents)>
      reportCountCall;
  std::function<std::string(const SessionsDBPtr& sdb)> memoryBreadcrumb;
  // The project's code maps (not retracted, oldest first); nullopt when the
  // project has no code-map store.
  std::function<std::optional<std::vector<index::CodeMapEntry>>(const SessionsDBPtr& sdb,
                                                                const std::string& root)>
      listCodeMaps;
  // The maps a query (or a path) matches, best first.
  std::function<std::vector<index::CodeMapEntry>(const std::vector<index::CodeMapEntry>& maps,
                                                 const std::string& query, const std::string& root)>
      matchCodeMaps;
  // The tools the areas above register, by name: the pipeline calls the
  // handler of the call's tool (after the code-read tools it serves itself),
  // before inlineTool.
  std::map<std::string, ToolHandler, std::less<>> tools;
  // Answers an inline tool it handles; nullopt passes the call on.
  std::function<std::optional<McpResp>(const ToolCall& call)> inlineTool;
};

void setMcpServices(McpServices s);
McpServices mcpServices();

// The least forms, callable by the owners' replacements too.
namespace least {
std::string legacyCodeMemory();
std::optional<McpResp> mcpExtraTool(const Json& id, std::string_view tool, const std::string& args,
                                    const SessionsDBPtr& sdb, const std::string& root);
std::optional<McpResp> inlineTool(const ToolCall& call);
}  // namespace least

// The planner tools' call: the planner's agent operation for the tool's op,
// answered as text ("error: " + the failure on failure); nullopt for any other
// tool name.
std::optional<McpResp> plannerTool(const Json& id, std::string_view tool, const std::string& args,
                                   const SessionsDBPtr& sdb, const std::string& root);

}  // namespace zv::mcp
