#include "index/intern.h"

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace zv::index {

namespace intern_detail {

constinit std::atomic<std::string_view*> chunks[kChunks] = {};

}  // namespace intern_detail

namespace {

using intern_detail::kChunks;
using intern_detail::kSlotBits;
using intern_detail::kSlotMask;
using intern_detail::slotText;

constexpr size_t kSlotsPerChunk = size_t{1} << kSlotBits;

// The numbers of the slot table not in use by any pool: those given back by
// freed pools, then the ones never handed out (from `next` on; 0 is the
// empty text's).
struct SlotNumbers {
  std::mutex mu;
  std::vector<uint32_t> freed;
  uint64_t next = 1;
};

SlotNumbers& slotNumbers() {
  // Process-wide and never freed: the slot table is shared by the pools of
  // every store in the process, and pools may die at exit.
  static SlotNumbers* n = new SlotNumbers;
  return *n;
}

// Appends up to `want` free numbers to `out` (at least one), making the
// chunks of new ones; throws std::bad_alloc when all 2^32 are in use.
void takeSlots(std::vector<uint32_t>& out, size_t want) {
  SlotNumbers& n = slotNumbers();
  std::lock_guard<std::mutex> lock(n.mu);
  while (want > 0 && !n.freed.empty()) {
    out.push_back(n.freed.back());
    n.freed.pop_back();
    --want;
  }
  for (; want > 0; --want) {
    if (n.next > UINT32_MAX) break;
    const uint32_t id = static_cast<uint32_t>(n.next++);
    std::atomic<std::string_view*>& chunk = intern_detail::chunks[id >> kSlotBits];
    if (!chunk.load(std::memory_order_relaxed))
      chunk.store(new std::string_view[kSlotsPerChunk], std::memory_order_release);
    out.push_back(id);
  }
  if (out.empty()) throw std::bad_alloc();
}

void giveSlots(const std::vector<uint32_t>& ids) {
  SlotNumbers& n = slotNumbers();
  std::lock_guard<std::mutex> lock(n.mu);
  n.freed.insert(n.freed.end(), ids.begin(), ids.end());
}

std::string_view* slotOf(uint32_t id) {
  return intern_detail::chunks[id >> kSlotBits].load(std::memory_order_acquire) + (id & kSlotMask);
}

size_t hashOf(std::string_view s) {
  return std::hash<std::string_view>{}(s);
}

constexpr size_t kShards = 16;
// Numbers a shard takes from the table at a time.
constexpr size_t kSlotBatch = 64;
// The pool's pages are mapped this much at a time (only the pages written
// become resident); a text longer than a quarter of it is mapped on its own.
constexpr size_t kPageChunk = size_t{1} << 20;

// Process-wide: the bytes of every pool over the shared slot table.
std::atomic<size_t> gLiveBytes{0};

// What one text costs: its slot, its NUL-ended copy and its place in a
// lookup table (kept at most half full).
size_t textCost(size_t n) {
  return sizeof(std::string_view) + n + 1 + 2 * sizeof(uint64_t);
}

void* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

// The pool's texts: mapped chunks filled from the front, unmapped with the
// pool. Its own lock, taken only to add a text (under that text's shard).
struct InternPool::Pages {
  std::mutex mu;
  char* at = nullptr;  // the free room of the current chunk
  size_t left = 0;
  std::vector<std::pair<void*, size_t>> maps;

  ~Pages() {
    for (auto [p, n] : maps)
      ::munmap(p, n);
  }
};

// Sixteen shards keep the parallel decoders of one cache load, and the full
// run's workers, from contending; a text is looked up under a shared hold.
// Each shard's lookup table is open-addressed: an entry is the high half of a
// text's hash over its slot number (0: free), at most half the entries used.
struct InternPool::Shard {
  mutable std::shared_mutex mu;
  std::vector<uint64_t> table;
  size_t used = 0;
  std::vector<uint32_t> spare;  // taken from the table, not yet used

  static size_t placeOf(size_t h, size_t mask) { return (h * 0x9E3779B97F4A7C15ull >> 20) & mask; }
  static uint64_t entryOf(size_t h, uint32_t id) { return (uint64_t{h} >> 32) << 32 | id; }

  // The number of s's slot, or 0 when the shard does not hold it.
  uint32_t find(std::string_view s, size_t h) const {
    if (table.empty()) return 0;
    const size_t mask = table.size() - 1;
    const uint64_t tag = uint64_t{h} >> 32;
    for (size_t at = placeOf(h, mask);; at = (at + 1) & mask) {
      const uint64_t e = table[at];
      if (e == 0) return 0;
      const uint32_t id = static_cast<uint32_t>(e);
      if (e >> 32 == tag && slotText(id) == s) return id;
    }
  }

  void put(std::vector<uint64_t>& to, size_t h, uint32_t id) const {
    const size_t mask = to.size() - 1;
    size_t at = placeOf(h, mask);
    while (to[at] != 0)
      at = (at + 1) & mask;
    to[at] = entryOf(h, id);
  }

  // Adds the slot `id` holding a text of hash h (not yet held).
  void add(size_t h, uint32_t id) {
    if ((used + 1) * 2 > table.size()) {
      std::vector<uint64_t> grown(table.empty() ? 64 : table.size() * 2, 0);
      for (uint64_t e : table)
        if (e != 0)
          put(grown, hashOf(slotText(static_cast<uint32_t>(e))), static_cast<uint32_t>(e));
      table.swap(grown);
    }
    put(table, h, id);
    ++used;
  }
};

InternPool::InternPool() : shards_(new Shard[kShards]), pages_(new Pages) {}

InternPool::~InternPool() {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    for (uint64_t e : sh.table)
      if (e != 0) ids.push_back(static_cast<uint32_t>(e));
    ids.insert(ids.end(), sh.spare.begin(), sh.spare.end());
  }
  giveSlots(ids);
  gLiveBytes.fetch_sub(bytes_.load(), std::memory_order_relaxed);
}

const char* InternPool::keep(std::string_view s) {
  const size_t n = s.size() + 1;
  Pages& pg = *pages_;
  std::lock_guard<std::mutex> lock(pg.mu);
  char* to;
  if (n > kPageChunk / 4) {
    const size_t len = (n + 4095) & ~size_t{4095};
    pg.maps.reserve(pg.maps.size() + 1);
    to = static_cast<char*>(mapPages(len));
    pg.maps.emplace_back(to, len);
  } else {
    if (n > pg.left) {
      pg.maps.reserve(pg.maps.size() + 1);
      pg.at = static_cast<char*>(mapPages(kPageChunk));
      pg.maps.emplace_back(pg.at, kPageChunk);
      pg.left = kPageChunk;
    }
    to = pg.at;
    pg.at += n;
    pg.left -= n;
  }
  std::memcpy(to, s.data(), s.size());
  to[s.size()] = '\0';
  return to;
}

std::optional<IStr> InternPool::find(std::string_view s) const {
  if (s.empty()) return IStr();
  const size_t h = hashOf(s);
  const Shard& sh = shards_[(h >> 7) % kShards];
  std::shared_lock<std::shared_mutex> lock(sh.mu);
  const uint32_t id = sh.find(s, h);
  if (id == 0) return std::nullopt;
  return IStr(id);
}

IStr InternPool::intern(std::string_view s) {
  if (s.empty()) return IStr();
  const size_t h = hashOf(s);
  Shard& sh = shards_[(h >> 7) % kShards];
  {
    // Most texts are in the pool already: a shared hold finds them, so the
    // threads that make records at once wait for each other only to add.
    std::shared_lock<std::shared_mutex> lock(sh.mu);
    if (const uint32_t id = sh.find(s, h)) return IStr(id);
  }
  std::unique_lock<std::shared_mutex> lock(sh.mu);
  if (const uint32_t id = sh.find(s, h)) return IStr(id);  // added by another thread meanwhile
  if (sh.spare.empty()) takeSlots(sh.spare, kSlotBatch);
  const uint32_t id = sh.spare.back();
  // The copy stays in the pool's pages even if the table cannot grow: it is
  // freed with them.
  *slotOf(id) = std::string_view(keep(s), s.size());
  sh.add(h, id);
  sh.spare.pop_back();
  const size_t cost = textCost(s.size());
  bytes_.fetch_add(cost, std::memory_order_relaxed);
  gLiveBytes.fetch_add(cost, std::memory_order_relaxed);
  return IStr(id);
}

size_t InternPool::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::shared_lock<std::shared_mutex> lock(shards_[i].mu);
    n += shards_[i].used;
  }
  return n;
}

size_t internPoolBytesLive() {
  return gLiveBytes.load(std::memory_order_relaxed);
}

}  // namespace zv::index
