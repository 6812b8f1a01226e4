// The task brief: buildBrief over the index of the Go standard library (a
// copy of /usr/lib/go/src indexed by the full run) with a memory of fact
// cards naming real symbols, open to-dos and decisions, and a change history
// of the last day. Timed one brief at a time, median, 99th percentile and
// maximum printed per task text, with the brief's size; the number of indexed
// files and symbols is printed with the set-up.
//
// Usage: bench_taskbrief_bench [source tree] [--facts=300] [--notes=300]
//        [--edits=2000] [--runs=20]
// Every state and data folder lives under a temporary folder removed at exit.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "briefs/taskbrief.h"
#include "common/indexedtree.h"
#include "common/timing.h"
#include "index/install.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "writes/history.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

// The words() helper picks from this list with a literal 12, so a change in the number of entries
// has to be made there too.
const char* kWords[] = {"timeout", "buffer", "pool",  "deadline", "reader", "writer",
                        "cancel",  "retry",  "cache", "header",   "dial",   "flush"};
// Paths are relative to the root of the source tree. Notes and edits cycle through them with i %
// 8, so the list has to keep eight entries or both indexes must change.
const char* kFiles[] = {"net/http/client.go", "net/http/server.go", "net/dial.go", "io/io.go",
                        "sync/pool.go",       "fmt/print.go",       "os/file.go",  "time/sleep.go"};

// Takes nanoseconds since the epoch, the same number the callers put into the ID, so an entry's ID
// and its timestamp name the same instant.
OffsetTime at(int64_t ns) {
  return localOffsetTime(SysTime{} + std::chrono::nanoseconds(ns));
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/lib/go/src";
  size_t nFacts = 300, nNotes = 300, nEdits = 2000, runs = 20;
  for (int i = 1; i < argc; ++i) {
    // Each option passes its current value as the fallback, so an argument meant for another
    // option leaves it as it was. An argument without leading dashes replaces the source tree, and
    // the last one wins.
    std::string a = argv[i];
    nFacts = zvbench::sizeArg(a, "facts", nFacts);
    nNotes = zvbench::sizeArg(a, "notes", nNotes);
    nEdits = zvbench::sizeArg(a, "edits", nEdits);
    runs = zvbench::sizeArg(a, "runs", runs);
    if (a.rfind("--", 0) != 0) src = a;
  }
  const fs::path tmp = zvbench::isolateState("zvtaskbriefbench");
  if (tmp.empty()) return 1;
  index::installIndexServices();
  {
    // The store and database handles live only inside this block, so they are released before the
    // temporary folder is removed.
    auto tree = zvbench::indexedCopyOf(src, tmp);
    if (!tree) return 1;
    const std::string root = tree->root;
    index::StorePtr store = tree->store;
    projects::SessionsDBPtr sdb = tree->sdb;

    std::vector<std::string> names;
    size_t symbols = 0;
    for (const index::SymEntry* e : store->flatEntries()->entries) {
      ++symbols;
      Symbol sym = e->sym->toSymbol();
      // Every symbol counts towards the printed total, but only these kinds lend their names to
      // facts and edits.
      if (sym.kind == "function" || sym.kind == "method" || sym.kind == "struct")
        names.push_back(sym.qualified.empty() ? sym.name : sym.qualified);
    }
    // The picks below take rng() % names.size(), which would divide by zero on an empty list.
    if (names.empty()) names.push_back("main");
    std::printf("index: %zu files, %zu symbols\n", store->sortedPaths().size(), symbols);

    // A fixed seed repeats the same draws on every run. Notes and edits share the generator, so
    // one more draw early on changes all the text after it.
    std::mt19937 rng(7);
    const int64_t now = unixNano(nowTime());
    const int64_t day = int64_t(24) * 3600 * 1000000000LL;
    auto words = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i)
        out += std::string(i ? " " : "") + kWords[rng() % 12];
      return out;
    };
    auto t0 = SteadyClock::now();
    Status w = sdb->update(memory::kNotesBucket, [&](kv::Tx& tx) -> Status {
      for (size_t i = 0; i < nFacts + nNotes; ++i) {
        memory::Note n;
        // Notes start 30 days back and lie one millisecond apart, which keeps the IDs distinct:
        // 600 notes span about 0.6 seconds.
        int64_t ns = now - 30 * day + int64_t(i) * 1000000 + 2;
        n.ID = "n_" + std::to_string(ns);
        n.Title = "about " + words(4);
        n.Content = n.Title + " " + words(12);
        n.Format = "md";
        if (i < nFacts) {
          n.Kind = "fact";
          n.Symbols = {names[rng() % names.size()]};
        } else {
          // The notes after the facts alternate by the parity of i: with 300 facts, note 300 is a
          // to-do and note 301 a decision.
          n.Kind = i % 2 ? "decision" : "todo";
          n.Desc = words(6);
        }
        n.Files = {kFiles[i % 8]};
        n.Src = "bench";
        n.CreatedAt = n.UpdatedAt = at(ns);
        if (auto r = memory::noteApplyRemoteTx(tx, n); !r) return r.status();
      }
      return Status::ok();
    });
    // The history is written only once the notes succeeded, so w holds the first failure of either
    // step.
    if (w)
      w = sdb->update(writes::kHistoryBucket, [&](kv::Tx& tx) -> Status {
        auto b = tx.createBucketIfNotExists(writes::kHistoryBucket);
        if (!b) return b.status();
        for (size_t i = 0; i < nEdits; ++i) {
          writes::HistoryEntry e;
          // Spreads the edits evenly over two days. With 2000 edits the step is 86.4 seconds, so
          // edit 1000 falls exactly one day back and the last one 86.4 seconds before now. With
          // zero edits the loop body, and so the division, is never reached.
          int64_t ns = now - 2 * day + int64_t(i) * (2 * day / int64_t(nEdits));
          e.ID = "h_" + std::to_string(ns);
          e.Timestamp = at(ns);
          writes::FileDiff d;
          d.File = kFiles[i % 8];
          d.AddedSyms = {names[rng() % names.size()]};
          // One line removed and two added, to agree with the line counts set below.
          d.Patch = "@@ -1,1 +1,2 @@\n-" + words(6) + "\n+" + words(6) + "\n+" + words(6) + "\n";
          d.LinesAdded = 2;
          d.LinesRemoved = 1;
          e.Files = {d.File};
          e.Diffs = {d};
          e.SymsAdded = 1;
          e.LinesAdded = 2;
          e.LinesRemoved = 1;
          e.Agent = "bench";
          if (Status s = (*b)->put(writes::historyKey(e.Timestamp), writes::encodeHistoryEntry(e));
              !s)
            return s;
        }
        return Status::ok();
      });
    if (!w) {
      std::printf("writing the memory: %s\n", w.message().c_str());
      return 1;
    }
    std::printf(
        "memory written in %.1f s: %zu facts, %zu to-dos and decisions, %zu history "
        "entries over two days\n",
        ms(SteadyClock::now() - t0) / 1000, nFacts, nNotes, nEdits);

    // The empty text times a brief that has no task words to go by.
    const char* tasks[] = {
        "fix the client timeout when the transport retries",
        "the pool drops buffers under load",
        "dial deadline",
        "",
    };
    std::printf("%zu runs per row, times in ms\n", runs);
    std::printf("  %-52s %5s %9s %9s %9s\n", "task", "runs", "median", "p99", "max");
    std::vector<double> all;
    for (const char* task : tasks) {
      std::vector<double> v;
      size_t chars = 0;
      for (size_t i = 0; i < runs; ++i) {
        auto t = SteadyClock::now();
        std::string b = briefs::buildBrief(store, sdb, root, task, "en", 4000, nowTime());
        v.push_back(ms(SteadyClock::now() - t));
        chars = b.size();
      }
      std::printf("  %-52s %5zu %9.1f %9.1f %9.1f  (%zu bytes)\n",
                  (std::string("\"") + task + "\"").c_str(), v.size(), percentile(v, 0.5),
                  percentile(v, 0.99), percentile(v, 1.0), chars);
      // The closing row takes its percentiles over the pooled samples, 80 for four tasks at 20
      // runs, not over the rows' medians.
      all.insert(all.end(), v.begin(), v.end());
    }
    std::printf("  %-52s %5zu %9.1f %9.1f %9.1f\n", "all", all.size(), percentile(all, 0.5),
                percentile(all, 0.99), percentile(all, 1.0));
  }
  // With an error code passed in, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
