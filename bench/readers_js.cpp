// Parse throughput of the JavaScript/TypeScript reader, one corpus per
// language as detectLanguage names it:
//   javascript: the .js/.mjs/.cjs files under the roots (default: the node
//               installation's own modules and the repository's npm folders);
//   typescript: the .ts/.tsx files under the same roots, plus a generated
//               corpus of TypeScript modules (interfaces, generics, typed
//               functions and classes) that drives the line reader and the
//               recovery merge.
// Each corpus runs in a child process of its own, so its peak resident memory
// is its own; each is parsed with one thread and with all cores.
//
// Every file is also checked: no fault ("unknown" language), each parse
// within its budget, every symbol, nested symbol and method with
// 1 <= Line <= the file's line count and, where EndLine is set,
// Line <= EndLine <= the line count. Exits non-zero on a violation.
//
//   bench_readers_js [root...] [--threads N] [--lang javascript|typescript] [--generated N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/javascript.h"
#include "parsers/langs.h"
#include "parsers/parse.h"

#include "common/corpus.h"

namespace fs = std::filesystem;

namespace {

using zvbench::Source;

std::atomic<size_t> gFallbackLines{0};
std::atomic<size_t> gPartialLines{0};

void countLogLine(std::string_view, std::string_view message) {
  if (message.rfind("FALLBACK", 0) == 0) gFallbackLines++;
  if (message.rfind("PARTIAL", 0) == 0) gPartialLines++;
}

struct PassResult : zvbench::PassBase {
  size_t symbols = 0;
  size_t nested = 0;
  size_t methods = 0;
  size_t imports = 0;
  size_t emptyFiles = 0;  // no symbols and no imports
  void add(const PassResult& o) {
    symbols += o.symbols;
    nested += o.nested;
    methods += o.methods;
    imports += o.imports;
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
        for (const auto& sym : m.symbols) {
          checkSymbol(s, sym, local.violations);
          if (sym.depth > 0) local.nested++;
          for (const auto& meth : sym.methods)
            checkSymbol(s, meth, local.violations);
          local.methods += sym.methods.size();
        }
        local.symbols += m.symbols.size();
        local.imports += m.imports.size();
        if (m.symbols.empty() && m.imports.empty()) local.emptyFiles++;
      });
}

// A TypeScript module of about 40 declarations (a fixed mix, varied by n).
// Odd modules open with plain JavaScript, so the tree reads their top and the
// recovery merge decides about the rest; even ones are typed throughout.
std::string generatedModule(int n) {
  const std::string k = std::to_string(n);
  std::string s;
  s += "import { Base" + k + " } from './base" + k + "';\n";
  if (n % 2 == 1) {
    for (int i = 0; i < 10; i++) {
      const std::string id = k + "_" + std::to_string(i);
      s += "function plain" + id + "(a, b) {\n  return a.map((x) => step(x, b));\n}\n";
      s += "const conf" + id + " = { depth: " + std::to_string(i) + ", name: 'c' };\n";
    }
  }
  s += "import type { Opts } from './opts';\n\n";
  for (int i = 0; i < 5; i++) {
    const std::string id = k + "_" + std::to_string(i);
    s += "// $svc\nexport interface Shape" + id + " {\n  area(): number;\n  name?: string;\n}\n\n";
    s += "export type Pair" + id + "<A, B> = { left: A; right: B };\n\n";
    s += "export function load" + id + "(id: string, opts?: Opts): Promise<Shape" + id + "> {\n";
    s += "  const key: string = `k-${id}`;\n  return fetchIt(key).then((r) => parse(r));\n}\n\n";
    s += "export const handler" + id + " = async (req: Request): Response => {\n";
    s += "  if (!req) { throw new Error('no request'); }\n  return respond(req);\n};\n\n";
    s += "export class Store" + id + "<T> extends Base" + k + " {\n";
    s += "  private items: Map<string, T> = new Map();\n";
    s += "  async add(item: T): Promise<void> {\n    this.items.set(keyOf(item), item);\n  }\n";
    s += "  get(id: string): T | undefined {\n    return this.items.get(id);\n  }\n}\n\n";
    s += "function helper" + id + "(a, b) {\n  return combine(a, b);\n}\n\n";
    s += "const table" + id + " = { run() { go(); }, stop: () => halt() };\n\n";
    s += "enum Color" + id + " { Red, Green }\n\n";
  }
  return s;
}

// One corpus: loads it, parses it with 1 and with `threads` threads, and
// checks every manifest. Returns 0 when no violation was found.
int runCorpus(const std::vector<std::string>& roots, const std::string& lang, unsigned threads,
              int generated) {
  std::vector<Source> srcs;
  size_t bytes = 0;
  auto add = [&](std::string path, std::string content) {
    Source s{std::move(path), std::move(content), 0};
    s.lines = static_cast<int64_t>(std::count(s.content.begin(), s.content.end(), '\n')) + 1;
    bytes += s.content.size();
    srcs.push_back(std::move(s));
  };
  for (const auto& p : zvbench::listFiles(roots, lang, false)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().size() > zv::parsers::kMaxParseBytes) continue;
    add(p, ss.str());
  }
  const size_t realFiles = srcs.size();
  if (lang == "typescript") {
    for (int i = 0; i < generated; i++)
      add("/generated/m" + std::to_string(i) + ".ts", generatedModule(i));
  }
  if (srcs.empty()) {
    std::printf("[%s] no files\n", lang.c_str());
    return 0;
  }
  const double mb = bytes / 1e6;
  std::printf("[%s] corpus: %zu files (%zu generated), %.1f MB\n", lang.c_str(), srcs.size(),
              srcs.size() - realFiles, mb);
  zv::parsers::initLangs();
  zv::parsers::setJsIndexLog(countLogLine);

  int bad = 0;
  for (unsigned t : {1u, threads}) {
    gFallbackLines = 0;
    gPartialLines = 0;
    PassResult r = runPass(srcs, lang, t);
    std::printf("[%s] threads %2u: %.2f s, %.1f MB/s, %.0f files/s, slowest file %.3f s (%s)\n",
                lang.c_str(), t, r.seconds, mb / r.seconds, srcs.size() / r.seconds,
                r.slowestSeconds, r.slowestPath.c_str());
    std::printf(
        "[%s]   symbols %zu (nested %zu; methods %zu more), imports %zu, FALLBACK lines %zu, "
        "PARTIAL merges %zu, files without symbols or imports %zu, failures %zu\n",
        lang.c_str(), r.symbols, r.nested, r.methods, r.imports, gFallbackLines.load(),
        gPartialLines.load(), r.emptyFiles, r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("  violation: %s\n", r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (threads == 1) break;
  }
  std::printf("[%s]   parse tasks still running: %zu\n", lang.c_str(),
              zv::parsers::liveParseTasks());
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  std::vector<std::string> langs = {"javascript", "typescript"};
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  int generated = 1000;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--lang") == 0 && i + 1 < argc) {
      langs = {argv[++i]};
    } else if (std::strcmp(argv[i], "--generated") == 0 && i + 1 < argc) {
      generated = std::max(0, std::atoi(argv[++i]));
    } else {
      roots.emplace_back(argv[i]);
    }
  }
  if (roots.empty()) {
    roots = {"/usr/lib/node_modules", "/usr/share/nodejs",
             std::string(ZV_SOURCE_DIR) + "/third_party/npm/node_modules",
             std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules"};
  }

  int bad = 0;
  for (const auto& lang : langs) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      const int rc = runCorpus(roots, lang, threads, generated);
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
