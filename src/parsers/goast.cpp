#include "parsers/goast.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "parsers/langs.h"

namespace zv::parsers::goast {
namespace {

Pos startPos(TSNode n) {
  return Pos{static_cast<int64_t>(ts_node_start_point(n).row) + 1,
             static_cast<int64_t>(ts_node_start_byte(n))};
}

Pos endPos(TSNode n) {
  return Pos{static_cast<int64_t>(ts_node_end_point(n).row) + 1,
             static_cast<int64_t>(ts_node_end_byte(n))};
}

struct Reader {
  std::string_view src;
  // The offsets of every "(" in src, ascending (see callees).
  std::vector<uint32_t> parens;

  static std::vector<uint32_t> parenOffsets(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t at = s.find('('); at != std::string_view::npos; at = s.find('(', at + 1))
      out.push_back(static_cast<uint32_t>(at));
    return out;
  }

  // Whether the text of each node asked about holds a "(", for nodes asked
  // about in the order of a pre-order walk: their starts never go back, so
  // the first "(" at or past a node's start is found by moving forward.
  struct ParenScan {
    const std::vector<uint32_t>& parens;
    size_t next = 0;  // parens[next] is the first "(" at or past `last`
    uint32_t last = 0;

    ParenScan(const std::vector<uint32_t>& p, uint32_t from) : parens(p) { seek(from); }

    void seek(uint32_t at) {
      next =
          static_cast<size_t>(std::lower_bound(parens.begin(), parens.end(), at) - parens.begin());
      last = at;
    }

    bool holds(TSNode n) {
      const uint32_t start = ts_node_start_byte(n);
      if (start < last) seek(start);  // a start that went back: not in a walk's order
      last = start;
      while (next < parens.size() && parens[next] < start)
        ++next;
      return next < parens.size() && parens[next] < ts_node_end_byte(n);
    }
  };

  std::string text(TSNode n) const { return std::string(nodeText(src, n)); }

  Ident ident(TSNode n) const { return Ident{text(n), startPos(n)}; }

  // The named children of n, in order.
  static std::vector<TSNode> namedKids(TSNode n) {
    std::vector<TSNode> out;
    if (ts_node_is_null(n)) return out;
    TreeCursor cur(n);
    if (!ts_tree_cursor_goto_first_child(&cur.c)) return out;
    do {
      TSNode c = ts_tree_cursor_current_node(&cur.c);
      if (ts_node_is_named(c)) out.push_back(c);
    } while (ts_tree_cursor_goto_next_sibling(&cur.c));
    return out;
  }

  // Every child in the field, in order.
  static std::vector<TSNode> fieldKids(TSNode n, const char* field) {
    std::vector<TSNode> out;
    if (ts_node_is_null(n)) return out;
    TreeCursor cur(n);
    if (!ts_tree_cursor_goto_first_child(&cur.c)) return out;
    do {
      const char* f = ts_tree_cursor_current_field_name(&cur.c);
      if (f && std::string_view(f) == field) out.push_back(ts_tree_cursor_current_node(&cur.c));
    } while (ts_tree_cursor_goto_next_sibling(&cur.c));
    return out;
  }

  static bool isPlainName(std::string_view t) {
    return t == "identifier" || t == "type_identifier" || t == "field_identifier" ||
           t == "package_identifier";
  }

  // Looks through pointers, parentheses and generic instantiations.
  Receiver receiverOf(TSNode typeNode) const {
    Receiver r;
    TSNode n = typeNode;
    for (int guard = 0; guard < 1000 && !ts_node_is_null(n); guard++) {
      std::string_view t = nodeType(n);
      if (t == "pointer_type" || t == "parenthesized_type") {
        if (t == "parenthesized_type") r.throughParen = true;
        TSNode inner{};
        for (TSNode k : namedKids(n)) {
          if (nodeType(k) != "comment") {
            inner = k;
            break;
          }
        }
        n = inner;
        continue;
      }
      if (t == "generic_type") {
        n = childByField(n, "type");
        continue;
      }
      if (t == "type_identifier" || t == "identifier") r.typeName = text(n);
      break;
    }
    return r;
  }

  // The grammar's symbols and fields the callee walk tests on every node,
  // looked up once: the walk compares ids, never type names.
  struct CallIds {
    explicit CallIds(const TSLanguage* g)
        : call(g, {"call_expression", "type_conversion_expression"}),
          conversion(g, {"type_conversion_expression"}),
          index(g, {"index_expression"}),
          instantiation(g, {"type_instantiation_expression", "generic_type"}),
          plainName(g, {"identifier", "type_identifier", "field_identifier", "package_identifier"}),
          selector(g, {"selector_expression"}),
          qualified(g, {"qualified_type"}),
          fFunction(fieldIdOf(g, "function")),
          fType(fieldIdOf(g, "type")),
          fOperand(fieldIdOf(g, "operand")),
          fTypeArguments(fieldIdOf(g, "type_arguments")),
          fField(fieldIdOf(g, "field")),
          fName(fieldIdOf(g, "name")) {}
    TypeSet call, conversion, index, instantiation, plainName, selector, qualified;
    TSFieldId fFunction, fType, fOperand, fTypeArguments, fField, fName;
  };
  static const CallIds& callIds() {
    static const CallIds* ids = new CallIds(grammarFor("go"));
    return *ids;
  }

  static TSNode field(TSNode n, TSFieldId id) {
    return ts_node_is_null(n) ? TSNode{} : ts_node_child_by_field_id(n, id);
  }

  // The name a call's callee gives, or "".
  std::string calleeName(const CallIds& ids, TSNode call) const {
    TSNode fn = field(call, ids.conversion.has(call) ? ids.fType : ids.fFunction);
    // A generic instantiation (or an index) of a plain name gives that name.
    if (ids.index.has(fn)) {
      TSNode op = field(fn, ids.fOperand);
      return ids.plainName.has(op) ? text(op) : std::string();
    }
    if (ids.instantiation.has(fn)) {
      TSNode op = field(fn, ids.fType);
      return ids.plainName.has(op) ? text(op) : std::string();
    }
    if (ids.plainName.has(fn)) return text(fn);
    // f[T](x) is an instantiation of f; pkg.F[T](x) gives no name, as in go/ast.
    if (!ts_node_is_null(field(call, ids.fTypeArguments))) return {};
    if (ids.selector.has(fn)) return text(field(fn, ids.fField));
    if (ids.qualified.has(fn)) return text(field(fn, ids.fName));
    return {};
  }

  std::vector<std::string> callees(TSNode decl) const {
    const CallIds& ids = callIds();
    std::vector<std::string> out;
    ParenScan scan(parens, ts_node_start_byte(decl));
    walkPreorder(decl, [&](TSNode n) {
      if (ids.call.has(n)) {
        out.push_back(calleeName(ids, n));
        return true;
      }
      // Every call holds a "(" of its own (its argument list's, or the
      // conversion's), so a subtree read without errors (no missing token)
      // whose text has none holds no call: the walk passes over it.
      return ts_node_has_error(n) || scan.holds(n);
    });
    return out;
  }

  Decl funcDecl(TSNode n) const {
    Decl d;
    d.kind = Decl::Kind::Func;
    d.pos = startPos(n);
    d.end = endPos(n);
    TSNode name = childByField(n, "name");
    if (!ts_node_is_null(name) && !ts_node_is_missing(name)) d.name = ident(name);
    TSNode recv = childByField(n, "receiver");
    if (!ts_node_is_null(recv)) {
      d.hasRecvList = true;
      for (TSNode p : namedKids(recv)) {
        std::string_view t = nodeType(p);
        if (t == "parameter_declaration") {
          d.recv = receiverOf(childByField(p, "type"));
          break;
        }
        if (t == "variadic_parameter_declaration") {
          d.recv = Receiver{};  // "...T" is no type name
          break;
        }
      }
    }
    d.callees = callees(n);
    return d;
  }

  ValueSpec valueSpec(TSNode spec) const {
    ValueSpec v;
    for (TSNode nm : fieldKids(spec, "name")) {
      if (nodeType(nm) == "identifier" && !ts_node_is_missing(nm)) v.names.push_back(ident(nm));
    }
    v.pos = v.names.empty() ? startPos(spec) : v.names.front().pos;
    v.end = endPos(spec);
    return v;
  }

  TypeSpec typeSpec(TSNode spec) const {
    TypeSpec s;
    s.alias = nodeType(spec) == "type_alias";
    TSNode name = childByField(spec, "name");
    if (!ts_node_is_null(name) && !ts_node_is_missing(name)) s.name = ident(name);
    TSNode ty = childByField(spec, "type");
    std::string_view t = nodeType(ty);
    s.kind = t == "struct_type"      ? TypeKind::Struct
             : t == "interface_type" ? TypeKind::Interface
                                     : TypeKind::Other;
    s.typeEnd = ts_node_is_null(ty) ? endPos(spec) : endPos(ty);
    return s;
  }

  ImportSpec importSpec(TSNode spec) const {
    ImportSpec s;
    TSNode path = childByField(spec, "path");
    s.path = text(path);
    s.pos = startPos(spec);
    s.end = endPos(spec);
    return s;
  }

  // Adds the specs of one spec node, or of every spec in a list or group.
  void addSpecs(Decl& d, TSNode n) const {
    std::string_view t = nodeType(n);
    if (t == "const_spec" || t == "var_spec") {
      d.values.push_back(valueSpec(n));
    } else if (t == "type_spec" || t == "type_alias") {
      d.types.push_back(typeSpec(n));
    } else if (t == "import_spec") {
      d.imports.push_back(importSpec(n));
    } else if (t == "var_spec_list" || t == "import_spec_list") {
      // The list node holds the parentheses.
      TreeCursor cur(n);
      if (ts_tree_cursor_goto_first_child(&cur.c)) {
        do {
          TSNode c = ts_tree_cursor_current_node(&cur.c);
          std::string_view ct = nodeType(c);
          if (ct == "(")
            d.lparen = startPos(c);
          else if (ct == ")" && !ts_node_is_missing(c))
            d.rparen = startPos(c);
          else if (ts_node_is_named(c))
            addSpecs(d, c);
        } while (ts_tree_cursor_goto_next_sibling(&cur.c));
      }
    }
  }

  Decl genDecl(TSNode n, std::string tok) const {
    Decl d;
    d.kind = Decl::Kind::Gen;
    d.tok = std::move(tok);
    d.pos = startPos(n);
    d.end = endPos(n);
    TreeCursor cur(n);
    if (ts_tree_cursor_goto_first_child(&cur.c)) {
      do {
        TSNode c = ts_tree_cursor_current_node(&cur.c);
        std::string_view ct = nodeType(c);
        if (ct == "(")
          d.lparen = startPos(c);
        else if (ct == ")" && !ts_node_is_missing(c))
          d.rparen = startPos(c);
        else if (ts_node_is_named(c))
          addSpecs(d, c);
      } while (ts_tree_cursor_goto_next_sibling(&cur.c));
    }
    return d;
  }
};

struct CommentInfo {
  TSNode node;
  int64_t startLine;
  int64_t endLine;
};

// The doc comment of a declaration on declLine, grouped as go/parser does:
// comments on the line of the previous token form a line comment; the rest
// group while each starts at most one line below the previous one's end; the
// last group is the doc when the declaration starts on the next line.
std::optional<CommentGroup> docGroup(const std::vector<CommentInfo>& cs, int64_t prevLine,
                                     int64_t declLine, std::string_view src) {
  size_t i = 0;
  const size_t k = cs.size();
  if (k > 0 && cs[0].startLine == prevLine) {
    int64_t endline = cs[0].startLine;
    while (i < k && cs[i].startLine <= endline) {
      endline = cs[i].endLine;
      i++;
    }
  }
  int64_t endline = -1;
  size_t gStart = k, gEnd = k;
  while (i < k) {
    gStart = i;
    endline = cs[i].startLine;
    while (i < k && cs[i].startLine <= endline + 1) {
      endline = cs[i].endLine;
      i++;
    }
    gEnd = i;
  }
  if (gStart == k || endline + 1 != declLine) return std::nullopt;
  CommentGroup g;
  g.start = startPos(cs[gStart].node);
  g.end = endPos(cs[gEnd - 1].node);
  for (size_t j = gStart; j < gEnd; j++)
    g.texts.emplace_back(nodeText(src, cs[j].node));
  return g;
}

// The first ERROR or MISSING node, in pre-order.
TSNode firstErrorNode(TSNode root) {
  TSNode found{};
  walkPreorder(root, [&](TSNode n) {
    if (!ts_node_is_null(found)) return false;
    if (ts_node_is_error(n) || ts_node_is_missing(n)) {
      found = n;
      return false;
    }
    return ts_node_has_error(n);
  });
  return found;
}

std::string errorAt(std::string_view filename, TSNode n, std::string_view what) {
  TSPoint p = ts_node_start_point(n);
  return fmt::format("{}:{}:{}: {}", filename, p.row + 1, p.column + 1, what);
}

bool isTerminator(std::string_view t) {
  return t == "\n" || t == ";";
}

}  // namespace

ParseResult parseGoSource(std::string_view content, std::string_view filename) {
  return parseGoSource(content, filename, ParseLimits{});
}

ParseResult parseGoSource(std::string_view content, std::string_view filename,
                          const ParseLimits& limits) {
  ParseResult res;
  ParseOutcome out = parseWithTimeout(grammarFor("go"), content, limits);
  if (!out.tree) {
    res.error = out.error.empty() ? std::string(kParseFailedError) : out.error;
    return res;
  }
  res.hasTree = true;
  TSNode root = out.root();
  Reader rd{content, Reader::parenOffsets(content)};

  std::vector<TSNode> kids;
  {
    TreeCursor cur(root);
    if (ts_tree_cursor_goto_first_child(&cur.c)) {
      do
        kids.push_back(ts_tree_cursor_current_node(&cur.c));
      while (ts_tree_cursor_goto_next_sibling(&cur.c));
    }
  }

  // The package clause must come first (after comments), read cleanly, and
  // end its line or be followed by ";".
  size_t i = 0;
  while (i < kids.size() && nodeType(kids[i]) == "comment")
    i++;
  bool pkgOk = i < kids.size() && nodeType(kids[i]) == "package_clause" &&
               !ts_node_has_error(kids[i]) &&
               !ts_node_is_null(firstChildOfType(kids[i], "package_identifier"));
  if (pkgOk) {
    size_t j = i + 1;
    while (j < kids.size() && nodeType(kids[j]) == "comment")
      j++;
    if (j < kids.size() && !isTerminator(nodeType(kids[j])) &&
        ts_node_start_point(kids[j]).row == ts_node_end_point(kids[i]).row) {
      pkgOk = false;
    }
  }
  if (!pkgOk) {
    TSNode at = i < kids.size() ? kids[i] : root;
    res.error = errorAt(filename, at, "expected 'package'");
    return res;
  }

  std::string firstError;
  if (ts_node_has_error(root)) {
    TSNode e = firstErrorNode(root);
    if (!ts_node_is_null(e)) {
      firstError =
          errorAt(filename, e,
                  ts_node_is_missing(e) ? fmt::format("syntax error: missing {}", nodeType(e))
                                        : std::string("syntax error"));
    }
  }

  int64_t prevLine = static_cast<int64_t>(ts_node_end_point(kids[i]).row) + 1;
  std::vector<CommentInfo> pending;
  for (size_t k = i + 1; k < kids.size(); k++) {
    TSNode n = kids[k];
    std::string_view t = nodeType(n);
    if (t == "comment") {
      pending.push_back({n, static_cast<int64_t>(ts_node_start_point(n).row) + 1,
                         static_cast<int64_t>(ts_node_end_point(n).row) + 1});
      continue;
    }
    if (!ts_node_is_named(n)) continue;  // terminators
    std::optional<Decl> d;
    if (t == "function_declaration" || t == "method_declaration") {
      d = rd.funcDecl(n);
    } else if (t == "const_declaration") {
      d = rd.genDecl(n, "const");
    } else if (t == "var_declaration") {
      d = rd.genDecl(n, "var");
    } else if (t == "type_declaration") {
      d = rd.genDecl(n, "type");
    } else if (t == "import_declaration") {
      d = rd.genDecl(n, "import");
    } else if (t != "ERROR" && firstError.empty()) {
      firstError = errorAt(filename, n, "expected declaration");
    }
    if (d) {
      d->doc = docGroup(pending, prevLine, d->pos.line, content);
      for (const auto& s : d->imports)
        res.file.imports.push_back(s);
      res.file.decls.push_back(std::move(*d));
    }
    pending.clear();
    prevLine = static_cast<int64_t>(ts_node_end_point(n).row) + 1;
  }
  res.error = std::move(firstError);
  return res;
}

}  // namespace zv::parsers::goast
