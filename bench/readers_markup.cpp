// Parse throughput of the SQL, HTML, CSS, Vue, JSON, YAML and Markdown
// readers, one corpus per language: files/s, MB/s and peak resident memory,
// with one thread and with all cores. Each corpus runs in a child process of
// its own, so its peak RSS is its own. Every file is also checked: no reader
// fault (language "unknown"), every symbol and method with
// 1 <= Line <= EndLine <= the file's line count (EndLine 0 only from a line
// reader, and for the component symbol), each parse within its budget.
// Exits non-zero on a violation.
//
//   bench_readers_markup [--threads N] [--only LANG]
//
// Corpora: sql from postgresql-15's extension scripts; html and css from
// /usr/share/doc and /usr/share/javascript (libjs-bootstrap4 and friends);
// json, yaml and markdown from the npm trees of the source folder; vue from
// the JavaScript files of the node installation, each wrapped in a component.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "parsers/budget.h"
#include "parsers/langs.h"
#include "parsers/parse.h"

#include "common/corpus.h"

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

void checkSymbol(const Source& s, const zv::Symbol& sym, bool& noEnd,
                 std::vector<std::string>& out) {
  if (sym.endLine == 0 && sym.kind != "component") noEnd = true;
  const bool ok = sym.line >= 1 && sym.line <= s.lines &&
                  (sym.endLine == 0 || (sym.line <= sym.endLine && sym.endLine <= s.lines));
  if (!ok)
    out.push_back(s.path + ": " + sym.name + " line " + std::to_string(sym.line) + " end " +
                  std::to_string(sym.endLine) + " of " + std::to_string(s.lines));
  for (const auto& m : sym.methods)
    checkSymbol(s, m, noEnd, out);
}

PassResult runPass(const std::vector<Source>& srcs, const std::string& lang, unsigned threads) {
  return zvbench::runParsePass<PassResult>(
      srcs, lang, threads, [](const Source& s, const zv::FileManifest& m, PassResult& local) {
        bool noEnd = false;
        for (const auto& sym : m.symbols)
          checkSymbol(s, sym, noEnd, local.violations);
        local.symbols += m.symbols.size();
        if (noEnd) local.lineReaderFiles++;
      });
}

struct Corpus {
  const char* lang;
  std::vector<std::string> roots;
  const char* from;  // language of the files listed ("" = lang)
};

// The JavaScript files wrapped in a component: a template, the script block
// (the file's own text) and a style block.
void wrapAsComponents(std::vector<Source>& srcs, size_t* bytes) {
  std::vector<Source> out;
  size_t total = 0;
  for (auto& s : srcs) {
    if (s.content.find("</script") != std::string::npos) continue;
    Source c;
    c.path = s.path + ".vue";
    c.content = "<template>\n  <div>{{ x }}</div>\n</template>\n<script>\n" + s.content +
                "</script>\n<style>.a { }</style>\n";
    if (c.content.size() > zv::parsers::kMaxParseBytes) continue;
    c.lines = static_cast<int64_t>(std::count(c.content.begin(), c.content.end(), '\n')) + 1;
    total += c.content.size();
    out.push_back(std::move(c));
  }
  srcs = std::move(out);
  *bytes = total;
}

int runCorpus(const Corpus& c, unsigned threads) {
  const std::string lang = c.lang;
  const std::string from = *c.from ? c.from : c.lang;
  std::vector<std::string> paths = zvbench::listFiles(c.roots, from, /*reportMissing=*/true);
  size_t bytes = 0;
  std::vector<Source> srcs = zvbench::loadSources(paths, &bytes);
  if (lang == "vue") wrapAsComponents(srcs, &bytes);
  if (srcs.empty()) {
    std::printf("[%s] no corpus files found\n", c.lang);
    return 2;
  }
  const double mb = bytes / 1e6;
  std::printf("[%s] corpus: %zu files, %.1f MB (held in memory), RSS after loading %.1f MiB\n",
              c.lang, srcs.size(), mb, zvbench::peakRssKiB() / 1024.0);
  zv::parsers::initLangs();
  int bad = 0;
  for (unsigned t : {1u, threads}) {
    PassResult r = runPass(srcs, lang, t);
    std::printf(
        "[%s] threads %2u: %.2f s, %.1f MB/s, %.0f files/s, %zu symbols, slowest file %.3f s (%s), "
        "peak RSS %.1f MiB\n",
        c.lang, t, r.seconds, mb / r.seconds, srcs.size() / r.seconds, r.symbols, r.slowestSeconds,
        r.slowestPath.c_str(), zvbench::peakRssKiB() / 1024.0);
    std::printf("[%s]             files with symbols without an end line: %zu, violations: %zu\n",
                c.lang, r.lineReaderFiles, r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("[%s]   violation: %s\n", c.lang, r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (threads == 1) break;
  }
  std::printf("[%s] parse tasks still running: %zu\n", c.lang, zv::parsers::liveParseTasks());
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string only;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--only LANG]\n", argv[0]);
      return 2;
    }
  }
  const std::string src = ZV_SOURCE_DIR;
  const std::vector<std::string> npm = {src + "/third_party/npm/node_modules",
                                        src + "/tests/npm/node_modules"};
  const std::vector<std::string> docs = {"/usr/share/doc", "/usr/share/javascript"};
  const Corpus corpora[] = {
      {"sql", {"/usr/share/postgresql/15/extension"}, ""},
      {"html", docs, ""},
      {"css", docs, ""},
      {"vue", {"/usr/lib/node_modules", "/usr/share/nodejs"}, "javascript"},
      {"json", npm, ""},
      {"yaml", npm, ""},
      {"markdown", npm, ""},
  };
  int rc = 0;
  for (const auto& c : corpora) {
    if (!only.empty() && only != c.lang) continue;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      const int code = runCorpus(c, threads);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
