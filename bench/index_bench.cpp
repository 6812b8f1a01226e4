// Index benchmark: a full index of the Go standard library (a copy of
// /usr/lib/go/src, from Debian's golang-go), then the same tree again with
// nothing changed (must be stat-only), then one file changed and reindexed
// through the watcher (write to committed record, with a zero debounce), and
// the cache load of a fresh store from index.db.
//
// Usage: bench_index_bench [source tree] [--workers=N] [--full-only]
//                          [--scan-only [--reps=N]]
//   (default /usr/lib/go/src; N workers for the full run, default one per
//   usable processor; --full-only stops after the full index; --scan-only
//   times the full run's candidate scan alone, listIndexCandidates with the
//   daemon's wiring, N times after one warm-up, default 21)
// Prints wall time, files/s, process CPU (and that of the thread running the
// run's ordered loop), peak RSS, index.db size and the other figures;
// the scan: wall, calling-thread and process CPU time (median, min, max),
// with the list's size.
// Everything is written under a temporary folder (state folder, home, copy).
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "common/timing.h"
#include "entry/wiring.h"
#include "index/candidates.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/intern.h"
#include "index/progress.h"
#include "index/settings.h"
#include "index/store.h"
#include "index/testing/settings.h"
#include "index/watcher.h"
#include "projects/datadir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peakRssMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

long currentRssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// "anon A MiB, file F MiB": the resident heap and the resident pages of
// mapped files (index.db is mapped), from /proc/self/status.
std::string rssParts() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long anon = 0, file = 0;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) anon = std::stol(line.substr(8)) / 1024;
    if (line.rfind("RssFile:", 0) == 0) file = std::stol(line.substr(8)) / 1024;
  }
  return "anon " + std::to_string(anon) + " MiB, file " + std::to_string(file) + " MiB";
}

double cpuSecs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The candidate scan alone, reps times after one warm-up (which also writes
// the settings file's defaults), with the wiring the daemon and the index
// commands run with (the write policy's deny test among the index hooks).
int scanOnly(const std::string& root, size_t reps) {
  zv::Status wired = zv::entry::wireServices();
  if (!wired) {
    std::fprintf(stderr, "bench_index: %s\n", wired.message().c_str());
    return 1;
  }
  zv::index::CandidateList warm = zv::index::listIndexCandidates(root);
  if (!warm.err.isOk()) {
    std::fprintf(stderr, "bench_index: scan: %s\n", warm.err.message().c_str());
    return 1;
  }
  std::vector<double> wall, cpu, all;
  for (size_t i = 0; i < reps; ++i) {
    double c0 = cpuSecs(CLOCK_THREAD_CPUTIME_ID);
    double p0 = cpuSecs(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = Clock::now();
    zv::index::CandidateList c = zv::index::listIndexCandidates(root);
    wall.push_back(secs(t0));
    cpu.push_back(cpuSecs(CLOCK_THREAD_CPUTIME_ID) - c0);
    all.push_back(cpuSecs(CLOCK_PROCESS_CPUTIME_ID) - p0);
    if (c.files.size() != warm.files.size()) {
      std::fprintf(stderr, "bench_index: scan %zu found %zu files, the first %zu\n", i,
                   c.files.size(), warm.files.size());
      return 1;
    }
  }
  std::printf("\nscan only: %zu candidates, %zu unreadable, %zu runs\n", warm.files.size(),
              warm.unreadable.size(), reps);
  std::printf("  wall       median %.1f ms, min %.1f ms, max %.1f ms\n",
              zvbench::percentile(wall, 0.5) * 1000, zvbench::percentile(wall, 0) * 1000,
              zvbench::percentile(wall, 1) * 1000);
  std::printf("  thread CPU median %.1f ms, min %.1f ms, max %.1f ms (the calling thread)\n",
              zvbench::percentile(cpu, 0.5) * 1000, zvbench::percentile(cpu, 0) * 1000,
              zvbench::percentile(cpu, 1) * 1000);
  std::printf("  process CPU median %.1f ms, min %.1f ms, max %.1f ms (all threads)\n",
              zvbench::percentile(all, 0.5) * 1000, zvbench::percentile(all, 0) * 1000,
              zvbench::percentile(all, 1) * 1000);
  return 0;
}

int64_t countLines(const std::string& file, const std::string& part) {
  std::ifstream f(file);
  std::string line;
  int64_t n = 0;
  while (std::getline(f, line))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/lib/go/src";
  bool fullOnly = false;
  bool scan = false;
  size_t reps = 21;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--workers=", 0) == 0) {
      zv::index::indexSettings().workers = std::stoul(a.substr(10));
    } else if (a == "--full-only") {
      fullOnly = true;
    } else if (a == "--scan-only") {
      scan = true;
    } else if (a.rfind("--reps=", 0) == 0) {
      reps = std::max<size_t>(1, zvbench::sizeArg(a, "reps", reps));
    } else {
      src = a;
    }
  }
  std::error_code ec;
  std::string real = fs::canonical(src, ec).string();
  if (ec || !fs::is_directory(real)) {
    std::fprintf(stderr, "bench_index: %s is not a folder (install golang-go)\n", src.c_str());
    return 1;
  }
  std::string tmp = zvbench::isolateState("zv-index-bench").string();
  if (tmp.empty()) return 1;
  std::string root = tmp + "/go-src";
  auto c0 = Clock::now();
  fs::copy(real, root, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "bench_index: copy failed: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("copied %s to %s in %.1fs\n", real.c_str(), root.c_str(), secs(c0));
  // Quiet: the per-file progress lines go nowhere.
  zv::setLogSink([](std::string_view) {});
  if (scan) {
    int rc = scanOnly(root, reps);
    fs::remove_all(tmp, ec);
    return rc;
  }
  zv::index::installIndexServices();

  auto opened = zv::index::openStore(root);
  if (!opened) {
    std::fprintf(stderr, "bench_index: open: %s\n", opened.message().c_str());
    return 1;
  }
  zv::index::StorePtr store = *opened;
  std::string dbPath = zv::projects::projectDataDir(root) + "/index.db";
  std::string logPath = zv::projects::projectDataDir(root) + "/index.log";

  // 1. Full index.
  long rssBefore = currentRssMiB();
  auto t1 = Clock::now();
  const double cpu1 = cpuSecs(CLOCK_PROCESS_CPUTIME_ID);
  const double loop1 = cpuSecs(CLOCK_THREAD_CPUTIME_ID);
  zv::SysTime runStart = zv::nowTime();
  zv::index::Stats st;
  zv::Status s = zv::index::enrichAndSave(root, store, &st);
  double full = secs(t1);
  const double fullCpu = cpuSecs(CLOCK_PROCESS_CPUTIME_ID) - cpu1;
  const double loopCpu = cpuSecs(CLOCK_THREAD_CPUTIME_ID) - loop1;
  int64_t parsed = 0;
  for (const auto& r : *store->cachedFiles())
    if (r->IndexedAt >= runStart) ++parsed;
  if (!s) std::fprintf(stderr, "run: %s\n", s.message().c_str());
  struct stat dbst;
  stat(dbPath.c_str(), &dbst);
  std::printf("\nfull index: %lld files, %lld symbols, %lld parsed, in %.2fs (%.0f files/s)\n",
              (long long)st.FileCount, (long long)st.SymbolCount, (long long)parsed, full,
              st.FileCount / full);
  std::printf("  process CPU %.2fs (%.2f processors busy on average)\n", fullCpu,
              full > 0 ? fullCpu / full : 0.0);
  // The run's ordered loop runs on this thread: near the wall time, it bounds the run.
  std::printf("  the run's own thread (scan, ordered loop, end) CPU %.2fs\n", loopCpu);
  std::printf("  peak RSS %ld MiB (RSS before the run %ld MiB, after %ld MiB)\n", peakRssMiB(),
              rssBefore, currentRssMiB());
  std::printf("  index.db %.1f MiB; interned texts %zu\n", dbst.st_size / 1048576.0,
              store->internPool().size());
  malloc_trim(0);
  std::printf("  RSS after returning freed heap to the system (malloc_trim): %ld MiB (%s)\n",
              currentRssMiB(), rssParts().c_str());

  if (fullOnly) {
    (void)store->close();
    fs::remove_all(tmp, ec);
    return 0;
  }

  // 2. Same tree again, nothing changed.
  int64_t unchangedBefore = countLines(logPath, "SKIP   unchanged");
  int64_t parseBefore = countLines(logPath, "PARSE  ");
  auto t2 = Clock::now();
  s = zv::index::enrichAndSave(root, store, &st);
  double again = secs(t2);
  auto run2 = zv::index::idxSnapshot(root).first;
  std::printf(
      "\nrerun, nothing changed: %.3fs (%.0f files/s), %s; files read %lld "
      "(stat-only when 0)\n",
      again, st.FileCount / again, run2.Message.c_str(),
      (long long)(countLines(logPath, "SKIP   unchanged") - unchangedBefore +
                  countLines(logPath, "PARSE  ") - parseBefore));

  // 2b. The same with a fresh store (nothing loaded), as `zorvane bootstrap`
  // runs it in a process of its own.
  (void)store->close();
  store.reset();
  {
    auto fresh = zv::index::openStore(root);
    if (!fresh) {
      std::fprintf(stderr, "bench_index: reopen: %s\n", fresh.message().c_str());
      return 1;
    }
    store = *fresh;
  }
  long rssFresh = currentRssMiB();
  auto t2b = Clock::now();
  s = zv::index::enrichAndSave(root, store, &st);
  double fresh = secs(t2b);
  std::printf(
      "rerun, nothing changed, fresh store (as zorvane bootstrap runs it): %.3fs, "
      "RSS +%ld MiB, cache loaded: %s\n",
      fresh, currentRssMiB() - rssFresh, store->cacheLoaded() ? "yes" : "no");

  // 3. One file changed, reindexed by the watcher (debounce set to zero).
  zv::index::testing::IndexSettingsAccess::setWatchTimings(
      zv::index::indexSettings(),
      zv::index::WatchTimings{std::chrono::milliseconds(5), std::chrono::milliseconds(0)});
  auto tw = Clock::now();
  zv::index::startWatchIfNeeded(root, store);
  zv::index::waitWatchReady(root, std::chrono::seconds(60));
  std::printf(
      "\nwatcher start to ready (records purged, folders watched, files checked): %.1f ms\n",
      secs(tw) * 1000);
  std::string rel = "net/http/server.go";
  std::string file = root + "/" + rel;
  auto before = store->cachedFile(rel);
  std::string hashBefore = before ? std::string(before->Hash) : "";
  auto t3 = Clock::now();
  {
    std::ofstream f(file, std::ios::app);
    f << "\n// bench change\nfunc benchChanged() {}\n";
  }
  double took = -1;
  while (secs(t3) < 30) {
    auto now = store->cachedFile(rel);
    if (now && now->Hash != hashBefore) {
      took = secs(t3);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  zv::index::stopWatch(root);
  auto t4 = Clock::now();
  auto direct = zv::index::reindexOneFile(root, rel, store);
  double one = secs(t4);
  std::printf(
      "\none file changed (%s, %lld symbols): write to committed record %.1f ms with the "
      "watcher (zero debounce; the real one adds 2-5 s); reindexOneFile alone %.1f ms\n",
      rel.c_str(), (long long)direct.record.Symbols.size(), took * 1000, one * 1000);

  // 4. A fresh store loading its cache from index.db.
  (void)store->close();
  store.reset();
  long rssLoad0 = currentRssMiB();
  auto reopened = zv::index::openStore(root);
  if (reopened) {
    auto t5 = Clock::now();
    (void)(*reopened)->fcLoad();
    auto flat = (*reopened)->flatEntries();
    std::printf("\ncache load from index.db: %.2fs, %zu search entries, RSS +%ld MiB (now %s)\n",
                secs(t5), flat->entries.size(), currentRssMiB() - rssLoad0, rssParts().c_str());
    (void)(*reopened)->close();
  }
  fs::remove_all(tmp, ec);
  return 0;
}
