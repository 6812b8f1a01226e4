// What the tool-call pipeline uses of the subsystems built after it, reached
// through replaceable function values: agent sessions, end-of-work report
// counting, the memory breadcrumb and the code maps. The tools themselves are
// the tool table's (mcp/tooltable.h), where each area registers its own (the
// planner tools too, over the planner's agent operation: plannerToolHandler).
// Each member left empty uses its least form:
//
// - agentSessionForCall: no session is bound (arguments and client unchanged).
// - agentSessionAfterCall: nothing.
// - reportCountCall: nothing is counted.
// - memoryBreadcrumb: empty (nothing to report).
// - listCodeMaps / matchCodeMaps: no code-map store, so no code map matches.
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
  // The arguments decoded once by the pipeline: parseJSON's value of `args`
  // when it is an object (then it is also what lenientArgs reads), null
  // otherwise (decode `args`); see callArgs in mcp/tools.h.
  std::shared_ptr<const Json> decoded;
};

// One tool's handler in the tool table (mcp/tooltable.h).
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
};

void setMcpServices(McpServices s);
McpServices mcpServices();

// The least forms, callable by the owners' replacements too.
namespace least {
std::string legacyCodeMemory();
}  // namespace least

// The planner's agent operation: the operation word of a planner tool (its
// owner's, ToolOpDef in base/tooldef.h), the call's raw arguments, its
// project.
using PlannerAgentOp = std::function<Result<std::string>(
    std::string_view op, const std::string& args, const SessionsDBPtr& sdb, const std::string& root,
    SysTime now)>;

// A planner tool's handler over an operation: the operation of the tool's
// word, answered as text ("error: " + the failure on failure, with the
// refusal code kPlannerFailedCode).
ToolHandler plannerToolHandler(PlannerAgentOp op, std::string word);

// The planner tools' least form, while no area registered them: the answer
// "error: <tool>: the planner is not available yet in this build - nothing
// was written."; nullopt for any other tool name.
std::optional<McpResp> plannerTool(const Json& id, std::string_view tool, const std::string& args,
                                   const SessionsDBPtr& sdb, const std::string& root);

}  // namespace zv::mcp
