// Compares the JavaScript tree reader with acorn over plain JavaScript: the
// .js, .mjs and .cjs files of the system's node installation (npm's own
// sources). The oracle is tools/acorn/toplevel.js, run with the acorn pinned
// in tests/npm; without node or without that install the test is skipped.
//
// Compared per file: the top-level symbols (name, kind, line, end line of
// functions and classes, the calls of functions), the methods of top-level
// classes (name, lines, calls) and the import statements. Files acorn cannot
// read are left out.
//
// ZV_ACORN_STRIDE=n takes every n-th file (default 2, about 3 s); ZV_ACORN_ROOTS is a
// colon-separated list of folders replacing the default corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/javascript.h"
#include "parsers/jsline.h"
#include "parsers/langs.h"
#include "parsers/parse.h"
#include "parsers/testing/oracle.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::readAll;

// Both the command line of the oracle and the skip check in the test build on this path, so the
// module that is checked for is the one the tool is pointed at.
std::string acornModules() {
  return std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules";
}

// A set ZV_ACORN_ROOTS replaces the default folders entirely. Empty pieces are dropped, so
// "/a::/b" gives two roots, and a variable that is set but empty gives none, which makes the test
// skip.
std::vector<std::string> corpusRoots() {
  std::vector<std::string> roots;
  if (const char* env = std::getenv("ZV_ACORN_ROOTS")) {
    std::stringstream ss(env);
    std::string r;
    while (std::getline(ss, r, ':'))
      if (!r.empty()) roots.push_back(r);
    return roots;
  }
  return {"/usr/lib/node_modules", "/usr/share/nodejs"};
}

// Walks the roots, sorts the paths and only then thins them out. Directory order is not fixed, so
// without the sort a stride would pick different files from run to run.
std::vector<std::string> corpus(size_t stride) {
  std::vector<std::string> all;
  for (const auto& root : corpusRoots()) {
    // Every filesystem call here takes the error code, so a missing root or an unreadable entry is
    // passed over instead of ending the test with an exception.
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const std::string ext = it->path().extension().string();
      if (ext != ".js" && ext != ".mjs" && ext != ".cjs") continue;
      // On an error file_size returns the largest value of its type, so a file whose size cannot
      // be read is dropped here together with those over the parse limit.
      if (it->file_size(ec) > kMaxParseBytes) continue;
      all.push_back(it->path().string());
    }
  }
  std::sort(all.begin(), all.end());
  // Roots may overlap when they come from the environment. unique only removes neighbours, so it
  // relies on the sort just above.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> out;
  // With stride 2, the sorted files a, b, c, d, e give a, c, e. The stride must be at least 1 or
  // the loop would not advance; the test clamps it.
  for (size_t i = 0; i < all.size(); i += stride)
    out.push_back(all[i]);
  return out;
}

// The oracle's records, keyed by path.
std::map<std::string, json> runOracle(const std::vector<std::string>& files) {
  const testing::OracleRun run =
      testing::prepareOracleRun("acorn", "files.txt", "out.jsonl", files);
  const std::string& dir = run.dir;
  const std::string& list = run.list;
  const std::string& outFile = run.out;
  // The file list goes in on standard input, not as arguments, so a corpus of thousands of paths
  // does not run into the command-length limit. Records and error output go to separate files, so
  // messages cannot mix with the JSON lines.
  const std::string cmd = "ZV_ACORN_DIR='" + acornModules() + "' node '" +
                          std::string(ZV_SOURCE_DIR) + "/tools/acorn/toplevel.js' <'" + list +
                          "' >'" + outFile + "' 2>'" + dir + "/err.log'";
  std::map<std::string, json> out;
  // A failed command yields an empty map, which the caller's assertion turns into a test failure
  // rather than a pass over zero files.
  if (std::system(cmd.c_str()) != 0) return out;
  std::ifstream in(outFile);
  std::string line;
  while (std::getline(in, line)) {
    // Exceptions are switched off, so a broken line becomes a discarded value. That is not an
    // object, and the check below drops it.
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("file")) out[j["file"].get<std::string>()] = j;
  }
  return out;
}

// Keeps the order of the calls, so two functions with the same calls in a different order count as
// different.
std::string joinCalls(const std::vector<std::string>& calls) {
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// One file's comparable shape: "kind name line-end" entries, methods as
// "  method name line-end" under their class, imports as "import <text>".
std::vector<std::string> shapeOfOracle(const json& rec) {
  std::vector<std::string> out;
  for (const auto& imp : rec["imports"])
    out.push_back("import " + imp.get<std::string>());
  for (const auto& s : rec["symbols"]) {
    const std::string kind = s["kind"];
    std::string e =
        kind + " " + s["name"].get<std::string>() + " " + std::to_string(s["line"].get<int64_t>());
    // Variables are compared by their start only, since the reader leaves their end line at 0. A
    // variable reads "variable num 6", a function "function plain 1-1 calls=helper".
    if (kind != "variable") e += "-" + std::to_string(s["end_line"].get<int64_t>());
    if (s.contains("calls")) e += " calls=" + joinCalls(s["calls"].get<std::vector<std::string>>());
    out.push_back(e);
    if (s.contains("methods")) {
      for (const auto& m : s["methods"]) {
        out.push_back("  method " + m["name"].get<std::string>() + " " +
                      std::to_string(m["line"].get<int64_t>()) + "-" +
                      std::to_string(m["end_line"].get<int64_t>()) +
                      " calls=" + joinCalls(m["calls"].get<std::vector<std::string>>()));
      }
    }
  }
  return out;
}

// Must produce exactly the text of shapeOfOracle, because entries are compared as whole strings; a
// change of format in one needs the same change in the other.
std::vector<std::string> shapeOfOurs(const FileManifest& m) {
  std::vector<std::string> out;
  for (const auto& imp : m.imports)
    out.push_back("import " + imp);
  for (const auto& s : m.symbols) {
    // Nested symbols share the manifest's flat list with the top-level ones, but the comparison
    // covers top-level symbols only, so they are left out here.
    if (s.depth != 0 || !s.parent.empty()) continue;
    std::string e = s.kind + " " + s.name + " " + std::to_string(s.line);
    if (s.kind != "variable") e += "-" + std::to_string(s.endLine);
    if (s.kind == "function") e += " calls=" + joinCalls(s.calls);
    out.push_back(e);
    for (const auto& mm : s.methods) {
      out.push_back("  method " + mm.name + " " + std::to_string(mm.line) + "-" +
                    std::to_string(mm.endLine) + " calls=" + joinCalls(mm.calls));
    }
  }
  return out;
}

// Where two shapes part, for the report.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The index stops at the first unequal entry or at the end of the shorter shape. For [a, b]
  // against [a] the report is "acorn: b | ours: (end)".
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    i++;
  auto at = [](const std::vector<std::string>& v, size_t i) {
    return i < v.size() ? v[i] : std::string("(end)");
  };
  return "acorn: " + at(a, i) + " | ours: " + at(b, i);
}

TEST(JavaScriptAcornOracle, TopLevelDeclarationsAgreeOnNodesOwnSources) {
  if (!testing::haveCommand("node")) ZV_SKIP_MISSING("node") << "node is not installed";
  if (!fs::exists(acornModules() + "/acorn/package.json")) {
    ZV_SKIP_MISSING("acorn (tests/npm)")
        << "acorn is not installed (scripts/setup installs tests/npm)";
  }
  size_t stride = 2;
  // Zero, a negative number or text that is no number all end up as 1, which takes every file.
  if (const char* s = std::getenv("ZV_ACORN_STRIDE")) stride = std::max(1, std::atoi(s));
  const std::vector<std::string> files = corpus(stride);
  if (files.empty()) ZV_SKIP_MISSING("the JavaScript corpus") << "no JavaScript corpus found";

  const auto t0 = std::chrono::steady_clock::now();
  const std::map<std::string, json> oracle = runOracle(files);
  ASSERT_FALSE(oracle.empty()) << "the acorn tool gave no output (see build/acorn/err.log)";

  size_t compared = 0, agreed = 0, oracleRejected = 0, treeErrorFiles = 0, treeErrorAgreed = 0;
  size_t entriesOracle = 0, entriesMatched = 0, lineSymbols = 0;
  std::vector<std::string> samples;
  for (const auto& path : files) {
    auto it = oracle.find(path);
    // A file without a record enters no counter, neither as compared nor as rejected.
    if (it == oracle.end()) continue;
    if (!it->second.value("ok", false)) {
      oracleRejected++;
      continue;
    }
    const std::string src = readAll(path);
    const FileManifest m = parseJavaScript(path, src, "javascript");
    ASSERT_EQ(m.language, "javascript") << path;
    compared++;

    // Whether the tree had a top-level syntax error (the line reader may then
    // have stepped in), to explain the differences.
    ParseOutcome po = parseWithTimeout(grammarFor("javascript"), src);
    // The parse result is checked first, so the root is only asked for when there is a tree.
    const bool treeError = !po.ok() || jsFirstTopLevelError(po.root()) > 0;
    if (treeError) treeErrorFiles++;

    // The line reader over the same file: every symbol within the file.
    const FileManifest lm = parseJavaScriptFallback(path, src, "javascript");
    // A final newline adds one to the count: "a\nb\n" gives 3. The upper bound therefore admits
    // the empty line after the last newline.
    const int64_t lineCount = static_cast<int64_t>(std::count(src.begin(), src.end(), '\n')) + 1;
    for (const auto& s : lm.symbols) {
      lineSymbols++;
      // An end line of 0 means that none was recorded, so only the start is checked then.
      const bool ok = s.line >= 1 && s.line <= lineCount &&
                      (s.endLine == 0 || (s.line <= s.endLine && s.endLine <= lineCount));
      if (!ok) {
        ADD_FAILURE() << path << ": line reader " << s.name << " " << s.line << "-" << s.endLine
                      << " of " << lineCount;
      }
    }

    const std::vector<std::string> want = shapeOfOracle(it->second);
    const std::vector<std::string> got = shapeOfOurs(m);
    // A multiset lets equal entries count one by one. If acorn reports an entry twice and the
    // reader once, one match is counted, because each match is erased below.
    std::multiset<std::string> gotSet(got.begin(), got.end());
    for (const auto& e : want) {
      entriesOracle++;
      auto g = gotSet.find(e);
      if (g != gotSet.end()) {
        entriesMatched++;
        gotSet.erase(g);
      }
    }
    // Full agreement is stricter than the entry matches: the order must be the same, and an extra
    // entry of ours breaks it although it does not lower the entry rate.
    if (want == got) {
      agreed++;
      if (treeError) treeErrorAgreed++;
    } else if (samples.size() < 25) {
      samples.push_back(path + (treeError ? " [tree error] " : " ") + firstDifference(want, got));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double fileRate = compared ? 100.0 * agreed / compared : 0;
  const double entryRate = entriesOracle ? 100.0 * entriesMatched / entriesOracle : 0;
  std::printf(
      "acorn oracle: %zu files compared (%zu not readable by acorn), %zu agree fully (%.2f%%); "
      "entries %zu/%zu matched (%.2f%%); %zu files with a top-level tree error (%zu of them "
      "agree); "
      "line reader %zu symbols in bounds; %.1f s\n",
      compared, oracleRejected, agreed, fileRate, entriesMatched, entriesOracle, entryRate,
      treeErrorFiles, treeErrorAgreed, lineSymbols, secs);
  for (const auto& s : samples)
    std::printf("  differs: %s\n", s.c_str());
  // With nothing compared both rates would be 0, so this names the real cause before the
  // thresholds are tested.
  ASSERT_GT(compared, 0u);
  // Some disagreement is accepted: of 200 compared files up to 10 may differ, and of 1000 oracle
  // entries up to 10 may go unmatched.
  EXPECT_GE(fileRate, 95.0);
  EXPECT_GE(entryRate, 99.0);
}

}  // namespace
}  // namespace zv::parsers
