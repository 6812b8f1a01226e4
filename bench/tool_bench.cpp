// Tool endpoint benchmark: code_query round trips through
// POST /api/project/{id}/tool/code_query beside the same calls as MCP
// tools/call on POST /mcp, on one server and one index (the Go standard
// library, a copy of /usr/lib/go/src), with 1 client and with 16 concurrent
// clients, each on its own kept-alive connection. Then the same four phases
// with 50 messages pending for other readers of the project: every answer's
// delivery step looks through them (under the message store's lock) and
// finds none for the caller; the delivery step is also timed alone.
//
// Usage: bench_tool_bench [source tree] [seconds per phase]
//   (defaults /usr/lib/go/src and 3). Prints round trips per second and the
//   p50 and p99 latency of each phase, and the REST/MCP and pending/none
//   ratios. Nothing is asserted. Everything is written under a temporary
//   folder (state folder, home, the copy of the tree).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "common/indexedtree.h"
#include "common/mcpclient.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/registry.h"
#include "web/projectrouter.h"
#include "web/server.h"
#include "writes/agentmsg.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kQueries[] = {"ReadFile",      "Marshal",     "ServeHTTP",   "Mutex Lock",
                                "parse url",     "NewReader",   "Sprintf",     "context cancel",
                                "Dial",          "json decode", "WriteString", "sort slice",
                                "http & server", "time format", "Copy",        "hash | crc32"};

enum class Door { Mcp, Rest };

std::string mcpBody(int id, const char* query) {
  zv::Json args = zv::Json::object();
  args["query"] = query;
  args["agent"] = "bench";
  zv::Json params = zv::Json::object();
  params["name"] = "code_query";
  params["arguments"] = std::move(args);
  zv::Json m = zv::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = "tools/call";
  m["params"] = std::move(params);
  return zv::encodeJSON(m);
}

std::string restBody(const char* query) {
  zv::Json args = zv::Json::object();
  args["query"] = query;
  args["agent"] = "bench";
  return zv::encodeJSON(args);
}

using zvbench::Phase;

Phase run(int port, Door door, int clients, double seconds) {
  return zvbench::runPhase(port, clients, seconds, [door](zvbench::McpClient& cl, int i) {
    const char* q = kQueries[static_cast<size_t>(i) % std::size(kQueries)];
    int status = 0;
    std::string answer = door == Door::Mcp
                             ? cl.call(mcpBody(i, q), &status)
                             : cl.post("/api/project/go/tool/code_query", restBody(q), &status);
    // A round trip counts when it answers 200 with a result.
    return status == 200 && answer.find("\"result\"") != std::string::npos;
  });
}

void print(const char* label, int clients, const Phase& p) {
  std::printf("%-40s %2d client(s): %7.0f calls/s; latency ms p50 %.2f  p99 %.2f%s\n", label,
              clients, p.rate(), zvbench::sortedPct(p.latMs, 0.5),
              zvbench::sortedPct(p.latMs, 0.99),
              p.failed ? (" (" + std::to_string(p.failed) + " failed)").c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : "/usr/lib/go/src";
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  std::string tmp = zvbench::isolateState("zv-tool-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  const std::string root = tmp + "/tree";
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"go", "go", root, false}};
  });
  auto tree = zvbench::indexedCopyOf(src, tmp);
  if (!tree) return 1;
  zv::index::StorePtr store = tree->store;
  zvbench::McpServing serving = zvbench::serveMcp(root, store, "bench_tool");
  if (!serving.server) return 1;
  if (zv::Status s = zv::web::installProjectRouter(); !s.isOk()) {
    std::fprintf(stderr, "bench_tool: %s\n", s.message().c_str());
    return 1;
  }
  int port = serving.port;
  std::printf("%.0f s per phase (shared machine: figures are noisy)\n", seconds);
  // Warm-up: caches loaded, every query once through both doors.
  run(port, Door::Mcp, 1, 1);
  run(port, Door::Rest, 1, 1);

  Phase none[2][2], pending[2][2];  // [door][1 or 16 clients]
  auto phases = [&](Phase(&out)[2][2], const char* what) {
    for (int k = 0; k < 2; ++k) {
      const int clients = k == 0 ? 1 : 16;
      out[0][k] = run(port, Door::Mcp, clients, seconds);
      print((std::string("MCP tools/call code_query") + what).c_str(), clients, out[0][k]);
      out[1][k] = run(port, Door::Rest, clients, seconds);
      print((std::string("POST tool/code_query") + what).c_str(), clients, out[1][k]);
    }
  };
  phases(none, "");
  // 50 messages for other readers of the project: never delivered to the
  // benchmark's agent, so they stay pending for the whole run.
  for (int i = 0; i < 50; ++i)
    zv::writes::agentMsgPostOpt(root, "sender", "reader-" + std::to_string(i),
                                "pending message " + std::to_string(i), std::chrono::hours(2), "",
                                nullptr, false);
  std::printf("(%zu messages pending for other readers)\n",
              zv::writes::agentMsgStore().sizeOf(zv::writes::agentMsgRootKey(root)));
  phases(pending, ", 50 pending");
  // The delivery step alone, as every answer runs it: one look through the
  // project's 50 messages under the store's lock, none for the caller.
  {
    const int n = 200000;
    auto s = Clock::now();
    size_t got = 0;
    for (int i = 0; i < n; ++i)
      got += zv::writes::agentMsgDeliveryBlock(root, "bench").size();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - s).count() / n;
    std::printf("delivery step, 50 pending for others: %.0f ns per answer%s\n", ns,
                got ? " (delivered some: unexpected)" : "");
  }
  for (int k = 0; k < 2; ++k) {
    const int clients = k == 0 ? 1 : 16;
    auto ratio = [](const Phase& a, const Phase& b) {
      return b.rate() > 0 ? a.rate() / b.rate() : 0;
    };
    std::printf(
        "%2d client(s): REST/MCP throughput %.2f (p50 %.2f vs %.2f ms); with 50 pending: MCP "
        "%.2f, REST %.2f of the figures without\n",
        clients, ratio(none[1][k], none[0][k]), zvbench::sortedPct(none[1][k].latMs, 0.5),
        zvbench::sortedPct(none[0][k].latMs, 0.5), ratio(pending[0][k], none[0][k]),
        ratio(pending[1][k], none[1][k]));
  }
  serving.server->stop();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::fflush(stdout);
  _exit(0);
}
