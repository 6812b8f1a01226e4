// Review queue benchmark: addReview on a queue of 500 pending writes (the
// full queue, so every add also drops the oldest), each holding a generated
// source file of 20 KiB (target: 150 ms or less per add), then the same with
// 1 MiB files (a figure only: it tells whether the queue needs a size limit).
// Every add rewrites reviews.json atomically (synced); the queue as last
// written is kept in memory, so only a changed file is read and decoded again
// (the "first add after a start" figure).
// The project's databases are not open, so no timeline event is written.
//
// Usage: bench_review_bench [--adds=N] [--no-big]
// Everything is written under a temporary folder (state folder, home, project).
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "common/timing.h"
#include "writes/review.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;

namespace {

// Source-like text of about n bytes: lines with quotes, tabs and backslashes
// that the JSON encoding has to escape.
std::string sourceText(size_t n, int seed) {
  std::string s;
  s.reserve(n + 128);
  for (int line = 0; s.size() < n; ++line) {
    s += "\tif (value_" + std::to_string(seed) + "_" + std::to_string(line) +
         " != nullptr) { log(\"path\\\\to\\\\file\", \"<tag>\" & x); }\n";
  }
  s.resize(n);
  return s;
}

zv::writes::PendingReview writeReview(int i, size_t bytes, zv::SysTime now) {
  zv::writes::PendingReview r;
  r.ID = zv::writes::newReviewID();
  r.Kind = "write";
  r.Path = "src/module" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".cpp";
  r.Agent = "heron";
  r.At = now;
  r.Summary = r.Agent + " wants to write " + r.Path;
  r.Content = sourceText(bytes, i);
  r.BaseHash = "0123456789abcdef";
  return r;
}

void run(const std::string& root, size_t bytes, int adds, const char* label, double target) {
  const zv::SysTime now = zv::nowTime();
  {
    std::lock_guard lk(zv::writes::reviewFileLock());
    zv::writes::ReviewState st;
    for (int i = 0; i < 500; ++i)
      st.pending.push_back(writeReview(i, bytes, now));
    zv::Status s = zv::writes::saveReviews(root, st);
    if (!s.isOk()) {
      std::fprintf(stderr, "seed: %s\n", s.message().c_str());
      return;
    }
  }
  std::error_code ec;
  const auto size = fs::file_size(zv::writes::reviewsPath(root), ec);
  std::vector<double> per;
  for (int i = 0; i < adds; ++i) {
    zv::writes::PendingReview r = writeReview(1000 + i, bytes, now);
    auto t0 = SteadyClock::now();
    zv::Status s = zv::writes::addReview(root, r, now);
    per.push_back(zvbench::ms(SteadyClock::now() - t0));
    if (!s.isOk()) {
      std::fprintf(stderr, "addReview: %s\n", s.message().c_str());
      return;
    }
  }
  // One add after the file changed behind the process's back (its time set
  // anew): the queue is read and decoded again, as on the first add after a
  // start.
  ::utime(zv::writes::reviewsPath(root).c_str(), nullptr);
  auto t0 = SteadyClock::now();
  zv::Status s = zv::writes::addReview(root, writeReview(2000, bytes, now), now);
  const double cold = zvbench::ms(SteadyClock::now() - t0);
  if (!s.isOk()) std::fprintf(stderr, "addReview: %s\n", s.message().c_str());
  std::printf(
      "addReview, 500 pending writes of %s (reviews.json %.1f MB), %d adds: median %.1f ms, "
      "p90 %.1f ms, max %.1f ms; first add after a start %.1f ms",
      label, double(size) / 1e6, adds, zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.9),
      zvbench::percentile(per, 1.0), cold);
  if (target > 0)
    std::printf(" (target %.0f ms: %s)\n", target,
                zvbench::percentile(per, 0.5) <= target ? "met" : "NOT met");
  else
    std::printf(" (figure only)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int adds = 20;
  bool big = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--adds=", 7) == 0) adds = std::max(1, std::atoi(argv[i] + 7));
    if (std::strcmp(argv[i], "--no-big") == 0) big = false;
  }
  const fs::path tmp = zvbench::isolateState("zv-review-bench");
  if (tmp.empty()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  const std::string root = (tmp / "proj").string();
  fs::create_directories(root + "/.zorvane");
  run(root, 20 * 1024, adds, "20 KiB", 150);
  if (big) run(root, 1024 * 1024, std::min(adds, 3), "1 MiB", 0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
