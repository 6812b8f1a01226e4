// The first ranked query after a full run on a large tree: copies of the Go
// standard library side by side (twelve copies make about 98,000 files, as
// a monorepo of 100,000 files), indexed by the full run as the daemon runs
// it, with the store's cache loaded before the run as the daemon's watcher
// and earlier readers leave it. Then GET query through the code search
// words' dispatcher (no HTTP layer): the first query after the run, timed alone, and a few
// hundred later ones of the same shapes (median and p99). The tree is made
// of hard links to the source files where the file system allows it.
//
// Usage: bench_firstquery_bench [source tree] [--copies=12] [--queries=200]
//                               [--runs=2] [--by-query] [--handler-only]
//        (default /usr/lib/go/src, else /usr/share/go-1.19/src)
// --runs: full runs after the first (each over a tree where a tenth of the
// copies changed), each followed by its first query.
// --by-query: also the median and p99 of each query text of the later ones.
// Every state and data folder lives under a temporary folder removed at exit.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/store.h"
#include "projects/registry.h"
#include "web/codesearch.h"
#include "web/recorder.h"

namespace fs = std::filesystem;
using zvbench::ms;
using zvbench::percentile;
using zvbench::SteadyClock;

namespace {

// The shapes of the timed queries: names, words, prefixes and paths.
const char* kQueries[] = {"Reader",      "http client", "NewRequest", "parse",   "Err",
                          "json decode", "ServeHTTP",   "buf",        "sync mu", "io/io.go",
                          "Dial",        "format",      "tls config", "x509",    "Write"};

// One query as the project router hands it on: the code search words'
// dispatcher (its log line, code-map references, the size annotation) around
// the query route, without the HTTP layer; handlerOnly asks the route's
// handler alone (--handler-only).
int query(const std::string& q, bool handlerOnly) {
  zv::web::Request r = zv::web::Request::make("GET", "/api/project/mono/query?q=" + q);
  zv::web::TestResponse w;
  if (handlerOnly)
    zv::web::apiQuery(w, r, "mono");
  else
    zv::web::serveProjectSearch(w, r, "mono", "query", "bench");
  return w.status();
}

std::string escaped(std::string q) {
  for (size_t i = 0; i < q.size(); ++i)
    if (q[i] == ' ') q.replace(i, 1, "%20");
  return q;
}

// Page faults of the process so far (minor and major).
long faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

long peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src;
  size_t copies = 12, queries = 200, runs = 2;
  bool byQuery = false, handlerOnly = false;
  std::string only;  // one query text asked again and again (for profiles)
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--by-query") {
      byQuery = true;
      continue;
    }
    if (a == "--handler-only") {
      handlerOnly = true;
      continue;
    }
    if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      src = a;
      continue;
    }
    copies = zvbench::sizeArg(a, "copies", copies);
    queries = zvbench::sizeArg(a, "queries", queries);
    runs = zvbench::sizeArg(a, "runs", runs);
  }
  if (src.empty())
    src = fs::exists("/usr/lib/go/src") ? "/usr/lib/go/src" : "/usr/share/go-1.19/src";
  std::error_code ec;
  const std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_firstquery: %s is not a folder (install golang-1.19-src)\n",
                 src.c_str());
    return 1;
  }
  const std::string tmp = zvbench::isolateState("zv-firstquery-bench").string();
  if (tmp.empty()) return 1;
  zv::setLogSink([](std::string_view) {});
  const std::string root = tmp + "/mono";
  size_t files = 0;
  for (size_t c = 0; c < copies; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "/c%02zu", c);
    files += zvbench::linkTree(real, root + name);
  }
  zv::index::installIndexServices();
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"mono", "mono", root, false}};
  });
  auto store = zv::projects::registryGet(root);
  if (!store) {
    std::fprintf(stderr, "bench_firstquery: open: %s\n", store.message().c_str());
    return 1;
  }
  // The daemon has read the (empty) cache by the time a run starts, and
  // opened the project's sessions database (where a query notes its savings).
  (void)(*store)->cachedFiles();
  (void)zv::projects::sdbRegistryGet(root);
  std::printf("tree: %zu files in %zu copies of %s\n", files, copies, real.c_str());

  for (size_t run = 0; run <= runs; ++run) {
    if (run > 0) {
      // A tenth of the copies changed: one line added to each of their Go
      // files, so the next run parses them again.
      size_t touched = 0;
      for (size_t c = 0; c < std::max<size_t>(1, copies / 10); ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "/c%02zu", (run * 7 + c) % copies);
        for (auto it = fs::recursive_directory_iterator(root + name, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (ec || !it->is_regular_file() || it->path().extension() != ".go") continue;
          const fs::path p = it->path();
          std::string body;
          {
            std::ifstream in(p, std::ios::binary);
            body.assign(std::istreambuf_iterator<char>(in), {});
          }
          fs::remove(p, ec);  // a hard link: the source stays as it is
          std::ofstream(p, std::ios::binary) << body << "\n// run " << run << "\n";
          ++touched;
        }
      }
      std::printf("changed %zu files\n", touched);
    }
    const auto t0 = SteadyClock::now();
    zv::index::Stats st;
    zv::Status s = zv::index::enrichAndSave(root, *store, &st);
    const double runMs = ms(SteadyClock::now() - t0);
    if (!s.isOk()) {
      std::fprintf(stderr, "bench_firstquery: run: %s\n", s.message().c_str());
      return 1;
    }
    const long faults0 = faults();
    const auto q0 = SteadyClock::now();
    const int status = query(escaped(kQueries[run % std::size(kQueries)]), handlerOnly);
    const double first = ms(SteadyClock::now() - q0);
    const long firstFaults = faults() - faults0;
    std::vector<double> later;
    std::vector<std::vector<double>> each(std::size(kQueries));
    for (size_t i = 0; i < queries; ++i) {
      const auto t = SteadyClock::now();
      (void)query(escaped(only.empty() ? kQueries[i % std::size(kQueries)] : only.c_str()),
                  handlerOnly);
      later.push_back(ms(SteadyClock::now() - t));
      each[i % std::size(kQueries)].push_back(later.back());
    }
    if (byQuery)
      for (size_t k = 0; k < std::size(kQueries); ++k)
        if (!each[k].empty())
          std::printf("  %-12s median %.1f ms p99 %.1f ms\n", kQueries[k], percentile(each[k], 0.5),
                      percentile(each[k], 0.99));
    // What a new snapshot of the search entries costs (made at the end of
    // the run above, and after each later write): the whole, and its record
    // filter alone.
    const zv::index::RecordListPtr list = (*store)->cachedFiles();
    const auto s0 = SteadyClock::now();
    (void)zv::index::makeFlatEntries(*list);
    const double snapMs = ms(SteadyClock::now() - s0);
    const auto f0 = SteadyClock::now();
    (void)zv::index::buildRecordFilter(*list);
    const double filterMs = ms(SteadyClock::now() - f0);
    const auto c0 = SteadyClock::now();
    (void)zv::index::buildCallTable(*list);
    const double callsMs = ms(SteadyClock::now() - c0);
    std::printf(
        "run %zu: snapshot from scratch %.1f ms, its record filter %.1f ms, its call table %.1f "
        "ms; the first query took %ld page faults\n",
        run, snapMs, filterMs, callsMs, firstFaults);
    std::printf(
        "run %zu: %lld files, %lld symbols in %.1f s; first query after the run %.1f ms (status "
        "%d, target <= 50); later queries median %.1f ms p99 %.1f ms; peak RSS %ld MiB\n",
        run, static_cast<long long>(st.FileCount), static_cast<long long>(st.SymbolCount),
        runMs / 1000, first, status, percentile(later, 0.5), percentile(later, 0.99), peakMiB());
    std::fflush(stdout);
  }
  zv::projects::closeRegisteredStores(root);
  fs::remove_all(tmp, ec);
  return 0;
}
