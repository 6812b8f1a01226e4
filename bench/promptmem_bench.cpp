// The per-call digests of the project memory:
//   prompt      promptMemoryBrief, run on every user prompt, over 200 finished
//               code maps, 2,000 current notes (facts, decisions, to-dos) and
//               300 memory records, with the code checks of the lines taken
//               against an indexed synthetic Go project; a fresh caller per
//               prompt (so nothing is held back) and a mix of prompts that
//               hit many, few or no records.
//   breadcrumb  memoryBreadcrumb, run on every code_query with with_memory,
//               over 20,000 change-history entries (50 of them in the last
//               hour), 5,000 notes and 500 savings rows of today.
// Timed one call at a time; median, 99th percentile and maximum printed in ms.
//
// Usage: bench_promptmem_bench [--runs=200] [--maps=200] [--notes=2000]
//        [--memories=300] [--history=20000] [--crumb-notes=5000]
// Every state and data folder lives under a temporary folder removed at exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "briefs/breadcrumb.h"
#include "briefs/promptmem.h"
#include "common/timing.h"
#include "index/indexer.h"
#include "index/install.h"
#include "knowledge/codemap.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/registry.h"
#include "writes/history.h"

namespace fs = std::filesystem;
using namespace zv;
using zvbench::ms;
using zvbench::percentile;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The shared vocabulary of function names, code maps, notes and memory records. Most of the
// prompts use some of these words, which is what makes them hit. Entries must begin with a
// lower-case letter, since capital() relies on it.
const char* kWords[] = {"timeout", "buffer",  "pool",    "deadline", "reader",  "writer",
                        "cancel",  "retry",   "cache",   "header",   "dial",    "flush",
                        "refund",  "ledger",  "invoice", "session",  "cookie",  "login",
                        "payment", "account", "report",  "export",   "import",  "queue",
                        "worker",  "lock",    "index",   "search",   "monitor", "config"};
constexpr size_t kNumWords = sizeof kWords / sizeof kWords[0];

OffsetTime at(int64_t ns) {
  return localOffsetTime(fromUnixNano(ns));
}

// Percentile 1.0 is the maximum. The column widths match the header lines printed before the rows.
void row(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s %5zu %9.2f %9.2f %9.2f\n", what, v.size(), percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0));
}

// Shifts the first letter by the ASCII distance, so 'r' becomes 'R'. This holds only for a first
// letter from a to z.
std::string capital(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 200, nMaps = 200, nNotes = 2000, nMem = 300, nHist = 20000, nCrumbNotes = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    runs = zvbench::sizeArg(a, "runs", runs);
    nMaps = zvbench::sizeArg(a, "maps", nMaps);
    nNotes = zvbench::sizeArg(a, "notes", nNotes);
    nMem = zvbench::sizeArg(a, "memories", nMem);
    nHist = zvbench::sizeArg(a, "history", nHist);
    nCrumbNotes = zvbench::sizeArg(a, "crumb-notes", nCrumbNotes);
  }
  const fs::path tmp = zvbench::isolateState("zvpromptbench");
  if (tmp.empty()) return 1;
  index::installIndexServices();
  // A constant seed gives the same sequence of draws on every run. All the data below shares this
  // one engine, so an extra draw early on changes everything written after it.
  std::mt19937 rng(11);
  auto word = [&] { return std::string(kWords[rng() % kNumWords]); };
  auto words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += std::string(i ? " " : "") + word();
    return out;
  };
  // Read once, so that the ages of all records in both parts are measured back from the same
  // instant.
  const int64_t now = unixNano(nowTime());
  // A day is 86,400,000,000,000 ns, far past 32 bits, hence the 64-bit first factor.
  const int64_t day = int64_t(24) * 3600 * 1000000000LL;
  // Becomes 1 when either part yields nothing to measure or show; the second part still runs after
  // an empty first one.
  int status = 0;
  {
    // A synthetic Go project: 300 files of 8 functions named from the words.
    const std::string root = (tmp / "proj").string();
    // Keeps every function name written to the project, so that the maps and notes below refer to
    // symbols that exist in the index.
    std::vector<std::string> names;
    for (int f = 0; f < 300; ++f) {
      fs::create_directories(root + "/pkg" + std::to_string(f % 30));
      std::ofstream out(root + "/pkg" + std::to_string(f % 30) + "/f" + std::to_string(f) + ".go");
      out << "package pkg" << f % 30 << "\n\n";
      for (int k = 0; k < 8; ++k) {
        // The running number makes each of the 2,400 names unique even when the same two words are
        // drawn: function 3 of file 2 ends in 2 * 8 + 3 = 19.
        const std::string name = capital(word()) + capital(word()) + std::to_string(f * 8 + k);
        names.push_back(name);
        out << "// " << name << " does " << words(5) << ".\nfunc " << name
            << "(a int) int {\n\treturn a + " << k << "\n}\n\n";
      }
    }
    auto st = projects::registryGet(root);
    if (!st) {
      std::printf("open: %s\n", st.status().message().c_str());
      return 1;
    }
    // Has to follow the writing of the source files and precede the prompts, whose code checks are
    // made against this index.
    if (Status s = index::enrichAndSave(root, *st); !s) {
      std::printf("index: %s\n", s.message().c_str());
      return 1;
    }
    auto sdbR = projects::sdbRegistryGet(root);
    if (!sdbR) return 1;
    projects::SessionsDBPtr sdb = *sdbR;

    auto t0 = SteadyClock::now();
    Status w = sdb->update(knowledge::kCodeMapBucket, [&](kv::Tx& tx) -> Status {
      for (size_t i = 0; i < nMaps; ++i) {
        knowledge::CodeMapEntry m;
        // The maps start 30 days back and lie 1,000 ns apart. The ID is made from this instant, so
        // the step keeps the IDs distinct.
        int64_t ns = now - 30 * day + int64_t(i) * 1000;
        m.ID = "cm_" + std::to_string(ns);
        // The trailing index tells apart labels that drew the same three words.
        m.Label = words(3) + " " + std::to_string(i);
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
    // Each further step runs only if the one before succeeded, so w ends up with the first error
    // and a single check after the last step is enough.
    if (w)
      w = sdb->update(memory::kNotesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nNotes; ++i) {
          memory::Note n;
          int64_t ns = now - 20 * day + int64_t(i) * 1000 + 1;
          n.ID = "n_" + std::to_string(ns);
          n.Title = words(4);
          n.Content = words(14);
          n.Format = "md";
          n.Kind = i % 3 == 0 ? "fact" : i % 3 == 1 ? "decision" : "todo";
          if (i % 2 == 0) n.Symbols = {names[rng() % names.size()]};
          // These modulos follow the layout of the files written above, and because 300 is a
          // multiple of 30 the path always exists: note 631 names pkg1/f31.go.
          n.Files = {"pkg" + std::to_string(i % 30) + "/f" + std::to_string(i % 300) + ".go"};
          n.Src = "bench";
          n.CreatedAt = n.UpdatedAt = at(ns);
          if (auto r = memory::noteApplyRemoteTx(tx, n); !r) return r.status();
        }
        return Status::ok();
      });
    if (w)
      w = sdb->update(memory::kMemoriesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nMem; ++i) {
          memory::Memory m;
          int64_t ns = now - 10 * day + int64_t(i) * 1000 + 2;
          m.ID = "m_" + std::to_string(ns);
          m.TS = m.UpdatedAt = at(ns);
          m.Agent = "bench";
          m.Topic = word() + "." + word();
          m.Summary = "worked on " + words(8);
          m.Status = "open";
          if (Status s = memory::applyRemoteMemoryTx(tx, m); !s) return s;
        }
        return Status::ok();
      });
    if (!w) {
      std::printf("writing the memory: %s\n", w.message().c_str());
      return 1;
    }
    std::printf("prompt memory written in %.1f s: %zu code maps, %zu notes, %zu memories\n",
                ms(SteadyClock::now() - t0) / 1000, nMaps, nNotes, nMem);

    // Chosen to range from several vocabulary words to none: the last prompt shares no word with
    // kWords and times the case without a match.
    const std::vector<std::string> prompts = {
        "why does the refund ledger timeout?",
        "add a retry to the session cookie login",
        "the invoice export report is slow when the queue worker flushes",
        "make the monitor config reload without a restart of the search index",
        "please look at the payments",
        "zebra giraffe elephant",
    };
    std::vector<double> all;
    std::vector<std::vector<double>> per(prompts.size());
    size_t lines = 0;
    for (size_t r = 0; r < runs; ++r) {
      // The prompts take turns, so with 200 runs the first two get 34 samples and the other four
      // 33.
      const size_t k = r % prompts.size();
      auto s = SteadyClock::now();
      std::string text = briefs::promptMemoryBrief(*st, sdb, root, prompts[k],
                                                   "caller" + std::to_string(r), nowTime());
      const double t = ms(SteadyClock::now() - s);
      all.push_back(t);
      per[k].push_back(t);
      if (!text.empty())
        lines += 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::printf("promptMemoryBrief (ms)                     runs      p50       p99       max\n");
    for (size_t k = 0; k < prompts.size(); ++k)
      row(prompts[k].substr(0, 34).c_str(), per[k]);
    row("all prompts", all);
    std::printf("  lines answered per prompt: %.2f\n", double(lines) / double(runs));
    // With --runs=0 there are no samples, and the program ends with 1.
    if (all.empty()) status = 1;
  }
  {
    // The breadcrumb's project: change history, notes and savings rows.
    const std::string root = (tmp / "crumb").string();
    // A project folder of its own, apart from the first part's, so that the notes written there do
    // not mix with these. It holds no source files.
    fs::create_directories(root);
    auto sdbR = projects::sdbRegistryGet(root);
    if (!sdbR) return 1;
    projects::SessionsDBPtr sdb = *sdbR;
    auto t0 = SteadyClock::now();
    // The 32-bit engine would spread the older entries over seconds only.
    std::mt19937_64 rng64(13);
    // The range runs to about 2.6e15 ns, which is why this draw needs the 64-bit engine.
    std::uniform_int_distribution<int64_t> spread(0, 30 * day);
    Status w = sdb->update(writes::kHistoryBucket, [&](kv::Tx& tx) -> Status {
      writes::HistoryTxIds ids;
      for (size_t i = 0; i < nHist; ++i) {
        writes::HistoryEntry e;
        // 50 entries in the last hour, the rest spread over 30 days before.
        int64_t ns = i < 50 ? now - int64_t(i + 1) * 60'000'000'000LL
                            : now - 3600'000'000'000LL - spread(rng64);
        // Entry 0 is one minute old and entry 49 fifty minutes; all later ones are at least an
        // hour old. The ID comes from the instant, and the nanosecond spread makes a repeated one
        // very unlikely.
        e.ID = "h_" + std::to_string(ns);
        e.Timestamp = at(ns);
        for (int k = 0; k < 2; ++k) {
          writes::FileDiff d;
          d.File = "pkg" + std::to_string(rng() % 30) + "/f" + std::to_string(rng() % 300) + ".go";
          d.AddedSyms = {capital(word()) + capital(word())};
          d.LinesAdded = 12;
          d.LinesRemoved = 3;
          d.Patch = "@@ -1,3 +1,12 @@\n-" + words(6) + "\n+" + words(6) + "\n+" + words(6) + "\n";
          // The path must be copied before the next line moves d away. It also keeps Files in the
          // same order as Diffs.
          e.Files.push_back(d.File);
          e.Diffs.push_back(std::move(d));
        }
        e.Agent = "bench";
        if (Status s = writes::historyPutIfAbsentTx(tx, e, &ids); !s) return s;
      }
      return Status::ok();
    });
    if (w)
      w = sdb->update(memory::kNotesBucket, [&](kv::Tx& tx) -> Status {
        for (size_t i = 0; i < nCrumbNotes; ++i) {
          memory::Note n;
          int64_t ns = now - 20 * day + int64_t(i) * 1000 + 1;
          n.ID = "n_" + std::to_string(ns);
          n.Title = words(4);
          n.Content = words(14);
          n.Format = "md";
          // Every fourth note is a to-do, and every second to-do is done: note 0 is done, note 4
          // open. Of 5,000 notes, 1,250 are to-dos and 625 of those are open.
          n.Kind = i % 4 == 0 ? "todo" : "fact";
          n.Done = i % 8 == 0;
          n.CreatedAt = n.UpdatedAt = at(ns);
          if (auto r = memory::noteApplyRemoteTx(tx, n); !r) return r.status();
        }
        return Status::ok();
      });
    if (!w) {
      std::printf("writing the history: %s\n", w.message().c_str());
      return 1;
    }
    projects::SavingsStore savings(sdb);
    for (int i = 0; i < 500; ++i) {
      projects::SavedRecord r;
      r.ID = "s" + std::to_string(i);
      r.Sender = "bench";
      r.Tool = "code_query";
      r.Query = words(2);
      // Rows lie 20 s apart, so the 500 of them reach back 499 * 20 = 9,980 s, about 2 h 46 min.
      r.Timestamp = fromUnixNano(now - int64_t(i) * 20'000'000'000LL);
      savings.Append(r);
    }
    // Flushed before the timed calls, so that appended rows are not still waiting to be written
    // while the breadcrumb is measured.
    savings.Flush();
    std::printf(
        "breadcrumb data written in %.1f s: %zu history entries, %zu notes, 500 savings rows\n",
        ms(SteadyClock::now() - t0) / 1000, nHist, nCrumbNotes);
    std::vector<double> v;
    std::string last;
    // A fifth of the prompt runs, but at least ten: 200 gives 40, and 20 still gives 10.
    const size_t crumbRuns = std::max<size_t>(10, runs / 5);
    for (size_t r = 0; r < crumbRuns; ++r) {
      auto s = SteadyClock::now();
      // The last text is kept so that it can be printed as a sample and an empty answer can turn
      // the exit code to 1.
      last = briefs::memoryBreadcrumb(sdb, nowTime());
      v.push_back(ms(SteadyClock::now() - s));
    }
    std::printf("memoryBreadcrumb (ms)                      runs      p50       p99       max\n");
    row("20,000 history, 5,000 notes", v);
    std::printf("  %s", last.c_str());
    if (last.empty()) status = 1;
  }
  std::error_code ec;
  // Runs after both blocks, when their local store handles have gone out of scope. Errors go into
  // ec and do not change the exit code.
  fs::remove_all(tmp, ec);
  return status;
}
