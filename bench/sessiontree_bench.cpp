// The session tree builder over a heavy synthetic day, as a timed command:
//   bench_sessiontree_bench [runs]   (default 7 runs a case)
// One project day with 200 sessions and 100 sub-agents under them, 50,000
// trace rows (reads with repeats, edits, greps, shell commands, git commits
// and calls of the daemon's own tools; one session holds 6,000 of them),
// 20,000 timeline events (memory, notes, tasks, file writes, claims, usage),
// 80 commits, model turns for every session and a few daemon starts. Two
// cases, each printing the median and 90th percentile in milliseconds and
// the peak resident growth:
//   default  the whole day at the default limit (target under 300 ms)
//   filter   the heavy session alone with a 3000-node limit
// Inputs are built once; only buildSessionTree is timed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/civildate.h"
#include "common/sessiontreeday.h"
#include "common/timing.h"
#include "sessiontree/sessiontree.h"

using namespace zv;
using namespace zv::sessiontree;

using zvbench::code;
using zvbench::heavyDay;

namespace {

// Processor time of the whole process (every thread), in milliseconds.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  std::vector<double> wall, cpu;
  long peakKiB = 0;
};

template <class Fn>
Timing timed(int runs, const Fn& fn) {
  Timing r;
  for (int i = 0; i < runs; ++i) {
    zvbench::resetPeakRss();
    const long before = zvbench::statusKiB("VmRSS");
    const double c0 = cpuMs();
    auto start = zvbench::SteadyClock::now();
    fn();
    r.wall.push_back(zvbench::ms(zvbench::SteadyClock::now() - start));
    r.cpu.push_back(cpuMs() - c0);
    r.peakKiB = std::max(r.peakKiB, zvbench::statusKiB("VmHWM") - before);
  }
  return r;
}

void report(const char* name, const Timing& r, size_t nodes) {
  std::printf(
      "sessiontree %-8s median %.1f ms  p90 %.1f ms  peak rss growth %.1f MiB  (processor time "
      "median %.1f ms, %zu nodes, target %s)\n",
      name, zvbench::percentile(r.wall, 0.5), zvbench::percentile(r.wall, 0.9),
      static_cast<double>(r.peakKiB) / 1024.0, zvbench::percentile(r.cpu, 0.5), nodes,
      name[0] == 'd' ? "300 ms" : "none");
}

size_t countNodes(const std::vector<STSession>& v) {
  size_t n = 0;
  for (const STSession& s : v)
    n += s.Nodes.size() + countNodes(s.Children);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  stInputs in = heavyDay();
  std::printf("sessiontree input: %zu sessions, %zu trace rows, %zu events, %zu commits\n",
              in.sessions.size(), in.trace.size(), in.events.size(), in.commits.size());
  STView last;
  auto def = timed(runs, [&] { last = buildSessionTree(in); });
  const size_t defNodes = last.Days ? countNodes(last.Days->at(0).Sessions) : 0;
  report("default", def, defNodes);
  in.session = code(0);
  in.limit = 3000;
  auto filt = timed(runs, [&] { last = buildSessionTree(in); });
  const size_t filtNodes = last.Days ? countNodes(last.Days->at(0).Sessions) : 0;
  report("filter", filt, filtNodes);
  return 0;
}
