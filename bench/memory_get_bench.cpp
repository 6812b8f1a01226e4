// Reading the project memory: memory_get over a synthetic memory of 10,000
// memories, 50,000 journal events, 5,000 notes and 500 code maps, beside a
// real index (a copy of this repository's src folder indexed by the full
// run). Timed one call at a time, median and 99th percentile printed for:
//   resume    memory_get with no arguments (newest memory, CONTINUE dossier,
//             code maps under review, report line)
//   listing   memory_get with a query (memories and journal matches)
//   topic     memory_get with brief and a topic (the topic brief)
//   set       memory_set create (memory, checkpoint, a decision note)
//   supersede loadSupersedeIndex (rebuilt on every read that needs it)
// The two budgets the installed hooks give memory_get are printed beside
// them: 8000 ms for the session-start memory, 2200 ms for the sub-agent
// brief.
//
// Usage: bench_memory_get_bench [source tree] [--memories=10000]
//        [--events=50000] [--notes=5000] [--maps=500] [--runs=30]
// Every state and data folder lives under a temporary folder removed at exit.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/indexedtree.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "index/store.h"
#include "knowledge/codemap.h"
#include "knowledge/memoryget.h"
#include "knowledge/memoryset.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/registry.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

const char* kTopics[] = {"Editor.Move", "Editor.Undo", "Store.Read", "Store.Write",
                         "Index.Watch", "Web.Router",  "Mcp.Tools",  "Memory.Get"};
const char* kWords[] = {"cache",  "index",  "router", "parser", "watcher", "journal",
                        "symbol", "memory", "lease",  "backup", "token",   "budget"};

OffsetTime at(int64_t ns) {
  return localOffsetTime(SysTime{} + std::chrono::nanoseconds(ns));
}

void row(const char* what, std::vector<double> v) {
  std::printf("  %-10s %6zu %10.2f %10.2f %10.2f\n", what, v.size(), percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::string src = std::string(ZV_SOURCE_DIR) + "/src";
  size_t nMem = 10000, nEv = 50000, nNotes = 5000, nMaps = 500, runs = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    nMem = zvbench::sizeArg(a, "memories", nMem);
    nEv = zvbench::sizeArg(a, "events", nEv);
    nNotes = zvbench::sizeArg(a, "notes", nNotes);
    nMaps = zvbench::sizeArg(a, "maps", nMaps);
    runs = zvbench::sizeArg(a, "runs", runs);
    if (a.rfind("--", 0) != 0) src = a;
  }
  const fs::path tmp = zvbench::isolateState("zvmemgetbench");
  if (tmp.empty()) return 1;
  index::installIndexServices();
  {
    auto tree = zvbench::indexedCopyOf(src, tmp);
    if (!tree) return 1;
    const std::string root = tree->root;
    index::StorePtr store = tree->store;
    projects::SessionsDBPtr sdb = tree->sdb;

    // Symbol names for the code maps.
    std::vector<std::string> names;
    for (const index::SymEntry* e : store->flatEntries()->entries) {
      Symbol sym = e->sym->toSymbol();
      if (sym.kind == "function" || sym.kind == "method" || sym.kind == "struct")
        names.push_back(sym.qualified.empty() ? sym.name : sym.qualified);
    }
    if (names.empty()) names.push_back("main");

    // The synthetic memory, written in one transaction per kind. Times run
    // from 30 days back to now, one record kind interleaved with the others.
    std::mt19937 rng(7);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(nowTime().time_since_epoch()).count();
    const int64_t span = int64_t(30) * 24 * 3600 * 1000000000LL;
    auto words = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i)
        out += std::string(i ? " " : "") + kWords[rng() % 12];
      return out;
    };
    auto t0 = SteadyClock::now();
    Status w = sdb->update(memory::kMemoriesBucket, [&](kv::Tx& tx) -> Status {
      for (size_t i = 0; i < nMem; ++i) {
        memory::Memory m;
        int64_t ns = now - span + int64_t(i) * (span / int64_t(nMem));
        m.ID = "m_" + std::to_string(ns);
        m.TS = m.UpdatedAt = at(ns);
        m.Agent = "bench";
        m.Topic = kTopics[i % 8];
        m.Summary = "worked on " + words(6);
        m.Status = "open";
        m.Payload = encodeJSON(Json{{"next", words(5)}, {"files", {"store/store.go"}}});
        if (Status st2 = memory::applyRemoteMemoryTx(tx, m); !st2) return st2;
      }
      return Status::ok();
    });
    if (w)
      w = sdb->update(memory::kJournalBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nEv; ++i) {
          memory::JournalEvent e;
          int64_t ns = now - span + int64_t(i) * (span / int64_t(nEv)) + 1;
          e.ID = "ev_" + std::to_string(ns);
          e.TS = at(ns);
          e.Topic = kTopics[i % 8];
          e.Type = (i % 5 == 0) ? "checkpoint" : (i % 5 == 1 ? "decision" : "fact");
          e.Actor = "bench";
          e.Payload = encodeJSON(Json{{"status", words(5)}, {"next", words(4)}});
          if (Status st2 = memory::journalPutRawTx(tx, e); !st2) return st2;
        }
        return Status::ok();
      });
    if (w)
      w = sdb->update(memory::kNotesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nNotes; ++i) {
          memory::Note n;
          int64_t ns = now - span + int64_t(i) * (span / int64_t(nNotes)) + 2;
          n.ID = "n_" + std::to_string(ns);
          n.Title = "decide " + words(4);
          n.Content = words(12);
          n.Format = "md";
          n.Kind = i % 2 ? "decision" : "fact";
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
          m.Label = "map " + words(2) + " " + std::to_string(i);
          m.Key = knowledge::labelToKey(m.Label);
          m.Status = "done";
          for (int k = 0; k < 4; ++k)
            m.Symbols.push_back(names[rng() % names.size()]);
          m.Keywords = knowledge::labelToKeywords(m.Label);
          m.CreatedAt = m.UpdatedAt = at(ns);
          if (Status st2 = knowledge::codemapApplyRemoteTx(tx, m); !st2) return st2;
        }
        return Status::ok();
      });
    if (!w) {
      std::printf("writing the memory: %s\n", w.message().c_str());
      return 1;
    }
    std::printf(
        "memory written in %.1f s: %zu memories, %zu journal events, %zu notes, %zu code maps\n",
        ms(SteadyClock::now() - t0) / 1000, nMem, nEv, nNotes, nMaps);

    std::vector<double> resume, listing, topic, set, supersede;
    for (size_t i = 0; i < runs; ++i) {
      auto t = SteadyClock::now();
      std::string r = knowledge::memoryGet(store, sdb, root, "{}");
      resume.push_back(ms(SteadyClock::now() - t));
      t = SteadyClock::now();
      knowledge::memoryGet(
          store, sdb, root,
          encodeJSON(Json{{"query", std::string(kWords[i % 12]) + " " + kWords[(i + 5) % 12]}}));
      listing.push_back(ms(SteadyClock::now() - t));
      t = SteadyClock::now();
      knowledge::memoryGet(store, sdb, root,
                           encodeJSON(Json{{"brief", true}, {"topic", kTopics[i % 8]}}));
      topic.push_back(ms(SteadyClock::now() - t));
      t = SteadyClock::now();
      auto made = knowledge::memorySet(
          store, sdb, root,
          encodeJSON(Json{{"summary", "bench run " + std::to_string(i)},
                          {"topic", kTopics[i % 8]},
                          {"next", "more"},
                          {"decisions", {Json{{"title", "keep " + words(2)}, {"why", "bench"}}}}}));
      set.push_back(ms(SteadyClock::now() - t));
      if (!made) std::printf("memory_set: %s\n", made.message().c_str());
      t = SteadyClock::now();
      memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb);
      supersede.push_back(ms(SteadyClock::now() - t));
      if (i == 0) std::printf("resume text: %zu bytes\n", r.size());
    }
    std::printf("timings over %zu runs (shared machine: figures are noisy)\n", runs);
    std::printf("  %-10s %6s %10s %10s %10s\n", "call", "n", "median ms", "p99 ms", "max ms");
    row("resume", resume);
    row("listing", listing);
    row("topic", topic);
    row("set", set);
    row("supersede", supersede);
    std::printf(
        "budgets of the installed hooks: session-start memory 8000 ms, sub-agent brief "
        "2200 ms (hosts allow 10 s and 3 s)\n");
    projects::closeRegisteredStores(root);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
