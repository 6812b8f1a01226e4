// Claims: advisory statements of who works on which paths of a project for a
// while ("src/auth/ for the next two hours"). Claims never block anything: no
// write, lock or edit is refused because of one, and a claim that overlaps
// others is still made. They inform: the claimer is told of overlapping live
// claims of other owners, an editor inside another owner's claim is warned and
// the owner messaged, a claimed file changed on disk by nobody known brings
// its owner a notice, and on a team project the claim is published to the
// other machines as keys on the team lock service.
//
// The claim table holds every live local claim of every project (team claims
// of other machines are read from the lock service, never stored here). A
// claim dies when released, when its until passes or when its session's
// status is "ended": it is swept at the next listing of its root or by the
// "claims-sweeper" task (every 60 s). The claims of a project are kept across
// restarts in claims.json of its data folder ({"version":1,"claims":[...]},
// written atomically, mode 0600, indented one blank per level, deleted when
// the project has no claim left), read at the first touch of the project in a
// run.
//
// Owners: a claim's owner is its agent name and session code (either may be
// empty); a sub-agent and its parent session count as one owner.
//
// Outside this area the claims are reached through claimsLoadRoot, claimsLock
// (guarding the table and the dirty set: delete entries, mark the root dirty,
// release the lock), claimsReleaseTeam and claimsFlush; the session registry
// and the team layer are reached through the replaceable tables below.
//
// Lock order: the flush lock before claimsLock before the session registry's
// lock. claimsLock is held for work in memory only: no file, team service,
// message or timeline call happens under it. The session services are called
// with claimsLock held and must not take it.
//
// Times come from the claims clock (a function value, the system clock by
// default), and the sweep can be run directly, so tests move time instead of
// waiting.
//
// Thread-safety: every function may be called from any thread unless its name
// ends in Locked (claimsLock held by the caller).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::writes {

inline constexpr size_t kClaimMaxPaths = 50;
inline constexpr std::chrono::nanoseconds kClaimDefaultTTL = std::chrono::hours(2);
inline constexpr std::chrono::nanoseconds kClaimMinTTL = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kClaimMaxTTL = std::chrono::hours(24);
inline constexpr size_t kClaimNoteMax = 200;

// One claim. JSON keys (every answer that lists claims): id, paths, agent,
// session, note, machine (each left out when empty), since, until, team (left
// out when false), source, holder (left out when empty).
struct FileClaim {
  std::string ID;                  // local: "c_<unix nanoseconds>_<seq>"; team: the id in the key
  std::vector<std::string> Paths;  // normal forms (claimpath.h), 1 to 50
  std::string Agent;
  std::string Session;
  std::string Note;
  std::string Machine;  // local: this host's name; team: the machine slug of the key
  SysTime Since{};
  SysTime Until{};
  bool Team = false;             // holds at least one team key
  std::string Source = "local";  // "local" or "team"
  std::string Holder;            // team claims: the holder's e-mail, else user id
  std::string root;              // the project root as the creating caller gave it
  std::vector<std::string> teamKeys;
};

// A live claim of another owner that overlaps the paths of a request.
struct ClaimConflict {
  std::string claimID;
  std::string agent;
  std::string session;
  std::string holder;
  std::string source;              // "local" or "team"
  std::vector<std::string> paths;  // that claim's paths that overlap
  std::vector<std::string> mine;   // the request's paths that overlap
  SysTime until{};
  SysTime since{};
  std::string note;
};

// The answer forms (times as RFC 3339 with the local offset and up to nine
// fraction digits; a conflict writes the zero time as 0001-01-01T00:00:00Z).
Json claimToJson(const FileClaim& c);
// A claims.json entry: claimToJson and team_keys (left out when empty).
Json claimStoredJson(const FileClaim& c);
Json claimConflictToJson(const ClaimConflict& c);
Json claimsToJson(const std::vector<FileClaim>& cs);
Json claimConflictsToJson(const std::vector<ClaimConflict>& cs);

// ---- The table --------------------------------------------------------------

struct ClaimsState {
  std::unordered_map<std::string, FileClaim> table;  // claim id -> claim
  std::set<std::string> rootsLoaded;                 // claims root keys
  std::map<std::string, std::string> rootsDirty;     // claims root key -> root
  int64_t seq = 0;
};
// The lock guarding claimsStateLocked().
std::mutex& claimsLock();
// The state of this run, kept in the run's services object
// (projects/services.h): a test that installs its own starts with an empty
// table and sequence. Only with claimsLock held.
ClaimsState& claimsStateLocked();

// The claims root key of a project root: platform::pathKey.
std::string claimsRootKey(std::string_view root);
// claims.json in the project's data folder.
std::string claimsFilePath(const std::string& root);
// Reads the root's claims.json once per run (nothing for an empty root).
void claimsLoadRoot(const std::string& root);
// Rewrites (or deletes) claims.json of every dirty root.
void claimsFlush();
// Hands team keys of dead claims (root -> keys) to the team layer to release
// in the background.
void claimsReleaseTeam(const std::map<std::string, std::vector<std::string>>& keysByRoot);

// ---- Operations -------------------------------------------------------------

struct ClaimCreateResult {
  Status status;  // the refusal (nothing stored); the ignored list is still set
  std::vector<ClaimConflict> conflicts;
  std::vector<std::string> ignored;  // "<path as given> (outside the project)"
  FileClaim claim;
};
// A time to live of zero or less is 2 h; then at least 1 min, at most 24 h.
ClaimCreateResult claimCreate(const std::string& root, const std::vector<std::string>& paths,
                              std::string_view agent, std::string_view session,
                              std::string_view note, std::chrono::nanoseconds ttl);
// The released claim ids, in byte order. With an id: that claim when the
// caller owns it, when it has no owner, or when the caller names nobody (the
// person at the dashboard); another owner's claim stays. Without: the
// caller's claims (all, or those overlapping the paths).
std::vector<std::string> claimRelease(const std::string& root, std::string_view id,
                                      const std::vector<std::string>& paths,
                                      std::string_view session, std::string_view agent);
// The live local claims of the root as copies, oldest first (dead ones swept).
std::vector<FileClaim> claimsLocal(const std::string& root, SysTime now);
std::vector<FileClaim> claimsLocal(const std::string& root);
// Live claims of other owners, local then team, overlapping the paths; fresh
// bypasses the team snapshot cache.
std::vector<ClaimConflict> claimConflictsFor(const std::string& root,
                                             const std::vector<std::string>& paths,
                                             std::string_view session, std::string_view agent,
                                             bool fresh);
// The claims of other machines on this project (source "team").
std::vector<FileClaim> claimsTeam(const std::string& root, bool fresh);
// The claims of the list with at least one path overlapping the path.
std::vector<FileClaim> claimsFilter(const std::vector<FileClaim>& claims, const std::string& path);

bool claimSameOwner(const FileClaim& c, std::string_view session, std::string_view agent);
bool claimLiveLocked(const FileClaim& c, SysTime now);
// Deletes the dead claims of the root (all roots when empty); root -> their team keys.
std::map<std::string, std::vector<std::string>> claimsSweepLocked(std::string_view root,
                                                                  SysTime now);

// Session lookups (merges followed, at most four hops); "" / false when unknown.
std::string claimDeclaredName(std::string_view session);
std::string claimSessionParent(std::string_view session);
bool claimSessionEnded(std::string_view session, SysTime now);

// Starts "claims-sweeper" once per run: a loop of the run's services object
// (projects::Services::startLoop), ended by the daemon's stop.
void claimsStartSweeper();
// One tick of the sweeper (the task calls it every 60 s; tests call it).
void claimsSweepTick(SysTime now);

// ---- Texts ------------------------------------------------------------------

// "teammate <holder>", "name (code)", the code's display name, "another agent".
std::string claimWho(const ClaimConflict& c);
// "teammate <holder>", the agent, the code's display name, "an agent".
std::string claimOwnerLabel(const FileClaim& c);
// "" for the zero time, else " since HH:MM".
std::string claimSinceText(SysTime t);
// HH:MM in local time.
std::string claimClockText(SysTime t);
// The claimer's advisory warning; "" for no conflicts.
std::string claimWarningText(const std::vector<ClaimConflict>& conflicts);
// The overlapping pairs of the local and team claims (team pairs never).
Json claimOverlapPairs(const std::vector<FileClaim>& local, const std::vector<FileClaim>& team);
// The warning for a session known only from its MCP connection; "" when it
// does not apply. The caller fills "<id>".
std::string claimHooksWarning(std::string_view session);

// The caller of a REST request, for the claims routes: the body's agent or
// the request's codename, the session bound to the request or the body's
// session (a code, or a host session id found or made in the registry).
struct ClaimCallerBody {
  std::string agent, session, subagent, provider;
};
struct ClaimCallerIdent {
  std::string session;
  std::string agent;
};
ClaimCallerIdent claimCaller(std::string_view root, std::string_view boundSession,
                             std::string_view requestAgent, const ClaimCallerBody& body);

// The edit warning of an announced edit ("" or a line beginning "claim: ") and
// the notice of a claimed file changed on disk; both through the team hooks.
std::string claimEditWarning(const std::string& root, const std::string& path,
                             const std::string& editor);
void claimWatchNotice(const std::string& root, const std::string& path);

// ---- Replaceable services ---------------------------------------------------

// A session of the agent session registry, merges followed.
struct ClaimSessionInfo {
  std::string id;
  std::string declared;
  std::string parent;
  std::string status;  // "active", "ended", ...
  std::string source;  // "hook", "rest", "mcp-connection"
};
// A recently active session of a project.
struct ClaimSessAct {
  std::string id;
  std::string declared;
  SysTime at{};
};

// The agent session registry as the claims see it; installed at start.
// Empty members keep their least forms (no session is known).
struct ClaimSessionServices {
  std::function<std::optional<ClaimSessionInfo>(std::string_view code)> find;
  // The sessions of the root not ended, active at most window before now.
  std::function<std::vector<ClaimSessAct>(const std::string& root, SysTime now,
                                          std::chrono::nanoseconds window)>
      recent;
  // Finds or makes the session of a host conversation: root, agent, now,
  // provider, host session id, sub-agent id; its code or "".
  std::function<std::string(const std::string& root, std::string_view agent, SysTime now,
                            std::string_view provider, std::string_view hostSession,
                            std::string_view subagent)>
      restSession;
  // The hooks status: when the old plugin was seen ("" when never) and the
  // status line.
  std::function<std::pair<std::string, std::string>(SysTime now)> hooksStatus;
};
void setClaimSessionServices(ClaimSessionServices s);
ClaimSessionServices claimSessionServices();
std::vector<ClaimSessAct> claimRecentSessions(const std::string& root, SysTime now,
                                              std::chrono::nanoseconds window);

// The team claims and the warnings of edits and disk changes, installed by
// the team claims layer. Empty members keep their least forms: no team keys
// are taken, nothing is released, no claim of another machine is known, no
// orphan sweep, no edit warning and no disk-change notice.
struct ClaimTeamHooks {
  // After a claim was stored: the team keys taken for it (when team locking
  // is active for its root).
  std::function<std::vector<std::string>(const FileClaim& claim)> publish;
  // Releases team keys of dead claims in the background.
  std::function<void(const std::map<std::string, std::vector<std::string>>& keysByRoot)> release;
  // The claims of other machines on the project.
  std::function<std::vector<FileClaim>(const std::string& root, bool fresh)> team;
  // Releases this machine's keys whose claim no longer exists.
  std::function<void(const std::string& root)> sweepOrphans;
  // Whether team locking is active for the root.
  std::function<bool(const std::string& root)> active;
  std::function<std::string(const std::string& root, const std::string& path,
                            const std::string& editor)>
      editWarning;
  std::function<void(const std::string& root, const std::string& path)> watchNotice;
};
void setClaimTeamHooks(ClaimTeamHooks h);
ClaimTeamHooks claimTeamHooks();
void claimsSweepOrphans(const std::string& root);
bool claimTeamActive(const std::string& root);

// The claims clock (the system clock unless a test set one,
// writes/testing/claims.h) and the host name written into local claims (the
// operating system's by default).
SysTime claimsNow();
std::string claimsHostName();

// Whether any local claim of any project is in the table (the edit warning's
// quick test).
bool claimsAnyLocal();

}  // namespace zv::writes
