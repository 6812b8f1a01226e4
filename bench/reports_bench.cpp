// The agent reports' views, as a timed command:
//   bench_reports_bench [runs]   (default 20 runs a case)
// The route handler (apiReports, JSON with its markdown) over
//   - list: GET reports?days=365 with 20,000 stored reports spread over the
//     year, each with a measured work summary, votes on every third and notes
//     on every fifth;
//   - weekly: GET reports?op=weekly over one week holding 2,000 sessions'
//     reports (a tenth of them sub-agents), with 200 tasks.
// Prints the median and 99th percentile in milliseconds. Target: under
// 500 ms each. Runs in a temporary state folder.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "common/timing.h"
#include "projects/registry.h"
#include "reports/agentreports.h"
#include "tasks/store.h"

using namespace zv;
using namespace std::chrono_literals;
using zvbench::SteadyClock;

namespace {

reports::AgentReport sample(int i, SysTime ts, bool sub) {
  reports::AgentReport r;
  r.ID = "r_cc-" + std::to_string(10000000 + i);
  r.TS = r.Updated = ts;
  r.Day = formatLocal(ts, "%Y-%m-%d");
  r.Agent = "agent" + std::to_string(i % 12);
  r.Session = r.ID.substr(2);
  r.Source = "zorvane";
  if (i % 3 == 0) r.Vote = 1 + i % 10;
  if (i % 5 == 0) r.Notes = "the brief saved reading on step " + std::to_string(i);
  r.Calls = {{"read", i % 7}, {"grep", i % 5}, {"brief", 1}};
  r.CallsTotal = i % 7 + i % 5 + 1;
  reports::SessionWork w;
  w.Kind = sub ? "subagent" : "session";
  w.Session = r.Session;
  w.Who = r.Agent;
  if (sub) w.Parent = "cc-00000001";
  w.Start = ts;
  w.End = ts + 25min;
  w.Ended = true;
  w.DurationMin = 25;
  w.Steps = 40 + i % 30;
  w.Zorvane = 20;
  w.Direct = w.Steps - 20;
  w.Tools = r.Calls;
  w.Reads = 12;
  w.Files = 8;
  w.Rereads = 2;
  w.RereadLn = 40;
  w.HookRows = w.Direct;
  w.Commands = 5;
  w.Edits = 4;
  w.Edited = 3;
  w.Tokens = {reports::WorkTokens{
      "anthropic", {"claude-sonnet-4"}, 30, 120000, 8000, 900000, 20000, 1048000, 1.234567, true}};
  w.Tasks = {"T-" + std::to_string(i % 40 + 1)};
  r.Work = std::move(w);
  return r;
}

// The median and 99th percentile of the runs.
std::pair<double, double> run(const std::string& query, int runs, size_t* bytes) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    web::Request r = web::Request::make("GET", "/api/project/p1/reports?" + query);
    web::TestResponse w;
    const auto t0 = SteadyClock::now();
    reports::apiReports(w, r, "p1");
    t.push_back(zvbench::ms(SteadyClock::now() - t0));
    if (w.status() != 200)
      std::fprintf(stderr, "reports: %d %s\n", w.status(), w.body.substr(0, 200).c_str());
    *bytes = w.body.size();
  }
  return {zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string dir = zvbench::isolateState("zvreports", {"proj", "week"}).string();
  if (dir.empty()) return 1;
  const SysTime now = nowTime();
  struct Case {
    const char* name;
    std::string folder, query;
  };
  const Case cases[] = {{"list 365 days, 20000 reports", dir + "/proj", "days=365"},
                        {"weekly, 2000 sessions", dir + "/week", "op=weekly"}};
  for (const Case& c : cases) {
    auto h = projects::sdbRegistryGet(c.folder);
    if (!h) {
      std::fprintf(stderr, "open: %s\n", h.message().c_str());
      return 1;
    }
    projects::SessionsDBPtr sdb = h.value();
    const bool weekly = c.query == "op=weekly";
    const SysTime weekStart = reports::weekBounds(now).first;
    const int n = weekly ? 2000 : 20000;
    for (int i = 0; i < n; ++i) {
      const SysTime ts = weekly ? weekStart + std::chrono::seconds((now - weekStart) / 1s * i / n)
                                : now - std::chrono::seconds(364LL * 86400 * i / n) - 1s;
      reports::AgentReport r = sample(i, ts, weekly && i % 10 == 0);
      std::lock_guard lk(reports::reportsMu());
      if (Status st = reports::upsertAgentReport(sdb, r); !st.isOk()) {
        std::fprintf(stderr, "fill: %s\n", st.message().c_str());
        return 1;
      }
    }
    if (weekly)
      for (int i = 0; i < 200; ++i) {
        tasks::Task t;
        t.ID = "tk_" + std::to_string(i);
        t.Key = "T-" + std::to_string(i + 1);
        t.Title = "task " + std::to_string(i);
        t.Status = i % 3 == 0 ? "done" : "open";
        t.StatusAt = localOffsetTime(now - 1h);
        t.DueDate = formatLocal(now, "%Y-%m-%d");
        (void)tasks::putTaskRaw(sdb, t);
      }
    const AppProject p{"p1", "Bench", c.folder, false};
    projectsUpdate([&](const std::vector<AppProject>&) { return std::vector<AppProject>{p}; });
    size_t bytes = 0;
    auto [median, p99] = run(c.query, runs, &bytes);
    std::printf("reports %s  median %.1f ms  p99 %.1f ms  (%zu bytes; target < 500 ms)\n", c.name,
                median, p99, bytes);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
