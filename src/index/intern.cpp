#include "index/intern.h"

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

namespace zv::index {

namespace intern_detail {

constinit std::atomic<std::string*> chunks[kChunks] = {};
constinit const std::string emptyText;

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
    std::atomic<std::string*>& chunk = intern_detail::chunks[id >> kSlotBits];
    if (!chunk.load(std::memory_order_relaxed))
      chunk.store(static_cast<std::string*>(::operator new(kSlotsPerChunk * sizeof(std::string))),
                  std::memory_order_release);
    out.push_back(id);
  }
  if (out.empty()) throw std::bad_alloc();
}

void giveSlots(const std::vector<uint32_t>& ids) {
  SlotNumbers& n = slotNumbers();
  std::lock_guard<std::mutex> lock(n.mu);
  n.freed.insert(n.freed.end(), ids.begin(), ids.end());
}

std::string* slotOf(uint32_t id) {
  return intern_detail::chunks[id >> kSlotBits].load(std::memory_order_acquire) + (id & kSlotMask);
}

struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(uint32_t id) const { return (*this)(std::string_view(slotText(id))); }
};

struct IdEq {
  using is_transparent = void;
  static std::string_view v(std::string_view s) { return s; }
  static std::string_view v(uint32_t id) { return slotText(id); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

constexpr size_t kShards = 16;
// Numbers a shard takes from the table at a time.
constexpr size_t kSlotBatch = 64;

// Process-wide: the bytes of every pool over the shared slot table.
std::atomic<size_t> gLiveBytes{0};

// What one text costs: its slot, the heap block of a text too long to be
// held inline, a node of the lookup set and its bucket.
size_t textCost(size_t n) {
  const size_t heap = n > 15 ? ((n + 1 + 8 + 15) & ~size_t{15}) : 0;
  return sizeof(std::string) + heap + 32 + sizeof(void*);
}

}  // namespace

// Sixteen shards keep the parallel decoders of one cache load, and the full
// run's workers, from contending; a text is looked up under a shared hold.
struct InternPool::Shard {
  mutable std::shared_mutex mu;
  std::unordered_set<uint32_t, IdHash, IdEq> set;
  std::vector<uint32_t> spare;  // taken from the table, not yet used
};

InternPool::InternPool() : shards_(new Shard[kShards]) {}

InternPool::~InternPool() {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    for (uint32_t id : sh.set) {
      std::destroy_at(slotOf(id));
      ids.push_back(id);
    }
    ids.insert(ids.end(), sh.spare.begin(), sh.spare.end());
  }
  giveSlots(ids);
  gLiveBytes.fetch_sub(bytes_.load(), std::memory_order_relaxed);
}

std::optional<IStr> InternPool::find(std::string_view s) const {
  if (s.empty()) return IStr();
  const Shard& sh = shards_[(IdHash{}(s) >> 7) % kShards];
  std::shared_lock<std::shared_mutex> lock(sh.mu);
  auto it = sh.set.find(s);
  if (it == sh.set.end()) return std::nullopt;
  return IStr(*it);
}

IStr InternPool::intern(std::string_view s) {
  if (s.empty()) return IStr();
  Shard& sh = shards_[(IdHash{}(s) >> 7) % kShards];
  {
    // Most texts are in the pool already: a shared hold finds them, so the
    // threads that make records at once wait for each other only to add.
    std::shared_lock<std::shared_mutex> lock(sh.mu);
    auto it = sh.set.find(s);
    if (it != sh.set.end()) return IStr(*it);
  }
  std::unique_lock<std::shared_mutex> lock(sh.mu);
  auto it = sh.set.find(s);  // added by another thread meanwhile
  if (it != sh.set.end()) return IStr(*it);
  if (sh.spare.empty()) takeSlots(sh.spare, kSlotBatch);
  const uint32_t id = sh.spare.back();
  std::construct_at(slotOf(id), s);
  try {
    sh.set.insert(id);
  } catch (...) {
    std::destroy_at(slotOf(id));
    throw;
  }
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
    n += shards_[i].set.size();
  }
  return n;
}

size_t internPoolBytesLive() {
  return gLiveBytes.load(std::memory_order_relaxed);
}

}  // namespace zv::index
