// The live planner's prompt binding (plannerLiveOnText), as a timed command:
//   bench_livebind_bench [runs]   (default 40 runs a case)
// A project with 200 open personal tasks and 30 days of trace rows (20,000 a
// day, spread over ten sessions); one session bound to a task by key, one
// unbound (its link reset before each call, so every call makes the full
// attempt: candidates, match, same title). Each is timed with a cold day-record
// cache (emptied before the call) and a warm one, printing the median and
// 99th percentile in milliseconds. Targets: p99 under 20 ms warm, under 300 ms
// cold. Then the same on a team project while another thread keeps binding a
// session whose task publication takes 200 ms on a fake transport (reported,
// no target): the binding holds the planner's lock while it publishes.
// Runs in a temporary state folder.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/sessions.h"
#include "agents/trace.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "planner/bind.h"
#include "planner/dayrec.h"
#include "planner/links.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

using namespace zv;
using zvbench::SteadyClock;

namespace {

constexpr const char* kMe = "me@x.io";
const char* kWords[] = {"parser", "lexer",  "upload", "cache",  "index",
                        "login",  "report", "sync",   "render", "billing",
                        "search", "export", "import", "theme",  "queue"};

tasks::Task sample(int i, bool team) {
  tasks::Task t;
  t.ID = (team ? "tk_" : "pt_") + std::to_string(i);
  t.Key = (team ? "T-" : "P-") + std::to_string(i + 1);
  t.Title = std::string("Rework the ") + kWords[i % 15] + " " + kWords[(i / 15) % 15] +
            " module step " + std::to_string(i);
  t.Description = "Make the " + std::string(kWords[(i + 3) % 15]) + " path faster and safer.";
  t.Status = "open";
  t.Source = team ? "zorvane" : "personal";
  t.AssigneeEmail = kMe;
  t.Checklist = {{"write the tests", false}, {"review", false}};
  t.ProgressFiles = {"src/" + std::string(kWords[i % 15]) + "/main.go"};
  return t;
}

void addSession(const std::string& root, const projects::SessionsDBPtr& sdb,
                const std::string& code, SysTime now) {
  agents::AgentSession s;
  s.ID = code;
  s.Name = "Claude Code " + code;
  s.Root = root;
  s.Status = "active";
  s.Started = s.LastSeen = now - std::chrono::hours(2);
  (void)agents::agentSessionsFor(root, sdb);
  agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
    st.sessions.insert_or_assign(code, agents::AgentEntry{s, agents::agentRootKeyOf(root)});
  });
}

struct Figures {
  double median = 0, p99 = 0;
};

template <class Fn>
Figures time(int runs, const Fn& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    fn(i);
    t.push_back(zvbench::ms(SteadyClock::now() - start));
  }
  return {zvbench::percentile(t, 0.5), zvbench::percentile(t, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  std::optional<zvbench::BenchProject> bp = zvbench::openBenchProject("zvlivebind");
  if (!bp) return 1;
  const std::string root = bp->root;
  projects::SessionsDBPtr sdb = bp->sdb;
  projects::TimelineServices tl;
  tl.teamAuthorIdentity = [] { return std::string(kMe); };
  projects::setTimelineServices(tl);

  const SysTime now = nowTime();
  for (int i = 0; i < 200; ++i)
    if (Status st = tasks::putMyTaskRaw(sdb, sample(i, false)); !st.isOk()) {
      std::fprintf(stderr, "fill: %s\n", st.message().c_str());
      return 1;
    }
  for (const char* code : {"bound", "free", "mover", "mover2"})
    addSession(root, sdb, code, now);
  std::fprintf(stderr, "livebind: writing 30 days of 20,000 trace rows\n");
  for (int d = 29; d >= 0; --d) {
    const SysTime day = now - std::chrono::hours(24 * d);
    for (int i = 0; i < 20000; ++i) {
      agents::TraceRec r;
      r.TS = day - std::chrono::seconds(i * 4);
      r.Session = i % 10 == 0 ? "bound" : "other" + std::to_string(i % 10);
      r.Provider = "claude-code";
      r.Tool = "Read";
      r.Kind = "read";
      r.Outcome = i % 50 ? "ok" : "error";
      agents::traceAppend(sdb, r, now);
    }
    agents::traceFlush(sdb, now);
  }

  auto bindFree = [&] {
    planner::plannerLiveLink l;
    l.session = "free";
    l.at = now;
    l.judged = true;
    l.readAt = now;
    planner::plannerLivePut(sdb, l);
  };
  const std::string prompt = "the upload cache path needs a second look before the release";
  planner::plannerLiveOnText(root, sdb, "bound", "continue P-1", false, now);

  struct Case {
    const char* name;
    bool bound, cold;
  };
  const Case cases[] = {{"bound, cold", true, true},
                        {"bound, warm", true, false},
                        {"unbound, cold", false, true},
                        {"unbound, warm", false, false}};
  auto run = [&](const char* phase) {
    for (const Case& c : cases) {
      Figures f = time(runs, [&](int) {
        if (c.cold) planner::plDayRecCacheClear();
        if (!c.bound) bindFree();
        planner::plannerLiveOnText(root, sdb, c.bound ? "bound" : "free", prompt, false, now);
      });
      const double target = c.cold ? 300 : 20;
      std::printf("livebind %-8s %-14s median %8.3f ms  p99 %8.3f ms%s\n", phase, c.name, f.median,
                  f.p99,
                  phase[0] == 'l' ? (f.p99 < target ? "  (target met)" : "  (TARGET MISSED)") : "");
    }
  };
  run("local");

  // A team project whose transport takes 200 ms a publication, while another
  // two sessions keep taking one team task from each other.
  projects::TeamServices ts;
  ts.teamProjectForRoot = [root](const std::string& r) -> std::optional<projects::TeamProjectRef> {
    if (r == root) return projects::TeamProjectRef{"team1", "tp1"};
    return std::nullopt;
  };
  ts.publishTeamEvent = [](const std::string&, const std::string&, const nlohmann::ordered_json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return projects::TeamShareResult{true, false, "", ""};
  };
  projects::setTeamServices(ts);
  for (int i = 0; i < 200; ++i)
    (void)tasks::putTaskRaw(sdb, sample(i, true));
  planner::plannerLiveOnText(root, sdb, "bound", "continue T-1", false, now);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (int i = 0; !stop.load(); ++i)
      planner::plannerLiveOnText(root, sdb, i % 2 ? "mover" : "mover2", "go on with T-2", false,
                                 now);
  });
  run("slowpub");
  stop = true;
  mover.join();
  projects::setTeamServices({});
  projects::setTimelineServices({});
  return 0;
}
