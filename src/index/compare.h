// Code comparison: do two regions of code hold the same set of items? Each
// side is a region of a project file, named by a symbol of the index or by a
// file and a line range (at most 600 lines); an item is the text the first
// capture group of a pattern matches on one line, by default the contents of
// a double-quoted string literal. renderCompare answers a plain-text report
// that opens with "=== code_compare ===" and ends with a one-line verdict;
// every problem is reported inside the text ("ERROR: ...", "ERROR (side a):
// ...", "ERROR (side b): ...").
//
// Patterns are RE2. A line that is not valid UTF-8 is matched with each
// invalid byte read as U+FFFD. Matches never span lines; after an empty match
// the search moves on by one character, and no empty match is taken right
// after the end of the previous match.
//
// Reads: each side reads its own file, inside the project root once links are
// resolved, only when it is a regular file (opened without blocking). The
// file is streamed: lines before the region are counted and dropped, and the
// read stops once the region's last line is in, so a huge file costs no
// memory; a region above 32 MiB is refused. "\r\n" reads as "\n".
//
// Thread-safety: pure functions over the store's immutable cached records and
// the caller's own objects; any number may run at once.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/store.h"

namespace zv::index {

// Regions longer than this are cut.
inline constexpr int64_t kCompareMaxLines = 600;

// One side: a symbol name, or a file with a first and a last line (1-based,
// inclusive; 0 when absent). A symbol wins over the file and lines.
struct CompareSide {
  std::string symbol;
  std::string file;
  int64_t from = 0;
  int64_t to = 0;
};

struct CompareRegion {
  std::vector<std::string> lines;
  std::string label;
  int64_t firstLine = 0;
};

// Item text -> the line numbers (absolute, in the order met) it was captured at.
using CompareItems = std::map<std::string, std::vector<int64_t>>;

struct CompareDiff {
  std::vector<std::string> onlyA;  // byte order
  std::vector<std::string> onlyB;  // byte order
  int64_t shared = 0;
};

// The default item pattern: the contents of a double-quoted string literal.
inline constexpr std::string_view kCompareDefaultPattern = R"re("((?:[^"\\]|\\.)*)")re";

// The comparison report of two sides; a blank pattern means the default.
std::string renderCompare(const std::string& root, Store* store, const CompareSide& a,
                          const CompareSide& b, std::string_view pattern);

// The lines, label and first line number of one side, or the error text.
Result<CompareRegion> resolveCompareRegion(const std::string& root, Store* store,
                                           const CompareSide& side);

CompareItems extractCompareItems(const std::vector<std::string>& lines, int64_t firstLine,
                                 const RE2& pattern);

CompareDiff compareItemSets(const CompareItems& a, const CompareItems& b);

}  // namespace zv::index
