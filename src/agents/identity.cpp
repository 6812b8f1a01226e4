#include "agents/identity.h"

#include <nlohmann/json.hpp>

#include "agents/subagents.h"
#include "base/agentname.h"
#include "base/json.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "web/agentident.h"

namespace zv::agents {

namespace {

// The unmerged session of the root key that declared the name, seen last.
std::string byDeclaredLocked(const AgentRegistryState& st, const std::string& rootKey,
                             std::string_view name) {
  const AgentEntry* best = nullptr;
  for (const auto& [code, e] : st.sessions) {
    if (!e.s.MergedInto.empty() || e.rootKey != rootKey || e.s.Declared != name) continue;
    if (best == nullptr || e.s.LastSeen > best->s.LastSeen) best = &e;
  }
  return best ? best->s.ID : std::string();
}

}  // namespace

std::string agentRESTBind(web::Request& r, const std::string& root) {
  return agentRESTBind(r, root, nowTime());
}

std::string agentRESTBind(web::Request& r, const std::string& root, SysTime now) {
  if (root.empty() || web::requestIsDashboard(r)) return {};
  const std::string codename = web::resolveAgent(r).Name;
  const HostIdent id = restHostIdent(r);
  if (codename.empty() && id.hostSession.empty()) return {};
  return agentRESTSession(root, projects::sessionsDBFor(root), codename, now, id);
}

std::string agentRESTSession(const std::string& root, const SessionsDBPtr& sdb,
                             std::string_view codename, SysTime now, const HostIdent& id) {
  if (root.empty() || !sdb) return {};
  bool declarable = agentDeclarableName(codename);
  const std::string name(trimSpace(codename));
  std::string code;
  if (!id.hostSession.empty()) {
    std::optional<AgentSession> s = agentSessionEnsure(
        root, sdb, id.hostType.empty() ? "claude-code" : id.hostType, id.hostSession, "rest", now);
    if (!s) return {};
    code = s->ID;
    if (!id.subagent.empty()) {
      if (auto child = agentSubSessionEnsure(root, sdb, id.subagent, "", *s, now)) code = child->ID;
    } else if (declarable) {
      agentRegistryLocked([&](AgentRegistryState& st) {
        // A child of this conversation that already works under the name
        // takes the call.
        for (const auto& [c, e] : st.sessions) {
          if (e.s.Parent == code && e.s.MergedInto.empty() && e.s.Declared == name) {
            code = c;
            break;
          }
        }
        // A REST call does not rename a top-level session.
        if (const AgentSession* in = st.find(code);
            in != nullptr && in->Parent.empty() && !in->Declared.empty() && in->Declared != name)
          declarable = false;
      });
    }
  } else {
    if (!declarable) return {};
    agentRegistryLocked([&](AgentRegistryState& st) {
      agentLoadRootLocked(st, root, sdb);
      code = byDeclaredLocked(st, agentRootKeyOf(root), name);
    });
    if (code.empty()) return {};
  }
  agentRegistryLocked([&](AgentRegistryState& st) {
    AgentSession* s = st.find(code);
    if (s == nullptr) return;
    code = agentSessionFollowLocked(st, *s).ID;
    if (AgentSession* in = st.find(code)) in->LastSeen = now;
  });
  if (declarable) agentSessionDeclareName(code, name);
  return code;
}

void agentSessionDeclare(std::string_view code, std::string_view args) {
  if (code.empty() || trimSpace(args).empty()) return;
  auto members = parseObjectRaw(args);
  if (!members.isOk()) return;
  std::string name;
  for (const auto& [k, v] : members.value()) {
    if (k != "agent") continue;
    auto j = parseJSON(v);
    name = j.isOk() && j.value().is_string() ? j.value().get<std::string>() : std::string();
  }
  agentSessionDeclareName(code, name);
}

void agentSessionDeclareName(std::string_view code, std::string_view nameIn) {
  const std::string name(trimSpace(nameIn));
  if (code.empty() || !agentDeclarableName(name)) return;
  std::optional<AgentSession> self;
  std::string sibling;
  agentRegistryLocked([&](AgentRegistryState& st) {
    AgentSession* s = st.find(code);
    if (s == nullptr) return;
    self = agentSessionFollowLocked(st, *s);
    if (self->Declared == name || self->Parent.empty()) return;
    const AgentSession* first = nullptr;
    for (const auto& [c, e] : st.sessions) {
      if (c == self->ID || !e.s.MergedInto.empty() || e.s.Parent != self->Parent ||
          e.s.Declared != name)
        continue;
      if (first == nullptr || e.s.Started < first->Started) first = &e.s;
    }
    if (first != nullptr) sibling = first->ID;
  });
  if (!self || self->Declared == name) return;
  SessionsDBPtr sdb = projects::sessionsDBFor(self->Root);
  if (sibling.empty()) {
    agentSessionUpdate(sdb, self->ID, [&](AgentSession& s) { s.Declared = name; });
    return;
  }
  std::optional<AgentSession> merged = agentSessionUpdate(sdb, self->ID, [&](AgentSession& s) {
    s.Declared = name;
    s.MergedInto = sibling;
  });
  if (!merged) return;
  // The sub-agent started again under the same name continues its sibling.
  agentSessionUpdate(sdb, sibling, [&](AgentSession& s) {
    if (merged->LastSeen > s.LastSeen) s.LastSeen = merged->LastSeen;
    if (s.Status == "ended") {
      s.Status = "active";
      s.EndReason.clear();
      s.Ended = SysTime{};
    }
    s.Resumes += 1;
  });
}

std::string agentSessionByDeclared(const std::string& root, std::string_view name) {
  if (name.empty()) return {};
  std::string code;
  agentRegistryLocked(
      [&](AgentRegistryState& st) { code = byDeclaredLocked(st, agentRootKeyOf(root), name); });
  return code;
}

std::string agentSessionDisplayName(std::string_view text) {
  if (!isAgentSessionCode(text)) return std::string(text);
  std::string declared;
  agentRegistryLocked([&](AgentRegistryState& st) {
    if (AgentSession* s = st.find(text)) declared = agentSessionFollowLocked(st, *s).Declared;
  });
  if (declared.empty()) return std::string(text) + " (waiting for its name)";
  return declared + " (" + std::string(text) + ")";
}

void agentEventIdentity(projects::Event& ev) {
  if (!isAgentSessionCode(ev.Agent)) return;
  std::optional<AgentSession> found;
  agentRegistryLocked([&](AgentRegistryState& st) {
    if (AgentSession* s = st.find(ev.Agent)) found = agentSessionFollowLocked(st, *s);
  });
  if (!found) return;
  const std::string code = ev.Agent;
  if (ev.Session.empty()) ev.Session = code;
  if (ev.Parent.empty()) ev.Parent = found->Parent;
  if (found->Declared.empty()) return;
  ev.Agent = found->Declared;
  if (hasPrefix(ev.Summary, code)) ev.Summary = found->Declared + ev.Summary.substr(code.size());
}

}  // namespace zv::agents
