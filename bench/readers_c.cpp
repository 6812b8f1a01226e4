// Parse throughput of the C and C++ reader over C and C++ trees (default: the
// system headers in /usr/include, C++ standard library and the bundled
// libraries among them, and /usr/src/googletest), one corpus per language as
// detectLanguage names it (".h" is c; files without an extension, such as
// most C++ standard headers, are not source files and are left out). Each
// corpus runs in a child process of its own, so its peak resident memory is
// its own; each is parsed with one thread and with all cores.
//
// Every file is also checked: no fault ("unknown" language), each parse
// within its budget, every symbol (and method) with 1 <= Line <= the file's
// line count and, where EndLine is set, Line <= EndLine <= the line count
// (the line supplement sets none). Exits non-zero on a violation.
//
//   bench_readers_c [root...] [--threads N] [--lang c|cpp]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/langs.h"
#include "parsers/parse.h"

#include "common/corpus.h"

namespace fs = std::filesystem;

namespace {

using zvbench::Source;

struct PassResult : zvbench::PassBase {
  size_t symbols = 0;
  size_t methods = 0;
  size_t imports = 0;
  size_t supplementSymbols = 0;
  size_t supplementFiles = 0;
  size_t emptyFiles = 0;  // no symbols and no imports
  void add(const PassResult& o) {
    symbols += o.symbols;
    methods += o.methods;
    imports += o.imports;
    supplementSymbols += o.supplementSymbols;
    supplementFiles += o.supplementFiles;
    emptyFiles += o.emptyFiles;
  }
};

void checkSymbol(const Source& s, const zv::Symbol& sym, std::vector<std::string>& out) {
  const bool ok = sym.line >= 1 && sym.line <= s.lines &&
                  (sym.endLine == 0 || (sym.line <= sym.endLine && sym.endLine <= s.lines));
  if (!ok) {
    out.push_back(s.path + ": " + sym.kind + " " + sym.name + " line " + std::to_string(sym.line) +
                  " end " + std::to_string(sym.endLine) + " of " + std::to_string(s.lines));
  }
}

PassResult runPass(const std::vector<Source>& srcs, const std::string& lang, unsigned threads) {
  return zvbench::runParsePass<PassResult>(
      srcs, lang, threads, [](const Source& s, const zv::FileManifest& m, PassResult& local) {
        bool supplemented = false;
        for (const auto& sym : m.symbols) {
          checkSymbol(s, sym, local.violations);
          if (sym.endLine == 0) {
            supplemented = true;
            local.supplementSymbols++;
          }
          for (const auto& meth : sym.methods)
            checkSymbol(s, meth, local.violations);
          local.methods += sym.methods.size();
        }
        local.symbols += m.symbols.size();
        local.imports += m.imports.size();
        if (supplemented) local.supplementFiles++;
        if (m.symbols.empty() && m.imports.empty()) local.emptyFiles++;
      });
}

// One corpus: loads it, parses it with 1 and with `threads` threads, and
// checks every manifest. Returns 0 when no violation was found.
int runCorpus(const std::vector<std::string>& roots, const std::string& lang, unsigned threads) {
  size_t bytes = 0;
  size_t noTree = 0;
  std::vector<Source> srcs = zvbench::loadSources(zvbench::listFiles(roots, lang, true), &bytes);
  if (srcs.empty()) {
    std::printf("[%s] no files\n", lang.c_str());
    return 0;
  }
  const double mb = bytes / 1e6;
  std::printf("[%s] corpus: %zu files, %.1f MB\n", lang.c_str(), srcs.size(), mb);
  zv::parsers::initLangs();

  int bad = 0;
  for (unsigned t : {1u, threads}) {
    PassResult r = runPass(srcs, lang, t);
    std::printf("[%s] threads %2u: %.2f s, %.1f MB/s, %.0f files/s, slowest file %.3f s (%s)\n",
                lang.c_str(), t, r.seconds, mb / r.seconds, srcs.size() / r.seconds,
                r.slowestSeconds, r.slowestPath.c_str());
    std::printf(
        "[%s]   symbols %zu (methods %zu more), imports %zu, supplement symbols %zu in %zu "
        "files, files without symbols or imports %zu, failures %zu\n",
        lang.c_str(), r.symbols, r.methods, r.imports, r.supplementSymbols, r.supplementFiles,
        r.emptyFiles, r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("  violation: %s\n", r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (threads == 1) break;
  }
  // Files without a tree at all (budget or memory guard): checked once each.
  const TSLanguage* grammar = zv::parsers::grammarFor(lang == "cpp" ? "cpp" : "c");
  for (const auto& s : srcs) {
    if (s.content.size() > zv::parsers::kMaxParseBytes) continue;
    if (!zv::parsers::parseWithTimeout(grammar, s.content).ok()) {
      noTree++;
      std::printf("  no tree: %s\n", s.path.c_str());
    }
  }
  std::printf("[%s]   files without a tree: %zu, parse tasks still running: %zu\n", lang.c_str(),
              noTree, zv::parsers::liveParseTasks());
  if (noTree > 0) bad = 1;
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  std::vector<std::string> langs = {"c", "cpp"};
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--lang") == 0 && i + 1 < argc) {
      langs = {argv[++i]};
    } else {
      roots.emplace_back(argv[i]);
    }
  }
  if (roots.empty()) roots = {"/usr/include", "/usr/src/googletest"};

  int bad = 0;
  for (const auto& lang : langs) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      const int rc = runCorpus(roots, lang, threads);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
      std::perror("wait4");
      return 2;
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("[%s] peak RSS %.1f MiB, %s\n", lang.c_str(), ru.ru_maxrss / 1024.0,
                ok ? "ok" : (WIFSIGNALED(status) ? "crashed" : "violations"));
    if (!ok) bad = 1;
  }
  return bad;
}
