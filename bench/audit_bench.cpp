// Agent-change audit log benchmark:
//   1. recordAgentChange: 100,000 records appended to one project's log
//      (median and p99 per record; target: median 100 us or less);
//   2. readAgentChanges of that log of 100,000 records (median of 5 reads;
//      target: 500 ms or less).
//
// Usage: bench_audit_bench [records]   (default 100000)
// Everything is written under a temporary folder.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timing.h"
#include "writes/audit.h"

namespace fs = std::filesystem;
using zvbench::SteadyClock;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const fs::path dir = zvbench::isolateState("zvbench-audit", {"proj"});
  if (dir.empty()) return 1;
  const std::string root = (dir / "proj").string();

  std::vector<double> per;
  per.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string path =
        "src/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".go";
    auto t0 = SteadyClock::now();
    zv::writes::recordAgentChange(root, path, i % 10 == 0 ? "move" : "edit", "claude-code-1",
                                  i % 10 == 0 ? "to " + path + ".bak" : "");
    per.push_back(zvbench::ms(SteadyClock::now() - t0) * 1000.0);
  }
  std::printf(
      "recordAgentChange: %zu records, median %.1f us, p99 %.1f us (target: median <= 100 us)\n", n,
      zvbench::percentile(per, 0.5), zvbench::percentile(per, 0.99));

  // Wall time and the process's processor time (on a busy shared machine the
  // two differ widely).
  auto cpuMs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  };
  std::vector<double> reads, cpu;
  size_t got = 0;
  for (int k = 0; k < 5; ++k) {
    auto t0 = SteadyClock::now();
    double c0 = cpuMs();
    got = zv::writes::readAgentChanges(root, "").size();
    cpu.push_back(cpuMs() - c0);
    reads.push_back(zvbench::ms(SteadyClock::now() - t0));
  }
  std::printf(
      "readAgentChanges: %zu records (%.1f MiB), median %.1f ms of 5, processor time %.1f ms "
      "(target: <= 500 ms)\n",
      got, double(fs::file_size(zv::writes::agentAuditLogPath(root))) / (1 << 20),
      zvbench::percentile(reads, 0.5), zvbench::percentile(cpu, 0.5));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return got == n ? 0 : 1;
}
