/*
 * Reads C# source into a manifest of types, their members and imports, by syntax tree or, failing
 * that, by line patterns. The tree road hands walkTypeDeclarations a set of callbacks that
 * recognise nodes and write into one manifest held by reference, so they are only valid during
 * that call. The line road builds its own manifest from scratch, and the two results are never
 * merged. Grammar field ids and compiled patterns are made on first use and shared by later calls.
 */
#include "parsers/csharp.h"

#include <re2/re2.h>

#include <cstring>
#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"
#include "parsers/typewalk.h"

namespace zv::parsers {
namespace {

std::string text(std::string_view content, TSNode n) {
  return std::string(nodeText(content, n));
}

// The grammar's field ids, looked up once: a lookup by name scans every
// field name of the grammar.
struct Fields {
  TSFieldId name, body, parameters, function;
};

// The ids are fixed by the first call. If the grammar is not available then, they stay 0 for the
// life of the process, which is why parseCSharp runs initLangs before anything reaches this point.
const Fields& fields() {
  static const Fields f = [] {
    const TSLanguage* g = grammarFor("c_sharp");
    auto id = [g](const char* n) {
      return g ? ts_language_field_id_for_name(g, n, static_cast<uint32_t>(strlen(n)))
               : TSFieldId{0};
    };
    return Fields{id("name"), id("body"), id("parameters"), id("function")};
  }();
  return f;
}

// Id 0 is tree-sitter's answer for an unknown field name. It gives a null node here, as a null
// parent does, so lookups can be chained and checked once at the end.
TSNode field(TSNode n, TSFieldId id) {
  if (ts_node_is_null(n) || id == 0) return TSNode{};
  return ts_node_child_by_field_id(n, id);
}

// The null result doubles as the test for "not a type" in the walk, so a kind added here is also
// picked up as a declaration.
const char* typeKind(std::string_view type) {
  if (type == "class_declaration") return "class";
  if (type == "interface_declaration") return "interface";
  if (type == "struct_declaration") return "struct";
  if (type == "record_declaration") return "class";
  if (type == "record_struct_declaration") return "struct";
  if (type == "enum_declaration") return "enum";
  if (type == "delegate_declaration") return "type";
  return nullptr;
}

const char* memberKind(std::string_view type) {
  if (type == "method_declaration") return "method";
  if (type == "constructor_declaration") return "constructor";
  if (type == "property_declaration") return "property";
  return nullptr;
}

// The grammar writes `record struct P(…)` as a record_declaration with a
// direct `struct` keyword child.
const char* kindOf(TSNode node) {
  const std::string_view t = nodeType(node);
  // Must be tested before the table, which would call every record_declaration a class.
  if (t == "record_declaration" && !ts_node_is_null(firstChildOfType(node, "struct")))
    return "struct";
  return typeKind(t);
}

// For "using static System.Math;" this drops "using", the semicolon and "static" and leaves
// "System.Math". An alias keeps both sides: "using IO = System.IO;" gives "IO = System.IO".
std::string usingText(std::string_view decl) {
  std::string_view t = trimSpace(decl);
  if (hasPrefix(t, "using")) t.remove_prefix(5);
  if (!t.empty() && t.back() == ';') t.remove_suffix(1);
  t = trimSpace(t);
  if (hasPrefix(t, "static")) t.remove_prefix(6);
  return std::string(trimSpace(t));
}

// The type pattern captures the keyword and then the name. The method pattern demands a leading
// modifier, so a plain call such as "Run(x);" is not taken for a declaration.
struct FallbackPatterns {
  RE2 usingDirective{R"(^\s*using\s+(?:static\s+)?([\w\.]+)\s*;)"};
  RE2 type{
      R"(^\s*(?:\[[^\]]*\]\s*)*(?:public|private|protected|internal|static|sealed|abstract|partial|readonly|\s)*\b(class|interface|struct|enum|record)\s+([A-Za-z_][A-Za-z0-9_]*))"};
  RE2 method{
      R"(^\s*(?:public|private|protected|internal|static|virtual|override|async|sealed|partial|extern|new)\b[\w<>\[\],\s\.\?]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()"};
};

const FallbackPatterns& fallbackPatterns() {
  // Never deleted, so the patterns remain usable while other static objects are destroyed at exit.
  static const FallbackPatterns* p = new FallbackPatterns();
  return *p;
}

}  // namespace

// Types and default values are dropped: (int a, string b = "x") gives "a" and "b".
std::vector<std::string> csParams(TSNode member, std::string_view content) {
  std::vector<std::string> out;
  for (TSNode p : directChildren(field(member, fields().parameters))) {
    if (nodeType(p) != "parameter") continue;
    TSNode name = field(p, fields().name);
    if (!ts_node_is_null(name)) out.push_back(text(content, name));
  }
  return out;
}

std::vector<std::string> csExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Returning true even after a match lets the walk go on into receivers and arguments. Outer
  // calls come first: "x.F().G()" gives G, then F.
  walkPreorder(node, [&](TSNode n) {
    if (nodeType(n) != "invocation_expression") return true;
    TSNode callee = field(n, fields().function);
    if (ts_node_is_null(callee) && ts_node_child_count(n) > 0) callee = ts_node_child(n, 0);
    const std::string_view ct = nodeType(callee);
    // Another callee form, such as the result of a call in "f()()", leaves the name empty and is
    // not recorded itself.
    std::string name;
    if (ct == "identifier") {
      name = text(content, callee);
    } else if (ct == "member_access_expression") {
      name = text(content, field(callee, fields().name));
    }
    // insert copies the name into the set, so moving it into the result afterwards is sound.
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    return true;
  });
  return out;
}

FileManifest parseCSharp(std::string_view path, std::string_view content) {
  return parseCSharp(path, content, ParseLimits{});
}

FileManifest readCSharp(std::string_view path, std::string_view, std::string_view content) {
  return parseCSharp(path, content);
}

FileManifest parseCSharp(std::string_view path, std::string_view content,
                         const ParseLimits& limits) {
  initLangs();
  ParseOutcome pr = parseWithTimeout(grammarFor("c_sharp"), content, limits);
  if (!pr.ok()) return parseCSharpFallback(path, content);
  FileManifest m;
  m.file = std::string(path);
  m.language = "csharp";
  m.sourceHash = hashString(content);
  const auto lines = splitLines(content);

  TypeWalkRules rules;
  // Reports the directive as taken even when no text is left to import.
  rules.takeLeaf = [&](TSNode n) {
    if (nodeType(n) != "using_directive") return false;
    std::string imp = usingText(nodeText(content, n));
    if (!imp.empty()) m.imports.push_back(std::move(imp));
    return true;
  };
  rules.isType = [](TSNode n) { return typeKind(nodeType(n)) != nullptr; };
  rules.makeType = [&](TSNode n, Symbol& s) {
    TSNode name = field(n, fields().name);
    // A broken declaration may hold a missing or zero-width name.
    if (ts_node_is_null(name) || ts_node_is_missing(name) || nodeText(content, name).empty())
      return false;
    // The start row counts from 0 and so indexes lines directly, while the symbol's own line
    // numbers count from 1.
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(n).row, "//");
    s.name = text(content, name);
    s.kind = kindOf(n);
    s.line = startLine(n);
    s.endLine = endLine(n);
    s.hash = hashString(nodeText(content, n));
    s.tags = cb.tags;
    s.region = cb.region;
    return true;
  };
  rules.body = [](TSNode n) { return field(n, fields().body); };
  // Nodes that memberKind does not know, nested types among them, add nothing to the owner here.
  rules.readMember = [&](TSNode n, Symbol& owner) {
    const char* kind = memberKind(nodeType(n));
    if (!kind) return;
    TSNode name = field(n, fields().name);
    if (ts_node_is_null(name) || ts_node_is_missing(name) || nodeText(content, name).empty())
      return;
    Symbol s;
    s.name = text(content, name);
    s.kind = kind;
    s.line = startLine(n);
    s.endLine = endLine(n);
    s.params = csParams(n, content);
    // Searches the whole member node, so calls in expression bodies and property accessors are
    // found as well as those in a block.
    s.calls = csExtractCalls(n, content);
    s.hash = hashString(nodeText(content, n));
    owner.methods.push_back(std::move(s));
  };
  walkTypeDeclarations(pr.root(), rules, m.symbols);

  if (m.symbols.empty()) {
    // A successful line reading replaces the tree's manifest completely, imports included.
    FileManifest lineReading = parseCSharpFallback(path, content);
    if (!lineReading.symbols.empty()) return lineReading;
  }
  return m;
}

FileManifest parseCSharpFallback(std::string_view path, std::string_view content) {
  const FallbackPatterns& re = fallbackPatterns();
  FileManifest m;
  m.file = std::string(path);
  m.language = "csharp";
  m.sourceHash = hashString(content);
  const auto lines = splitLines(content);
  // Guards the back() call below, which would be undefined on an empty symbol list.
  bool haveType = false;  // the last symbol is the current type
  for (size_t i = 0; i < lines.size(); i++) {
    const re2::StringPiece line(lines[i].data(), lines[i].size());
    std::string g1, g2;
    if (RE2::PartialMatch(line, re.usingDirective, &g1)) {
      m.imports.push_back(std::move(g1));
    } else if (RE2::PartialMatch(line, re.type, &g1, &g2)) {
      const CommentBlock cb = scanCommentBlock(lines, i, "//");
      Symbol s;
      s.name = std::move(g2);
      s.kind = g1 == "record" ? "class" : g1;
      s.line = static_cast<int64_t>(i) + 1;
      // Only the trimmed declaration line is hashed, so neither a new indent nor a change in the
      // body alters it, unlike the hashes of the tree road.
      s.hash = hashString(trimSpace(lines[i]));
      s.tags = cb.tags;
      s.region = cb.region;
      m.symbols.push_back(std::move(s));
      haveType = true;
    } else if (haveType && RE2::PartialMatch(line, re.method, &g1)) {
      Symbol s;
      s.name = std::move(g1);
      s.kind = "method";
      s.line = static_cast<int64_t>(i) + 1;
      s.hash = hashString(trimSpace(lines[i]));
      m.symbols.back().methods.push_back(std::move(s));
    }
  }
  return m;
}

}  // namespace zv::parsers
