// The usage collection pass and the costs view, timed over a generated log
// set:
//   1. the first pass over Claude Code transcripts (default 2,000 files,
//      500 MB) of 20 registered projects, spread over the last 90 days: MB/s,
//      records and the days rebuilt;
//   2. a second pass with nothing changed, which must only stat the files:
//      the files opened (must be 0) and its duration;
//   3. GET /api/usage?days=90 over those 20 projects' 90 days of daily rows:
//      median and p99 of 50 answers.
//
// Usage: bench_usagepass_bench [FILES] [MB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "common/timing.h"
#include "usage/api.h"
#include "usage/collect.h"
#include "usage/readers.h"

using namespace zv;
using namespace zv::usage;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 2000;
  const size_t mb = argc > 2 ? std::stoul(argv[2]) : 500;
  const fs::path dir = zvbench::isolateState("zv-usagepass", {"home/.claude/projects"});
  if (dir.empty()) return 1;
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();

  std::vector<AppProject> projects;
  for (int i = 0; i < 20; ++i) {
    const fs::path root = dir / ("proj" + std::to_string(i));
    fs::create_directories(root);
    projects.push_back(
        {"p" + std::to_string(i), "Project " + std::to_string(i), root.string(), false});
  }
  projectsUpdate([&](const std::vector<AppProject>&) { return projects; });

  const SysTime now = nowTime();
  // The integer share of bytes for one file: with the defaults, 500 * 1,000,000 / 2000 = 250,000
  // bytes.
  const int64_t perFile = static_cast<int64_t>(mb) * 1'000'000 / static_cast<int64_t>(files);
  int64_t total = 0;
  const std::string pad(180, 'x');
  for (size_t f = 0; f < files; ++f) {
    // Files go round the 20 projects by number: file 45 lands in folder p5 as s45.jsonl, and its
    // lines carry a cwd inside proj5, so folder and cwd agree on the project.
    const fs::path p = dir / "home/.claude/projects" / ("p" + std::to_string(f % 20)) /
                       ("s" + std::to_string(f) + ".jsonl");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    // The cwd is a subfolder of the registered root, not the root itself, so a record can be tied
    // to its project only by path prefix.
    const std::string cwd = projects[f % 20].Path + "/src";
    int64_t written = 0;
    // The size is checked before a line is written, so a file ends with a whole line and may
    // exceed its share by less than one line.
    for (int64_t i = 0; written < perFile; ++i) {
      const SysTime ts = now - std::chrono::hours(24 * (i % 90)) - std::chrono::minutes(5);
      std::string line =
          R"({"type":"assistant","sessionId":"s)" + std::to_string(f) + R"(","cwd":")" + cwd +
          R"(","timestamp":")" + formatRFC3339UTC(ts) + R"(","requestId":"r)" + std::to_string(f) +
          "-" + std::to_string(i) + R"(","message":{"id":"m)" + std::to_string(f) + "-" +
          std::to_string(i) + R"(","model":"claude-sonnet-4-5","content":")" + pad +
          R"(","usage":{"input_tokens":120,"output_tokens":30,"cache_read_input_tokens":900}}})" +
          "\n";
      out << line;
      written += static_cast<int64_t>(line.size());
    }
    // Sums the bytes really written, overshoot included, so the MB/s figure rests on the true size
    // and not on the requested one.
    total += written;
  }

  auto t0 = std::chrono::steady_clock::now();
  UsageRunResult first = usageCollectNow(now);
  const double firstS = zvbench::ms(std::chrono::steady_clock::now() - t0) / 1000;
  std::printf(
      "usage pass first    %zu files %.0f MB in %.2f s  %.1f MB/s  records %lld  days %lld%s\n",
      files, total / 1e6, firstS, total / 1e6 / firstS, static_cast<long long>(first.Records),
      static_cast<long long>(first.Days),
      first.Error.empty() ? "" : ("  error " + first.Error).c_str());

  // Same clock value and untouched files as in the first pass, so any file opened here counts
  // against the exit status.
  t0 = std::chrono::steady_clock::now();
  UsageRunResult second = usageCollectNow(now);
  const double secondMs = zvbench::ms(std::chrono::steady_clock::now() - t0);
  std::printf("usage pass unchanged files opened %lld  %.1f ms\n",
              static_cast<long long>(second.Files), secondMs);

  std::vector<double> lat;
  for (int i = 0; i < 50; ++i) {
    // Request and response are built afresh before the clock starts, so only the routing call is
    // timed.
    web::Request r = web::Request::make("GET", "/api/usage?days=90");
    web::TestResponse w;
    const auto s = std::chrono::steady_clock::now();
    routeUsage(w, r, "");
    lat.push_back(zvbench::ms(std::chrono::steady_clock::now() - s));
    if (w.status() != 200) {
      std::printf("GET /api/usage answered %d\n", w.status());
      return 1;
    }
  }
  std::printf("GET /api/usage days=90, 20 projects  median %.2f ms  p99 %.2f ms\n",
              zvbench::percentile(lat, 0.5), zvbench::percentile(lat, 0.99));
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only the count of opened files decides success here; the timings are printed but never fail
  // the run.
  return second.Files == 0 ? 0 : 1;
}
