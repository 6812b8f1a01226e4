// Parse throughput over a Go source tree (default: the Go standard library),
// with one thread and with all cores, and the peak resident memory. Every
// file is also checked: no fault ("unknown" language), every symbol with
// 1 <= Line <= EndLine <= the file's line count (EndLine 0 only from the line
// reader), and each parse within its budget. Exits non-zero on a violation.
//
//   bench_parse_bench [root] [--threads N] [--worker-scope=checked|discard]
// --worker-scope: the closing parse + enrich pass parses each file as a
// worker of the full index run does (on the calling thread, on a parse heap
// that frees each node, or that goes back whole with the file).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/enrich.h"
#include "parsers/langs.h"
#include "parsers/parse.h"
#include "parsers/parseheap.h"

#include "common/corpus.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using zvbench::Source;

struct PassResult : zvbench::PassBase {
  size_t symbols = 0;
  size_t lineReaderFiles = 0;
  void add(const PassResult& o) {
    symbols += o.symbols;
    lineReaderFiles += o.lineReaderFiles;
  }
};

using zvbench::peakRssKiB;

void checkSymbol(const Source& s, const zv::Symbol& sym, bool& usedLineReader,
                 std::vector<std::string>& out) {
  if (sym.endLine == 0) usedLineReader = true;
  const bool ok = sym.line >= 1 && sym.line <= s.lines &&
                  (sym.endLine == 0 || (sym.line <= sym.endLine && sym.endLine <= s.lines));
  if (!ok) {
    out.push_back(s.path + ": " + sym.name + " line " + std::to_string(sym.line) + " end " +
                  std::to_string(sym.endLine) + " of " + std::to_string(s.lines));
  }
  for (const auto& m : sym.methods)
    checkSymbol(s, m, usedLineReader, out);
}

PassResult runPass(const std::vector<Source>& srcs, unsigned threads) {
  return zvbench::runParsePass<PassResult>(
      srcs, "go", threads, [](const Source& s, const zv::FileManifest& m, PassResult& local) {
        bool lineReader = false;
        for (const auto& sym : m.symbols)
          checkSymbol(s, sym, lineReader, local.violations);
        local.symbols += m.symbols.size();
        if (lineReader) local.lineReaderFiles++;
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/usr/lib/go/src";
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<zv::parsers::ScopeEnd> workerScope;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--worker-scope=checked") == 0) {
      workerScope = zv::parsers::ScopeEnd::Checked;
    } else if (std::strcmp(argv[i], "--worker-scope=discard") == 0) {
      workerScope = zv::parsers::ScopeEnd::Discard;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      root = argv[i];
    }
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) {
    std::fprintf(stderr, "no such folder: %s\n", root.c_str());
    return 2;
  }
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(base, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".go") paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  size_t bytes = 0;
  std::vector<Source> srcs = zvbench::loadSources(paths, &bytes);
  if (srcs.empty()) {
    std::fprintf(stderr, "no .go files under %s\n", base.c_str());
    return 2;
  }
  const double mb = bytes / 1e6;
  std::printf("corpus: %s: %zu files, %.1f MB (held in memory), RSS after loading %.1f MiB\n",
              base.c_str(), srcs.size(), mb, peakRssKiB() / 1024.0);
  zv::parsers::initLangs();

  int bad = 0;
  for (unsigned t : {1u, threads}) {
    PassResult r = runPass(srcs, t);
    std::printf(
        "threads %2u: %.2f s, %.1f MB/s, %.0f files/s, %zu symbols, slowest file %.3f s (%s), "
        "peak RSS %.1f MiB\n",
        t, r.seconds, mb / r.seconds, srcs.size() / r.seconds, r.symbols, r.slowestSeconds,
        r.slowestPath.c_str(), peakRssKiB() / 1024.0);
    std::printf("            files read by the line reader: %zu, violations: %zu\n",
                r.lineReaderFiles, r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("  violation: %s\n", r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (t == threads && threads == 1) break;
  }

  // Enrichment of every top-level symbol, as the indexer does it.
  const auto t0 = Clock::now();
  size_t enriched = 0;
  for (const auto& s : srcs) {
    std::optional<zv::parsers::ParseOnThisThread> here;
    std::optional<zv::parsers::ParseHeapScope> heap;
    if (workerScope) {
      here.emplace();
      heap.emplace(*workerScope);
    }
    zv::FileManifest m = zv::parsers::parseFileSource(s.path, "go", s.content);
    for (const auto& sym : m.symbols) {
      zv::Symbol e = zv::parsers::enrichSymbol(sym);
      enriched += e.domain.empty() ? 0 : 1;
    }
  }
  std::printf("parse + enrich (1 thread): %zu symbols in %.2f s\n", enriched,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("parse tasks still running: %zu\n", zv::parsers::liveParseTasks());
  return bad;
}
