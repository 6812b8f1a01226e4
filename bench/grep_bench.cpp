// Grep benchmark over the Go standard library (a copy of /usr/lib/go/src):
// a literal and a regular expression, searched (1) through the index with a
// warm grep content cache, (2) from disk (a second copy without index
// records, so the settings' include folders are walked), each against
// ripgrep on the same tree in the same run (`rg -i --hidden --no-ignore`,
// all files, and restricted to *.go). A third pattern, one that could cross
// line breaks, shows that each file is scanned once. Every figure is the best of several
// runs; all hits are collected (no limit) so both sides do the same work.
//
// Usage: bench_grep_bench [source tree] [runs] [--disk-only | --records-only]
//        (default /usr/lib/go/src, 5 runs; for profiling, --disk-only skips the
//        index and --records-only stores the candidates' records unparsed)
// Everything is written under a temporary folder (state folder, home, copies).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/log.h"
#include "common/timing.h"
#include "index/candidates.h"
#include "index/grep.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/store.h"
#include "projects/registry.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best wall time of `runs` calls.
double best(int runs, const std::function<void()>& fn) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    b = std::min(b, secs(t0));
  }
  return b;
}

std::string sq(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool haveRg() {
  return std::system("command -v rg >/dev/null 2>&1") == 0;
}

// Number of lines ripgrep prints (its output counted by wc).
long rgCount(const std::string& args) {
  std::string cmd = "rg " + args + " | wc -l";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  long n = -1;
  if (std::fscanf(p, "%ld", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

double rgTime(int runs, const std::string& args) {
  std::string cmd = "rg " + args + " >/dev/null 2>&1";
  return best(runs, [&] { (void)std::system(cmd.c_str()); });
}

struct Pattern {
  std::string name;
  std::string text;
  std::string mode;  // "literal" or "regex"
};

}  // namespace

int main(int argc, char** argv) {
  std::string src = argc > 1 ? argv[1] : "/usr/lib/go/src";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool diskOnly = argc > 3 && std::string(argv[3]) == "--disk-only";
  const bool recordsOnly = argc > 3 && std::string(argv[3]) == "--records-only";
  std::error_code ec;
  std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_grep: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  std::string tmp = zvbench::isolateState("zv-grep-bench").string();
  if (tmp.empty()) return 1;
  const std::string indexed = tmp + "/go-indexed";
  const std::string disk = tmp + "/go-disk";
  auto c0 = Clock::now();
  fs::copy(real, indexed, fs::copy_options::recursive, ec);
  if (!ec) fs::copy(real, disk, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "bench_grep: copy failed: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("copied %s twice in %.1fs\n", real.c_str(), secs(c0));
  zv::setLogSink([](std::string_view) {});
  zv::index::installIndexServices();

  auto store = zv::projects::registryGet(indexed);
  if (!store) {
    std::fprintf(stderr, "bench_grep: open: %s\n", store.message().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  zv::index::Stats st;
  if (recordsOnly) {
    std::vector<zv::index::FileRecord> recs;
    for (const auto& c : zv::index::listIndexCandidates(indexed).files) {
      zv::index::FileRecord r;
      r.Path = c.Rel;
      r.ModTime = c.ModTime;
      r.Size = c.Size;
      recs.push_back(std::move(r));
    }
    (void)(*store)->replaceFiles(recs);
    st.FileCount = static_cast<int64_t>(recs.size());
  } else if (!diskOnly) {
    (void)zv::index::enrichAndSave(indexed, *store, &st);
  }
  std::printf("indexed %lld files in %.1fs\n", (long long)st.FileCount, secs(t0));
  int64_t indexedBytes = 0;
  for (const auto& r : *(*store)->cachedFiles())
    indexedBytes += r->Size;
  std::printf("indexed content %.1f MiB; workers %u\n", indexedBytes / 1048576.0,
              std::min(8u, std::max(1u, std::thread::hardware_concurrency())));

  const std::vector<Pattern> patterns = {
      {"literal", "ErrUnexpectedEOF", "literal"},
      {"regex", "func \\([a-z]+ \\*?[A-Z][A-Za-z]*Reader\\) Read[A-Za-z]*\\(", "regex"},
      // A pattern that could cross line breaks: each file is scanned once.
      {"crossline", "[\\s\\S]*zz", "regex"},
  };
  const bool rg = haveRg();
  if (!rg) std::printf("(rg not installed: ripgrep columns left out)\n");

  for (const auto& p : patterns) {
    zv::index::GrepOptions o;
    o.limit = 100000000;
    o.mode = p.mode;
    size_t hitsIdx = 0, hitsDisk = 0;
    // Warm the content cache (and the page cache) once.
    double tIdx = 0;
    if (!diskOnly) {
      if (auto r = zv::index::grepFilesOpts(indexed, p.text, o)) hitsIdx = r->size();
      tIdx = best(runs, [&] { (void)zv::index::grepFilesOpts(indexed, p.text, o); });
    }
    if (auto r = zv::index::grepFilesOpts(disk, p.text, o)) hitsDisk = r->size();
    double tDisk = best(runs, [&] { (void)zv::index::grepFilesOpts(disk, p.text, o); });

    std::printf("\n%s %s\n", p.name.c_str(), p.text.c_str());
    std::printf("  indexed, warm cache: %8.1f ms  (%zu hits)\n", tIdx * 1000, hitsIdx);
    std::printf("  from disk:           %8.1f ms  (%zu hits)\n", tDisk * 1000, hitsDisk);
    if (!rg) continue;
    const std::string flags = std::string("-i --hidden --no-ignore -n ") +
                              (p.mode == "literal" ? "-F " : "") + "-e " + sq(p.text) + " ";
    const std::string all = flags + sq(disk);
    const std::string goOnly = flags + "-g '*.go' " + sq(disk);
    double tRg = rgTime(runs, all);
    double tRgGo = rgTime(runs, goOnly);
    std::printf("  rg (every file):     %8.1f ms  (%ld hits)\n", tRg * 1000, rgCount(all));
    std::printf("  rg -g '*.go':        %8.1f ms  (%ld hits)\n", tRgGo * 1000, rgCount(goOnly));
    std::printf("  ratio indexed/rg %.2f, disk/rg %.2f; indexed/rg-go %.2f, disk/rg-go %.2f\n",
                tIdx / tRg, tDisk / tRg, tIdx / tRgGo, tDisk / tRgGo);
  }
  zv::projects::closeRegisteredStores(indexed);
  zv::projects::closeRegisteredStores(disk);
  fs::remove_all(tmp, ec);
  return 0;
}
