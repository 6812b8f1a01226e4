// Team claims: on a team project every claimed path of a local claim is also
// taken as a key on the team lock service, and the claims of the other
// machines are read back out of the service's lock snapshot. Nothing of this
// runs unless team locking is active for the root
// (projects::teamLockingActive).
//
// Key of a claimed path: ".zorvane-claims/" + machine slug + "/" + claim id +
// "/" + the path in its claim normal form, the whole project "/" written
// "_project_" (folders keep their "/", patterns are written as they are). The
// machine slug is the host name lower-cased, every run of characters outside
// a-z, 0-9, "_" and "-" made one "-", leading and trailing "-" cut, "machine"
// when nothing is left, then its first 40 bytes.
//
// What the claims need of the team transport beyond projects::teamstub.h is
// one table of replaceable function values (ClaimTeamServices): the lock
// snapshot of a team project (absent until a transport installs it: no team
// claims are read) and the account user id of this person ("0" when unset).
// Taking and releasing keys go through projects::teamTryLock and
// projects::teamReleaseMyLock; the host name is claimsHostName and the clock
// claimsNow (claims.h).
//
// Snapshot cache (claimTeamCacheLock): one entry per team project (team id
// "|" team project id), its rows and when they were fetched. Readers that do
// not ask fresh share an entry younger than 5 seconds; a fresh reader always
// calls the snapshot. A failing snapshot gives no rows and leaves the cache as
// it was. The cache lives for the run; entries are replaced, never removed.
// The services table and the cache belong to the run's services object
// (projects/services.h): a test that installs its own starts with neither.
//
// installClaimTeamHooks fills the claims' ClaimTeamHooks table with these
// functions and with the edit warning and disk-change notice of
// claimnotice.h.
//
// Thread-safety: every function may be called from any thread. The services
// table and the snapshot cache have a mutex each, never held while a team
// call runs; claimsLock is never held during a team call either (claim ids
// are copied out first). Releases run as background tasks
// ("claims-team-release", one per root and call) that the caller never waits
// for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "writes/claims.h"

namespace zv::writes {

inline constexpr std::string_view kClaimKeyPrefix = ".zorvane-claims/";
inline constexpr std::string_view kClaimKeyWholeProject = "_project_";
inline constexpr size_t kClaimSlugMaxBytes = 40;
// How long a snapshot is shared by readers that do not ask fresh.
inline constexpr std::chrono::seconds kClaimTeamCacheTTL{5};

// One lock of a team project as the team lock service lists it (times as
// RFC 3339 texts).
struct RtLockSnapshotRow {
  std::string Path;
  std::string HolderUserID;
  std::string HolderEmail;
  std::string Since;
  std::string ExpiresAt;
};

struct ClaimTeamServices {
  // The current locks of a team project; absent while no team transport is
  // installed.
  std::function<Result<std::vector<RtLockSnapshotRow>>(const std::string& teamID,
                                                       const std::string& teamProjectID)>
      lockSnapshot;
  // The decimal user id by which the team service knows this person.
  std::function<std::string()> accountUserID;
};

// Installs the table (empty members keep their least forms) and empties the
// snapshot cache.
void setClaimTeamServices(ClaimTeamServices s);

// The slug of a host name, and of this machine's (claimsHostName).
std::string claimMachineSlugOf(std::string_view hostName);
std::string claimMachineSlug();

// The team key of one claimed path (normal form) of a claim.
std::string claimTeamKey(std::string_view slug, std::string_view claimID, std::string_view path);

// A team key read back: machine slug, claim id and path ("_project_" read as
// "/"); nullopt for any key that is not a claim key.
struct ClaimTeamKeyParts {
  std::string machine;
  std::string claimID;
  std::string path;
};
std::optional<ClaimTeamKeyParts> parseClaimTeamKey(std::string_view key);

// The team step of a claim's creation: takes one key per path in order and
// returns the keys held by this caller (a refused or failed key is skipped).
// Nothing when team locking is not active for the claim's root.
std::vector<std::string> claimTeamPublish(const FileClaim& claim);

// Starts one "claims-team-release" task per root with keys, which releases
// them in order; answers are ignored.
void claimTeamRelease(const std::map<std::string, std::vector<std::string>>& keysByRoot);

// The snapshot rows of the root's team project (no rows when no snapshot is
// installed, team locking is not active or the root is no team project).
std::vector<RtLockSnapshotRow> claimTeamRows(const std::string& root, bool fresh);

// The claims of other machines and persons on the root's team project, in
// the order of their first row, source "team".
std::vector<FileClaim> claimTeamClaims(const std::string& root, bool fresh);

// Releases, in this task, the keys of this machine and person whose claim is
// no longer in the claim table (the sweeper runs it once per root and run).
void claimTeamSweepOrphans(const std::string& root);

// Fills the claims' team hooks (setClaimTeamHooks) with the functions above,
// projects::teamLockingActive, claimEditWarningFor and claimWatchNoticeFor.
void installClaimTeamHooks();

}  // namespace zv::writes
