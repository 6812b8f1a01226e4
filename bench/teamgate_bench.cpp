// Team write doors benchmark: what a write into a team project pays before
// it starts.
//   1. teamWriteGate plus teamScopeRefusal per write, with 100 known teams
//      (one project folder each) and 1,000 cached assigned rows; the team is
//      reached and the path lies in its folders; target under 5 us a write.
//   2. One teamTryLock plus teamReleaseMyLock through an in-process lock
//      transport (the cost of the team side without the network).
//
// Usage: bench_teamgate_bench [calls]   (default 20000)
// Everything is written under a temporary folder (state folder, projects).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/timing.h"
#include "platform/tasks.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/collab.h"
#include "teamrt/install.h"
#include "teamrt/state.h"
#include "teamrt/writegate.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;

namespace {

struct Figures {
  double median = 0, p99 = 0;
};

template <class F>
Figures timeCalls(int calls, int batch, F&& f) {
  std::vector<double> per;
  for (int i = 0; i < calls; i += batch) {
    auto t0 = SteadyClock::now();
    for (int j = 0; j < batch; ++j)
      f(i + j);
    per.push_back(zvbench::ms(SteadyClock::now() - t0) * 1000.0 / batch);
  }
  return {zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path dir = zvbench::isolateState("zv-teamgate-bench");
  if (dir.empty()) return 1;
  zv::projects::Services svc;
  zv::projects::Services::Install in(svc);
  zv::platform::TaskGroup tasks("teamgate-bench");
  zv::platform::TaskGroup::Install installTasks(tasks);
  if (!zv::teamrt::installTeamRuntime(svc).isOk() || !zv::teamrt::installTeamLocks(svc).isOk())
    return 1;

  std::vector<zv::projects::TeamInfo> teams;
  std::string root;
  for (int i = 0; i < 100; ++i) {
    zv::projects::TeamInfo t;
    t.teamID = "t" + std::to_string(i);
    t.name = "Team " + std::to_string(i);
    t.role = "member";
    zv::projects::TeamProject p;
    p.projectID = "tp" + std::to_string(i);
    p.name = p.projectID;
    p.pathLocal = (dir / ("proj" + std::to_string(i))).string();
    fs::create_directories(p.pathLocal);
    if (i == 57) root = p.pathLocal;
    t.projects.push_back(p);
    teams.push_back(std::move(t));
  }
  zv::teamrt::setTeamsFromMine(teams, {});
  tasks.waitIdle(std::chrono::seconds(60));
  std::vector<zv::projects::AppProject43> rows;
  for (int i = 0; i < 1000; ++i) {
    zv::projects::AppProject43 r;
    r.team_id = "t" + std::to_string(i % 100);
    r.project_id = "tp" + std::to_string(i % 100);
    if (i >= 100) r.project_id += "-" + std::to_string(i);
    r.team_name = "Team " + std::to_string(i % 100);
    r.paths = {"backend/", "shared/proto/"};
    rows.push_back(std::move(r));
  }
  zv::teamrt::setAssignedCacheRows(rows, zv::team::teamWallNow());
  zv::team::TeamTransport tt = zv::team::teamTransport();
  tt.onlineFor = [](const std::string&) { return true; };
  zv::team::setTeamTransport(tt);

  // 1. The gate and the scope.
  long refused = 0;
  Figures gate = timeCalls(calls, 100, [&](int) {
    if (zv::projects::teamWriteGate(root)) ++refused;
    if (!zv::projects::teamScopeRefusal(root, "backend/api/handler.go").empty()) ++refused;
  });
  std::printf(
      "teamWriteGate + teamScopeRefusal, 100 teams, 1000 assigned rows: median %.2f us, "
      "p99 %.2f us per write (refused %ld)\n",
      gate.median, gate.p99, refused);

  // 2. Acquire and release through an in-process lock transport.
  std::mutex mu;
  std::map<std::string, long long> held;
  zv::team::PfActiveTeam pf;
  pf.lock = [&](const std::string& team, const std::string& path,
                const std::string& op) -> zv::Result<zv::team::PfLockAnswer> {
    std::lock_guard lk(mu);
    zv::team::PfLockAnswer a;
    if (op == "release") {
      held.erase(team + "|" + path);
      return a;
    }
    held[team + "|" + path] = 42;
    a.held = true;
    a.expiresAt = "2026-12-29T10:00:00Z";
    return a;
  };
  zv::team::setPfActiveTeam(pf);
  long failed = 0;
  Figures lock = timeCalls(calls, 100, [&](int i) {
    const std::string path = "backend/f" + std::to_string(i % 64) + ".go";
    if (!zv::projects::teamTryLock(root, path).held) ++failed;
    if (!zv::projects::teamReleaseMyLock(root, path).isOk()) ++failed;
  });
  std::printf(
      "teamTryLock + teamReleaseMyLock, in-process transport: median %.2f us, p99 %.2f us "
      "per pair (failed %ld)\n",
      lock.median, lock.p99, failed);
  tasks.requestStop();
  tasks.join(std::chrono::milliseconds(10000));
  return refused == 0 && failed == 0 ? 0 : 1;
}
