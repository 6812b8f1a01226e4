// The task store's whole-bucket reads and the dependency check, as a timed
// command:
//   bench_tasks_bench [tasks] [runs]   (default 5,000 tasks, 20 runs)
// Stores tasks of about 1.5 KiB each (a description, a checklist, labels,
// links, progress reports), then times listTasks and taskByKey (each decodes
// the whole bucket), and validTaskDepsChange on a plan of the same size made
// of chains of 1,000 tasks, printing the median and 90th percentile in
// milliseconds. Targets: 40 ms a read, 10 ms a dependency check, on one core.
// Runs in a temporary state folder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "common/timing.h"
#include "projects/registry.h"
#include "tasks/deps.h"
#include "tasks/store.h"

using namespace zv;
using zvbench::SteadyClock;

namespace {

tasks::Task sample(long i) {
  const OffsetTime t = localOffsetTime(fromUnixNano(1700000000000000000 + i * 1000));
  tasks::Task k;
  k.ID = "tk_" + std::to_string(i);
  k.ProjectID = "bench";
  k.Key = "T-" + std::to_string(i + 1);
  k.Title = "Task number " + std::to_string(i) + " of the benchmark plan";
  k.Description = std::string(500, 'd');
  k.AssigneeEmail = "dev@example.com";
  k.StartDate = i % 2 ? "2024-05-01" : "";
  k.Status = "in_progress";
  k.Source = "zorvane";
  k.Checklist = {{"write the parser", true}, {"write the tests", false}, {"review", false}};
  k.Labels = {"backend", "parser"};
  k.CreatedAt = k.UpdatedAt = k.PlanAt = k.StatusAt = k.ProgressAt = t;
  k.Links = {{"branch", "feature/T-" + std::to_string(i), "", t, "codex", "", false},
             {"commit", "abc1234def", "the parser", t, "codex", "session", false}};
  k.Updates = {{"u1", t, "codex", 40, "ok", "parser done, tests next", "in_progress"},
               {"u2", t, "codex", 60, "issue", "one test fails on windows", "in_progress"}};
  return k;
}

double median(std::vector<double> v) {
  return zvbench::percentile(std::move(v), 0.5);
}
double p90(std::vector<double> v) {
  return zvbench::percentile(std::move(v), 0.9);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string dir = zvbench::isolateState("zvtasks", {"proj"}).string();
  if (dir.empty()) return 1;
  auto h = projects::sdbRegistryGet(dir + "/proj");
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.message().c_str());
    return 1;
  }
  projects::SessionsDBPtr sdb = h.value();
  size_t bytes = 0;
  for (long i = 0; i < n; ++i) {
    tasks::Task k = sample(i);
    bytes += tasks::encodeTask(k).size();
    if (Status st = tasks::putTaskRaw(sdb, k); !st.isOk()) {
      std::fprintf(stderr, "fill: %s\n", st.message().c_str());
      return 1;
    }
  }
  auto time = [&](const char* what, double target, const auto& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto start = SteadyClock::now();
      fn();
      t.push_back(zvbench::ms(SteadyClock::now() - start));
    }
    std::printf("%-20s %6ld tasks  median %8.2f ms  p90 %8.2f ms  (target %.0f ms)\n", what, n,
                median(t), p90(t), target);
  };
  std::printf("stored %ld tasks, %.0f bytes each on average\n", n, double(bytes) / double(n));
  size_t seen = 0;
  time("listTasks", 40, [&] { seen += tasks::listTasks(sdb).size(); });
  time("taskByKey", 40, [&] { seen += tasks::taskByKey(sdb, "t-" + std::to_string(n)) ? 1 : 0; });
  // A plan of chains of 1,000: each task waits for the one before it.
  std::vector<tasks::Task> plan;
  for (long i = 0; i < n; ++i) {
    tasks::Task k;
    k.ID = "tk_" + std::to_string(i);
    k.Key = "T-" + std::to_string(i + 1);
    if (i % 1000 != 0) k.DependsOn = {"T-" + std::to_string(i)};
    plan.push_back(std::move(k));
  }
  tasks::Task last = plan.back();
  tasks::Task changed = last;
  changed.DependsOn = {"T-" + std::to_string(n - 1), "T-" + std::to_string(n - 1000)};
  time("validTaskDepsChange", 10,
       [&] { seen += tasks::validTaskDepsChange(plan, changed, last).isOk() ? 1 : 0; });
  return seen == 0 ? 1 : 0;
}
