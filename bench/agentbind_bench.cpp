// Session binding benchmark: the work done before every MCP tool call
// (agentSessionForCall) and on every bound REST call (agentRESTBind), with
// 10,000 registered sessions of one project and 256 live announcements.
//
// Phases (each timed per call, p50 and p99):
//   mcp conn      a call on a connection already bound (the common path;
//                 the 256 announcements are scanned and none matches)
//   mcp announce  a call that consumes its announcement (one added before
//                 each call, outside the timing, so 256 stay live)
//   mcp zv_session a call whose arguments name an existing host session
//   rest session  ?session=<existing>&provider=codex with a codename
//   rest codename a codename only (the scan for the session that declared it)
//
// Usage: bench_agentbind_bench [calls per phase] (default 20000). Everything
// is written under a temporary folder (state folder, home, the project).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/callbind.h"
#include "agents/identity.h"
#include "agents/sessions.h"
#include "base/log.h"
#include "base/settings.h"
#include "projects/registry.h"
#include "web/agentident.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50us = 0, p99us = 0;
};

template <typename Fn>
Figures timeCalls(int n, Fn&& fn) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void print(const char* phase, const Figures& f) {
  std::printf("%-15s p50 %8.2f us   p99 %8.2f us\n", phase, f.p50us, f.p99us);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  char tmpl[] = "/tmp/zv-agentbind-bench-XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  for (const char* v :
       {"ProgramData", "HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    setenv(v, (tmp + "/" + v).c_str(), 1);
  const std::string root = tmp + "/proj";
  fs::create_directories(root);
  zv::setLogSink([](std::string_view) {});
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"p1", "p1", root, false}};
  });
  zv::agents::SessionsDBPtr sdb = zv::projects::sessionsDBFor(root);
  if (!sdb) {
    std::fprintf(stderr, "bench_agentbind: no sessions database\n");
    return 1;
  }
  const zv::SysTime now = zv::nowTime();

  // 10,000 sessions, every tenth with a declared name.
  auto t0 = Clock::now();
  std::vector<std::string> codes;
  for (int i = 0; i < 10000; ++i) {
    auto s = zv::agents::agentSessionEnsure(root, sdb, i % 2 ? "codex" : "claude-code",
                                            "host-" + std::to_string(i), "hook", now);
    if (!s) return 1;
    codes.push_back(s->ID);
    if (i % 10 == 0) zv::agents::agentSessionDeclareName(s->ID, "agent_" + std::to_string(i));
  }
  std::printf("10000 sessions registered in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());

  // 256 live announcements of other calls.
  for (int i = 0; i < 256; ++i)
    zv::agents::agentAnnounceAdd(codes[i * 37 % codes.size()], "mcp__zorvane__memory_get",
                                 "{\"q\":\"other " + std::to_string(i) + "\"}", now);

  zv::mcp::McpClient conn{"claude-code", "ab12", "sid:bench", "", ""};
  zv::agents::agentSessionForCall("code_query", "{\"query\":\"x\"}", root, conn, now);
  const std::string args = R"({"query":"ReadFile","limit":20,"agent":"agent_10"})";
  print("mcp conn", timeCalls(n, [&](int) {
          zv::agents::agentSessionForCall("code_query", args, root, conn, now);
        }));

  // Each call consumes the announcement added just before it, so 256 stay.
  std::vector<std::string> annArgs(n);
  for (int i = 0; i < n; ++i)
    annArgs[i] = "{\"q\":\"call " + std::to_string(i) + "\"}";
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    zv::agents::agentAnnounceAdd(codes[i % codes.size()], "mcp__zorvane__memory_get", annArgs[i],
                                 now);
    auto a = Clock::now();
    zv::agents::agentSessionForCall("memory_get", annArgs[i], root, conn, now);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(us.begin(), us.end());
  print("mcp announce", {us[us.size() / 2], us[us.size() * 99 / 100]});

  print("mcp zv_session", timeCalls(n, [&](int i) {
          zv::agents::agentSessionForCall("memory_get",
                                          "{\"q\":\"x\",\"zv_session\":\"host-" +
                                              std::to_string(i % 10000) + "\",\"zv_agent\":\"" +
                                              (i % 2 ? "codex" : "claude-code") + "\"}",
                                          root, conn, now);
        }));

  auto restSession = [&](int i) {
    zv::web::Request r =
        zv::web::Request::make("GET", "/api/project/p1/query?q=x&provider=codex&session=host-" +
                                          std::to_string((i % 5000) * 2 + 1));
    r.setHeader("X-Zorvane-Agent", "otter");
    zv::agents::agentRESTBind(r, root, now);
  };
  for (int i = 0; i < 5000; ++i)
    restSession(i);  // the first declaration of each session is a store write
  print("rest session", timeCalls(n, restSession));
  print("rest codename", timeCalls(n, [&](int i) {
          zv::web::Request r = zv::web::Request::make("GET", "/api/project/p1/query?q=x");
          r.setHeader("X-Zorvane-Agent", "agent_" + std::to_string((i % 1000) * 10));
          zv::agents::agentRESTBind(r, root, now);
        }));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
