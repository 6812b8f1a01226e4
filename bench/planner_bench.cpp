// The manager's planner view (GET /api/project/{id}/manager/planner) on a
// team project with 200,000 timeline events and 500 tasks: the view walks
// every event once per request, oldest first, in batches. A fake team of 20
// members is installed in process; the handler runs as the daemon runs it,
// without the HTTP layer. Prints the median and p90 of a request and the
// peak resident memory a request adds, against the targets of 2 s and
// 100 MiB.
//
// Usage: bench_planner_bench [runs]   (default 5)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"

namespace fs = std::filesystem;

namespace {}  // namespace

// Setup runs in dependency order: isolated state, the project entry, the team stubs, then 500
// tasks and 200,000 events, and only then the timed requests. A failed setup step or an unexpected
// answer returns 1. The time and memory targets are only printed, so a slow run still returns 0.
int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from atoi and is raised to 1, so the percentiles have at least
  // one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int kEvents = 200000;
  constexpr int kTasks = 500;
  constexpr int kMembers = 20;
  std::string tmp = zvbench::isolateState("zv-planner-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  const std::string root = tmp + "/work/team";
  fs::create_directories(root);
  // The callback ignores the list it is given and returns just this project. Its id "team" must
  // match the one in the request path below.
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"team", "team", root, false}};
  });
  auto member = [](int i) { return "dev" + std::to_string(i) + "@example.org"; };
  zv::projects::TeamServices ts;
  ts.teamProjectForRoot =
      [root](const std::string& r) -> std::optional<zv::projects::TeamProjectRef> {
    if (r != root) return std::nullopt;
    return zv::projects::TeamProjectRef{"team1", "tp1"};
  };
  // Answers the same team for any id, rebuilt on each call: the owner plus dev0 to dev19. It holds
  // the local member lambda by reference, so it must not be called after main returns.
  ts.teamByID = [&](const std::string&) -> std::optional<zv::projects::TeamInfo> {
    zv::projects::TeamInfo t;
    t.teamID = "team1";
    t.members.push_back({"u-own", "own@example.org", "owner", "active"});
    for (int i = 0; i < kMembers; ++i)
      t.members.push_back({"u" + std::to_string(i), member(i), "member", "active"});
    return t;
  };
  zv::projects::setTeamServices(ts);
  zv::projects::TimelineServices tl;
  // Must stay the email of the owner entry in the member list above.
  tl.teamAuthorIdentity = [] { return std::string("own@example.org"); };
  zv::projects::setTimelineServices(tl);

  auto sdb = zv::projects::sdbRegistryGet(root);
  if (!sdb.isOk()) {
    std::fprintf(stderr, "bench_planner: open: %s\n", sdb.message().c_str());
    return 1;
  }
  const zv::SysTime now = zv::nowTime();
  for (int i = 0; i < kTasks; ++i) {
    zv::tasks::Task t;
    t.ID = "tk_" + std::to_string(i);
    t.Key = "T-" + std::to_string(i + 1);
    t.Title = "Task " + std::to_string(i) + " of the plan";
    t.Description = std::string(300, 'd');
    t.Status = i % 4 == 0 ? "done" : "in_progress";
    t.Source = "zorvane";
    // Every tenth task has no assignee. As 10 divides 20, dev0 and dev10 get no tasks, and the
    // other 18 members get 25 each.
    t.AssigneeEmail = i % 10 == 0 ? "" : member(i % kMembers);
    // Sets 72 of the 500 tasks (0, 7, ... 497), done ones included. The check on each answer looks
    // for that number, so changing kTasks or the 7 means changing it too.
    t.PendingSend = i % 7 == 0;
    t.ProgressFiles = {"src/mod" + std::to_string(i % 50) + "/a.cpp",
                       "src/mod" + std::to_string(i % 50) + "/b.cpp"};
    if (zv::Status st = zv::tasks::putTaskRaw(sdb.value(), t); !st.isOk()) {
      std::fprintf(stderr, "bench_planner: task: %s\n", st.message().c_str());
      return 1;
    }
  }
  // Events over the last 30 days, every third a file edit.
  constexpr int kBatch = 20000;
  // Ten transactions of 20,000 events. kEvents must stay a multiple of kBatch, or the last batch
  // would run past it and date events in the future.
  for (int from = 0; from < kEvents; from += kBatch) {
    zv::Status st = sdb.value()->knowledge()->update([&](zv::kv::Tx& tx) -> zv::Status {
      for (int e = from; e < from + kBatch; ++e) {
        zv::projects::Event ev;
        ev.ID = "ev-" + std::to_string(e);
        // Times rise with e: event 0 is 30 days old, the last one 12 s (2592000 * 1 / 200000,
        // rounded down). The product reaches about 5.2e11, so the long literal is needed to avoid
        // int overflow, and dividing first would lose the spacing.
        ev.TS = now - std::chrono::seconds(30L * 86400 * (kEvents - e) / kEvents);
        ev.Author = e % 25 == 0 ? "local" : member(e % kMembers);
        const bool file = e % 3 == 0;
        ev.Kind = file ? "file" : "task";
        ev.Action = file ? "edited" : "progress";
        // Task events cycle through tk_0 to tk_499, the ids stored above, so each refers to an
        // existing task.
        ev.ObjectID =
            file ? "src/mod" + std::to_string(e % 200) + "/f" + std::to_string(e % 7) + ".cpp"
                 : "tk_" + std::to_string(e % kTasks);
        ev.Summary = "dev moved T-12 to 40%";
        auto r = zv::projects::putEventRawTx(tx, ev);
        if (!r.isOk()) return r.status();
      }
      return zv::Status::ok();
    });
    if (!st.isOk()) {
      std::fprintf(stderr, "bench_planner: events: %s\n", st.message().c_str());
      return 1;
    }
  }
  std::vector<double> t;
  long peakGrowth = 0;
  size_t bytes = 0;
  for (int i = 0; i < runs + 1; ++i) {
    zv::web::Request r = zv::web::Request::make("GET", "/api/project/team/manager/planner");
    zv::web::TestResponse w;
    // The peak is reset before the baseline is read, so that VmHWM minus VmRSS covers this request
    // and not the seeding.
    zvbench::resetPeakRss();
    const long before = zvbench::statusKiB("VmRSS");
    auto t0 = zvbench::SteadyClock::now();
    zv::tasks::routeManager(w, r, "team", "planner");
    double took = zvbench::ms(zvbench::SteadyClock::now() - t0);
    // Keeps the worst growth over all requests, including the first one, whose time is left out.
    peakGrowth = std::max(peakGrowth, zvbench::statusKiB("VmHWM") - before);
    if (i > 0) t.push_back(took);  // the first request warms the caches
    bytes = w.body.size();
    if (w.status() != 200 || w.body.find("\"pending\":72") == std::string::npos) {
      std::fprintf(stderr, "bench_planner: unexpected answer %d %.300s\n", w.status(),
                   w.body.c_str());
      return 1;
    }
  }
  std::printf(
      "manager planner %d events x %d tasks: median %.1f ms  p90 %.1f ms  (target 2000 ms)  peak "
      "rss growth %.1f MiB (target 100 MiB, %zu bytes)\n",
      kEvents, kTasks, zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.9),
      double(peakGrowth) / 1024.0, bytes);
  return 0;
}
