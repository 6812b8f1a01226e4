/*
 * Connects claims to the agent registry, the hooks status and the fresh start by handing closures
 * to setter functions. The session closures take the registry's lock and give back copies, so no
 * pointer into the registry leaves it. The fresh start gets one closure that reads a project's
 * claims as JSON and one that erases them by id and flushes. The routes are installed last, when
 * both sets of services are in place.
 */
#include "entry/claimcmd.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "agents/hookstatus.h"
#include "agents/identity.h"
#include "agents/sessions.h"
#include "base/brand.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "entry/apiclient.h"
#include "projects/freshstart.h"
#include "projects/registry.h"
#include "writes/claimrest.h"
#include "writes/claims.h"

namespace zv::entry {

namespace {

writes::ClaimSessionInfo infoOf(const agents::AgentSession& s) {
  return {s.ID, s.Declared, s.Parent, s.Status, s.Source};
}

writes::ClaimSessionServices sessionServices() {
  writes::ClaimSessionServices s;
  // An unknown code gives nullopt. For a known one the answer describes the session that
  // agentSessionFollowLocked returns, which need not be the one first found.
  s.find = [](std::string_view code) -> std::optional<writes::ClaimSessionInfo> {
    std::optional<writes::ClaimSessionInfo> out;
    agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
      agents::AgentSession* found = st.find(code);
      if (found == nullptr) return;
      out = infoOf(agents::agentSessionFollowLocked(st, *found));
    });
    return out;
  };
  s.recent = [](const std::string& root, SysTime now, std::chrono::nanoseconds window) {
    std::vector<writes::ClaimSessAct> out;
    const std::string key = agents::agentRootKeyOf(root);
    agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
      for (const auto& [code, e] : st.sessions) {
        if (e.rootKey != key || e.s.Status == "ended") continue;
        // The later of the two times counts: with a window of 10 minutes, a session last seen 12
        // minutes ago but active 4 minutes ago is kept. An age equal to the window still passes.
        SysTime at = std::max(e.s.LastSeen, e.s.LastActivity);
        if (now - at > window) continue;
        out.push_back({e.s.ID, e.s.Declared, at});
      }
    });
    return out;
  };
  s.restSession = [](const std::string& root, std::string_view agent, SysTime now,
                     std::string_view provider, std::string_view hostSession,
                     std::string_view subagent) {
    agents::HostIdent id;
    id.hostType = agents::agentTypeNorm(provider);
    id.hostSession = std::string(hostSession);
    id.subagent = std::string(subagent);
    return agents::agentRESTSession(root, projects::sessionsDBFor(root), agent, now, id);
  };
  s.hooksStatus = [](SysTime now) {
    agents::HooksStatus st = agents::hooksStatusSnapshot(now);
    // An empty text stands for no old plugin seen.
    std::string seen = st.oldPluginSeen ? writes::claimClockText(*st.oldPluginSeen) : "";
    return std::make_pair(seen, agents::hooksStatusLine(st));
  };
  return s;
}

}  // namespace

Status installClaimServices() {
  writes::setClaimSessionServices(sessionServices());
  // The fresh start moves the claims of a project into its archive: the
  // stored entries ordered by id, then their removal from the table.
  projects::FreshServices fs = projects::freshServices();
  fs.claimsOf = [](const std::string& root) {
    writes::claimsLoadRoot(root);
    std::vector<Json> out;
    {
      std::lock_guard lk(writes::claimsLock());
      const std::string key = writes::claimsRootKey(root);
      // These pointers lead into the table, so they are sorted and turned into JSON before the
      // lock is released.
      std::vector<const writes::FileClaim*> mine;
      for (const auto& [id, c] : writes::claimsStateLocked().table)
        if (writes::claimsRootKey(c.root) == key) mine.push_back(&c);
      // The ids compare as text, so c_10_1 would come before c_9_1.
      std::sort(
          mine.begin(), mine.end(),
          [](const writes::FileClaim* a, const writes::FileClaim* b) { return a->ID < b->ID; });
      for (const writes::FileClaim* c : mine)
        out.push_back(writes::claimStoredJson(*c));
    }
    return out;
  };
  fs.claimsDrop = [](const std::string& root, const std::vector<std::string>& ids) {
    {
      std::lock_guard lk(writes::claimsLock());
      writes::ClaimsState& st = writes::claimsStateLocked();
      for (const std::string& id : ids)
        st.table.erase(id);
      // The root is marked even when no id matched, and the flush below runs after the guard's
      // block has ended.
      st.rootsDirty[writes::claimsRootKey(root)] = root;
    }
    writes::claimsFlush();
    return Status::ok();
  };
  projects::setFreshServices(std::move(fs));
  return writes::installClaimRoutes();
}

}  // namespace zv::entry
