/*
 * Turns the bytes of one Python source into a FileManifest of symbols and imports. parsePython
 * parses the content and hands each direct child of the root to the function, class or variable
 * reader, while parsePythonFallback does a coarser job line by line when the parse gives no tree.
 * Both split the content into lines first, so that the comment block belonging to a symbol can
 * supply its tags and region. The two roads write imports and hashes in different forms, so a
 * manifest depends on which one ran.
 */
#include "parsers/python.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Counted in bytes, not characters. The ellipsis is added on top, so a cut hint is 83 bytes long
// in UTF-8.
constexpr size_t kValueHintBytes = 80;

// Calls to these names are never listed.
bool isSkippedCall(std::string_view name) {
  static const std::unordered_set<std::string_view> kSkipped = {
      "if", "for", "while", "def", "print", "len", "range", "enumerate", "super"};
  return kSkipped.count(name) > 0;
}

// Calls fn(child) for every direct child (named or anonymous), in order.
template <class Fn>
void forEachChild(TSNode node, Fn&& fn) {
  // A definition without a body field passes a null node here and simply yields no children. A
  // return inside fn ends the work on that one child, not the loop.
  if (ts_node_is_null(node)) return;
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return;
  do {
    fn(ts_tree_cursor_current_node(&cur.c));
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
}

std::string text(std::string_view content, TSNode n) {
  return std::string(nodeText(content, n));
}

// The first "function_definition" child of a decorated definition, or null.
TSNode decoratedFunction(TSNode decorated) {
  return firstChildOfType(decorated, "function_definition");
}

// A module-level assignment as a "variable" symbol; false when its target is
// not a plain name.
bool readVariable(TSNode assign, std::string_view content, Symbol* out) {
  TSNode target = ts_node_child(assign, 0);
  // Targets such as a.b, a[0] or a, b have other node types and are refused before out is touched.
  if (nodeType(target) != "identifier") return false;
  out->name = text(content, target);
  out->kind = "variable";
  // In x = y = 1 the right side of the first "=" is itself an assignment, so the hint is "y = 1"
  // and y gets no symbol.
  std::string_view value = trimSpace(nodeText(content, childByField(assign, "right")));
  if (value.size() > kValueHintBytes) {
    out->valueHint = std::string(value.substr(0, kValueHintBytes)) + "…";
  } else {
    out->valueHint = std::string(value);
  }
  out->line = startLine(assign);
  out->endLine = endLine(assign);
  // Hashes the whole assignment rather than the hint, so an edit beyond the cut still changes the
  // hash.
  out->hash = hashString(nodeText(content, assign));
  return true;
}

struct FallbackPatterns {
  RE2 plainImport{R"(^import\s+(.+)$)"};
  RE2 fromImport{R"(^from\s+([^\s]+)\s+import\s+(.+)$)"};
  // Group 1 is the optional async, group 2 the name: "async def go(x) -> int:" gives "go". The
  // header must reach its colon on the same line to match.
  RE2 function{R"(^(async\s+)?def\s+([A-Za-z_]\w*)\s*\((.*)\)\s*(?:->[^:]+)?:)"};
  RE2 klass{R"(^class\s+([A-Za-z_]\w*)\s*(?:\([^)]*\))?\s*:)"};
  RE2 variable{R"(^([A-Za-z_]\w*)\s*=\s*(.*)$)"};
};

const FallbackPatterns& fallbackPatterns() {
  // Built once on first use and deliberately not deleted, so the patterns stay valid even while
  // other statics are destroyed at exit.
  static const FallbackPatterns* p = new FallbackPatterns();
  return *p;
}

std::string_view trimLeadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
    i++;
  return s.substr(i);
}

}  // namespace

// Outer calls come before the calls in their arguments: a(b()) gives a, then b. A callee of
// another shape, as in fns[0](), leaves the name empty and is not listed, but the walk still goes
// on inside it.
std::vector<std::string> pyExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPreorder(node, [&](TSNode n) {
    if (nodeType(n) != "call") return true;
    TSNode fn = childByField(n, "function");
    std::string name;
    const std::string_view t = nodeType(fn);
    if (t == "identifier") {
      name = text(content, fn);
    } else if (t == "attribute") {
      name = text(content, childByField(fn, "attribute"));
    }
    // The insert comes last so that only names to be listed enter the set. It stores a copy, which
    // leaves name free to be moved out.
    if (!name.empty() && !isSkippedCall(name) && seen.insert(name).second)
      out.push_back(std::move(name));
    return true;
  });
  return out;
}

std::string pyExtractDocstring(TSNode node, std::string_view content) {
  TSNode body = childByField(node, "body");
  if (ts_node_is_null(body) || ts_node_child_count(body) == 0) return {};
  TSNode first = ts_node_child(body, 0);
  if (nodeType(first) != "expression_statement") return {};
  TSNode str = firstChildOfType(first, "string");
  if (ts_node_is_null(str)) return {};
  std::string_view raw = nodeText(content, str);
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  // A prefix stops this loop at once: for r"""Hi""" only the closing quotes are stripped here, the
  // scan below drops the opening three, and the result is rHi.
  while (!raw.empty() && isQuote(raw.front()))
    raw.remove_prefix(1);
  while (!raw.empty() && isQuote(raw.back()))
    raw.remove_suffix(1);
  std::string doc;
  doc.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (i + 3 <= raw.size() && (raw.substr(i, 3) == "\"\"\"" || raw.substr(i, 3) == "'''")) {
      i += 3;
      continue;
    }
    doc.push_back(raw[i++]);
  }
  return std::string(trimSpace(doc));
}

// Takes the function_definition itself, so decorators are in neither the hash nor the calls, while
// calls inside nested functions are. Tags and region stay unset; parsePython fills them in for
// module-level symbols.
Symbol pyExtractFunction(TSNode node, std::string_view content, std::string_view kind) {
  Symbol s;
  s.name = text(content, childByField(node, "name"));
  s.kind = std::string(kind);
  s.line = startLine(node);
  s.endLine = endLine(node);
  s.doc = pyExtractDocstring(node, content);
  s.calls = pyExtractCalls(node, content);
  s.hash = hashString(nodeText(content, node));
  return s;
}

Symbol pyExtractClass(TSNode node, std::string_view content) {
  Symbol s;
  s.name = text(content, childByField(node, "name"));
  s.kind = "class";
  s.line = startLine(node);
  s.endLine = endLine(node);
  s.doc = pyExtractDocstring(node, content);
  // Covers the full class text, so changing one method changes the hash of the class as well as
  // that of the method.
  s.hash = hashString(nodeText(content, node));
  forEachChild(childByField(node, "body"), [&](TSNode child) {
    const std::string_view t = nodeType(child);
    if (t == "function_definition") {
      s.methods.push_back(pyExtractFunction(child, content, "method"));
    } else if (t == "decorated_definition") {
      TSNode fn = decoratedFunction(child);
      if (ts_node_is_null(fn)) return;
      Symbol m = pyExtractFunction(fn, content, "method");
      m.line = startLine(child);
      m.endLine = endLine(child);
      s.methods.push_back(std::move(m));
    }
  });
  return s;
}

FileManifest parsePython(std::string_view path, std::string_view content) {
  return parsePython(path, content, ParseLimits{});
}

FileManifest readPython(std::string_view path, std::string_view, std::string_view content) {
  return parsePython(path, content);
}

FileManifest parsePython(std::string_view path, std::string_view content,
                         const ParseLimits& limits) {
  initLangs();
  // The nodes used below are handles into this tree, so pr has to outlive the whole walk.
  ParseOutcome pr = parseWithTimeout(grammarFor("python"), content, limits);
  if (!pr.ok()) return parsePythonFallback(path, content);

  FileManifest m;
  m.file = std::string(path);
  m.language = "python";
  m.sourceHash = hashString(content);
  const auto lines = splitLines(content);

  forEachChild(pr.root(), [&](TSNode child) {
    // Tree rows count from zero, as the indexes of lines do. For a decorated definition the row is
    // that of its first decorator.
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(child).row, "#");
    auto add = [&](Symbol s) {
      s.tags = cb.tags;
      s.region = cb.region;
      m.symbols.push_back(std::move(s));
    };
    const std::string_view t = nodeType(child);
    if (t == "function_definition") {
      add(pyExtractFunction(child, content, "function"));
    } else if (t == "class_definition") {
      add(pyExtractClass(child, content));
    } else if (t == "decorated_definition") {
      Symbol s;
      TSNode fn = decoratedFunction(child);
      if (!ts_node_is_null(fn)) {
        s = pyExtractFunction(fn, content, "function");
      } else {
        TSNode cls = firstChildOfType(child, "class_definition");
        if (ts_node_is_null(cls)) return;
        s = pyExtractClass(cls, content);
      }
      // Widens the range to include the decorators; this has to happen before s is moved into add.
      s.line = startLine(child);
      s.endLine = endLine(child);
      add(std::move(s));
    } else if (t == "import_statement" || t == "import_from_statement" ||
               t == "future_import_statement") {
      // The grammar gives "from __future__ import ..." a node type of its own.
      m.imports.emplace_back(trimSpace(nodeText(content, child)));
    } else if (t == "assignment" || t == "expression_statement") {
      // An assignment usually sits inside an expression_statement. Bare calls, strings and x += 1
      // have no such child and give no symbol.
      TSNode assign = t == "assignment" ? child : firstChildOfType(child, "assignment");
      if (ts_node_is_null(assign)) return;
      Symbol s;
      if (readVariable(assign, content, &s)) add(std::move(s));
    }
  });
  return m;
}

// Each turn of the loop must move i forward by at least one line, either in its own branch or
// through block, or the loop would not end.
FileManifest parsePythonFallback(std::string_view path, std::string_view content) {
  const FallbackPatterns& re = fallbackPatterns();
  FileManifest m;
  m.file = std::string(path);
  m.language = "python";
  m.sourceHash = hashString(content);
  const auto lines = splitLines(content);

  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view raw = lines[i];
    // Patterns see the line without its indentation, so an import or def under try: matches too.
    // Only variables check the indentation, which is why raw is kept.
    const std::string_view t = trimLeadingBlanks(raw);
    std::string g1, g2;
    auto symbol = [&](std::string name, const char* kind) {
      // Reads the current i, both here and for the line number, so symbol has to be called before
      // i moves on.
      const CommentBlock cb = scanCommentBlock(lines, i, "#");
      Symbol s;
      s.name = std::move(name);
      s.kind = kind;
      s.line = static_cast<int64_t>(i) + 1;
      s.tags = cb.tags;
      s.region = cb.region;
      return s;
    };
    // A function or class: its body runs to the first later line indented no
    // deeper than the header; the body (not the header) is hashed and skipped.
    auto block = [&](std::string name, const char* kind) {
      Symbol s = symbol(std::move(name), kind);
      const size_t end = findBlockEnd(lines, i + 1, lineIndent(raw));
      std::string body;
      if (end > i + 1) {
        for (size_t k = i + 1; k < end; k++) {
          if (k > i + 1) body += '\n';
          body.append(lines[k]);
        }
      }
      s.hash = hashString(body);
      m.symbols.push_back(std::move(s));
      // Jumping past the body keeps methods and inner functions from being listed as symbols of
      // their own. Without a body it steps just one line.
      i = end > i + 1 ? end : i + 1;
    };

    if (RE2::PartialMatch(t, re.plainImport, &g1)) {
      // Keeps only what follows the keyword: "import os" gives "os", where the tree reader stores
      // the whole statement.
      m.imports.emplace_back(trimSpace(g1));
      i++;
    } else if (RE2::PartialMatch(t, re.fromImport, &g1, &g2)) {
      // "from a.b import c, d" becomes "a.b: c, d".
      m.imports.push_back(std::string(trimSpace(g1)) + ": " + std::string(trimSpace(g2)));
      i++;
    } else if (RE2::PartialMatch(t, re.function, nullptr, &g2)) {
      block(g2, "function");
    } else if (RE2::PartialMatch(t, re.klass, &g1)) {
      block(g1, "class");
    } else if (RE2::PartialMatch(t, re.variable, &g1, &g2)) {
      // Leaves out assignments inside blocks and indented continuation lines such as keyword
      // arguments.
      if (lineIndent(raw) == 0) {
        Symbol s = symbol(g1, "variable");
        const std::string value(trimSpace(g2));
        s.valueHint = value;
        // Built from the trimmed parts, so spacing around "=" does not matter: "x  =  1" and "x=1"
        // both hash "x=1". The hint here is not cut to kValueHintBytes.
        s.hash = hashString(g1 + "=" + value);
        m.symbols.push_back(std::move(s));
      }
      i++;
    } else {
      i++;
    }
  }
  return m;
}

}  // namespace zv::parsers
