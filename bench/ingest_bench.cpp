// The transcript ingest and the agent tracker's sweep, timed:
//   1. the first ingest of a generated Claude Code transcript (default 200 MB,
//      bench/gen_claude_transcript.py): MB/s and the peak resident set;
//   2. the ingest of the same file after 1 MB more was appended: the bytes
//      read must be the new ones only (the process's read counter of
//      /proc/self/io, and the offset's growth);
//   3. one tracker sweep over 1,000 running tasks of live sessions whose
//      transcripts did not change: stat calls only (no byte read, no store
//      written), timed as the median of 5 sweeps.
// Runs in a temporary state folder that is removed at the end.
//
// Usage: bench_ingest_bench [MEGABYTES]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/ingest.h"
#include "agents/sessions.h"
#include "agents/tasks.h"
#include "agents/tracker.h"
#include "common/timing.h"
#include "platform/process.h"
#include "projects/registry.h"

using namespace zv;
using namespace zv::agents;
namespace fs = std::filesystem;

namespace {

int64_t readChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

int64_t peakRSSKiB() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

int64_t currentRSSKiB() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool generate(const std::string& path, double mb, int64_t startUnix) {
  platform::ProcessSpec ps;
  ps.argv = {"python3", std::string(ZV_SOURCE_DIR) + "/bench/gen_claude_transcript.py", path,
             std::to_string(mb), std::to_string(startUnix)};
  auto r = platform::runProcess(ps);
  if (!r.isOk() || r.value().exitCode != 0) {
    std::fprintf(stderr, "generator failed: %s\n",
                 r.isOk() ? r.value().err.c_str() : r.message().c_str());
    return false;
  }
  return true;
}

std::string taskFor(const std::string& root, const SessionsDBPtr& sdb, const std::string& host,
                    const std::string& transcript, SysTime now) {
  auto s = agentSessionEnsure(root, sdb, "claude-code", host, "hook", now);
  agentSessionUpdate(sdb, s->ID, [&](AgentSession& x) { x.Transcript = transcript; });
  return agentTaskEnsureForSession(root, sdb, now, *agentSessionGet(s->ID, "", nullptr)).ID;
}

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 200.0;
  const fs::path dir = zvbench::isolateState("zvingest", {"proj", "transcripts"});
  if (dir.empty()) return 1;
  const std::string root = (dir / "proj").string();
  const std::string tdir = (dir / "transcripts").string();
  auto sdb = projects::sdbRegistryGet(root).value();
  const SysTime now = fromUnixSeconds(1767000000);

  // 1. The big transcript, read whole.
  const std::string big = tdir + "/big.jsonl";
  if (!generate(big, mb, 1767000000)) return 1;
  const double bytes = static_cast<double>(fs::file_size(big));
  const std::string task = taskFor(root, sdb, "big", big, now);
  resetPeak();
  const int64_t rssBefore = currentRSSKiB();
  int64_t rc0 = readChars();
  auto t0 = zvbench::SteadyClock::now();
  auto n = agentTaskIngest(task, now);
  const double firstMs = zvbench::ms(zvbench::SteadyClock::now() - t0);
  int64_t rc1 = readChars();
  if (!n) {
    std::fprintf(stderr, "ingest failed: %s\n", n.message().c_str());
    return 1;
  }
  std::printf(
      "first ingest: %.1f MB in %.0f ms = %.1f MB/s, %lld turns, read %.1f MB; peak RSS "
      "%lld KiB (%lld KiB before)\n",
      bytes / 1e6, firstMs, bytes / 1e6 / (firstMs / 1000.0), static_cast<long long>(*n),
      static_cast<double>(rc1 - rc0) / 1e6, static_cast<long long>(peakRSSKiB()),
      static_cast<long long>(rssBefore));

  // 2. 1 MB appended: only the new bytes are read.
  const int64_t offBefore = agentTaskGet(task, "", nullptr)->Files[0].Offset;
  const double sizeBefore = static_cast<double>(fs::file_size(big));
  if (!generate(big, 1.0, 1767000000 + 400000)) return 1;
  const double added = static_cast<double>(fs::file_size(big)) - sizeBefore;
  rc0 = readChars();
  t0 = zvbench::SteadyClock::now();
  n = agentTaskIngest(task, now);
  const double againMs = zvbench::ms(zvbench::SteadyClock::now() - t0);
  rc1 = readChars();
  const int64_t offAfter = agentTaskGet(task, "", nullptr)->Files[0].Offset;
  std::printf("after appending %.2f MB: %.1f ms, %lld turns, read %.2f MB, offset +%.2f MB\n",
              added / 1e6, againMs, n ? static_cast<long long>(*n) : -1LL,
              static_cast<double>(rc1 - rc0) / 1e6,
              static_cast<double>(offAfter - offBefore) / 1e6);

  // Of that: reading back every stored turn of the task (each run does).
  t0 = zvbench::SteadyClock::now();
  const size_t stored = agentTurnsOf(sdb, task).size();
  std::printf("  of which reading back the %zu stored turns: %.1f ms\n", stored,
              zvbench::ms(zvbench::SteadyClock::now() - t0));

  // 3. 1,000 live sessions with unchanged transcripts, each ingested once.
  std::vector<std::string> tasks;
  const std::string line =
      R"({"type":"assistant","timestamp":"2025-12-29T09:00:00Z","requestId":"r","message":{"id":"m","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":5,"output_tokens":9}}})"
      "\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string p = tdir + "/s" + std::to_string(i) + ".jsonl";
    std::ofstream(p) << line;
    tasks.push_back(taskFor(root, sdb, "s" + std::to_string(i), p, now));
    (void)agentTaskIngest(tasks.back(), now);
  }
  std::vector<double> sweeps;
  rc0 = readChars();
  for (int i = 0; i < 5; ++i) {
    t0 = zvbench::SteadyClock::now();
    agentTrackSweep(now + std::chrono::minutes(1));
    sweeps.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
  }
  rc1 = readChars();
  std::printf(
      "sweep over %zu running tasks (unchanged transcripts): median %.2f ms, max %.2f ms, "
      "read %lld bytes in 5 sweeps\n",
      tasks.size() + 1, zvbench::percentile(sweeps, 0.5), zvbench::percentile(sweeps, 1.0),
      static_cast<long long>(rc1 - rc0));

  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  _exit(0);
}
