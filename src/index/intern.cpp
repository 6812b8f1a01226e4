#include "index/intern.h"

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace zv::index {
namespace {

struct PtrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const std::string* s) const { return (*this)(std::string_view(*s)); }
};

struct PtrEq {
  using is_transparent = void;
  static std::string_view v(std::string_view s) { return s; }
  static std::string_view v(const std::string* s) { return *s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return v(a) == v(b);
  }
};

constexpr size_t kShards = 16;

std::atomic<size_t> gLiveBytes{0};

// What one text costs: its std::string, the heap block of a text too long to
// be held inline, a node of the lookup set and its bucket.
size_t textCost(size_t n) {
  const size_t heap = n > 15 ? ((n + 1 + 8 + 15) & ~size_t{15}) : 0;
  return sizeof(std::string) + heap + 32 + sizeof(void*);
}

// The empty text is shared by every pool and lives as long as the program.
const std::string* emptyText() {
  static const std::string e;
  return &e;
}

}  // namespace

// Sixteen shards keep the parallel decoders of one cache load from contending.
struct InternPool::Shard {
  mutable std::mutex mu;
  std::deque<std::string> texts;  // stable addresses
  std::unordered_set<const std::string*, PtrHash, PtrEq> set;
};

IStr::IStr() : p_(emptyText()) {}

InternPool::InternPool() : shards_(new Shard[kShards]) {}

InternPool::~InternPool() {
  gLiveBytes.fetch_sub(bytes_.load(), std::memory_order_relaxed);
}

std::optional<IStr> InternPool::find(std::string_view s) const {
  if (s.empty()) return IStr();
  const Shard& sh = shards_[(PtrHash{}(s) >> 7) % kShards];
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.set.find(s);
  if (it == sh.set.end()) return std::nullopt;
  return IStr(*it);
}

IStr InternPool::intern(std::string_view s) {
  if (s.empty()) return IStr();
  Shard& sh = shards_[(PtrHash{}(s) >> 7) % kShards];
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.set.find(s);
  if (it != sh.set.end()) return IStr(*it);
  sh.texts.emplace_back(s);
  const std::string* p = &sh.texts.back();
  sh.set.insert(p);
  const size_t cost = textCost(s.size());
  bytes_.fetch_add(cost, std::memory_order_relaxed);
  gLiveBytes.fetch_add(cost, std::memory_order_relaxed);
  return IStr(p);
}

size_t InternPool::size() const {
  size_t n = 0;
  for (size_t i = 0; i < kShards; ++i) {
    std::lock_guard<std::mutex> lock(shards_[i].mu);
    n += shards_[i].set.size();
  }
  return n;
}

size_t internPoolBytesLive() {
  return gLiveBytes.load(std::memory_order_relaxed);
}

}  // namespace zv::index
