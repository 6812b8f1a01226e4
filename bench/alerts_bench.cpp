// The dashboard's alert list over 20 enabled projects, each holding 7 days of
// trace (50,000 rows) and 200 agent sessions, as a timed command:
//   bench_alerts_bench [runs]   (default 7 runs a case)
// Cases, each printing the median and 90th percentile in milliseconds:
//   pass     one uncached pass (GET /api/alerts?fresh=1): every source of
//            every project and the machine-wide ones, the state applied,
//            sorted, answered as JSON
//   cached   GET /api/alerts inside the 30 s window (the cached snapshot
//            split and answered)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "agents/tracesum.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "common/timing.h"
#include "connect/alerts.h"
#include "connect/testing/alerts.h"
#include "kv/kv.h"
#include "projects/dbs.h"
#include "projects/registry.h"

using namespace zv;

namespace {

constexpr int kProjects = 20;
constexpr int kRows = 50000;
constexpr int kSessions = 200;

std::string traceKey(SysTime t, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%019lld:%03d", static_cast<long long>(unixNano(t)), n % 1000);
  return formatLocal(t, "%Y%m%d") + buf;
}

// 7 days of trace rows over the sessions, in one write transaction.
bool fillTrace(const projects::SessionsDBPtr& sdb, SysTime now) {
  Status s = sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists("trace");
    if (!b) return b.status();
    for (int i = 0; i < kRows; ++i) {
      agents::TraceRec r;
      r.TS = now - std::chrono::seconds(int64_t(7 * 86400 - 60) * i / kRows);
      r.Session = "S" + std::to_string(i % kSessions);
      if (i % 7 == 0) r.Sub = "SUB" + std::to_string(i % 13);
      r.Provider = i % 3 == 0 ? "codex" : "claude-code";
      r.Tool = "Read";
      r.Kind = "read";
      r.File = "src/f" + std::to_string(i % 300) + ".cc";
      Status st = b.value()->put(traceKey(r.TS, i), traceRecToJson(r).dump());
      if (!st.isOk()) return st;
    }
    return Status::ok();
  });
  if (!s.isOk()) std::fprintf(stderr, "trace: %s\n", s.message().c_str());
  return s.isOk();
}

std::vector<agents::AgentSession> sessionsAt(SysTime now) {
  std::vector<agents::AgentSession> out;
  for (int i = 0; i < kSessions; ++i) {
    agents::AgentSession s;
    s.ID = "S" + std::to_string(i);
    s.AgentType = i % 3 == 0 ? "codex" : "claude-code";
    s.Source = i % 5 == 0 ? "mcp-connection" : "hook";
    s.Started = now - std::chrono::hours(i % 160);
    s.LastSeen = s.Started + std::chrono::minutes(30);
    s.LastActivity = s.LastSeen;
    s.MCPCalls = i % 17;
    if (i % 4) s.Declared = "agent" + std::to_string(i);
    out.push_back(s);
  }
  return out;
}

void report(const char* name, const std::vector<double>& v) {
  std::printf("alerts %-6s median %.1f ms  p90 %.1f ms\n", name, zvbench::percentile(v, 0.5),
              zvbench::percentile(v, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::filesystem::path dir = zvbench::isolateState("zv-alerts-bench-");
  if (dir.empty()) return 1;
  const SysTime now = nowTime();
  std::vector<AppProject> list;
  for (int p = 0; p < kProjects; ++p) {
    std::string root = (dir / ("proj" + std::to_string(p))).string();
    std::filesystem::create_directories(root);
    list.push_back({"p" + std::to_string(p), "Project " + std::to_string(p), root, false});
    auto h = projects::sdbRegistryGet(root);
    if (!h || !fillTrace(h.value(), now)) return 1;
  }
  projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  std::vector<agents::AgentSession> sessions = sessionsAt(now);
  connect::AlertSources src = connect::alertSourceDefaults();
  // The session registry's copies, as agentSessionsFor hands them over.
  src.sessions = [&](const std::string&, const projects::SessionsDBPtr&) { return sessions; };
  connect::setAlertSources(std::move(src));
  std::printf("alerts fixture: %d projects, %d trace rows and %d sessions each\n", kProjects, kRows,
              kSessions);

  auto get = [](const char* target) {
    web::Request r = web::Request::make("GET", target);
    web::TestResponse w;
    connect::routeAlerts(w, r, "", "");
    return w.body.size();
  };
  auto f0 = zvbench::SteadyClock::now();
  size_t bytes = get("/api/alerts?fresh=1");
  std::printf("alerts first   %.1f ms (stores opened), %zu bytes answered\n",
              zvbench::ms(zvbench::SteadyClock::now() - f0), bytes);
  std::vector<double> pass, cached;
  for (int i = 0; i < runs; ++i) {
    auto t0 = zvbench::SteadyClock::now();
    get("/api/alerts?fresh=1");
    pass.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    for (int j = 0; j < 20; ++j) {
      t0 = zvbench::SteadyClock::now();
      get("/api/alerts");
      cached.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    }
  }
  report("pass", pass);
  report("cached", cached);
  std::filesystem::remove_all(dir);
  return 0;
}
