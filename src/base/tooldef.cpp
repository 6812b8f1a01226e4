/*
 * Builds JSON objects member by member for tool listings and argument schemas. The property
 * helpers feed obj(), whose result a definition can carry as its inputSchema, and toolDefToJson
 * writes that schema out as it stands. Members appear in the order they are assigned, so the order
 * of the statements is part of the output.
 */
#include "base/tooldef.h"

namespace zv {

Json toolAnnotationsToJson(const McpToolAnnotations& a) {
  Json j = Json::object();
  j["title"] = a.title;
  j["readOnlyHint"] = a.readOnlyHint;
  j["destructiveHint"] = a.destructiveHint;
  j["idempotentHint"] = a.idempotentHint;
  j["openWorldHint"] = a.openWorldHint;
  return j;
}

Json toolDefToJson(const ToolDef& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["inputSchema"] = t.inputSchema;
  if (t.annotations) j["annotations"] = toolAnnotationsToJson(*t.annotations);
  return j;
}

Json prop(std::string_view type, std::string_view desc) {
  Json j = Json::object();
  if (!desc.empty()) j["description"] = std::string(desc);
  if (!type.empty()) j["type"] = std::string(type);
  return j;
}

Json arrayProp(std::string_view desc, const Json& items) {
  Json j = Json::object();
  if (!desc.empty()) j["description"] = std::string(desc);
  if (!items.is_null()) j["items"] = items;
  j["type"] = "array";
  return j;
}

Json obj(const std::vector<std::pair<std::string, Json>>& properties,
         const std::vector<std::string>& required) {
  Json props = Json::object();
  // A name listed twice keeps the later schema, since the assignment replaces the earlier one.
  for (const auto& [k, v] : properties)
    props[k] = v;
  Json j = Json::object();
  // The sort reaches into nested schemas, so callers may list properties in any order. The members
  // assigned here need no sort: properties, required, type already ascend.
  j["properties"] = sortedObjectDeep(props);
  if (!required.empty()) j["required"] = required;
  j["type"] = "object";
  return j;
}

Json rootArgProp() {
  return prop("string", "Absolute path of the project folder (not its id or name)");
}

Json stableAgentProp() {
  return prop("string", "Your stable codename, same on every call (e.g. otter_6475)");
}

Json filledAgentProp() {
  return prop("string", "Your agent codename (the MCP client fills it)");
}

Json stringArrayProp(std::string_view desc) {
  return arrayProp(desc, Json::object({{"type", "string"}}));
}

}  // namespace zv
