// The team state's test environment: a temporary state folder and a services
// object of the test's own (projects::testing::ProjectsEnv), a task group
// the state's background tasks run in (waited for by idle()), a wall clock
// the test moves, no account, and team records made short.
//
// Thread-safety: test-only; construct and destroy on the test's main thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/account.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "platform/tasks.h"
#include "projects/testing/helpers.h"
#include "team/runtime.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "teamrt/state.h"

namespace zv::teamrt::testing {

class TeamEnv {
 public:
  TeamEnv() {
    resetAccount();
    clearProjects();
    team::setTeamWallClock([this] {
      std::lock_guard lk(mu_);
      return now_;
    });
  }
  ~TeamEnv() {
    idle();
    team::setTeamServiceTarget(std::nullopt);
    resetAccount();
    clearProjects();
  }
  // The process-wide project list emptied.
  static void clearProjects() {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  projects::testing::ProjectsEnv& projects() { return env_; }
  std::string makeRoot(const std::string& name) { return env_.makeRoot(name); }
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  void setNow(SysTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  SysTime now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Waits (bounded) until the state's background tasks ended.
  bool idle() { return tasks_.waitIdle(std::chrono::seconds(60)); }

 private:
  projects::testing::ProjectsEnv env_;
  platform::TaskGroup tasks_{"teamrt-test"};
  platform::TaskGroup::Install installTasks_{tasks_};
  std::mutex mu_;
  SysTime now_ = fromUnixSeconds(1740821400);  // 2025-03-01T09:30:00Z
};

inline TeamMember member(std::string userID, std::string email, std::string role,
                         std::string status = "active") {
  TeamMember m;
  m.UserID = std::move(userID);
  m.Email = std::move(email);
  m.Role = std::move(role);
  m.Status = std::move(status);
  return m;
}

inline TeamProject project(std::string id, std::string path = {}, std::string mode = {}) {
  TeamProject p;
  p.projectID = id;
  p.name = std::move(id);
  p.pathLocal = std::move(path);
  p.shareMode = std::move(mode);
  return p;
}

inline TeamInfo teamOf(std::string id, std::string name, std::string role = "member",
                       std::vector<TeamProject> projects = {}) {
  TeamInfo t;
  t.teamID = std::move(id);
  t.name = std::move(name);
  t.role = std::move(role);
  t.keyVersion = 1;
  t.projects = std::move(projects);
  return t;
}

}  // namespace zv::teamrt::testing
