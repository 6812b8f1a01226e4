#include "mcp/pipeline.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "base/text.h"
#include "base/timefmt.h"
#include "index/indexlog.h"
#include "mcp/agentident.h"
#include "mcp/catalogue.h"
#include "mcp/msgdelivery.h"
#include "mcp/roots.h"
#include "mcp/tools.h"
#include "mcp/tooltable.h"
#include "projects/movedroots.h"
#include "projects/syslog.h"
#include "writes/codenamebind.h"

namespace zv::mcp {

namespace {

// The arguments of one call, decoded once per text: argsObject's value (null
// when the text is not a JSON object), decoded again only when a step of the
// pipeline rewrites the text.
struct CallArgs {
  std::string text;
  std::shared_ptr<const Json> obj;

  explicit CallArgs(std::string t) : text(std::move(t)) { decode(); }
  void set(std::string t) {
    if (t == text) return;
    text = std::move(t);
    decode();
  }
  void decode() {
    std::optional<Json> o = argsObject(text);
    obj = o ? std::make_shared<const Json>(std::move(*o)) : nullptr;
  }
  const std::string* str(std::string_view key) const {
    return obj ? argString(*obj, key) : nullptr;
  }
  // agentFromJSON of the text.
  AgentFromJSON agent() const { return obj ? agentFromJSONValue(*obj) : AgentFromJSON{}; }
};

std::string rootArgOf(const CallArgs& args) {
  const std::string* r = args.str("root");
  return r ? *r : std::string();
}

// withClientAgent on decoded arguments.
std::string clientAgentArgs(std::string_view tool, const CallArgs& args, const McpClient& client) {
  if (client.Name.empty() && client.Session.empty() && client.Declared.empty()) return args.text;
  bool tagTool = agentTagTools().count(tool) > 0;
  if (!tagTool && !agentFillTools().count(tool) && agentIdentFreeTools().count(tool))
    return args.text;
  if (!args.obj) return args.text;
  if (const std::string* ag = args.str("agent"); ag && !trimSpace(*ag).empty()) return args.text;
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
  auto out = rewriteArg(args.text, "agent", Json(agent));
  return out ? *out : args.text;
}

// `opened` is the root of these arguments as the caller resolved it already
// (empty: resolve it here); a tool whose hook routing rewrites the arguments
// resolves its own.
McpResp callToolInnerArgs(const Json& id, const std::string& tool, const ToolSpec& spec,
                          CallArgs args, StorePtr store, SessionsDBPtr sdb,
                          const std::string& defaultRoot, const WaitHook& wait,
                          StoreForResult* resolved, std::optional<StoreForResult> opened = {}) {
  if (spec.rules->routesHook) {
    projects::SessionHookRouting r = projects::sessionHookRoute(args.text, nowTime());
    if (!r.skip.empty()) return textResp(id, r.skip);
    args.set(std::move(r.args));
    opened.reset();
  }
  StoreForResult sf =
      opened ? std::move(*opened)
             : storeFor(rootArgOf(args), std::move(store), std::move(sdb), defaultRoot);
  if (sf.status.isInvalidArgument()) return refusalResp(id, kUnknownRootCode, sf.status.message());
  if (!sf.status) return errorResp(id, kInternal, sf.status.message());
  if (!sf.store) return errorResp(id, kInternal, "store unavailable for root: " + sf.text);
  if (resolved) *resolved = sf;
  if (std::string r = wrongRootParamRefusal(tool, args.obj.get()); !r.empty())
    return errorResp(id, kBadCall, std::move(r));

  // A tool answered first has no run after the root resolution.
  if (!spec.handler || spec.rules->answeredFirst)
    return errorResp(id, kBadCall,
                     "unknown tool: " + tool + ". Run code_help for the full tool reference.");
  ToolCall call{id, tool, args.text, sf.text, sf.store, sf.sdb, args.agent().agent, wait};
  call.decoded = args.obj;
  if (call.agent.empty()) call.agent = "MCP";
  return spec.handler(call);
}

}  // namespace

std::string withClientAgent(std::string_view tool, const std::string& args,
                            const McpClient& client) {
  return clientAgentArgs(tool, CallArgs(args), client);
}

McpResp callToolAs(const Json& id, const std::string& tool, const std::string& argsIn,
                   StorePtr store, SessionsDBPtr sdb, const std::string& defaultRoot,
                   McpClient client, const WaitHook& wait) {
  const auto start = std::chrono::steady_clock::now();
  const ToolSpec spec = toolSpec(tool);
  if (spec.rules->answeredFirst) {
    if (!spec.handler)
      return errorResp(id, kBadCall,
                       "unknown tool: " + tool + ". Run code_help for the full tool reference.");
    ToolCall call{id, tool, argsIn, defaultRoot, store, sdb, "MCP", wait};
    return spec.handler(call);
  }
  McpServices svc = mcpServices();
  CallArgs args(argsIn);
  if (svc.agentSessionForCall) {
    SessionBinding b = svc.agentSessionForCall(tool, args.text, defaultRoot, client);
    args.set(std::move(b.args));
    client = std::move(b.client);
  }
  args.set(clientAgentArgs(tool, args, client));
  if (AgentIdentRefusal refusal = mcpAgentRefusal(tool, args.text, client); !refusal.text.empty())
    return refusalResp(id, refusal.code, std::move(refusal.text));
  if (svc.reportCountCall) {
    // reportCallIdent on the decoded arguments.
    ReportIdent ri;
    if (const std::string* root = args.str("root")) ri.root = std::string(trimSpace(*root));
    if (ri.root.empty()) ri.root = defaultRoot;
    ri.agent = args.agent().agent;
    if (!ri.agent.empty() || !client.Session.empty()) {
      std::vector<std::string> idents;
      if (!ri.agent.empty()) idents.push_back(ri.agent);
      if (!client.Session.empty()) idents.push_back(client.Session);
      svc.reportCountCall(ri.root, tool, args.text, idents);
    }
  }
  args.set(reportBindSession(tool, args.text, client.Session));
  args.set(resumeBindSession(tool, args.text, client.Session));

  // A codename belongs to the session that uses it in a project: another
  // session naming it neither reads its messages nor takes or frees its
  // leases. Callers without a session are taken as declared.
  bool actsAsCodename = true;
  const std::string codename(trimSpace(args.agent().agent));
  const std::string bindSession = !client.Session.empty() ? client.Session : client.Conn;
  std::optional<StoreForResult> opened;  // the root resolved once for the call
  if (!codename.empty() && !bindSession.empty()) {
    opened = storeFor(rootArgOf(args), store, sdb, defaultRoot);
    if (opened->status) {
      actsAsCodename = writes::useCodename(opened->text, codename, bindSession, client.Conn).ok;
      if (!actsAsCodename && spec.rules->ownCodename)
        return textResp(id, writes::codenameRefusal(tool, codename));
    }
  }

  StoreForResult resolved;
  McpResp answer =
      callToolInnerArgs(id, tool, spec, args, store, sdb, defaultRoot, wait,
                        spec.rules->keepsRoots ? &resolved : nullptr, std::move(opened));

  if (svc.agentSessionAfterCall) svc.agentSessionAfterCall(tool, client, answer);
  // The tool name is the caller's text: escaped so that it cannot forge a line.
  projects::logMCPCall(defaultRoot, index::escapeLogText(tool),
                       std::chrono::steady_clock::now() - start, answer.isError());

  // Pending messages of other agents, in front of the answer.
  std::string reader;
  if (const std::string* ag = args.str("agent")) reader = std::string(trimSpace(*ag));
  if (reader.empty()) reader = client.Session;
  // A replay of the outbox is read by nobody: the messages stay pending.
  if (reader.empty() || answer.isError() || !spec.rules->deliversMessages || client.Replay ||
      !actsAsCodename)
    return answer;
  // The root resolved before the call, when the tool cannot have changed it.
  if (resolved.store && resolved.sdb)
    return prependDeliveryToResp(std::move(answer), resolved.text, reader);
  StoreForResult sf = storeFor(rootArgOf(args), store, sdb, defaultRoot);
  if (!sf.status) return answer;
  return prependDeliveryToResp(std::move(answer), sf.text, reader);
}

McpResp callToolInner(const Json& id, const std::string& tool, const std::string& argsIn,
                      StorePtr store, SessionsDBPtr sdb, const std::string& defaultRoot,
                      const WaitHook& wait) {
  return callToolInnerArgs(id, tool, toolSpec(tool), CallArgs(argsIn), std::move(store),
                           std::move(sdb), defaultRoot, wait, nullptr);
}

}  // namespace zv::mcp
