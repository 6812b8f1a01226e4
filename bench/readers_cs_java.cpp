// Parse throughput of the C#, Razor, Java, PHP and Pascal readers, one corpus
// per language: files/s, MB/s and peak resident memory, with one thread and
// with all cores. Each corpus runs in a child process of its own, so its peak
// RSS is its own. Every file is also checked: no reader fault (language
// "unknown"), each parse within its budget, every symbol and method with
// 1 <= Line <= the file's line count and, where EndLine is set,
// Line <= EndLine <= the line count (only the C# line reader leaves it unset).
// Exits non-zero on a violation.
//
//   bench_readers_cs_java [--threads N] [--only LANG]
//
// Corpora: java.base of the JDK source archive (openjdk-17-source, unpacked
// once into the temp folder with unzip), the Free Pascal sources
// (fpc-source), the PEAR sources (php-pear); C# and Razor have no Debian
// corpus, so a generated tree of C# files and of Razor components (about
// 6 MB each, namespaces, generics, attributes, LINQ, nested types, markup)
// is written once into the temp folder.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  void add(const PassResult& o) { symbols += o.symbols; }
};

void checkSymbol(const Source& s, const std::string& lang, const zv::Symbol& sym,
                 std::vector<std::string>& out) {
  const bool endOk = sym.endLine == 0 ? (lang == "csharp" || lang == "razor")
                                      : (sym.line <= sym.endLine && sym.endLine <= s.lines);
  if (!(sym.line >= 1 && sym.line <= s.lines && endOk)) {
    out.push_back(s.path + ": " + sym.name + " line " + std::to_string(sym.line) + " end " +
                  std::to_string(sym.endLine) + " of " + std::to_string(s.lines));
  }
  for (const auto& m : sym.methods)
    checkSymbol(s, lang, m, out);
}

PassResult runPass(const std::vector<Source>& srcs, const std::string& lang, unsigned threads) {
  return zvbench::runParsePass<PassResult>(
      srcs, lang, threads, [&](const Source& s, const zv::FileManifest& m, PassResult& local) {
        for (const auto& sym : m.symbols)
          checkSymbol(s, lang, sym, local.violations);
        local.symbols += m.symbols.size();
      });
}

std::string num(size_t i) {
  return std::to_string(i);
}

// One generated C# file: a file-scoped or block namespace with records,
// interfaces, enums and classes holding properties, methods with LINQ and
// lambdas, and nested types.
std::string generatedCSharp(size_t f) {
  std::string o = "using System;\nusing System.Linq;\nusing System.Collections.Generic;\n\n";
  o += "namespace Gen.Area" + num(f % 7) + "\n{\n";
  for (size_t k = 0; k < 24; k++) {
    const std::string id = num(f) + "_" + num(k);
    o += "    /// <summary>Type " + id + ".</summary>\n";
    o += "    // $area" + num(k % 5) + "\n";
    switch (k % 4) {
      case 0:
        o += "    public record Item" + id + "(int Id, string Name, decimal Price);\n\n";
        break;
      case 1:
        o += "    public interface IStore" + id +
             "<T> where T : class\n    {\n"
             "        T? Find(int id);\n        IEnumerable<T> All { get; }\n    }\n\n";
        break;
      case 2:
        o += "    [Flags]\n    public enum Mode" + id + " { None = 0, Read = 1, Write = 2 }\n\n";
        break;
      default:
        o += "    [Serializable]\n    public sealed partial class Service" + id +
             " : IDisposable\n    {\n"
             "        private readonly Dictionary<int, string> _cache = new();\n"
             "        public int Count { get; private set; }\n"
             "        public Service" +
             id +
             "(int seed) { Count = seed; Init(seed); }\n"
             "        public async Task<int> LoadAsync(IEnumerable<int> ids, int limit = 10)\n"
             "        {\n"
             "            var picked = ids.Where(i => i > 0).Select(i => i * "
             "2).Take(limit).ToList();\n"
             "            foreach (var i in picked) { _cache[i] = $\"v{i}\"; Log(i); }\n"
             "            await Task.Delay(1);\n"
             "            return picked.Count switch { 0 => -1, var n when n > 5 => 5, _ => "
             "picked.Count };\n"
             "        }\n"
             "        private static void Log(int v) => Console.WriteLine(v);\n"
             "        private void Init(int s) { if (s < 0) throw new "
             "ArgumentException(nameof(s)); }\n"
             "        public void Dispose() { _cache.Clear(); }\n"
             "        private sealed class Node { public Node? Next; public int Value { get; set; "
             "} }\n"
             "    }\n\n";
    }
  }
  return o + "}\n";
}

std::string generatedRazor(size_t f) {
  std::string o = "@page \"/gen/" + num(f) + "\"\n@using Gen.Area" + num(f % 7) +
                  "\n@inject NavigationManager Nav\n\n<h1>Page " + num(f) + "</h1>\n";
  for (size_t k = 0; k < 30; k++) {
    o += "<div class=\"row\" id=\"row" + num(k) + "\">\n  <button id=\"b" + num(k) +
         "\" @onclick=\"Click" + num(k % 6) +
         "\">Go</button>\n  <input @bind=\"Value\" "
         "@onchange:preventDefault=\"Changed\" />\n</div>\n";
  }
  o += "\n@code {\n    [Parameter] public int Value { get; set; }\n";
  for (size_t k = 0; k < 6; k++)
    o += "    private void Click" + num(k) + "() { Value += " + num(k) +
         "; StateHasChanged(); Nav.NavigateTo(\"/x\"); }\n";
  o += "    private void Changed(ChangeEventArgs e) { Value = int.Parse(e.Value?.ToString() ?? "
       "\"0\"); }\n"
       "    private class Model { public string Name { get; set; } = \"\"; void Save() {} }\n}\n";
  return o;
}

std::string generatedTree(const std::string& name, const std::string& ext,
                          std::string (*gen)(size_t)) {
  const fs::path dir = fs::temp_directory_path() / ("zv-bench-" + name);
  if (!fs::exists(dir / "done")) {
    fs::create_directories(dir);
    for (size_t f = 0; f < 1500; f++) {
      std::ofstream(dir / ("f" + num(f) + ext)) << gen(f);
    }
    std::ofstream(dir / "done") << "1";
  }
  return dir;
}

std::string javaBaseTree() {
  const fs::path dir = fs::temp_directory_path() / "zv-bench-javabase";
  const std::string zip = "/usr/lib/jvm/openjdk-17/lib/src.zip";
  if (!fs::exists(dir / "done")) {
    if (!fs::exists(zip)) return {};
    fs::create_directories(dir);
    const std::string cmd = "unzip -q -o '" + zip + "' 'java.base/*' -d '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ofstream(dir / "done") << "1";
  }
  return dir;
}

int runCorpus(const std::string& lang, const std::string& root, unsigned threads) {
  std::vector<std::string> paths = zvbench::listFiles({root}, lang, true);
  size_t bytes = 0;
  std::vector<Source> srcs = zvbench::loadSources(paths, &bytes);
  srcs.erase(std::remove_if(
                 srcs.begin(), srcs.end(),
                 [](const Source& s) { return s.content.size() > zv::parsers::kMaxParseBytes; }),
             srcs.end());
  if (srcs.empty()) {
    std::printf("[%s] no files under %s\n", lang.c_str(), root.c_str());
    return 2;
  }
  bytes = 0;
  for (const auto& s : srcs)
    bytes += s.content.size();
  const double mb = bytes / 1e6;
  std::printf("[%s] corpus %s: %zu files, %.1f MB (held in memory), RSS after loading %.1f MiB\n",
              lang.c_str(), root.c_str(), srcs.size(), mb, zvbench::peakRssKiB() / 1024.0);
  zv::parsers::initLangs();
  int bad = 0;
  for (unsigned t : {1u, threads}) {
    PassResult r = runPass(srcs, lang, t);
    std::printf(
        "[%s] threads %2u: %.2f s, %.1f MB/s, %.0f files/s, %zu symbols, slowest file %.3f s (%s), "
        "peak RSS %.1f MiB, violations %zu\n",
        lang.c_str(), t, r.seconds, mb / r.seconds, srcs.size() / r.seconds, r.symbols,
        r.slowestSeconds, r.slowestPath.c_str(), zvbench::peakRssKiB() / 1024.0,
        r.violations.size());
    for (size_t i = 0; i < r.violations.size() && i < 20; i++)
      std::printf("[%s]   violation: %s\n", lang.c_str(), r.violations[i].c_str());
    if (!r.violations.empty()) bad = 1;
    if (threads == 1) break;
  }
  std::printf("[%s] parse tasks still running: %zu\n", lang.c_str(), zv::parsers::liveParseTasks());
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
  struct Corpus {
    const char* lang;
    std::string (*root)();
  } corpora[] = {
      {"csharp", [] { return generatedTree("csharp", ".cs", generatedCSharp); }},
      {"razor", [] { return generatedTree("razor", ".razor", generatedRazor); }},
      {"java", javaBaseTree},
      {"php", [] { return std::string("/usr/share/php"); }},
      {"pascal", [] { return std::string("/usr/share/fpcsrc"); }},
  };
  int rc = 0;
  for (const auto& c : corpora) {
    if (!only.empty() && only != c.lang) continue;
    const std::string root = c.root();
    if (root.empty() || !fs::exists(root)) {
      std::printf("[%s] no corpus found\n", c.lang);
      continue;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      const int code = runCorpus(c.lang, root, threads);
      std::fflush(stdout);
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
