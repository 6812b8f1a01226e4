#include "mcp/pipeline.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/text.h"
#include "base/timefmt.h"
#include "index/indexlog.h"
#include "mcp/agentident.h"
#include "mcp/catalogue.h"
#include "mcp/msgdelivery.h"
#include "mcp/roots.h"
#include "mcp/tools.h"
#include "projects/movedroots.h"
#include "projects/syslog.h"

namespace zv::mcp {

namespace {

std::string rootArgOf(const std::string& args) {
  auto a = argsObject(args);
  if (!a) return {};
  const std::string* r = argString(*a, "root");
  return r ? *r : std::string();
}

}  // namespace

std::string withClientAgent(std::string_view tool, const std::string& args,
                            const McpClient& client) {
  if (client.Name.empty() && client.Session.empty() && client.Declared.empty()) return args;
  bool tagTool = agentTagTools().count(tool) > 0;
  if (!tagTool && !agentFillTools().count(tool) && agentIdentFreeTools().count(tool)) return args;
  auto a = argsObject(args);
  if (!a) return args;
  if (const std::string* ag = argString(*a, "agent"); ag && !trimSpace(*ag).empty()) return args;
  std::string agent;
  if (!client.Declared.empty()) {
    agent = client.Declared;
  } else if (!client.Session.empty()) {
    agent = client.Session;
  } else if (tagTool && !client.Tag.empty()) {
    agent = client.Name + "-" + client.Tag;
  } else {
    agent = client.Name;
  }
  auto out = rewriteArg(args, "agent", Json(agent));
  return out ? *out : args;
}

McpResp callToolAs(const Json& id, const std::string& tool, const std::string& argsIn,
                   StorePtr store, SessionsDBPtr sdb, const std::string& defaultRoot,
                   McpClient client, const WaitHook& wait) {
  const auto start = std::chrono::steady_clock::now();
  McpServices svc = mcpServices();
  if (tool == "code_memory") {
    std::string text = svc.legacyCodeMemory ? svc.legacyCodeMemory(argsIn, store, sdb, defaultRoot)
                                            : least::legacyCodeMemory();
    return textResp(id, std::move(text));
  }
  std::string args = argsIn;
  if (svc.agentSessionForCall) {
    SessionBinding b = svc.agentSessionForCall(tool, args, defaultRoot, client);
    args = std::move(b.args);
    client = std::move(b.client);
  }
  args = withClientAgent(tool, args, client);
  if (std::string refusal = mcpAgentRefusal(tool, args, client); !refusal.empty())
    return textResp(id, std::move(refusal));
  ReportIdent ri = reportCallIdent(args, defaultRoot);
  if ((!ri.agent.empty() || !client.Session.empty()) && svc.reportCountCall) {
    std::vector<std::string> idents;
    if (!ri.agent.empty()) idents.push_back(ri.agent);
    if (!client.Session.empty()) idents.push_back(client.Session);
    svc.reportCountCall(ri.root, tool, args, idents);
  }
  args = reportBindSession(tool, args, client.Session);
  args = resumeBindSession(tool, args, client.Session);

  McpResp answer = callToolInner(id, tool, args, store, sdb, defaultRoot, wait);

  if (svc.agentSessionAfterCall) svc.agentSessionAfterCall(tool, client, answer);
  // The tool name is the caller's text: escaped so that it cannot forge a line.
  projects::logMCPCall(defaultRoot, index::escapeLogText(tool),
                       std::chrono::steady_clock::now() - start, answer.isError());

  // Pending messages of other agents, in front of the answer.
  std::string reader;
  if (auto a = argsObject(args)) {
    if (const std::string* ag = argString(*a, "agent")) reader = std::string(trimSpace(*ag));
  }
  if (reader.empty()) reader = client.Session;
  // A replay of the outbox is read by nobody: the messages stay pending.
  if (reader.empty() || answer.isError() || tool == "code_lock" || client.Replay) return answer;
  StoreForResult sf = storeFor(rootArgOf(args), store, sdb, defaultRoot);
  if (!sf.status) return answer;
  return prependDeliveryToResp(std::move(answer), sf.text, reader);
}

McpResp callToolInner(const Json& id, const std::string& tool, const std::string& argsIn,
                      StorePtr store, SessionsDBPtr sdb, const std::string& defaultRoot,
                      const WaitHook& wait) {
  std::string args = argsIn;
  if (tool == "session_hook") {
    projects::SessionHookRouting r = projects::sessionHookRoute(args, nowTime());
    if (!r.skip.empty()) return textResp(id, r.skip);
    args = std::move(r.args);
  }
  StoreForResult sf = storeFor(rootArgOf(args), std::move(store), std::move(sdb), defaultRoot);
  if (sf.status.isInvalidArgument()) return textResp(id, sf.status.message());
  if (!sf.status) return errorResp(id, kInternal, sf.status.message());
  if (!sf.store) return errorResp(id, kInternal, "store unavailable for root: " + sf.text);
  if (std::string r = wrongRootParamRefusal(tool, args); !r.empty())
    return errorResp(id, kBadCall, std::move(r));

  McpServices svc = mcpServices();
  std::optional<McpResp> extra = svc.mcpExtraTool
                                     ? svc.mcpExtraTool(id, tool, args, sf.sdb, sf.text)
                                     : least::mcpExtraTool(id, tool, args, sf.sdb, sf.text);
  if (extra) return std::move(*extra);

  ToolCall call{id, tool, args, sf.text, sf.store, sf.sdb, agentFromJSON(args).agent, wait};
  if (call.agent.empty()) call.agent = "MCP";
  if (tool == "code_query") return codeQueryTool(call);
  if (tool == "code_context") return codeContextTool(call);
  if (tool == "code_help") return codeHelpTool(call);
  if (svc.inlineTool) {
    if (auto r = svc.inlineTool(call)) return std::move(*r);
  }
  if (auto r = least::inlineTool(call)) return std::move(*r);
  return errorResp(id, kBadCall,
                   "unknown tool: " + tool + ". Run code_help for the full tool reference.");
}

}  // namespace zv::mcp
