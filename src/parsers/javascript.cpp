/*
 * Builds a JavaScript manifest in several passes over one syntax tree. parseJavaScript reads the
 * root's direct children into imports and top-level symbols, has NestedCollector add the symbols
 * inside named scopes, merges in a second reading when there is a top-level error, and sorts.
 * Without a tree, or with no top-level symbol in a non-blank file, the regex fallback supplies the
 * whole manifest. Helpers that return one symbol report "nothing found" by an empty name, which
 * parseJavaScript filters out.
 */
#include "parsers/javascript.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/jsline.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Process-wide below the services object: the installed log is the same
// function in every run (index/install.cpp).
std::atomic<JsIndexLogFn> gIndexLog{nullptr};

// Calls fn(child) for each direct child (named and anonymous), in order.
template <class Fn>
void forEachChild(TSNode node, Fn&& fn) {
  // A null node, such as the body field of a node that has none, gives no calls to fn.
  if (ts_node_is_null(node)) return;
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return;
  do {
    fn(ts_tree_cursor_current_node(&cur.c));
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
}

std::string text(std::string_view source, TSNode n) {
  return std::string(nodeText(source, n));
}

bool isType(TSNode n, std::string_view type) {
  return !ts_node_is_null(n) && nodeType(n) == type;
}

// The function values of a declarator or assignment in the top-level pass.
bool isTopLevelFunctionValue(TSNode n) {
  // The keyword function is itself an anonymous node of type "function", so the type name alone
  // would not tell it from a function value.
  if (ts_node_is_null(n) || !ts_node_is_named(n)) return false;
  const std::string_view t = nodeType(n);
  return t == "arrow_function" || t == "function" || t == "function_expression";
}

// The function values of the nested collection.
bool isNestedFunctionValue(TSNode n) {
  if (ts_node_is_null(n) || !ts_node_is_named(n)) return false;
  const std::string_view t = nodeType(n);
  // Generators count here but not in the top-level pass, where const g = function*() {} becomes a
  // variable.
  return t == "function" || t == "arrow_function" || t == "generator_function" ||
         t == "function_expression" || t == "generator_function_expression";
}

// A property key without the quotes and backquotes around it.
std::string_view trimQuotes(std::string_view s) {
  auto q = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  size_t b = 0, e = s.size();
  // Both loops stop when the ends meet, so a key made of quotes alone gives an empty view, which
  // examine treats as no key.
  while (b < e && q(s[b]))
    b++;
  while (e > b && q(s[e - 1]))
    e--;
  return s.substr(b, e - b);
}

void setSpan(Symbol& s, TSNode n) {
  s.line = startLine(n);
  s.endLine = endLine(n);
}

// ── Nested collection ──

// The scopes met by the nested walk form a tree; a walk context names one node.
struct ScopeNode {
  std::string name;
  // An index stays valid when the vector of scopes grows and moves its elements; a pointer would
  // not.
  int parent = -1;   // index of the enclosing scope, -1 at the top
  size_t depth = 0;  // number of names from the top down to this one
};

// How the children of one node are treated by the nested walk.
struct ChildRule {
  int scope = -1;     // the scope they are visited with (-1: empty)
  bool flag = false;  // inside a top-level class
  // When set, only this child is walked into (not examined itself: its own
  // children are visited with the scope and the flag off); the others are
  // not visited.
  std::optional<TSNode> only;
};

// Walks the tree with a cursor and an explicit stack instead of recursion, so deeply nested source
// does not use up the call stack. The stack holds one rule for each level the cursor has gone
// down, and the last rule governs the siblings at the current level. run moves the results out, so
// each collector is meant for one run.
class NestedCollector {
 public:
  explicit NestedCollector(std::string_view source) : source_(source) {}

  std::vector<Symbol> run(TSNode root) {
    if (ts_node_is_null(root)) return {};
    std::vector<ChildRule> rules;
    // The rule for the root's own children: no scope, not inside a class.
    rules.push_back(ChildRule{});
    TreeCursor cur(root);
    if (!ts_tree_cursor_goto_first_child(&cur.c)) return std::move(out_);
    for (;;) {
      if (full()) break;
      const TSNode node = ts_tree_cursor_current_node(&cur.c);
      // This reference points into rules and dies with the push_back below, so next is worked out
      // in full before the stack changes.
      const ChildRule& parent = rules.back();
      std::optional<ChildRule> next;
      if (!parent.only) {
        next = examine(node, parent.scope, parent.flag);
      } else if (ts_node_eq(node, *parent.only)) {
        next = ChildRule{parent.scope, false, std::nullopt};
      }
      // A scope of exactly kJsMaxScopeNames names is still entered; one more name and the node's
      // children are skipped, while its siblings are still visited.
      if (next && !walkable(next->scope)) next.reset();
      if (next && ts_tree_cursor_goto_first_child(&cur.c)) {
        rules.push_back(std::move(*next));
        // The cursor already stands on the first child, so moving to a sibling here would skip it.
        continue;
      }
      // The next sibling, or climb until one exists; done back at the root.
      bool done = false;
      // Each step up pops one rule, which keeps the stack in step with the cursor. With one rule
      // left the cursor is among the root's children, and having no further sibling there means
      // the walk is over.
      while (!ts_tree_cursor_goto_next_sibling(&cur.c)) {
        if (rules.size() <= 1) {
          done = true;
          break;
        }
        ts_tree_cursor_goto_parent(&cur.c);
        rules.pop_back();
      }
      if (done) break;
    }
    return std::move(out_);
  }

 private:
  // Checked both before each node and in emit, so the walk ends soon after the limit is reached
  // and the list cannot grow past it.
  bool full() const { return out_.size() >= kJsMaxNestedSymbols; }

  size_t scopeSize(int scope) const {
    return scope < 0 ? 0 : scopes_[static_cast<size_t>(scope)].depth;
  }

  // A walk into a node returns at once when its scope holds too many names.
  bool walkable(int scope) const { return scopeSize(scope) <= kJsMaxScopeNames; }

  // Scopes are added and not removed during a run, so an index kept in a rule stays valid. The
  // depth is stored to spare a climb through the parents: pushing A at the top gives 1, and
  // pushing b inside it gives 2.
  int push(int scope, std::string name) {
    scopes_.push_back(ScopeNode{std::move(name), scope, scopeSize(scope) + 1});
    return static_cast<int>(scopes_.size()) - 1;
  }

  std::string joined(int scope) const {
    std::vector<const std::string*> parts;
    // The climb collects names from the inside out, so they are joined in reverse: b with parent A
    // gives "A.b". Pointers into scopes_ hold here because nothing is pushed meanwhile.
    for (int s = scope; s >= 0; s = scopes_[static_cast<size_t>(s)].parent) {
      parts.push_back(&scopes_[static_cast<size_t>(s)].name);
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!out.empty()) out += '.';
      out += **it;
    }
    return out;
  }

  void emit(const std::string& name, const char* kind, TSNode node, TSNode body, int scope) {
    // A scope below 0 means that no named thing encloses the node. Leaving those out keeps the
    // declarations of the top-level pass from appearing twice.
    if (name.empty() || scope < 0 || full()) return;
    Symbol s;
    s.name = name;
    s.kind = kind;
    setSpan(s, node);
    // Calls come from body while span and hash come from node; for a pair or declarator this
    // leaves the key or name out of the search.
    s.calls = jsExtractCalls(body, source_);
    s.hash = hashString(nodeText(source_, node));
    s.parent = joined(scope);
    // For a function inner inside outer: parent "outer", qualified "outer.inner", depth 1.
    s.qualified = s.parent + "." + name;
    s.depth = static_cast<int64_t>(scopeSize(scope));
    out_.push_back(std::move(s));
  }

  ChildRule all(int scope, bool flag = false) const { return ChildRule{scope, flag, std::nullopt}; }
  ChildRule onlyInto(TSNode child, int scope) const { return ChildRule{scope, false, child}; }

  // Examines child C of a node visited with (scope, flag); gives how C's own
  // children are treated.
  ChildRule examine(TSNode c, int scope, bool flag) {
    const std::string_view type = nodeType(c);
    if (type == "pair") {
      const std::string key(trimQuotes(nodeText(source_, childByField(c, "key"))));
      const TSNode value = childByField(c, "value");
      if (!key.empty() && !ts_node_is_null(value)) {
        if (isNestedFunctionValue(value)) {
          // The symbol is emitted with the enclosing scope before its own name is pushed, so it
          // does not become its own parent. With const api = { get: function() {} }, the
          // declarator pushes api, and get is emitted here as api.get.
          emit(key, "function", c, value, scope);
          return onlyInto(value, push(scope, key));
        }
        // An object gives no symbol of its own, but its key becomes part of the names of the
        // functions inside it.
        if (isType(value, "object")) return onlyInto(value, push(scope, key));
      }
      return all(scope);
    }
    // The flag is handed on here and dropped by the other rules, so it reaches the direct members
    // of the class and not functions deeper down.
    if (type == "class_body") return all(scope, flag);
    if (type == "class_declaration") {
      const std::string name = text(source_, childByField(c, "name"));
      emit(name, "class", c, c, scope);
      if (name.empty()) return all(scope);
      // A class outside any scope sets the flag, because jsExtractClass lists the methods of a
      // top-level class in the class symbol itself. A class inside a scope leaves it off, and its
      // methods become symbols of their own.
      return all(push(scope, name), scope < 0);
    }
    if (type == "method_definition") {
      const std::string name = text(source_, childByField(c, "name"));
      if (!flag) emit(name, "method", c, c, scope);
      // The method is walked even when it was not emitted, so a helper inside method run of class
      // A is still found, with parent A.run.
      return all(name.empty() ? scope : push(scope, name));
    }
    if (type == "variable_declarator") {
      const TSNode nameNode = childByField(c, "name");
      const TSNode value = childByField(c, "value");
      // A declarator without a value, such as let x;, has nothing inside to collect.
      if (ts_node_is_null(nameNode) || ts_node_is_null(value)) return all(scope);
      const std::string name = text(source_, nameNode);
      if (isNestedFunctionValue(value)) {
        emit(name, "function", c, value, scope);
        return onlyInto(value, push(scope, name));
      }
      if (isType(value, "object")) return onlyInto(value, push(scope, name));
      // For other values, such as a call, the variable's name is not added: functions inside the
      // arguments belong to the scope around the declaration.
      return onlyInto(value, scope);
    }
    if (type == "function_declaration" || type == "generator_function_declaration") {
      const std::string name = text(source_, childByField(c, "name"));
      emit(name, "function", c, c, scope);
      return all(name.empty() ? scope : push(scope, name));
    }
    if (type == "assignment_expression") {
      const TSNode left = childByField(c, "left");
      std::string name;
      if (isType(left, "identifier")) {
        name = text(source_, left);
      } else if (isType(left, "member_expression")) {
        // The last property gives the name, so a.b.c = function() {} is called c. A target of
        // another form, such as a[0], leaves the name empty, and its function is walked without
        // adding a scope.
        name = text(source_, childByField(left, "property"));
      }
      const TSNode right = childByField(c, "right");
      if (isNestedFunctionValue(right) && !name.empty()) {
        emit(name, "function", c, right, scope);
        return onlyInto(right, push(scope, name));
      }
      return all(scope);
    }
    return all(scope);
  }

  std::string_view source_;
  std::vector<ScopeNode> scopes_;
  std::vector<Symbol> out_;
};

}  // namespace

JsIndexLogFn setJsIndexLog(JsIndexLogFn fn) {
  // Returns the function installed before, so a caller can put it back.
  return gIndexLog.exchange(fn);
}

void jsIndexLog(std::string_view path, std::string_view message) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // swaps it in between.
  if (JsIndexLogFn fn = gIndexLog.load()) fn(path, message);
}

bool isJsCallKeyword(std::string_view name) {
  // Allocated once and not freed, so no destructor runs at exit while another thread might still
  // look names up. The test sees the last name of a call: JSON.parse(x) is kept as parse, while
  // Array(3) and map.delete(k) are dropped.
  static const auto* k = new std::unordered_set<std::string_view>{
      "if",     "for",    "console", "JSON",   "Math",       "Object",   "Array", "while",
      "switch", "catch",  "return",  "typeof", "instanceof", "do",       "else",  "await",
      "case",   "delete", "void",    "in",     "of",         "function", "with"};
  return k->count(name) > 0;
}

std::string jsValueHint(std::string_view value) {
  const std::string_view v = trimSpace(value);
  // A value of exactly the limit is kept whole. For a longer one the ellipsis comes on top of the
  // limit, so the result is slightly longer than kJsValueHintBytes.
  if (v.size() <= kJsValueHintBytes) return std::string(v);
  return std::string(v.substr(0, kJsValueHintBytes)) + "…";
}

std::vector<std::string> jsExtractCalls(TSNode node, std::string_view source) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPreorder(node, [&](TSNode n) {
    if (nodeType(n) != "call_expression") return true;
    const TSNode fn = childByField(n, "function");
    // Stays empty for other callees: in f()() the outer call has a call as its function and adds
    // nothing, and the inner one adds f.
    std::string name;
    if (isType(fn, "identifier")) {
      name = text(source, fn);
    } else if (isType(fn, "member_expression")) {
      name = text(source, childByField(fn, "property"));
    }
    if (!name.empty() && !isJsCallKeyword(name) && seen.insert(name).second) {
      out.push_back(std::move(name));
    }
    return true;
  });
  return out;
}

Symbol jsExtractFunction(TSNode node, std::string_view source, std::string_view kind) {
  Symbol s;
  s.name = text(source, childByField(node, "name"));
  s.kind = std::string(kind);
  setSpan(s, node);
  s.calls = jsExtractCalls(node, source);
  s.hash = hashString(nodeText(source, node));
  return s;
}

Symbol jsExtractClass(TSNode node, std::string_view source) {
  Symbol s;
  s.name = text(source, childByField(node, "name"));
  s.kind = "class";
  setSpan(s, node);
  s.hash = hashString(nodeText(source, node));
  forEachChild(childByField(node, "body"), [&](TSNode m) {
    // Fields are passed over, and so are the calls in their initial values, since the class symbol
    // gets no calls of its own.
    if (nodeType(m) != "method_definition") return;
    const TSNode name = childByField(m, "name");
    if (ts_node_is_null(name)) return;
    Symbol meth;
    meth.name = text(source, name);
    meth.kind = "method";
    setSpan(meth, m);
    meth.calls = jsExtractCalls(m, source);
    meth.hash = hashString(nodeText(source, m));
    s.methods.push_back(std::move(meth));
  });
  return s;
}

// Span and hash are those of the declaration inside, without the export keyword. Forms that
// declare nothing, such as export { a }, give the empty symbol.
Symbol jsExtractExport(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return {};
  do {
    const TSNode c = ts_tree_cursor_current_node(&cur.c);
    const std::string_view t = nodeType(c);
    if (t == "function_declaration") return jsExtractFunction(c, source, "function");
    if (t == "class_declaration") return jsExtractClass(c, source);
    if (t == "lexical_declaration" || t == "variable_declaration") {
      std::vector<Symbol> vars = jsExtractVarDecl(c, source);
      // A declaration without a usable declarator does not end the search; the loop goes on to the
      // next child.
      if (!vars.empty()) return std::move(vars.front());
    }
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return {};
}

std::vector<Symbol> jsExtractVarDecl(TSNode node, std::string_view source) {
  std::vector<Symbol> out;
  forEachChild(node, [&](TSNode d) {
    if (nodeType(d) != "variable_declarator") return;
    const TSNode name = childByField(d, "name");
    const TSNode value = childByField(d, "value");
    if (ts_node_is_null(name) || ts_node_is_null(value)) return;
    Symbol s;
    s.name = text(source, name);
    s.hash = hashString(nodeText(source, d));
    if (isTopLevelFunctionValue(value)) {
      s.kind = "function";
      setSpan(s, d);
      s.calls = jsExtractCalls(value, source);
    } else {
      // A variable gets a start line and a value hint, but no end line and no calls.
      s.kind = "variable";
      s.line = startLine(d);
      s.valueHint = jsValueHint(nodeText(source, value));
    }
    out.push_back(std::move(s));
  });
  return out;
}

Symbol jsExtractExprStmt(TSNode node, std::string_view source) {
  const TSNode assign = firstChildOfType(node, "assignment_expression");
  if (ts_node_is_null(assign)) return {};
  const TSNode left = childByField(assign, "left");
  const TSNode right = childByField(assign, "right");
  if (ts_node_is_null(left) || ts_node_is_null(right)) return {};
  // Assignments of other values, such as x = 5, make no symbol.
  if (!isTopLevelFunctionValue(right)) return {};
  std::string name;
  if (isType(left, "member_expression")) {
    name = text(source, childByField(left, "property"));
  } else if (isType(left, "identifier")) {
    name = text(source, left);
  }
  if (name.empty()) return {};
  Symbol s;
  s.name = std::move(name);
  s.kind = "function";
  // Span and hash cover the whole statement, while the calls come from the function on the right
  // alone. For exports.run = function() {} the symbol is run.
  setSpan(s, node);
  s.calls = jsExtractCalls(right, source);
  s.hash = hashString(nodeText(source, node));
  return s;
}

std::vector<Symbol> jsCollectNested(TSNode root, std::string_view source) {
  return NestedCollector(source).run(root);
}

FileManifest parseJavaScript(std::string_view path, std::string_view source,
                             std::string_view language) {
  return parseJavaScript(path, source, language, ParseLimits{});
}

FileManifest readJavaScript(std::string_view path, std::string_view language,
                            std::string_view content) {
  return parseJavaScript(path, content, language);
}

FileManifest parseJavaScript(std::string_view path, std::string_view source,
                             std::string_view language, const ParseLimits& limits) {
  initLangs();
  ParseOutcome po = parseWithTimeout(grammarFor("javascript"), source, limits);
  if (!po.ok()) {
    const std::string err = po.error.empty() ? std::string(kParseFailedError) : po.error;
    jsIndexLog(path,
               fmt::format("FALLBACK js regex  {}  ({} bytes)  err={}", path, source.size(), err));
    // Reached before any manifest is begun, so the fallback's result is returned as it is.
    return parseJavaScriptFallback(path, source, language);
  }

  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  const TSNode root = po.root();
  const std::vector<std::string_view> lines = splitLines(source);

  forEachChild(root, [&](TSNode c) {
    const std::string_view t = nodeType(c);
    if (t == "import_statement") {
      // Imports are kept as the full statement text, not cut down to the module name.
      m.imports.emplace_back(trimSpace(nodeText(source, c)));
      return;
    }
    std::vector<Symbol> made;
    if (t == "export_statement") {
      made.push_back(jsExtractExport(c, source));
    } else if (t == "class_declaration") {
      made.push_back(jsExtractClass(c, source));
    } else if (t == "lexical_declaration" || t == "variable_declaration") {
      made = jsExtractVarDecl(c, source);
    } else if (t == "expression_statement") {
      made.push_back(jsExtractExprStmt(c, source));
    } else if (t == "function_declaration" || t == "generator_function_declaration") {
      made.push_back(jsExtractFunction(c, source, "function"));
    } else {
      // Other statements, such as an if block, make no top-level symbol, though the nested pass
      // still walks through them.
      return;
    }
    made.erase(
        std::remove_if(made.begin(), made.end(), [](const Symbol& s) { return s.name.empty(); }),
        made.end());
    if (made.empty()) return;
    // The scan starts from the whole statement, so for an export it looks above the export
    // keyword. All symbols of one statement share its tags and region.
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(c).row, "//");
    for (auto& s : made) {
      s.tags = cb.tags;
      s.region = cb.region;
      m.symbols.push_back(std::move(s));
    }
  });

  // Tested before the nested symbols are added, so a file with imports alone, or with nothing but
  // nested functions, also goes to the fallback, and what was gathered here is dropped.
  if (m.symbols.empty() && !trimSpace(source).empty()) {
    return parseJavaScriptFallback(path, source, language);
  }

  std::vector<Symbol> nested = jsCollectNested(root, source);
  m.symbols.insert(m.symbols.end(), std::make_move_iterator(nested.begin()),
                   std::make_move_iterator(nested.end()));

  // Done after the nested symbols are in the list, so that the merge sees them too, and before the
  // sort, which puts the merged list in order.
  const int64_t errLine = jsFirstTopLevelError(root);
  if (errLine > 0) {
    auto merged = jsMergeAfterError(path, source, language, errLine, m.symbols, m.imports);
    m.symbols = std::move(merged.first);
    m.imports = std::move(merged.second);
  }

  // On the same line the smaller depth goes first, so with everything on one line f.g at depth 1
  // precedes f.g.h at depth 2. Symbols equal in both keep the order in which they were added.
  std::stable_sort(m.symbols.begin(), m.symbols.end(), [](const Symbol& a, const Symbol& b) {
    if (a.line != b.line) return a.line < b.line;
    return a.depth < b.depth;
  });
  m.sourceHash = hashString(source);
  return m;
}

}  // namespace zv::parsers
