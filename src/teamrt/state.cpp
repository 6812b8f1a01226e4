#include "teamrt/state.h"

#include "teamrt/locks.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/account.h"
#include "base/gosafe.h"
#include "base/localuser.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/services.h"
#include "tasks/teamtasks.h"
#include "team/envelopeinfo.h"
#include "team/republish.h"
#include "team/runtime.h"
#include "teamrt/testing/seams.h"
#include "usage/policy.h"

namespace zv::teamrt {

namespace {

struct Queues {
  std::mutex reactivatedMu;
  std::vector<std::string> reactivated;  // guarded by reactivatedMu
  std::mutex unexplainedMu;
  std::vector<std::string> unexplained;  // guarded by unexplainedMu
};

struct Presence {
  std::mutex mu;
  std::map<std::string, std::map<std::string, SysTime>> seen;  // guarded by mu
};

struct Hooks {
  std::mutex mu;
  TeamRuntimeHooks hooks;  // guarded by mu
};

Queues& queues() {
  return projects::services().state<Queues>();
}

Presence& presence() {
  return projects::services().state<Presence>();
}

std::shared_mutex& mu() {
  return projects::teamStateLock().mu;
}

std::string lowerTrim(std::string_view s) {
  return asciiLower(trimSpace(s));
}

const TeamInfo* firstKnown(const TeamState& st, const std::string& teamID) {
  for (const TeamInfo& t : st.known)
    if (t.teamID == teamID) return &t;
  return nullptr;
}

std::string policyText(const TeamInfo& t) {
  return t.usagePolicy ? projects::teamUsagePolicyToJson(*t.usagePolicy).dump() : std::string();
}

}  // namespace

TeamState& teamStateLocked() {
  return projects::services().state<TeamState>();
}

void setTeamRuntimeHooks(TeamRuntimeHooks h) {
  Hooks& s = projects::services().state<Hooks>();
  std::lock_guard lk(s.mu);
  s.hooks = std::move(h);
}

TeamRuntimeHooks teamRuntimeHooks() {
  Hooks& s = projects::services().state<Hooks>();
  std::lock_guard lk(s.mu);
  return s.hooks;
}

// ---- Readers -------------------------------------------------------------------------------

std::vector<TeamInfo> knownTeams() {
  std::shared_lock lk(mu());
  return teamStateLocked().known;
}

std::vector<TeamInvite> knownInvites() {
  std::shared_lock lk(mu());
  return teamStateLocked().invites;
}

std::optional<TeamInfo> teamByID(const std::string& teamID) {
  std::shared_lock lk(mu());
  if (const TeamInfo* t = firstKnown(teamStateLocked(), teamID)) return *t;
  return std::nullopt;
}

bool isActiveTeamMember() {
  std::shared_lock lk(mu());
  return projects::teamStateLock().received && !teamStateLocked().known.empty();
}

bool teamIsAdmin(const std::string& teamID) {
  std::optional<TeamInfo> t = teamByID(teamID);
  return t && (t->role == "owner" || t->role == "admin");
}

std::optional<TeamMember> teamMemberFor(const std::string& teamID, const std::string& identity) {
  const std::string who = lowerTrim(identity);
  if (trimSpace(teamID).empty() || who.empty()) return std::nullopt;
  std::optional<TeamInfo> t = teamByID(teamID);
  if (!t) return std::nullopt;
  for (const TeamMember& m : t->members) {
    if (m.Status == "removed") continue;
    if (lowerTrim(m.Email) == who || lowerTrim(m.UserID) == who) return m;
  }
  return std::nullopt;
}

bool teamAuthorIsAdmin(const std::string& teamID, const std::string& author) {
  std::optional<TeamMember> m = teamMemberFor(teamID, author);
  return m && (m->Role == "owner" || m->Role == "admin");
}

std::string teamRoleAnywhere(const std::string& teamID) {
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  if (const TeamInfo* t = firstKnown(st, teamID); t && !t->role.empty()) return t->role;
  auto d = st.dormant.find(teamID);
  return d == st.dormant.end() ? std::string() : d->second.team.role;
}

std::optional<TeamInfo> teamInfoAnywhere(const std::string& teamID) {
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  if (const TeamInfo* t = firstKnown(st, teamID)) return *t;
  auto d = st.dormant.find(teamID);
  if (d == st.dormant.end()) return std::nullopt;
  return d->second.team;
}

std::string teamAuthorIdentity() {
  if (std::string e = lowerTrim(loginIdentity().email); !e.empty()) return e;
  if (std::string e = lowerTrim(accountEmail()); !e.empty()) return e;
  // A person signed in over the platform link has no account record here:
  // the transport names the account this machine acts as.
  if (const std::string id = accountUserID(); id != kNoAccountUserID) return id;
  if (const auto& user = team::teamTransport().keyStoreUser; user)
    if (std::string u = user(); !u.empty() && u != team::kNoAccountUser) return u;
  return std::string(kNoAccountUserID);
}

std::string teamSignatureLocked() {
  std::string out;
  for (const TeamInfo& t : teamStateLocked().known) {
    out += fmt::format("{}/{}/{}[", t.teamID, t.role, t.keyVersion);
    for (const TeamProject& p : t.projects)
      out += p.projectID + ",";
    out += "];";
  }
  return out;
}

void markTeamNeedsRotation(const std::string& teamID, bool on) {
  std::unique_lock lk(mu());
  if (on) {
    teamStateLocked().rotation.insert(teamID);
  } else {
    teamStateLocked().rotation.erase(teamID);
  }
}

bool teamNeedsRotation(const std::string& teamID) {
  std::shared_lock lk(mu());
  return teamStateLocked().rotation.count(teamID) > 0;
}

void editTeamRecordsLocked(const std::string& teamID, const std::function<void(TeamInfo&)>& edit) {
  TeamState& st = teamStateLocked();
  for (TeamInfo& t : st.known)
    if (t.teamID == teamID) edit(t);
  if (auto d = st.dormant.find(teamID); d != st.dormant.end()) edit(d->second.team);
}

// ---- Presence ------------------------------------------------------------------------------

void noteTeamPresence(const std::string& teamID, const std::string& identity) {
  if (teamID.empty() || identity.empty()) return;
  const SysTime now = team::teamWallNow();
  Presence& p = presence();
  std::lock_guard lk(p.mu);
  p.seen[teamID][asciiLower(identity)] = now;
}

std::set<std::string> teamOnlineAuthors(const std::string& teamID) {
  const SysTime cut = team::teamWallNow() - kPresenceWindow;
  std::set<std::string> out;
  Presence& p = presence();
  std::lock_guard lk(p.mu);
  auto it = p.seen.find(teamID);
  if (it == p.seen.end()) return out;
  for (const auto& [who, at] : it->second)
    if (at > cut) out.insert(who);
  return out;
}

std::vector<TeamMember> withOnline(const std::string& teamID, std::vector<TeamMember> members) {
  const std::set<std::string> seen = teamOnlineAuthors(teamID);
  const std::string me = asciiLower(teamAuthorIdentity());
  const std::string myUser = accountUserID();
  const team::TeamTransport& t = team::teamTransport();
  const bool up = t.onlineFor && t.onlineFor(teamID);
  for (TeamMember& m : members) {
    const std::string email = asciiLower(m.Email);
    if (seen.count(email) > 0 || seen.count(m.UserID) > 0) {
      m.Online = true;
    } else if (up) {
      m.Online = (!email.empty() && email == me) || (!m.UserID.empty() && m.UserID == myUser);
    } else {
      m.Online = false;
    }
  }
  return members;
}

// ---- Replacement and dormant teams -----------------------------------------------------------

std::string dormantSinceText(int64_t unixSecs) {
  return formatRFC3339UTC(fromUnixSeconds(unixSecs));
}

void parkTeamDormantLocked(const std::string& status, TeamInfo team) {
  if (team.teamID.empty()) return;
  TeamState& st = teamStateLocked();
  std::string s = status;
  auto d = st.dormant.find(team.teamID);
  const bool had = d != st.dormant.end();
  if (had && d->second.status == "closed" && s == "removed") s = "closed";
  int64_t since = unixSeconds(team::teamWallNow());
  if (had && d->second.status == s) since = d->second.since;
  if (team.name.empty() && had) team.name = d->second.team.name;
  const std::string id = team.teamID;
  st.dormant[id] = DormantTeam{std::move(team), s, since};
  st.rotation.erase(id);
}

std::vector<DormantTeam> dormantTeams() {
  std::vector<DormantTeam> out;
  {
    std::shared_lock lk(mu());
    for (const auto& [id, d] : teamStateLocked().dormant)
      out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const DormantTeam& a, const DormantTeam& b) {
    return a.team.name < b.team.name;
  });
  return out;
}

void noteTeamReactivatedLocked(const std::string& teamID) {
  Queues& q = queues();
  std::lock_guard lk(q.reactivatedMu);
  q.reactivated.push_back(teamID);
}

void republishReactivated() {
  std::vector<std::string> ids;
  {
    Queues& q = queues();
    std::lock_guard lk(q.reactivatedMu);
    ids.swap(q.reactivated);
  }
  if (ids.empty()) return;
  goSafe("team-resume-republish", [ids] {
    for (const std::string& id : ids)
      team::teamMaybeRepublishAfterResume(id);
  });
}

void shareModeRule(TeamInfo& team, const std::string& mode, const std::string& was) {
  if (mode.empty()) return;
  if (team.projects.size() == 1) {
    team.projects[0].shareMode = mode;
    return;
  }
  for (TeamProject& p : team.projects) {
    if (p.registry || (!p.shareMode.empty() && p.shareMode != was)) continue;
    p.shareMode = mode;
  }
}

void setTeamShareMode(const std::string& teamID, const std::string& mode) {
  std::unique_lock lk(mu());
  for (TeamInfo& t : teamStateLocked().known) {
    if (t.teamID != teamID) continue;
    const std::string was = t.shareMode;
    t.shareMode = mode;
    if (mode.empty() || mode == was) continue;
    shareModeRule(t, mode, was);
  }
}

void dropTeamLocally(const std::string& teamID, const std::string& status) {
  bool parked = false;
  {
    std::unique_lock lk(mu());
    TeamState& st = teamStateLocked();
    std::vector<TeamInfo> keep;
    for (TeamInfo& t : st.known) {
      if (t.teamID == teamID) {
        parkTeamDormantLocked(status, std::move(t));
        parked = true;
      } else {
        keep.push_back(std::move(t));
      }
    }
    st.known = std::move(keep);
    forgetWriteRoots();
    if (!parked) {
      auto d = st.dormant.find(teamID);
      if (d != st.dormant.end()) {
        std::string eff = status;
        if (d->second.status == "closed" && status == "removed") eff = "closed";
        if (d->second.status != eff) {
          parkTeamDormantLocked(status, d->second.team);
          parked = true;
        }
      }
    }
  }
  if (parked)
    logLine(fmt::format("team {}: no longer active here ({}) — its keys are kept, untouched",
                        teamID, status));
}

bool setTeamsFromMine(std::vector<TeamInfo> teams, std::vector<TeamInvite> invites) {
  bool changed = false;
  bool policyChanged = false;
  std::vector<std::string> revived;
  {
    std::unique_lock lk(mu());
    TeamState& st = teamStateLocked();
    const std::string before = teamSignatureLocked();
    std::map<std::string, const TeamInfo*> old;
    for (const TeamInfo& t : st.known)
      old.emplace(t.teamID, &t);
    std::set<std::string> listed;
    std::vector<TeamInfo> next;
    for (TeamInfo& t : teams) {
      listed.insert(t.teamID);
      auto o = old.find(t.teamID);
      if (t.shareMode.empty() && o != old.end()) t.shareMode = o->second->shareMode;
      if (policyText(t) != (o == old.end() ? std::string() : policyText(*o->second)))
        policyChanged = true;
      for (TeamProject& p : t.projects) {
        if (!p.pathLocal.empty()) {
          st.paths[p.projectID] = p.pathLocal;
        } else if (auto f = st.paths.find(p.projectID); f != st.paths.end()) {
          p.pathLocal = f->second;
        }
      }
      if (auto d = st.dormant.find(t.teamID); d != st.dormant.end()) {
        const std::string was = d->second.status;
        st.dormant.erase(d);
        noteTeamReactivatedLocked(t.teamID);
        revived.push_back(t.teamID);
        logLine(fmt::format("team {}: active again (was {}) — resuming with the keys it kept",
                            t.teamID, was));
      }
      next.push_back(std::move(t));
    }
    for (const TeamInfo& t : st.known) {
      if (listed.count(t.teamID) > 0) continue;
      auto d = st.dormant.find(t.teamID);
      parkTeamDormantLocked(d == st.dormant.end() ? std::string("dormant") : d->second.status, t);
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const TeamInfo& a, const TeamInfo& b) { return a.name < b.name; });
    st.known = std::move(next);
    forgetWriteRoots();
    st.invites = std::move(invites);
    changed = teamSignatureLocked() != before;
  }
  saveTeamPaths();
  ensureSharedProjectsRegistered();
  applyTeamShareModes();
  goSafe("team-auto-map", [] { autoMapTeamProjects(); });
  republishReactivated();
  if (policyChanged) goSafe("usage-policy-note", [] { usage::usagePolicyNote(nowTime()); });
  return changed;
}

void noteTeamParkedUnexplainedLocked(const std::string& teamID) {
  Queues& q = queues();
  std::lock_guard lk(q.unexplainedMu);
  q.unexplained.push_back(teamID);
}

void askServerWhyParked() {
  std::vector<std::string> ids;
  {
    Queues& q = queues();
    std::lock_guard lk(q.unexplainedMu);
    ids.swap(q.unexplained);
  }
  if (ids.empty()) return;
  goSafe("team-why-parked", [ids] {
    Status st = team::refreshTeamsFromServer();
    if (st.isOk()) return;
    std::string list;
    for (const std::string& id : ids)
      list += (list.empty() ? "" : " ") + id;
    logLine(fmt::format(
        "team(s) [{}]: no longer listed by the heartbeat and the server did not say why: {}", list,
        st.message()));
  });
}

bool setTeamsFromHeartbeatLocked(const std::vector<TeamHeartbeatEntry>& entries) {
  std::unique_lock lk(mu());
  TeamState& st = teamStateLocked();
  const std::string before = teamSignatureLocked();
  std::map<std::string, const TeamInfo*> old;
  for (const TeamInfo& t : st.known)
    old.emplace(t.teamID, &t);
  std::set<std::string> listed;
  std::vector<TeamInfo> next;
  for (const TeamHeartbeatEntry& e : entries) {
    TeamInfo r;
    r.teamID = e.teamID;
    r.name = e.name;
    r.role = e.role;
    r.keyVersion = e.keyVersion;
    r.shareMode = e.shareMode;
    r.keyChecks = e.keyChecks;
    r.orgID = e.orgID;
    r.rotationPending = e.rotationPending;
    std::optional<TeamInfo> prev;
    if (auto o = old.find(e.teamID); o != old.end()) {
      prev = *o->second;
    } else if (auto d = st.dormant.find(e.teamID); d != st.dormant.end()) {
      prev = d->second.team;
      const std::string was = d->second.status;
      st.dormant.erase(d);
      noteTeamReactivatedLocked(e.teamID);
      logLine(fmt::format("team {}: active again (was {}) — resuming with the keys it kept",
                          e.teamID, was));
    }
    if (prev) {
      r.ownerEmail = prev->ownerEmail;
      r.members = prev->members;
      r.createdAt = prev->createdAt;
      r.organization = prev->organization;
      r.allowedDomains = prev->allowedDomains;
      r.usagePolicy = prev->usagePolicy;
      if (r.name.empty()) r.name = prev->name;
      if (r.shareMode.empty()) r.shareMode = prev->shareMode;
      if (r.orgID.empty()) r.orgID = prev->orgID;
      if (r.keyChecks.empty()) r.keyChecks = prev->keyChecks;
    }
    for (const std::string& id : e.projects) {
      TeamProject p;
      if (prev)
        for (const TeamProject& q : prev->projects)
          if (q.projectID == id) {
            p = q;
            break;
          }
      p.projectID = id;
      if (p.pathLocal.empty())
        if (auto f = st.paths.find(id); f != st.paths.end()) p.pathLocal = f->second;
      r.projects.push_back(std::move(p));
    }
    if (prev && !e.shareMode.empty() && e.shareMode != prev->shareMode)
      shareModeRule(r, e.shareMode, prev->shareMode);
    listed.insert(r.teamID);
    next.push_back(std::move(r));
  }
  for (const TeamInfo& t : st.known) {
    if (listed.count(t.teamID) > 0) continue;
    auto d = st.dormant.find(t.teamID);
    std::string status = "dormant";
    if (d == st.dormant.end() || d->second.status == "dormant") {
      noteTeamParkedUnexplainedLocked(t.teamID);
    } else {
      status = d->second.status;
    }
    parkTeamDormantLocked(status, t);
  }
  std::stable_sort(next.begin(), next.end(),
                   [](const TeamInfo& a, const TeamInfo& b) { return a.name < b.name; });
  st.known = std::move(next);
  forgetWriteRoots();
  projects::teamStateLock().received = true;
  return teamSignatureLocked() != before;
}

bool setTeamsFromHeartbeat(const std::vector<TeamHeartbeatEntry>& entries) {
  const bool changed = setTeamsFromHeartbeatLocked(entries);
  if (teamHasUnmappedProject()) teamKickAutoMap();
  applyTeamShareModes();
  republishReactivated();
  askServerWhyParked();
  return changed;
}

// ---- Agent sharing ---------------------------------------------------------------------------

namespace {
struct SharingFlag {
  std::mutex mu;
  bool fixtureOn = false;  // guarded by mu
};
}  // namespace

void setFixtureSharesAgents(bool on) {
  SharingFlag& f = projects::services().state<SharingFlag>();
  std::lock_guard lk(f.mu);
  f.fixtureOn = on;
}

bool shareAgentsOn() {
  SharingFlag& f = projects::services().state<SharingFlag>();
  {
    std::lock_guard lk(f.mu);
    if (f.fixtureOn) return true;
  }
  return tasks::agentSharingOn();
}

}  // namespace zv::teamrt
