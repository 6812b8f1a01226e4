#include "web/toolroute.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "base/agentname.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/projectrouter.h"

namespace zv::web {

namespace {

using RawMembers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kMethodText = "POST the tool's arguments as a JSON object";
constexpr std::string_view kNotObjectText =
    "the body must be a JSON object with the tool's arguments";

std::string unknownToolText(std::string_view name) {
  return "unknown tool: " + std::string(name) +
         ". Run code_help for the full tool reference (GET /help).";
}

bool servedOverREST(std::string_view name, const ToolLayer& tools) {
  if (name == "code_lock" || name == "session_hook") return false;
  return tools.has && tools.call && tools.has(name);
}

// A raw member value that holds nothing once its quotes and blanks are gone;
// null counts as absent, as everywhere the identity is read.
bool blankRaw(std::string_view raw) {
  if (trimSpace(raw) == "null") return true;
  std::string s;
  for (char c : raw)
    if (c != '"') s += c;
  return trimSpace(s).empty();
}

}  // namespace

void apiToolCall(Response& w, Request& r, const std::string& projectID, const std::string& toolName,
                 const ToolLayer& tools) {
  // 1. The method.
  if (r.method != "POST") {
    writeErr(w, 405, kMethodText);
    return;
  }
  // 2. The project, by exact id.
  std::optional<AppProject> project;
  for (AppProject& p : projectsSnapshot()) {
    if (p.ID == projectID) {
      project = std::move(p);
      break;
    }
  }
  if (!project) {
    writeErr(w, 404, "project not found");
    return;
  }
  // 3. The tool.
  const std::string tool(trimSpace(toolName));
  if (!servedOverREST(tool, tools)) {
    writeErr(w, 404, unknownToolText(tool));
    return;
  }
  // 4. The body.
  BodyRead body = r.readBody(kToolBodyLimit);
  if (body.busy) {
    writeErr(w, 503, kBodyBusyText);
    return;
  }
  if (!body.ok()) {
    writeErr(w, 413, "request body too large (max " + std::to_string(kToolBodyLimit) + " bytes)");
    return;
  }
  // 5. An object, or nothing at all.
  RawMembers members;
  if (!trimSpace(body.bytes).empty()) {
    auto parsed = parseObjectRaw(body.bytes);
    if (!parsed) {
      writeErr(w, 400, kNotObjectText);
      return;
    }
    members = std::move(*parsed);
  }
  // 6. The path's project decides: every spelling of "root" the body gave goes.
  std::erase_if(members, [](const auto& m) { return equalFold(m.first, "root"); });
  members.emplace_back("root", encodeJSON(Json(project->Path)));
  std::string args = encodeObjectRaw(members);
  // 7. The codename.
  AgentResolved who = resolveAgent(r);
  std::string codename = who.Name;
  std::string wrongField = who.WrongField;
  if (codename.empty()) {
    AgentFromJSON fromBody = agentFromJSON(args);
    codename = cleanAgentName(fromBody.agent);
    if (wrongField.empty()) wrongField = fromBody.wrongField;
  }
  // 8. A tool outside the exempt set needs one.
  if (codename.empty() && agentIdentRequired() && !agentIdentFreeTools().count(tool)) {
    Json obj = Json::object();
    obj["error"] = wrongField.empty() ? std::string(kAgentRequiredText)
                                      : agentWrongFieldText(tool, wrongField);
    obj["code"] = "agent_required";
    writeJSON5(w, 400, obj);
    return;
  }
  // 9. The codename as the agent argument, unless the body names one.
  if (!codename.empty()) {
    bool named = false;
    for (const auto& [k, v] : members)
      if (k == "agent" && !blankRaw(v)) named = true;
    if (!named) {
      setMemberRaw(members, "agent", encodeJSON(Json(codename)));
      args = encodeObjectRaw(members);
    }
  }
  // 10. The project's stores.
  projects::ProjectHandles& handles = projectHandles();
  Result<projects::StorePtr> store = handles.store(project->ID);
  if (!store) {
    writeErr(w, 503, store.message());
    return;
  }
  // 11. The pipeline, as for an MCP call.
  ToolCallIn call;
  call.tool = tool;
  call.args = std::move(args);
  call.store = std::move(store).value();
  call.sdb = handles.sdb(project->ID);
  call.session = agentSessionOfRequest(r);
  call.declared = codename;
  if (Connection* conn = r.conn)
    call.wait = [conn](std::chrono::milliseconds d) { return conn->waitClosed(d); };
  ToolCallOut resp = tools.call(r, std::move(call));
  // 12. The answer.
  if (resp.noReply) {
    // The caller left while the tool waited: nobody reads an answer.
    w.abortConnection();
    return;
  }
  if (resp.error) {
    Json obj = Json::object();
    obj["error"] = resp.error->message;
    obj["code"] = resp.error->code;
    writeJSON5(w, 400, obj);
    return;
  }
  Json obj = Json::object();
  obj["tool"] = tool;
  obj["result"] = resp.text;
  writeJSON(w, obj);
}

Status installToolRoute(ToolLayer tools) {
  return setProjectHandler("apiToolCall", [tools = std::move(tools)](Response& w, Request& r,
                                                                     const ProjectRouteArgs& a) {
    apiToolCall(w, r, a.project, a.extra, tools);
  });
}

}  // namespace zv::web
