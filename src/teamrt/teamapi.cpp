/*
 * Serves the "/api/teams" requests of the web interface: it lists teams, members and locks from
 * local state, and forwards changes to the team server. routeTeams checks the login, offers the
 * path to two other routers, then tries the route table, the audit export and the pass-through
 * actions in that order. Handlers that change something call the server first and touch local
 * state only after it agreed, then leave the follow-up sync or refresh to a background task. The
 * record-to-JSON functions are shared by the handlers and leave out most optional fields when they
 * are empty.
 */
#include "teamrt/teamapi.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/account.h"
#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/servicerequest.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/teamroles.h"
#include "team/apply.h"
#include "team/archive.h"
#include "team/envelopeengine.h"
#include "team/envelopeinfo.h"
#include "team/hierarchy.h"
#include "team/keysapi.h"
#include "team/lookup.h"
#include "team/outbox.h"
#include "team/pfactive.h"
#include "team/pull.h"
#include "team/runtime.h"
#include "team/service.h"
#include "teamrt/apiparts.h"
#include "teamrt/auditexport.h"
#include "teamrt/chatapi.h"
#include "teamrt/locks.h"
#include "teamrt/realtime.h"
#include "teamrt/rtlink.h"
#include "teamrt/servers.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"

namespace zv::teamrt {

namespace {

// Carries a value into the JSON type of the answers by writing it out as text and parsing it
// again.
Json ordered(const nlohmann::json& j) {
  return Json::parse(j.dump());
}

bool teamsPath(std::string_view p) {
  // The slash in the prefix matters: without it a path such as "/api/teamsters" would be claimed
  // too.
  return p == "/api/teams" || hasPrefix(p, "/api/teams/");
}

std::string firstTeamProject(const TeamInfo& t) {
  return t.projects.empty() ? std::string() : t.projects.front().projectID;
}

// The key fields of a row that dormant teams share with active ones.
void putKeyFields(Json& row, const TeamInfo& t) {
  std::vector<int64_t> held = team::teamKeyVersionsHeld(t.teamID);
  std::optional<team::LatestKey> latest = team::teamLatestKey(t.teamID);
  // Without a key the row says has_key false and version 0, and the list of held versions is left
  // out altogether.
  row["has_key"] = latest.has_value();
  row["key_version_local"] = latest ? latest->version : 0;
  if (!held.empty()) row["key_versions_held"] = held;
}

// Active and dormant teams share this row layout. For a dormant team the live parts are not asked
// for: presence, missing key, rotation, outbox and sync numbers give their empty values, and
// "connected" is false. A since of 0 means that there is no time to show.
Json teamListRow(const TeamInfo& t, bool active, const std::string& status, int64_t since) {
  TeamInfo shown = t;
  if (active) shown.members = sortTeamMembers(withOnline(t.teamID, t.members));
  Json row = teamInfoToJson(shown);
  row["project_id"] = firstTeamProject(t);
  row["project_name"] = t.projects.empty() ? std::string() : t.projects.front().name;
  putKeyFields(row, t);
  const int64_t missing = active ? team::teamMissingKeyVersion(t.teamID) : 0;
  if (missing != 0) row["missing_key_version"] = missing;
  row["needs_rotation"] = active && teamNeedsRotation(t.teamID);
  row["key_state"] = team::teamKeyStateOf(t);
  row["is_owner"] = t.role == "owner";
  Json sync = Json::object();
  int64_t outbox = 0;
  if (active) {
    std::map<std::string, int64_t> seqs;
    for (const auto& [pid, folder] : teamProjectRootsFor(t.teamID)) {
      // The outbox is counted before the database is opened, so a folder whose database is
      // unavailable still adds its pending entries and only lacks a sync number.
      outbox += team::teamOutboxPending(folder);
      Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(folder);
      if (!sdb || !*sdb) continue;
      seqs[pid] = team::teamAppliedSeq(*sdb, t.teamID, pid);
    }
    for (const auto& [pid, seq] : seqs)
      sync[pid] = seq;
  }
  const std::string first = firstTeamProject(t);
  // This must be read before sync is moved into the row. With sync {"p1": 7} and p1 as the first
  // project it gives 7; it gives 0 when the first project has no number or the team has no
  // projects.
  const int64_t applied = sync.contains(first) ? sync[first].get<int64_t>() : 0;
  row["sync"] = std::move(sync);
  row["last_sync_at"] = active ? team::teamLastSyncAt(t.teamID) : std::string();
  row["outbox_pending"] = outbox;
  if (active)
    if (std::string env = team::teamEnvelopeState(t); !env.empty()) row["envelope_state"] = env;
  const team::TeamTransport& tr = team::teamTransport();
  // The transport's functions may be unset, and calling an empty std::function throws, so each is
  // tested before its call.
  row["connected"] = active && tr.onlineFor && tr.onlineFor(t.teamID);
  row["applied_seq"] = applied;
  row["archive_count"] = team::teamArchiveCount(t.teamID);
  row["status"] = status;
  if (since != 0) row["since"] = dormantSinceText(since);
  return row;
}

Json sharedRowToJson(const SharedProjectRow& r) {
  Json j;
  j["team_id"] = r.teamID;
  j["team_name"] = r.teamName;
  j["role"] = r.role;
  j["project_id"] = r.projectID;
  j["name"] = r.name;
  j["path_local"] = r.path;
  j["has_path"] = r.hasPath;
  j["has_key"] = r.hasKey;
  j["registered"] = r.registered;
  return j;
}

Json teamLeftToJson(const team::TeamLeft& l) {
  Json j;
  j["team_id"] = l.teamID;
  j["name"] = l.name;
  j["org_id"] = l.orgID;
  if (!l.ownerEmail.empty()) j["owner_email"] = l.ownerEmail;
  if (!l.leftAt.empty()) j["left_at"] = l.leftAt;
  if (!l.projects.is_null() && !l.projects.empty()) j["projects"] = ordered(l.projects);
  return j;
}

// No lock is held across the lists, so teams, invites and shared projects may reflect slightly
// different moments. Active teams come first, dormant ones after them.
void writeTeamsList(web::Response& w) {
  const team::TeamTransport& tr = team::teamTransport();
  Json teams = Json::array();
  for (const TeamInfo& t : knownTeams())
    teams.push_back(teamListRow(t, true, "active", 0));
  for (const DormantTeam& d : dormantTeams())
    teams.push_back(teamListRow(d.team, false, d.status, d.since));
  Json invites = Json::array();
  for (const TeamInvite& i : knownInvites())
    invites.push_back(teamInviteToJson(i));
  Json left = Json::array();
  for (const team::TeamLeft& l : team::knownTeamsLeft())
    left.push_back(teamLeftToJson(l));
  Json shared = Json::array();
  for (const SharedProjectRow& r : sharedProjectRows())
    shared.push_back(sharedRowToJson(r));
  Json skipped = Json::object();
  for (const auto& [reason, n] : team::teamSkipCounts())
    skipped[reason] = n;
  Json j;
  j["ok"] = true;
  j["teams"] = std::move(teams);
  j["invites"] = std::move(invites);
  j["left_teams"] = std::move(left);
  j["shared"] = std::move(shared);
  j["connected"] = tr.online && tr.online();
  // Tells only whether a publish function is installed, not whether the link is up; "connected"
  // answers that.
  j["can_publish"] = static_cast<bool>(tr.publish);
  j["skipped"] = std::move(skipped);
  j["outbox_pending"] = team::teamOutboxPendingAll();
  j["owner_account"] = team::isOwnerAccount();
  writeJSON(w, j);
}

// Not a member: unknown here, or no role in it.
bool notMember(const std::string& teamID) {
  std::optional<TeamInfo> t = teamByID(teamID);
  return !t || t->role.empty();
}

std::string projectOrFirst(const std::string& teamID, const std::string& projectID) {
  // A project id from the request is used as given. The result is empty when the team is unknown
  // or has no projects, so callers have to test it.
  if (!projectID.empty()) return projectID;
  std::optional<TeamInfo> t = teamByID(teamID);
  return t ? firstTeamProject(*t) : std::string();
}

// A failure is only logged, as this runs in the background after the request was answered or while
// it is being answered.
void sendProjectPath(const std::string& projectID, const std::string& path) {
  nlohmann::json body = {{"project_id", projectID}, {"path", path}};
  Result<nlohmann::json> r = team::teamServerCall("POST", "/team/project-path", body);
  if (!r) logLine(fmt::format("team project {}: folder not sent: {}", projectID, r.message()));
}

void startTeamSyncTask() {
  goSafe("team-sync", [] { projects::teamSyncNow(); });
}

}  // namespace

// ---- Member order and records -------------------------------------------------------------

int teamRoleRank(std::string_view role) {
  // The rank serves sorting only. It ignores letter case, while is_owner and the owner check of
  // the pass-through compare exactly: "Owner" sorts to the top, yet is_owner is false. An unknown
  // role goes last.
  const std::string r = asciiLower(role);
  if (r == "owner") return 0;
  if (r == "admin") return 1;
  if (r == "member") return 2;
  return 3;
}

std::vector<TeamMember> sortTeamMembers(std::vector<TeamMember> members) {
  std::stable_sort(members.begin(), members.end(), [](const TeamMember& a, const TeamMember& b) {
    const int ra = teamRoleRank(a.Role), rb = teamRoleRank(b.Role);
    if (ra != rb) return ra < rb;
    return asciiLower(a.Email) < asciiLower(b.Email);
  });
  return members;
}

Json teamMemberToJson(const TeamMember& m) {
  Json j;
  j["user_id"] = m.UserID;
  j["email"] = m.Email;
  if (!m.Name.empty()) j["name"] = m.Name;
  j["role"] = m.Role;
  j["status"] = m.Status;
  if (!m.InvitedAt.empty()) j["invited_at"] = m.InvitedAt;
  if (!m.JoinedAt.empty()) j["joined_at"] = m.JoinedAt;
  if (!m.RemovedAt.empty()) j["removed_at"] = m.RemovedAt;
  j["online"] = m.Online;
  return j;
}

// Only project_id and name are sent in every case; a reader must take a missing field as "not
// set".
Json teamProjectToJson(const TeamProject& p) {
  Json j;
  j["project_id"] = p.projectID;
  j["name"] = p.name;
  if (!p.pathLocal.empty()) j["path_local"] = p.pathLocal;
  if (!p.shareMode.empty()) j["share_mode"] = p.shareMode;
  if (p.registry) j["registry"] = ordered(*p.registry);
  if (!p.registryProjectID.empty()) j["registry_project_id"] = p.registryProjectID;
  if (!p.sharedWith.empty()) {
    Json list = Json::array();
    for (const projects::TeamProjectShare& s : p.sharedWith) {
      Json e;
      e["team_id"] = s.teamID;
      e["team_name"] = s.teamName;
      if (!s.name.empty()) e["name"] = s.name;
      list.push_back(std::move(e));
    }
    j["shared_with"] = std::move(list);
  }
  return j;
}

// "projects" is sent even when empty, but "members" only when there are some, so a missing
// "members" does not say that the team has nobody. "rotation_pending" appears only when true.
Json teamInfoToJson(const TeamInfo& t) {
  Json j;
  j["team_id"] = t.teamID;
  j["name"] = t.name;
  j["role"] = t.role;
  j["key_version"] = t.keyVersion;
  if (!t.ownerEmail.empty()) j["owner_email"] = t.ownerEmail;
  Json projects = Json::array();
  for (const TeamProject& p : t.projects)
    projects.push_back(teamProjectToJson(p));
  j["projects"] = std::move(projects);
  if (!t.members.empty()) {
    Json members = Json::array();
    for (const TeamMember& m : t.members)
      members.push_back(teamMemberToJson(m));
    j["members"] = std::move(members);
  }
  if (!t.shareMode.empty()) j["share_mode"] = t.shareMode;
  if (!t.allowedDomains.empty()) j["allowed_domains"] = t.allowedDomains;
  if (!t.keyChecks.empty()) {
    Json checks = Json::array();
    for (const projects::TeamKeyCheck& c : t.keyChecks) {
      Json e;
      e["v"] = c.v;
      e["check"] = c.check;
      checks.push_back(std::move(e));
    }
    j["key_checks"] = std::move(checks);
  }
  if (!t.createdAt.empty()) j["created_at"] = t.createdAt;
  if (!t.organization.empty()) j["organization"] = t.organization;
  if (t.usagePolicy) j["usage_policy"] = projects::teamUsagePolicyToJson(*t.usagePolicy);
  if (!t.orgID.empty()) j["org_id"] = t.orgID;
  if (t.rotationPending) j["rotation_pending"] = true;
  return j;
}

Json teamInviteToJson(const TeamInvite& i) {
  Json j;
  j["team_id"] = i.teamID;
  j["name"] = i.name;
  if (!i.ownerEmail.empty()) j["owner_email"] = i.ownerEmail;
  if (!i.invitedAt.empty()) j["invited_at"] = i.invitedAt;
  if (!i.orgID.empty()) j["org_id"] = i.orgID;
  if (!i.projects.empty()) {
    Json list = Json::array();
    for (const projects::TeamInviteProject& p : i.projects) {
      Json e;
      e["project_id"] = p.projectID;
      e["name"] = p.name;
      list.push_back(std::move(e));
    }
    j["projects"] = std::move(list);
  }
  return j;
}

// This table is the list of actions that may be forwarded; the router and apiTeamPassThrough both
// look an action up here. The key is the rest of the path after "/api/teams/", the value the path
// on the team server.
const std::map<std::string, std::string, std::less<>>& teamPassThroughPaths() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"accept", "/team/accept"},
      {"decline", "/team/decline"},
      {"leave", "/team/leave"},
      {"invite", "/team/invite"},
      {"role", "/team/role"},
      {"remove", "/team/remove"},
      {"allowed-domains", "/team/allowed-domains"}};
  return t;
}

// Actions not named here, such as "accept" and "leave", are forwarded without an owner check. A
// new action for owners has to be added both here and to the pass-through table.
bool isTeamOwnerOnlyAction(std::string_view action) {
  return action == "invite" || action == "role" || action == "remove" ||
         action == "allowed-domains";
}

// ---- Handlers ------------------------------------------------------------------------------

void apiTeamsList(web::Response& w, web::Request& r) {
  // A failed refresh is only logged and the list already known is still answered; apiTeamsRefresh
  // reports the same failure as 502.
  if (r.queryValue("refresh") == "1")
    if (Status st = team::refreshTeamsFromServer(); !st.isOk())
      logLine(fmt::format("team refresh failed: {}", st.message()));
  writeTeamsList(w);
}

void apiTeamsRefresh(web::Response& w, web::Request&) {
  if (!team::pfActiveTeam()) return writeErr(w, 502, kNoTeamMember);
  if (Status st = team::refreshTeamsFromServer(); !st.isOk()) return writeErr(w, 502, st.message());
  // The sync starts after the refresh, so it works with the list just received, and the answer
  // does not wait for it.
  startTeamSyncTask();
  writeTeamsList(w);
}

namespace {

// Download and verify differ only in the call that makes the report. "ok" means that the request
// ran; how the sync itself went is in the report. A body that cannot be read ends as a missing
// team_id.
void syncReportRoute(web::Response& w, web::Request& r, bool pull) {
  std::optional<nlohmann::json> body = readBodyObject(r, kTeamBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  if (teamID.empty()) return writeErr(w, 400, "team_id required");
  team::TeamSyncReport rep =
      pull ? team::teamPullNow(teamID, 0, true) : team::teamVerifySync(teamID);
  Json j;
  j["ok"] = true;
  j["sync"] = team::teamSyncReportToJson(rep);
  writeJSON(w, j);
}

}  // namespace

void apiTeamDownload(web::Response& w, web::Request& r) {
  syncReportRoute(w, r, true);
}

void apiTeamVerify(web::Response& w, web::Request& r) {
  syncReportRoute(w, r, false);
}

// Binds a project to a local folder. The checks run from cheap to costly: both fields, an existing
// folder, the unchanged case, a clash with another project, and last the server call.
void apiTeamProjectPath(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kTeamBodyMax);
  const std::string projectID = body ? textOf(*body, "project_id") : "";
  const std::string path = body ? textOf(*body, "path") : "";
  if (projectID.empty() || path.empty()) return writeErr(w, 400, "project_id and path required");
  Result<std::string> folder = projects::resolveExistingDir(path);
  if (!folder) return writeErr(w, 400, folder.message());
  const std::string current = teamProjectPath(projectID);
  // The comparison is by physical folder, so another spelling of the same place counts as
  // unchanged. The stored spelling is kept, and the server is told it again in the background.
  if (!current.empty() && samePhysicalPath(current, *folder)) {
    goSafe("team-project-path", [projectID, current] { sendProjectPath(projectID, current); });
    Json j;
    j["ok"] = true;
    j["path"] = current;
    j["unchanged"] = true;
    return writeJSON(w, j);
  }
  // Two projects must not share a folder. The project itself is skipped by id, so its own entry
  // cannot block it.
  for (const AppProject& p : projectsSnapshot())
    if (p.ID != projectID && samePhysicalPath(p.Path, *folder))
      return writeErr(w, 409,
                      "that folder is already the folder of project \"" + p.Name +
                          "\" \xE2\x80\x94 pick another one");
  // The server is asked first: if it refuses, the handler returns before setTeamProjectPath and
  // the old folder stays in force.
  nlohmann::json call = {{"project_id", projectID}, {"path", *folder}};
  if (Result<nlohmann::json> res = team::teamServerCall("POST", "/team/project-path", call); !res)
    return writeErr(w, 502, res.message());
  setTeamProjectPath(projectID, *folder);
  startTeamSyncTask();
  Json j;
  j["ok"] = true;
  j["path"] = *folder;
  j["previous"] = current;
  writeJSON(w, j);
}

void apiTeamShareMode(web::Response& w, web::Request& r) {
  std::optional<nlohmann::json> body = readBodyObject(r, kTeamBodyMax);
  const std::string teamID = body ? textOf(*body, "team_id") : "";
  if (teamID.empty()) return writeErr(w, 400, "team_id and share_mode required");
  // Case and blanks are forgiven, so " Push " is taken as "push"; anything other than the two
  // modes is refused before the role is looked at.
  const std::string mode = asciiLower(trimSpace(textOf(*body, "share_mode")));
  if (mode != "push" && mode != "save")
    return writeErr(w, 400, "share_mode must be \"push\" or \"save\"");
  if (!teamIsAdmin(teamID))
    return writeErr(w, 403, "only the team owner or an admin can change the share mode");
  nlohmann::json call = {{"team_id", teamID}, {"share_mode", mode}};
  Result<nlohmann::json> res = team::teamServerCall("POST", "/team/share-mode", call);
  if (!res) return writeErr(w, 502, res.message());
  Json answer = ordered(*res);
  // Local state follows only a boolean true. An answer without "ok", or with the text "true", is
  // passed on as it is and changes nothing here.
  if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    // The new mode has to be stored before applyTeamShareModes puts the stored modes into effect.
    setTeamShareMode(teamID, mode);
    applyTeamShareModes();
    answer["share_mode"] = mode;
  }
  writeJSON(w, answer);
}

void apiTeamMembers(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  if (teamID.empty()) return writeErr(w, 400, "team_id required");
  if (notMember(teamID)) return writeErr(w, 403, "not a member of that team");
  Result<std::vector<TeamMember>> members = fetchTeamMembers(teamID);
  if (!members) return writeErr(w, 502, members.message());
  // Who is editing what is an extra: if the locks cannot be read, the map stays empty and the
  // members are still listed.
  std::map<std::string, std::string> editing;
  if (const std::string project = projectOrFirst(teamID, r.queryValue("project_id"));
      !project.empty()) {
    TeamLocksSnapshot snap = teamLocksSnapshotCached(teamID, project);
    if (snap.available && snap.err.isOk()) editing = teamEditingByIdentity(snap.rows);
  }
  Json list = Json::array();
  for (const TeamMember& m : sortTeamMembers(std::move(*members))) {
    // An empty status counts as active; any other status hides the member.
    if (!m.Status.empty() && m.Status != "active") continue;
    Json row = teamMemberToJson(m);
    auto it = editing.find(asciiLower(m.UserID));
    // The user id is tried first, then the e-mail, both in lower case like the map's keys are
    // expected to be. The test for an empty id keeps a member without one from matching an entry
    // stored under an empty key.
    if (it == editing.end() || m.UserID.empty()) it = editing.find(asciiLower(m.Email));
    if (it != editing.end() && !it->second.empty()) row["editing"] = it->second;
    list.push_back(std::move(row));
  }
  Json j;
  j["ok"] = true;
  j["members"] = std::move(list);
  writeJSON(w, j);
}

void apiTeamLocks(web::Response& w, web::Request& r) {
  const std::string teamID = r.queryValue("team_id");
  if (teamID.empty()) return writeErr(w, 400, "team_id required");
  if (notMember(teamID)) return writeErr(w, 403, "not a member of that team");
  const std::string project = projectOrFirst(teamID, r.queryValue("project_id"));
  if (project.empty()) return writeErr(w, 400, "project_id required");
  TeamLocksSnapshot snap = teamLocksSnapshotCached(teamID, project);
  Json j;
  j["ok"] = true;
  Json locks = Json::array();
  // There are three outcomes: no lock listing available gives an empty list without "me", a failed
  // read gives 502, and a good read gives the rows with the own user id.
  if (snap.available) {
    if (!snap.err.isOk()) return writeErr(w, 502, snap.err.message());
    for (const TeamLockRow& row : snap.rows)
      locks.push_back(teamLockRowJSON(row));
    j["locks"] = std::move(locks);
    Json me;
    me["user_id"] = accountUserID();
    j["me"] = std::move(me);
  } else {
    j["locks"] = std::move(locks);
  }
  writeJSON(w, j);
}

void apiTeamEditing(web::Response& w, web::Request& r) {
  // The body must be a JSON object, but nothing in it is used; the request only triggers a
  // presence report in the background.
  if (!readBodyObject(r, kTeamBodyMax)) return writeErr(w, 400, "invalid body");
  goSafe("team-presence", [] { rtPublishPresence(); });
  Json j;
  j["ok"] = true;
  writeJSON(w, j);
}

// Forwards the body byte for byte and parses it only where the owner check needs the team id.
// Failures to reach, verify or parse the server's answer become 502, while an error the server
// states as a JSON object keeps its own status.
void apiTeamPassThrough(web::Response& w, web::Request& r, const std::string& action) {
  auto target = teamPassThroughPaths().find(action);
  if (target == teamPassThroughPaths().end()) return writeErr(w, 404, "unknown team endpoint");
  web::BodyRead b = r.readBody(kTeamPassThroughMax);
  if (b.failed || b.busy) return writeErr(w, 400, "invalid body");
  const std::string bytes(b.bytes);
  const bool ownerOnly = isTeamOwnerOnlyAction(action);
  if (ownerOnly) {
    // Parsing without exceptions yields a value that is no object on bad input, so broken JSON
    // ends as a missing team_id.
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    const std::string teamID = j.is_object() ? textOf(j, "team_id") : "";
    if (teamID.empty()) return writeErr(w, 400, "team_id required");
    std::optional<TeamInfo> t = teamByID(teamID);
    // Only the exact role "owner" passes; an admin is refused here, unlike for the share mode.
    if (!t || t->role != "owner") {
      Json refusal;
      refusal["ok"] = false;
      refusal["error"] = "owner_only";
      refusal["message"] = "Only the team owner can do that.";
      return writeJSON5(w, 403, refusal);
    }
  }
  Result<ServiceReply> reply = team::teamServiceRequestFull("POST", target->second, bytes);
  if (!reply) return writeErr(w, 502, reply.message());
  if (!reply->rejection.isOk())
    return writeErr(w, 502,
                    fmt::format("HTTP {}: the server's answer did not verify ({})", reply->status,
                                reply->rejection.message()));
  // An error reply is read from its raw body, a success from the answer field. A 409 with a JSON
  // object is passed on as 409, but a 409 with plain text becomes 502.
  const std::string& answerText = reply->status >= 400 ? reply->rawBody : reply->answer;
  Result<Json> answer = parseJSON(answerText);
  if (!answer || !answer->is_object()) return writeErr(w, 502, "malformed server response");
  if (reply->status >= 400) return writeJSON5(w, static_cast<int>(reply->status), *answer);
  // The task may outlive this handler, so ownerOnly is captured by value. The envelope step comes
  // after the refresh to see the changed team, and it runs even if the refresh failed.
  goSafe("team-refresh", [ownerOnly] {
    if (team::pfActiveTeam())
      if (Status st = team::refreshTeamsFromServer(); !st.isOk())
        logLine(fmt::format("team refresh failed: {}", st.message()));
    if (ownerOnly) team::ownerEnvelopeTickWait(true);
  });
  if (action == "accept") accountSyncKick().send();
  writeJSON(w, *answer);
}

// ---- Router ------------------------------------------------------------------------------

namespace {

using TeamHandler = void (*)(web::Response&, web::Request&);

struct Route {
  const char* method;
  const char* path;
  TeamHandler h;
};

// Method and path must both match exactly. A listed path with another method falls through to the
// later steps, so DELETE on "/api/teams/members" ends as 404.
const Route kRoutes[] = {
    {"GET", "/api/teams", apiTeamsList},
    {"POST", "/api/teams/refresh", apiTeamsRefresh},
    {"GET", "/api/teams/server", apiTeamServerGet},
    {"POST", "/api/teams/download", apiTeamDownload},
    {"POST", "/api/teams/verify", apiTeamVerify},
    {"POST", "/api/teams/project-path", apiTeamProjectPath},
    {"POST", "/api/teams/share-mode", apiTeamShareMode},
    {"GET", "/api/teams/chat", apiTeamChatList},
    {"POST", "/api/teams/chat", apiTeamChatPost},
    {"GET", "/api/teams/chat/channels", apiTeamChatChannels},
    {"POST", "/api/teams/chat/read", apiTeamChatRead},
    {"POST", "/api/teams/chat/group", apiTeamChatGroupCreate},
    {"POST", "/api/teams/chat/group/close", apiTeamChatGroupClose},
    {"GET", "/api/teams/members", apiTeamMembers},
    {"GET", "/api/teams/locks", apiTeamLocks},
    {"POST", "/api/teams/editing", apiTeamEditing},
};

}  // namespace

// The result says whether the request was dealt with, not whether it succeeded. Only a path
// outside "/api/teams" gives false; a failed login check gives true, so the request is not offered
// elsewhere.
bool routeTeams(web::Response& w, web::Request& r, const web::RouteArgs& a) {
  const std::string& path = a.rest.empty() ? r.path : a.rest;
  if (!teamsPath(path)) return false;
  if (!web::requireWebAuth(w, r)) return true;
  // These two routers come before the table, so a path they claim never reaches it.
  if (vcs::routeTeams43(w, r, path)) return true;
  if (team::routeTeamKeys(w, r, path)) return true;
  for (const Route& route : kRoutes)
    if (r.method == route.method && path == route.path) {
      route.h(w, r);
      return true;
    }
  if (r.method == "GET")
    if (std::string team = teamAuditTeamID(path); !team.empty()) {
      apiTeamAuditExport(w, r, team);
      return true;
    }
  if (r.method == "POST" && hasPrefix(path, "/api/teams/")) {
    // The action is everything after the prefix: "/api/teams/role" gives "role", while
    // "/api/teams/role/x" gives "role/x", which is no key of the table and ends as 404.
    const std::string action = path.substr(std::string_view("/api/teams/").size());
    if (teamPassThroughPaths().count(action) > 0) {
      apiTeamPassThrough(w, r, action);
      return true;
    }
  }
  writeErr(w, 404, "unknown team endpoint");
  return true;
}

Status installTeamAPI() {
  return web::setRouteRouter("routeTeams", routeTeams);
}

}  // namespace zv::teamrt
