/*
 * Turns one Go source into a manifest of import paths and symbols that carry a line, a hash, tags
 * and a region. parseGoFile asks the Go source parser for declarations and walks them in source
 * order; only when no tree came back does it hand the whole job to the line reader. A source with
 * syntax errors therefore stays on the tree path, and the parser's error text is dropped. The two
 * paths hash different text for the same declaration (the tree path takes "Top int", the line
 * reader "var Top int"), so symbol hashes compare only within one path.
 */
#include "parsers/golang.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Exact match against keywords and some builtins; a name outside the list, such as the conversion
// int(x), counts as a call.
bool isGoCallKeyword(std::string_view name) {
  static const std::unordered_set<std::string_view> kKeywords = {
      "if",     "for", "func", "switch", "select", "make", "len",
      "append", "new", "cap",  "copy",   "delete", "close"};
  return kKeywords.count(name) > 0;
}

std::string_view cut(std::string_view content, const goast::Pos& from, const goast::Pos& to) {
  // A missing position has offset -1, which the cast below would turn into a huge unsigned offset.
  if (from.offset < 0 || to.offset < 0) return {};
  return sliceText(content, static_cast<uint64_t>(from.offset), static_cast<uint64_t>(to.offset));
}

std::string importPath(std::string_view lit) {
  size_t b = 0, e = lit.size();
  while (b < e && (lit[b] == '"' || lit[b] == '`'))
    b++;
  while (e > b && (lit[e - 1] == '"' || lit[e - 1] == '`'))
    e--;
  return std::string(lit.substr(b, e - b));
}

const char* typeKindWord(goast::TypeKind k) {
  switch (k) {
    case goast::TypeKind::Struct:
      return "struct";
    case goast::TypeKind::Interface:
      return "interface";
    default:
      return "type";
  }
}

struct FallbackPatterns {
  RE2 quoted{"\"([^\"]+)\""};
  RE2 func{R"(^func\s+(?:\([^)]+\)\s+)?([A-Za-z_]\w*)\s*\()"};
  RE2 type{R"(^type\s+([A-Za-z_]\w*)\s+(struct|interface))"};
  RE2 var{R"(^var\s+([A-Za-z_]\w*))"};
  // The second group takes the rest of the line, so "const Max int = 10" gives "int = 10" and a
  // trailing comment stays in.
  RE2 constant{R"(^const\s+([A-Za-z_]\w*)\s*=?\s*(.*))"};
};

const FallbackPatterns& fallbackPatterns() {
  // Built once on first use and never freed, so no destructor runs at exit while a thread may
  // still be matching.
  static const FallbackPatterns* p = new FallbackPatterns();
  return *p;
}

}  // namespace

std::vector<std::string> goASTExtractCalls(const goast::Decl& fn) {
  std::vector<std::string> out;
  // Most functions call a few dozen names at most: those are looked up among
  // the names kept so far; past that a set of views of the names read so far
  // (into fn.callees, which does not move) answers instead.
  constexpr size_t kScanned = 32;
  std::unordered_set<std::string_view> seen;
  const auto& names = fn.callees;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.empty() || isGoCallKeyword(name)) continue;
    if (out.size() < kScanned) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      continue;
    }
    // Seeded once, on the first name that arrives with 32 names kept. Everything in out came from
    // names before i, so the range covers it; the skipped keywords and empty names it also brings
    // in do no harm, as the check above stops them first.
    if (seen.empty()) seen.insert(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i));
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

FileManifest parseGoFile(std::string_view path, std::string_view content) {
  return parseGoFile(path, content, ParseLimits{});
}

FileManifest parseGoFile(std::string_view path, std::string_view content,
                         const ParseLimits& limits) {
  goast::ParseResult pr = goast::parseGoSource(content, "x.go", limits);
  if (!pr.hasTree) return parseGoFallback(path, content);

  FileManifest m;
  m.file = std::string(path);
  m.language = "go";
  const auto lines = splitLines(content);
  for (const auto& spec : pr.file.imports)
    m.imports.push_back(importPath(spec.path));

  for (const auto& d : pr.file.decls) {
    const int64_t L = d.pos.line;
    const CommentBlock cb =
        L >= 1 ? scanCommentBlock(lines, static_cast<size_t>(L - 1), "//") : CommentBlock{};
    auto base = [&](std::string name, const char* kind, int64_t line) {
      Symbol s;
      s.name = std::move(name);
      s.kind = kind;
      s.line = line;
      s.tags = cb.tags;
      s.region = cb.region;
      return s;
    };
    if (d.kind == goast::Decl::Kind::Func) {
      if (d.name.name.empty()) continue;
      Symbol s = base(d.name.name, "function", L);
      s.endLine = d.end.line;
      s.calls = goASTExtractCalls(d);
      // Runs from the func keyword to the end of the declaration, so an edit to the comment above
      // leaves the hash unchanged.
      s.hash = hashString(cut(content, d.pos, d.end));
      if (d.recv && !d.recv->typeName.empty()) {
        s.parent = d.recv->typeName;
        s.qualified = d.recv->typeName + "." + d.name.name;
      }
      m.symbols.push_back(std::move(s));
      continue;
    }
    if (d.tok == "const" || d.tok == "var") {
      const char* kind = d.tok == "const" ? "constant" : "variable";
      for (const auto& spec : d.values) {
        // One symbol per spec, under its first name: "a, b = 1, 2" gives a, and "_, c = f()" gives
        // nothing.
        if (spec.names.empty() || spec.names.front().name == "_") continue;
        const auto& first = spec.names.front();
        Symbol s = base(first.name, kind, first.pos.line);
        s.endLine = spec.end.line;
        s.hash = hashString(cut(content, first.pos, spec.end));
        m.symbols.push_back(std::move(s));
      }
    } else if (d.tok == "type") {
      for (const auto& spec : d.types) {
        if (spec.name.name.empty()) continue;
        // Unlike constants and variables, a grouped type takes the lines of the whole group; only
        // its hash is cut from its own spec.
        Symbol s = base(spec.name.name, typeKindWord(spec.kind), L);
        s.endLine = d.end.line;
        s.hash = hashString(cut(content, spec.name.pos, spec.typeEnd));
        m.symbols.push_back(std::move(s));
      }
    }
  }
  m.sourceHash = hashString(content);
  return m;
}

FileManifest parseGoFallback(std::string_view path, std::string_view content) {
  const FallbackPatterns& re = fallbackPatterns();
  FileManifest m;
  m.file = std::string(path);
  m.language = "go";
  const auto lines = splitLines(content);
  bool inImports = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    const std::string_view raw = lines[i];
    const std::string_view line = trimSpace(raw);
    if (line == "import (") {
      inImports = true;
      continue;
    }
    std::string g1, g2;
    if (inImports) {
      if (line == ")") {
        inImports = false;
      } else if (RE2::PartialMatch(line, re.quoted, &g1)) {
        m.imports.push_back(g1);
      }
      continue;
    }
    if (line.substr(0, 7) == "import ") {
      if (RE2::PartialMatch(line, re.quoted, &g1)) m.imports.push_back(g1);
      continue;
    }
    // Taken from the raw line because trimming hides indentation. It keeps indented var and const
    // lines out; func and type lines are matched at any indent.
    const bool atColumn0 = !raw.empty() && raw[0] != ' ' && raw[0] != '\t';
    Symbol s;
    if (RE2::PartialMatch(line, re.func, &g1)) {
      s.name = g1;
      s.kind = "function";
    } else if (RE2::PartialMatch(line, re.type, &g1, &g2)) {
      s.name = g1;
      s.kind = g2;
    } else if (atColumn0 && RE2::PartialMatch(line, re.var, &g1)) {
      s.name = g1;
      s.kind = "variable";
    } else if (atColumn0 && RE2::PartialMatch(line, re.constant, &g1, &g2)) {
      s.name = g1;
      s.kind = "constant";
      s.valueHint = std::string(trimSpace(g2));
    } else {
      continue;
    }
    const CommentBlock cb = scanCommentBlock(lines, i, "//");
    s.line = n;
    s.tags = cb.tags;
    s.region = cb.region;
    // Covers the trimmed declaration line only, so a change in the body below does not show here.
    s.hash = hashString(line);
    m.symbols.push_back(std::move(s));
  }
  m.sourceHash = hashString(content);
  return m;
}

}  // namespace zv::parsers
