// Latency of the ranked symbol answer (search + answer under the default
// token budget) over two indexes: the Go standard library (copied into a
// temporary project and indexed by the full run) and a synthetic index of
// 100,000 symbols saved through the store. A few hundred queries of different
// shapes are timed one by one; the median and the 99th percentile are
// printed per shape and overall. Also timed: the same answers through the
// copying path (ranked search, then the answer over Symbol copies), the call
// flow (whose name map is rebuilt per call) and symbol resolution.
//
// Usage: bench_query_bench [--go-src=/usr/lib/go/src] [--queries=400] [--skip-go]
// [--skip-synthetic]
//                          [--no-copying] [--hot-vocabulary] [--profile-query=Q]
//                          [--repeat=N] [--answer-only] [--chunk=N] [--split]
// --no-copying skips the copying path; --split has the timed answers split
// their scan as on a machine with processors to spare, whatever the load; --hot-vocabulary builds
// the synthetic names from a few dozen words only (worst case: each word matches about a quarter of
// the index); --profile-query times one query on the synthetic index (the Go library's with
// --skip-synthetic) twenty times (or N times) and exits
// (--answer-only: through queryAnswer alone; --chunk=N: through
// queryAnswerSplit in parts of N entries, 0 for one part, whatever the load). The synthetic index
// and the Go library are also asked prefixes of one to three letters of their own words. Every
// state and data folder lives under a temporary folder removed at exit.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/statedir.h"
#include "common/querymix.h"
#include "common/timing.h"
#include "index/answer.h"
#include "index/flow.h"
#include "index/indexer.h"
#include "index/query.h"
#include "index/resolve.h"
#include "index/scanpool.h"
#include "index/store.h"

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::index;
using SteadyClock = std::chrono::steady_clock;
using zvbench::makeQueries;
using zvbench::ms;
using zvbench::percentile;
using zvbench::Query;

namespace {

// CPU time of the calling thread in milliseconds (less disturbed by other
// load on the machine than the wall clock).
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void report(const std::string& title, const std::map<std::string, std::vector<double>>& byShape) {
  std::vector<double> all;
  std::printf("%s\n", title.c_str());
  std::printf("  %-22s %6s %10s %10s %10s\n", "shape", "n", "median ms", "p99 ms", "max ms");
  for (const auto& [shape, v] : byShape) {
    all.insert(all.end(), v.begin(), v.end());
    std::printf("  %-22s %6zu %10.3f %10.3f %10.3f\n", shape.c_str(), v.size(), percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0));
  }
  std::printf("  %-22s %6zu %10.3f %10.3f %10.3f\n", "ALL", all.size(), percentile(all, 0.5),
              percentile(all, 0.99), percentile(all, 1.0));
}

bool gCopying = true;
std::string gProfileQuery;  // --profile-query=Q: time one query on the synthetic index
int gRepeat = 20;           // --repeat=N: how many times --profile-query runs it
bool gAnswerOnly = false;   // --answer-only: --profile-query times queryAnswer alone
long gChunk = -1;           // --chunk=N: --answer-only with parts of N entries (-1: as queryAnswer)

bool gSplit = false;  // --split: the timed answers split their scan whatever the load

// The timed answer: queryAnswer, or with --split the split scan that
// queryAnswer chooses on a machine with processors to spare.
CompressResult timedAnswer(Store& store, std::string_view q) {
  if (gSplit) return queryAnswerSplit(store, "code_query", q, "bench", 0, kAnswerChunkEntries);
  return queryAnswer(store, "code_query", q, "bench", 0);
}

void runQueries(const std::string& title, Store& store, const std::vector<Query>& qs) {
  // Warm-up: loads the cache and builds the flat list once.
  (void)compressHits("code_query", "warm", "bench", searchSymbolHits(store, "warm", false), 0);
  std::map<std::string, std::vector<double>> answer, answerCpu, copying, searchOnly;
  size_t hitsTotal = 0, hitsMax = 0;
  std::vector<std::pair<double, std::string>> slowest;  // CPU ms, query
  for (const auto& q : qs) {
    double c0 = cpuMs();
    auto t0 = SteadyClock::now();
    CompressResult r = timedAnswer(store, q.text);
    auto t1 = SteadyClock::now();
    answer[q.shape].push_back(ms(t1 - t0));
    answerCpu[q.shape].push_back(cpuMs() - c0);
    slowest.emplace_back(answerCpu[q.shape].back(), q.text);
    if (r.Text.empty()) std::printf("empty answer?\n");
  }
  std::sort(slowest.begin(), slowest.end(), std::greater<>());
  std::printf("slowest answers (thread CPU):");
  for (size_t i = 0; i < slowest.size() && i < 5; ++i)
    std::printf(" \"%s\" %.1f ms;", slowest[i].second.c_str(), slowest[i].first);
  std::printf("\n");
  for (const auto& q : qs) {
    SymbolHits h = searchSymbolHits(store, q.text, false);
    hitsTotal += h.size();
    hitsMax = std::max(hitsMax, h.size());
  }
  for (const auto& q : qs) {
    auto t0 = SteadyClock::now();
    SymbolHits h = searchSymbolHits(store, q.text, false);
    searchOnly[q.shape].push_back(ms(SteadyClock::now() - t0));
  }
  for (const auto& q : qs) {
    if (!gCopying) break;
    auto t0 = SteadyClock::now();
    CompressResult r = compress("code_query", q.text, "bench", searchSymbols(store, q.text), 0);
    auto t1 = SteadyClock::now();
    copying[q.shape].push_back(ms(t1 - t0));
    (void)r;
  }
  // The bare scan: queries that match nothing (or next to nothing).
  for (const char* q : {"zzzzqqq", "q"}) {
    std::vector<double> v;
    size_t hits = 0;
    for (int k = 0; k < 20; ++k) {
      auto t0 = SteadyClock::now();
      hits = searchSymbolHits(store, q, false).size();
      v.push_back(ms(SteadyClock::now() - t0));
    }
    std::printf("scan for %-8s median %.3f ms (%zu hits)\n", q, percentile(v, 0.5), hits);
  }
  size_t textBytes = 0;
  for (const SymEntry* e : store.flatEntries()->entries)
    textBytes += e->name().size() + e->hay().size();
  std::printf("search texts: %.1f MiB (lower-case names and haystacks)\n",
              static_cast<double>(textBytes) / (1 << 20));
  std::printf("\n== %s: %zu search entries, %zu queries, hits per query: mean %.0f, max %zu\n",
              title.c_str(), store.flatEntries()->entries.size(), qs.size(),
              static_cast<double>(hitsTotal) / static_cast<double>(qs.size()), hitsMax);
  // queryAnswer splits its scan over the helpers only while the load average
  // leaves processors to spare: on a busy machine the figures are those of
  // one thread.
  std::printf("answer scan: up to %zu threads; processors to spare now: %s\n", chunkThreads(),
              processorsToSpare() ? "yes" : "no (one thread)");
  report("answer (queryAnswer: search in flat order + the answer's partial order):", answer);
  report("the same, thread CPU time:", answerCpu);
  report("of which the search alone (one scan of the flat entries):", searchOnly);
  if (gCopying)
    report("copying path (ranked search + answer over Symbol copies; two sorts):", copying);
}

// Prefixes of one to three letters of the index's own words (most of them
// hit a large part of the index), timed through the whole answer.
void runPrefixes(const std::string& title, Store& store, std::mt19937& rng, size_t perLength) {
  std::vector<std::string> words;
  for (const SymEntry* e : store.flatEntries()->entries)
    for (size_t i = 0; i < e->tokens().size(); ++i)
      if (e->token(i).size() >= 3) words.emplace_back(e->token(i));
  if (words.empty()) return;
  std::map<std::string, std::vector<double>> wall, cpu;
  size_t hitsTotal = 0, n = 0;
  for (size_t len = 1; len <= 3; ++len)
    for (size_t i = 0; i < perLength; ++i) {
      std::string q =
          words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)].substr(0, len);
      const std::string shape = "prefix of " + std::to_string(len);
      double c0 = cpuMs();
      auto t0 = SteadyClock::now();
      CompressResult r = timedAnswer(store, q);
      wall[shape].push_back(ms(SteadyClock::now() - t0));
      cpu[shape].push_back(cpuMs() - c0);
      if (r.Text.empty()) std::printf("empty answer?\n");
      hitsTotal += searchSymbolHits(store, q, false).size();
      ++n;
    }
  std::printf("\n== %s: prefixes of 1-3 letters, %zu queries, hits per query: mean %.0f\n",
              title.c_str(), n, static_cast<double>(hitsTotal) / static_cast<double>(n));
  report("answer (queryAnswer):", wall);
  report("the same, thread CPU time:", cpu);
}

void runOthers(Store& store, std::mt19937& rng) {
  auto flat = store.flatEntries();
  std::vector<double> flow, resolve;
  auto recs = store.cachedFiles();
  for (int i = 0; i < 30; ++i) {
    const SymEntry* e =
        flat->entries[std::uniform_int_distribution<size_t>(0, flat->entries.size() - 1)(rng)];
    std::string name = std::string(e->sym->name.str());
    auto t0 = SteadyClock::now();
    auto f = buildFlow(store, name, kFlowDefaultDepth);
    std::string text = f ? renderFlow(*f) : std::string();
    auto t1 = SteadyClock::now();
    Resolved r = resolveSymbol(*recs, name, "");
    auto t2 = SteadyClock::now();
    flow.push_back(ms(t1 - t0));
    resolve.push_back(ms(t2 - t1));
    (void)r;
  }
  std::printf("call flow, depth 5 (name map rebuilt per call): median %.3f ms, p99 %.3f ms\n",
              percentile(flow, 0.5), percentile(flow, 0.99));
  std::printf("resolveSymbol over all records: median %.3f ms, p99 %.3f ms\n",
              percentile(resolve, 0.5), percentile(resolve, 0.99));

  // The first answer after a one-file write (it makes the new snapshot from
  // the one before), the making of that snapshot alone, the same built from
  // scratch, and the next answer.
  std::vector<double> first, build, scratch, names, next;
  for (int i = 0; i < 12; ++i) {
    std::vector<FileRecord> one = {
        (*recs)[static_cast<size_t>(i) * 97 % recs->size()]->toFileRecord()};
    if (!store.replaceFiles(one)) std::printf("write failed\n");
    auto t0 = SteadyClock::now();
    CompressResult a = queryAnswer(store, "code_query", "user", "bench", 0);
    auto t1 = SteadyClock::now();
    CompressResult b = queryAnswer(store, "code_query", "user", "bench", 0);
    auto t2 = SteadyClock::now();
    if (!store.replaceFiles(one)) std::printf("write failed\n");
    auto t3 = SteadyClock::now();
    auto made = store.flatEntries();
    auto t4 = SteadyClock::now();
    NameIndex again = buildNameIndex(made->entries);
    auto t5 = SteadyClock::now();
    names.push_back(ms(t5 - t4));
    FlatEntriesPtr fresh = makeFlatEntries(*store.cachedFiles());
    scratch.push_back(ms(SteadyClock::now() - t5));
    first.push_back(ms(t1 - t0));
    next.push_back(ms(t2 - t1));
    build.push_back(ms(t4 - t3));
    if (a.Text != b.Text) std::printf("answers differ!\n");
  }
  std::printf(
      "after a one-file write: first answer median %.3f ms (max %.3f), snapshot alone "
      "median %.3f ms (from scratch %.3f ms, of which the name index %.3f ms), next answer "
      "median %.3f ms\n",
      percentile(first, 0.5), percentile(first, 1.0), percentile(build, 0.5),
      percentile(scratch, 0.5), percentile(names, 0.5), percentile(next, 0.5));
}

// 2,000 files of 50 symbols: camel-case names from a vocabulary, a tenth of
// the files test code, methods and calls between them. With --hot-vocabulary
// only the few dozen common words are used (every word then matches about a
// quarter of the index: the worst case for the answer).
bool gHotVocabulary = false;
void fillSynthetic(Store& store, std::mt19937& rng) {
  // A few dozen common words and a thousand rarer made-up ones; one word in
  // three is a common one.
  const char* common[] = {"get",    "set",    "user",   "store",  "parse",   "http",  "request",
                          "reply",  "buffer", "read",   "write",  "file",    "path",  "index",
                          "symbol", "token",  "cache",  "load",   "save",    "query", "answer",
                          "flow",   "node",   "tree",   "config", "session", "agent", "task",
                          "claim",  "lock",   "note",   "map",    "list",    "count", "error",
                          "string", "number", "client", "server", "stream",  "event", "log"};
  const size_t nc = sizeof common / sizeof *common;
  const char* syl[] = {"ka",  "lo",  "mi",  "ter", "vo",  "zan",
                       "pre", "dul", "sto", "ri",  "gen", "ax"};
  std::vector<std::string> rare;
  for (int i = 0; i < 1000; ++i) {
    std::string w;
    int n = 2 + i % 2;
    for (int k = 0, v = i * 7 + 3; k < n; ++k, v /= 12)
      w += syl[v % 12];
    rare.push_back(w + std::to_string(i % 10));
  }
  auto word = [&](bool cap) {
    std::string w = gHotVocabulary || std::uniform_int_distribution<int>(0, 2)(rng) == 0
                        ? std::string(common[std::uniform_int_distribution<size_t>(0, nc - 1)(rng)])
                        : rare[std::uniform_int_distribution<size_t>(0, rare.size() - 1)(rng)];
    if (cap) w[0] = static_cast<char>(w[0] - 32);
    return w;
  };
  auto name = [&] {
    std::string n = word(false);
    int parts = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < parts; ++i)
      n += word(true);
    return n;
  };
  std::vector<FileRecord> batch;
  const char* kinds[] = {"function", "method", "class", "struct", "variable", "constant"};
  for (int f = 0; f < 2000; ++f) {
    FileRecord r;
    r.Path = "pkg" + std::to_string(f / 50) + "/" + word(false) + std::to_string(f) +
             (f % 10 == 0 ? "_test.go" : ".go");
    r.Language = "go";
    r.Hash = "0123456789abcdef";
    for (int s = 0; s < 50; ++s) {
      Symbol sym;
      sym.name = name();
      sym.kind = kinds[std::uniform_int_distribution<int>(0, 5)(rng)];
      sym.line = s * 20 + 1;
      sym.endLine = s * 20 + 15;
      sym.intent = sym.kind + " " + sym.name;
      if (s % 3 == 0)
        sym.doc = "It " + word(false) + "s the " + word(false) + " of a " + word(false) + ".";
      sym.domain = s % 4 == 0 ? word(false) : "general";
      for (int c = 0; c < 4; ++c)
        sym.calls.push_back(name());
      if (sym.kind == "method") sym.qualified = word(true) + word(true) + "." + sym.name;
      if (sym.kind == "class")
        for (int m = 0; m < 3; ++m) {
          Symbol meth;
          meth.name = name();
          meth.kind = "method";
          sym.methods.push_back(std::move(meth));
        }
      r.Symbols.push_back(std::move(sym));
    }
    batch.push_back(std::move(r));
    if (batch.size() == 200) {
      Status st = store.replaceFiles(batch);
      if (!st) std::printf("save: %s\n", st.message().c_str());
      batch.clear();
    }
  }
}

// --profile-query: one query timed gRepeat times on one index.
void profileQuery(Store& store) {
  // As runQueries: the cache and the flat list are loaded first, so the first
  // figure is that of a first answer on a loaded index.
  (void)searchSymbolHits(store, "warm", false);
  for (int k = 0; k < gRepeat; ++k) {
    if (gAnswerOnly) {
      // Page faults are counted for the process (the helpers' too).
      auto faults = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt + u.ru_majflt;
      };
      const long f0 = faults();
      const double c0 = cpuMs();
      auto t0 = SteadyClock::now();
      CompressResult whole = gChunk < 0
                                 ? queryAnswer(store, "code_query", gProfileQuery, "bench", 0)
                                 : queryAnswerSplit(store, "code_query", gProfileQuery, "bench", 0,
                                                    static_cast<size_t>(gChunk));
      const double c1 = cpuMs();
      std::printf("%s: queryAnswer %.3f ms (CPU %.3f ms, %ld page faults)\n", gProfileQuery.c_str(),
                  ms(SteadyClock::now() - t0), c1 - c0, faults() - f0);
      continue;
    }
    auto t0 = SteadyClock::now();
    SymbolHits h = searchSymbolHits(store, gProfileQuery, false);
    auto t1 = SteadyClock::now();
    CompressResult r = compressHits("code_query", gProfileQuery, "bench", h, 0);
    auto t2 = SteadyClock::now();
    const double c0 = cpuMs();
    CompressResult whole = queryAnswer(store, "code_query", gProfileQuery, "bench", 0);
    const double c1 = cpuMs();
    std::printf("%s: %zu hits, search %.3f ms, answer %.3f ms; queryAnswer %.3f ms (CPU %.3f ms)\n",
                gProfileQuery.c_str(), h.size(), ms(t1 - t0), ms(t2 - t1),
                ms(SteadyClock::now() - t2), c1 - c0);
    if (whole.Text != r.Text) std::printf("queryAnswer differs!\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string goSrc = "/usr/lib/go/src";
  size_t nQueries = 400;
  bool skipGo = false, skipSynthetic = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--go-src=", 0) == 0) goSrc = a.substr(9);
    if (a.rfind("--queries=", 0) == 0) nQueries = std::stoul(a.substr(10));
    if (a == "--skip-go") skipGo = true;
    if (a == "--skip-synthetic") skipSynthetic = true;
    if (a == "--no-copying") gCopying = false;
    if (a == "--hot-vocabulary") gHotVocabulary = true;
    if (a.rfind("--profile-query=", 0) == 0) gProfileQuery = a.substr(16);
    if (a.rfind("--repeat=", 0) == 0) gRepeat = std::stoi(a.substr(9));
    if (a == "--answer-only") gAnswerOnly = true;
    if (a == "--split") gSplit = true;
    if (a.rfind("--chunk=", 0) == 0) gAnswerOnly = true, gChunk = std::stol(a.substr(8));
  }
  const fs::path tmp = zvbench::isolateState("zvqbench");
  if (tmp.empty()) return 1;
  std::mt19937 rng(42);

  int rc = 0;
  if (!skipSynthetic) {
    // Synthetic index.
    const std::string root = (tmp / "synthetic").string();
    fs::create_directories(root);
    auto st = openStore(root);
    if (!st) {
      std::printf("open: %s\n", st.message().c_str());
      return 1;
    }
    auto t0 = SteadyClock::now();
    fillSynthetic(**st, rng);
    std::printf("synthetic index saved in %.1f s\n", ms(SteadyClock::now() - t0) / 1000);
    if (!gProfileQuery.empty()) {
      profileQuery(**st);
      (void)(*st)->close();
      std::error_code ec;
      fs::remove_all(tmp, ec);
      return 0;
    }
    std::vector<Query> qs = makeQueries(**st, nQueries, rng);
    runQueries("synthetic (2,000 files, 100,000 symbols)", **st, qs);
    runPrefixes("synthetic", **st, rng, 60);
    runOthers(**st, rng);
    (void)(*st)->close();
  }
  if (!skipGo) {
    std::error_code ec;
    fs::path src = fs::canonical(goSrc, ec);
    if (ec) {
      std::printf("no Go sources at %s: %s\n", goSrc.c_str(), ec.message().c_str());
      rc = 1;
    } else {
      const std::string root = (tmp / "gostd").string();
      auto t0 = SteadyClock::now();
      fs::copy(src, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      std::printf("\ncopied %s in %.1f s%s\n", src.c_str(), ms(SteadyClock::now() - t0) / 1000,
                  ec ? (" (with errors: " + ec.message() + ")").c_str() : "");
      auto st = openStore(root);
      if (!st) {
        std::printf("open: %s\n", st.message().c_str());
        return 1;
      }
      Stats stats;
      t0 = SteadyClock::now();
      Status s = enrichAndSave(root, *st, &stats);
      std::printf("indexed in %.1f s: %lld files, %lld symbols%s\n",
                  ms(SteadyClock::now() - t0) / 1000, static_cast<long long>(stats.FileCount),
                  static_cast<long long>(stats.SymbolCount),
                  s ? "" : (" — " + s.message()).c_str());
      if (!gProfileQuery.empty()) {
        profileQuery(**st);
        (void)(*st)->close();
        fs::remove_all(tmp, ec);
        return 0;
      }
      std::vector<Query> qs = makeQueries(**st, nQueries, rng);
      runQueries("Go standard library", **st, qs);
      runPrefixes("Go standard library", **st, rng, 60);
      runOthers(**st, rng);
      (void)(*st)->close();
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
