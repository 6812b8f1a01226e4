/*
 * Turns the symbols of a snapshot's records into flat lookup arrays in two passes over the same
 * numbering: the first collects names and counts, the second writes symbol numbers at offsets
 * computed from those counts. Records are split into contiguous parts that threads fill
 * separately, and the layout makes the result the same for any number of parts. The slot at the
 * end of the chain builds the table under its mutex on first request and then hands out the same
 * one. Readers find a name by binary search over the sorted keys, or a hash range in the packed
 * lists.
 */
#include "index/calltable.h"

#include <algorithm>
#include <functional>

#include "index/readahead.h"
#include "platform/machine.h"

namespace zv::index {
namespace {

// Records from which the table is made in parts on several threads, and the
// most parts.
constexpr size_t kTableParallelFrom = 2048;
constexpr size_t kTableParts = 8;

// A key's place in the sorted keys, for the build's many lookups: open
// addressing, twice as many slots as keys. Keys are never 0.
class KeySlots {
 public:
  // The keys must be distinct and nonzero, since 0 marks an empty slot. At least half of the slots
  // stay empty, so every probe ends: 9 keys need 18 slots, which gives a capacity of 32. The
  // capacity has to be a power of two for the mask to work.
  explicit KeySlots(const std::vector<uintptr_t>& keys) {
    size_t cap = 16;
    while (cap < keys.size() * 2)
      cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{0, 0});
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t at = spread(keys[i]) & mask_;
      while (slots_[at].key != 0)
        at = (at + 1) & mask_;
      slots_[at] = Slot{keys[i], static_cast<uint32_t>(i)};
    }
  }
  uint32_t find(uintptr_t key) const {
    for (size_t at = spread(key) & mask_; slots_[at].key != 0; at = (at + 1) & mask_)
      if (slots_[at].key == key) return slots_[at].id;
    return CallTable::kNone;
  }

 private:
  struct Slot {
    uintptr_t key;
    uint32_t id;
  };
  // Takes the upper half of the 64-bit product, which the key's low and middle bits all influence,
  // because the mask then keeps only the lowest bits of the result.
  static size_t spread(uintptr_t k) {
    return static_cast<size_t>((static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  size_t mask_ = 0;
  std::vector<Slot> slots_;
};

// Sorted runs joined into one sorted list.
std::vector<uint64_t> joinSorted(std::vector<std::vector<uint64_t>>& runs) {
  std::vector<uint64_t> out;
  size_t total = 0;
  for (const auto& r : runs)
    total += r.size();
  out.reserve(total);
  std::vector<size_t> ends;
  for (auto& r : runs) {
    out.insert(out.end(), r.begin(), r.end());
    ends.push_back(out.size());
    // The swap releases the run's memory at once, so the copies and the runs are not all held
    // together.
    std::vector<uint64_t>().swap(r);
  }
  // Neighbouring runs merged pairwise until one is left.
  while (ends.size() > 1) {
    std::vector<size_t> next;
    size_t begin = 0;
    // Each round halves the number of runs and carries an odd last one over unmerged: 5 runs
    // become 3, then 2, then 1.
    for (size_t i = 0; i < ends.size(); i += 2) {
      if (i + 1 < ends.size()) {
        std::inplace_merge(out.begin() + static_cast<ptrdiff_t>(begin),
                           out.begin() + static_cast<ptrdiff_t>(ends[i]),
                           out.begin() + static_cast<ptrdiff_t>(ends[i + 1]));
        next.push_back(ends[i + 1]);
      } else {
        next.push_back(ends[i]);
      }
      begin = next.back();
    }
    ends = std::move(next);
  }
  return out;
}

}  // namespace

uint32_t CallTable::qualHash(std::string_view qualified) {
  return searchTextHash(qualified);
}

// The two keys are mixed with different constants, so swapping owner and member gives a different
// hash in general. Equal hashes do not prove equal names.
uint32_t CallTable::memberHash(uintptr_t ownerKey, uintptr_t leafKey) {
  const uint64_t h =
      static_cast<uint64_t>(ownerKey) * 0x9E3779B97F4A7C15ull ^
      (static_cast<uint64_t>(leafKey) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(h >> 32);
}

uint32_t CallTable::find(uintptr_t key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it == keys.end() || *it != key ? kNone : static_cast<uint32_t>(it - keys.begin());
}

// Entries hold the hash in the upper 32 bits, so those of one hash lie together between
// hash:00000000 and hash:ffffffff. The span points into the list and is valid only while the list
// is unchanged.
std::span<const uint64_t> CallTable::hashed(const std::vector<uint64_t>& list, uint32_t hash) {
  const uint64_t lo = static_cast<uint64_t>(hash) << 32, hi = lo | 0xffffffffull;
  auto b = std::lower_bound(list.begin(), list.end(), lo);
  auto e = std::upper_bound(b, list.end(), hi);
  return {list.data() + (b - list.begin()), static_cast<size_t>(e - b)};
}

size_t CallTable::bytes() const {
  auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return sizeof(*this) + of(symAt) + of(keys) + of(namedAt) + of(named) + of(callerAt) +
         of(callers) + of(quals) + of(members);
}

CallTableSlot& CallTableSlot::operator=(const CallTableSlot& o) {
  if (this == &o) return *this;
  // Taken before this slot's lock, so two slots assigned to each other on two threads never hold
  // one mutex while waiting for the other.
  std::shared_ptr<const CallTable> t = o.peek();
  std::lock_guard<std::mutex> lock(mu_);
  table_ = std::move(t);
  return *this;
}

// The records are read only when no table exists yet; later calls ignore the argument.
const CallTable& CallTableSlot::get(const std::vector<CachedRecordPtr>& records) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!table_) table_ = std::make_shared<const CallTable>(buildCallTable(records));
  return *table_;
}

std::shared_ptr<const CallTable> CallTableSlot::peek() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_;
}

CallTable buildCallTable(const std::vector<CachedRecordPtr>& records, size_t threads) {
  CallTable t;
  const size_t n = records.size();
  const InternPool* pool = n == 0 ? nullptr : records.front()->pool.get();
  // Once a mismatch sets the pool to null it stays null, so a single differing record leaves the
  // table unbuilt. An empty record list still counts as built.
  for (const CachedRecordPtr& r : records)
    if (r->pool.get() != pool) pool = nullptr;
  if (pool == nullptr && n > 0) return t;
  t.built = true;
  t.pool = pool;
  size_t parts = threads;
  if (parts == 0)
    parts = n < kTableParallelFrom ? 1 : std::min(platform::usableProcessors(), kTableParts);
  parts = std::max<size_t>(1, std::min(parts, n));
  // Parts are contiguous and cover every record once: 10 records in 3 parts start at 0, 3 and 6,
  // ending at 10.
  auto from = [&](size_t p) { return n * p / parts; };
  auto inParts = [&](const std::function<void(size_t)>& fn) {
    if (parts <= 1) {
      fn(0);
    } else {
      parallelFor(parts, parts, fn);
    }
  };
  using Key = uintptr_t;
  auto keyOf = [](IStr s) { return CallTable::keyOf(s); };

  // The symbols of each record and the distinct names of each part.
  t.symAt.assign(n + 1, 0);
  std::vector<std::vector<Key>> names(parts);
  inParts([&](size_t p) {
    std::vector<Key>& out = names[p];
    for (size_t r = from(p); r < from(p + 1); ++r) {
      size_t count = 0;
      for (const CachedSymbol& top : records[r]->Symbols) {
        count += 1 + top.methods.size();
        out.push_back(keyOf(top.name));
        for (const CachedSymbol& m : top.methods)
          out.push_back(keyOf(m.name));
      }
      // Each record writes its own element, so the parts need no lock. The count is stored one
      // place up, ready for the running sum: counts 3, 1, 2 become 0, 3, 4, 6.
      t.symAt[r + 1] = static_cast<uint32_t>(count);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  });
  for (size_t r = 0; r < n; ++r)
    t.symAt[r + 1] += t.symAt[r];
  for (auto& part : names)
    t.keys.insert(t.keys.end(), part.begin(), part.end());
  std::vector<std::vector<Key>>().swap(names);
  std::sort(t.keys.begin(), t.keys.end());
  t.keys.erase(std::unique(t.keys.begin(), t.keys.end()), t.keys.end());
  t.keys.shrink_to_fit();
  // Built only after the keys are sorted and unique, since a slot's id is the key's final
  // position; the threads then only read it.
  const KeySlots slots(t.keys);
  const size_t k = t.keys.size();

  // Walks the symbols of a part in index order: fn(symbol, its number, the
  // top-level symbol it is a member of or null).
  auto each = [&](size_t p, auto&& fn) {
    uint32_t idx = t.symAt[from(p)];
    for (size_t r = from(p); r < from(p + 1); ++r)
      for (const CachedSymbol& top : records[r]->Symbols) {
        fn(top, idx++, static_cast<const CachedSymbol*>(nullptr));
        for (const CachedSymbol& m : top.methods)
          fn(m, idx++, &top);
      }
  };
  // Per part and key: the count of its symbols and callers, then where the
  // part's first of them goes.
  std::vector<std::vector<uint32_t>> namedNext(parts), callerNext(parts);
  std::vector<std::vector<uint64_t>> quals(parts), members(parts);
  inParts([&](size_t p) {
    std::vector<uint32_t>& nc = namedNext[p];
    std::vector<uint32_t>& cc = callerNext[p];
    nc.assign(k, 0);
    cc.assign(k, 0);
    each(p, [&](const CachedSymbol& s, uint32_t idx, const CachedSymbol* owner) {
      const Key leaf = keyOf(s.name);
      ++nc[slots.find(leaf)];
      // Calls to names that no symbol bears are left out here and must be left out the same way in
      // the second pass, or the offsets would not fit.
      for (const IStr& c : s.calls)
        if (const uint32_t at = slots.find(keyOf(c)); at != CallTable::kNone) ++cc[at];
      if (!s.qualified.empty())
        quals[p].push_back(uint64_t{CallTable::qualHash(s.qualified)} << 32 | idx);
      if (owner != nullptr && !owner->name.empty())
        members[p].push_back(uint64_t{CallTable::memberHash(keyOf(owner->name), leaf)} << 32 | idx);
    });
    std::sort(quals[p].begin(), quals[p].end());
    std::sort(members[p].begin(), members[p].end());
  });
  // Turns counts into write positions, key by key and part by part. If a key has 2 entries in part
  // 0 and 1 in part 1, they start at 0 and 2, and the next key starts at 3.
  auto offsets = [&](std::vector<std::vector<uint32_t>>& next, std::vector<uint32_t>& at) {
    at.assign(k + 1, 0);
    uint32_t pos = 0;
    for (size_t key = 0; key < k; ++key) {
      at[key] = pos;
      for (size_t p = 0; p < parts; ++p) {
        const uint32_t c = next[p][key];
        next[p][key] = pos;
        pos += c;
      }
    }
    at[k] = pos;
    return pos;
  };
  t.named.resize(offsets(namedNext, t.namedAt));
  t.callers.resize(offsets(callerNext, t.callerAt));
  // Each part writes only its own reserved ranges, so no lock is needed, and earlier parts come
  // first, which keeps each list in index order.
  inParts([&](size_t p) {
    std::vector<uint32_t>& nn = namedNext[p];
    std::vector<uint32_t>& cn = callerNext[p];
    each(p, [&](const CachedSymbol& s, uint32_t idx, const CachedSymbol*) {
      t.named[nn[slots.find(keyOf(s.name))]++] = idx;
      for (const IStr& c : s.calls)
        if (const uint32_t at = slots.find(keyOf(c)); at != CallTable::kNone)
          t.callers[cn[at]++] = idx;
    });
    std::vector<uint32_t>().swap(nn);
    std::vector<uint32_t>().swap(cn);
  });
  t.quals = joinSorted(quals);
  t.members = joinSorted(members);
  return t;
}

}  // namespace zv::index
