// The team state: what this machine knows of the teams of the person who
// works on it. The known team list (sorted by name, byte order), the pending
// invitations, the folder map (team project id → local folder, kept in the
// state file "zorvane.teampaths"), the dormant table (team id → parked
// record), the rotation flags and the "received" flag, all guarded by the
// run's one read-write team-state lock (projects::teamStateLock()); the
// reactivated queue, the presence table and the automatic-mapping table
// have small locks of their own.
//
// The state starts empty at every start; a team list handed to
// setTeamsFromMine replaces the known list as a whole, parks the teams it no
// longer lists as dormant, revives the ones that come back, saves the folder
// map, registers the mapped folders as projects, writes each project's share
// mode into its settings and maps unmapped team projects to the one local
// project whose id's slug equals the team project id.
//
// Folders are compared by the one path rule (samePhysicalPath: links
// resolved, "\" read as "/", letter case significant).
//
// Thread-safety: every function is safe from any thread. Readers take the
// lock shared and return copies; changes take it exclusive. Functions named
// ...Locked run while their caller holds the lock exclusive. Nothing is
// written to disk or sent while the lock is held (log lines excepted); the
// queue locks are taken inside it, the presence and auto-map locks alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/teamstub.h"

namespace zv::teamrt {

using projects::DormantTeam;
using projects::TeamInfo;
using projects::TeamInvite;
using projects::TeamMember;
using projects::TeamProject;
using projects::TeamProjectRef;

// The run's state (in the services object); the caller holds teamStateLock().
struct TeamState {
  std::vector<TeamInfo> known;
  std::vector<TeamInvite> invites;
  std::map<std::string, std::string> paths;  // the folder map
  std::map<std::string, DormantTeam> dormant;
  std::set<std::string> rotation;
};
TeamState& teamStateLocked();

// What the team state needs of the layers above it; empty members do nothing.
struct TeamRuntimeHooks {
  // Starts indexing the projects new to this process.
  std::function<void()> bootstrapNewProjects;
};
void setTeamRuntimeHooks(TeamRuntimeHooks h);
TeamRuntimeHooks teamRuntimeHooks();

// ---- Known teams, members and roles ----------------------------------------

std::vector<TeamInfo> knownTeams();
std::vector<TeamInvite> knownInvites();
std::optional<TeamInfo> teamByID(const std::string& teamID);
// A team list arrived since start and named at least one team.
bool isActiveTeamMember();
// The person's role in the known team is exactly "owner" or "admin".
bool teamIsAdmin(const std::string& teamID);
// The first member not "removed" whose e-mail or user id (trimmed, lower
// case) equals the author (trimmed, lower case) decides: role exactly
// "owner" or "admin". False for an unknown team or an empty id or author.
bool teamAuthorIsAdmin(const std::string& teamID, const std::string& author);
// That member, or nullopt.
std::optional<TeamMember> teamMemberFor(const std::string& teamID, const std::string& identity);
// The known team's role, else the dormant record's, else "".
std::string teamRoleAnywhere(const std::string& teamID);
// The known team, else the dormant one.
std::optional<TeamInfo> teamInfoAnywhere(const std::string& teamID);
// The signed-in person's e-mail, else the account e-mail (both trimmed and
// lower-cased), else the account user id ("0" when none is known).
std::string teamAuthorIdentity();
// "<id>/<role>/<key version>[<project id>,...];" per known team.
std::string teamSignatureLocked();
void markTeamNeedsRotation(const std::string& teamID, bool on);
bool teamNeedsRotation(const std::string& teamID);
// Applies edit to every known record with that id and to its dormant record.
void editTeamRecordsLocked(const std::string& teamID, const std::function<void(TeamInfo&)>& edit);

// The presence window: an identity seen within it is online.
inline constexpr std::chrono::seconds kPresenceWindow{180};
// Records now (the team wall clock, team::teamWallNow) as the time the
// lower-cased identity was seen in the team; nothing for an empty argument.
void noteTeamPresence(const std::string& teamID, const std::string& identity);
// The identities of the team seen strictly after now minus the window.
std::set<std::string> teamOnlineAuthors(const std::string& teamID);
// A copy with `Online` filled: seen lately, else (while the team transport
// says the team is reachable) the person's own row.
std::vector<TeamMember> withOnline(const std::string& teamID, std::vector<TeamMember> members);

// ---- Team list replacement and dormant teams -------------------------------

// Replaces the known list and the invitations, parks the teams no longer
// listed, then (outside the lock) saves the folder map, registers the shared
// projects, applies share modes, starts "team-auto-map" and republishes the
// revived teams. True when the signature changed.
bool setTeamsFromMine(std::vector<TeamInfo> teams, std::vector<TeamInvite> invites);
// Writes the team's dormant record ("closed" is never replaced by "removed";
// the time is kept while the status stays) and clears its rotation flag.
void parkTeamDormantLocked(const std::string& status, TeamInfo team);
// The dormant records sorted by team name (byte order).
std::vector<DormantTeam> dormantTeams();
// Removes the team from the known list and parks it with that status.
void dropTeamLocally(const std::string& teamID, const std::string& status);
// Sets the known team's share mode; its projects follow (shareModeRule).
void setTeamShareMode(const std::string& teamID, const std::string& mode);
// The rule by which a team's projects follow its new mode `mode` (old `was`).
void shareModeRule(TeamInfo& team, const std::string& mode, const std::string& was);
// One team of the account service's team list.
struct TeamHeartbeatEntry {
  std::string teamID, name, role;
  int keyVersion = 0;
  std::vector<std::string> projects;  // team project ids
  std::string shareMode;
  std::vector<projects::TeamKeyCheck> keyChecks;
  std::string orgID;
  bool rotationPending = false;
};
// The replacement from the account service's list alone (takes the lock;
// keeps owner, members, policy and the projects' local fields of the
// previous record; sets the "received" flag; leaves the invitations).
bool setTeamsFromHeartbeatLocked(const std::vector<TeamHeartbeatEntry>& entries);
// The same with what follows it outside the lock is the account feed's
// (teamrt/testing/seams.h while this build has no feed).
void noteTeamParkedUnexplainedLocked(const std::string& teamID);
// Empties that queue; starts "team-why-parked" for its ids, which refreshes
// the team list (refreshTeamsFromServer) and logs the failure.
void askServerWhyParked();
void noteTeamReactivatedLocked(const std::string& teamID);
// Empties the reactivated queue; starts "team-resume-republish" for its ids.
void republishReactivated();
// RFC 3339 UTC in whole seconds ("2025-03-01T09:30:00Z") of a Unix time.
std::string dormantSinceText(int64_t unixSeconds);

// ---- Team project folders ---------------------------------------------------

// "zorvane.teampaths".
std::string teamPathsFileName();
// Reads the folder map once at start. A file that is not a JSON object of
// texts leaves the map empty and is set aside as "<name>.corrupt" with one
// log line; a missing one is silent.
void loadTeamPaths();
// Writes the map (keys sorted, two-space indent, mode 0600); on failure logs
// "cannot persist team project paths: <err>" and keeps the map.
void saveTeamPaths();
std::string teamProjectPath(const std::string& teamProjectID);
void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder);
void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name);
std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root);
std::map<std::string, std::string> teamProjectRootsFor(const std::string& teamID);
std::map<std::string, std::string> teamProjectRootsAny(const std::string& teamID);
// The share mode of the root's team project (its own, else its team's).
std::optional<std::string> teamShareModeForRoot(const std::string& root);
// Registers every mapped folder that exists and no project holds yet.
void ensureSharedProjectsRegistered();
bool isTeamSharedProjectID(const std::string& projectID);

struct SharedProjectRow {
  std::string teamID, teamName, role, projectID, name, path;
  bool hasPath = false, hasKey = false, registered = false;
};
std::vector<SharedProjectRow> sharedProjectRows();

// ---- Automatic mapping and share modes --------------------------------------

std::string teamProjectSlug(std::string_view text);
// One mapping pass over every unmapped team project.
void autoMapTeamProjects();
// A pass through the coalescing kick loop "team-auto-map".
void teamKickAutoMap();
bool teamHasUnmappedProject();
std::optional<TeamProjectRef> teamPendingMapForRoot(const std::string& root);
std::optional<projects::TeamInactive> teamInactiveForRoot(const std::string& root);
bool teamAutoMapBlocked(const std::string& teamProjectID);
// settled: never tried again this run; else the back-off grows 30 s, doubling,
// capped at 900 s.
void noteTeamAutoMapResult(const std::string& teamProjectID, bool settled);
// Writes each mapped project's share mode into its settings where it differs.
void applyTeamShareModes();

// ---- Team service calls and agent sharing -----------------------------------

// GET "/team/members?team_id=…"; the list through withOnline.
Result<std::vector<TeamMember>> fetchTeamMembers(const std::string& teamID);
// POST "/device/pubkey" with this machine's public key (signed-in accounts).
void registerDevicePubKey();
// The person turned agent sharing on (the "share_agents" preference).
bool shareAgentsOn();
// The test-only program's fixture may turn it on as well.
void setFixtureSharesAgents(bool on);

}  // namespace zv::teamrt
