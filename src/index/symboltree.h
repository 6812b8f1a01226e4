// The caller and callee tree of one indexed symbol: the symbols that call it
// and the indexed symbols it calls, to a given number of levels each way,
// from the call names the parsers recorded on each symbol.
//
// The lookups are read over the files in index order (files in path order;
// in a file each top-level symbol followed by the symbols nested directly in
// it; deeper ones are not entered). They are gathered per call, and only for
// the names the tree reaches: one pass over every symbol per level of each
// side, names matched as pointers where the records share the store's
// intern pool:
//   - by name: under a symbol's name the least nested symbol of that name
//     (at equal depth code before markup, then the first in index order);
//     under its qualified name the last one in index order (never markup over
//     code); under "Owner.member" a member, when nothing else holds the key;
//   - callers: a call name -> the symbols whose calls hold it, in index order.
// Callers are found by the bare name of the symbol they call. A callee is
// the definition the call reaches from the calling symbol's file: of the
// symbols in code bearing its name (or qualified or "Owner.member" name),
// the nearest (index/callsite.h), then the least nested, then the first; a
// call that only markup or nothing bears is left out. A path set (the
// names from the root down to the node) keeps a symbol from appearing below
// itself, and a name is taken once per level of one node's children; the
// same symbol may still appear in several branches.
//
// Size: a tree of many levels grows as fan-out to the power of its depth.
// Each side is therefore built level by level, and with a node cap (maxNodes
// > 0) a side stops once it holds that many nodes: a cut side keeps every
// shallower level whole, and the result says Truncated. With no cap the tree
// is complete; the nodes and their order are the same either way, up to the
// cut.
//
// Over the store, the lookups come from the call table of the cache's
// snapshot (index/calltable.h), made with the snapshot: no pass over the
// symbols at all.
//
// Thread-safety: pure functions over records the caller keeps alive during
// the call (the store's cached records are immutable); any number may run at
// once. Over a large project a call runs its passes over the symbols on
// threads of its own (joined before it returns).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/record.h"
#include "index/store.h"

namespace zv::index {

// Nodes a side of the tree route holds at most (the flow's cap).
inline constexpr int64_t kTreeMaxNodes = 2000;

// One node. JSON: "name", "file", "line", "kind", "children" (left out when
// empty).
struct TreeNode {
  std::string Name;  // the qualified name, or the name when that is empty
  std::string File;
  int64_t Line = 0;
  std::string Kind;
  std::vector<TreeNode> Children;
  bool operator==(const TreeNode&) const = default;
};
void to_json(Json& j, const TreeNode& n);

struct TreeView {
  TreeNode Symbol;  // the root, without children
  std::vector<TreeNode> Callers;
  std::vector<TreeNode> Callees;
  bool Truncated = false;  // a side was cut at the node cap
};

// Over the store's cached files. "symbol not found: <name>" when the name is
// in neither table. maxNodes <= 0: no cap.
Result<TreeView> buildSymbolTree(Store& store, std::string_view name, int up, int down,
                                 int64_t maxNodes = 0);
// The same over given records, in the order given. parts: the passes over
// every symbol run in that many ranges on their own threads (0: one below
// 100,000 symbols, else one per usable processor up to 8); the answer is the
// same for any number.
Result<TreeView> buildSymbolTreeFrom(const std::vector<FileRecord>& files, std::string_view name,
                                     int up, int down, int64_t maxNodes = 0, size_t parts = 0);
Result<TreeView> buildSymbolTreeFrom(const RecordList& files, std::string_view name, int up,
                                     int down, int64_t maxNodes = 0, size_t parts = 0);
// The same over a snapshot of the store's cache, looked up in its call table
// (over records without one shared pool, the passes above): the same answer.
Result<TreeView> buildSymbolTreeFrom(const FlatEntries& flat, std::string_view name, int up,
                                     int down, int64_t maxNodes = 0);

}  // namespace zv::index
