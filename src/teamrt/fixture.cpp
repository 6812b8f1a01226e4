#include "teamrt/fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "base/account.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/hubcall.h"
#include "teamrt/state.h"

namespace zv::teamrt {

namespace {

std::string folderKey(std::string_view f) {
  std::string s(trimSpace(f));
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

std::string textAt(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "online": true: the team transport reaches every known team, and the lock
// calls go to a lock table of this process, in which this machine's account
// takes every free path and "held_locks" names paths another account holds.
void installFixtureLocks(const Json& held) {
  team::TeamTransport tt = team::teamTransport();
  tt.online = [] { return true; };
  tt.onlineFor = [](const std::string& teamID) { return teamByID(teamID).has_value(); };
  team::setTeamTransport(std::move(tt));
  struct Table {
    std::mutex mu;
    std::map<std::string, long long> others;  // path → holder account
  };
  auto table = std::make_shared<Table>();
  if (held.is_object())
    for (auto it = held.begin(); it != held.end(); ++it)
      if (it.value().is_number_integer()) table->others[it.key()] = it.value().get<long long>();
  team::PfActiveTeam pf;
  pf.lock = [table](const std::string&, const std::string& path,
                    const std::string& op) -> Result<team::PfLockAnswer> {
    std::lock_guard lk(table->mu);
    team::PfLockAnswer a;
    auto it = table->others.find(path);
    if (it == table->others.end()) {
      a.held = op != "release";
      if (a.held) a.expiresAt = formatRFC3339UTC(nowTime() + std::chrono::seconds(120));
      return a;
    }
    a.holderAccount = it->second;
    a.expiresAt = "2025-03-01T10:15:00+02:00";
    return a;
  };
  team::setPfActiveTeam(std::move(pf));
}

}  // namespace

Status installTeamFixture(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text) return Status::error("team fixture: " + text.message());
  Result<Json> j = parseJSON(*text);
  if (!j || !j->is_object()) return Status::error("team fixture: not a JSON object");
  TeamInfo team;
  if (auto t = j->find("team"); t != j->end() && t->is_object()) {
    team.teamID = textAt(*t, "id");
    team.name = textAt(*t, "name");
    team.orgID = textAt(*t, "org_id");
    team.organization = textAt(*t, "organization");
    if (auto up = t->find("usage_policy"); up != t->end())
      team.usagePolicy = projects::teamUsagePolicyFromJson(*up);
  }
  if (team.teamID.empty()) return Status::error("team fixture: the team has no id");
  if (auto m = j->find("members"); m != j->end() && m->is_array())
    for (const Json& e : *m)
      if (e.is_object()) {
        TeamMember tm;
        tm.UserID = textAt(e, "user_id");
        tm.Email = textAt(e, "email");
        tm.Role = textAt(e, "role");
        tm.Status = textAt(e, "status").empty() ? "active" : textAt(e, "status");
        tm.Name = textAt(e, "name");
        team.members.push_back(std::move(tm));
      }
  if (auto f = j->find("folders"); f != j->end() && f->is_object())
    for (auto it = f->begin(); it != f->end(); ++it)
      if (it.value().is_string()) {
        TeamProject p;
        p.projectID = it.value().get<std::string>();
        p.name = p.projectID;
        p.pathLocal = folderKey(it.key());
        team.projects.push_back(std::move(p));
      }
  if (auto a = j->find("assigned"); a != j->end() && a->is_array())
    for (const Json& e : *a)
      if (e.is_object() && !textAt(e, "project_id").empty()) {
        TeamProject p;
        p.projectID = textAt(e, "project_id");
        p.name = textAt(e, "name").empty() ? p.projectID : textAt(e, "name");
        if (auto r = e.find("registry"); r != e.end() && r->is_object())
          p.registry = nlohmann::json::parse(r->dump());
        team.projects.push_back(std::move(p));
      }
  const std::string me = textAt(*j, "me");
  for (const TeamMember& m : team.members)
    if (!me.empty() && (equalFold(m.Email, me) || equalFold(m.UserID, me))) {
      team.role = m.Role;
      break;
    }
  std::string rtURL, rtTok;
  if (auto a = j->find("account"); a != j->end() && a->is_object()) {
    setAccountUserID(textAt(*a, "user_id"));
    setAccountToken(textAt(*a, "token"));
    setAccountEmail(textAt(*a, "email"));
    rtURL = textAt(*a, "realtime_url");
    rtTok = textAt(*a, "rt_token");
    // An account that arrives after the start's own registration ran (the
    // fixture is installed with the wiring) registers this machine's key too.
    goSafe("team-pubkey", registerDevicePubKey);
  }
  setFixtureSharesAgents(textAt(*j, "share_agents") == "on");
  if (auto o = j->find("online"); o != j->end() && o->is_boolean() && o->get<bool>())
    installFixtureLocks(j->contains("held_locks") ? (*j)["held_locks"] : Json());

  // "publish": "service": the team events of the mapped folders go to the
  // service the test-only program talks to, as POST "/team/events" with the
  // team, the team project, the kind and the payload (no team transport is
  // installed otherwise, and nothing is published).
  if (textAt(*j, "publish") == "service") {
    projects::TeamServices ts = projects::teamServicesTable();
    ts.publishTeamEvent = [](const std::string& root, const std::string& kind,
                             const Json& payload) {
      projects::TeamShareResult out;
      std::optional<TeamProjectRef> ref = teamProjectForRoot(root);
      if (!ref) return out;
      const Json body = {{"team_id", ref->teamID},
                         {"project_id", ref->teamProjectID},
                         {"kind", kind},
                         {"payload", payload}};
      Result<std::string> ans = licenseRequest("POST", "/team/events", encodeJSON(body));
      if (ans) {
        out.shared = true;
      } else {
        out.reason = "publish_error";
        out.message = ans.message();
      }
      return out;
    };
    projects::setTeamServices(std::move(ts));
  }
  // "hub_token": the token every company-hub call of the run carries, in
  // place of one from the account service's member-connect.
  if (std::string tok = textAt(*j, "hub_token"); !tok.empty()) {
    HubCallSources hs;
    hs.token = [tok](bool, const TeamServerConf&) { return tok; };
    setHubCallSources(std::move(hs));
  }
  if (!me.empty()) {
    projects::TimelineServices tl = projects::timelineServices();
    tl.teamAuthorIdentity = [me] { return me; };
    projects::setTimelineServices(std::move(tl));
  }
  {
    std::unique_lock lk(projects::teamStateLock().mu);
    projects::teamStateLock().received = true;
  }
  setTeamsFromMine({std::move(team)}, {});
  // The realtime link starts once the team is known.
  if (!rtURL.empty()) setRealtimeURL(rtURL);
  if (!rtTok.empty()) setRTToken(rtTok);
  return Status::ok();
}

}  // namespace zv::teamrt
