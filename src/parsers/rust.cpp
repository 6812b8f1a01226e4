/*
 * Turns Rust source into a manifest by walking its syntax tree with an explicit stack. Items
 * become symbols, use declarations become imports, and nodes of other types are opened so that
 * items inside them are found. An item that has become a symbol is not entered again by the walk,
 * so a function nested in another function's body is not listed, while its calls count for the
 * outer one. Methods are gathered separately from the body of their impl or type. If parsing
 * fails, the manifest holds just the path, language and source hash.
 */
#include "parsers/rust.h"

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

std::string rustText(std::string_view content, TSNode n) {
  return std::string(nodeText(content, n));
}

// The direct children of a node (named and anonymous), in order.
std::vector<TSNode> childrenOf(TSNode node) {
  std::vector<TSNode> out;
  // A null node counts as having no children. Callers rely on this for items without a body, such
  // as "mod x;" or "struct Unit;", and pass the missing field straight in.
  if (ts_node_is_null(node)) return out;
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return out;
  do {
    out.push_back(ts_tree_cursor_current_node(&cur.c));
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return out;
}

// The name of an item: its field "name", else its first "type_identifier"
// child, else its first "identifier" child.
std::string itemName(TSNode node, std::string_view content) {
  TSNode n = childByField(node, "name");
  if (ts_node_is_null(n)) n = firstChildOfType(node, "type_identifier");
  if (ts_node_is_null(n)) n = firstChildOfType(node, "identifier");
  return rustText(content, n);
}

// Returns null for any other node type, which lets the walk use the result both as its test and as
// the symbol's kind. Traits are reported as "interface".
const char* typeItemKind(std::string_view type) {
  if (type == "struct_item") return "struct";
  if (type == "enum_item") return "enum";
  if (type == "trait_item") return "interface";
  if (type == "type_item") return "type";
  if (type == "union_item") return "union";
  return nullptr;
}

// Tags and region are left unset: the walk adds them for free functions, whereas methods read
// through addMethods go without.
Symbol readRustFunction(TSNode node, std::string_view content, const char* kind) {
  Symbol s;
  s.name = itemName(node, content);
  s.kind = kind;
  s.line = startLine(node);
  s.endLine = endLine(node);
  s.hash = hashString(nodeText(content, node));
  s.params = rustParamNames(nodeText(content, childByField(node, "parameters")));
  s.calls = rustExtractCalls(node, content);
  return s;
}

// A symbol of the given kind over the whole node, with its comment tags.
Symbol itemSymbol(TSNode node, std::string_view content, std::string name, const char* kind,
                  const CommentBlock& cb) {
  Symbol s;
  s.name = std::move(name);
  s.kind = kind;
  s.line = startLine(node);
  s.endLine = endLine(node);
  s.hash = hashString(nodeText(content, node));
  s.tags = cb.tags;
  s.region = cb.region;
  return s;
}

// The methods found among the children of the node's body of the given types.
void addMethods(TSNode node, std::string_view content, bool withSignatures, Symbol* owner) {
  for (TSNode child : childrenOf(childByField(node, "body"))) {
    const std::string_view t = nodeType(child);
    // A signature is a function without a body, such as "fn area(&self);" in a trait. It is
    // accepted for type items and passed over for impl blocks.
    if (t == "function_item" || (withSignatures && t == "function_signature_item")) {
      Symbol m = readRustFunction(child, content, "method");
      if (!m.name.empty()) owner->methods.push_back(std::move(m));
    }
  }
}

std::string rustImportText(std::string_view decl) {
  std::string_view t = trimSpace(decl);
  if (!t.empty() && t.back() == ';') t.remove_suffix(1);
  // Only a leading "use" is removed: "use std::fmt;" gives "std::fmt", but "pub use a::b;" begins
  // with "pub" and stays "pub use a::b".
  if (t.size() >= 3 && t.substr(0, 3) == "use") t.remove_prefix(3);
  return std::string(trimSpace(t));
}

}  // namespace

std::vector<std::string> rustParamNames(std::string_view parameters) {
  std::vector<std::string> out;
  std::string_view p = parameters;
  while (!p.empty() && (p.front() == '(' || p.front() == ')'))
    p.remove_prefix(1);
  while (!p.empty() && (p.back() == '(' || p.back() == ')'))
    p.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    // The split is purely textual, so commas inside types cut too. "(&self, m: Map<K, V>, n: u8)"
    // gives the pieces "&self", "m: Map<K", "V>" and "n: u8"; the receiver is skipped, "V>" is
    // dropped for having no colon, and the result is m and n.
    const size_t comma = p.find(',', start);
    const std::string_view piece = trimSpace(
        p.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && piece != "&self" && piece != "self" && piece != "&mut self") {
      const size_t colon = piece.find(':');
      if (colon != std::string_view::npos && colon > 0)
        out.emplace_back(trimSpace(piece.substr(0, colon)));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> rustExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPreorder(node, [&](TSNode n) {
    const std::string_view t = nodeType(n);
    // Stays empty for callees of other kinds, for example a closure in parentheses, and an empty
    // name is not recorded below.
    std::string name;
    if (t == "call_expression") {
      TSNode callee = childByField(n, "function");
      if (ts_node_is_null(callee) && ts_node_child_count(n) > 0) callee = ts_node_child(n, 0);
      const std::string_view ct = nodeType(callee);
      if (ct == "identifier") {
        name = rustText(content, callee);
      } else if (ct == "scoped_identifier") {
        const std::string_view full = nodeText(content, callee);
        // Only the last path segment is kept, so "io::stdout()" is recorded as "stdout", just as
        // "self.load(k)" below gives "load".
        const size_t sep = full.rfind("::");
        name = std::string(sep == std::string_view::npos ? full : full.substr(sep + 2));
      } else if (ct == "field_expression") {
        name = rustText(content, childByField(callee, "field"));
      }
    } else if (t == "macro_invocation") {
      TSNode id = firstChildOfType(n, "identifier");
      if (!ts_node_is_null(id)) {
        name = rustText(content, id);
        // The "!" keeps a macro apart from a function of the same name in the duplicate check.
        if (!name.empty()) name += "!";
      }
    }
    // The set decides whether a name is new, while the vector keeps the order of first appearance.
    // The insert copies the name, so moving it afterwards is fine.
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    return true;
  });
  return out;
}

FileManifest parseRust(std::string_view path, std::string_view content) {
  return parseRust(path, content, ParseLimits{});
}

FileManifest readRust(std::string_view path, std::string_view, std::string_view content) {
  return parseRust(path, content);
}

FileManifest parseRust(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = "rust";
  m.sourceHash = hashString(content);
  ParseOutcome pr = parseWithTimeout(grammarFor("rust"), content, limits);
  // The hash was set before the parse, so a source that gives no tree can still be compared by
  // content.
  if (!pr.ok()) return m;
  const auto lines = splitLines(content);
  auto commentAbove = [&](TSNode n) {
    // Tree-sitter counts rows from 0, which matches the indexes of lines; the line numbers stored
    // in symbols count from 1.
    return scanCommentBlock(lines, ts_node_start_point(n).row, "//");
  };

  // The item walk in source order: a stack of nodes still to visit, the next
  // one on top.
  std::vector<TSNode> stack{pr.root()};
  auto pushChildren = [&stack](TSNode n) {
    const std::vector<TSNode> kids = childrenOf(n);
    // Pushed in reverse because the last one pushed is visited first: for children a, b, c the
    // stack ends with a on top, which keeps symbols and imports in source order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.push_back(*it);
  };
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_null(node)) continue;
    const std::string_view t = nodeType(node);
    if (t == "mod_item") {
      // The module makes no symbol of its own; its items join the same flat list as those outside
      // it.
      pushChildren(childByField(node, "body"));
    } else if (t == "function_item") {
      const CommentBlock cb = commentAbove(node);
      Symbol s = readRustFunction(node, content, "function");
      s.tags = cb.tags;
      s.region = cb.region;
      if (!s.name.empty()) m.symbols.push_back(std::move(s));
    } else if (t == "impl_item") {
      const CommentBlock cb = commentAbove(node);
      Symbol s =
          itemSymbol(node, content, rustText(content, childByField(node, "type")), "impl", cb);
      addMethods(node, content, /*withSignatures=*/false, &s);
      if (!s.name.empty()) m.symbols.push_back(std::move(s));
    } else if (const char* kind = typeItemKind(t)) {
      const CommentBlock cb = commentAbove(node);
      std::string name = itemName(node, content);
      if (name.empty()) continue;
      Symbol s = itemSymbol(node, content, std::move(name), kind, cb);
      addMethods(node, content, /*withSignatures=*/true, &s);
      m.symbols.push_back(std::move(s));
    } else if (t == "const_item" || t == "static_item") {
      const CommentBlock cb = commentAbove(node);
      std::string name = itemName(node, content);
      if (!name.empty())
        m.symbols.push_back(itemSymbol(node, content, std::move(name), "constant", cb));
    } else if (t == "use_declaration") {
      std::string imp = rustImportText(nodeText(content, node));
      if (!imp.empty()) m.imports.push_back(std::move(imp));
    } else {
      // The root takes this branch first, being none of the types above; without it the walk would
      // end at once.
      pushChildren(node);
    }
  }
  return m;
}

}  // namespace zv::parsers
