// The enclosing symbol of each grep hit of the main tree: the innermost
// function, type or method of the hit's file (from the index) whose lines
// hold the hit, written into the hit's in_symbol and in_kind. Methods are
// named "<parent>.<method>"; a top-level symbol by its qualified name when
// it has one. Hits from a worktree are not annotated (the index describes
// the main tree).
//
// Thread-safety: pure functions over their arguments and the store's shared
// cache; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/grep.h"
#include "index/record.h"
#include "index/store.h"

namespace zv::web {

// One symbol's place in a file.
struct SymPos {
  int64_t line = 0;
  int64_t end = 0;  // 0 or less: unknown
  std::string name;
  std::string kind;

  bool operator==(const SymPos&) const = default;
};
// File path → positions, sorted by first line (stable).
using SymPosIndex = std::map<std::string, std::vector<SymPos>>;

SymPosIndex buildSymPosIndex(const std::vector<index::FileRecord>& records);
SymPosIndex buildSymPosIndex(const std::vector<index::CachedRecordPtr>& records);

// Fills InSymbol and InKind of every hit from the symbols the store's cache
// holds for the hit's file (each file looked up once); hits of files missing
// from the cache are left unchanged.
void enrichGrepWithSymbols(index::Store& store, std::vector<index::GrepResult>& hits);

}  // namespace zv::web
