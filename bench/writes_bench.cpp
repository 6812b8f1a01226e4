// Line diff and pre-write backup figures, as a timed command:
//   bench_writes_bench [lcs|batch|single]   (default: all three, each in a child)
// lcs     lcsDiff of 6000 x 6000 lines (every 5th line changed): time and the
//         growth of peak RSS.
// batch   one backup batch of 20,000 files of 4 KiB: time and peak RSS growth.
// single  1,000 single-file backups of 4 KiB files into one run: total time
//         and the last backup's time.
// Peak RSS is VmHWM of /proc/self/status, reset before each step.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/timing.h"
#include "writes/backup.h"
#include "writes/linediff.h"

using namespace zv;
using SteadyClock = std::chrono::steady_clock;

// Returns the number after the first line that starts with field, or 0 when there is none. The
// name must include its colon: for "VmHWM:", atol skips the blanks and stops before "kB", but
// without the colon it would start at ":" and give 0.
static long statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Writing 5 to clear_refs makes the kernel set the peak back to the present resident size. The
// temporary stream closes at the end of the statement, so the write is done before the caller
// reads its base.
static void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

static double msSince(SteadyClock::time_point t) {
  return zvbench::ms(SteadyClock::now() - t);
}

static std::string tempRoot() {
  return zvbench::isolateState("zvwrites", {"proj"}).string();
}

static std::string fileBody(int i) {
  std::string s;
  while (s.size() < 4096)
    s += "line " + std::to_string(i) + " " + std::to_string(s.size()) + "\n";
  s.resize(4096);
  return s;
}

static int benchLCS() {
  std::string a, b;
  for (int i = 0; i < 6000; ++i) {
    a += "line number " + std::to_string(i) + "\n";
    b += (i % 5 == 0 ? "changed " : "line number ") + std::to_string(i) + "\n";
  }
  auto la = writes::splitLines(a), lb = writes::splitLines(b);
  // The inputs are built and split by now, so the growth measured is that of the diff and its
  // result.
  resetPeak();
  long base = statusKiB("VmRSS:");
  auto t = SteadyClock::now();
  auto ops = writes::lcsDiff(la, lb);
  double ms = msSince(t);
  long peak = statusKiB("VmHWM:");
  // KiB to MB of 1,000,000 bytes: a growth of 10,000 KiB prints as 10.2. The other two steps print
  // MiB.
  std::printf("lcsDiff 6000x6000: %.1f ms, %zu ops, peak RSS +%.1f MB\n", ms, ops.size(),
              (peak - base) * 1024.0 / 1e6);
  return 0;
}

static int benchBatch() {
  std::string dir = tempRoot(), root = dir + "/proj";
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    // 500 files to a folder, 40 folders in all: f499 goes to d0, f500 to d1. The backup gets these
    // paths relative to root.
    std::string rel = "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt";
    std::filesystem::create_directories(root + "/d" + std::to_string(i / 500));
    std::ofstream(root + "/" + rel, std::ios::binary) << fileBody(i);
    paths.push_back(rel);
  }
  resetPeak();
  long base = statusKiB("VmRSS:");
  auto t = SteadyClock::now();
  Status st = writes::backupBeforeWriteBatch(root, "bench-batch", "Bench", paths);
  double ms = msSince(t);
  long peak = statusKiB("VmHWM:");
  std::printf("backup batch 20,000 x 4 KiB: %.0f ms (%s), peak RSS +%.1f MiB\n", ms,
              st.isOk() ? "ok" : st.message().c_str(), (peak - base) / 1024.0);
  std::filesystem::remove_all(dir);
  return st.isOk() ? 0 : 1;
}

// Kept outside benchSingle because main calls the three steps through one function type without
// parameters; the second argument replaces it before any step runs.
static int singleCount = 1000;

static int benchSingle() {
  const int count = singleCount;
  std::string dir = tempRoot(), root = dir + "/proj";
  for (int i = 0; i < count; ++i)
    std::ofstream(root + "/f" + std::to_string(i) + ".txt", std::ios::binary) << fileBody(i);
  resetPeak();
  long base = statusKiB("VmRSS:");
  auto t = SteadyClock::now();
  double last = 0;
  for (int i = 0; i < count; ++i) {
    auto t1 = SteadyClock::now();
    // The same run name each time sends all the files into one run, so the last backup is timed
    // with the others already in it.
    Status st =
        writes::backupBeforeWrite(root, "bench-single", "Bench", "f" + std::to_string(i) + ".txt");
    last = msSince(t1);
    if (!st.isOk()) {
      std::fprintf(stderr, "backup %d: %s\n", i, st.message().c_str());
      return 1;
    }
  }
  double ms = msSince(t);
  long peak = statusKiB("VmHWM:");
  std::printf(
      "%d single backups of 4 KiB into one run: %.0f ms total, last %.1f ms, "
      "peak RSS +%.1f MiB\n",
      count, ms, last, (peak - base) / 1024.0);
  // The two halves of the last rewrite: reading (and checking) the zip and
  // writing it anew.
  auto zp = writes::runZipPath(root, "bench-single", "Bench");
  auto t2 = SteadyClock::now();
  auto rz = writes::loadRunZip(zp.value());
  double loadMs = msSince(t2);
  t2 = SteadyClock::now();
  // Saved under another name, so the run's own zip is not overwritten.
  Status saved = writes::saveRunZip(zp.value() + ".copy", rz.value(), rz.value().manifest, {});
  std::printf("  last rewrite: read and check %.1f ms, write %.1f ms (%s)\n", loadMs, msSince(t2),
              saved.isOk() ? "ok" : saved.message().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  if (argc > 2) singleCount = std::atoi(argv[2]);
  if (which == "lcs") return benchLCS();
  if (which == "batch") return benchBatch();
  if (which == "single") return benchSingle();
  int rc = 0;
  // A child per step keeps the memory of one out of the figures of the next, and waiting for it
  // before the next fork keeps the steps from running at once.
  for (auto fn : {benchLCS, benchBatch, benchSingle}) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      int code = fn();
      // _exit does not flush stdio, so without this the child's figures could be lost when the
      // output is a pipe or file.
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as a failure too, and a later success does not clear rc.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
