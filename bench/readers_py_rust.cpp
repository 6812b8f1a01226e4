// Parse throughput of the Python and Rust readers, one corpus per language:
// files/s, MB/s and peak resident memory, with one thread and with all cores.
// Each corpus runs in a child process of its own, so its peak RSS is its own.
// Every file is also checked: no reader fault (language "unknown"), every
// symbol and method with 1 <= Line <= EndLine <= the file's line count
// (EndLine 0 only from the Python line reader), each parse within its budget.
// Exits non-zero on a violation.
//
//   bench_readers_py_rust [--python DIR] [--rust DIR] [--threads N]
//
// Defaults: the standard library of the python3 on PATH (without
// site-packages), else /usr/lib/python3.11; for Rust, the standard library
// sources recovered from the toolchain's rustdoc pages (under ~/.rustup) by
// tools/rustsrc/rustdoc_sources.py into the build folder.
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
  size_t lineReaderFiles = 0;
  void add(const PassResult& o) {
    symbols += o.symbols;
    lineReaderFiles += o.lineReaderFiles;
  }
};

using zvbench::peakRssKiB;

std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

std::string defaultPythonRoot() {
  std::string r = commandOutput(
      "python3 -c 'import sysconfig; print(sysconfig.get_paths()[\"stdlib\"])' 2>/dev/null");
  if (!r.empty() && fs::is_directory(r)) return r;
  return "/usr/lib/python3.11";
}

// Recovers the Rust standard library sources from the rustdoc pages once.
std::string defaultRustRoot() {
  const char* home = std::getenv("HOME");
  const std::string base = std::string(home ? home : "/root") + "/.rustup/toolchains";
  std::error_code ec;
  std::string pages;
  for (const auto& tc : fs::directory_iterator(base, ec)) {
    const fs::path p = tc.path() / "share/doc/rust/html/src";
    if (fs::is_directory(p)) {
      pages = p;
      break;
    }
  }
  if (pages.empty()) return {};
  const std::string out = fs::temp_directory_path() / "zv-bench-rustsrc";
  if (!fs::is_directory(out)) {
    const std::string cmd = "python3 '" + std::string(ZV_SOURCE_DIR) +
                            "/tools/rustsrc/rustdoc_sources.py' '" + pages + "' '" + out +
                            "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return out;
}

void checkSymbol(const Source& s, const std::string& lang, const zv::Symbol& sym,
                 bool& usedLineReader, std::vector<std::string>& out) {
  if (sym.endLine == 0) usedLineReader = true;
  const bool endOk =
      sym.endLine == 0 ? lang == "python" : (sym.line <= sym.endLine && sym.endLine <= s.lines);
  if (!(sym.line >= 1 && sym.line <= s.lines && endOk)) {
    out.push_back(s.path + ": " + sym.name + " line " + std::to_string(sym.line) + " end " +
                  std::to_string(sym.endLine) + " of " + std::to_string(s.lines));
  }
  for (const auto& m : sym.methods)
    checkSymbol(s, lang, m, usedLineReader, out);
}

PassResult runPass(const std::vector<Source>& srcs, const std::string& lang, unsigned threads) {
  return zvbench::runParsePass<PassResult>(
      srcs, lang, threads, [&](const Source& s, const zv::FileManifest& m, PassResult& local) {
        bool lineReader = false;
        for (const auto& sym : m.symbols)
          checkSymbol(s, lang, sym, lineReader, local.violations);
        local.symbols += m.symbols.size();
        if (lineReader) local.lineReaderFiles++;
      });
}

// One corpus, run in the calling (child) process; returns the exit code.
int runCorpus(const std::string& lang, const std::string& ext, const std::string& root,
              unsigned threads) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) {
    std::printf("[%s] no such folder: %s\n", lang.c_str(), root.c_str());
    return 2;
  }
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(base, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename();
    if (it->is_directory() &&
        (name == "site-packages" || name == "dist-packages" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ext) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  size_t bytes = 0;
  std::vector<Source> srcs = zvbench::loadSources(paths, &bytes);
  if (srcs.empty()) {
    std::printf("[%s] no %s files under %s\n", lang.c_str(), ext.c_str(), base.c_str());
    return 2;
  }
  const double mb = bytes / 1e6;
  std::printf("[%s] corpus %s: %zu files, %.1f MB (held in memory), RSS after loading %.1f MiB\n",
              lang.c_str(), base.c_str(), srcs.size(), mb, peakRssKiB() / 1024.0);
  zv::parsers::initLangs();
  int bad = 0;
  for (unsigned t : {1u, threads}) {
    PassResult r = runPass(srcs, lang, t);
    std::printf(
        "[%s] threads %2u: %.2f s, %.1f MB/s, %.0f files/s, %zu symbols, slowest file %.3f s (%s), "
        "peak RSS %.1f MiB\n",
        lang.c_str(), t, r.seconds, mb / r.seconds, srcs.size() / r.seconds, r.symbols,
        r.slowestSeconds, r.slowestPath.c_str(), peakRssKiB() / 1024.0);
    std::printf("[%s]             files read by the line reader: %zu, violations: %zu\n",
                lang.c_str(), r.lineReaderFiles, r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("[%s]   violation: %s\n", lang.c_str(), r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (threads == 1) break;
  }
  // How well the grammar copes with the corpus (not timed): files whose tree
  // holds error nodes lose what lies inside them.
  size_t withErrors = 0;
  for (const auto& s : srcs) {
    if (s.content.size() > zv::parsers::kMaxParseBytes) continue;
    zv::parsers::ParseOutcome o =
        zv::parsers::parseWithTimeout(zv::parsers::grammarFor(lang), s.content);
    if (!o.ok() || ts_node_has_error(o.root())) withErrors++;
  }
  std::printf("[%s] files whose syntax tree holds error nodes: %zu of %zu\n", lang.c_str(),
              withErrors, srcs.size());
  std::printf("[%s] parse tasks still running: %zu\n", lang.c_str(), zv::parsers::liveParseTasks());
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pyRoot, rsRoot;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--python") == 0 && i + 1 < argc) {
      pyRoot = argv[++i];
    } else if (std::strcmp(argv[i], "--rust") == 0 && i + 1 < argc) {
      rsRoot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--python DIR] [--rust DIR] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  if (pyRoot.empty()) pyRoot = defaultPythonRoot();
  if (rsRoot.empty()) rsRoot = defaultRustRoot();

  struct Corpus {
    const char* lang;
    const char* ext;
    std::string root;
  } corpora[] = {{"python", ".py", pyRoot}, {"rust", ".rs", rsRoot}};
  int rc = 0;
  for (const auto& c : corpora) {
    if (c.root.empty()) {
      std::printf("[%s] no corpus found; pass one with --%s DIR\n", c.lang, c.lang);
      continue;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      const int code = runCorpus(c.lang, c.ext, c.root, threads);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
