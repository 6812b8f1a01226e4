// An in-memory team state for tests: known and dormant teams, invitations,
// the teams waiting for a key turn and the folders of team projects, behind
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
  bool needsRotation(const std::string& teamID) {
    std::shared_lock lk(teamStateLock().mu);
    return rotation_.count(teamID) > 0;
  }

  void install() {
    TeamServices ts;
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
};

}  // namespace zv::projects::testing
