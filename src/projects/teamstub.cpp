/*
 * Forwards team calls to a replaceable table of functions and supplies a default where an entry is
 * empty. Callers go through the free functions, which copy what they need from the table under its
 * mutex and call it after the mutex is released. The defaults mostly mean "no team": empty
 * results, no refusal, or a lock granted to the caller. A few functions instead fall back on other
 * entries, such as a search of the member list, and the rest of the code formats messages and
 * scrubs text.
 */
#include "projects/teamstub.h"

#include "base/userhome.h"

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/timeline.h"

#include <cstdio>
#include <ctime>

#include "platform/folders.h"
#include "platform/paths.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

struct TeamHooks {
  std::mutex mu;
  TeamServices services;  // guarded by mu
};

TeamHooks& hooks() {
  // The table belongs to the current services object, so another services object has its own.
  return projects::services().state<TeamHooks>();
}

TeamServices teamServices() {
  TeamHooks& h = hooks();
  // The caller gets a copy, so no hook runs under mu. A hook may therefore call back into these
  // functions, which would deadlock on this non-recursive mutex if it were still held.
  std::lock_guard<std::mutex> lk(h.mu);
  return h.services;
}

// One member of the table (the policy and lock tests call these per path).
template <class F>
F teamMember(F TeamServices::*m) {
  // Copies one function instead of the whole table, which matters for calls made once per path.
  TeamHooks& h = hooks();
  std::lock_guard<std::mutex> lk(h.mu);
  return h.services.*m;
}

}  // namespace

void setTeamServices(TeamServices s) {
  TeamHooks& h = hooks();
  std::lock_guard<std::mutex> lk(h.mu);
  // Replaces the whole table: entries empty in s return to their defaults. A call that already
  // took its copy still runs the old function.
  h.services = std::move(s);
}

TeamServices teamServicesTable() {
  return teamServices();
}

std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root) {
  auto f = teamMember(&TeamServices::teamProjectForRoot);
  // No hook gives the same answer as a root without a team project, so callers need no separate
  // check.
  if (!f) return std::nullopt;
  return f(root);
}

std::optional<std::string> teamShareModeForRoot(const std::string& root) {
  auto f = teamMember(&TeamServices::teamShareModeForRoot);
  if (!f) return std::nullopt;
  return f(root);
}

std::optional<TeamInfo> teamByID(const std::string& teamID) {
  TeamServices s = teamServices();
  if (!s.teamByID) return std::nullopt;
  return s.teamByID(teamID);
}

// An entry with the right v but an empty check does not end the search: with {2, ""} and {2,
// "AB"}, checkFor(2) returns "ab".
std::optional<std::string> TeamInfo::checkFor(int v) const {
  for (const TeamKeyCheck& c : keyChecks)
    if (c.v == v && !c.check.empty()) return asciiLower(c.check);
  return std::nullopt;
}

TeamStateLock& teamStateLock() {
  return projects::services().state<TeamStateLock>();
}

std::vector<TeamInfo> knownTeams() {
  auto f = teamMember(&TeamServices::knownTeams);
  if (!f) return {};
  return f();
}

std::vector<DormantTeam> dormantTeams() {
  auto f = teamMember(&TeamServices::dormantTeams);
  if (!f) return {};
  return f();
}

std::optional<TeamInfo> teamInfoAnywhere(const std::string& teamID) {
  auto f = teamMember(&TeamServices::teamInfoAnywhere);
  // The answer of a hook is final, even when it is nullopt. Without one, teamByID comes before the
  // dormant teams, so its record wins when both know the id.
  if (f) return f(teamID);
  if (std::optional<TeamInfo> t = teamByID(teamID)) return t;
  for (const DormantTeam& d : dormantTeams())
    if (d.team.teamID == teamID) return d.team;
  return std::nullopt;
}

std::vector<TeamInvite> knownInvites() {
  auto f = teamMember(&TeamServices::knownInvites);
  if (!f) return {};
  return f();
}

void markTeamNeedsRotation(const std::string& teamID, bool needs) {
  auto f = teamMember(&TeamServices::markTeamNeedsRotation);
  if (f) f(teamID, needs);
}

void editTeamRecords(const std::string& teamID, const std::function<void(TeamInfo&)>& edit) {
  auto f = teamMember(&TeamServices::editTeamRecordsLocked);
  if (!f) return;
  // Unlike the other hooks, this one runs inside the team state lock, and so does any edit it
  // calls. The hook is tested first, so the lock is not taken when there is nothing to do.
  std::unique_lock lk(teamStateLock().mu);
  f(teamID, edit);
}

std::map<std::string, std::string> teamProjectRootsFor(const std::string& teamID) {
  auto f = teamMember(&TeamServices::teamProjectRootsFor);
  if (!f) return {};
  return f(teamID);
}

namespace {

std::optional<TeamMember> memberFromList(const std::string& teamID, const std::string& identity) {
  std::string id = asciiLower(trimSpace(identity));
  // An empty identity must stop here, or it would match a member whose e-mail or user id is blank.
  if (trimSpace(teamID).empty() || id.empty()) return std::nullopt;
  std::optional<TeamInfo> team = teamByID(teamID);
  if (!team) return std::nullopt;
  for (const TeamMember& m : team->members) {
    // A removed member is passed over, not treated as a miss, so a later entry with the same
    // identity can still match.
    if (m.Status == "removed") continue;
    if (asciiLower(trimSpace(m.Email)) == id || asciiLower(trimSpace(m.UserID)) == id) return m;
  }
  return std::nullopt;
}

}  // namespace

bool teamAuthorIsAdmin(const std::string& teamID, const std::string& author) {
  auto f = teamMember(&TeamServices::teamAuthorIsAdmin);
  if (f) return f(teamID, author);
  std::optional<TeamMember> m = memberFromList(teamID, author);
  // An unknown author is no admin. The roles are compared exactly as stored, without trimming or
  // lowering.
  return m && (m->Role == "owner" || m->Role == "admin");
}

std::optional<TeamMember> teamMemberFor(const std::string& teamID, const std::string& identity) {
  auto f = teamMember(&TeamServices::teamMemberFor);
  if (f) return f(teamID, identity);
  return memberFromList(teamID, identity);
}

void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name) {
  TeamServices s = teamServices();
  if (s.setTeamProjectName) s.setTeamProjectName(teamID, teamProjectID, name);
}

void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder) {
  TeamServices s = teamServices();
  if (s.setTeamProjectPath) s.setTeamProjectPath(teamProjectID, folder);
}

void teamSyncNow() {
  TeamServices s = teamServices();
  if (s.teamSyncNow) s.teamSyncNow();
}

std::optional<TeamProjectRef> teamPendingMapForRoot(const std::string& root) {
  auto f = teamMember(&TeamServices::teamPendingMapForRoot);
  if (!f) return std::nullopt;
  return f(root);
}

std::optional<TeamInactive> teamInactiveForRoot(const std::string& root) {
  auto f = teamMember(&TeamServices::teamInactiveForRoot);
  if (!f) return std::nullopt;
  return f(root);
}

void teamKickAutoMap() {
  auto f = teamMember(&TeamServices::teamKickAutoMap);
  if (f) f();
}

std::map<std::string, std::string> teamProjectRootsAny(const std::string& teamID) {
  auto f = teamMember(&TeamServices::teamProjectRootsAny);
  if (f) return f(teamID);
  // Falls back on the narrower lookup, which gives an empty map when it has no hook either.
  return teamProjectRootsFor(teamID);
}

void connectAutoProject(const std::string& root, bool force) {
  TeamServices s = teamServices();
  if (s.connectAutoProject) s.connectAutoProject(root, force);
}

std::string userHomeDir() {
  TeamServices s = teamServices();
  if (s.userHomeDir) return s.userHomeDir();
  // The qualifier is needed: a plain userHomeDir() would name this function and recurse without
  // end.
  return zv::userHomeDir();
}

TeamShareResult publishTeamEvent(const std::string& root, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
  TeamServices s = teamServices();
  if (!s.publishTeamEvent) return TeamShareResult{};
  return s.publishTeamEvent(root, kind, payload);
}

void logIfUnshared(std::string_view step, const TeamShareResult& r) {
  // Shared and queued events need no line, and neither does a result that gives no cause.
  // Otherwise step "publish", message "no answer" and reason "offline" give "publish: no answer
  // (offline)".
  if (r.shared || r.queued || (r.reason.empty() && r.message.empty())) return;
  std::string line = std::string(step) + ": " + r.message;
  if (!r.reason.empty()) line += " (" + r.reason + ")";
  logLine(line);
}

std::optional<TeamWriteRefusal> teamWriteGate(const std::string& root) {
  TeamServices s = teamServices();
  // nullopt means the write may go ahead.
  if (!s.teamWriteGate) return std::nullopt;
  return s.teamWriteGate(root);
}

std::string teamScopeRefusal(const std::string& root, const std::string& rel) {
  auto f = teamMember(&TeamServices::teamScopeRefusal);
  // An empty text means no refusal.
  if (!f) return "";
  return f(root, rel);
}

bool teamLockingActive(const std::string& root) {
  auto f = teamMember(&TeamServices::teamLockingActive);
  if (!f) return false;
  return f(root);
}

TeamLockTry teamTryLock(const std::string& root, const std::string& pathOrKey) {
  auto f = teamMember(&TeamServices::teamTryLock);
  if (f) return f(root, pathOrKey);
  TeamLockTry t;
  // Without a lock service the caller is told it holds the lock itself, so code that asks for a
  // lock before writing carries on.
  t.held = true;
  t.holder = teamAuthorIdentity();
  return t;
}

Status teamReleaseMyLock(const std::string& root, const std::string& pathOrKey) {
  auto f = teamMember(&TeamServices::teamReleaseMyLock);
  if (!f) return Status::ok();
  return f(root, pathOrKey);
}

void teamReleaseAfterWrite(const std::string& root, const std::string& rel) {
  auto f = teamMember(&TeamServices::teamReleaseAfterWrite);
  if (f) {
    f(root, rel);
    return;
  }
  // The write is already done at this point, so a failed release is logged and not returned.
  logIfFailed("team lock release after write", teamReleaseMyLock(root, rel));
}

std::string coopLockRefusal(std::string_view holder, std::string_view file,
                            std::string_view expiry) {
  // The note is empty when expiry is not a valid time, and the sentence still reads correctly
  // without it.
  return "\xE2\x9B\x94 " + std::string(holder) + " is editing " + std::string(file) +
         " right now \xE2\x80\x94 wait until they release the lock" + teamLockUntilNote(expiry) +
         " (cooperative team lock).";
}

std::string teamLockUntilNote(std::string_view expiry) {
  Result<SysTime> t = parseRFC3339(trimSpace(expiry));
  if (!t) return "";
  // Fractions of a second are dropped and the offset is already applied:
  // 2025-03-07T10:00:00.5+01:00 shows as 09:00:00.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(*t));
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(" \xE2\x80\x94 if their machine has gone quiet the lock lapses by ") + buf +
         " UTC";
}

std::vector<AppProject43> p43List() {
  auto f = teamMember(&TeamServices::p43List);
  if (!f) return {};
  return f();
}

std::optional<AppProject43> p43Find(const std::string& teamID, const std::string& projectID) {
  TeamServices s = teamServices();
  if (s.p43Find) return s.p43Find(teamID, projectID);
  // Without its own hook the lookup searches the list, and both ids must match.
  if (!s.p43List) return std::nullopt;
  for (AppProject43& p : s.p43List()) {
    if (p.team_id == teamID && p.project_id == projectID) return std::move(p);
  }
  return std::nullopt;
}

std::string TeamRegistryProject::folder() const {
  // The local path wins over the saved folder. Trimming decides only whether a value is blank; the
  // value is returned as stored.
  if (!trimSpace(localPath).empty()) return localPath;
  if (!trimSpace(savedFolder).empty()) return savedFolder;
  return "";
}

std::vector<TeamRegistryProject> teamRegistryProjects() {
  auto f = teamMember(&TeamServices::teamRegistryProjects);
  if (!f) return {};
  return f();
}

std::optional<TeamServer> teamServerOf(const std::string& teamID) {
  auto f = teamMember(&TeamServices::teamServerOf);
  if (!f) return std::nullopt;
  return f(teamID);
}

Result<HubAnswer> hubCall(const std::string& teamID, const std::string& method,
                          const std::string& path, const std::string& jsonBody) {
  auto f = teamMember(&TeamServices::hubCall);
  // This is an error and not an empty answer, because a caller waiting for a reply could not tell
  // the two apart.
  if (!f) return Status::error("no company hub for team " + teamID);
  return f(teamID, method, path, jsonBody);
}

// Masks the secret and drops user info from web addresses before it shortens the text. Cutting
// first could slice through a secret and leave a piece that no longer matches.
std::string p43Scrub(std::string_view text, std::string_view secret) {
  std::string s(text);
  // An empty secret would be found at every position without moving forward, and the loop would
  // never end.
  if (!secret.empty()) {
    std::string out;
    size_t at = 0;
    // The search resumes behind each hit in the original text, so the inserted mask is never
    // searched.
    for (size_t hit; (hit = s.find(secret, at)) != std::string::npos; at = hit + secret.size()) {
      out.append(s, at, hit - at);
      out += "\u2022\u2022\u2022\u2022";
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
  }
  // The class excludes "/", so an "@" later in the path is left alone. The scheme is kept and
  // matches in any letter case.
  static const RE2 kUserInfo(R"((?i)(https?://)[^/@\s]+@)");
  RE2::GlobalReplace(&s, kUserInfo, R"(\1)");
  std::string_view t = trimSpace(s);
  // The last 6 lines.
  size_t start = t.size();
  for (int lines = 0; start > 0; --start) {
    if (t[start - 1] == '\n' && ++lines == 6) break;
  }
  t = t.substr(start);
  // The limit counts bytes and keeps the end of the text, so the latest output survives.
  if (t.size() > 800) t = t.substr(t.size() - 800);
  // t points into the local s, so the result has to be a copy.
  return std::string(t);
}

}  // namespace zv::projects
