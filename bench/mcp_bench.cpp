// MCP benchmark: tools/call code_query round trips over streamable HTTP
// (POST /mcp on the real server, every guard applied) against the index of
// the Go standard library (a copy of /usr/lib/go/src), with 1 client and then
// 16 concurrent clients, each on its own kept-alive connection. Queries cycle
// through a fixed list of names and intent words.
//
// The last phases time "ping" (transport and dispatch without a tool) and a
// tools/call of a tool name no tool has (the whole call pipeline: session
// lookup, JSON-RPC decode and encode, the call log; no tool runs), so the
// per-call cost outside the query shows on its own. Two rows time the same
// code_query calls in the process: the whole pipeline without the transport
// (callToolAs, as the transport calls it) and the answer alone (queryAnswer
// with the tool's budget), so the route around the query shows in parts; one
// more times memory_set through the same pipeline (a new memory per call).
//
// Usage: bench_mcp_bench [source tree] [seconds per phase]
//   (defaults /usr/lib/go/src and 10). Prints round trips per second and the
//   p50, p99 and max latency of each phase. Everything is written under a
//   temporary folder (state folder, home, the copy of the tree: hard links
//   where the file system allows, so a tree of 100,000 files such as twelve
//   copies of the standard library side by side can be given).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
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
#include "common/mcpclient.h"
#include "common/timing.h"
#include "entry/mcproutes.h"
#include "index/answer.h"
#include "index/indexer.h"
#include "index/install.h"
#include "mcp/install.h"
#include "mcp/pipeline.h"
#include "mcp/transport.h"
#include "projects/registry.h"
#include "web/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kQueries[] = {"ReadFile",      "Marshal",     "ServeHTTP",   "Mutex Lock",
                                "parse url",     "NewReader",   "Sprintf",     "context cancel",
                                "Dial",          "json decode", "WriteString", "sort slice",
                                "http & server", "time format", "Copy",        "hash | crc32"};

bool gPing = false;    // the transport alone: "ping" instead of the tool call
bool gNoTool = false;  // the call pipeline alone: a tool name that no tool has

std::string callBody(int id, const char* query) {
  if (gPing) return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
  zv::Json args = zv::Json::object();
  args["query"] = query;
  args["agent"] = "bench";
  zv::Json params = zv::Json::object();
  params["name"] = gNoTool ? "bench_no_such_tool" : "code_query";
  params["arguments"] = std::move(args);
  zv::Json m = zv::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = "tools/call";
  m["params"] = std::move(params);
  return zv::encodeJSON(m);
}

using zvbench::Phase;

Phase run(int port, int clients, double seconds) {
  return zvbench::runPhase(port, clients, seconds, [](zvbench::McpClient& cl, int i) {
    std::string body = callBody(i, kQueries[static_cast<size_t>(i) % std::size(kQueries)]);
    int status = 0;
    // A round trip counts when it answers 200 with a result.
    std::string reply = cl.call(body, &status);
    return status == 200 && (reply.find("\"result\"") != std::string::npos ||
                             (gNoTool && reply.find("\"error\"") != std::string::npos));
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : "/usr/lib/go/src";
  double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  std::error_code ec;
  std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_mcp: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  std::string tmp = zvbench::isolateState("zv-mcp-bench").string();
  if (tmp.empty()) return 1;
  std::string root = tmp + "/go-src";
  if (zvbench::linkTree(real, root) == 0) {
    std::fprintf(stderr, "bench_mcp: no files copied from %s\n", real.c_str());
    return 1;
  }
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"go", "go", root, false}};
  });
  auto t0 = Clock::now();
  auto store = zv::projects::registryGet(root);
  if (!store) {
    std::fprintf(stderr, "bench_mcp: %s\n", store.message().c_str());
    return 1;
  }
  zv::index::Stats st;
  if (zv::Status s = zv::index::enrichAndSave(root, *store, &st); !s.isOk()) {
    std::fprintf(stderr, "bench_mcp: index: %s\n", s.message().c_str());
    return 1;
  }
  double indexSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  zvbench::McpServing serving = zvbench::serveMcp(root, *store, "bench_mcp");
  if (!serving.server) return 1;
  int port = serving.port;
  std::printf("index: %lld files, %lld symbols in %.1f s\n", static_cast<long long>(st.FileCount),
              static_cast<long long>(st.SymbolCount), indexSecs);
  // Warm-up: caches loaded, every query once.
  run(port, 1, 1);
  for (int clients : {1, 16}) {
    Phase p = run(port, clients, seconds);
    std::printf(
        "tools/call code_query, %2d client(s): %lld calls in %.1f s = %.0f calls/s; latency ms "
        "p50 %.2f  p99 %.2f  max %.2f%s\n",
        clients, static_cast<long long>(p.calls), p.seconds,
        static_cast<double>(p.calls) / p.seconds, zvbench::sortedPct(p.latMs, 0.5),
        zvbench::sortedPct(p.latMs, 0.99), p.latMs.empty() ? 0 : p.latMs.back(),
        p.failed ? (" (" + std::to_string(p.failed) + " failed)").c_str() : "");
    std::fflush(stdout);
  }
  // The same calls in the process: the pipeline without the transport, and
  // the answer alone.
  {
    auto timeEach = [&](auto&& one) {
      std::vector<double> lat;
      auto until = Clock::now() + std::chrono::duration<double>(std::min(seconds, 3.0));
      for (size_t i = 0; Clock::now() < until; ++i) {
        auto s = Clock::now();
        one(kQueries[i % std::size(kQueries)]);
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
      std::sort(lat.begin(), lat.end());
      return lat;
    };
    zv::mcp::SessionsDBPtr sdb = zv::projects::sessionsDBFor(root);
    size_t answered = 0;  // keeps the answers from being optimised away
    std::vector<double> pipe = timeEach([&](const char* q) {
      zv::Json args = zv::Json::object();
      args["query"] = q;
      args["agent"] = "bench";
      args["root"] = root;
      zv::mcp::McpResp r = zv::mcp::callToolAs(zv::Json(1), "code_query", zv::encodeJSON(args),
                                               *store, sdb, root, zv::mcp::McpClient{});
      answered += zv::mcp::encodeMcpResp(r).size();
    });
    std::vector<double> ans = timeEach([&](const char* q) {
      answered += zv::index::queryAnswer(**store, "code_query", q, "bench", 1000).Text.size();
    });
    std::printf(
        "code_query in the process, 1 client: pipeline p50 %.3f  p99 %.3f; queryAnswer alone "
        "p50 %.3f  p99 %.3f (ms; %zu bytes)\n",
        zvbench::sortedPct(pipe, 0.5), zvbench::sortedPct(pipe, 0.99), zvbench::sortedPct(ans, 0.5),
        zvbench::sortedPct(ans, 0.99), answered);
    std::fflush(stdout);
    // memory_set through the same pipeline: one new memory per call.
    size_t saved = 0;
    std::vector<double> set = timeEach([&](const char* q) {
      zv::Json args = zv::Json::object();
      args["summary"] = std::string("bench memory about ") + q;
      args["topic"] = "Bench.Set";
      args["agent"] = "bench";
      args["root"] = root;
      zv::mcp::McpResp r = zv::mcp::callToolAs(zv::Json(1), "memory_set", zv::encodeJSON(args),
                                               *store, sdb, root, zv::mcp::McpClient{});
      std::optional<std::string> t = zv::mcp::firstText(r);
      saved += t && t->rfind("memory saved: ", 0) == 0 ? 1 : 0;
    });
    std::printf(
        "memory_set in the process, 1 client: pipeline p50 %.3f  p99 %.3f (ms; %zu of %zu "
        "saved)\n",
        zvbench::sortedPct(set, 0.5), zvbench::sortedPct(set, 0.99), saved, set.size());
    std::fflush(stdout);
  }
  // The transport and dispatch alone, for comparison.
  gPing = true;
  Phase p = run(port, 1, std::min(seconds, 3.0));
  std::printf(
      "ping (transport only),          1 client:  %.0f calls/s; latency ms p50 %.3f  p99 %.3f\n",
      static_cast<double>(p.calls) / p.seconds, zvbench::sortedPct(p.latMs, 0.5),
      zvbench::sortedPct(p.latMs, 0.99));
  gPing = false;
  gNoTool = true;
  for (int clients : {1, 16}) {
    Phase n = run(port, clients, std::min(seconds, 3.0));
    std::printf(
        "tools/call, no tool (pipeline), %2d client(s): %.0f calls/s; latency ms p50 %.3f  p99 "
        "%.3f%s\n",
        clients, static_cast<double>(n.calls) / n.seconds, zvbench::sortedPct(n.latMs, 0.5),
        zvbench::sortedPct(n.latMs, 0.99),
        n.failed ? (" (" + std::to_string(n.failed) + " failed)").c_str() : "");
  }
  serving.server->stop();
  fs::remove_all(tmp, ec);
  std::fflush(stdout);
  _exit(0);
}
