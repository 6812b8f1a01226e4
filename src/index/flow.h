// The call flow of a symbol: the tree of what it calls, as far as the index
// knows, down to a maximum depth. A call is expanded when the index holds a
// symbol of that name in code, marked external when it does not (a heading
// or key of that name is never a target), and marked as a cycle when it
// repeats a call being expanded on the path from the root. Of several
// definitions of a call (members included) the nearest to the calling
// symbol's file is taken (index/callsite.h), then the shallowest. Every node
// of a symbol names its file (a member's is its record's).
// The root is found by its exact name or qualified name (at equal depth code
// before markup), else by a name that begins with the given one, else by one
// that contains it (case ignored; the first such name in byte order).
//
// Size: a tree grows as fan-out to the power of depth, so it is cut at
// kFlowMaxNodes nodes. It is built level by level, so a cut tree keeps every
// shallower level whole; the calls left out are counted on the root
// (`Omitted`, `Truncated`), the text ends with a line that says how many, and
// the JSON root carries "truncated": true.
//
// Text form:
//   === flow: main ===
//   intent: ...
//   (blank)
//   ◆ main  [domain]  cmd/main.go:10  — intent
//      ├─ parse  util.go:3
//      │  └─ ⊙ Atoi  [extern]
//      └─ ↺ main  (cycle)
//
// Thread-safety: buildFlow reads only the store's shared search entries; its
// name map and tree belong to one call, so calls may run at once.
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

// Nodes of one flow tree at most (the root included).
inline constexpr int64_t kFlowMaxNodes = 2000;
// Depth the flow command and the flow endpoint use unless told otherwise.
inline constexpr int kFlowDefaultDepth = 5;

struct FlowNode {
  std::string Symbol;  // the symbol's name, or the call as written (cycle, extern)
  std::string Kind;
  std::string Domain;
  std::string File;
  int64_t Line = 0;
  std::string Intent;
  bool Extern = false;  // the call names no indexed symbol
  bool Cycle = false;   // the call repeats one on the path from the root
  std::vector<FlowNode> Children;
  // Root only: the tree was cut at kFlowMaxNodes; how many calls were left out.
  bool Truncated = false;
  int64_t Omitted = 0;
  int64_t NodeLimit = 0;
};

// The tree of `name` down to maxDepth (0 or below: the root alone), or
// "symbol not found: <name>". `maxNodes` is the cap (tests pass smaller ones).
Result<FlowNode> buildFlow(Store& store, std::string_view name, int maxDepth,
                           int64_t maxNodes = kFlowMaxNodes);
std::string renderFlow(const FlowNode& root);
// JSON with the field names as keys, every key present ("Children" null when
// empty); the root of a cut tree adds "truncated": true.
Json flowToJson(const FlowNode& root);

}  // namespace zv::index
