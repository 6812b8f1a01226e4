// Write-road benchmark.
//
// 1. code_edit round trips over streamable HTTP (POST /mcp on the real
//    server, every guard applied): a whole-file replace with base_hash of a
//    20 KiB Python file, backup, atomic write and reindex included, N
//    sequential edits (default 200). Prints p50, p99 and max.
// 2. One anchored edit of a 2 MiB file through the road against
//    reindexOneFile of the same file alone (each timed a few times, median).
//
// Usage: bench_edit_bench [edits]. Everything is written under a temporary
// folder (state folder, home, the project).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "common/mcpclient.h"
#include "common/timing.h"
#include "entry/mcproutes.h"
#include "entry/wiring.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/watcher.h"
#include "mcp/install.h"
#include "mcp/transport.h"
#include "projects/registry.h"
#include "web/server.h"
#include "writes/pipeline.h"

namespace fs = std::filesystem;

namespace {

// Python source of about `bytes` bytes: numbered small functions.
std::string pySource(size_t bytes, int salt) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i)
    s += "def f" + std::to_string(i) + "_" + std::to_string(salt) + "(x):\n    return x + " +
         std::to_string(i) + "\n\n";
  return s;
}

std::string editBody(int id, const std::string& root, const std::string& content,
                     const std::string& baseHash) {
  zv::Json args = zv::Json::object();
  args["root"] = root;
  args["agent"] = "bench";
  args["file"] = "mod.py";
  args["content"] = content;
  args["base_hash"] = baseHash;
  zv::Json params = zv::Json::object();
  params["name"] = "code_edit";
  params["arguments"] = std::move(args);
  zv::Json m = zv::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = "tools/call";
  m["params"] = std::move(params);
  return zv::encodeJSON(m);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string tmp = zvbench::isolateState("zv-edit-bench").string();
  if (tmp.empty()) return 1;
  std::string root = tmp + "/proj";
  fs::create_directories(root);
  std::string content = pySource(20 * 1024, 0);
  writeText(root + "/mod.py", content);
  std::string big = pySource(2 * 1024 * 1024, 7);
  writeText(root + "/big.py", big);
  zv::setLogSink([](std::string_view) {});
  if (zv::Status s = zv::entry::wireServices(); !s.isOk()) {
    std::fprintf(stderr, "bench_edit: %s\n", s.message().c_str());
    return 1;
  }
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"proj", "proj", root, false}};
  });
  auto store = zv::projects::registryGet(root);
  if (!store) {
    std::fprintf(stderr, "bench_edit: %s\n", store.message().c_str());
    return 1;
  }
  if (zv::Status s = zv::index::enrichAndSave(root, *store, nullptr); !s.isOk()) {
    std::fprintf(stderr, "bench_edit: index: %s\n", s.message().c_str());
    return 1;
  }
  zvbench::McpServing serving = zvbench::serveMcp(root, *store, "bench_edit");
  if (!serving.server) return 1;
  zvbench::McpClient cl(serving.port);
  if (!cl.ok()) return 1;

  // 1. Sequential whole-file replaces over MCP.
  std::vector<double> lat;
  int failed = 0;
  for (int i = 0; i < edits; ++i) {
    std::string next = pySource(20 * 1024, i + 1);
    std::string body = editBody(i, root, next, zv::hashString(content));
    auto t0 = zvbench::SteadyClock::now();
    std::string answer = cl.call(body);
    lat.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    if (answer.find("replaced mod.py (base_hash verified)") == std::string::npos) {
      if (++failed == 1) std::fprintf(stderr, "bench_edit: %s\n", answer.substr(0, 400).c_str());
      continue;
    }
    content = std::move(next);
  }
  std::printf(
      "code_edit whole-file replace (20 KiB, base_hash) over streamable HTTP, %d sequential: "
      "p50 %.2f ms  p99 %.2f ms  max %.2f ms%s\n",
      edits, zvbench::percentile(lat, 0.5), zvbench::percentile(lat, 0.99),
      zvbench::percentile(lat, 1.0),
      failed ? (" (" + std::to_string(failed) + " failed)").c_str() : "");

  // 2. One anchored edit of a 2 MiB file against its reindex alone.
  std::vector<double> road, reindex;
  for (int r = 0; r < 5; ++r) {
    auto t0 = zvbench::SteadyClock::now();
    zv::index::reindexOneFile(root, "big.py", *store);
    reindex.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    zv::writes::EditRequest req;
    req.File = "big.py";
    req.Agent = "bench";
    const std::string from = r % 2 == 0 ? "def f0_7(x):" : "def f0_7(x, y=0):";
    const std::string to = r % 2 == 0 ? "def f0_7(x, y=0):" : "def f0_7(x):";
    req.Edits.push_back({from, to, 1});
    t0 = zvbench::SteadyClock::now();
    zv::writes::EditOutcome out = zv::writes::editViaPipeline(root, *store, "bench-run", req);
    road.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    if (!out.ok) std::fprintf(stderr, "bench_edit: %s\n", out.answer.c_str());
  }
  const double roadMs = zvbench::percentile(road, 0.5);
  const double reMs = zvbench::percentile(reindex, 0.5);
  std::printf(
      "anchored edit of a 2 MiB file: road %.1f ms, reindexOneFile alone %.1f ms, the road "
      "adds %.1f ms (median of 5)\n",
      roadMs, reMs, roadMs - reMs);
  std::fflush(stdout);
  serving.server->stop();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  _exit(0);
}
