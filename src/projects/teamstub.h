// What project management uses of the team, connection and home-folder
// services that live above this layer, as one table of replaceable function
// values. Until the owning layers install their real functions, every member
// keeps its least form:
//   teamProjectForRoot  no team is known: no folder is a team project
//   teamByID            no team is known
//   knownTeams, dormantTeams, teamInfoAnywhere, knownInvites,
//   teamProjectRootsFor no team is known: empty lists, nothing found
//   markTeamNeedsRotation  nothing happens
//   editTeamRecordsLocked  no record to change: nothing happens
//   teamAuthorIsAdmin   the known team's member list (teamByID): no team, no
//                       admin
//   teamMemberFor       the known team's member list: no team, no member
//   setTeamProjectName, setTeamProjectPath, teamSyncNow, connectAutoProject,
//   teamKickAutoMap     nothing happens
//   teamPendingMapForRoot, teamInactiveForRoot  nothing found
//   teamProjectRootsAny teamProjectRootsFor
//   userHomeDir         the person's home folder (zv::userHomeDir: the owner
//                       home recorded for the service, the console user's,
//                       else the process's own)
//   publishTeamEvent    the folder belongs to no team: nothing is published
//                       and the four results are empty
//   teamWriteGate       no team is known: writes are never refused
//   p43List             no team project is assigned to this user: empty
//   p43Find             the entry of p43List with both ids equal, so a table
//                       that fills p43List alone is found by p43Find too
//   teamRegistryProjects  no team is known: no team project
//   teamServerOf        no team has a server record
//   hubCall             fails ("no company hub for team <id>")
//   teamScopeRefusal    no team restricts its folders: nothing is refused
//   teamLockingActive   no team is online for any folder: false
//   teamTryLock         held, with this person's author identity as holder
//   teamReleaseMyLock   nothing to release: no error
//   teamReleaseAfterWrite  teamReleaseMyLock at once (its error logged)
//   teamShareModeForRoot   no known team holds the folder: nullopt
//
// The team state (src/teamrt/) installs the real team state members, and
// its write doors (teamrt/collab.h: installTeamLocks) the write gate, the
// path scope and the team lock members.
//
// p43Scrub and teamLockUntilNote are pure text functions (no table member).
//
// Thread-safety: setTeamServices may be called at any time (normally once at
// start); the callers take a copy of the member under a lock and call it
// outside the lock, so members must be safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/teamusagepolicy.h"

namespace zv::projects {

// One member of a team.
struct TeamMember {
  std::string UserID;
  std::string Email;
  std::string Role;    // "owner", "admin", "member", ...
  std::string Status;  // "active", "invited", "removed", ...
  std::string Name;    // the display name, "" when unknown
  std::string InvitedAt;
  std::string JoinedAt;
  std::string RemovedAt;
  bool Online = false;  // filled on copies by the team state's withOnline
};

// Another team a team project is shared with.
struct TeamProjectShare {
  std::string teamID;
  std::string teamName;
  std::string name;
};

// One project of a team.
struct TeamProject {
  std::string projectID;
  std::string name;
  std::string pathLocal;  // the local folder; "" while unmapped
  std::string shareMode;  // the project's own mode; "" means the team's
  // The project's registry descriptor as the feed gives it; absent when none.
  std::optional<nlohmann::json> registry;
  std::string registryProjectID;
  std::vector<TeamProjectShare> sharedWith;
};

// The registered verifier of one key version of a team (JSON "v", "check"):
// 32 hex digits; an empty check counts as none.
struct TeamKeyCheck {
  int v = 0;
  std::string check;
};

// A team as this machine knows it (the fields project management and the
// team keys read).
struct TeamInfo {
  std::string teamID;
  std::string name;
  std::string role;       // this machine's role in the team ("owner", "member", ...)
  std::string shareMode;  // "save" keeps the data folder out of the tree
  std::vector<TeamMember> members;
  std::vector<TeamProject> projects;  // in the order the feed gives
  std::vector<std::string> allowedDomains;
  std::string createdAt;
  int keyVersion = 0;                   // the team's current key version (0: none yet)
  std::vector<TeamKeyCheck> keyChecks;  // "key_checks"
  std::string ownerEmail;
  std::string orgID;
  std::string organization;  // the organisation's display name, "" when unknown
  // The team's usage policy as the team list delivers it; absent when the
  // team has none.
  std::optional<TeamUsagePolicy> usagePolicy;
  bool rotationPending = false;
  // The registered verifier of version v, lower-cased: the first entry of
  // that version with a check; nullopt when none.
  std::optional<std::string> checkFor(int v) const;
};

// A parked team: its record, its local status and since when (Unix seconds).
struct DormantTeam {
  TeamInfo team;
  std::string status;
  int64_t since = 0;
};

// A project named by a pending invitation.
struct TeamInviteProject {
  std::string projectID;
  std::string name;
};

// A pending invitation to a team.
struct TeamInvite {
  std::string teamID;
  std::string name;
  std::string ownerEmail;
  std::string invitedAt;
  std::string orgID;
  std::vector<TeamInviteProject> projects;
};

// The team-state lock: one read-write lock over the known team list and the
// dormant records, and the "received" flag (the envelope infos were stored;
// with a known team it makes the user an active member). The team state
// takes it around every read (shared) and change (exclusive); the team keys
// take it exclusive to change key versions and verifiers in place. Lives in
// the run's services object.
struct TeamStateLock {
  std::shared_mutex mu;
  bool received = false;  // guarded by mu
};
TeamStateLock& teamStateLock();

// The team project a folder is mapped to.
struct TeamProjectRef {
  std::string teamID;
  std::string teamProjectID;
};

// What became of a record handed to the team: shared now, queued in the
// project's outbox for a later attempt, or neither with a reason code and a
// message for the user. All empty when the folder belongs to no team.
struct TeamShareResult {
  bool shared = false;
  bool queued = false;
  std::string reason;
  std::string message;
};

// The policy record of a team project descriptor ("policy"), the fields the
// project write policy, the review level and the audit upload read.
struct Policy45 {
  std::vector<std::string> ProtectedPaths;  // "protected_paths"
  struct DataExclusionRule {
    bool Enabled = false;               // "enabled"
    std::vector<std::string> Patterns;  // "patterns"
    std::vector<std::string> Allow;     // "allow"
    int MaxCSVMB = 0;                   // "max_csv_mb"
  } DataExclusion;                      // "data_exclusion"
  std::string ReviewRequired;           // "review_required": none, plan, write, commit
  bool AuditUpload = false;             // "audit_upload"
};

// The large-file policy of a team project descriptor ("lfs").
struct LfsPolicy44 {
  bool enabled = false;
  std::vector<std::string> lockable_patterns;  // matched against project paths
};

// The repository of a team project descriptor ("repository"): for a Perforce
// project `url` is the server address, `path` the depot path.
struct ProjectRepo {
  std::string provider;  // "github", "gitlab", "perforce", "shared-folder", ...
  std::string url;
  std::string path;
  std::string stream;
  std::string default_branch;
  std::string clone_url;
};

// A project the organisation adopted for a team: its registry descriptor
// (every field down to `policy`) and, as a row of the assigned list, where it
// came from and its state on this machine (the last four fields; a bare
// descriptor leaves them empty). teamrt/assigned.h reads and writes the JSON
// form (keys are the field names; registry_id is "registry_project_id").
struct AppProject43 {
  std::string team_id;
  std::string team_name;
  std::string project_id;
  std::string name;
  std::string initials;
  std::string colour;
  bool assigned = false;  // assigned to this machine's person
  bool manager = false;   // this machine's person manages it
  std::string manager_user_id;
  std::vector<std::string> members;  // user ids it is assigned to
  bool everyone = false;             // assigned to every member of the team
  ProjectRepo repository;
  nlohmann::json planning;  // free-form ("source", "provider_type"); null: absent
  nlohmann::json slack = nlohmann::json::object();  // free-form, passed on unread
  std::string registry_id;                          // the registry project id, when it has one
  bool shared = false;                              // more than one team adopted it
  std::vector<TeamProjectShare> shared_with;
  std::optional<LfsPolicy44> lfs;
  // The repository folders the team works on, as relative prefixes such as
  // "backend/"; empty: the whole repository.
  std::vector<std::string> paths;
  std::optional<Policy45> policy;
  std::string source;      // "site" (the team list) or "hub" (a company hub)
  std::string state;       // "joined", "to_clone" or "available"
  std::string path_local;  // the project's folder on this machine, "" when none
  bool needs_folder = false;
};

// A project of a team this machine knows, with its folders: the team
// project's local path and the folder saved for it (either may be empty).
struct TeamRegistryProject {
  std::string teamID;
  std::string projectID;
  std::string localPath;
  std::string savedFolder;
  // The local path, else the saved folder, whichever is first not blank.
  std::string folder() const;
};

// A team's record in the team servers file "team_servers.json": its company
// hub (the JSON keys are the field names).
struct TeamServer {
  std::string team_id;
  std::string mode;      // "hub"; records of another mode are not kept
  std::string web_url;   // the hub's https address without path
  std::string nats_url;  // the hub's realtime address ("tls://…")
  std::string hub_id;    // the server key of the team's realtime link
  std::string name;
  std::string org_id;
  std::string org_email;
  std::string public_key;  // the hub's Ed25519 key, 64 lower-case hex digits
  std::string fingerprint;
  std::string saved_at;
};

// A hub call's answer: the body the hub returned.
struct HubAnswer {
  std::string body;
};

// The team link's refusal of a write while the link is down: the fields of
// the team-lock refusal object ("code" is "team_lock_unavailable", with
// "error", "message", "retry_after_seconds" as the team gives them). The
// answer an agent reads is the object as one line of JSON (text()); a REST
// answer takes its fields (web::writeToolResult).
struct TeamWriteRefusal {
  nlohmann::json fields;
  std::string text() const { return fields.dump(); }
};

// The answer of one cooperative team lock request. held: the lock is this
// person's now (holder names them); not held: holder is the colleague the
// lock service names and expiry the lock's end (RFC 3339). A transport
// failure gives error (held false).
struct TeamLockTry {
  bool held = false;
  std::string holder;
  std::string expiry;
  std::string error;
};

// A parked team that holds a folder: its label and local status.
struct TeamInactive {
  std::string label;
  std::string status;
};

struct TeamServices {
  // The first known team project whose local folder is the same physical
  // folder as root.
  std::function<std::optional<TeamProjectRef>(const std::string& root)> teamProjectForRoot;
  std::function<std::optional<TeamInfo>(const std::string& teamID)> teamByID;
  // Copies of the known teams in list order (under the team-state read lock).
  std::function<std::vector<TeamInfo>()> knownTeams;
  // The parked teams in a stable order.
  std::function<std::vector<DormantTeam>()> dormantTeams;
  // The known team with that id, else the dormant one.
  std::function<std::optional<TeamInfo>(const std::string& teamID)> teamInfoAnywhere;
  // Copies of the pending invitations.
  std::function<std::vector<TeamInvite>()> knownInvites;
  // Adds the team to (true) or removes it from (false) the teams waiting for
  // a key turn.
  std::function<void(const std::string& teamID, bool needs)> markTeamNeedsRotation;
  // Applies edit, in place, to every known record with that team id and to
  // the dormant record of that id. The caller holds teamStateLock() for
  // writing (the member must not lock it again).
  std::function<void(const std::string& teamID, const std::function<void(TeamInfo&)>& edit)>
      editTeamRecordsLocked;
  // Team project id → local folder, for the team's projects with a folder on
  // this machine (their own path, else the saved folder mapping).
  std::function<std::map<std::string, std::string>(const std::string& teamID)> teamProjectRootsFor;
  // Whether the author is an active owner or admin of the team.
  std::function<bool(const std::string& teamID, const std::string& author)> teamAuthorIsAdmin;
  // The first member not removed whose e-mail or user id is the identity.
  std::function<std::optional<TeamMember>(const std::string& teamID, const std::string& identity)>
      teamMemberFor;
  std::function<void(const std::string& teamID, const std::string& teamProjectID,
                     const std::string& name)>
      setTeamProjectName;
  std::function<void(const std::string& teamProjectID, const std::string& folder)>
      setTeamProjectPath;
  std::function<void()> teamSyncNow;
  // Refreshes the agents' block of a root and connects its AI tools; force
  // skips the per-root pause.
  std::function<void(const std::string& root, bool force)> connectAutoProject;
  // The team project the automatic folder mapping is about to link to root
  // (a team project without a local folder whose registered project matches
  // it uniquely).
  std::function<std::optional<TeamProjectRef>(const std::string& root)> teamPendingMapForRoot;
  // A parked team one of whose projects has this folder: its name (its id
  // when it has none) and its local status.
  std::function<std::optional<TeamInactive>(const std::string& root)> teamInactiveForRoot;
  // Makes the automatic mapping of team projects to folders run now.
  std::function<void()> teamKickAutoMap;
  // teamProjectRootsFor, falling back to the saved folders of a parked team.
  std::function<std::map<std::string, std::string>(const std::string& teamID)> teamProjectRootsAny;
  std::function<std::string()> userHomeDir;
  // Seals the payload as a team event of that kind (the kinds the team
  // event log applies: "journal", "memory", "note", "note_delete", "task",
  // "chat", ...) and sends or queues it; the team area installs it
  // (team/outbox.h).
  std::function<TeamShareResult(const std::string& root, const std::string& kind,
                                const nlohmann::ordered_json& payload)>
      publishTeamEvent;
  // The refusal of a write to the local folder of a team project whose team
  // link is down (the team-lock refusal object); nullopt when the write may
  // go on, always for a folder of no team.
  std::function<std::optional<TeamWriteRefusal>(const std::string& root)> teamWriteGate;
  // The rows of the assigned list as they are cached now, whatever their age
  // (never a collection): what the write policy, the audit record and the
  // large-file gate read.
  std::function<std::vector<AppProject43>()> p43List;
  // The assigned project with exactly these ids (the team area collects the
  // list afresh for it).
  std::function<std::optional<AppProject43>(const std::string& teamID,
                                            const std::string& projectID)>
      p43Find;
  // Every project of every team this machine knows, teams and projects in
  // registry order (read under the team registry's read lock).
  std::function<std::vector<TeamRegistryProject>()> teamRegistryProjects;
  // The team's server record, when it has one.
  std::function<std::optional<TeamServer>(const std::string& teamID)> teamServerOf;
  // One call to the team's company hub over HTTPS with the hub token: method,
  // path below the hub's web address, JSON body; an error for a failed call
  // (no answer or a status other than 2xx).
  std::function<Result<HubAnswer>(const std::string& teamID, const std::string& method,
                                  const std::string& path, const std::string& jsonBody)>
      hubCall;
  // The refusal of a write outside the folders the project's team works on
  // ("⛔ [outside_team_paths] …"), or "" when the path may be written.
  std::function<std::string(const std::string& root, const std::string& rel)> teamScopeRefusal;
  // True when the root is a team project's folder and its team's lock service
  // is reachable now.
  std::function<bool(const std::string& root)> teamLockingActive;
  // One "acquire" of the cooperative team lock on a path (or a lock key).
  std::function<TeamLockTry(const std::string& root, const std::string& pathOrKey)> teamTryLock;
  // Forgets the local note of the own lock and sends one "release".
  std::function<Status(const std::string& root, const std::string& pathOrKey)> teamReleaseMyLock;
  // Releases the own lock after a write: at once, or a few seconds later
  // while a folder-sync tool uploads the file. Never blocks the caller.
  std::function<void(const std::string& root, const std::string& rel)> teamReleaseAfterWrite;
  // The share mode of the known team project whose folder is root (its own
  // mode, else its team's), nullopt for a folder of no known team (the data
  // folder's decision reads it when settings.json names no mode).
  std::function<std::optional<std::string>(const std::string& root)> teamShareModeForRoot;
};

// Installs the table; empty members keep their least forms.
void setTeamServices(TeamServices s);
// The table as set (empty members included), for an owner that fills its
// own members and keeps the others.
TeamServices teamServicesTable();

std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root);
std::optional<TeamInfo> teamByID(const std::string& teamID);
// The team state's members; least forms: no team is known, nothing is
// dormant or invited, no folder is mapped, a rotation mark goes nowhere.
std::vector<TeamInfo> knownTeams();
std::vector<DormantTeam> dormantTeams();
std::optional<TeamInfo> teamInfoAnywhere(const std::string& teamID);
std::vector<TeamInvite> knownInvites();
void markTeamNeedsRotation(const std::string& teamID, bool needs);
// Changes the known and dormant records of a team in place, under the
// team-state write lock (taken here).
void editTeamRecords(const std::string& teamID, const std::function<void(TeamInfo&)>& edit);
std::map<std::string, std::string> teamProjectRootsFor(const std::string& teamID);
// True when the first member of the known team whose status is not "removed"
// and whose e-mail or user id equals the author (both trimmed, compared in
// lower case) has the role "owner" or "admin"; false for an unknown team, an
// empty team id or author, or no such member.
bool teamAuthorIsAdmin(const std::string& teamID, const std::string& author);
// That member (same match), or nullopt.
std::optional<TeamMember> teamMemberFor(const std::string& teamID, const std::string& identity);
void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name);
void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder);
void teamSyncNow();
// Least forms: nothing pending, no parked team holds the folder, the kick
// does nothing, and the parked fall-back is teamProjectRootsFor.
std::optional<TeamProjectRef> teamPendingMapForRoot(const std::string& root);
std::optional<TeamInactive> teamInactiveForRoot(const std::string& root);
void teamKickAutoMap();
std::map<std::string, std::string> teamProjectRootsAny(const std::string& teamID);
void connectAutoProject(const std::string& root, bool force);
// The home folder of the person the daemon works for.
std::string userHomeDir();
// Publishes a record of the project memory to the folder's team.
TeamShareResult publishTeamEvent(const std::string& root, const std::string& kind,
                                 const nlohmann::ordered_json& payload);
// Logs "<step>: <message> (<reason>)" for a record that was neither shared nor
// queued; nothing for one shared, queued or of no team. For a publish that
// follows a change already saved, whose caller has nobody to tell.
void logIfUnshared(std::string_view step, const TeamShareResult& r);
// The team write gate of a project root: the refusal, or nullopt.
std::optional<TeamWriteRefusal> teamWriteGate(const std::string& root);
// The team projects assigned to this user (empty while no team is known).
std::vector<AppProject43> p43List();
// The assigned project with exactly these ids, or nullopt.
std::optional<AppProject43> p43Find(const std::string& teamID, const std::string& projectID);

// The projects of the teams this machine knows (empty while none is known).
std::vector<TeamRegistryProject> teamRegistryProjects();
// The team's server record, or nullopt.
std::optional<TeamServer> teamServerOf(const std::string& teamID);
// A call to the team's company hub.
Result<HubAnswer> hubCall(const std::string& teamID, const std::string& method,
                          const std::string& path, const std::string& jsonBody);

// The team scope gate of a write: the refusal text, or "".
std::string teamScopeRefusal(const std::string& root, const std::string& rel);
// Whether the cooperative team lock applies to writes under the root.
bool teamLockingActive(const std::string& root);
// Takes the cooperative team lock on a path; without a team: held by
// teamAuthorIdentity().
TeamLockTry teamTryLock(const std::string& root, const std::string& pathOrKey);
// Releases the own cooperative lock on a path.
Status teamReleaseMyLock(const std::string& root, const std::string& pathOrKey);
// Hands the own lock on a written path back (see the table member).
void teamReleaseAfterWrite(const std::string& root, const std::string& rel);
// The share mode of the root's team project; least form: nullopt.
std::optional<std::string> teamShareModeForRoot(const std::string& root);

// "⛔ <holder> is editing <file> right now — wait until they release the
// lock<teamLockUntilNote(expiry)> (cooperative team lock)."
std::string coopLockRefusal(std::string_view holder, std::string_view file,
                            std::string_view expiry);

// " — if their machine has gone quiet the lock lapses by HH:MM:SS UTC" for
// an RFC 3339 expiry (the time of day in UTC); "" for any other text.
std::string teamLockUntilNote(std::string_view expiry);

// A command's error output cleaned for display: every occurrence of the
// secret (when not empty) becomes "••••", the user information of every
// http:// or https:// address is removed (any letter case), the text is
// trimmed, only its last 6 lines are kept, and of those at most the last 800
// bytes.
std::string p43Scrub(std::string_view text, std::string_view secret);

}  // namespace zv::projects
