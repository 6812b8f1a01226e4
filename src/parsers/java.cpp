/*
 * Turns one Java source into a manifest by parsing it and giving walkTypeDeclarations a set of
 * callbacks. The callbacks work on the locals of parseJava by reference: takeLeaf fills the
 * imports, isType and makeType turn declarations into symbols, body names the node that holds the
 * members, and readMember appends to the owner's methods. javaExtractCalls then searches the whole
 * subtree of each member for invoked names.
 */
#include "parsers/java.h"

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

// Null means "not a type", and the isType rule in parseJava tests for just that, so a kind added
// here also makes the walk treat such nodes as types.
const char* typeKind(std::string_view type) {
  if (type == "class_declaration") return "class";
  if (type == "interface_declaration") return "interface";
  if (type == "enum_declaration") return "enum";
  if (type == "record_declaration") return "class";
  if (type == "annotation_type_declaration") return "type";
  return nullptr;
}

// The field "name", else the first direct "identifier" child.
TSNode nameNode(TSNode n) {
  TSNode name = childByField(n, "name");
  if (ts_node_is_null(name)) name = firstChildOfType(n, "identifier");
  // A missing node is one tree-sitter put in to recover from a syntax error and covers no text.
  // Turning it into a null node makes the callers drop the declaration instead of storing an empty
  // name.
  return !ts_node_is_null(name) && ts_node_is_missing(name) ? TSNode{} : name;
}

std::string importText(std::string_view decl) {
  std::string_view t = trimSpace(decl);
  // The cuts depend on their order: "import static a.B.c;" loses the semicolon, then import, and
  // after the trim static stands at the front and can go too, leaving a.B.c.
  if (!t.empty() && t.back() == ';') t.remove_suffix(1);
  if (hasPrefix(t, "import")) t.remove_prefix(6);
  t = trimSpace(t);
  if (hasPrefix(t, "static")) t.remove_prefix(6);
  return std::string(trimSpace(t));
}

}  // namespace

std::vector<std::string> javaExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPreorder(node, [&](TSNode n) {
    if (nodeType(n) == "method_invocation") {
      std::string name = text(content, childByField(n, "name"));
      // The set takes a copy, so the string itself can still be moved to out, which keeps the
      // order the set would lose.
      if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
    return true;
  });
  return out;
}

FileManifest parseJava(std::string_view path, std::string_view content) {
  return parseJava(path, content, ParseLimits{});
}

FileManifest readJava(std::string_view path, std::string_view, std::string_view content) {
  return parseJava(path, content);
}

FileManifest parseJava(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = "java";
  m.sourceHash = hashString(content);
  ParseOutcome pr = parseWithTimeout(grammarFor("java"), content, limits);
  // Path, language and hash are already filled in, so a file without a tree can still be
  // identified.
  if (!pr.ok()) return m;
  const auto lines = splitLines(content);

  TypeWalkRules rules;
  rules.takeLeaf = [&](TSNode n) {
    if (nodeType(n) != "import_declaration") return false;
    std::string imp = importText(nodeText(content, n));
    if (!imp.empty()) m.imports.push_back(std::move(imp));
    return true;
  };
  rules.isType = [](TSNode n) { return typeKind(nodeType(n)) != nullptr; };
  rules.makeType = [&](TSNode n, Symbol& s) {
    TSNode name = nameNode(n);
    if (ts_node_is_null(name)) return false;
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(n).row, "//");
    s.name = text(content, name);
    s.kind = typeKind(nodeType(n));
    s.line = startLine(n);
    s.endLine = endLine(n);
    s.hash = hashString(nodeText(content, n));
    s.tags = cb.tags;
    s.region = cb.region;
    return true;
  };
  rules.body = [](TSNode n) { return childByField(n, "body"); };
  rules.readMember = [&](TSNode n, Symbol& owner) {
    const std::string_view t = nodeType(n);
    const char* kind = t == "method_declaration"        ? "method"
                       : t == "constructor_declaration" ? "constructor"
                                                        : nullptr;
    // Fields, initializer blocks and nested types end here; calls made in an initializer block are
    // not recorded.
    if (!kind) return;
    TSNode name = nameNode(n);
    if (ts_node_is_null(name)) return;
    Symbol s;
    s.name = text(content, name);
    s.kind = kind;
    s.line = startLine(n);
    s.endLine = endLine(n);
    for (TSNode p : directChildren(childByField(n, "parameters"))) {
      // A varargs parameter has another node type and is left out: (Item item, int... more) gives
      // just item.
      if (nodeType(p) == "formal_parameter")
        s.params.push_back(text(content, childByField(p, "name")));
    }
    s.calls = javaExtractCalls(n, content);
    s.hash = hashString(nodeText(content, n));
    owner.methods.push_back(std::move(s));
  };
  walkTypeDeclarations(pr.root(), rules, m.symbols);
  return m;
}

}  // namespace zv::parsers
