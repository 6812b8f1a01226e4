// Compares the Python reader with Python's own ast module (tools/pyast) on a
// sample of the installed Python standard library: the module-level
// functions, classes, methods and variables with their lines, end lines,
// docstrings and value hints, and the imports. Skipped without python3.
//
// The oracle already normalises two differences of presentation (a decorated
// definition starts at its first decorator; docstrings are stripped, not
// dedented). The differences that remain are sorted into kinds where they
// are found (compareSymbol, tallyList): a known kind is one the reader's rules
// explain, checked against the source (a docstring must equal the reader's
// rule applied to ast's literal, a longer end line must end on comment lines);
// the test prints the exact and the normalised agreement and requires a floor
// on both.
//
// ZV_PYAST_STRIDE=n takes every n-th file (default 10, about 2 s; 1 reads the
// whole library in about 20 s); ZV_PYAST_ROOT=dir reads another tree;
// ZV_PYAST_VERBOSE=1 prints every known difference too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "parsers/budget.h"
#include "parsers/langs.h"
#include "parsers/python.h"
#include "parsers/testing/oracle.h"
#include "platform/testing/require.h"

namespace zv::parsers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::readAll;

// The standard library folder of the python3 on PATH, else Debian's.
std::string stdlibRoot() {
  if (const char* r = std::getenv("ZV_PYAST_ROOT")) return r;
  std::string out;
  if (FILE* p = popen("python3 -c 'import sysconfig; print(sysconfig.get_paths()[\"stdlib\"])' "
                      "2>/dev/null",
                      "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  if (!out.empty() && fs::is_directory(out)) return out;
  return "/usr/lib/python3.11";
}

std::vector<std::string> pySampleFiles(const std::string& root, size_t stride) {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename();
    if (it->is_directory() &&
        (name == "site-packages" || name == "dist-packages" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".py") all.push_back(it->path());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i += stride)
    out.push_back(all[i]);
  return out;
}

std::string cutHint(const std::string& v) {
  return v.size() > 80 ? v.substr(0, 80) + "…" : v;
}

bool blankOrComment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() &&
         (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f'))
    i++;
  return i == line.size() || line[i] == '#';
}

// What the reader makes of a docstring literal as written: the quote
// characters at both ends stripped, every triple quote removed, white space
// trimmed. Escapes and string prefixes stay as they are, where ast decodes
// them (and strips only the delimiters).
std::string docAsWritten(std::string_view literal) {
  while (!literal.empty() && (literal.front() == '"' || literal.front() == '\''))
    literal.remove_prefix(1);
  while (!literal.empty() && (literal.back() == '"' || literal.back() == '\''))
    literal.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < literal.size();) {
    if (literal.substr(i, 3) == "\"\"\"" || literal.substr(i, 3) == "'''") {
      i += 3;
      continue;
    }
    out.push_back(literal[i++]);
  }
  return std::string(trimSpace(out));
}

// An implicit concatenation of literals ("a" "b"): the grammar makes it a
// concatenated_string, which is no docstring to the reader.
bool concatenatedLiteral(std::string_view literal) {
  if (literal.empty()) return false;
  size_t i = 0;
  while (i < literal.size() && std::isalpha(static_cast<unsigned char>(literal[i])))
    i++;
  if (i >= literal.size()) return false;
  const char q = literal[i];
  const bool triple = literal.substr(i, 3) == std::string(3, q);
  const std::string close = triple ? std::string(3, q) : std::string(1, q);
  size_t j = i + close.size();
  for (; j < literal.size(); j++) {
    if (literal[j] == '\\') {
      j++;
      continue;
    }
    if (literal.compare(j, close.size(), close) == 0) break;
  }
  return j + close.size() < literal.size();  // more follows the first literal
}

struct Tally {
  size_t symbols = 0;                   // oracle symbols, methods included
  size_t exact = 0;                     // every compared field equal
  size_t normalised = 0;                // equal once the known differences are allowed
  std::map<std::string, size_t> kinds;  // difference kind -> count
  std::vector<std::string> unexplained;
};

// Compares one oracle symbol with ours; returns the difference kinds.
std::vector<std::string> compareSymbol(const json& want, const Symbol& got,
                                       const std::vector<std::string_view>& lines,
                                       std::vector<std::string>* unexplained) {
  std::vector<std::string> kinds;
  static const bool verbose = std::getenv("ZV_PYAST_VERBOSE") != nullptr;
  auto note = [&](std::string kind, bool known, const std::string& detail) {
    kinds.push_back((known ? "known: " : "unexplained: ") + kind);
    if (!known) unexplained->push_back(kind + " " + detail);
    if (known && verbose) std::printf("  known: %s %s\n", kind.c_str(), detail.c_str());
  };
  const std::string name = want.at("name");
  const int64_t wl = want.at("line"), we = want.at("end_line");
  if (got.line != wl)
    note("line", false, name + " ast=" + std::to_string(wl) + " ours=" + std::to_string(got.line));
  if (got.endLine != we) {
    // The grammar ends a body after the comments that follow its last
    // statement at the body's indentation; ast ends it at the statement.
    bool trailing = got.endLine > we && got.endLine <= static_cast<int64_t>(lines.size());
    for (int64_t l = we + 1; trailing && l <= got.endLine; l++)
      trailing = blankOrComment(lines[l - 1]);
    note(trailing ? "end_line after trailing comments" : "end_line", trailing,
         name + " ast=" + std::to_string(we) + " ours=" + std::to_string(got.endLine));
  }
  if (want.contains("doc") && got.doc != want.at("doc").get<std::string>()) {
    // Known when the reader read the same literal: it keeps it as written.
    const std::string literal = want.value("doc_literal", "");
    const bool asWritten = !literal.empty() && got.doc == docAsWritten(literal);
    const bool concatenated = got.doc.empty() && concatenatedLiteral(literal);
    note(concatenated ? "doc of concatenated literals"
                      : "doc as written (escapes, prefixes, quotes at the ends)",
         asWritten || concatenated,
         name + " ast=" + json(want.at("doc")).dump().substr(0, 80) +
             " ours=" + json(got.doc).dump().substr(0, 80));
  }
  if (want.at("kind") == "variable") {
    const std::string wv = want.value("value", "");
    if (got.valueHint != cutHint(wv)) {
      // x = y = 1: the reader takes the right side of the first "=". A value
      // in parentheses: ast's node is the expression inside them.
      const bool chained = want.value("chained", false);
      auto insideParens = [&] {
        std::string hint = got.valueHint;
        if (hint.size() >= 3 && hint.compare(hint.size() - 3, 3, "…") == 0)
          hint.resize(hint.size() - 3);
        if (hint.empty() || hint.front() != '(') return false;
        size_t k = hint.find_first_not_of(" \t\r\n", 1);
        while (k != std::string::npos && hint[k] == '#') {  // a comment line inside
          k = hint.find('\n', k);
          if (k != std::string::npos) k = hint.find_first_not_of(" \t\r\n", k);
        }
        if (k == std::string::npos) return false;
        const size_t len = std::min({hint.size() - k, wv.size(), size_t(40)});
        return len > 0 && hint.compare(k, len, wv, 0, len) == 0;
      };
      const bool parens = !chained && insideParens();
      const char* kind = chained  ? "value of a chained assignment"
                         : parens ? "value in parentheses (ast gives the inner expression)"
                                  : "value";
      note(kind, chained || parens,
           name + " ast=" + json(wv).dump().substr(0, 60) +
               " ours=" + json(got.valueHint).dump().substr(0, 60));
    }
  }
  return kinds;
}

// One file as the comparison needs it.
struct FileCtx {
  std::string path;
  std::vector<std::string_view> lines;
  bool treeHasError = false;  // the grammar put part of the file in an ERROR node
};

void tallyList(const json& wantList, const std::vector<Symbol>& gotList, const FileCtx& f,
               Tally* t) {
  const auto& lines = f.lines;
  const std::string& path = f.path;
  size_t gi = 0;
  for (const json& w : wantList) {
    t->symbols++;
    const std::string name = w.at("name"), kind = w.at("kind");
    // Align on the next symbol of ours with the same name and kind.
    size_t found = gi;
    while (found < gotList.size() && !(gotList[found].name == name && gotList[found].kind == kind))
      found++;
    if (found == gotList.size()) {
      // Statements inside an error node are not read; an assignment to a
      // parenthesised name, (x): int = 1, has no identifier as its target.
      const int64_t wl = w.at("line");
      const bool parenTarget = kind == "variable" && wl >= 1 &&
                               wl <= static_cast<int64_t>(lines.size()) &&
                               lines[wl - 1].substr(0, 1) == "(";
      if (f.treeHasError || parenTarget) {
        t->kinds[parenTarget ? "known: parenthesised assignment target"
                             : "known: lost in an error node"]++;
        t->normalised++;
        continue;
      }
      t->kinds["unexplained: missing"]++;
      t->unexplained.push_back(path + ": missing " + kind + " " + name + " line " +
                               std::to_string(wl));
      continue;
    }
    for (size_t k = gi; k < found; k++) {
      t->kinds["unexplained: extra"]++;
      t->unexplained.push_back(path + ": extra " + gotList[k].kind + " " + gotList[k].name);
    }
    const Symbol& g = gotList[found];
    gi = found + 1;
    std::vector<std::string> why;
    auto kinds = compareSymbol(w, g, lines, &why);
    for (auto& u : why)
      t->unexplained.push_back(path + ": " + u);
    if (w.contains("methods")) {
      Tally sub;
      tallyList(w.at("methods"), g.methods, f, &sub);
      t->symbols += sub.symbols;
      t->exact += sub.exact;
      t->normalised += sub.normalised;
      for (auto& [k, n] : sub.kinds)
        t->kinds[k] += n;
      t->unexplained.insert(t->unexplained.end(), sub.unexplained.begin(), sub.unexplained.end());
    }
    for (auto& k : kinds)
      t->kinds[k]++;
    if (kinds.empty()) t->exact++;  // methods are counted on their own
    const bool allKnown = std::all_of(kinds.begin(), kinds.end(), [](const std::string& k) {
      return k.rfind("known: ", 0) == 0;
    });
    if (allKnown) t->normalised++;
  }
  for (size_t k = gi; k < gotList.size(); k++) {
    t->kinds["unexplained: extra"]++;
    t->unexplained.push_back(path + ": extra " + gotList[k].kind + " " + gotList[k].name);
  }
}

TEST(PythonOracle, AgreesWithPythonAstOnStandardLibrary) {
  if (!testing::haveCommand("python3")) ZV_SKIP_MISSING("python3") << "python3 is not installed";
  const std::string root = stdlibRoot();
  if (!fs::is_directory(root))
    ZV_SKIP_MISSING("the Python standard library") << "no Python standard library at " << root;
  size_t stride = 10;
  if (const char* s = std::getenv("ZV_PYAST_STRIDE")) stride = std::max(1, std::atoi(s));
  const auto files = pySampleFiles(root, stride);
  ASSERT_GT(files.size(), 30u) << root;

  const testing::OracleRun run =
      testing::prepareOracleRun("pyast", "sample.txt", "sample.jsonl", files);
  const std::string &list = run.list, &outPath = run.out;
  const std::string cmd = "python3 '" + std::string(ZV_SOURCE_DIR) + "/tools/pyast/pyast.py' <'" +
                          list + "' >'" + outPath + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(outPath);
  std::string line;
  size_t n = 0, compared = 0, skippedError = 0, skippedEncoding = 0, filesExact = 0,
         filesNormalised = 0;
  size_t importFiles = 0, importExact = 0, importAgree = 0;
  Tally all;
  while (std::getline(in, line)) {
    json want = json::parse(line);
    n++;
    if (want.at("parse_error").get<bool>()) {
      skippedError++;
      continue;
    }
    const std::string enc = want.at("encoding");
    if (enc != "utf-8" && enc != "utf-8-sig") {
      skippedEncoding++;
      continue;
    }
    const std::string path = want.at("file");
    const std::string src = readAll(path);
    FileManifest m = parsePython(path, src);
    FileCtx ctx{path, splitLines(src), false};
    {
      ParseOutcome tree = parseWithTimeout(grammarFor("python"), src);
      ctx.treeHasError = !tree.ok() || ts_node_has_error(tree.root());
    }
    compared++;
    Tally t;
    tallyList(want.at("symbols"), m.symbols, ctx, &t);
    if (t.exact == t.symbols && t.unexplained.empty()) filesExact++;
    if (t.normalised == t.symbols && t.unexplained.empty()) filesNormalised++;
    importFiles++;
    if (want.at("imports") == json(m.imports)) {
      importExact++;
      importAgree++;
    } else if (ctx.treeHasError) {
      all.kinds["known: imports lost in an error node"]++;
      importAgree++;
    } else {
      all.kinds["unexplained: imports"]++;
      all.unexplained.push_back(path + ": imports ast=" + want.at("imports").dump().substr(0, 120) +
                                " ours=" + json(m.imports).dump().substr(0, 120));
    }
    all.symbols += t.symbols;
    all.exact += t.exact;
    all.normalised += t.normalised;
    for (auto& [k, c] : t.kinds)
      all.kinds[k] += c;
    all.unexplained.insert(all.unexplained.end(), t.unexplained.begin(), t.unexplained.end());
  }
  ASSERT_EQ(n, files.size());
  ASSERT_GT(compared, 0u);
  auto pct = [](size_t a, size_t b) { return b ? 100.0 * a / b : 100.0; };
  std::printf(
      "python reader vs ast (%s, every %zu-th file): %zu files compared (%zu not parsed by ast, "
      "%zu not UTF-8)\n",
      root.c_str(), stride, compared, skippedError, skippedEncoding);
  std::printf("  symbols (methods included): %zu; exact %zu (%.2f%%), normalised %zu (%.2f%%)\n",
              all.symbols, all.exact, pct(all.exact, all.symbols), all.normalised,
              pct(all.normalised, all.symbols));
  std::printf(
      "  files: exact %zu (%.2f%%), normalised %zu (%.2f%%); imports agree in %zu/%zu files "
      "(normalised %zu)\n",
      filesExact, pct(filesExact, compared), filesNormalised, pct(filesNormalised, compared),
      importExact, importFiles, importAgree);
  for (auto& [k, c] : all.kinds)
    std::printf("  difference %s: %zu\n", k.c_str(), c);
  for (size_t i = 0; i < all.unexplained.size() && i < 30; i++)
    std::printf("  unexplained: %s\n", all.unexplained[i].c_str());
  EXPECT_GE(pct(all.normalised, all.symbols), 99.0);
  EXPECT_GE(pct(all.exact, all.symbols), 95.0);
  EXPECT_GE(pct(importAgree, importFiles), 99.0);
}

}  // namespace
}  // namespace zv::parsers
