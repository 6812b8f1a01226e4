// An in-memory team state for tests: known and dormant teams, invitations,
// the teams waiting for a key turn, the folders of team projects (by which a
// folder finds its team project), pending mappings and parked folders, behind
// the team-state lock of the run (projects::teamStateLock). install() puts
// its readers into the run's team services table (a test's own services
// object), the way the real team state does.
//
// Thread-safety: the members are read and changed under the team-state lock
// (shared for reads, exclusive for changes), from any thread; install() on
// the test's main thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "projects/teamstub.h"

namespace zv::projects::testing {

class FakeTeamState {
 public:
  // Changes, under the exclusive lock.
  void addKnown(TeamInfo t) {
    std::unique_lock lk(teamStateLock().mu);
    known_.push_back(std::move(t));
  }
  void addDormant(TeamInfo t, std::string status = "paused", int64_t since = 0) {
    std::unique_lock lk(teamStateLock().mu);
    dormant_.push_back({std::move(t), std::move(status), since});
  }
  void addInvite(TeamInvite i) {
    std::unique_lock lk(teamStateLock().mu);
    invites_.push_back(std::move(i));
  }
  void setFolder(const std::string& teamID, const std::string& projectID,
                 const std::string& folder) {
    std::unique_lock lk(teamStateLock().mu);
    folders_[teamID][projectID] = folder;
  }
  // The automatic mapping is about to link root to that team project.
  void setPending(const std::string& root, const std::string& teamID,
                  const std::string& projectID) {
    std::unique_lock lk(teamStateLock().mu);
    pending_[platform::pathKey(root)] = {teamID, projectID};
  }
  // A parked team holds root.
  void setInactive(const std::string& root, const std::string& label, const std::string& status) {
    std::unique_lock lk(teamStateLock().mu);
    inactive_[platform::pathKey(root)] = {label, status};
  }
  // Replaces the known record of a team (by id).
  void updateKnown(const TeamInfo& t) {
    std::unique_lock lk(teamStateLock().mu);
    for (TeamInfo& k : known_)
      if (k.teamID == t.teamID) k = t;
  }
  int autoMapKicks() {
    std::shared_lock lk(teamStateLock().mu);
    return kicks_;
  }
  std::vector<TeamInfo> dormantRecords() {
    std::shared_lock lk(teamStateLock().mu);
    std::vector<TeamInfo> out;
    for (const DormantTeam& d : dormant_)
      out.push_back(d.team);
    return out;
  }
  bool needsRotation(const std::string& teamID) {
    std::shared_lock lk(teamStateLock().mu);
    return rotation_.count(teamID) > 0;
  }

  // Puts the readers into the run's table, keeping members others set.
  void install() {
    TeamServices ts = teamServicesTable();
    ts.teamProjectForRoot = [this](const std::string& root) -> std::optional<TeamProjectRef> {
      std::shared_lock lk(teamStateLock().mu);
      const std::string key = platform::pathKey(root);
      for (const TeamInfo& t : known_) {
        auto it = folders_.find(t.teamID);
        if (it == folders_.end()) continue;
        for (const auto& [project, folder] : it->second)
          if (platform::pathKey(folder) == key) return TeamProjectRef{t.teamID, project};
      }
      return std::nullopt;
    };
    ts.teamPendingMapForRoot = [this](const std::string& root) -> std::optional<TeamProjectRef> {
      std::shared_lock lk(teamStateLock().mu);
      auto it = pending_.find(platform::pathKey(root));
      if (it == pending_.end()) return std::nullopt;
      return it->second;
    };
    ts.teamInactiveForRoot = [this](const std::string& root) -> std::optional<TeamInactive> {
      std::shared_lock lk(teamStateLock().mu);
      auto it = inactive_.find(platform::pathKey(root));
      if (it == inactive_.end()) return std::nullopt;
      return it->second;
    };
    ts.teamKickAutoMap = [this] {
      std::unique_lock lk(teamStateLock().mu);
      ++kicks_;
    };
    ts.knownTeams = [this] {
      std::shared_lock lk(teamStateLock().mu);
      return known_;
    };
    ts.teamByID = [this](const std::string& id) -> std::optional<TeamInfo> {
      std::shared_lock lk(teamStateLock().mu);
      for (const TeamInfo& t : known_)
        if (t.teamID == id) return t;
      return std::nullopt;
    };
    ts.dormantTeams = [this] {
      std::shared_lock lk(teamStateLock().mu);
      return dormant_;
    };
    ts.teamInfoAnywhere = [this](const std::string& id) -> std::optional<TeamInfo> {
      std::shared_lock lk(teamStateLock().mu);
      for (const TeamInfo& t : known_)
        if (t.teamID == id) return t;
      for (const DormantTeam& d : dormant_)
        if (d.team.teamID == id) return d.team;
      return std::nullopt;
    };
    ts.knownInvites = [this] {
      std::shared_lock lk(teamStateLock().mu);
      return invites_;
    };
    ts.markTeamNeedsRotation = [this](const std::string& id, bool needs) {
      std::unique_lock lk(teamStateLock().mu);
      if (needs) {
        rotation_.insert(id);
      } else {
        rotation_.erase(id);
      }
    };
    ts.editTeamRecordsLocked = [this](const std::string& id,
                                      const std::function<void(TeamInfo&)>& edit) {
      for (TeamInfo& t : known_)
        if (t.teamID == id) edit(t);
      for (DormantTeam& d : dormant_)
        if (d.team.teamID == id) edit(d.team);
    };
    ts.teamProjectRootsFor = [this](const std::string& id) {
      std::shared_lock lk(teamStateLock().mu);
      auto it = folders_.find(id);
      return it == folders_.end() ? std::map<std::string, std::string>{} : it->second;
    };
    setTeamServices(std::move(ts));
  }

 private:
  std::vector<TeamInfo> known_;
  std::vector<DormantTeam> dormant_;
  std::vector<TeamInvite> invites_;
  std::set<std::string> rotation_;
  std::map<std::string, std::map<std::string, std::string>> folders_;
  std::map<std::string, TeamProjectRef> pending_;
  std::map<std::string, TeamInactive> inactive_;
  int kicks_ = 0;
};

}  // namespace zv::projects::testing
