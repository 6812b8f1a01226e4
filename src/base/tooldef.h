// A callable tool as a tool list shows it: its name, description, JSON-Schema
// of arguments and hint record, and the small builders of those schemas. The
// area that owns a tool writes its definition; the MCP server lists the
// definitions it was given (mcp/catalogue.h, mcp/tooltable.h).
//
// JSON forms: a ToolDef is written {"name","description","inputSchema",
// "annotations"} in that order ("annotations" left out when absent); the
// annotations {"title","readOnlyHint","destructiveHint","idempotentHint",
// "openWorldHint"}, all five always. Input schemas are objects made by obj()
// whose members (at every depth) are in ascending key order; "required" is
// written only when not empty.
//
// Thread-safety: plain values and free functions over caller-owned values;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The definitions hold JSON schemas, so this header needs the full JSON library.
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zv {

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

// A tool its owner answers through one operation that takes a word (the
// planner tools over the tasks area's agent operation): the definition and
// the word.
struct ToolOpDef {
  ToolDef def;
  std::string op;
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

// The argument properties many tools share: the project folder ("root"), the
// caller's codename as the caller keeps it and as the MCP client fills it,
// and an array of strings.
Json rootArgProp();
Json stableAgentProp();
Json filledAgentProp();
Json stringArrayProp(std::string_view desc = {});

}  // namespace zv
