// The dashboard's project list (GET /api/projects, polled every 10 s): 50
// projects with open databases, each with 20,000 timeline events by somebody
// else since the person's mark (the list reads at most the 500 newest of each).
// The handler runs as the daemon runs it, without the HTTP layer. Prints the
// median and p90 of a request against the target of 50 ms.
//
// Usage: bench_projectlist_bench [runs]   (default 30)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "index/install.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "views/projectlist.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  constexpr int kProjects = 50;
  constexpr int kEvents = 20000;
  std::string tmp = zvbench::isolateState("zv-projectlist-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  zv::projects::TimelineServices tl;
  tl.teamAuthorIdentity = [] { return std::string("me@example.org"); };
  zv::projects::setTimelineServices(tl);
  std::vector<zv::AppProject> list;
  for (int i = 0; i < kProjects; ++i) {
    std::string id = "p" + std::to_string(i);
    std::string root = tmp + "/work/" + id;
    fs::create_directories(root);
    list.push_back({id, "project " + std::to_string(i), root, false});
  }
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) { return list; });
  zv::SysTime mark = zv::nowTime();
  for (const zv::AppProject& p : list) {
    (void)zv::views::unreadSeenAt("me@example.org", p.ID, mark);
    auto sdb = zv::projects::sdbRegistryGet(p.Path);
    if (!sdb.isOk()) {
      std::fprintf(stderr, "bench_projectlist: open %s: %s\n", p.Path.c_str(),
                   sdb.message().c_str());
      return 1;
    }
    zv::Status st = sdb.value()->knowledge()->update([&](zv::kv::Tx& tx) -> zv::Status {
      for (int e = 0; e < kEvents; ++e) {
        zv::projects::Event ev;
        ev.ID = p.ID + "-" + std::to_string(e);
        ev.TS = mark + std::chrono::microseconds(e + 1);
        ev.Author = "bob@example.org";
        ev.Kind = e % 3 == 0 ? "lock" : e % 3 == 1 ? "task" : "manager";
        ev.Action = e % 3 == 0 ? "refused" : e % 3 == 1 ? "created" : "confirmed";
        ev.Summary = "Fix the cart \xE2\x86\x92 me@example.org";
        auto r = zv::projects::putEventRawTx(tx, ev);
        if (!r.isOk()) return r.status();
      }
      return zv::Status::ok();
    });
    if (!st.isOk()) {
      std::fprintf(stderr, "bench_projectlist: events: %s\n", st.message().c_str());
      return 1;
    }
  }
  std::vector<double> t;
  size_t bytes = 0;
  for (int i = 0; i < runs + 1; ++i) {
    zv::web::Request r = zv::web::Request::make("GET", "/api/projects");
    zv::web::TestResponse w;
    auto t0 = zvbench::SteadyClock::now();
    zv::views::apiProjects(r, w);
    double took = zvbench::ms(zvbench::SteadyClock::now() - t0);
    if (i > 0) t.push_back(took);  // the first request warms the caches
    bytes = w.body.size();
    if (w.status() != 200 || w.body.find("\"total\":500") == std::string::npos) {
      std::fprintf(stderr, "bench_projectlist: unexpected answer %d %.200s\n", w.status(),
                   w.body.c_str());
      return 1;
    }
  }
  std::printf(
      "project list %d projects x %d events: median %.2f ms  p90 %.2f ms  (target 50 ms, %zu "
      "bytes)\n",
      kProjects, kEvents, zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.9), bytes);
  return 0;
}
