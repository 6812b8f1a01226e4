// The procedure view over a month of agent work, as a timed command:
//   bench_procedure_bench [runs]   (default 5 runs a case)
// A project with 300,000 trace rows over the last 30 days (twelve sessions,
// reads with repeats, edits, greps, shell commands and calls of the daemon's
// own tools) and 50,000 savings records, stored as the trace and the savings
// log store them. Two cases, each printing the median and 90th percentile in
// milliseconds and the peak resident growth:
//   build     buildProcedure over the rows of a 31-day range, already read
//             (target under 2 s and under 300 MiB)
//   endpoint  GET /api/project/{id}/procedure of that range: the first JSON
//             page, with collection from the store (target under 2.5 s)
// Runs in a temporary state folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/trace.h"
#include "base/civildate.h"
#include "base/httprecorder.h"
#include "base/log.h"
#include "base/settings.h"
#include "common/timing.h"
#include "projects/registry.h"
#include "reports/install.h"
#include "reports/reports.h"
#include "web/projectrouter.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

agents::TraceRec makeRow(int i, SysTime ts) {
  static const char* kinds[] = {"read",   "read",  "read",    "edit",
                                "search", "shell", "zorvane", "read"};
  agents::TraceRec r;
  r.TS = ts;
  r.Session = fmt::format("cc-{:08x}", 0xa0 + i % 12);
  r.Provider = "claude-code";
  r.Kind = kinds[i % 8];
  r.Outcome = i % 97 == 0 ? "error" : "ok";
  const std::string file = fmt::format("src/mod{}/file{}.go", i % 40, i % 7);
  if (r.Kind == "read") {
    r.Tool = "Read";
    r.File = file;
    r.From = (i % 3) * 40 + 1;
    r.To = r.From + 60;
    r.OutBytes = 2400;
    r.OutLines = 60;
  } else if (r.Kind == "edit") {
    r.Tool = "Edit";
    r.File = file;
    r.From = 30;
    r.To = 34;
    r.InBytes = 300;
  } else if (r.Kind == "search") {
    r.Tool = "Grep";
    r.Pattern = fmt::format("handle{}Request", i % 50);
    r.OutBytes = 900;
  } else if (r.Kind == "shell") {
    r.Tool = "Bash";
    r.Cmd = i % 2 ? "go test ./..." : fmt::format("sed -n '1,40p' src/mod{}/file1.go", i % 40);
    r.OutBytes = 1200;
    r.OutLines = 40;
  } else {
    r.Tool = "mcp__zorvane__code_search";
    r.OutBytes = 1500;
  }
  r.DurMS = 40 + i % 300;
  return r;
}

template <class Fn>
std::pair<std::vector<double>, long> timed(int runs, const Fn& fn) {
  std::vector<double> t;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    zvbench::resetPeakRss();
    const long before = zvbench::statusKiB("VmRSS");
    auto start = zvbench::SteadyClock::now();
    fn();
    t.push_back(zvbench::ms(zvbench::SteadyClock::now() - start));
    peak = std::max(peak, zvbench::statusKiB("VmHWM") - before);
  }
  return {t, peak};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int kRows = 300000;
  constexpr int kSaved = 50000;
  std::string tmp = zvbench::isolateState("zv-procedure-bench").string();
  if (tmp.empty()) return 1;
  setLogSink([](std::string_view) {});
  const std::string root = tmp + "/work/proj";
  fs::create_directories(root);
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"proj", "proj", root, false}};
  });
  auto sdb = projects::sdbRegistryGet(root);
  if (!sdb.isOk()) {
    std::fprintf(stderr, "bench_procedure: open: %s\n", sdb.message().c_str());
    return 1;
  }
  // Rows up to the start of today, so that runs of one day see the same
  // steps (ZV_BENCH_DUMP=<file> writes the page for a comparison).
  const SysTime now = startOfLocalDay(nowTime());
  const SysTime first = now - std::chrono::hours(24 * 29);
  const auto span = now - first;
  // The i-th of n instants spread evenly over the span (span * i itself
  // would pass the 64-bit nanosecond range past a few thousand rows).
  auto spread = [&](int i, int n) {
    return std::chrono::duration_cast<SysTime::duration>(
        std::chrono::duration<double, SysTime::duration::period>(static_cast<double>(span.count()) *
                                                                 i / n));
  };
  // Rows and records written as the trace and the savings log write them.
  Status st = sdb.value()->update(agents::kTraceBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(agents::kTraceBucket);
    if (!b.isOk()) return b.status();
    for (int i = 0; i < kRows; ++i) {
      const SysTime ts = first + spread(i, kRows);
      agents::TraceRec r = makeRow(i, ts);
      const std::string key = fmt::format("{}:{:019d}:{:03d}", dayKey(ts), unixNano(ts), i % 1000);
      if (Status s = b.value()->put(key, encodeJSON(agents::traceRecToJson(r))); !s.isOk())
        return s;
    }
    Result<kv::Bucket*> sv = tx.createBucketIfNotExists("savings");
    if (!sv.isOk()) return sv.status();
    for (int i = 0; i < kSaved; ++i) {
      projects::SavedRecord s;
      s.Timestamp = first + spread(i, kSaved) + std::chrono::milliseconds(700);
      s.ID = std::to_string(i);
      s.Sender = i % 3 ? fmt::format("cc-{:08x}", 0xa0 + i % 12) : "agent" + std::to_string(i % 5);
      s.Tool = i % 4 ? "code_search" : "code_context";
      s.Query =
          "handle" + std::to_string(i % 50) + "Request Authorization: Bearer abcdef0123456789";
      s.CompTokens = 300 + i % 700;
      if (Status e =
              sv.value()->put(projects::savingsKey(s), encodeJSON(projects::savedRecordToJson(s)));
          !e.isOk())
        return e;
    }
    return Status::ok();
  });
  if (!st.isOk()) {
    std::fprintf(stderr, "bench_procedure: seed: %s\n", st.message().c_str());
    return 1;
  }
  const std::string from = formatLocal(first - std::chrono::hours(24), "%Y-%m-%d");
  const std::string to = formatLocal(now, "%Y-%m-%d");

  reports::ProcInputs in = reports::procCollect(sdb.value(), from, to, now);
  std::printf("procedure inputs %s..%s: %zu trace rows, %zu savings records\n", from.c_str(),
              to.c_str(), in.trace.size(), in.saved.size());
  size_t steps = 0;
  auto [build, buildPeak] = timed(runs, [&] {
    reports::ProcView v = reports::buildProcedure(in.trace, in.saved, "", 0, nullptr);
    steps = v.Steps.size();
  });
  std::printf(
      "procedure build %zu rows + %zu records: median %.1f ms  p90 %.1f ms  (target 2000 ms)  "
      "peak rss growth %.1f MiB (target 300 MiB, %zu steps)\n",
      in.trace.size(), in.saved.size(), zvbench::percentile(build, 0.5),
      zvbench::percentile(build, 0.9), double(buildPeak) / 1024.0, steps);

  (void)reports::installReports();
  size_t bytes = 0;
  int status = 0;
  auto [page, pagePeak] = timed(runs, [&] {
    web::Request r =
        web::Request::make("GET", "/api/project/proj/procedure?from=" + from + "&to=" + to);
    web::TestResponse w;
    web::callProjectRoute("apiProcedure", w, r, {"proj", "procedure", ""});
    bytes = w.body.size();
    status = w.status();
    if (const char* dump = std::getenv("ZV_BENCH_DUMP")) std::ofstream(dump) << w.body;
  });
  std::printf(
      "procedure endpoint first page: median %.1f ms  p90 %.1f ms  (target 2500 ms)  peak rss "
      "growth %.1f MiB  (status %d, %zu bytes)\n",
      zvbench::percentile(page, 0.5), zvbench::percentile(page, 0.9), double(pagePeak) / 1024.0,
      status, bytes);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return status == 200 ? 0 : 1;
}
