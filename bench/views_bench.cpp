// Code view benchmark over the Go standard library (a copy of /usr/lib/go/src):
// the tree route of the most-called name with up=5 and down=5 (median and the
// growth of the process's peak resident memory during the calls), the outline
// route of the largest indexed file, and readcomp of 12 files. Beside the
// route, the same tree in the index through the snapshot's call table and
// through the passes over every symbol, and the table's size. The handlers run
// as the daemon runs them, on an indexed store, without the HTTP layer.
//
// Usage: bench_views_bench [source tree] [runs]   (default /usr/lib/go/src, 15)
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/symboltree.h"
#include "projects/registry.h"
#include "web/codeviews.h"
#include "web/recorder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double medianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int call(void (*fn)(zv::web::Response&, zv::web::Request&, const std::string&),
         const std::string& route, const std::string& query) {
  zv::web::Request r = zv::web::Request::make("GET", "/api/project/go/" + route + "?" + query);
  zv::web::TestResponse w;
  fn(w, r, "go");
  return w.status();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string src = argc > 1 ? argv[1] : "/usr/lib/go/src";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::error_code ec;
  std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_views: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  std::string tmp = zvbench::isolateState("zv-views-bench").string();
  if (tmp.empty()) return 1;
  const std::string root = tmp + "/go";
  fs::copy(real, root, fs::copy_options::recursive, ec);
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();
  zv::projectsUpdate([&](const std::vector<zv::AppProject>&) {
    return std::vector<zv::AppProject>{{"go", "go", root, false}};
  });
  auto store = zv::projects::registryGet(root);
  if (!store) {
    std::fprintf(stderr, "bench_views: open: %s\n", store.message().c_str());
    return 1;
  }
  (void)zv::index::enrichAndSave(root, *store);
  auto files = (*store)->cachedFiles();
  // The most-called name and the file with the most symbols.
  std::map<std::string, int64_t> calls;
  std::string largest;
  size_t most = 0;
  std::vector<std::string> twelve;
  for (const auto& rec : *files) {
    for (const auto& s : rec->Symbols)
      for (const auto& c : s.calls)
        ++calls[std::string(std::string_view(c))];
    if (rec->Symbols.size() > most) {
      most = rec->Symbols.size();
      largest = rec->Path;
    }
    if (twelve.size() < 12 && rec->Path.size() > 3 &&
        rec->Path.compare(rec->Path.size() - 3, 3, ".go") == 0)
      twelve.emplace_back(rec->Path);
  }
  std::string top;
  int64_t topN = 0;
  for (const auto& [n, k] : calls)
    if (k > topN && (*store)->symbolsNamed(n).size() > 0) top = n, topN = k;
  std::printf("indexed %zu files; most-called indexed name %s (%lld calls); largest %s (%zu)\n",
              files->size(), top.c_str(), (long long)topN, largest.c_str(), most);

  const long before = peakKiB();
  double tree =
      medianMs(runs, [&] { (void)call(zv::web::apiTree, "tree", "name=" + top + "&up=5&down=5"); });
  const long after = peakKiB();
  std::printf(
      "tree %s up=5 down=5: median %.1f ms (target <= 150), peak RSS growth %.1f MiB (target <= "
      "64)\n",
      top.c_str(), tree, (after - before) / 1024.0);
  // The same tree in the index alone, alternately through the snapshot's call
  // table (the route's road) and through the passes over every symbol, and
  // what the table costs: its bytes and a build of it from the records.
  {
    std::vector<double> table, passes;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      (void)zv::index::buildSymbolTree(**store, top, 5, 5, zv::index::kTreeMaxNodes);
      auto t1 = Clock::now();
      (void)zv::index::buildSymbolTreeFrom(*files, top, 5, 5, zv::index::kTreeMaxNodes);
      auto t2 = Clock::now();
      table.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      passes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::sort(table.begin(), table.end());
    std::sort(passes.begin(), passes.end());
    auto flat = (*store)->flatEntries();
    const double build =
        medianMs(std::min(runs, 5), [&] { (void)zv::index::buildCallTable(flat->records); });
    const size_t symbols = flat->calls().symbols();
    std::printf(
        "index tree %s up=5 down=5: call table %.1f ms, passes over the symbols %.1f ms (medians); "
        "call table %.1f MiB for %zu symbols (%.1f bytes a symbol, %zu callers, %zu names), "
        "built in %.1f ms\n",
        top.c_str(), table[table.size() / 2], passes[passes.size() / 2],
        flat->calls().bytes() / 1048576.0, symbols,
        symbols ? double(flat->calls().bytes()) / double(symbols) : 0.0,
        flat->calls().callers.size(), flat->calls().keys.size(), build);
  }
  double outline =
      medianMs(runs, [&] { (void)call(zv::web::apiOutline, "outline", "file=" + largest); });
  std::printf("outline %s: median %.2f ms (target <= 5)\n", largest.c_str(), outline);
  std::string list;
  for (const auto& f : twelve)
    list += (list.empty() ? "" : ",") + f;
  double rc =
      medianMs(runs, [&] { (void)call(zv::web::apiReadcomp, "readcomp", "files=" + list); });
  std::printf("readcomp of 12 files: median %.2f ms (target <= 20)\n", rc);
  zv::projects::closeRegisteredStores(root);
  fs::remove_all(tmp, ec);
  return 0;
}
