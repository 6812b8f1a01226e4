#include "index/intern.h"
#include "index/internlookup.h"

#include <array>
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

// Sixteen shards keep parallel loaders of several stores from contending.
struct Shard {
  std::mutex mu;
  std::deque<std::string> texts;  // stable addresses
  std::unordered_set<const std::string*, PtrHash, PtrEq> set;
};

constexpr size_t kShards = 16;

std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();  // never destroyed: used by detached tasks
  return *s;
}

const std::string* emptyText() {
  static const std::string* e = new std::string();
  return e;
}

}  // namespace

IStr::IStr() : p_(emptyText()) {}

std::optional<IStr> internedOnly(std::string_view s) {
  if (s.empty()) return IStr();
  size_t h = PtrHash{}(s);
  Shard& sh = shards()[(h >> 7) % kShards];
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    if (sh.set.find(s) == sh.set.end()) return std::nullopt;
  }
  return intern(s);  // held already: found, never added (the pool only grows)
}

IStr intern(std::string_view s) {
  if (s.empty()) return IStr();
  size_t h = PtrHash{}(s);
  Shard& sh = shards()[(h >> 7) % kShards];
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.set.find(s);
  if (it != sh.set.end()) return IStr(*it);
  sh.texts.emplace_back(s);
  const std::string* p = &sh.texts.back();
  sh.set.insert(p);
  return IStr(p);
}

size_t internPoolSize() {
  size_t n = 0;
  for (auto& sh : shards()) {
    std::lock_guard<std::mutex> lock(sh.mu);
    n += sh.set.size();
  }
  return n;
}

}  // namespace zv::index
