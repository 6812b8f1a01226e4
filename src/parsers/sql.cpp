/*
 * Walks the syntax tree of an SQL text from the root and records one symbol for each named create
 * statement it reaches. The path, language and source hash are set before parsing, so a failed
 * parse can return the manifest as it stands. initLangs runs before the grammar is looked up. For
 * tables, addColumns fills the symbol's methods before the symbol is moved into the manifest.
 */
#include "parsers/sql.h"

#include <string>

#include "base/hash.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// The grammar's statement nodes and the kinds they give.
const char* statementKind(std::string_view type) {
  if (type == "create_table") return "table";
  if (type == "create_view") return "view";
  if (type == "create_index") return "index";
  if (type == "create_trigger") return "trigger";
  if (type == "create_function") return "function";
  return nullptr;
}

void addColumns(TSNode table, std::string_view content, Symbol* owner) {
  eachChild(firstChildOfType(table, "column_definitions"), [&](TSNode col) {
    // Table constraints such as PRIMARY KEY (id) sit among the columns and are passed over here.
    if (nodeType(col) != "column_definition") return;
    const TSNode name = childByField(col, "name");
    if (ts_node_is_null(name)) return;
    Symbol c;
    c.name = std::string(nodeText(content, name));
    c.kind = "column";
    c.line = startLine(col);
    c.endLine = endLine(col);
    c.valueHint = std::string(nodeText(content, childByField(col, "type")));
    c.hash = hashString(nodeText(content, col));
    owner->methods.push_back(std::move(c));
  });
}

}  // namespace

FileManifest parseSQL(std::string_view path, std::string_view content) {
  return parseSQL(path, content, ParseLimits{});
}

FileManifest parseSQL(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = "sql";
  m.sourceHash = hashString(content);
  ParseOutcome pr = parseWithTimeout(grammarFor("sql"), content, limits);
  if (!pr.ok()) return m;
  const auto lines = splitLines(content);
  walkPreorder(pr.root(), [&](TSNode n) {
    const char* kind = statementKind(nodeType(n));
    // Going on into the children of any other node is what reaches statements below the root or
    // inside error nodes.
    if (!kind) return true;
    // An index's own name is an identifier; without one, the table it refers to supplies the name.
    TSNode name = firstChildOfType(n, "identifier");
    if (ts_node_is_null(name)) name = firstChildOfType(n, "object_reference");
    if (ts_node_is_null(name)) return false;
    // The row is zero-based, unlike the symbol's lines.
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(n).row, "--");
    Symbol s;
    s.name = std::string(nodeText(content, name));
    s.kind = kind;
    s.line = startLine(n);
    s.endLine = endLine(n);
    s.hash = hashString(nodeText(content, n));
    s.tags = cb.tags;
    s.region = cb.region;
    if (std::string_view(kind) == "table") addColumns(n, content, &s);
    m.symbols.push_back(std::move(s));
    return false;
  });
  return m;
}

FileManifest readSQL(std::string_view path, std::string_view, std::string_view content) {
  return parseSQL(path, content);
}

}  // namespace zv::parsers
