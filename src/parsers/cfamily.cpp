#include "parsers/cfamily.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Words the line supplement never takes as a symbol name.
bool isCallKeyword(std::string_view name) {
  static const std::unordered_set<std::string_view>* const kWords =
      new std::unordered_set<std::string_view>{"if",     "for",    "while", "switch",
                                               "return", "sizeof", "else",  "do"};
  return kWords->count(name) > 0;
}

struct SupplementPattern {
  RE2 re;
  const char* kind;
};

// The line supplement's patterns, tried in this order on a trimmed line.
struct SupplementPatterns {
  SupplementPattern list[5] = {
      {RE2(R"(^enum\s+(?:class\s+)?([A-Za-z_]\w*))"), "enum"},
      {RE2(R"(^union\s+([A-Za-z_]\w*))"), "union"},
      {RE2(R"(^struct\s+([A-Za-z_]\w*)\s*\{)"), "struct"},
      {RE2(R"(^typedef\s+.+?\b([A-Za-z_]\w*)\s*;\s*$)"), "type"},
      {RE2(R"(^(?:[A-Za-z_]\w*[\s\*]+)+\**([A-Za-z_]\w*)\s*\(.*\)\s*\{\s*$)"), "function"},
  };
};

const SupplementPatterns& supplementPatterns() {
  static const SupplementPatterns* const kPatterns = new SupplementPatterns();
  return *kPatterns;
}

const char* specifierKind(std::string_view type) {
  if (type == "struct_specifier") return "struct";
  if (type == "class_specifier") return "class";
  if (type == "union_specifier") return "union";
  if (type == "enum_specifier") return "enum";
  return nullptr;
}

// The include target: the directive's text without "#include", blanks,
// angle brackets and quotes. "# include" (blanks after the "#") is read as
// the same directive.
std::string includeTarget(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (!t.empty() && t.front() == '#') {
    std::string_view rest = t.substr(1);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
      i++;
    if (rest.substr(i, 7) == "include") t = rest.substr(i + 7);
  }
  t = trimSpace(t);
  auto strip = [](char c) {
    return c == '<' || c == '>' || c == '"' || c == '\n' || c == '\r' || c == ' ';
  };
  size_t b = 0, e = t.size();
  while (b < e && strip(t[b]))
    b++;
  while (e > b && strip(t[e - 1]))
    e--;
  return std::string(t.substr(b, e - b));
}

// The name a typedef declares: its last direct child in the field
// "declarator" that is a plain type name. The C grammar reads the standard
// type names (size_t, ssize_t, int8_t, ...) as "primitive_type" even where
// they are being declared, so both count. A pointer, function or array
// declarator declares no plain name; the aliased type (field "type") never
// counts, so "typedef foo *foo_p;" yields nothing rather than "foo".
TSNode lastTypedefName(TSNode n) {
  TSNode last{};
  TreeCursor cur(n);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return last;
  do {
    const char* field = ts_tree_cursor_current_field_name(&cur.c);
    if (field == nullptr || std::string_view(field) != "declarator") continue;
    TSNode c = ts_tree_cursor_current_node(&cur.c);
    const std::string_view t = nodeType(c);
    if (t == "type_identifier" || t == "primitive_type") last = c;
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
  return last;
}

// A declared name as one line: each run of white space becomes one blank,
// and none is kept at the ends or next to "::" ("Set::\nfind" -> "Set::find").
std::string cleanName(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!blank(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && blank(text[i]))
      i++;
    const bool atEnd = out.empty() || i == text.size();
    const bool afterScope = out.size() >= 2 && out.compare(out.size() - 2, 2, "::") == 0;
    const bool beforeScope = text.substr(i, 2) == "::";
    if (!atEnd && !afterScope && !beforeScope) out.push_back(' ');
  }
  return out;
}

struct Reader {
  std::string_view content;
  const std::vector<std::string_view>& lines;
  FileManifest& m;

  Symbol base(std::string name, const char* kind, TSNode n) const {
    Symbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.line = startLine(n);
    s.endLine = lastTextLine(n);
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(n).row, "//");
    s.tags = cb.tags;
    s.region = cb.region;
    return s;
  }

  void function(TSNode n) {
    std::string name = cFunctionName(n, content);
    if (name.empty()) return;
    Symbol s = base(std::move(name), "function", n);
    s.calls = cExtractCalls(n, content);
    s.hash = hashString(nodeText(content, n));
    m.symbols.push_back(std::move(s));
  }

  void specifier(TSNode n, const char* kind) {
    TSNode body = childByField(n, "body");
    TSNode nameNode = childByField(n, "name");
    if (ts_node_is_null(nameNode)) nameNode = firstChildOfType(n, "type_identifier");
    if (ts_node_is_null(body) || ts_node_is_null(nameNode)) return;
    std::string name = cleanName(nodeText(content, nameNode));
    if (name.empty()) return;
    Symbol s = base(std::move(name), kind, n);
    s.hash = hashString(nodeText(content, n));
    const uint32_t count = ts_node_child_count(body);
    for (uint32_t i = 0; i < count; i++) {
      TSNode c = ts_node_child(body, i);
      const std::string_view t = nodeType(c);
      if (t != "function_definition" && t != "field_declaration" && t != "declaration") continue;
      std::string mname = cFunctionName(c, content);
      const std::string_view text = nodeText(content, c);
      if (mname.empty() || text.find('(') == std::string_view::npos) continue;
      Symbol meth;
      meth.name = std::move(mname);
      meth.kind = "method";
      meth.line = startLine(c);
      meth.endLine = lastTextLine(c);
      meth.hash = hashString(text);
      s.methods.push_back(std::move(meth));
    }
    m.symbols.push_back(std::move(s));
  }

  void typeDefinition(TSNode n) {
    TSNode last = lastTypedefName(n);
    if (ts_node_is_null(last)) return;
    std::string name = cleanName(nodeText(content, last));
    if (name.empty()) return;
    Symbol s = base(std::move(name), "type", n);
    s.hash = hashString(nodeText(content, n));
    m.symbols.push_back(std::move(s));
  }

  void macro(TSNode n) {
    std::string_view name = nodeText(content, firstChildOfType(n, "identifier"));
    if (name.empty()) return;
    Symbol s = base(std::string(name), "constant", n);
    s.hash = hashString(trimSpace(nodeText(content, n)));
    m.symbols.push_back(std::move(s));
  }

  void include(TSNode n) {
    std::string target = includeTarget(nodeText(content, n));
    if (!target.empty()) m.imports.push_back(std::move(target));
  }

  // Whether the walk goes on into the node's children.
  bool visit(TSNode n) {
    const std::string_view t = nodeType(n);
    if (t == "preproc_include") {
      include(n);
      return false;
    }
    if (t == "function_definition") {
      function(n);
      return false;
    }
    if (const char* kind = specifierKind(t)) {
      specifier(n, kind);
      return false;
    }
    if (t == "type_definition") {
      typeDefinition(n);
      return false;
    }
    if (t == "preproc_def" || t == "preproc_function_def") {
      macro(n);
      return false;
    }
    return true;
  }
};

// Where a declarator name ends. The C++ grammar puts a conversion
// operator's parameter list and qualifiers inside its name ("operator_cast",
// also as the last part of a qualified name): the name stops before them, so
// "Foo::operator bool() const" is named "Foo::operator bool".
uint32_t nameEnd(TSNode n) {
  TSNode last = n;
  while (nodeType(last) == "qualified_identifier") {
    TSNode next = childByField(last, "name");
    if (ts_node_is_null(next)) break;
    last = next;
  }
  if (nodeType(last) == "operator_cast") {
    TSNode decl = childByField(last, "declarator");
    if (!ts_node_is_null(decl)) return ts_node_start_byte(decl);
  }
  return ts_node_end_byte(n);
}

}  // namespace

std::string cFunctionName(TSNode node, std::string_view content) {
  if (ts_node_is_null(node)) return {};
  // Resolves the declarator depth-first; the first non-empty name wins.
  std::vector<TSNode> stack;
  stack.push_back(childByField(node, "declarator"));
  auto pushChildren = [&stack](TSNode n) {
    for (uint32_t i = ts_node_child_count(n); i > 0; i--)
      stack.push_back(ts_node_child(n, i - 1));
  };
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (ts_node_is_null(n)) continue;
    const std::string_view t = nodeType(n);
    if (t == "identifier" || t == "field_identifier" || t == "qualified_identifier" ||
        t == "operator_name" || t == "destructor_name" || t == "operator_cast") {
      std::string name = cleanName(sliceText(content, ts_node_start_byte(n), nameEnd(n)));
      if (!name.empty()) return name;
      continue;
    }
    if (t == "pointer_declarator" || t == "reference_declarator") {
      TSNode inner = childByField(n, "declarator");
      // The C++ grammar gives a reference declarator no field: its
      // declarator is its child after the "&".
      if (ts_node_is_null(inner) && t == "reference_declarator") {
        pushChildren(n);
      } else {
        stack.push_back(inner);
      }
      continue;
    }
    if (t == "function_declarator") {
      TSNode inner = childByField(n, "declarator");
      if (ts_node_is_null(inner) && ts_node_child_count(n) > 0) inner = ts_node_child(n, 0);
      // A parenthesised declarator ("(*cb)(int)", a function returning a
      // function pointer) is not a name: the name is inside it.
      if (nodeType(inner) == "parenthesized_declarator") {
        pushChildren(inner);
        continue;
      }
      if (!ts_node_is_null(inner)) {
        std::string name = cleanName(sliceText(content, ts_node_start_byte(inner), nameEnd(inner)));
        if (!name.empty()) return name;
        continue;
      }
      pushChildren(n);
      continue;
    }
    pushChildren(n);
  }
  return {};
}

std::vector<std::string> cExtractCalls(TSNode node, std::string_view content) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPreorder(node, [&](TSNode n) {
    if (nodeType(n) != "call_expression") return true;
    TSNode callee = childByField(n, "function");
    if (ts_node_is_null(callee) && ts_node_child_count(n) > 0) callee = ts_node_child(n, 0);
    const std::string_view t = nodeType(callee);
    std::string_view name;
    if (t == "identifier") {
      name = nodeText(content, callee);
    } else if (t == "qualified_identifier") {
      name = nodeText(content, callee);
      const size_t at = name.rfind("::");
      if (at != std::string_view::npos) name = name.substr(at + 2);
    } else if (t == "field_expression") {
      name = nodeText(content, childByField(callee, "field"));
    }
    if (!name.empty() && seen.insert(std::string(name)).second) out.emplace_back(name);
    return true;
  });
  return out;
}

bool cTreeHasErrors(TSNode node) {
  if (ts_node_is_null(node)) return false;
  bool found = false;
  walkPreorder(node, [&](TSNode n) {
    if (found) return false;
    if (nodeType(n) == "ERROR") {
      found = true;
      return false;
    }
    // ts_node_has_error also counts missing nodes, so it only prunes: a
    // subtree without it holds no error node.
    return ts_node_has_error(n);
  });
  return found;
}

std::vector<Symbol> cRegexSupplement(const std::vector<std::string_view>& lines,
                                     std::vector<Symbol> symbols) {
  std::unordered_set<std::string> seen;
  for (const auto& s : symbols)
    seen.insert(s.name);
  const auto& patterns = supplementPatterns();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lineIndent(lines[i]) > 0) continue;
    const std::string_view line = trimSpace(lines[i]);
    if (line.empty()) continue;
    for (const auto& p : patterns.list) {
      std::string name;
      if (!RE2::PartialMatch(line, p.re, &name)) continue;
      if (!name.empty() && !isCallKeyword(name) && seen.insert(name).second) {
        const CommentBlock cb = scanCommentBlock(lines, i, "//");
        Symbol s;
        s.name = name;
        s.kind = p.kind;
        s.line = static_cast<int64_t>(i) + 1;
        s.hash = hashString(std::string(p.kind) + ":" + name);
        s.tags = cb.tags;
        s.region = cb.region;
        symbols.push_back(std::move(s));
      }
      break;  // the first matching pattern decides
    }
  }
  return symbols;
}

FileManifest parseCFamily(std::string_view path, std::string_view content,
                          std::string_view language) {
  return parseCFamily(path, content, language, ParseLimits{});
}

FileManifest parseCFamily(std::string_view path, std::string_view content,
                          std::string_view language, const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  m.sourceHash = hashString(content);
  const TSLanguage* grammar = grammarFor(language == "cpp" ? "cpp" : "c");
  ParseOutcome out = parseWithTimeout(grammar, content, limits);
  if (!out.ok()) return m;

  const std::vector<std::string_view> lines = splitLines(content);
  Reader r{content, lines, m};
  const TSNode root = out.root();
  walkPreorder(root, [&r](TSNode n) { return r.visit(n); });
  if (cTreeHasErrors(root)) m.symbols = cRegexSupplement(lines, std::move(m.symbols));
  return m;
}

FileManifest readCFamily(std::string_view path, std::string_view language,
                         std::string_view content) {
  return parseCFamily(path, content, language);
}

}  // namespace zv::parsers
