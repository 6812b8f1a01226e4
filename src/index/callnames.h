// The call names of a snapshot: every distinct interned call text that the
// snapshot's search entries hold (CachedRecord::callIds), once, lower-cased
// in one block of text. A search entry keeps its calls as the interned
// handles' numbers only, not as text: a query term is looked for once in
// this table (markCallNames), which marks the numbers of the names that
// hold it, and an entry's calls hold the term exactly when one of its
// numbers is marked. The table is far smaller than the calls it stands for:
// names repeat across the entries and the files of a project.
//
// A snapshot made from the one before it (after a write) makes its table
// from the one before too (updateCallNames): the names of the records that
// came are added, those of the records that went are kept. A larger table
// marks the same calls of every record, so the answers are the same; it is
// made from scratch again once it has grown by a quarter.
//
// Thread-safety: a table is immutable once built and read from any thread; a
// CallMarks is one reader's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::index {

class InternPool;
struct CachedRecord;

struct CallNames {
  // The numbers (IStr::number) of the names, ascending; names[i]'s lower
  // case is text[at[i], at[i + 1] - 1) (each followed by a NUL byte).
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> at;
  std::string text;
  // Tells the tables apart for readers that keep marks between queries
  // (tables of the same numbers may share one).
  uint64_t serial = 0;
  // The pool the calls of every record of the table are interned in (null:
  // their pools differ, or there are no records). A pool only grows while
  // it lives, so while the table's records hold it each number keeps the
  // text the table holds for it.
  const InternPool* pool = nullptr;
  // How many names the last build from scratch found.
  size_t builtWith = 0;

  bool empty() const { return numbers.empty(); }
};

CallNames buildCallNames(const std::vector<std::shared_ptr<const CachedRecord>>& records);

// The table of a snapshot made from `previous`, the table of the snapshot
// before it, and `added`, the records of the new snapshot that the one
// before did not hold. Made from scratch over `records` (the new snapshot's)
// when the previous table's records do not share one pool with the added
// ones, or when the kept table would have grown by a quarter.
CallNames updateCallNames(const CallNames& previous,
                          const std::vector<std::shared_ptr<const CachedRecord>>& records,
                          const std::vector<const CachedRecord*>& added);

// The numbers of the call names that hold one lower-case term, as bits from
// the smallest number of the table.
struct CallMarks {
  uint32_t low = 0;
  std::vector<uint64_t> bits;
  bool any = false;

  bool holds(uint32_t number) const {
    const uint32_t d = number - low;
    return number >= low && d / 64 < bits.size() && ((bits[d / 64] >> (d % 64)) & 1);
  }
};

// Marks the names of `names` whose lower case holds `term` (the empty term
// is held by every name).
void markCallNames(const CallNames& names, std::string_view term, CallMarks& out);

}  // namespace zv::index
