#include "team/envelopeinfo.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/clockwait.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/hierarchy.h"
#include "team/hubenvelope.h"
#include "team/jsonmembers.h"
#include "team/keychecks.h"
#include "team/keystore.h"
#include "team/kickloop.h"
#include "team/service.h"

namespace zv::team {

namespace {

using nlohmann::json;

struct OpsSlot {
  std::mutex mu;
  EnvelopeOps ops = defaultEnvelopeOps();  // guarded by mu
};
OpsSlot& opsSlot() {
  return projects::services().state<OpsSlot>();
}

template <class F>
void fill(F& slot, const F& dflt) {
  if (!slot) slot = dflt;
}

// The request's error, or the refusal of an answer that did not verify.
Result<ServiceReply> verifiedReply(std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body) {
  Result<ServiceReply> r = teamServiceRequestFull(method, path, body);
  if (!r) return r.status();
  if (!r->rejection.isOk())
    return Status::error(fmt::format("HTTP {}: the server's answer did not verify ({})", r->status,
                                     r->rejection.message()));
  return r;
}

}  // namespace

EnvelopeInfo envelopeInfoFromJson(const json& j) {
  EnvelopeInfo e;
  if (!j.is_object()) return e;
  e.orgID = textOf(j, "org_id");
  e.memberRef = textOf(j, "member_ref");
  e.gen = intOf(j, "gen");
  e.envSeq = intOf(j, "env_seq");
  e.check = textOf(j, "check");
  e.sealed = boolOf(j, "sealed");
  e.onHub = boolOf(j, "on_hub");
  return e;
}

DueMember dueMemberFromJson(const json& j) {
  DueMember m;
  if (!j.is_object()) return m;
  m.memberRef = textOf(j, "member_ref");
  m.email = textOf(j, "email");
  m.userID = textOf(j, "user_id");
  m.gen = intOf(j, "gen");
  m.check = textOf(j, "check");
  m.envSeq = intOf(j, "env_seq");
  m.due = textOf(j, "due");
  m.dueRev = intOf(j, "due_rev");
  m.sealed = boolOf(j, "sealed");
  m.onHub = boolOf(j, "on_hub");
  m.updatedAt = textOf(j, "updated_at");
  if (auto ts = j.find("teams"); ts != j.end() && ts->is_array())
    for (const json& t : *ts) {
      if (!t.is_object()) continue;
      DueTeam d;
      d.teamID = textOf(t, "team_id");
      d.name = textOf(t, "name");
      d.role = textOf(t, "role");
      d.status = textOf(t, "status");
      d.keyVersion = intOf(t, "key_version");
      d.rotationPending = boolOf(t, "rotation_pending");
      if (auto ps = t.find("projects"); ps != t.end() && ps->is_array())
        for (const json& p : *ps)
          if (p.is_object()) d.projects.push_back({textOf(p, "project_id"), textOf(p, "name")});
      m.teams.push_back(std::move(d));
    }
  return m;
}

// ---- Replaceable operations ---------------------------------------------------

Result<DueList> dueMembersDefault(bool all) {
  Result<std::string> r = teamServiceRequest(
      "GET", all ? "/team/envelopes/due?all=1" : "/team/envelopes/due", std::nullopt);
  if (!r) return r.status();
  const Status malformed = Status::error("envelopes/due: malformed answer");
  json j = json::parse(*r, nullptr, false);
  if (!j.is_object() || !boolOf(j, "ok")) return malformed;
  DueList out;
  out.orgID = textOf(j, "org_id");
  out.onHub = boolOf(j, "on_hub");
  if (auto ms = j.find("members"); ms != j.end() && !ms->is_null()) {
    if (!ms->is_array()) return malformed;
    for (const json& m : *ms)
      out.members.push_back(dueMemberFromJson(m));
  }
  return out;
}

Result<ServiceAnswer> teamServiceCallDefault(const std::string& method, const std::string& path,
                                             const json& body) {
  std::optional<std::string> text;
  if (!body.is_null()) text = body.dump();
  Result<ServiceReply> r = verifiedReply(method, path, text);
  if (!r) return r.status();
  ServiceAnswer a;
  a.status = static_cast<int>(r->status);
  // An answer of 400 or more carries no signed envelope: its raw body is the
  // refusal (its "error" and "message").
  json j = json::parse(r->status >= 400 ? r->rawBody : r->answer, nullptr, false);
  if (j.is_object()) a.answer = std::move(j);
  return a;
}

bool personalKeyCurrentDefault(const KeyStoreOrg& entry) {
  std::optional<EnvelopeInfo> info = envelopeInfoFor(entry.orgID);
  if (!info) return false;
  if (!info->check.empty())
    return info->gen == entry.gen && memberVerifier(entry.key) == asciiLower(info->check);
  return entry.gen == info->gen;
}

EnvelopeOps defaultEnvelopeOps() {
  EnvelopeOps o;
  o.dueMembers = dueMembersDefault;
  o.teamServiceCall = teamServiceCallDefault;
  o.recipientPost = [](const std::string& body) -> Status {
    Result<std::string> r = teamServiceRequest("POST", "/device/pubkey", body);
    return r.status();
  };
  o.personalKeyCurrent = personalKeyCurrentDefault;
  o.keyVersionPost = keyVersionPostDefault;
  o.keysExportMembers = keysExportMembersDefault;
  o.hubEnvelopeGet = hubEnvelopeGet;
  o.hubEnvelopePut = hubEnvelopePut;
  o.refreshTeams = refreshTeamList;
  o.kickOwnerAfter = [](std::chrono::milliseconds delay) {
    projects::Services& svc = projects::services();
    ClockPtr clock = svc.timerClockPtr();
    svc.startLoop("team-owner-kick-timer", [clock, delay](std::stop_token tok) {
      if (waitForStopOn(*clock, tok, std::chrono::duration_cast<Clock::Duration>(delay))) return;
      rtKickOwnerEngine();
    });
  };
  return o;
}

EnvelopeOps envelopeOps() {
  OpsSlot& s = opsSlot();
  std::lock_guard lk(s.mu);
  return s.ops;
}

void setEnvelopeOps(EnvelopeOps o) {
  const EnvelopeOps d = defaultEnvelopeOps();
  fill(o.dueMembers, d.dueMembers);
  fill(o.teamServiceCall, d.teamServiceCall);
  fill(o.recipientPost, d.recipientPost);
  fill(o.personalKeyCurrent, d.personalKeyCurrent);
  fill(o.keyVersionPost, d.keyVersionPost);
  fill(o.keysExportMembers, d.keysExportMembers);
  fill(o.hubEnvelopeGet, d.hubEnvelopeGet);
  fill(o.hubEnvelopePut, d.hubEnvelopePut);
  fill(o.refreshTeams, d.refreshTeams);
  fill(o.kickOwnerAfter, d.kickOwnerAfter);
  OpsSlot& s = opsSlot();
  std::lock_guard lk(s.mu);
  s.ops = std::move(o);
}

// ---- The stored information -----------------------------------------------------

EnvelopeInfoState& envelopeInfoState() {
  return projects::services().state<EnvelopeInfoState>();
}

void setEnvelopeInfos(std::vector<EnvelopeInfo> infos, int64_t due) {
  {
    EnvelopeInfoState& s = envelopeInfoState();
    std::lock_guard lk(s.envelopeInfoMu);
    s.infos = std::move(infos);
    s.envelopesDue = due;
  }
  {
    std::unique_lock lk(projects::teamStateLock().mu);
    projects::teamStateLock().received = true;
  }
  std::function<void()> tick = envelopeOps().teamEnvelopeTick;
  if (tick) projects::services().startLoop("team-envelopes", [tick](std::stop_token) { tick(); });
}

EnvelopeInfosNow envelopeInfosNow() {
  EnvelopeInfoState& s = envelopeInfoState();
  std::lock_guard lk(s.envelopeInfoMu);
  return {s.infos, s.envelopesDue};
}

std::optional<EnvelopeInfo> envelopeInfoFor(const std::string& orgID) {
  EnvelopeInfoState& s = envelopeInfoState();
  std::lock_guard lk(s.envelopeInfoMu);
  for (const EnvelopeInfo& e : s.infos)
    if (e.orgID == orgID) return e;
  return std::nullopt;
}

std::vector<TeamLeft> knownTeamsLeft() {
  EnvelopeInfoState& s = envelopeInfoState();
  std::lock_guard lk(s.envelopeInfoMu);
  return s.teamsLeft;
}

// ---- The feed --------------------------------------------------------------------

std::vector<std::string> envelopeInfoOrgs() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& org) {
    if (!org.empty() && seen.insert(org).second) out.push_back(org);
  };
  for (const projects::TeamInfo& t : projects::knownTeams())
    add(t.orgID);
  for (const projects::DormantTeam& d : projects::dormantTeams())
    add(d.team.orgID);
  for (const projects::TeamInvite& i : projects::knownInvites())
    add(i.orgID);
  return out;
}

namespace {

// GET "/team/envelope?org=<id>": the organisation's information, or why not.
Result<EnvelopeInfo> fetchEnvelopeInfo(const std::string& org) {
  Result<std::string> r =
      teamServiceRequest("GET", "/team/envelope?org=" + escapePathSegment(org), std::nullopt);
  if (!r) return r.status();
  json j = json::parse(*r, nullptr, false);
  if (!j.is_object()) return Status::error("team/envelope: malformed answer");
  if (j.contains("ok") && !boolOf(j, "ok")) {
    std::string why = textOf(j, "message");
    if (why.empty()) why = textOf(j, "error");
    return Status::error("team/envelope: " + (why.empty() ? std::string("refused") : why));
  }
  EnvelopeInfo e = envelopeInfoFromJson(j);
  // The asked organisation is the one the answer is about.
  e.orgID = org;
  if (!j.contains("sealed")) e.sealed = e.onHub || !textOf(j, "blob_b64").empty() || e.envSeq > 0;
  return e;
}

}  // namespace

void refreshEnvelopeInfos() {
  // One feed at a time (the start, the 600 s task and the kicks may meet),
  // so an older answer never replaces a newer one.
  std::lock_guard feed(envelopeInfoState().feedMu);
  const std::vector<std::string> orgs = envelopeInfoOrgs();
  const EnvelopeOps ops = envelopeOps();
  const EnvelopeInfosNow before = envelopeInfosNow();
  std::vector<EnvelopeInfo> next;
  for (const std::string& org : orgs) {
    Result<EnvelopeInfo> got = fetchEnvelopeInfo(org);
    if (got) {
      next.push_back(std::move(*got));
      continue;
    }
    logLine(
        fmt::format("organization {}: envelope information not refreshed: {}", org, got.message()));
    for (const EnvelopeInfo& e : before.infos)
      if (e.orgID == org) {
        next.push_back(e);
        break;
      }
  }
  int64_t due = before.due;
  if (!ownedTeams().empty()) {
    Result<DueList> list = ops.dueMembers(false);
    if (list) {
      due = static_cast<int64_t>(list->members.size());
    } else {
      logLine("envelopes: the due count could not be read: " + list.message());
    }
  }
  if (!next.empty() || due > 0) setEnvelopeInfos(std::move(next), due);
}

Status refreshTeamsFromServer() {
  std::optional<PfActiveTeam> pf = pfActiveTeam();
  if (!pf || !pf->refreshTeams) return Status::error(std::string(kNoTeamMember));
  return pf->refreshTeams();
}

Status refreshTeamList() {
  Status st = refreshTeamsFromServer();
  refreshEnvelopeInfos();
  return st;
}

void startEnvelopeInfoFeed() {
  projects::Services& svc = projects::services();
  ClockPtr clock = svc.timerClockPtr();
  svc.startLoop("team-envelope-infos", [clock](std::stop_token tok) {
    while (!waitForStopOn(*clock, tok, kEnvelopeInfoEvery))
      refreshEnvelopeInfos();
  });
}

}  // namespace zv::team
