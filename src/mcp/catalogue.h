// The MCP tool catalogue: the fixed order of the 19 tools the server lists
// (ten base tools, the seven planner tools, the two task tools), the
// definitions of the MCP area's own tools (code_help, code_context,
// code_query, code_edit, agents_msg), and the tool sets other steps consult:
// the core profile's set, the tools whose "agent" argument is filled from the
// caller (agentFillTools, agentTagTools), and the tool guides of code_help.
// The tools that need no caller identity are the one set both transports read
// (agentIdentFreeTools, base/agentname.h).
//
// Every other listed tool's definition (base/tooldef.h) is written by the area
// that owns it and registered with its handler (mcp/tooltable.h): the memory
// and notes tools by this area's install (mcp/memtools.h), code_lock,
// tasks_get and tasks_report by the agents, the planner tools by the tasks
// area. The run's list (mcpToolCatalogue) holds the own tools and the
// registered definitions, in the fixed order; a services object without an
// area's install lists none of that area's tools (a bare one lists the five
// own tools only).
//
// Two callable names stand in no list: session_hook and code_memory.
//
// Thread-safety: the fixed tables are built on first use (a thread-safe
// static) and immutable afterwards; the run's list is an immutable snapshot
// of its services object's table. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tooldef.h"

namespace zv::mcp {

// The names in the order every list shows them (19 entries).
const std::vector<std::string_view>& toolListOrder();
// Whether a name has a place in that order.
bool toolListed(std::string_view name);
// The MCP area's own definition of a tool; nullptr for any other name.
const ToolDef* ownToolDef(std::string_view name);

// The run's list: what its services object holds, in order.
struct ToolList {
  std::shared_ptr<const std::vector<ToolDef>> tools;  // never null
  std::vector<ToolDef>::const_iterator begin() const { return tools->begin(); }
  std::vector<ToolDef>::const_iterator end() const { return tools->end(); }
  size_t size() const { return tools->size(); }
};
ToolList mcpToolCatalogue();
// The listed definition of that exact name; null when none.
std::shared_ptr<const ToolDef> findTool(std::string_view name);
// Whether the listed tool's input schema has a "root" property (false for
// tools not listed).
bool toolTakesRoot(std::string_view name);

// The tool sets.
const std::set<std::string, std::less<>>& coreProfileTools();
const std::set<std::string, std::less<>>& agentFillTools();
const std::set<std::string, std::less<>>& agentTagTools();

// The seven planner tools' names in list order.
const std::vector<std::string_view>& plannerToolNames();
bool isPlannerTool(std::string_view name);

// tool name -> guide text (19 guides).
const std::map<std::string, std::string, std::less<>>& toolGuides();

}  // namespace zv::mcp
