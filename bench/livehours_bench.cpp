// The live planner's hours view and the dependency states, as a timed command:
//   bench_livehours_bench [runs]   (default 20 runs a case)
// A project with 50 personal tasks, 200 sessions bound to them (four a task)
// and 31 days of trace rows (20,000 a day, spread over the sessions). Times the
// live route's answer (the live view with the hours view) with res=hour and
// res=min, warm (the day records cached), printing the median and 99th
// percentile in milliseconds; target under 300 ms. Then taskDepsOf over 500
// tasks with 5 dependencies each; target under 20 ms.
// Runs in a temporary state folder.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/sessions.h"
#include "agents/trace.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "planner/hours.h"
#include "planner/links.h"
#include "planner/testing/links.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "tasks/deps.h"
#include "tasks/depstates.h"
#include "tasks/mytasks.h"

using namespace zv;
using zvbench::SteadyClock;

namespace {

constexpr const char* kMe = "me@x.io";

struct Figures {
  double median = 0, p99 = 0;
};

template <class Fn>
Figures timeRuns(int runs, const Fn& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    fn();
    t.push_back(zvbench::ms(SteadyClock::now() - start));
  }
  return {zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.99)};
}

void report(const char* name, const Figures& f, double target) {
  std::printf("livehours %-22s median %8.3f ms  p99 %8.3f ms%s\n", name, f.median, f.p99,
              f.p99 < target ? "  (target met)" : "  (TARGET MISSED)");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::optional<zvbench::BenchProject> bp = zvbench::openBenchProject("zvlivehours");
  if (!bp) return 1;
  const std::string root = bp->root;
  projects::SessionsDBPtr sdb = bp->sdb;
  projects::TimelineServices tl;
  tl.teamAuthorIdentity = [] { return std::string(kMe); };
  projects::setTimelineServices(tl);

  // A clock on a ten-minute mark, so that runs in one ten minutes build the
  // same answers (see ZV_BENCH_DUMP below).
  const SysTime now = fromUnixSeconds(unixNano(nowTime()) / 1000000000 / 600 * 600);
  planner::setPlannerClock([now] { return now; });
  std::vector<tasks::Task> list;
  for (int i = 0; i < 50; ++i) {
    tasks::Task t;
    t.ID = "pt_" + std::to_string(i);
    t.Key = "P-" + std::to_string(i + 1);
    t.Title = "Task " + std::to_string(i);
    t.Status = i % 10 == 9 ? "done" : "in_progress";
    t.Source = "personal";
    t.AssigneeEmail = kMe;
    t.StartedAt = OffsetTime{now - std::chrono::hours(24 * 31), 0};
    (void)tasks::putMyTaskRaw(sdb, t);
    list.push_back(t);
  }
  for (int s = 0; s < 200; ++s) {
    agents::AgentSession a;
    a.ID = "s" + std::to_string(s);
    a.Name = "Claude Code " + std::to_string(s);
    a.Root = root;
    a.Status = "active";
    a.Started = a.LastSeen = now - std::chrono::hours(24 * 31);
    (void)agents::agentSessionsFor(root, sdb);
    agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
      st.sessions.insert_or_assign(a.ID, agents::AgentEntry{a, agents::agentRootKeyOf(root)});
    });
    planner::plannerLiveLink l;
    l.session = a.ID;
    l.taskID = list[s % 50].ID;
    l.taskKey = list[s % 50].Key;
    l.personal = true;
    l.how = "key";
    l.at = a.Started;
    planner::plannerLivePut(sdb, l);
  }
  std::fprintf(stderr, "livehours: writing 31 days of 20,000 trace rows\n");
  for (int d = 30; d >= 0; --d) {
    const SysTime day = now - std::chrono::hours(24 * d);
    for (int i = 0; i < 20000; ++i) {
      agents::TraceRec r;
      r.TS = day - std::chrono::seconds(i * 4);
      r.Session = "s" + std::to_string(i % 200);
      r.Provider = "claude-code";
      r.Tool = "Read";
      r.Kind = "read";
      r.Outcome = i % 50 ? "ok" : "error";
      agents::traceAppend(sdb, r, now);
    }
    agents::traceFlush(sdb, now);
  }

  for (const char* res : {"hour", "min"}) {
    web::Request r = web::Request::make("GET", std::string("/live?res=") + res);
    auto call = [&] {
      Json a = Json::object();
      planner::plannerLiveView(a, r, root, sdb, list, now);
    };
    call();  // warms the day records
    // ZV_BENCH_DUMP=<prefix> writes each answer for a comparison.
    if (const char* dump = std::getenv("ZV_BENCH_DUMP")) {
      Json a = Json::object();
      planner::plannerLiveView(a, r, root, sdb, list, now);
      std::ofstream(std::string(dump) + "." + res + ".json") << a.dump(1);
    }
    report((std::string("GET tasks/live?res=") + res).c_str(), timeRuns(runs, call), 300);
  }

  std::vector<tasks::Task> plan;
  for (int i = 0; i < 500; ++i) {
    tasks::Task t;
    t.ID = "tk_" + std::to_string(i);
    t.Key = "T-" + std::to_string(i + 1);
    t.Status = "open";
    t.Source = "zorvane";
    t.CreatedBy = "boss@x.io";
    t.AssigneeEmail = kMe;
    t.StartDate = "2024-05-01";
    t.DueDate = "2024-06-01";
    t.ProgressAgent = i % 100;
    for (int k = 1; k <= 5; ++k)
      if (i - k >= 0) t.DependsOn.push_back("T-" + std::to_string(i - k + 1));
    plan.push_back(std::move(t));
  }
  const auto index = tasks::taskDepsByKey(plan);
  const views::plHoursCfg cfg;
  size_t total = 0;
  report("taskDepsOf, 500 x 5",
         timeRuns(runs,
                  [&] {
                    for (const tasks::Task& t : plan)
                      total += tasks::taskDepsOf(index, cfg, now, t).size();
                  }),
         20);
  std::fprintf(stderr, "livehours: %zu dependencies resolved\n", total);
  projects::setTimelineServices({});
  return 0;
}
