// Timeline export and fresh start on large fixtures, as a timed command:
//   bench_history [events]   (default 1,000,000)
// Prints CSV and JSON (with the object resolver over 10,000 notes and
// memories) export rates and the fresh start of as many trace rows, with the
// process's peak RSS after each step. Runs in a temporary state folder.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/eventexport.h"
#include "projects/freshstart.h"
#include "projects/registry.h"
#include "projects/timeline.h"

using namespace zv;
using namespace zv::projects;
using SteadyClock = std::chrono::steady_clock;

// The kernel keeps this as a high-water mark for the whole process, in KiB on Linux, so it never
// falls. A step that needs less memory than an earlier one shows no growth here, which is why
// callers also print the value from before the step.
static long peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

static double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and then neither fixture loop runs.
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = zvbench::isolateState("zvhist", {"proj"}).string();
  if (dir.empty()) return 1;
  const std::string root = dir + "/proj";
  auto h = sdbRegistryGet(root);
  if (!h) {
    std::fprintf(stderr, "open: %s\n", h.message().c_str());
    return 1;
  }
  SessionsDBPtr sdb = h.value();

  auto t = SteadyClock::now();
  const long objects = 10000;
  // One transaction per 10,000 events, the last one cut short by the i < n test: 25,000 events
  // take three, of 10,000, 10,000 and 5,000.
  for (long base = 0; base < n; base += 10000) {
    (void)sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* notes = tx.createBucketIfNotExists("notes").value();
      kv::Bucket* mems = tx.createBucketIfNotExists("memories").value();
      for (long i = base; i < base + 10000 && i < n; ++i) {
        Event ev;
        ev.ID = "e" + std::to_string(i);
        // Events are 1,000 ns apart, so each has its own time and a million of them span one
        // second.
        ev.TS = fromUnixNano(1700000000000000000 + i * 1000);
        bool mem = i % 2 == 0;
        ev.Kind = mem ? "memory" : "decision";
        ev.Action = "created";
        // The remainder keeps the parity of i because 10,000 is even: event 12,345 is a decision
        // on n2345, event 12,346 a memory event on m2346. Events therefore refer only to
        // even-numbered memories and odd-numbered notes.
        ev.ObjectID = (mem ? "m" : "n") + std::to_string(i % objects);
        ev.Agent = "otter";
        ev.Summary = "summary of event " + std::to_string(i);
        (void)putEventRawTx(tx, ev);
        // True only in the first batch, whose size equals the object count. Later events refer
        // back to these records.
        if (i < objects) {
          (void)notes->put("n" + std::to_string(i), encodeJSON({{"id", "n" + std::to_string(i)},
                                                                {"kind", "decision"},
                                                                {"title", "note"},
                                                                {"content", "text"}}));
          (void)mems->put("m" + std::to_string(i), encodeJSON({{"id", "m" + std::to_string(i)},
                                                               {"topic", "auth.login"},
                                                               {"text", "memory"}}));
        }
      }
      return Status::ok();
    });
  }
  std::printf("fixture: %ld events, %ld notes, %ld memories in %.1f s; peak RSS %ld MiB\n", n,
              objects, objects, secondsSince(t), peakRSSMiB());

  for (const char* format : {"csv", "json"}) {
    size_t bytes = 0;
    long before = peakRSSMiB();
    t = SteadyClock::now();
    ExportCount c = writeEventsExport(
        [&](std::string_view p) {
          // The text is counted and dropped, so the time covers producing the export and not
          // writing it to disk.
          bytes += p.size();
          return true;
        },
        format, nullptr, sdb, EventsExportOptions{});
    double s = secondsSince(t);
    std::printf(
        "export %s: %lld rows, %.1f MiB in %.2f s = %.0f events/s; peak RSS %ld MiB "
        "(before %ld)%s\n",
        format, static_cast<long long>(c.rows), bytes / 1048576.0, s, c.rows / s, peakRSSMiB(),
        before, c.status.isOk() ? "" : " FAILED");
  }

  t = SteadyClock::now();
  for (long base = 0; base < n; base += 50000) {
    (void)sdb->sessions()->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.createBucketIfNotExists("trace").value();
      char key[64];
      for (long i = base; i < base + 50000 && i < n; ++i) {
        // The middle number makes each key unique, and its fixed 19 digits make byte order the
        // same as numeric order. A key is 32 characters, well inside the buffer.
        std::snprintf(key, sizeof key, "20250314:%019ld:001", 1700000000000000000L + i);
        (void)b->put(key, "{\"tool\":\"grep\",\"tokens\":120}");
      }
      return Status::ok();
    });
  }
  std::printf("fixture: %ld trace rows in %.1f s\n", n, secondsSince(t));
  // Read after the rows are written, so memory used to build the fixture is not counted as growth
  // of the fresh start.
  long before = peakRSSMiB();
  t = SteadyClock::now();
  FreshOutcome o = freshStart("p1", root, {true, false, false}, false, "bench", nowTime());
  std::printf("fresh start: %lld rows moved in %.2f s; peak RSS %ld MiB (before %ld)%s\n",
              o.result ? static_cast<long long>(o.result->counts["trace"]) : 0LL, secondsSince(t),
              peakRSSMiB(), before, o.status.isOk() ? "" : " FAILED");
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and the exit status stays 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
