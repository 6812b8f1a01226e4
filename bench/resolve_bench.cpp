// Latency of code resolution over the index of the Go standard library (the
// sources of Debian's golang-1.19-src, copied into a temporary project and
// indexed by the full run): resolveRefsIn of 40 names (bare functions, types,
// Type.Method names and a few that no longer exist), each call over a fresh
// proof source as a request makes it, and of keywords alone (one to three
// words, which scores every search entry of the index). Prints the median and
// the 99th percentile of each.
//
// Usage: bench_resolve_bench [--go-src=/usr/share/go-1.19/src] [--calls=200]
// Every state and data folder lives under a temporary folder removed at exit.
// Figures on a shared or busy machine are noisy.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/timing.h"
#include "index/indexer.h"
#include "index/proof.h"
#include "index/store.h"
#include "knowledge/resolve.h"
#include "parsers/identwords.h"

namespace fs = std::filesystem;
using namespace zv;
using SteadyClock = std::chrono::steady_clock;
using zvbench::ms;
using zvbench::percentile;

namespace {

struct Call {
  std::vector<std::string> names, keywords;
};

// Calls of 40 names drawn from the index (a tenth of them unknown).
std::vector<Call> nameCalls(index::Store& st, size_t n, std::mt19937& rng) {
  auto flat = st.flatEntries();
  std::vector<Call> out;
  std::uniform_int_distribution<size_t> pick(0, flat->entries.size() - 1);
  for (size_t c = 0; c < n; ++c) {
    Call call;
    while (call.names.size() < 40) {
      const auto* e = flat->entries[pick(rng)];
      std::string name = e->sym->qualified.empty() ? std::string(e->sym->name.str())
                                                   : std::string(e->sym->qualified.str());
      if (call.names.size() % 10 == 9) name += "Gone";
      call.names.push_back(std::move(name));
    }
    call.keywords = {"unused"};
    out.push_back(std::move(call));
  }
  return out;
}

// Calls of one to three keywords taken from the words of indexed names.
std::vector<Call> keywordCalls(index::Store& st, size_t n, std::mt19937& rng) {
  auto flat = st.flatEntries();
  std::vector<Call> out;
  std::uniform_int_distribution<size_t> pick(0, flat->entries.size() - 1);
  std::uniform_int_distribution<int> count(1, 3);
  for (size_t c = 0; c < n; ++c) {
    Call call;
    int k = count(rng);
    while (static_cast<int>(call.keywords.size()) < k) {
      auto words = parsers::tokenizeIdent(flat->entries[pick(rng)]->sym->name.view());
      for (auto& w : words)
        if (w.size() > 2 && static_cast<int>(call.keywords.size()) < k)
          call.keywords.push_back(std::move(w));
    }
    out.push_back(std::move(call));
  }
  return out;
}

void run(const char* title, const std::string& root, const index::StorePtr& st,
         const std::vector<Call>& calls) {
  std::vector<double> times;
  size_t refs = 0, found = 0;
  for (const auto& c : calls) {
    auto t0 = SteadyClock::now();
    index::ProofSource src;
    src.root = root;
    src.st = st;
    auto out = knowledge::resolveRefsIn(&src, c.names, c.keywords);
    times.push_back(ms(SteadyClock::now() - t0));
    refs += out.size();
    for (const auto& r : out)
      found += r.Found ? 1 : 0;
  }
  std::printf(
      "%-34s calls %4zu  median %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu refs, %zu found)\n",
      title, calls.size(), percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0),
      refs, found);
}

}  // namespace

int main(int argc, char** argv) {
  std::string goSrc = "/usr/share/go-1.19/src";
  size_t nCalls = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--go-src=", 0) == 0) goSrc = a.substr(9);
    if (a.rfind("--calls=", 0) == 0) nCalls = std::stoul(a.substr(8));
  }
  const fs::path tmp = zvbench::isolateState("zvrbench");
  if (tmp.empty()) return 1;

  int rc = 0;
  std::error_code ec;
  fs::path src = fs::canonical(goSrc, ec);
  if (ec) {
    std::printf("no Go sources at %s: %s\n", goSrc.c_str(), ec.message().c_str());
    rc = 1;
  } else {
    const std::string root = (tmp / "gostd").string();
    fs::copy(src, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    auto st = index::openStore(root);
    if (!st) {
      std::printf("open: %s\n", st.message().c_str());
      return 1;
    }
    index::Stats stats;
    auto t0 = SteadyClock::now();
    Status s = index::enrichAndSave(root, *st, &stats);
    std::printf("indexed in %.1f s: %lld files, %lld symbols%s\n",
                ms(SteadyClock::now() - t0) / 1000, static_cast<long long>(stats.FileCount),
                static_cast<long long>(stats.SymbolCount), s ? "" : (" — " + s.message()).c_str());
    std::mt19937 rng(42);
    auto names = nameCalls(**st, nCalls, rng);
    auto kws = keywordCalls(**st, nCalls, rng);
    // One warm-up pass of each brings the files into the page cache.
    run("warm-up: 40 names", root, *st,
        {names.begin(), names.begin() + std::min<size_t>(20, names.size())});
    run("resolveRefsIn, 40 names", root, *st, names);
    run("resolveRefsIn, keywords alone", root, *st, kws);
    (void)(*st)->close();
  }
  fs::remove_all(tmp, ec);
  return rc;
}
