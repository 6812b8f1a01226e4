// Team file locks: the cooperative lock a write into a team project takes
// on its file with the team's lock service, so that other members' agents
// are refused on that file until it is released (a lock not renewed lapses
// on the service by itself). Locks are advisory: the write road refuses,
// nothing here stops a write.
//
// A lock is keyed by team and path on the platform team transport (two
// projects of one team holding the same relative path share one lock); the
// path is relative to the project folder with "/" separators. Paths under
// ".zorvane-claims/" are the claims' keys and never appear in the lock
// lists of this file.
//
// Every call goes through the installed platform team transport
// (team::pfActiveTeam); without one, acquire and release fail with
// kNoTeamMember. The transport keeps and renews the locks it holds.
//
// State of the run (the services object): the lock listing cache, one entry
// per team project for 5 s (an error is cached like rows), the first-seen
// times of listed locks, and the lock generation of each (team id, path),
// raised by every lock taken, which a release made later than its write
// compares (teamrt/writegate.h).
//
// Thread-safety: every function is safe from any thread. The cache lock is
// held only around one lookup or store, never during a transport call; the
// first-seen lock for one whole annotation.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "projects/teamstub.h"
#include "writes/claimteam.h"

namespace zv::teamrt {

// One team lock as the dashboard sees it.
struct TeamLockRow {
  std::string path;
  std::string userID;
  std::string email;
  std::string name;  // the holder's display name from the member list, "" when unknown
  std::string since;
  std::string expiresAt;
};
// {"path","user_id","email","name"?,"since","expires_at"?} in this order.
nlohmann::ordered_json teamLockRowJSON(const TeamLockRow& r);

// The folder's team project as the write doors see it: teamProjectForRoot,
// remembered per folder for one second (resolving every team folder on disk
// for each write would cost more than the write), forgotten at once when the
// team list or a team project's folder changes (forgetWriteRoots).
std::optional<projects::TeamProjectRef> teamProjectOfWriteRoot(const std::string& root);
void forgetWriteRoots();

// Whether the root is a team project whose team the transport reaches now.
bool teamLockingActive(const std::string& root);
// Takes the lock on the path; a folder of no team always succeeds, held by
// the own team identity.
projects::TeamLockTry teamTryLock(const std::string& root, const std::string& path);
// Releases the own lock on the path (nothing for a folder of no team).
Status teamReleaseMyLock(const std::string& root, const std::string& path);

// What one lock call tells: whether this machine holds the lock, else the
// holder's account id (decimal, "" when the service names none) and e-mail,
// and when the lock lapses.
struct PfLockReply {
  bool held = false;
  std::string holderUserID;
  std::string holderEmail;
  std::string expiresAt;
};
// One "acquire" or "release" through the platform team transport; params
// holds "path". The team project id is not passed (locks are keyed by team
// and path).
Status pfRTLockCall(const std::string& teamID, const std::string& teamProjectID,
                    const std::string& op, const nlohmann::json& params, PfLockReply& reply);

// The lock generation of the team's path: how many locks this run took on
// it.
uint64_t teamLockGeneration(const std::string& teamID, const std::string& path);

// The team project's locks for the dashboard, from a 5 s cache.
struct TeamLocksSnapshot {
  std::vector<TeamLockRow> rows;
  bool available = false;  // a lock listing operation is installed
  Status err;
};
TeamLocksSnapshot teamLocksSnapshotCached(const std::string& teamID,
                                          const std::string& teamProjectID);
// The listing's rows with holder names and first-seen times, claims left out.
std::vector<TeamLockRow> teamLocksAnnotate(const std::string& teamID,
                                           const std::string& teamProjectID,
                                           const std::vector<writes::RtLockSnapshotRow>& rows);
// Lower-cased user id and e-mail of each holder → the path of its last row.
std::map<std::string, std::string> teamEditingByIdentity(const std::vector<TeamLockRow>& rows);

// The transport's lock listing in the claims' row form, claim keys included
// (the claims read their own rows out of it); absent without a listing.
Result<std::vector<writes::RtLockSnapshotRow>> teamLockListing(const std::string& teamID,
                                                               const std::string& teamProjectID);

}  // namespace zv::teamrt
