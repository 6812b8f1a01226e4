// The grammar set: the tree-sitter grammars the readers parse with, compiled
// into the program and loaded once for the whole process, plus small helpers
// over syntax-tree nodes (bounds-checked node text, child lookup by type).
//
// Thread-safety: initLangs and grammarFor may be called from any thread; the
// grammars are written once under a once-only guard and only read afterwards.
// Node helpers are pure functions.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zv::parsers {

// Grammar names as the readers use them: "python", "javascript", "html",
// "css", "c_sharp", "rust", "c", "cpp", "java", "pascal", "php", "sql",
// "json", "yaml", "markdown" and "go".
const std::vector<std::string>& grammarNames();

// Loads the grammar set on its first call; every later call returns at once.
// Throws std::runtime_error (on every call) when a grammar has an ABI the
// runtime cannot load; the parse entry turns that into a reader fault.
void initLangs();

// The loaded grammar of that name, or nullptr for a name not in the set.
// Calls initLangs itself.
const TSLanguage* grammarFor(std::string_view name);

// The content between two byte offsets; the empty text when the span lies
// outside the content or ends before it starts. Every cut of node text goes
// through here, so no reader can read outside the content.
std::string_view sliceText(std::string_view content, uint64_t start, uint64_t end);

// A node's text: sliceText of its start and end byte offsets; empty for a
// null node.
std::string_view nodeText(std::string_view content, TSNode node);

// The content split at every "\n" (nothing else removed), so a final line
// feed gives one more, empty, line.
std::vector<std::string_view> splitLines(std::string_view content);

// The node's type name; "" for a null node.
std::string_view nodeType(TSNode node);

// A set of node type names tested by the node's symbol: made once for a
// grammar, has(n) answers whether nodeType(n) is one of the names without
// reading or comparing the name (a table entry per symbol of the grammar;
// the few symbols outside the table, ERROR among them, are compared by name).
// Immutable once made; any number of threads may test with one set.
class TypeSet {
 public:
  TypeSet(const TSLanguage* lang, std::initializer_list<std::string_view> names);
  bool has(TSNode n) const {
    if (ts_node_is_null(n)) return false;
    const TSSymbol s = ts_node_symbol(n);
    return s < bits_.size() ? bits_[s] != 0 : hasByName(n);
  }

 private:
  bool hasByName(TSNode n) const;
  std::vector<uint8_t> bits_;
  std::vector<std::string> names_;
};

// The id of a field of the grammar (0 when it has no such field); with it
// ts_node_child_by_field_id finds what childByField finds by the name.
TSFieldId fieldIdOf(const TSLanguage* lang, std::string_view field);

// The first direct child (named or anonymous), in order, whose type name is
// exactly typeName; a null node when there is none.
TSNode firstChildOfType(TSNode node, std::string_view typeName);

// The child in the given field; a null node when there is none.
TSNode childByField(TSNode node, std::string_view field);

// Every direct child (named and anonymous) in order; empty for a null node.
std::vector<TSNode> directChildren(TSNode node);

// 1-based line of the node's first and last row.
inline int64_t startLine(TSNode n) {
  return static_cast<int64_t>(ts_node_start_point(n).row) + 1;
}
inline int64_t endLine(TSNode n) {
  return static_cast<int64_t>(ts_node_end_point(n).row) + 1;
}
// The 1-based last line of a node whose text may end with its line feed
// (the grammar then ends it at column 0 of the next row): the line before
// that row for such a node, endLine otherwise.
inline int64_t lastTextLine(TSNode n) {
  const TSPoint s = ts_node_start_point(n);
  const TSPoint e = ts_node_end_point(n);
  if (e.column == 0 && e.row > s.row) return static_cast<int64_t>(e.row);
  return static_cast<int64_t>(e.row) + 1;
}

// Visits every node of the subtree rooted at `root` in pre-order (a node
// before its children, children in order) without recursion. fn(node)
// returns true to descend into the node's children, false to skip them.
// Owns a tree cursor.
struct TreeCursor {
  explicit TreeCursor(TSNode n) : c(ts_tree_cursor_new(n)) {}
  ~TreeCursor() { ts_tree_cursor_delete(&c); }
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  TSTreeCursor c;
};

template <class Fn>
void walkPreorder(TSNode root, Fn&& fn) {
  if (ts_node_is_null(root)) return;
  TreeCursor cur(root);
  bool descend = fn(ts_tree_cursor_current_node(&cur.c));
  uint32_t depth = 0;
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&cur.c)) {
      depth++;
    } else {
      // Next sibling, or climb until one exists; stop back at the root.
      for (;;) {
        if (depth == 0) return;
        if (ts_tree_cursor_goto_next_sibling(&cur.c)) break;
        ts_tree_cursor_goto_parent(&cur.c);
        depth--;
      }
    }
    descend = fn(ts_tree_cursor_current_node(&cur.c));
  }
}

// Calls fn(child) for every direct child (named or anonymous) of the node, in
// order, through a tree cursor (no per-index lookups).
template <class Fn>
void eachChild(TSNode node, Fn&& fn) {
  if (ts_node_is_null(node)) return;
  TreeCursor cur(node);
  if (!ts_tree_cursor_goto_first_child(&cur.c)) return;
  do {
    fn(ts_tree_cursor_current_node(&cur.c));
  } while (ts_tree_cursor_goto_next_sibling(&cur.c));
}

}  // namespace zv::parsers
