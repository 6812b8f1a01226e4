// The MCP tool table: every tool the pipeline runs, by name, with the
// definition a list shows and its handler. Each area registers the tools it
// owns, definition and handler together, from its own install (registerTool):
// the MCP area its memory and notes tools (mcp/memtools.h), the agents area
// session_hook, the task tools tasks_get and tasks_report and code_lock under
// the edit-lock script's budget, the tasks area the seven planner tools over
// its agent operation (registerPlannerTools), the memory the old name
// code_memory. A name belongs to one area: another area's registration of a
// name is refused, so the order of the installs does not matter. A definition
// is accepted only for a name the fixed order lists (mcp/catalogue.h) whose
// definition is not the MCP area's own; the two callable names no list shows
// (session_hook, code_memory) are registered without one.
//
// Beside its handler and definition, a tool has the rules the pipeline
// follows around the handler (ToolRules), which belong to the name whoever
// registered it.
//
// A name nobody registered answers with its least form: code_memory (the
// outdated-plugin notice; the memory's answer adds the resume), code_query,
// code_context and code_help (this area's own), code_edit (the write road),
// code_lock (the lock without a budget), agents_msg, the planner tools
// ("the planner is not available yet", plannerTool), tasks_get and
// tasks_report ("not tracked yet") and session_hook ("ok"). A least form is
// callable but listed only when its definition is the MCP area's own: a
// services object without the agents' or the tasks' install lists none of
// their tools.
//
// The table is a state of the run's services object (projects/services.h): a
// second object in one process starts from the least forms and the own
// definitions, and gets its own registrations. Tests set a whole table, or
// handlers of their own that answer first, with mcp/testing/tooltable.h.
//
// Thread-safety: registerTool, toolHandler and the list are safe from any
// thread; a reader gets the table as it was when it looked (an immutable
// snapshot).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tooldef.h"
#include "mcp/services.h"

namespace zv::mcp {

struct ToolEntry {
  std::string area;  // who registered it
  ToolHandler handler;
  std::shared_ptr<const ToolDef> def;  // null: not listed by this entry
};
using ToolTable = std::map<std::string, ToolEntry, std::less<>>;

// Registers a listed tool, its definition and its handler, for the area. The
// same area may register a name again (both are replaced); another area's
// name is refused, and so is a definition for a name the fixed order does not
// list or whose definition is the MCP area's own.
Status registerTool(std::string_view area, ToolDef def, ToolHandler handler);
// Registers the handler of a callable name alone (no definition: the two
// names no list shows, or a replacement handler of an own tool).
Status registerTool(std::string_view area, std::string name, ToolHandler handler);

// Registers the planner tools, as their owner defines them (tasks/agenttools.h),
// for the area, each answered by plannerToolHandler(op, its word). Every name
// must be a planner tool's (plannerToolNames, mcp/catalogue.h).
Status registerPlannerTools(std::string_view area, std::vector<ToolOpDef> tools, PlannerAgentOp op);

// The handler of a tool: the registered one, else its least form, else empty
// (an unknown tool).
ToolHandler toolHandler(std::string_view name);

// The least forms by name (see above).
const std::map<std::string, ToolHandler, std::less<>>& leastToolHandlers();

// What the pipeline does around a tool's handler.
struct ToolRules {
  // Answered with the caller's arguments and the default project as they
  // came: no session binding, identity check, root resolution or call log
  // (code_memory).
  bool answeredFirst = false;
  // The hook's arguments are routed to their session before the root is
  // resolved (session_hook).
  bool routesHook = false;
  // The run changes no project folder, registration or move, so the root
  // resolved before the call still holds after it (code_query, code_context,
  // code_help).
  bool keepsRoots = false;
  // A codename another session holds in the project is refused with the
  // tool's own text (agents_msg, code_lock).
  bool ownCodename = false;
  // Other agents' waiting messages go in front of a successful answer (all
  // but code_lock).
  bool deliversMessages = true;
};
const ToolRules& toolRules(std::string_view name);

// One tool as the pipeline runs it: its listed definition (null for a name no
// list shows), its rules and its handler (empty for an unknown tool).
struct ToolSpec {
  std::shared_ptr<const ToolDef> schema;
  const ToolRules* rules = nullptr;  // never null
  ToolHandler handler;
};
ToolSpec toolSpec(std::string_view name);

}  // namespace zv::mcp
