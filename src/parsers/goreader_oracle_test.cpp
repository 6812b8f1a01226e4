// Compares the Go reader and the Go source parser with Go's own go/parser on
// a sample of the Go standard library. The oracle is tools/goast, built here
// with the installed Go toolchain; without `go` on PATH the test is skipped.
//
// ZV_GOAST_STRIDE=n takes every n-th file (default 10); ZV_GOAST_TESTDATA=1
// also takes the testdata folders (many of their files are broken on purpose).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/goast.h"
#include "parsers/golang.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kGoRoot = "/usr/lib/go/src";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool haveGo() {
  return std::system("command -v go >/dev/null 2>&1") == 0;
}

// Builds tools/goast into the build folder; returns the binary path or "".
std::string buildOracle() {
  const std::string dir = std::string(ZV_BINARY_DIR) + "/goast";
  fs::create_directories(dir);
  const std::string bin = dir + "/goast";
  // GOPROXY=off keeps the build from fetching modules. The build cache and GOPATH sit under the
  // output folder, away from the user's own. The redirection belongs to go build, so a failing cd
  // writes no log.
  const std::string cmd = "cd '" + std::string(ZV_SOURCE_DIR) +
                          "/tools/goast' && GOFLAGS=-mod=mod GOPROXY=off GOCACHE='" + dir +
                          "/cache' GOPATH='" + dir + "/gopath' go build -o '" + bin + "' . >'" +
                          dir + "/build.log' 2>&1";
  return std::system(cmd.c_str()) == 0 ? bin : std::string();
}

// Lists the .go files, sorts them and keeps those at indexes 0, stride, 2 * stride and so on: 25
// files with a stride of 10 give indexes 0, 10 and 20. The stride must be at least 1, or the last
// loop would not advance.
std::vector<std::string> goSampleFiles(size_t stride, bool withTestdata) {
  std::vector<std::string> all;
  const fs::path root = fs::canonical(kGoRoot);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Without the disable call the iterator would still enter the folder at the next increment,
    // since continue alone skips just this entry.
    if (it->is_directory() && !withTestdata && it->path().filename() == "testdata") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".go") all.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes the same tree and stride give the same
  // sample.
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i += stride)
    out.push_back(all[i]);
  return out;
}

// Our side in the oracle's JSON shape.
json describeOurs(const std::string& path, const std::string& src) {
  // Filled from two readers: parse_error and decls come from goast::parseGoSource, imports and
  // symbols from parseGoFile. Both get the same source text.
  json out;
  goast::ParseResult pr = goast::parseGoSource(src, "x.go");
  out["parse_error"] = !pr.error.empty();
  FileManifest m = parseGoFile(path, src);
  out["imports"] = m.imports;
  json decls = json::array();
  for (const auto& d : pr.file.decls) {
    json j;
    if (d.kind == goast::Decl::Kind::Func) {
      j["kind"] = d.hasRecvList ? "method" : "func";
      j["name"] = d.name.name;
      if (d.recv && !d.recv->typeName.empty()) j["recv"] = d.recv->typeName;
    } else {
      j["kind"] = d.tok;
      std::string names;
      // A declaration gives one entry however many names it holds: var a, b int gives "a,b", and
      // an import group of fmt and os gives "fmt,os".
      auto add = [&](const std::string& n) {
        if (!names.empty()) names += ",";
        names += n;
      };
      for (const auto& v : d.values)
        for (const auto& n : v.names)
          add(n.name);
      for (const auto& t : d.types)
        add(t.name.name);
      for (const auto& im : d.imports) {
        std::string p = im.path;
        while (!p.empty() && p.front() == '"')
          p.erase(p.begin());
        while (!p.empty() && p.back() == '"')
          p.pop_back();
        add(p);
      }
      j["name"] = names;
    }
    j["line"] = d.pos.line;
    j["end_line"] = d.end.line;
    j["doc_start"] = d.doc ? d.doc->start.line : 0;
    j["doc_end"] = d.doc ? d.doc->end.line : 0;
    decls.push_back(j);
  }
  out["decls"] = decls;
  json syms = json::array();
  for (const auto& s : m.symbols) {
    json j;
    j["name"] = s.name;
    j["kind"] = s.kind;
    j["line"] = s.line;
    j["end_line"] = s.endLine;
    // Empty fields are left out, not written as empty values, because the comparison treats a
    // missing key and an empty one as different.
    if (!s.parent.empty()) j["parent"] = s.parent;
    if (!s.qualified.empty()) j["qualified"] = s.qualified;
    if (!s.calls.empty()) j["calls"] = s.calls;
    j["hash"] = s.hash;
    syms.push_back(j);
  }
  out["symbols"] = syms;
  return out;
}

// The first difference between the two sides, or "" when they agree.
std::string firstDifference(const json& want, const json& got) {
  for (const char* key : {"parse_error", "imports", "decls", "symbols"}) {
    const json& w = want.at(key);
    const json& g = got.at(key);
    if (w == g) continue;
    if (w.is_array() && g.is_array()) {
      // Runs to the longer length, so a side that ends early shows as (none): three symbols
      // against two report index 2 if the first two agree.
      for (size_t i = 0; i < std::max(w.size(), g.size()); i++) {
        std::string ws = i < w.size() ? w[i].dump() : "(none)";
        std::string gs = i < g.size() ? g[i].dump() : "(none)";
        if (ws != gs)
          return std::string(key) + "[" + std::to_string(i) + "]: go=" + ws + " ours=" + gs;
      }
    }
    return std::string(key) + ": go=" + w.dump() + " ours=" + g.dump();
  }
  return {};
}

TEST(GoReaderOracle, AgreesWithGoParserOnStandardLibrary) {
  if (!haveGo()) ZV_SKIP_MISSING("go") << "go is not installed";
  if (!fs::exists(kGoRoot))
    ZV_SKIP_MISSING("the Go standard library sources") << "Go standard library sources missing";
  const std::string oracle = buildOracle();
  ASSERT_FALSE(oracle.empty()) << "go build of tools/goast failed; see " << ZV_BINARY_DIR
                               << "/goast/build.log";

  size_t stride = 10;
  // atoi gives 0 for text that isn't a number, and max lifts 0 and negative values to the 1 that
  // goSampleFiles needs.
  if (const char* s = std::getenv("ZV_GOAST_STRIDE")) stride = std::max(1, std::atoi(s));
  // Presence is what counts: ZV_GOAST_TESTDATA=0 turns the folders on as well.
  const bool withTestdata = std::getenv("ZV_GOAST_TESTDATA") != nullptr;
  const auto files = goSampleFiles(stride, withTestdata);
  // At the default stride this takes a tree of at least 501 files; a large ZV_GOAST_STRIDE can
  // fail here too.
  ASSERT_GT(files.size(), 50u);

  const std::string dir = std::string(ZV_BINARY_DIR) + "/goast";
  const std::string list = dir + "/sample.txt", outPath = dir + "/sample.jsonl";
  {
    // The enclosing block closes the stream, which flushes the list before the oracle reads it.
    std::ofstream l(list);
    for (const auto& f : files)
      l << f << "\n";
  }
  ASSERT_EQ(std::system(("'" + oracle + "' <'" + list + "' >'" + outPath + "'").c_str()), 0);

  std::ifstream in(outPath);
  std::string line;
  size_t n = 0, agree = 0, symTotal = 0, symAgree = 0, errorFiles = 0;
  std::vector<std::string> diffs;
  while (std::getline(in, line)) {
    json want = json::parse(line);
    const std::string path = want.at("file");
    // Skipped before n is raised, so a file the oracle couldn't read makes the count check after
    // the loop fail.
    if (want.contains("read_error")) continue;
    const std::string src = readAll(path);
    json got = describeOurs(path, src);
    n++;
    if (want.at("parse_error").get<bool>()) errorFiles++;
    const json& ws = want.at("symbols");
    const json& gs = got.at("symbols");
    symTotal += ws.size();
    // Symbols are matched by position: for A, B, C against A, X, B, C just the first counts as
    // agreeing. The total counts the oracle's symbols, so extra ones at the end of our list show
    // up in firstDifference instead.
    for (size_t i = 0; i < std::min(ws.size(), gs.size()); i++) {
      if (ws[i] == gs[i]) symAgree++;
    }
    std::string d = firstDifference(want, got);
    if (d.empty()) {
      agree++;
    } else {
      diffs.push_back(path + ": " + d);
    }
  }
  ASSERT_EQ(n, files.size());
  const double rate = 100.0 * agree / n;
  const double symRate = symTotal ? 100.0 * symAgree / symTotal : 100.0;
  std::printf(
      "go reader vs go/parser: %zu/%zu files agree (%.2f%%), %zu/%zu symbols (%.2f%%), "
      "%zu files with Go parse errors\n",
      agree, n, rate, symAgree, symTotal, symRate, errorFiles);
  for (size_t i = 0; i < diffs.size() && i < 40; i++)
    std::printf("  differs: %s\n", diffs[i].c_str());
  // Some disagreement is allowed: of 200 files up to 6 may differ, since 194 of 200 is exactly 97
  // percent.
  EXPECT_GE(rate, 97.0);
  EXPECT_GE(symRate, 99.0);
}

}  // namespace
}  // namespace zv::parsers
