// The MCP tool catalogue: the fixed, ordered list of the 19 tools the server
// offers (ten base tools, the seven planner tools, the two task tools), each
// with its description, JSON-Schema of arguments and hint record, plus the
// tool sets other steps consult: the core profile's set, the tools whose
// "agent" argument is filled from the caller (agentFillTools, agentTagTools),
// and the tool guides of code_help. The tools that need no caller identity
// are the one set both transports read (agentIdentFreeTools, base/agentname.h).
//
// JSON forms: a ToolDef is written {"name","description","inputSchema",
// "annotations"} in that order ("annotations" left out when absent); the
// annotations {"title","readOnlyHint","destructiveHint","idempotentHint",
// "openWorldHint"}, all five always. Input schemas are objects made by obj()
// whose members (at every depth) are in ascending key order; "required" is
// written only when not empty.
//
// Two callable names stand in no list: session_hook and code_memory.
//
// Thread-safety: everything is built on first use (a thread-safe static) and
// immutable afterwards; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The entries hold JSON schemas, so this header needs the full JSON library.
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zv::mcp {

struct McpToolAnnotations {
  std::string title;
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};

struct ToolDef {
  std::string name;
  std::string description;
  Json inputSchema;
  std::optional<McpToolAnnotations> annotations;
};

Json toolAnnotationsToJson(const McpToolAnnotations& a);
Json toolDefToJson(const ToolDef& t);

// One property schema: {"type": type, "description": desc} (no description
// when desc is empty; no type when type is empty).
Json prop(std::string_view type, std::string_view desc = {});
// An array property: {"type":"array","items": items} (no items when null).
Json arrayProp(std::string_view desc, const Json& items);
// An object schema {"type":"object","properties":…,"required":[…]}.
Json obj(const std::vector<std::pair<std::string, Json>>& properties,
         const std::vector<std::string>& required = {});

// The catalogue, in order (19 entries).
const std::vector<ToolDef>& mcpToolCatalogue();
// The first entry of that exact name; nullptr when none.
const ToolDef* findTool(std::string_view name);
// Whether the tool's input schema has a "root" property (false for tools not
// in the catalogue).
bool toolTakesRoot(std::string_view name);
// name -> hints, the source of each entry's annotations.
const std::map<std::string, McpToolAnnotations, std::less<>>& toolAnnotationTable();

// The tool sets.
const std::set<std::string, std::less<>>& coreProfileTools();
const std::set<std::string, std::less<>>& agentFillTools();
const std::set<std::string, std::less<>>& agentTagTools();

// The planner tools in catalogue order with their planner operation.
struct PlannerToolOp {
  std::string_view tool;
  std::string_view op;
};
const std::vector<PlannerToolOp>& plannerToolOps();
// The operation of a planner tool; empty when the name is not one.
std::string_view plannerOpOf(std::string_view tool);

// tool name -> guide text (19 guides).
const std::map<std::string, std::string, std::less<>>& toolGuides();

}  // namespace zv::mcp
