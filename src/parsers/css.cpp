/*
 * Turns a style sheet into a manifest of named symbols, from the syntax tree when one can be had
 * and otherwise line by line with regular expressions. Both readings start from the same empty
 * manifest and keep a set of seen keys, so the first item with a key wins and later ones are
 * dropped. The comment block above an item is scanned only once the item is accepted. The readings
 * differ in their keys, hashes and imports, so their results for one sheet are not
 * interchangeable.
 */
#include "parsers/css.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/comments.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

// The line patterns, tried in this order; group 1 is the name.
struct CssPatterns {
  // The capture stops at a quote, parenthesis, semicolon or blank, so @import url("base.css");
  // gives base.css.
  RE2 import{R"re(@import\s+(?:url\()?["']?([^"');\s]+))re"};
  RE2 keyframes{R"(@keyframes\s+([A-Za-z_-][\w-]*))"};
  RE2 custom{R"(^\s*(--[A-Za-z_-][\w-]*)\s*:)"};
  // The name must start in the first column and the "{" must be on the same line. An indented rule
  // is therefore not matched, nor is a line starting with "@", which is how "@media print {" is
  // passed over.
  RE2 selector{R"(^([.#:A-Za-z\[\*][^{]*)\s*\{)"};
};

const CssPatterns& patterns() {
  // Built on the first call and never freed, so no destructor runs at exit while another thread
  // may still be matching.
  static const CssPatterns* p = new CssPatterns();
  return *p;
}

FileManifest emptyManifest(std::string_view path, std::string_view content) {
  FileManifest m;
  m.file = std::string(path);
  m.language = "css";
  m.sourceHash = hashString(content);
  return m;
}

bool isPlainAtRule(std::string_view type) {
  return type == "at_rule" || type == "media_statement" || type == "import_statement" ||
         type == "charset_statement" || type == "supports_statement" ||
         type == "namespace_statement";
}

// The text before the first "{" or ";", trimmed.
std::string_view prelude(std::string_view text) {
  // With neither character present find_first_of gives npos, and substr then keeps the whole text.
  return trimSpace(text.substr(0, text.find_first_of("{;")));
}

// Sets g1 only on a match. The view points into text, so it must not outlive the line it came
// from.
bool match1(const RE2& re, std::string_view text, std::string_view* g1) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &g)) return false;
  *g1 = std::string_view(g.data(), g.size());
  return true;
}

}  // namespace

FileManifest parseCSS(std::string_view path, std::string_view content) {
  return parseCSS(path, content, ParseLimits{});
}

FileManifest parseCSS(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  ParseOutcome pr = parseWithTimeout(grammarFor("css"), content, limits);
  // The line reader replaces the tree reading as a whole; the two are never mixed in one manifest.
  if (!pr.ok()) return parseCSSFallback(path, content);
  FileManifest m = emptyManifest(path, content);
  const auto lines = splitLines(content);
  // One set serves all kinds: after @keyframes fade has taken the key "fade", a later rule set
  // "fade { }" is dropped.
  std::unordered_set<std::string> seen;
  eachChild(pr.root(), [&](TSNode node) {
    const std::string_view t = nodeType(node);
    std::string name, key, kind;
    if (t == "rule_set") {
      TSNode sel = firstChildOfType(node, "selectors");
      // A rule set without a selectors node is named by its first child instead.
      if (ts_node_is_null(sel) && ts_node_child_count(node) > 0) sel = ts_node_child(node, 0);
      name = std::string(trimSpace(nodeText(content, sel)));
      kind = "selector";
    } else if (t == "declaration") {
      const std::string_view prop = nodeText(content, firstChildOfType(node, "property_name"));
      // An ordinary property leaves name empty and is dropped below.
      if (hasPrefix(prop, "--")) name = std::string(prop);
      kind = "variable";
    } else if (t == "keyframes_statement") {
      if (ts_node_child_count(node) > 1)
        key = std::string(trimSpace(nodeText(content, ts_node_child(node, 1))));
      if (!key.empty()) name = "@" + key;
      kind = "atrule";
    } else if (isPlainAtRule(t)) {
      name = std::string(prelude(nodeText(content, node)));
      kind = "atrule";
    }
    // An empty name means the node is of no interest or gave no usable text.
    if (name.empty()) return;
    // Only keyframes set a key of their own; for the other kinds the name serves, and it must be
    // copied before name is moved from below.
    if (key.empty()) key = name;
    if (!seen.insert(key).second) return;
    const CommentBlock cb = scanCommentBlock(lines, ts_node_start_point(node).row, "/*");
    Symbol s;
    s.name = std::move(name);
    s.kind = std::move(kind);
    s.line = startLine(node);
    s.endLine = endLine(node);
    // Hashes the key and not the body, so editing the declarations of a rule leaves its hash
    // unchanged.
    s.hash = hashString(key);
    s.tags = cb.tags;
    s.region = cb.region;
    m.symbols.push_back(std::move(s));
  });
  return m;
}

FileManifest readCSS(std::string_view path, std::string_view, std::string_view content) {
  return parseCSS(path, content);
}

FileManifest parseCSSFallback(std::string_view path, std::string_view content) {
  const CssPatterns& p = patterns();
  FileManifest m = emptyManifest(path, content);
  const auto lines = splitLines(content);
  // Holds full names, so "@keyframes fade" and the selector "fade" do not collide here, unlike in
  // the tree reading.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    std::string_view g;
    std::string name;
    const char* kind = nullptr;
    if (match1(p.import, line, &g)) {
      m.imports.emplace_back(g);
      // An import line gives no symbol, and repeated targets are all kept, since the seen check
      // comes later.
      continue;
    }
    if (match1(p.keyframes, line, &g)) {
      name = "@keyframes " + std::string(g);
      kind = "atrule";
    } else if (match1(p.custom, line, &g)) {
      name = std::string(g);
      kind = "variable";
    } else if (match1(p.selector, line, &g)) {
      name = std::string(trimSpace(g));
      kind = "selector";
    } else {
      continue;
    }
    if (name.empty() || !seen.insert(name).second) continue;
    const CommentBlock cb = scanCommentBlock(lines, i, "/*");
    Symbol s;
    s.name = name;
    s.kind = kind;
    // The index counts from 0 and lines from 1. No end line is set, as a single line does not show
    // where the item closes.
    s.line = static_cast<int64_t>(i) + 1;
    s.hash = hashString(name);
    s.tags = cb.tags;
    s.region = cb.region;
    m.symbols.push_back(std::move(s));
  }
  return m;
}

}  // namespace zv::parsers
