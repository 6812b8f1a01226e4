#include "teamrt/collab.h"

#include "base/cloud.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "team/lookup.h"
#include "team/runtime.h"
#include "teamrt/locks.h"
#include "teamrt/state.h"
#include "teamrt/writegate.h"
#include "vcs/gitrun.h"
#include "web/request.h"
#include "writes/claimteam.h"
#include "writes/lease.h"

namespace zv::teamrt {

Json collabStatusFor(const std::string& root) {
  std::optional<TeamProjectRef> ref = teamProjectForRoot(root);
  const bool shared = ref.has_value();
  std::optional<TeamInfo> team = shared ? teamByID(ref->teamID) : std::nullopt;
  Json j;
  j["shared"] = shared;
  j["managed"] = shared;
  j["share_mode"] = team ? team->shareMode : "";
  j["team_id"] = shared ? ref->teamID : "";
  j["project_id"] = shared ? ref->teamProjectID : "";
  j["role"] = team ? team->role : "";
  j["has_key"] = shared && team::teamLatestKey(ref->teamID).has_value();
  j["locking"] = teamLockingActive(root);
  const auto& onlineFor = team::teamTransport().onlineFor;
  j["connected"] = shared && onlineFor && onlineFor(ref->teamID);
  j["drive"] = driveKind(root);
  j["has_git"] = vcs::gitIsRepo(root);
  const CloudAnswer cloud = cloudSyncedFolder(root);
  j["cloud_synced"] = cloud.found;
  Json leases = Json::object();
  for (const auto& [path, agent] : writes::fileLeasesForRoot(root))
    leases[path] = agent;
  j["local_locks"] = std::move(leases);
  j["channel"] = shared ? "zorvane" : "";
  if (cloud.found) {
    j["cloud_provider"] = cloud.provider;
    j["cloud_release_delay_seconds"] = teamCloudReleaseDelaySeconds().count();
  }
  return j;
}

bool routeProjectCollab(web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
  if (r.method != "GET") return false;
  for (const AppProject& p : projectsSnapshot()) {
    if (p.ID != a.project) continue;
    writeJSON(w, collabStatusFor(p.Path));
    return true;
  }
  writeErr(w, 404, "project not found");
  return true;
}

Status installTeamLocks(projects::Services& svc) {
  projects::Services::Install into(svc);
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamWriteGate = teamWriteGate;
  ts.teamScopeRefusal = teamScopeRefusal;
  ts.teamLockingActive = teamLockingActive;
  ts.teamTryLock = teamTryLock;
  ts.teamReleaseMyLock = teamReleaseMyLock;
  ts.teamReleaseAfterWrite = teamReleaseAfterWrite;
  projects::setTeamServices(std::move(ts));

  writes::ClaimTeamServices c;
  c.lockSnapshot =
      [](const std::string& teamID,
         const std::string& teamProjectID) -> Result<std::vector<writes::RtLockSnapshotRow>> {
    return teamLockListing(teamID, teamProjectID);
  };
  writes::setClaimTeamServices(std::move(c));

  return web::setProjectRouter("routeProjectCollab", routeProjectCollab);
}

}  // namespace zv::teamrt
