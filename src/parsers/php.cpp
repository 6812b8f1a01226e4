/*
 * Parses PHP text with the tree-sitter grammar and collects declarations and imports from the
 * tree. The walk in parsePHP opens every node it has no rule for and stops at functions, types and
 * use declarations, which it reads on the spot. readFunction serves both free functions and
 * methods, and fills in their calls through phpExtractCalls, which makes a walk of its own over
 * the function's node. Comment tags are looked up for functions and types, not for methods.
 */
#include "parsers/php.h"

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

std::string text(std::string_view content, TSNode n) {
  return std::string(nodeText(content, n));
}

// A null result means that the node is no type declaration; parsePHP uses it to choose its branch.
const char* typeKind(std::string_view type) {
  if (type == "class_declaration") return "class";
  if (type == "interface_declaration") return "interface";
  if (type == "trait_declaration") return "trait";
  if (type == "enum_declaration") return "enum";
  return nullptr;
}

// The field "name", else the first direct "name" child.
TSNode nameNode(TSNode n) {
  TSNode name = childByField(n, "name");
  if (ts_node_is_null(name)) name = firstChildOfType(n, "name");
  return !ts_node_is_null(name) && ts_node_is_missing(name) ? TSNode{} : name;
}

// A function or method node as a symbol of the given kind; false when it has
// no name.
bool readFunction(TSNode n, std::string_view content, const char* kind, Symbol& s) {
  // The name is checked before anything is written, so `s` is untouched when the result is false.
  TSNode name = nameNode(n);
  if (ts_node_is_null(name)) return false;
  s.name = text(content, name);
  s.kind = kind;
  s.line = startLine(n);
  s.endLine = endLine(n);
  s.hash = hashString(nodeText(content, n));
  for (TSNode p : directChildren(childByField(n, "parameters"))) {
    // Matching part of the node type covers plain, promoted and variadic parameters alike: `int
    // $a, private string $b, ...$rest` gives $a, $b and $rest.
    if (nodeType(p).find("parameter") == std::string_view::npos) continue;
    TSNode var = firstChildOfType(p, "variable_name");
    if (!ts_node_is_null(var)) s.params.push_back(text(content, var));
  }
  // The whole node is searched, so calls inside closures or nested functions count for the
  // enclosing function too.
  s.calls = phpExtractCalls(n, content);
  return true;
}

}  // namespace

std::vector<std::string> phpExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Visits outer nodes before inner ones, which sets the order of the result: `a(b())` gives a,
  // then b, while the chain `$x->a()->b()` gives b first, because the call to b encloses the call
  // to a.
  walkPreorder(node, [&](TSNode n) {
    const std::string_view t = nodeType(n);
    std::string_view name;
    if (t == "function_call_expression") {
      TSNode callee = childByField(n, "function");
      if (ts_node_is_null(callee) && ts_node_child_count(n) > 0) callee = ts_node_child(n, 0);
      name = nodeText(content, callee);
    } else if (t == "member_call_expression" || t == "scoped_call_expression" ||
               t == "nullsafe_member_call_expression") {
      // The receiver is left out, so `$this->save()` and a bare `save()` both give "save" and
      // share one entry.
      name = nodeText(content, childByField(n, "name"));
    } else {
      return true;
    }
    name = trimSpace(name);
    if (!name.empty() && seen.insert(std::string(name)).second) out.emplace_back(name);
    // Going on below a call is what finds further calls in its arguments and its receiver.
    return true;
  });
  return out;
}

FileManifest parsePHP(std::string_view path, std::string_view content) {
  return parsePHP(path, content, ParseLimits{});
}

FileManifest readPHP(std::string_view path, std::string_view, std::string_view content) {
  return parsePHP(path, content);
}

FileManifest parsePHP(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = "php";
  m.sourceHash = hashString(content);
  ParseOutcome pr = parseWithTimeout(grammarFor("php"), content, limits);
  // The fields set above remain in the manifest when there is no tree.
  if (!pr.ok()) return m;
  const auto lines = splitLines(content);
  // Only `//` lines are taken as comments here, so a documentation block gives no tags.
  auto commentAbove = [&](TSNode n) {
    return scanCommentBlock(lines, ts_node_start_point(n).row, "//");
  };

  std::vector<TSNode> stack{pr.root()};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_null(node) || ts_node_is_missing(node)) continue;
    const std::string_view t = nodeType(node);
    // The clause is stored as written, alias included: `App\Models\User as U` is one import.
    if (t == "namespace_use_declaration") {
      for (TSNode c : directChildren(node)) {
        if (nodeType(c) == "namespace_use_clause")
          m.imports.emplace_back(trimSpace(nodeText(content, c)));
      }
    } else if (t == "function_definition") {
      const CommentBlock cb = commentAbove(node);
      Symbol s;
      if (readFunction(node, content, "function", s)) {
        s.tags = cb.tags;
        s.region = cb.region;
        m.symbols.push_back(std::move(s));
      }
    } else if (const char* kind = typeKind(t)) {
      const CommentBlock cb = commentAbove(node);
      TSNode name = nameNode(node);
      // A type without a name is dropped together with its methods.
      if (ts_node_is_null(name)) continue;
      Symbol s;
      s.name = text(content, name);
      s.kind = kind;
      s.line = startLine(node);
      s.endLine = endLine(node);
      s.hash = hashString(nodeText(content, node));
      s.tags = cb.tags;
      s.region = cb.region;
      TSNode body = childByField(node, "body");
      if (ts_node_is_null(body)) body = firstChildOfType(node, "declaration_list");
      for (TSNode member : directChildren(body)) {
        // Constants, properties and other members are passed over.
        if (nodeType(member) != "method_declaration") continue;
        Symbol fn;
        if (!readFunction(member, content, "method", fn)) continue;
        // Constructors have the same node type as other methods, so the name decides and the kind
        // is corrected after reading.
        if (fn.name == "__construct") fn.kind = "constructor";
        s.methods.push_back(std::move(fn));
      }
      m.symbols.push_back(std::move(s));
    } else {
      const std::vector<TSNode> kids = directChildren(node);
      // Pushing in reverse makes the nodes pop in source order, and with them the symbols and
      // imports.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        stack.push_back(*it);
    }
  }
  return m;
}

}  // namespace zv::parsers
