// REST query benchmark: GET /api/project/{id}/query?q=... through the real
// web server (one kept-alive loopback connection, every guard applied) over
// the index of the Go standard library (a copy of /usr/lib/go/src indexed by
// the full run). The query mix is the one of bench_query_bench (ten shapes
// built from the index's own names and words); each query is timed from the
// request to the last byte of the answer, and the median and 99th percentile
// are printed per shape and overall, next to the same queries answered in
// the process (queryAnswer alone) so the cost of the route around the answer
// shows.
//
// Usage: bench_restquery_bench [source tree] [queries]
//   (defaults /usr/lib/go/src and 400). Everything is written under a
//   temporary folder (state folder, home, the copy of the tree).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "common/mcpclient.h"
#include "common/querymix.h"
#include "common/timing.h"
#include "index/answer.h"
#include "index/indexer.h"
#include "index/install.h"
#include "projects/registry.h"
#include "web/projectrouter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void report(const char* title, const std::map<std::string, std::vector<double>>& byShape) {
  std::vector<double> all;
  std::printf("%s\n  %-22s %6s %10s %10s %10s\n", title, "shape", "n", "median ms", "p99 ms",
              "max ms");
  for (const auto& [shape, v] : byShape) {
    all.insert(all.end(), v.begin(), v.end());
    std::printf("  %-22s %6zu %10.3f %10.3f %10.3f\n", shape.c_str(), v.size(),
                zvbench::percentile(v, 0.5), zvbench::percentile(v, 0.99),
                zvbench::percentile(v, 1.0));
  }
  std::printf("  %-22s %6zu %10.3f %10.3f %10.3f\n", "ALL", all.size(),
              zvbench::percentile(all, 0.5), zvbench::percentile(all, 0.99),
              zvbench::percentile(all, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : "/usr/lib/go/src";
  size_t nQueries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 400;
  std::error_code ec;
  std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_restquery: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  std::string tmp = zvbench::isolateState("zv-restquery-bench").string();
  if (tmp.empty()) return 1;
  std::string root = tmp + "/go-src";
  fs::copy(real, root, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "bench_restquery: copy failed: %s\n", ec.message().c_str());
    return 1;
  }
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"go", "go", root, false}};
  });
  auto store = zv::projects::registryGet(root);
  if (!store) {
    std::fprintf(stderr, "bench_restquery: %s\n", store.message().c_str());
    return 1;
  }
  zv::index::Stats st;
  if (zv::Status s = zv::index::enrichAndSave(root, *store, &st); !s.isOk()) {
    std::fprintf(stderr, "bench_restquery: index: %s\n", s.message().c_str());
    return 1;
  }
  if (zv::Status s = zv::web::installProjectRouter(); !s.isOk()) {
    std::fprintf(stderr, "bench_restquery: %s\n", s.message().c_str());
    return 1;
  }
  zvbench::McpServing serving = zvbench::serveMcp(root, *store, "bench_restquery");
  if (!serving.server) return 1;
  std::printf("index: %lld files, %lld symbols\n", static_cast<long long>(st.FileCount),
              static_cast<long long>(st.SymbolCount));
  std::mt19937 rng(42);
  std::vector<zvbench::Query> qs = zvbench::makeQueries(**store, nQueries, rng);

  zvbench::McpClient cl(serving.port);
  if (!cl.ok()) {
    std::fprintf(stderr, "bench_restquery: cannot connect\n");
    return 1;
  }
  int status = 0;
  std::string first = cl.get("/api/project/go/query?agent=bench&q=warm", &status);
  if (status != 200) {
    std::fprintf(stderr, "bench_restquery: GET query answered %d: %.200s\n", status, first.c_str());
    return 1;
  }
  std::map<std::string, std::vector<double>> rest, inProcess;
  size_t bytes = 0, failed = 0;
  for (const auto& q : qs) {
    auto t0 = Clock::now();
    std::string body = cl.get("/api/project/go/query?agent=bench&q=" + urlEncode(q.text), &status);
    rest[q.shape].push_back(zvbench::ms(Clock::now() - t0));
    bytes += body.size();
    if (status != 200) ++failed;
  }
  for (const auto& q : qs) {
    auto t0 = Clock::now();
    zv::index::CompressResult r = zv::index::queryAnswer(**store, "code_query", q.text, "bench", 0);
    inProcess[q.shape].push_back(zvbench::ms(Clock::now() - t0));
  }
  std::printf("%zu queries, %.1f KiB answered on average%s\n", qs.size(),
              static_cast<double>(bytes) / 1024.0 / static_cast<double>(qs.size()),
              failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
  report("GET /api/project/{id}/query (through the web server):", rest);
  report("queryAnswer in the process (the same queries):", inProcess);
  serving.server->stop();
  fs::remove_all(tmp, ec);
  std::fflush(stdout);
  _exit(0);
}
