// The agent brief: buildAgentBrief over the index of the Go standard library
// (a copy of /usr/lib/go/src indexed by the full run) with a memory of about
// 500 notes (decisions, facts, rules and traps), 200 memories (with their
// checkpoints) and 50 code maps. Timed one brief at a time, median and 99th
// percentile printed, over a few task shapes (a topic with files, files
// alone, a free-text task naming files and topics):
//   full   the default code budget of 6000 tokens (certified code read from
//          disk, the file index from fresh reads)
//   fast   the hook-time form (no code, the file index from the index alone),
//          which a sub-agent start gets under its 2200 ms budget
// Peak RSS of the process is printed at the end.
//
// Usage: bench_brief_bench [source tree] [--notes=500] [--memories=200]
//        [--maps=50] [--runs=20]
// Every state and data folder lives under a temporary folder removed at exit.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "briefs/assembly.h"
#include "common/indexedtree.h"
#include "common/timing.h"
#include "index/install.h"
#include "knowledge/codemap.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/registry.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

// Paired by index with kFiles: entry i % 8 of both is used for the same record, so "net.dial" goes
// with net/dial.go. The loops below hard-code the 8, so a change in length must be made there too.
const char* kTopics[] = {"http.client", "http.server", "net.dial", "io.copy",
                         "sync.pool",   "fmt.print",   "os.file",  "time.timer"};
// Drawn with rng() % 12 in words(), which must match the number of entries.
const char* kWords[] = {"timeout", "buffer", "pool",  "deadline", "reader", "writer",
                        "cancel",  "retry",  "cache", "header",   "dial",   "flush"};
const char* kFiles[] = {"net/http/client.go", "net/http/server.go", "net/dial.go", "io/io.go",
                        "sync/pool.go",       "fmt/print.go",       "os/file.go",  "time/sleep.go"};

OffsetTime at(int64_t ns) {
  return localOffsetTime(SysTime{} + std::chrono::nanoseconds(ns));
}

// A summary row over all shapes: the shape column stays blank, and the maximum is the percentile
// at 1.0.
void row(const char* what, const std::vector<double>& v) {
  std::printf("  %-6s %-34s %5zu %9.1f %9.1f %9.1f\n", what, "", v.size(), percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = "/usr/lib/go/src";
  size_t nNotes = 500, nMem = 200, nMaps = 50, runs = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    nNotes = zvbench::sizeArg(a, "notes", nNotes);
    nMem = zvbench::sizeArg(a, "memories", nMem);
    nMaps = zvbench::sizeArg(a, "maps", nMaps);
    runs = zvbench::sizeArg(a, "runs", runs);
    // Anything that does not start with "--" is taken as the source tree; if several are given,
    // the last wins.
    if (a.rfind("--", 0) != 0) src = a;
  }
  const fs::path tmp = zvbench::isolateState("zvbriefbench");
  if (tmp.empty()) return 1;
  index::installIndexServices();
  {
    // The enclosing block ends the life of the tree, store and database handles before the
    // temporary folder is deleted.
    auto tree = zvbench::indexedCopyOf(src, tmp);
    if (!tree) return 1;
    const std::string root = tree->root;
    index::StorePtr store = tree->store;
    projects::SessionsDBPtr sdb = tree->sdb;

    // Real symbols of the index, so that the notes and code maps refer to code that exists there.
    // The qualified name is preferred.
    std::vector<std::string> names;
    for (const index::SymEntry* e : store->flatEntries()->entries) {
      Symbol sym = e->sym->toSymbol();
      if (sym.kind == "function" || sym.kind == "method" || sym.kind == "struct")
        names.push_back(sym.qualified.empty() ? sym.name : sym.qualified);
    }
    // Keeps rng() % names.size() from dividing by zero when the tree has no such symbols.
    if (names.empty()) names.push_back("main");

    // The fixed seed repeats the same random sequence on each run. All batches share it, so
    // changing one batch or its size alters the text of those after it.
    std::mt19937 rng(7);
    const int64_t now = unixNano(nowTime());
    const int64_t span = int64_t(30) * 24 * 3600 * 1000000000LL;
    auto words = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i)
        out += std::string(i ? " " : "") + kWords[rng() % 12];
      return out;
    };
    auto t0 = SteadyClock::now();
    // Memories with a checkpoint each; every memory lists two of the notes.
    Status w = sdb->update(memory::kJournalBucket, [&](kv::Tx& tx) -> Status {
      for (size_t i = 0; i < nMem; ++i) {
        memory::JournalEvent e;
        // Events are spread evenly over the 30 days: with 200 memories the step is 3.6 hours. A
        // count of 0 never reaches the division, as the loop does not run.
        int64_t ns = now - span + int64_t(i) * (span / int64_t(nMem));
        e.ID = "ev_" + std::to_string(ns);
        e.TS = at(ns);
        e.Topic = kTopics[i % 8];
        e.Type = i % 3 == 0 ? "decision" : "checkpoint";
        e.Actor = "bench";
        e.Files = {{kFiles[i % 8], ""}};
        e.Payload = encodeJSON(Json{{"status", words(5)},
                                    {"next", words(4)},
                                    {"open", Json::array({words(3), words(3)})},
                                    {"traps", Json::array({words(6)})}});
        if (Status s = memory::journalPutRawTx(tx, e); !s) return s;
      }
      return Status::ok();
    });
    if (w)
      w = sdb->update(memory::kMemoriesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nMem; ++i) {
          memory::Memory m;
          // Same moment and topic as journal event i, moved by 1 ns. The notes add 2 and the code
          // maps 3.
          int64_t ns = now - span + int64_t(i) * (span / int64_t(nMem)) + 1;
          m.ID = "m_" + std::to_string(ns);
          m.TS = m.UpdatedAt = at(ns);
          m.Agent = "bench";
          m.Topic = kTopics[i % 8];
          m.Summary = "worked on " + words(6) + " in " + kFiles[i % 8];
          m.Status = "open";
          m.Payload = encodeJSON(
              Json{{"rules", Json::array({words(5)})}, {"traps", Json::array({words(5)})}});
          // These ids must follow the same formula as the notes written later: memory 3 lists
          // notes 6 and 7, at offsets 6002 and 7002 ns. With the default sizes the memories link
          // the first 400 notes and the last 100 belong to none.
          m.Children["notes"] = {"n_" + std::to_string(now - span + int64_t(2 * i) * 1000 + 2),
                                 "n_" + std::to_string(now - span + int64_t(2 * i + 1) * 1000 + 2)};
          if (Status s = memory::applyRemoteMemoryTx(tx, m); !s) return s;
        }
        return Status::ok();
      });
    // Each batch runs only if the ones before it succeeded, so w still holds the first failure
    // when it is checked after the last one.
    if (w)
      w = sdb->update(memory::kNotesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nNotes; ++i) {
          memory::Note n;
          // Notes are only 1 microsecond apart, so all of them sit at the very start of the 30
          // days, unlike the memories and maps. The 1000 ns step is part of the ids the memories
          // list.
          int64_t ns = now - span + int64_t(i) * 1000 + 2;
          n.ID = "n_" + std::to_string(ns);
          n.Title = "about " + words(4);
          n.Content = words(12);
          n.Format = "md";
          n.Kind = i % 2 ? "decision" : "fact";
          if (i % 5 == 0) n.Tags = {"rule"};
          // This assignment replaces the tag above, so a note whose number divides by both 5 and
          // 7, such as 35, is a trap only. Of 500 notes, 85 end up as rules and 72 as traps.
          if (i % 7 == 0) n.Tags = {"trap"};
          n.Files = {kFiles[i % 8]};
          n.Symbols = {names[rng() % names.size()]};
          n.Src = "bench";
          n.CreatedAt = n.UpdatedAt = at(ns);
          if (auto r = memory::noteApplyRemoteTx(tx, n); !r) return r.status();
        }
        return Status::ok();
      });
    if (w)
      w = sdb->update(knowledge::kCodeMapBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nMaps; ++i) {
          knowledge::CodeMapEntry m;
          int64_t ns = now - span + int64_t(i) * (span / int64_t(nMaps)) + 3;
          m.ID = "cm_" + std::to_string(ns);
          // The trailing number keeps labels distinct even when the topic and random words repeat.
          m.Label = std::string(kTopics[i % 8]) + " " + words(2) + " " + std::to_string(i);
          m.Key = knowledge::labelToKey(m.Label);
          m.Status = "done";
          for (int k = 0; k < 4; ++k)
            m.Symbols.push_back(names[rng() % names.size()]);
          m.Keywords = knowledge::labelToKeywords(m.Label);
          m.Summary = words(8);
          m.CreatedAt = m.UpdatedAt = at(ns);
          if (Status s = knowledge::codemapApplyRemoteTx(tx, m); !s) return s;
        }
        return Status::ok();
      });
    if (!w) {
      std::printf("writing the memory: %s\n", w.message().c_str());
      return 1;
    }
    std::printf(
        "memory written in %.1f s: %zu memories (with checkpoints), %zu notes, %zu code "
        "maps\n",
        ms(SteadyClock::now() - t0) / 1000, nMem, nNotes, nMaps);

    struct Shape {
      const char* name;
      briefs::AgentBriefOpts o;
    };
    std::vector<Shape> shapes;
    {
      briefs::AgentBriefOpts o;
      o.Topic = "http.client";
      // The first file has stored notes and events; the second is not in kFiles, so no stored
      // record lists it.
      o.Files = {"net/http/client.go", "net/http/transport.go"};
      o.Intent = "fix the client timeout when the transport retries";
      o.Query = o.Intent;
      shapes.push_back({"topic + files", o});
      // Clears the previous shape's fields, which would otherwise carry over into this one.
      o = {};
      o.Files = {"sync/pool.go", "sync/"};
      shapes.push_back({"files", o});
      o = {};
      o.Intent = "in net/http/server.go and io/io.go, see http.server: copy the body";
      o.Query = o.Intent;
      // The topic mentioned in the text is also passed explicitly; the files in it appear only in
      // the text.
      o.NamedTopics = {"http.server"};
      shapes.push_back({"task text", o});
    }
    std::printf("%zu runs per row, times in ms\n", runs);
    std::printf("  %-6s %-34s %5s %9s %9s %9s\n", "mode", "shape", "runs", "median", "p99", "max");
    // Pools the samples of all shapes per mode, 60 each with the default 20 runs, for the two
    // summary rows.
    std::vector<double> fullAll, fastAll;
    for (const Shape& sh : shapes) {
      for (bool fast : {false, true}) {
        briefs::AgentBriefOpts o = sh.o;
        o.Fast = fast;
        std::vector<double> v;
        // Overwritten on each run, so the row shows the sizes of the last brief.
        size_t chars = 0, code = 0;
        for (size_t i = 0; i < runs; ++i) {
          // No warm-up run is dropped, so a slow first brief counts and tends to show in the
          // maximum.
          auto t = SteadyClock::now();
          briefs::AgentBrief b = briefs::buildAgentBrief(store, sdb, root, o, nowTime());
          v.push_back(ms(SteadyClock::now() - t));
          chars = b.Text.size();
          code = b.Shown.size();
        }
        std::printf("  %-6s %-34s %5zu %9.1f %9.1f %9.1f  (%zu bytes, %zu certified)\n",
                    fast ? "fast" : "full", sh.name, v.size(), percentile(v, 0.5),
                    percentile(v, 0.99), percentile(v, 1.0), chars, code);
        (fast ? fastAll : fullAll).insert((fast ? fastAll : fullAll).end(), v.begin(), v.end());
      }
    }
    row("full", fullAll);
    row("fast", fastAll);
    std::printf("fast mode budget of a sub-agent start: 2200 ms\n");
    // The peak covers the whole life of the process, including indexing and writing the memory,
    // not just the briefs. Linux gives ru_maxrss in KiB, hence the division by 1024.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
  // The error code overload does not throw, so a failed clean-up leaves the exit status at 0.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
