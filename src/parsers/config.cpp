/*
 * Turns the top-level keys of JSON or YAML text into symbols. Both readers fill in path, language
 * and content hash before they touch the parser, so an early return still hands back a manifest
 * tied to its source. Each then picks one container node from the tree, visits its children and
 * passes every accepted pair through keySymbol. They differ in how they find the container and how
 * they shorten values, and YAML must also pass a depth check on the raw text before its grammar
 * runs.
 */
#include "parsers/config.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

FileManifest emptyManifest(std::string_view path, std::string_view language,
                           std::string_view content) {
  FileManifest m;
  m.file = std::string(path);
  m.language = std::string(language);
  m.sourceHash = hashString(content);
  return m;
}

// Lines and hash cover the whole pair, not just the key. An edit deep inside a nested value
// therefore changes the hash of its top-level key, even when the hint stays the same.
Symbol keySymbol(std::string name, TSNode pair, std::string hint, std::string_view content) {
  Symbol s;
  s.name = std::move(name);
  s.kind = "key";
  s.line = startLine(pair);
  s.endLine = lastTextLine(pair);
  s.valueHint = std::move(hint);
  s.hash = hashString(nodeText(content, pair));
  return s;
}

// Strips every quote at either end, so the key "" becomes an empty name. Escapes inside are left
// as written.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

// The first node of the given type in pre-order, no deeper than maxDepth
// levels below the root (the root is level 0).
TSNode findShallow(TSNode root, std::string_view type, uint32_t maxDepth) {
  TSNode found{};
  bool done = false;
  uint32_t depth = 0;
  TreeCursor cur(root);
  // Pre-order with the cursor, keeping track of the level.
  for (;;) {
    const TSNode n = ts_tree_cursor_current_node(&cur.c);
    if (nodeType(n) == type) {
      found = n;
      done = true;
    }
    if (done) break;
    // The depth test comes first and short-circuits the cursor move: with maxDepth 4, nodes on
    // level 4 are compared but their children are never entered.
    if (depth < maxDepth && ts_tree_cursor_goto_first_child(&cur.c)) {
      depth++;
      continue;
    }
    // Climbs until some ancestor has a next sibling. depth must fall with each step up, because
    // reaching 0 here is what ends the search; found is then still a null node.
    for (;;) {
      if (depth == 0) return found;
      if (ts_tree_cursor_goto_next_sibling(&cur.c)) break;
      ts_tree_cursor_goto_parent(&cur.c);
      depth--;
    }
  }
  return found;
}

}  // namespace

// Counts characters, not real levels, so it may overshoot: "- - a: 1" has a prefix of four
// characters and gives 5, and the colon after "a" no longer counts.
size_t yamlNestingBound(std::string_view content) {
  size_t worst = 0, run = 0;
  bool prefix = true;
  for (const char c : content) {
    if (c == '\n') {
      worst = std::max(worst, run);
      run = 0;
      prefix = true;
    } else if (prefix && (c == ' ' || c == '\t' || c == '-' || c == '?' || c == ':')) {
      run++;
    } else {
      prefix = false;
    }
  }
  // The last line may have no newline, so its run is compared here. Empty content gives 1.
  return std::max(worst, run) + 1;
}

std::string configHint(std::string_view value) {
  // Exactly 40 bytes pass unchanged; 41 bytes become 40 plus the three bytes of the ellipsis.
  if (value.size() <= kConfigHintBytes) return std::string(value);
  std::string out(value.substr(0, kConfigHintBytes));
  out += kEllipsis;
  return out;
}

FileManifest parseJSON(std::string_view path, std::string_view content) {
  return parseJSON(path, content, ParseLimits{});
}

FileManifest parseJSON(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m = emptyManifest(path, "json", content);
  ParseOutcome pr = parseWithTimeout(grammarFor("json"), content, limits);
  if (!pr.ok()) return m;
  const TSNode object = firstChildOfType(pr.root(), "object");
  eachChild(object, [&](TSNode pair) {
    if (nodeType(pair) != "pair") return;
    TSNode key = childByField(pair, "key");
    if (ts_node_is_null(key)) key = firstChildOfType(pair, "string");
    if (ts_node_is_null(key)) return;
    const TSNode value = childByField(pair, "value");
    std::string hint;
    if (!ts_node_is_null(value)) {
      const std::string_view vt = nodeType(value);
      if (vt == "object") {
        hint = "{" + std::string(kEllipsis) + "}";
      } else if (vt == "array") {
        hint = "[" + std::string(kEllipsis) + "]";
      } else {
        hint = configHint(nodeText(content, value));
      }
    }
    // Names are not checked against earlier ones, so a repeated key gives one symbol per
    // occurrence, in document order.
    m.symbols.push_back(
        keySymbol(std::string(trimQuotes(nodeText(content, key))), pair, std::move(hint), content));
  });
  return m;
}

FileManifest parseYAML(std::string_view path, std::string_view content) {
  return parseYAML(path, content, ParseLimits{});
}

FileManifest parseYAML(std::string_view path, std::string_view content, const ParseLimits& limits) {
  initLangs();
  FileManifest m = emptyManifest(path, "yaml", content);
  // Has to stand before the parse, since the parse itself is what deep nesting breaks. A bound of
  // 200 is still parsed, 201 is not.
  if (yamlNestingBound(content) > kYamlMaxNesting) return m;
  ParseOutcome pr = parseWithTimeout(grammarFor("yaml"), content, limits);
  if (!pr.ok()) return m;
  const TSNode mapping = findShallow(pr.root(), "block_mapping", 4);
  eachChild(mapping, [&](TSNode pair) {
    if (nodeType(pair) != "block_mapping_pair") return;
    TSNode key = childByField(pair, "key");
    if (ts_node_is_null(key) && ts_node_child_count(pair) > 0) key = ts_node_child(pair, 0);
    if (ts_node_is_null(key)) return;
    std::string name(trimSpace(nodeText(content, key)));
    // Unlike JSON, where an empty key is kept, a pair whose key text is blank gives no symbol.
    if (name.empty()) return;
    const TSNode value = childByField(pair, "value");
    std::string hint;
    if (!ts_node_is_null(value)) {
      const std::string_view v = trimSpace(nodeText(content, value));
      // The value is trimmed first, so only a line break within it reduces the hint to the bare
      // ellipsis.
      hint = v.find_first_of("\r\n") != std::string_view::npos ? std::string(kEllipsis)
                                                               : configHint(v);
    }
    m.symbols.push_back(keySymbol(std::move(name), pair, std::move(hint), content));
  });
  return m;
}

FileManifest readJSON(std::string_view path, std::string_view, std::string_view content) {
  return parseJSON(path, content);
}

FileManifest readYAML(std::string_view path, std::string_view, std::string_view content) {
  return parseYAML(path, content);
}

}  // namespace zv::parsers
