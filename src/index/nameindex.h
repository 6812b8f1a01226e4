// The name index of a snapshot of search entries: the lower-case names of the
// entries as dense numbers, and for each entry the numbers of its calls that
// name some entry (a call that names none cannot raise a candidate). An
// answer marks a strong hit's calls in a bit set of names, and a candidate is
// called when its name's bit is set: the same as matching the lower-cased
// call texts against the names. The index also finds the entries of a name
// (its number, then the positions holding it).
//
// A snapshot made after a write is indexed from the one before it: the
// entries of unchanged records keep their numbers and calls, and only the
// entries that came or went are looked at (plus the calls elsewhere that name
// a name new to the snapshot). The result describes the new entries exactly
// as a build from scratch does, up to how the names are numbered.
//
// The record filter of a snapshot says which records may hold a text at all,
// without reading the records: for each pair class of adjacent bytes
// (searchPairIndex) a row with one bit per record, set when one of the
// record's search blocks holds the pair (every bit of a record that keeps no
// pair bits). A text of two bytes or more can occur only in the records whose
// bits are set in the rows of all its pairs, so a search reads a few rows of
// bits and then only the records left. It also keeps each record's first flat
// position, which a search needs for the records it passes over.
//
// Thread-safety: built once with the snapshot it describes, immutable after;
// any number of readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "index/record.h"

namespace zv::index {

struct NameIndex {
  std::vector<uint32_t> nameOf;   // per flat position
  std::vector<uint32_t> callsAt;  // per flat position (and the end): its first call
  std::vector<uint32_t> calls;
  uint32_t names = 0;
  // The flat positions of each name in ascending order: those of name n are
  // byName[nameAt[n]] up to byName[nameAt[n + 1]].
  std::vector<uint32_t> nameAt;
  std::vector<uint32_t> byName;
  // The distinct names by their kept hashes (open addressing, a power of two
  // long; the texts are compared where the hashes agree) and, per number, an
  // entry of the snapshot holding that name.
  struct Slot {
    uint32_t hash;
    uint32_t id;  // name number + 1; 0: empty
  };
  std::vector<Slot> slots;
  std::vector<const SymEntry*> holder;

  static constexpr uint32_t kNone = 0xffffffffu;
  // The number of a lower-case name (kNone when no entry holds it).
  uint32_t find(std::string_view lower, uint32_t hash) const;
};

// The name index of entries in their flat order. The calls are looked up in
// `callParts` parts on as many threads (0: as the number of entries calls
// for, one part below 65,536); the index is the same for any number.
NameIndex buildNameIndex(const std::vector<const SymEntry*>& entries, size_t callParts = 0);

// A run of entries of the new flat order taken unchanged from the old one:
// `count` entries at new position `to` that were at old position `from`.
// Every entry of the new order outside the runs is new; every entry of the
// old order outside them is gone.
struct KeptRun {
  uint32_t to = 0, from = 0, count = 0;
};

// The name index of `entries` from that of `oldEntries` (`old`), given the
// runs they share (in ascending order of both positions). Falls back to a
// build from scratch when that is cheaper.
NameIndex updateNameIndex(const NameIndex& old, const std::vector<const SymEntry*>& oldEntries,
                          const std::vector<const SymEntry*>& entries,
                          const std::vector<KeptRun>& kept);

// See the head of this file.
struct RecordFilter {
  static constexpr size_t kRows = kPairWords * 64;  // one per pair class
  std::vector<uint32_t> firstAt;  // per record and the end: its first flat position
  size_t words = 0;               // the words of one row
  std::vector<uint64_t> rows;     // kRows rows of `words` words each

  size_t records() const { return firstAt.empty() ? 0 : firstAt.size() - 1; }
  const uint64_t* row(uint32_t pair) const { return rows.data() + pair * words; }
};

// The filter of records in their flat order. Built in parts of 64 records on
// up to `threads` threads (0: as many as the records call for); the filter is
// the same for any number.
RecordFilter buildRecordFilter(const std::vector<CachedRecordPtr>& records, size_t threads = 0);
// The filter of `records` from that of `oldRecords` (`old`): when both lists
// hold the same paths in the same order and few records were replaced, only
// the columns of those are made again; otherwise a build from scratch. Equal
// to buildRecordFilter(records) either way.
RecordFilter updateRecordFilter(const RecordFilter& old,
                                const std::vector<CachedRecordPtr>& oldRecords,
                                const std::vector<CachedRecordPtr>& records);

}  // namespace zv::index
