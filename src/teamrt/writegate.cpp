/*
 * Decides whether a write into a team project may go on, and lets go of the file's lock
 * afterwards. Both the pause gate and the path scope first map the folder to its team project and
 * let a folder without one pass. The pause answer comes from the team transport at the moment of
 * the call, while the scope answer comes from the shared assigned-project cache, which a
 * background task refills under that cache's mutex. The release after a write remembers the lock's
 * generation, so that a delayed release can tell whether the lock has since been taken again. The
 * sync status reuses the same pause check for each mapped folder.
 */
#include "teamrt/writegate.h"

#include <algorithm>
#include <utility>

#include "base/account.h"
#include "base/cloud.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "platform/tasks.h"
#include "projects/services.h"
#include "team/outbox.h"
#include "team/runtime.h"
#include "teamrt/locks.h"
#include "teamrt/state.h"
#include "teamrt/syncstate.h"
#include "writes/refusal.h"

namespace zv::teamrt {
namespace {

constexpr std::chrono::seconds kDefaultCloudReleaseDelay{8};

// The path cleaned lexically into its segments; nullopt when it climbs above
// the root.
std::optional<std::vector<std::string_view>> cleanSegments(std::string_view p,
                                                           std::string& slashed) {
  // The returned segments are views into this buffer, so the caller must keep it alive and
  // unchanged while using them; separators are therefore rewritten before any view is taken.
  slashed.assign(p);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string_view> segs;
  std::string_view rest(slashed);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // The climb is judged step by step: "a/../b" gives just "b", but "a/../../b" fails at the
      // second ".." even though a name follows.
      if (segs.empty()) return std::nullopt;
      segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  return segs;
}

// Lets one refresh run at a time: the flag is set under the mutex before the task starts and
// cleared when the listing returns, so callers arriving in between leave at once. The mutex is not
// held during the listing, which needs the cache itself to store its result.
void startScopeRefresh() {
  AssignedCache& c = assignedCache();
  {
    std::lock_guard lk(c.mu);
    if (c.refreshing) return;
    c.refreshing = true;
  }
  goSafe("team-scope-refresh", [] {
    (void)p43List(true);  // stores the collection in the cache
    AssignedCache& cache = assignedCache();
    std::lock_guard lk(cache.mu);
    cache.refreshing = false;
  });
}

}  // namespace

bool teamWritesPausedFor(const std::string& root) {
  if (root.empty()) return false;
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  if (!ref) return false;
  const auto& onlineFor = team::teamTransport().onlineFor;
  // A transport that offers no such query counts as unreachable, so team folders are then paused.
  return !(onlineFor && onlineFor(ref->teamID));
}

nlohmann::ordered_json teamProjectPauseJSON(const TeamProjectPause& p) {
  nlohmann::ordered_json j;
  if (!p.projectID.empty()) j["project_id"] = p.projectID;
  if (!p.name.empty()) j["name"] = p.name;
  j["team_id"] = p.teamID;
  j["team_project_id"] = p.teamProjectID;
  j["paused"] = p.paused;
  return j;
}

TeamWritesPaused teamWritesPausedAll() {
  TeamWritesPaused out;
  const std::vector<AppProject> registered = projectsSnapshot();
  for (const TeamInfo& t : knownTeams()) {
    for (const auto& [tpID, folder] : teamProjectRootsFor(t.teamID)) {
      TeamProjectPause p;
      p.teamID = t.teamID;
      p.teamProjectID = tpID;
      p.paused = teamWritesPausedFor(folder);
      for (const AppProject& a : registered) {
        // Folders are compared as physical paths, so differing spellings of one folder can still
        // match; the first registered project that matches gives its id and name.
        if (samePhysicalPath(a.Path, folder)) {
          p.projectID = a.ID;
          p.name = a.Name;
          break;
        }
      }
      out.any = out.any || p.paused;
      out.projects.push_back(std::move(p));
    }
  }
  std::sort(out.projects.begin(), out.projects.end(),
            [](const TeamProjectPause& a, const TeamProjectPause& b) {
              return std::tie(a.teamID, a.teamProjectID) < std::tie(b.teamID, b.teamProjectID);
            });
  return out;
}

std::optional<projects::TeamWriteRefusal> teamWriteGate(const std::string& root) {
  if (!teamWritesPausedFor(root)) return std::nullopt;
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  // The project is looked up a second time here, so the mapping may have vanished since the check
  // above; the retry time is then asked for an empty team id.
  const int retry = teamSyncRetryAfterFor(ref ? ref->teamID : std::string());
  return projects::TeamWriteRefusal{writes::teamLockRefusalFields(retry)};
}

nlohmann::ordered_json teamSyncStatus() {
  auto timeText = [](SysTime t) { return t == SysTime{} ? std::string() : formatRFC3339(t); };
  const std::map<std::string, TeamSyncLinkState> links = teamSyncLinks();
  nlohmann::ordered_json linkList = nlohmann::ordered_json::array();
  const TeamSyncLinkState* primary = nullptr;
  for (const auto& [key, s] : links) {
    nlohmann::ordered_json l;
    l["server"] = key;
    l["url"] = s.url;
    l["connected"] = s.connected;
    l["since"] = timeText(s.since);
    l["last_ok"] = timeText(s.lastOK);
    linkList.push_back(std::move(l));
  }
  // The top-level fields describe a single link: the one under this key, else the first in key
  // order. The pointer refers into the local map, which must outlive its use below.
  if (auto it = links.find("zorvane"); it != links.end())
    primary = &it->second;
  else if (!links.empty())
    primary = &links.begin()->second;
  TeamWritesPaused paused = teamWritesPausedAll();
  const std::vector<AppProject> registered = projectsSnapshot();
  std::optional<AppProject> active;
  const std::string activeID = globalConfigSnapshot().ActiveProject;
  for (const AppProject& a : registered)
    if (!activeID.empty() && a.ID == activeID) active = a;
  // With no active project configured, or an id that is no longer registered, the first registered
  // project stands in.
  if (!active && !registered.empty()) active = registered.front();

  nlohmann::ordered_json j;
  const auto& online = team::teamTransport().online;
  j["connected"] = online ? online() : false;
  j["since"] = primary ? timeText(primary->since) : "";
  j["last_ok"] = primary ? timeText(primary->lastOK) : "";
  j["url"] = primary ? primary->url : "";
  j["links"] = std::move(linkList);
  j["writes_paused"] = paused.any;
  j["writes_paused_active"] = active ? teamWritesPausedFor(active->Path) : false;
  nlohmann::ordered_json ps = nlohmann::ordered_json::array();
  for (const TeamProjectPause& p : paused.projects)
    ps.push_back(teamProjectPauseJSON(p));
  j["projects"] = std::move(ps);
  nlohmann::ordered_json skipped = nlohmann::ordered_json::object();
  for (const auto& [reason, n] : team::teamSkipCounts())
    skipped[reason] = n;
  j["skipped"] = std::move(skipped);
  return j;
}

std::chrono::seconds teamCloudReleaseDelaySeconds() {
  const int published = accountCloudReleaseDelaySeconds();
  return published >= 1 ? std::chrono::seconds(published) : kDefaultCloudReleaseDelay;
}

CloudReleaseDelay teamCloudReleaseDelay(const std::string& root) {
  Status err;
  const Settings s = loadConfig(root, &err);
  // Unreadable settings or another share mode give a zero delay, meaning immediate release, and
  // the cloud folder check is not run.
  if (!err.isOk() || s.ShareMode != "save") return {};
  const CloudAnswer cloud = cloudSyncedFolder(root);
  if (!cloud.found) return {};
  return {teamCloudReleaseDelaySeconds(), cloud.provider};
}

bool scheduleLockRelease(std::chrono::seconds delay, std::function<void()> action) {
  if (delay <= std::chrono::seconds(0)) {
    action();
    return false;
  }
  goSafe("team-lock-release", [delay, action = std::move(action)] {
    // The result of the wait is ignored, so the action runs even when a stop request ends the wait
    // early.
    platform::waitForStop(platform::thisTaskStopToken(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    action();
  });
  return true;
}

void teamReleaseAfterWrite(const std::string& root, const std::string& rel) {
  const CloudReleaseDelay d = teamCloudReleaseDelay(root);
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  const std::string teamID = ref ? ref->teamID : std::string();
  // Read before the release is scheduled, to mark which holding this write owns. If it is 5 now
  // and another write takes the lock during the delay, the timer finds 6 and leaves the lock
  // alone.
  const uint64_t generation = ref ? teamLockGeneration(teamID, rel) : 0;
  const bool deferred = scheduleLockRelease(d.delay, [root, rel, teamID, generation, d] {
    // Taken again since this write: the later holder releases it.
    if (!teamID.empty() && teamLockGeneration(teamID, rel) != generation) return;
    Status st = teamReleaseMyLock(root, rel);
    if (d.delay.count() == 0) logIfFailed("team lock release after write", st);
  });
  if (deferred)
    logLine("team lock on " + rel + " held " + formatDuration(d.delay) +
            " longer (folder synced by " + d.provider + ")");
}

TeamPathScope teamPathScope(const std::string& root) {
  TeamPathScope out;
  std::optional<TeamProjectRef> ref = teamProjectOfWriteRoot(root);
  if (!ref) return out;
  AssignedCache& c = assignedCache();
  bool stale = false;
  {
    std::lock_guard lk(c.mu);
    // An empty row list counts as stale whatever its age, while an age of exactly 300 s is still
    // fresh. Stale rows are used for this answer anyway; the refresh only helps later calls.
    stale = !c.present || c.rows.empty() || team::teamWallNow() - c.at > kAssignedCacheMaxAge;
    if (auto it = c.byIDs.find({ref->teamID, ref->teamProjectID}); it != c.byIDs.end()) {
      out.folders = c.rows[it->second].paths;
      out.teamName = c.rows[it->second].team_name;
    }
  }
  // Called after the block above because it locks the same mutex itself.
  if (stale) startScopeRefresh();
  return out;
}

bool inTeamPaths(const std::vector<std::string>& folders, const std::string& path) {
  std::string pathBuf, folderBuf;
  std::optional<std::vector<std::string_view>> p = cleanSegments(path, pathBuf);
  if (!p) return false;
  for (const std::string& f : folders) {
    std::optional<std::vector<std::string_view>> fs = cleanSegments(f, folderBuf);
    if (!fs) continue;
    // Whole segments are compared, so "src/app" covers "src/app/x.c" but not "src/apple/x.c". The
    // size test comes first because std::equal would otherwise read past the end of a shorter
    // path.
    if (fs->size() <= p->size() && std::equal(fs->begin(), fs->end(), p->begin())) return true;
  }
  return false;
}

std::string teamScopeRefusal(const std::string& root, const std::string& path) {
  TeamPathScope scope = teamPathScope(root);
  // No known folders means no restriction, so a project without a cached row is not refused here.
  if (scope.folders.empty() || inTeamPaths(scope.folders, path)) return "";
  std::string shown = path;
  std::replace(shown.begin(), shown.end(), '\\', '/');
  std::string joined;
  for (const std::string& f : scope.folders) {
    if (!joined.empty()) joined += ", ";
    joined += f;
  }
  return "\xE2\x9B\x94 [outside_team_paths] " + shown + " is outside the folders of team " +
         (scope.teamName.empty() ? std::string("this team") : scope.teamName) + " (" + joined +
         "): other teams work on the rest of this repository. Nothing was written.";
}

}  // namespace zv::teamrt
