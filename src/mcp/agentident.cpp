/*
 * Works out who is calling a tool and rewrites raw JSON arguments to carry that caller's session.
 * The helpers argsObject, argString and rewriteArg do the parsing and encoding for the rest. No
 * state is kept, and arguments that cannot be rewritten are passed on as they came.
 */
#include "mcp/agentident.h"

#include <nlohmann/json.hpp>

#include <map>

#include "base/agentname.h"
#include "base/text.h"
#include "mcp/catalogue.h"

namespace zv::mcp {

// The tests run in order, so a host naming both "claude" and "cursor" gives "claude-code".
// "openai" counts only as the whole name.
std::string agentTypeNorm(std::string_view host) {
  std::string h = toLower(trimSpace(host));
  if (h.empty()) return h;
  if (h.find("claude") != std::string::npos) return "claude-code";
  if (h.find("codex") != std::string::npos || h == "openai") return "codex";
  if (h.find("gemini") != std::string::npos) return "gemini";
  if (h.find("cursor") != std::string::npos) return "cursor";
  return "other";
}

std::optional<Json> argsObject(std::string_view rawArgs) {
  if (trimSpace(rawArgs).empty()) return Json::object();
  auto v = parseJSON(rawArgs);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The pointer refers into args and is valid only while that object lives unchanged.
const std::string* argString(const Json& args, std::string_view key) {
  const Json* v = findKey(args, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return v->get_ptr<const std::string*>();
}

// The sorted map gives the member order: setting "_session" on members b and a yields _session, a,
// b. Removing an absent key is no error.
std::optional<std::string> rewriteArg(std::string_view rawArgs, std::string_view key,
                                      const std::optional<Json>& value) {
  std::map<std::string, Json> members;
  if (!trimSpace(rawArgs).empty()) {
    auto raw = parseObjectRaw(rawArgs);
    if (!raw) return std::nullopt;
    for (auto& [k, v] : *raw)
      members[k] = rawJSON(v);
  }
  if (value) {
    members[std::string(key)] = *value;
  } else {
    members.erase(std::string(key));
  }
  Json out = Json::object();
  for (auto& [k, v] : members)
    out[k] = std::move(v);
  return encodeJSON(out);
}

AgentIdentRefusal mcpAgentRefusal(std::string_view tool, std::string_view rawArgs,
                                  const McpClient& client) {
  if (!agentIdentRequired() || findTool(tool) == nullptr) return {};
  if (agentIdentFreeTools().count(tool) || agentIdentOwnCheckTools().count(tool)) return {};
  AgentFromJSON id = agentFromJSON(rawArgs);
  // Any one identity is enough: an agent in the arguments, a session or a declared name. A
  // look-alike field is therefore reported only when all three are empty.
  if (!id.agent.empty() || !client.Session.empty() || !client.Declared.empty()) return {};
  if (!id.wrongField.empty())
    return {std::string(kAgentWrongFieldCode), agentWrongFieldText(tool, id.wrongField)};
  return {std::string(kAgentRequiredCode), std::string(kAgentRequiredText)};
}

// Arguments that do not parse, or a blank or non-string root, lead to the default root.
ReportIdent reportCallIdent(std::string_view rawArgs, const std::string& defaultRoot) {
  ReportIdent r;
  if (auto args = argsObject(rawArgs)) {
    if (const std::string* root = argString(*args, "root")) r.root = std::string(trimSpace(*root));
  }
  if (r.root.empty()) r.root = defaultRoot;
  r.agent = agentFromJSON(rawArgs).agent;
  return r;
}

// A "_session" sent by the caller is replaced by the known session or, without one, removed.
std::string reportBindSession(std::string_view tool, const std::string& rawArgs,
                              std::string_view session) {
  if (tool != "memory_set") return rawArgs;
  std::optional<Json> v;
  if (!session.empty()) {
    v = Json(std::string(session));
  } else {
    auto args = argsObject(rawArgs);
    // With nothing to remove, the text goes back byte for byte instead of being encoded again.
    if (!args || !args->contains("_session")) return rawArgs;
  }
  auto out = rewriteArg(rawArgs, "_session", v);
  return out ? *out : rawArgs;
}

std::string resumeBindSession(std::string_view tool, const std::string& rawArgs,
                              std::string_view session) {
  if (tool != "memory_get" || session.empty()) return rawArgs;
  auto out = rewriteArg(rawArgs, "_session", Json(std::string(session)));
  return out ? *out : rawArgs;
}

}  // namespace zv::mcp
