#include "index/nameindex.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "index/readahead.h"
#include "platform/machine.h"

namespace zv::index {
namespace {

// Entries from which the calls are looked up on several threads, and the
// most parts they are split into.
constexpr size_t kParallelCallsFrom = 65536;
constexpr size_t kCallParts = 8;

size_t slotsFor(size_t entries) {
  size_t cap = 16;
  while (cap < entries * 2)
    cap <<= 1;
  return cap;
}

// Appends the numbers of the entry's calls that name an entry, in call order.
void resolveCalls(const NameIndex& idx, const SymEntry& e, std::string& buf,
                  std::vector<uint32_t>& out) {
  const size_t mask = idx.slots.size() - 1;
  std::span<const uint32_t> hashes = e.callHashes();
  for (size_t k = 0; k < hashes.size(); ++k) {
    const uint32_t h = hashes[k];
    bool haveText = false;
    std::string_view text;
    for (size_t at = h & mask; idx.slots[at].id != 0; at = (at + 1) & mask) {
      const NameIndex::Slot& sl = idx.slots[at];
      if (sl.hash != h) continue;
      if (!haveText) text = toLowerInto(e.sym->calls[k].view(), buf), haveText = true;
      if (text == idx.holder[sl.id - 1]->name()) {
        out.push_back(sl.id - 1);
        break;
      }
    }
  }
}

// The positions of each name (a counting sort of nameOf).
void indexPositions(NameIndex& idx) {
  idx.nameAt.assign(static_cast<size_t>(idx.names) + 1, 0);
  for (uint32_t id : idx.nameOf)
    ++idx.nameAt[id + 1];
  for (size_t i = 1; i < idx.nameAt.size(); ++i)
    idx.nameAt[i] += idx.nameAt[i - 1];
  idx.byName.resize(idx.nameOf.size());
  std::vector<uint32_t> next(idx.nameAt.begin(), idx.nameAt.end() - 1);
  for (size_t p = 0; p < idx.nameOf.size(); ++p)
    idx.byName[next[idx.nameOf[p]]++] = static_cast<uint32_t>(p);
}

void insertSlot(std::vector<NameIndex::Slot>& slots, uint32_t hash, uint32_t id) {
  const size_t mask = slots.size() - 1;
  size_t at = hash & mask;
  while (slots[at].id != 0)
    at = (at + 1) & mask;
  slots[at] = NameIndex::Slot{hash, id + 1};
}

// The table is made with room for every entry's name to be distinct; once
// the names are known it keeps room for four times as many (an update adds
// names up to half of it), far less where names repeat across records.
void fitSlots(NameIndex& idx) {
  const size_t fit = slotsFor(2 * static_cast<size_t>(idx.names));
  if (fit < idx.slots.size()) {
    std::vector<uint32_t> hashOf(idx.holder.size());
    for (const NameIndex::Slot& sl : idx.slots)
      if (sl.id != 0) hashOf[sl.id - 1] = sl.hash;
    std::vector<NameIndex::Slot>(fit, NameIndex::Slot{0, 0}).swap(idx.slots);
    for (size_t id = 0; id < idx.holder.size(); ++id)
      insertSlot(idx.slots, hashOf[id], static_cast<uint32_t>(id));
  }
  idx.holder.shrink_to_fit();
}

// The calls of the entries (callsAt and calls), looked up in `parts` parts
// on as many threads (0: one part for a few entries, else one per usable
// processor up to kCallParts): each part collects its own, joined in
// position order, which gives the same lists as one pass over all of them.
void resolveAllCalls(NameIndex& idx, const std::vector<const SymEntry*>& es, size_t parts) {
  const size_t n = es.size();
  idx.callsAt.resize(n + 1);
  if (parts == 0)
    parts = n < kParallelCallsFrom ? 1 : std::min<size_t>(platform::usableProcessors(), kCallParts);
  parts = std::max<size_t>(1, std::min(parts, n));
  if (parts <= 1) {
    std::string buf;
    for (size_t p = 0; p < n; ++p) {
      idx.callsAt[p] = static_cast<uint32_t>(idx.calls.size());
      resolveCalls(idx, *es[p], buf, idx.calls);
    }
    idx.callsAt[n] = static_cast<uint32_t>(idx.calls.size());
    idx.calls.shrink_to_fit();
    return;
  }
  std::vector<std::vector<uint32_t>> found(parts);
  auto from = [&](size_t part) { return n * part / parts; };
  parallelFor(parts, parts, [&](size_t part) {
    std::string buf;
    std::vector<uint32_t>& out = found[part];
    for (size_t p = from(part); p < from(part + 1); ++p) {
      idx.callsAt[p] = static_cast<uint32_t>(out.size());  // within the part for now
      resolveCalls(idx, *es[p], buf, out);
    }
  });
  std::vector<size_t> base(parts + 1, 0);
  for (size_t part = 0; part < parts; ++part)
    base[part + 1] = base[part] + found[part].size();
  idx.calls.resize(base[parts]);
  parallelFor(parts, parts, [&](size_t part) {
    const auto b = static_cast<uint32_t>(base[part]);
    for (size_t p = from(part); p < from(part + 1); ++p)
      idx.callsAt[p] += b;
    std::copy(found[part].begin(), found[part].end(), idx.calls.begin() + base[part]);
  });
  idx.callsAt[n] = static_cast<uint32_t>(base[parts]);
}

}  // namespace

uint32_t NameIndex::find(std::string_view lower, uint32_t hash) const {
  if (slots.empty()) return kNone;
  const size_t mask = slots.size() - 1;
  for (size_t at = hash & mask; slots[at].id != 0; at = (at + 1) & mask) {
    const Slot& sl = slots[at];
    if (sl.hash == hash && holder[sl.id - 1]->name() == lower) return sl.id - 1;
  }
  return kNone;
}

NameIndex buildNameIndex(const std::vector<const SymEntry*>& es, size_t callParts) {
  NameIndex idx;
  idx.slots.assign(slotsFor(es.size()), NameIndex::Slot{0, 0});
  const size_t mask = idx.slots.size() - 1;
  idx.nameOf.resize(es.size());
  // The slots a few entries on are asked for ahead: the table is far larger
  // than the processor's caches on a large index.
  // The hashes of the names are made as far ahead.
  constexpr size_t kAhead = 8;
  uint32_t ahead[kAhead];
  for (size_t p = 0; p < kAhead && p < es.size(); ++p)
    ahead[p] = es[p]->nameHash();
  for (size_t p = 0; p < es.size(); ++p) {
    const uint32_t h = ahead[p % kAhead];
    if (p + kAhead < es.size()) {
      ahead[p % kAhead] = es[p + kAhead]->nameHash();
      __builtin_prefetch(&idx.slots[ahead[p % kAhead] & mask]);
    }
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      NameIndex::Slot& sl = idx.slots[at];
      if (sl.id == 0) {
        idx.holder.push_back(es[p]);
        sl = NameIndex::Slot{h, static_cast<uint32_t>(idx.holder.size())};
        idx.nameOf[p] = sl.id - 1;
        break;
      }
      if (sl.hash == h && idx.holder[sl.id - 1]->name() == es[p]->name()) {
        idx.nameOf[p] = sl.id - 1;
        break;
      }
    }
  }
  idx.names = static_cast<uint32_t>(idx.holder.size());
  fitSlots(idx);
  resolveAllCalls(idx, es, callParts);
  indexPositions(idx);
  return idx;
}

NameIndex updateNameIndex(const NameIndex& old, const std::vector<const SymEntry*>& oldEs,
                          const std::vector<const SymEntry*>& es,
                          const std::vector<KeptRun>& kept) {
  const size_t n = es.size(), oldN = oldEs.size();
  size_t keptCount = 0;
  for (const KeptRun& r : kept)
    keptCount += r.count;
  // Many changes: a build from scratch costs about the same.
  const size_t changed = (n - keptCount) + (oldN - keptCount);
  if (old.slots.empty() || old.nameOf.size() != oldN || changed * 8 > n) return buildNameIndex(es);

  std::vector<uint8_t> keptOld(oldN, 0), keptNew(n, 0);
  for (const KeptRun& r : kept) {
    std::fill_n(keptOld.begin() + r.from, r.count, 1);
    std::fill_n(keptNew.begin() + r.to, r.count, 1);
  }
  NameIndex idx;
  idx.slots = old.slots;
  idx.holder = old.holder;
  // Names whose holder went: another kept entry holds them, or (orphan) a
  // new entry may claim them below; those left unclaimed are gone.
  std::vector<uint8_t> orphan(old.names, 0);
  for (size_t p = 0; p < oldN; ++p) {
    if (keptOld[p]) continue;
    const uint32_t id = old.nameOf[p];
    if (idx.holder[id] != oldEs[p]) continue;
    const SymEntry* other = nullptr;
    for (uint32_t k = old.nameAt[id]; k < old.nameAt[id + 1]; ++k)
      if (keptOld[old.byName[k]]) {
        other = oldEs[old.byName[k]];
        break;
      }
    if (other)
      idx.holder[id] = other;
    else
      orphan[id] = 1;
  }
  // The names of the new entries; names new to the index get the next
  // numbers.
  idx.nameOf.resize(n);
  std::vector<uint32_t> newHashes;
  const size_t mask = idx.slots.size() - 1;
  for (size_t q = 0; q < n; ++q) {
    if (keptNew[q]) continue;
    const SymEntry* e = es[q];
    const uint32_t h = e->nameHash();
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      NameIndex::Slot& sl = idx.slots[at];
      if (sl.id == 0) {
        if ((idx.holder.size() + 1) * 2 > idx.slots.size()) return buildNameIndex(es);
        idx.holder.push_back(e);
        orphan.push_back(0);
        sl = NameIndex::Slot{h, static_cast<uint32_t>(idx.holder.size())};
        idx.nameOf[q] = sl.id - 1;
        newHashes.push_back(h);
        break;
      }
      if (sl.hash == h && idx.holder[sl.id - 1]->name() == e->name()) {
        const uint32_t id = sl.id - 1;
        if (orphan[id]) idx.holder[id] = e, orphan[id] = 0;
        idx.nameOf[q] = id;
        break;
      }
    }
  }
  // Names no entry holds any more are dropped and the rest numbered densely
  // again (in their old order), as a build from scratch numbers only names
  // that entries hold.
  const bool anyGone = std::find(orphan.begin(), orphan.end(), 1) != orphan.end();
  std::vector<uint32_t> remap;
  if (anyGone) {
    remap.assign(idx.holder.size(), NameIndex::kNone);
    std::vector<const SymEntry*> holders;
    holders.reserve(idx.holder.size());
    for (size_t id = 0; id < idx.holder.size(); ++id)
      if (!orphan[id]) {
        remap[id] = static_cast<uint32_t>(holders.size());
        holders.push_back(idx.holder[id]);
      }
    idx.holder = std::move(holders);
    std::vector<uint32_t> hashOf(idx.holder.size());
    for (const NameIndex::Slot& sl : idx.slots)
      if (sl.id != 0 && !orphan[sl.id - 1]) hashOf[remap[sl.id - 1]] = sl.hash;
    std::fill(idx.slots.begin(), idx.slots.end(), NameIndex::Slot{0, 0});
    for (size_t id = 0; id < idx.holder.size(); ++id)
      insertSlot(idx.slots, hashOf[id], static_cast<uint32_t>(id));
  }
  idx.names = static_cast<uint32_t>(idx.holder.size());

  // A kept entry's calls are those it had, unless one of them may name a
  // name new to the index: then they are looked up again. A filter of the
  // new names' hashes passes over the others quickly.
  std::sort(newHashes.begin(), newHashes.end());
  std::vector<uint64_t> filter(1024, 0);  // 65,536 bits
  for (uint32_t h : newHashes)
    filter[(h & 0xffff) >> 6] |= uint64_t{1} << (h & 63);
  auto mayNameNew = [&](const SymEntry& e) {
    if (newHashes.empty()) return false;
    for (uint32_t h : e.callHashes())
      if (((filter[(h & 0xffff) >> 6] >> (h & 63)) & 1) &&
          std::binary_search(newHashes.begin(), newHashes.end(), h))
        return true;
    return false;
  };
  idx.callsAt.resize(n + 1);
  idx.calls.reserve(old.calls.size());
  std::string buf;
  size_t r = 0;
  for (size_t q = 0; q < n; ++q) {
    idx.callsAt[q] = static_cast<uint32_t>(idx.calls.size());
    if (!keptNew[q]) {
      if (anyGone) idx.nameOf[q] = remap[idx.nameOf[q]];
      resolveCalls(idx, *es[q], buf, idx.calls);
      continue;
    }
    while (q >= kept[r].to + kept[r].count)
      ++r;
    const size_t p = kept[r].from + (q - kept[r].to);
    idx.nameOf[q] = anyGone ? remap[old.nameOf[p]] : old.nameOf[p];
    if (mayNameNew(*es[q])) {
      resolveCalls(idx, *es[q], buf, idx.calls);
      continue;
    }
    for (uint32_t k = old.callsAt[p]; k < old.callsAt[p + 1]; ++k) {
      uint32_t c = old.calls[k];
      if (anyGone && (c = remap[c]) == NameIndex::kNone) continue;
      idx.calls.push_back(c);
    }
  }
  idx.callsAt[n] = static_cast<uint32_t>(idx.calls.size());
  idx.calls.shrink_to_fit();
  indexPositions(idx);
  return idx;
}

namespace {

// The pairs a record may hold: those of all its search blocks, or every
// pair when it keeps no pair bits.
void recordPairs(const CachedRecord& rec, uint64_t (&pairs)[kPairWords]) {
  const size_t blocks = (rec.entries.size() + kSearchBlock - 1) / kSearchBlock;
  const bool kept = rec.pairBits.size() == blocks * kPairWords;
  for (size_t w = 0; w < kPairWords; ++w)
    pairs[w] = kept ? 0 : ~uint64_t{0};
  if (!kept) return;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t w = 0; w < kPairWords; ++w)
      pairs[w] |= rec.pairBits[b * kPairWords + w];
}

}  // namespace

RecordFilter buildRecordFilter(const std::vector<CachedRecordPtr>& records, size_t threads) {
  RecordFilter f;
  const size_t n = records.size();
  f.firstAt.resize(n + 1);
  uint32_t at = 0;
  for (size_t r = 0; r < n; ++r) {
    f.firstAt[r] = at;
    at += static_cast<uint32_t>(records[r]->entries.size());
  }
  f.firstAt[n] = at;
  f.words = (n + 63) / 64;
  f.rows.assign(RecordFilter::kRows * f.words, 0);
  // Each part fills the columns of 64 records: their bits gathered per pair
  // in a column of kRows words (which stays in the processor's cache), then
  // written to the rows. Parts never share a word.
  constexpr size_t kGroupsPerPart = 64;
  const size_t parts = (f.words + kGroupsPerPart - 1) / kGroupsPerPart;
  if (threads == 0) threads = std::min<size_t>(platform::usableProcessors(), kCallParts);
  threads = std::max<size_t>(1, std::min(threads, parts));
  auto fill = [&](size_t part) {
    std::vector<uint64_t> column(RecordFilter::kRows);
    const size_t g1 = std::min(f.words, (part + 1) * kGroupsPerPart);
    for (size_t g = part * kGroupsPerPart; g < g1; ++g) {
      std::fill(column.begin(), column.end(), 0);
      for (size_t r = g * 64; r < std::min(n, g * 64 + 64); ++r) {
        uint64_t pairs[kPairWords];
        recordPairs(*records[r], pairs);
        const uint64_t bit = uint64_t{1} << (r & 63);
        for (size_t w = 0; w < kPairWords; ++w)
          for (uint64_t m = pairs[w]; m; m &= m - 1)
            column[w * 64 + static_cast<size_t>(__builtin_ctzll(m))] |= bit;
      }
      for (size_t p = 0; p < RecordFilter::kRows; ++p)
        f.rows[p * f.words + g] = column[p];
    }
  };
  if (threads <= 1) {
    for (size_t part = 0; part < parts; ++part)
      fill(part);
  } else {
    parallelFor(parts, threads, fill);
  }
  return f;
}

RecordFilter updateRecordFilter(const RecordFilter& old,
                                const std::vector<CachedRecordPtr>& oldRecords,
                                const std::vector<CachedRecordPtr>& records) {
  const size_t n = records.size();
  if (old.records() != oldRecords.size() || oldRecords.size() != n || n == 0)
    return buildRecordFilter(records);
  std::vector<uint32_t> changed;
  for (size_t r = 0; r < n; ++r) {
    if (records[r] == oldRecords[r]) continue;
    // Another path here: records came or went, and the columns moved.
    if (records[r]->Path != oldRecords[r]->Path || changed.size() * 16 > n)
      return buildRecordFilter(records);
    changed.push_back(static_cast<uint32_t>(r));
  }
  RecordFilter f = old;
  if (changed.empty()) return f;
  // The first positions move by the change in entries of the records before.
  int64_t shift = 0;
  size_t next = 0;
  for (size_t r = 0; r <= n; ++r) {
    while (next < changed.size() && changed[next] < r) {
      const uint32_t c = changed[next++];
      shift += static_cast<int64_t>(records[c]->entries.size()) -
               static_cast<int64_t>(oldRecords[c]->entries.size());
    }
    f.firstAt[r] = static_cast<uint32_t>(static_cast<int64_t>(old.firstAt[r]) + shift);
  }
  for (uint32_t r : changed) {
    uint64_t pairs[kPairWords];
    recordPairs(*records[r], pairs);
    const uint64_t bit = uint64_t{1} << (r & 63);
    const size_t word = r / 64;
    for (size_t p = 0; p < RecordFilter::kRows; ++p) {
      uint64_t& w = f.rows[p * f.words + word];
      w = ((pairs[p / 64] >> (p % 64)) & 1) ? (w | bit) : (w & ~bit);
    }
  }
  return f;
}

}  // namespace zv::index
