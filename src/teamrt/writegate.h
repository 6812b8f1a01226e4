// The doors of a write into a team project, in the order the write road
// meets them: the write gate (writes are refused, with the team-lock
// refusal object, while the project's team cannot be reached), the path
// scope (a path outside the folders the team works on is refused with
// "⛔ [outside_team_paths] …") and, after a team-locked write, the release
// of the lock, held some seconds longer in a cloud-synced folder of share
// mode "save" so the sync client uploads the file under the lock. Also the
// sync status of the team links (built on request; no route serves it).
//
// Path scope: a path is cleaned lexically ("\" read as "/", "." and ".."
// resolved; a path that climbs above the root is outside) and lies in a
// team folder F when it equals F or begins with F + "/" (byte-wise); a
// folder that cleans to nothing ("/", ".") is the whole repository. The
// team folders come from the assigned-project cache (assignedCache), read
// as it stands; when it is empty or older than 300 s the task
// "team-scope-refresh" fills it anew.
//
// Delayed release: the release runs on a one-shot timer task
// ("team-lock-release") and does nothing when the lock of that team and
// path was taken again meanwhile (its generation moved, teamrt/locks.h):
// the later holder's own release applies.
//
// Thread-safety: every function is safe from any thread. The cache mutex
// is held only to read or store the rows; no lock is held across a
// transport call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "projects/teamstub.h"
#include "teamrt/assigned.h"

namespace zv::teamrt {

inline constexpr std::chrono::seconds kAssignedCacheMaxAge{300};

// Writes to the folder are refused now: it is a team project whose team the
// transport does not reach (teamTransport().onlineFor).
bool teamWritesPausedFor(const std::string& root);

// One team project's pause, for the sync status.
struct TeamProjectPause {
  std::string projectID;  // the registered local project on the folder, "" when none
  std::string name;
  std::string teamID;
  std::string teamProjectID;
  bool paused = false;
};
nlohmann::ordered_json teamProjectPauseJSON(const TeamProjectPause& p);
struct TeamWritesPaused {
  bool any = false;
  std::vector<TeamProjectPause> projects;  // by team id, then team project id
};
TeamWritesPaused teamWritesPausedAll();

// The refusal of a write to a paused folder, retry-after from the sync
// state; nullopt when the write may go on.
std::optional<projects::TeamWriteRefusal> teamWriteGate(const std::string& root);

// {connected, since, last_ok, url, links, writes_paused, writes_paused_active,
//  projects, skipped}.
nlohmann::ordered_json teamSyncStatus();

// The delay a lock is held after a write in a cloud-synced "save" folder:
// the published delay when 1 s or more, else 8 s.
std::chrono::seconds teamCloudReleaseDelaySeconds();
struct CloudReleaseDelay {
  std::chrono::seconds delay{0};  // 0: release at once
  std::string provider;
};
CloudReleaseDelay teamCloudReleaseDelay(const std::string& root);
// Runs the action after the delay on a timer task (true), or at once in
// the caller for no delay (false).
bool scheduleLockRelease(std::chrono::seconds delay, std::function<void()> action);
void teamReleaseAfterWrite(const std::string& root, const std::string& rel);

// The team name and team folders of the folder's team project (none for a
// folder of no team, or no cached row).
struct TeamPathScope {
  std::string teamName;
  std::vector<std::string> folders;
};
TeamPathScope teamPathScope(const std::string& root);
bool inTeamPaths(const std::vector<std::string>& folders, const std::string& path);
// "" when the write may go on.
std::string teamScopeRefusal(const std::string& root, const std::string& path);

}  // namespace zv::teamrt
