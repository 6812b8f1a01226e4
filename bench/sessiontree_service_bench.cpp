// The session tree service over the heavy day of bench/sessiontree_bench.cpp
// held in a fresh-start archive, as a timed command:
//   bench_sessiontree_service_bench [runs]   (default 5 runs a case)
// The day's sessions, trace rows, events and model turns are written as the
// archive's JSON-lines tables, padded with trace rows of other days to about
// 100 MB, in an isolated state folder. Cases, each printing the median and
// 90th percentile in milliseconds:
//   gather   one request past the cache window: every input gathered again,
//            the archive read, the fingerprint confirmed (target under 1 s)
//   cached   a repeated request inside the window, the shared view the route
//            answers from (target under 5 ms)
//   full     the resident memory with the cache holding 201 heavy views
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/timefmt.h"
#include "common/projectdb.h"
#include "common/sessiontreeday.h"
#include "common/timing.h"
#include "platform/heap.h"
#include "projects/datadir.h"
#include "sessiontree/service.h"

using namespace zv;
using namespace zv::sessiontree;

namespace {

std::string row(const std::string& k, const Json& v) {
  Json r = Json::object();
  r["k"] = k;
  r["v"] = v;
  return r.dump();
}

// The archive folder of the heavy day; its size in bytes.
uintmax_t writeArchive(const std::string& root, const stInputs& in) {
  const std::string dir = projects::projectDataDir(root) + "/archive/" + in.day.substr(0, 4) +
                          in.day.substr(5, 2) + in.day.substr(8, 2) + "-2300";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/manifest.json")
      << R"({"ok":true,"from":")" << in.day << R"(","to":")" << in.day << R"("})";
  {
    std::ofstream f(dir + "/sessions.jsonl");
    for (const auto& s : in.sessions)
      f << row(s.ID, agents::agentSessionToJson(s)) << "\n";
  }
  {
    std::ofstream f(dir + "/trace.jsonl");
    for (const auto& t : in.trace)
      f << row(std::to_string(unixNano(t.TS)), agents::traceRecToJson(t)) << "\n";
    // Rows of other days: read and left out, as an archive of weeks holds them.
    const size_t pad = 330000;
    for (size_t i = 0; i < pad; ++i) {
      agents::TraceRec t = in.trace[i % in.trace.size()];
      t.TS -= std::chrono::hours(24 * (3 + i % 20));
      f << row(std::to_string(unixNano(t.TS)), agents::traceRecToJson(t)) << "\n";
    }
  }
  {
    std::ofstream f(dir + "/events.jsonl");
    for (const auto& e : in.events) {
      Result<std::string> enc = projects::encodeEvent(e);
      if (enc.isOk()) f << R"({"k":")" << e.ID << R"(","v":)" << enc.value() << "}\n";
    }
  }
  {
    std::ofstream f(dir + "/agent_turns.jsonl");
    for (const auto& s : in.sessions)
      if (!s.TaskID.empty())
        for (const auto& t : in.turnsOf(s.TaskID))
          f << row(s.TaskID + "|" + std::to_string(unixNano(t.TS)), agents::agentTurnToJson(t))
            << "\n";
  }
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    bytes += e.file_size();
  return bytes;
}

void report(const char* name, const std::vector<double>& v, const char* target) {
  std::printf("sessiontree service %-7s median %.1f ms  p90 %.1f ms  (target %s)\n", name,
              zvbench::percentile(v, 0.5), zvbench::percentile(v, 0.9), target);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The allocator as the daemon sets it at its start.
  platform::tuneHeap();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::optional<zvbench::BenchProject> p = zvbench::openBenchProject("zv-stsvc-bench-");
  if (!p) return 1;
  stInputs heavy = zvbench::heavyDay();
  const uintmax_t bytes = writeArchive(p->root, heavy);
  std::printf(
      "sessiontree service archive: %.1f MB, %zu sessions, %zu trace rows of the day, %zu "
      "events\n",
      static_cast<double>(bytes) / 1e6, heavy.sessions.size(), heavy.trace.size(),
      heavy.events.size());
  const std::string day = heavy.day;
  SysTime now = heavy.now + std::chrono::hours(48);
  auto f0 = zvbench::SteadyClock::now();
  STView first = sessionTreeFor("bench", p->root, day, "", 0, now);
  std::printf("sessiontree service build   %.1f ms (the first request: gathering and building)\n",
              zvbench::ms(zvbench::SteadyClock::now() - f0));
  size_t shown = first.Days && !first.Days->empty() ? first.Days->at(0).Sessions.size() : 0;

  std::vector<double> gather, cached;
  for (int i = 0; i < runs; ++i) {
    now += std::chrono::seconds(601);
    auto t0 = zvbench::SteadyClock::now();
    STView v = sessionTreeFor("bench", p->root, day, "", 0, now);
    gather.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    t0 = zvbench::SteadyClock::now();
    STShared again = sessionTreeShared("bench", p->root, day, "", 0, now + std::chrono::seconds(1));
    cached.push_back(zvbench::ms(zvbench::SteadyClock::now() - t0));
    if (!again.cached) std::printf("sessiontree service: the repeat was not cached\n");
  }
  report("gather", gather, "1000 ms");
  report("cached", cached, "5 ms");

  const long before = zvbench::statusKiB("VmRSS");
  for (int limit = 1; limit <= 200; ++limit)
    sessionTreeFor("bench", p->root, day, "", limit, now);
  std::printf(
      "sessiontree service full    %zu views cached, resident %.1f MiB (growth %.1f MiB), "
      "%zu sessions a view\n",
      sessionTreeCacheSize(), static_cast<double>(zvbench::statusKiB("VmRSS")) / 1024.0,
      static_cast<double>(zvbench::statusKiB("VmRSS") - before) / 1024.0, shown);
  std::filesystem::remove_all(p->dir);
  return 0;
}
