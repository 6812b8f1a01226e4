/*
 * Parses Pascal text with the tree-sitter grammar and turns the tree into one manifest. The walk
 * in parsePascal takes nodes off an explicit stack: type, routine and uses nodes are consumed
 * where they are met, and other nodes only push their children. Headings of top-level routines and
 * of members both go through routineSymbol, which builds name, kind, parameters and hash from the
 * heading node alone. The set that drops repeated routines lives for one call and relies on nodes
 * being visited in source order.
 */
#include "parsers/pascal.h"

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// Joins the name parts that stand before the parameter list or the result type. Stopping at either
// keeps parameter and result type identifiers out of the name; `procedure TShape.Draw;` gives
// TShape.Draw.
std::string routineName(TSNode heading, std::string_view content) {
  std::string name;
  for (TSNode c : directChildren(heading)) {
    const std::string_view t = nodeType(c);
    if (t == "declArgs" || t == ":") break;
    if (t == "identifier" || t == "genericDot" || t == "genericTpl") name += nodeText(content, c);
  }
  return name;
}

// Decides by the first keyword child found; a heading with none of the four counts as a function.
const char* routineKind(TSNode heading) {
  for (TSNode c : directChildren(heading)) {
    const std::string_view t = nodeType(c);
    if (t == "kFunction") return "function";
    if (t == "kProcedure") return "procedure";
    if (t == "kDestructor") return "destructor";
    if (t == "kConstructor") return "constructor";
  }
  return "function";
}

// Gives one entry per declaration group, not per parameter: `const A, B: Integer; var Items` gives
// "const A, B" and "var Items". The modifier stays and the type after the colon goes.
std::vector<std::string> routineParams(TSNode heading, std::string_view content) {
  std::vector<std::string> out;
  for (TSNode arg : directChildren(firstChildOfType(heading, "declArgs"))) {
    if (nodeType(arg) != "declArg") continue;
    std::string_view t = nodeText(content, arg);
    const size_t colon = t.find(':');
    // An untyped group has no colon and is kept whole. A colon at position 0 is not cut at, since
    // nothing would be left of the text.
    if (colon != std::string_view::npos && colon > 0) t = t.substr(0, colon);
    out.emplace_back(trimSpace(t));
  }
  return out;
}

// A routine heading as a symbol (no tags); an empty name when it has none.
Symbol routineSymbol(TSNode heading, std::string_view content) {
  Symbol s;
  s.name = routineName(heading, content);
  s.kind = routineKind(heading);
  s.line = startLine(heading);
  s.endLine = endLine(heading);
  s.params = routineParams(heading, content);
  // Only the heading is hashed, so an edit to the routine's body leaves the symbol's hash as it
  // was.
  s.hash = hashString(nodeText(content, heading));
  return s;
}

// The kind a type definition node gives, or nullptr. The grammar writes a
// record as a declClass whose keyword child is kRecord.
const char* definitionKind(TSNode def) {
  const std::string_view t = nodeType(def);
  if (t == "declEnum") return "enum";
  if (t == "declIntf") return "interface";
  if (t == "declClass")
    return ts_node_is_null(firstChildOfType(def, "kRecord")) ? "class" : "record";
  // Helpers have no kind of their own and are reported as classes.
  if (t == "declHelper") return "class";
  if (t == "declRecord") return "record";
  return nullptr;
}

}  // namespace

FileManifest parsePascal(std::string_view path, std::string_view content) {
  return parsePascal(path, content, ParseLimits{});
}

// The language argument is ignored; the manifest's language is set to "pascal" either way.
FileManifest readPascal(std::string_view path, std::string_view, std::string_view content) {
  return parsePascal(path, content);
}

FileManifest parsePascal(std::string_view path, std::string_view content,
                         const ParseLimits& limits) {
  initLangs();
  FileManifest m;
  m.file = std::string(path);
  m.language = "pascal";
  // File, language and hash are filled in before the parse, so the early return below still hands
  // back a manifest that identifies its source.
  m.sourceHash = hashString(content);
  ParseOutcome pr = parseWithTimeout(grammarFor("pascal"), content, limits);
  if (!pr.ok()) return m;
  const auto lines = splitLines(content);
  std::unordered_set<std::string> seen;  // top-level routine names, lower case
  // `heading` gives the symbol its text and lines, while `tagged` gives the row above which the
  // comment block is sought. The first routine with a name wins: after `Area`, a later `AREA` also
  // lowers to "area" and is dropped. The key is the name without parameters, so overloads share
  // one entry.
  auto topLevel = [&](TSNode heading, TSNode tagged) {
    Symbol s = routineSymbol(heading, content);
    if (s.name.empty() || !seen.insert(toLower(s.name)).second) return;
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(tagged).row, "//");
    s.tags = cb.tags;
    s.region = cb.region;
    m.symbols.push_back(std::move(s));
  };

  std::vector<TSNode> stack{pr.root()};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_null(node) || ts_node_is_missing(node)) continue;
    const std::string_view t = nodeType(node);
    // Only the heading of a routine with a body is used. The body is never pushed, so routines
    // nested in it give no symbols.
    if (t == "defProc") {
      TSNode heading = firstChildOfType(node, "declProc");
      if (!ts_node_is_null(heading)) topLevel(heading, node);
    } else if (t == "declProc") {
      // Reached for headings outside a type, since the branch for declType does not push its
      // children.
      topLevel(node, node);
    } else if (t == "declType") {
      TSNode name = firstChildOfType(node, "identifier");
      if (ts_node_is_null(name)) continue;
      // Stays "type" when no child is a known definition, as for `TIntArray = array of Integer`.
      const char* kind = "type";
      TSNode def{};
      // Keeps the last definition that matches. For an enum `def` is left null, which skips the
      // search for methods below.
      auto consider = [&](TSNode c) {
        if (const char* k = definitionKind(c)) {
          kind = k;
          def = std::string_view(k) == "enum" ? TSNode{} : c;
        }
      };
      for (TSNode c : directChildren(node)) {
        consider(c);
        // Enums, arrays and sets sit one level down, under the "type" child.
        if (nodeType(c) == "type") {
          for (TSNode cc : directChildren(c))
            consider(cc);
        }
      }
      const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(node).row, "//");
      Symbol s;
      s.name = std::string(nodeText(content, name));
      s.kind = kind;
      s.line = startLine(node);
      s.endLine = endLine(node);
      s.hash = hashString(nodeText(content, node));
      s.tags = cb.tags;
      s.region = cb.region;
      if (!ts_node_is_null(def)) {
        // Returning true goes on into a node's children, so routines at any depth in the
        // definition are found, those of nested types included. Returning false only skips the
        // inside of a heading; its siblings are still visited.
        walkPreorder(def, [&](TSNode n) {
          if (nodeType(n) != "declProc") return true;
          Symbol r = routineSymbol(n, content);
          if (!r.name.empty()) s.methods.push_back(std::move(r));
          return false;
        });
      }
      m.symbols.push_back(std::move(s));
    } else if (t == "declUses") {
      // Names are appended clause by clause without removing repeats.
      for (TSNode c : directChildren(node)) {
        if (nodeType(c) == "moduleName") m.imports.emplace_back(nodeText(content, c));
      }
    } else {
      const std::vector<TSNode> kids = directChildren(node);
      // Children are pushed last to first so that they pop in source order. The check for repeated
      // routines needs this: the declaration has to be met before its implementation.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it)
        stack.push_back(*it);
    }
  }
  return m;
}

}  // namespace zv::parsers
