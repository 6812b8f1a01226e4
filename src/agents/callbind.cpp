/*
 * Ties a tool call to an agent session and returns the arguments and client the tool should see. A
 * session named in the arguments decides alone; otherwise a hash of the cleaned arguments is
 * matched against announcements, and the connection table settles the rest. Announcements,
 * connection bindings and call counters share one registry state, touched here only under its
 * lock, while project lookup, session creation and declarations run outside it. The checkpoint
 * after a call relies on the Session that was put into the client before it.
 */
#include "agents/callbind.h"

#include <nlohmann/json.hpp>

#include <array>

#include "agents/identity.h"
#include "agents/subagents.h"
#include "agents/tasks.h"
#include "base/json.h"
#include "base/text.h"
#include "mcp/agentident.h"
#include "projects/registry.h"
#include "projects/roots.h"

namespace zv::agents {

namespace {

// The order matters: agentSessionForCall unpacks bind[0] to bind[3] by these positions.
constexpr std::array<std::string_view, 4> kBindingArgs = {"zv_session", "zv_agent", "zv_subagent",
                                                          "zv_subagent_type"};

// The text of a raw member value; empty when it is not a text.
std::string rawText(const std::string& raw) {
  // A value such as 5 or null reads as empty, so a binding argument of the wrong type acts as
  // absent yet is still removed from the arguments.
  auto v = parseJSON(raw);
  return v.isOk() && v.value().is_string() ? v.value().get<std::string>() : std::string();
}

// The call counted on an attributed session (lock held).
void countCallLocked(AgentRegistryState& st, const std::string& code, const mcp::McpClient& c,
                     SysTime now) {
  AgentSession* s = st.find(code);
  if (s == nullptr) return;
  s->LastSeen = now;
  s->MCPCalls += 1;
  if (s->Client.empty()) s->Client = c.Name;
}

}  // namespace

std::optional<CallProject> agentProjectFor(std::string_view rootArg, const std::string& fallback) {
  std::string want(trimSpace(rootArg));
  if (want.empty()) want = fallback;
  if (want.empty()) return std::nullopt;
  projects::RootResolution res = projects::resolveRoot(want);
  if (!res.reason.empty() || res.root.empty()) return std::nullopt;
  if (projects::projectIDForRoot(res.root).empty()) return std::nullopt;
  SessionsDBPtr sdb = projects::sessionsDBFor(res.root);
  if (!sdb) return std::nullopt;
  return CallProject{res.root, std::move(sdb)};
}

mcp::SessionBinding agentSessionForCall(std::string_view tool, const std::string& argsIn,
                                        const std::string& root, const mcp::McpClient& client,
                                        SysTime now) {
  mcp::SessionBinding out{argsIn, client};
  if (tool == "session_hook") return out;
  std::vector<std::pair<std::string, std::string>> members;
  if (!trimSpace(argsIn).empty()) {
    auto m = parseObjectRaw(argsIn);
    if (!m.isOk()) return out;
    members = std::move(m.value());
  }
  std::string rootArg;
  std::array<std::string, 4> bind;
  bool hadBinding = false;
  for (const auto& [k, v] : members) {
    if (k == "root") rootArg = rawText(v);
    for (size_t i = 0; i < kBindingArgs.size(); ++i) {
      if (k != kBindingArgs[i]) continue;
      bind[i] = rawText(v);
      hadBinding = true;
    }
  }
  // Removal comes before any lookup: the tool must not see these names even when no session is
  // found, and the announcement hash further down has to cover the arguments without them.
  if (hadBinding) {
    std::erase_if(members, [](const auto& m) {
      for (std::string_view b : kBindingArgs)
        if (m.first == b) return true;
      return false;
    });
    out.args = encodeObjectRaw(members);
  }
  const std::string& zvSession = bind[0];
  const std::string& zvAgent = bind[1];
  const std::string& zvSub = bind[2];
  const std::string& zvSubType = bind[3];

  // 1. The host session the arguments name.
  if (!zvSession.empty()) {
    // A named session without a usable project ends the search here; the call is not credited to
    // the connection instead.
    std::optional<CallProject> p = agentProjectFor(rootArg, root);
    if (!p) return out;
    std::optional<AgentSession> s = agentSessionEnsure(
        p->root, p->sdb, zvAgent.empty() ? "claude-code" : zvAgent, zvSession, "hook", now);
    if (!s) return out;
    agentTaskEnsureForSession(p->root, p->sdb, now, *s);
    // The parent is the default, so a sub-agent session that cannot be had leaves the call bound
    // to its parent.
    std::string bound = s->ID;
    if (!zvSub.empty()) {
      if (auto child = agentSubSessionEnsure(p->root, p->sdb, zvSub, zvSubType, *s, now))
        bound = child->ID;
    }
    // Overrides an agent the caller wrote: with h1 named, an agent of "otter" becomes the code of
    // h1's session.
    setMemberRaw(members, "agent", encodeJSON(Json(bound)));
    out.args = encodeObjectRaw(members);
    out.client.Session = bound;
    return out;
  }

  const std::string hash = agentArgsHash(out.args);
  const std::string name(tool);

  // 2. No connection (the REST tool route): an announcement alone.
  if (client.Conn.empty()) {
    std::string attributed;
    agentRegistryLocked([&](AgentRegistryState& st) {
      std::string code = agentAnnounceMatchLocked(st, name, hash, now);
      // The match has already consumed the announcement, so one whose session is not in the
      // registry is spent and the call keeps the Session it came with.
      if (code.empty() || st.find(code) == nullptr) return;
      countCallLocked(st, code, client, now);
      attributed = code;
    });
    if (attributed.empty()) return out;
    agentSessionDeclare(attributed, out.args);
    out.client.Session = attributed;
    return out;
  }

  // 3. The connection: an announcement, its conversation, its own session.
  std::string attributed, placeholder;
  // Matching, rebinding and counting share one lock hold, so no other call can change the
  // connection's entry between reading and rewriting it.
  agentRegistryLocked([&](AgentRegistryState& st) {
    std::string binding;
    if (auto it = st.connSessions.find(client.Conn); it != st.connSessions.end()) {
      const AgentSession* b = st.find(it->second);
      // A connection's own session is only a placeholder and leaves binding empty, so a later
      // announcement can still replace it; any other entry, even one whose session is not found,
      // counts as bound.
      if (b != nullptr && b->Source == "mcp-connection") {
        placeholder = it->second;
      } else {
        binding = it->second;
      }
    }
    if (std::string code = agentAnnounceMatchLocked(st, name, hash, now); !code.empty()) {
      const AgentSession* a = st.find(code);
      const std::string conversation = a != nullptr && !a->Parent.empty() ? a->Parent : code;
      if (binding.empty()) {
        st.connSessions[client.Conn] = conversation;
        if (!placeholder.empty() && placeholder != conversation) {
          if (AgentSession* ph = st.find(placeholder)) ph->MergedInto = conversation;
        }
      }
      // The announcing code gets this call even when its parent got the connection: child x1 of
      // conv-3 announces one call, which goes to x1, and the next unannounced one goes to conv-3.
      attributed = code;
    } else {
      attributed = binding;
    }
    if (!attributed.empty()) {
      countCallLocked(st, attributed, client, now);
    } else if (!placeholder.empty()) {
      countCallLocked(st, placeholder, client, now);
    }
  });
  if (attributed.empty()) attributed = placeholder;
  if (attributed.empty()) {
    std::optional<CallProject> p = agentProjectFor(rootArg, root);
    if (!p) return out;
    std::string type = mcp::agentTypeNorm(client.Name);
    std::optional<AgentSession> s =
        agentSessionEnsure(p->root, p->sdb, type.empty() ? "other" : type, "mcp:" + client.Conn,
                           "mcp-connection", now);
    if (!s) return out;
    // The returned session is a copy, so the counters go to the live entry, looked up again under
    // the lock. The map entry lets the next call on this connection find the placeholder instead
    // of coming back here.
    agentRegistryLocked([&](AgentRegistryState& st) {
      st.connSessions[client.Conn] = s->ID;
      if (AgentSession* live = st.find(s->ID)) {
        live->MCPCalls += 1;
        live->Client = client.Name;
      }
    });
    agentTaskEnsureForSession(p->root, p->sdb, now, *s);
    attributed = s->ID;
  }
  agentSessionDeclare(attributed, out.args);
  out.client.Session = attributed;
  return out;
}

void agentSessionAfterCall(std::string_view tool, const mcp::McpClient& client,
                           const mcp::McpResp& answer, SysTime now) {
  if (client.Session.empty() || tool != "memory_set" || answer.isError()) return;
  agentTaskCheckpoint(client.Session, now);
}

void agentAnnounceAdd(std::string_view code, std::string_view hostTool, std::string_view toolInput,
                      SysTime at) {
  // The host's name must be shortened to the one the call arrives with, or it would not match:
  // mcp__z__notes_get is matched by a call of notes_get.
  AgentAnnounce a{std::string(code), agentToolShortName(hostTool), agentArgsHash(toolInput), at};
  agentRegistryLocked(
      [&](AgentRegistryState& st) { announceAppend(st.announcements, std::move(a)); });
}

std::string agentAnnounceMatchLocked(AgentRegistryState& st, std::string_view tool,
                                     std::string_view hash, SysTime now) {
  return announceMatch(st.announcements, tool, hash, now);
}

}  // namespace zv::agents
