// The name index of a snapshot of search entries: the lower-case names of the
// entries as dense numbers, and for each entry the numbers of its calls that
// name some entry (a call that names none cannot raise a candidate). An
// answer marks a strong hit's calls in a bit set of names, and a candidate is
// called when its name's bit is set: the same as matching the lower-cased
// call texts against the names.
//
// Thread-safety: built once with the snapshot it describes, immutable after;
// any number of readers.
#pragma once

#include <cstdint>
#include <vector>

#include "index/record.h"

namespace zv::index {

struct NameIndex {
  std::vector<uint32_t> nameOf;   // per flat position
  std::vector<uint32_t> callsAt;  // per flat position (and the end): its first call
  std::vector<uint32_t> calls;
  uint32_t names = 0;
};

// The name index of entries in their flat order.
NameIndex buildNameIndex(const std::vector<const SymEntry*>& entries);

}  // namespace zv::index
