// The Agents page's window view, as the page asks for it every 5 s: one
// project with 20,000 timeline events in the window (stored in its sessions
// database and read back by the view), 50 conversations with three sub-agent
// branches each (stored), 300 agent sessions with two sub-agents each and
// 5,000 tool-call trace rows (fed through the view's sources, as the session
// registry and the trace buffer hand them over). Each run builds the view and
// encodes its JSON. Prints the median and p99 per build and the peak resident
// growth, against the targets of 50 ms median and 200 ms p99.
//
// Usage: bench_orchview_bench [runs]   (default 100)
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/projectdb.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "orch/view.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  std::optional<zvbench::BenchProject> proj = zvbench::openBenchProject("zv-orchview-bench");
  if (!proj) return 1;
  zv::setLogSink([](std::string_view) {});
  const std::string tmp = proj->dir;
  const std::string root = proj->root;
  const zv::projects::SessionsDBPtr* sdb = &proj->sdb;
  const zv::SysTime now = zv::nowTime();
  const zv::SysTime from = now - 20h;
  const zv::SysTime to = now + 4h;

  // Sessions: 300 main sessions, each with two sub-agents.
  std::vector<zv::agents::AgentSession> sessions;
  for (int i = 0; i < 300; ++i) {
    zv::agents::AgentSession s;
    s.ID = "cc-" + std::to_string(10000000 + i);
    s.Name = "Claude Code " + std::to_string(i);
    s.AgentType = i % 4 == 0 ? "codex" : "claude-code";
    s.Started = from + std::chrono::minutes(i * 3);
    s.LastSeen = s.Started + 40min;
    s.LastActivity = s.LastSeen;
    sessions.push_back(s);
    for (int k = 0; k < 2; ++k) {
      zv::agents::AgentSession c = s;
      c.ID = s.ID + "-" + std::to_string(k);
      c.Parent = s.ID;
      c.SubagentType = k ? "Explore" : "general-purpose";
      c.Started = s.Started + std::chrono::seconds(30 + 60 * k);
      sessions.push_back(c);
    }
  }
  // Trace rows: 5,000 edits over the sessions and their sub-agents.
  std::vector<zv::agents::TraceRec> trace;
  for (int i = 0; i < 5000; ++i) {
    zv::agents::TraceRec r;
    const zv::agents::AgentSession& s = sessions[(i * 7) % sessions.size()];
    r.TS = s.Started + std::chrono::seconds(i % 600);
    r.Session = s.Parent.empty() ? s.ID : s.Parent;
    if (!s.Parent.empty()) r.Sub = s.ID;
    r.Kind = i % 3 ? "edit" : "read";
    r.Tool = "Edit";
    r.File = "src/file" + std::to_string(i % 700) + ".go";
    r.Outcome = "ok";
    trace.push_back(r);
  }
  std::sort(
      trace.begin(), trace.end(),
      [](const zv::agents::TraceRec& a, const zv::agents::TraceRec& b) { return a.TS < b.TS; });
  // Timeline: 20,000 events of the sessions in the window.
  const char* kinds[] = {"decision", "fact", "todo", "task", "edit", "checkpoint", "session"};
  zv::Status st = (*sdb)->knowledge()->update([&](zv::kv::Tx& tx) -> zv::Status {
    for (int i = 0; i < 20000; ++i) {
      zv::projects::Event e;
      e.ID = "ev-" + std::to_string(i);
      e.TS = from + std::chrono::seconds(i * 3);
      e.Kind = kinds[i % 7];
      e.Action = "created";
      e.Summary = "event number " + std::to_string(i) + " about the checkout form";
      e.Session = sessions[(i * 13) % sessions.size()].ID;
      zv::Result<bool> put = zv::projects::putEventRawTx(tx, e);
      if (!put.isOk()) return put.status();
    }
    return zv::Status::ok();
  });
  if (!st.isOk()) {
    std::fprintf(stderr, "orchview: events: %s\n", st.message().c_str());
    return 1;
  }
  // Conversations: 50, each on one of the sessions, with three branches.
  for (int i = 0; i < 50; ++i) {
    zv::orch::Orch o;
    o.ID = zv::orch::orchNewID();
    o.Root = root;
    o.Provider = "claude-code";
    o.Perm = "ask";
    o.Status = "idle";
    o.Name = "conversation " + std::to_string(i);
    o.Session = sessions[i * 18].ID;
    o.Started = sessions[i * 18].Started - 10s;
    o.LastAt = o.Started + 30min;
    for (int n = 1; n <= 4; ++n)
      o.Turns.push_back({n, "prompt " + std::to_string(n), o.Started + std::chrono::minutes(n * 5),
                         o.Started + std::chrono::minutes(n * 5 + 3), "done", "answer", 0.01,
                         n * 10});
    for (int b = 0; b < 3; ++b)
      o.Branches.push_back({"tu-" + std::to_string(i) + "-" + std::to_string(b), "",
                            b ? "Explore" : "", "branch", 1,
                            o.Started + std::chrono::seconds(30 + 60 * b),
                            o.Started + std::chrono::minutes(4), "done", "ok"});
    if (!zv::orch::orchSave(*sdb, o).isOk()) return 1;
  }

  zv::orch::OrchViewSources src = zv::orch::orchDefaultSources();
  src.sessions = [&](const std::string&, const zv::projects::SessionsDBPtr&) { return sessions; };
  src.trace = [&](const zv::projects::SessionsDBPtr&, const std::string&, const std::string&,
                  zv::SysTime) { return trace; };
  src.providers = [](const std::string&) { return zv::Json::array(); };

  zvbench::resetPeakRss();
  const long base = zvbench::statusKiB("VmRSS");
  std::vector<double> times;
  size_t bytes = 0, tabs = 0, points = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = zvbench::SteadyClock::now();
    zv::orch::OrchView v = zv::orch::orchBuildView(src, root, *sdb, from, to, now);
    std::string out = zv::orch::orchViewJSON(v);
    times.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    bytes = out.size();
    tabs = v.Tabs.size();
    points = 0;
    for (const auto& [k, n] : v.Summary.Memory)
      points += static_cast<size_t>(n);
  }
  // The parts: the timeline read alone, and the JSON encoding alone.
  std::vector<double> readT, encT;
  for (int r = 0; r < std::min(runs, 20); ++r) {
    auto t0 = zvbench::SteadyClock::now();
    auto evs = src.events(*sdb, from, to, 20000);
    readT.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    zv::orch::OrchView v = zv::orch::orchBuildView(src, root, *sdb, from, to, now);
    t0 = zvbench::SteadyClock::now();
    std::string out = zv::orch::orchViewJSON(v);
    encT.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
  }
  std::printf("orch view parts: timeline read median %.2f ms, JSON median %.2f ms\n",
              zvbench::percentile(readT, 0.5), zvbench::percentile(encT, 0.5));
  const double med = zvbench::percentile(times, 0.5);
  const double p99 = zvbench::percentile(times, 0.99);
  const double peak = (zvbench::statusKiB("VmHWM") - base) / 1024.0;
  std::printf(
      "orch view 20000 events 300 sessions 50 conversations 5000 trace rows: median %.2f ms p99 "
      "%.2f ms, peak rss growth %.1f MiB, %zu tabs, %zu memory events, %zu bytes (targets: median "
      "50 ms, p99 200 ms)\n",
      med, p99, peak, tabs, points, bytes);
  fs::remove_all(tmp);
  return med < 50 && p99 < 200 ? 0 : 2;
}
