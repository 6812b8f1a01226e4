// What a query matches besides symbols: indexed files named like the query,
// and the code-map entries as the code read side sees them (the code-map
// store itself belongs to a higher area and is reached through the transports'
// services).
//
// Thread-safety: safe from any thread; the lower-cased names of the cached file
// lists are immutable snapshots swapped in whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"

namespace zv::index {

// A code map as the search reads it.
struct CodeMapEntry {
  std::string ID;
  std::string Key;  // begins with "$"
  std::string Label;
  std::string Status;  // "done" when usable
  std::vector<std::string> Files;
  std::vector<std::string> Symbols;
  std::string CreatedAt;
  bool Retracted = false;
  // What matching reads besides the fields above.
  std::vector<std::string> Keywords;
  std::string Summary;
  bool Disabled = false;
};

// The query's terms for file-name matching.
std::vector<std::string> queryTerms(std::string_view query);
struct QueryFileHit {
  std::string Path;
  int64_t Symbols = 0;
};
// At most 20 files whose names look like the query, best first.
std::vector<QueryFileHit> queryFileMatches(const RecordList& files, std::string_view query);
// The same answer over a cached file list: its lower-cased base names are
// made once per list (the few lists asked last are kept) instead of per call.
std::vector<QueryFileHit> queryFileMatches(const RecordListPtr& files, std::string_view query);
// Makes the lower-cased base names of a cached file list ahead of the first
// query over it (the end of a full run, the watcher's start), so that query
// does not pay for them.
void prepareQueryFileMatches(const RecordListPtr& files);
std::string renderQueryFiles(const std::vector<QueryFileHit>& hits);

}  // namespace zv::index
