// Packed forms of the texts and lists the cache keeps, laid out in one block
// per cached record (a PackArena, taken from the store's CacheRegion) with
// no allocator header or rounding per text. The cache holds millions of
// symbols, most of whose texts and lists are empty or short, so the inline
// size is most of what they cost.
//
// Two kinds of handle:
// - ArenaText, ArenaHexText, ArenaList<T>, ArenaArray<T> (a symbol's
//   fields): 4 bytes each,
//   the distance in 4-byte steps from the handle to its block further on in
//   the same arena, 0 for the empty text or list. They are built in place,
//   where they stay: they can be neither copied nor moved (a copy of a cached
//   symbol is its toSymbol()). An arena is at most kArenaMaxBytes, so every
//   distance fits in 32 bits.
// - PackedArray<T> (a record's symbols): one pointer to a block holding the
//   count and the items, nothing when empty; the block lies in an arena when
//   it has room, else on the heap (freed with the value). Copies take blocks
//   of their own; a moved value keeps its block.
// A text block holds its length, its bytes and a NUL byte; a list block its
// count and its items.
//
// Thread-safety: plain values; immutable once built (the cache never changes
// a record it holds), so they may be read from any thread. A PackArena is
// filled by one thread, then only read.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/cacheregion.h"

namespace zv::index {

// The bytes a block of n bytes takes in a PackArena (8-byte steps).
inline constexpr size_t packRound(size_t n) {
  return (n + 7) & ~size_t{7};
}

// The largest arena: the farthest an arena handle reaches (2^32 - 1 steps of
// 4 bytes), rounded down to the arena's 8-byte steps.
inline constexpr size_t kArenaMaxBytes = ((uint64_t{0xffffffff} * 4) & ~uint64_t{7});

// One block of memory handed out in 8-aligned pieces, never given back one by
// one: all of it goes with the arena. An arena asked for more than
// kArenaMaxBytes is refused: it takes nothing and has no room (refused()).
class PackArena {
 public:
  PackArena() = default;
  // A zeroed block of `bytes` from `region` (null: the heap).
  explicit PackArena(size_t bytes, CacheRegion* region = nullptr) {
    if (bytes > kArenaMaxBytes) {
      refused_ = true;
      return;
    }
    size_ = packRound(bytes);
    if (bytes) {
      block_.reset(takeCacheBlock(region, size_, 8));
      // Region pages come zeroed from the system; a heap block is cleared.
      if (!region) std::memset(block_.get(), 0, size_);
    }
  }

  // A piece of packRound(n) bytes, or null when the block has no room left
  // (the caller then takes a block of its own).
  void* take(size_t n) {
    n = packRound(n);
    if (!block_ || n > size_ - used_) return nullptr;
    void* p = static_cast<char*>(block_.get()) + used_;
    used_ += n;
    return p;
  }
  // The same for handles that must lie in the arena: a block without room is
  // a sizing fault and throws std::length_error.
  void* need(size_t n) {
    void* p = take(n);
    if (!p) throw std::length_error("pack arena: no room left");
    return p;
  }
  size_t capacity() const { return size_; }
  size_t used() const { return used_; }
  bool refused() const { return refused_; }
  // True when p lies in the block.
  bool holds(const void* p) const {
    const char* b = reinterpret_cast<const char*>(block_.get());
    const char* c = static_cast<const char*>(p);
    return block_ && c >= b && c < b + size_;
  }

 private:
  CacheBlock block_;
  size_t size_ = 0, used_ = 0;
  bool refused_ = false;
};

namespace packed_detail {

// A block pointer with its low bit set when the block lies in an arena.
struct BlockRef {
  uintptr_t bits = 0;

  void* ptr() const { return reinterpret_cast<void*>(bits & ~uintptr_t{1}); }
  bool inArena() const { return (bits & 1) != 0; }
  explicit operator bool() const { return bits != 0; }
  // A block of n bytes from the arena when it has room, else from the heap.
  void take(size_t n, PackArena* arena) {
    if (arena) {
      if (void* p = arena->take(n)) {
        bits = reinterpret_cast<uintptr_t>(p) | 1;
        return;
      }
    }
    bits = reinterpret_cast<uintptr_t>(::operator new(n));
  }
  void release() {
    if (bits && !inArena()) ::operator delete(ptr());
    bits = 0;
  }
};

// The distance from an arena handle to its block, in 4-byte steps (0: none).
class ArenaRef {
 public:
  ArenaRef() = default;
  ArenaRef(const ArenaRef&) = delete;
  ArenaRef& operator=(const ArenaRef&) = delete;

  explicit operator bool() const { return steps_ != 0; }
  const char* ptr() const { return reinterpret_cast<const char*>(this) + size_t{steps_} * 4; }
  char* ptr() { return reinterpret_cast<char*>(this) + size_t{steps_} * 4; }
  // Points the handle at a block of n bytes taken from the arena after it.
  void take(size_t n, PackArena& arena) {
    const char* block = static_cast<const char*>(arena.need(n));
    const char* self = reinterpret_cast<const char*>(this);
    const ptrdiff_t d = block - self;
    if (d <= 0 || d % 4 != 0 || static_cast<uint64_t>(d / 4) > 0xffffffffu)
      throw std::length_error("pack arena: a block out of its handle's reach");
    steps_ = static_cast<uint32_t>(d / 4);
  }

 private:
  uint32_t steps_ = 0;
};

inline uint32_t readCount(const char* block) {
  uint32_t n;
  std::memcpy(&n, block, sizeof n);
  return n;
}

}  // namespace packed_detail

// A text in an arena (see the top of this file).
class ArenaText {
 public:
  ArenaText() = default;

  // The bytes the text takes in a PackArena.
  static size_t arenaBytes(std::string_view s) {
    return s.empty() ? 0 : packRound(sizeof(uint32_t) + s.size() + 1);
  }
  // Sets the text (once, on an empty handle) from a block of the arena.
  void assign(std::string_view s, PackArena& arena) {
    if (s.empty()) return;
    const uint32_t n = static_cast<uint32_t>(s.size());
    r_.take(sizeof n + s.size() + 1, arena);
    char* p = r_.ptr();
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, s.data(), s.size());
    p[sizeof n + s.size()] = '\0';
  }

  size_t size() const { return r_ ? packed_detail::readCount(r_.ptr()) : 0; }
  bool empty() const { return !r_; }
  const char* data() const { return r_ ? r_.ptr() + sizeof(uint32_t) : ""; }
  const char* c_str() const { return data(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  friend bool operator==(const ArenaText& a, const ArenaText& b) { return a.view() == b.view(); }
  friend bool operator==(const ArenaText& a, std::string_view b) { return a.view() == b; }

 private:
  packed_detail::ArenaRef r_;
};

// A hash text in an arena: one of 16 lower-case hex digits (the form the
// parsers give every symbol) as its 8 bytes, any other as an ArenaText keeps
// it. The handle does not know which form its block has: its owner keeps
// packs() of the text it assigned and passes it back to str().
class ArenaHexText {
 public:
  ArenaHexText() = default;

  static constexpr size_t kDigits = 16;
  // True when the text takes the 8-byte form.
  static bool packs(std::string_view s) {
    if (s.size() != kDigits) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  }
  static size_t arenaBytes(std::string_view s) {
    if (s.empty()) return 0;
    return packs(s) ? packRound(kDigits / 2) : packRound(sizeof(uint32_t) + s.size() + 1);
  }
  // Sets the text (once, on an empty handle) from a block of the arena.
  void assign(std::string_view s, PackArena& arena) {
    if (s.empty()) return;
    if (packs(s)) {
      r_.take(kDigits / 2, arena);
      unsigned char* p = reinterpret_cast<unsigned char*>(r_.ptr());
      for (size_t i = 0; i < kDigits / 2; ++i)
        p[i] = static_cast<unsigned char>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
      return;
    }
    const uint32_t n = static_cast<uint32_t>(s.size());
    r_.take(sizeof n + s.size() + 1, arena);
    char* p = r_.ptr();
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, s.data(), s.size());
    p[sizeof n + s.size()] = '\0';
  }

  bool empty() const { return !r_; }
  // The text; `packed` is packs() of the text assigned.
  std::string str(bool packed) const {
    if (!r_) return {};
    const char* p = r_.ptr();
    if (!packed) return std::string(p + sizeof(uint32_t), packed_detail::readCount(p));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(kDigits, '0');
    for (size_t i = 0; i < kDigits / 2; ++i) {
      const auto b = static_cast<unsigned char>(p[i]);
      out[2 * i] = kHex[b >> 4];
      out[2 * i + 1] = kHex[b & 15];
    }
    return out;
  }

 private:
  static unsigned nibble(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
  }
  packed_detail::ArenaRef r_;
};

// A list of trivially copyable values (interned handles) in an arena.
template <class T>
class ArenaList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= 4, "an arena handle's block is 4-aligned past its count");

 public:
  using value_type = T;

  ArenaList() = default;

  // The bytes a list of n items takes in a PackArena.
  static size_t arenaBytes(size_t n) { return n == 0 ? 0 : packRound(kItemsAt + n * sizeof(T)); }
  // Sets the items (once, on an empty list) from a block of the arena.
  void assign(std::span<const T> items, PackArena& arena) {
    if (items.empty()) return;
    r_.take(kItemsAt + items.size() * sizeof(T), arena);
    const uint32_t n = static_cast<uint32_t>(items.size());
    std::memcpy(r_.ptr(), &n, sizeof n);
    std::memcpy(r_.ptr() + kItemsAt, static_cast<const void*>(items.data()),
                items.size() * sizeof(T));
  }

  size_t size() const { return r_ ? packed_detail::readCount(r_.ptr()) : 0; }
  bool empty() const { return !r_; }
  const T* data() const {
    return r_ ? std::launder(reinterpret_cast<const T*>(r_.ptr() + kItemsAt)) : nullptr;
  }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size() - 1]; }
  std::span<const T> span() const { return {data(), size()}; }
  operator std::span<const T>() const { return span(); }  // NOLINT: implicit by design

 private:
  static constexpr size_t kItemsAt = sizeof(uint32_t);
  packed_detail::ArenaRef r_;
};

// An array of items built in place in an arena (a symbol's members). The
// items are trivially destructible (they own nothing outside the arena). T
// may be incomplete where the array is declared as a member of T itself.
template <class T>
class ArenaArray {
 public:
  using value_type = T;

  ArenaArray() = default;

  // The bytes an array of n items takes in a PackArena.
  static size_t arenaBytes(size_t n) { return n == 0 ? 0 : packRound(itemsAt() + n * sizeof(T)); }
  // Builds n items (once, on an empty array) in a block of the arena:
  // make(T* at, i) constructs item i at `at`.
  template <class Make>
  void build(size_t n, PackArena& arena, Make&& make) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return;
    r_.take(itemsAt() + n * sizeof(T), arena);
    const uint32_t c = static_cast<uint32_t>(n);
    std::memcpy(r_.ptr(), &c, sizeof c);
    for (size_t i = 0; i < n; ++i)
      make(reinterpret_cast<T*>(r_.ptr() + itemsAt()) + i, i);
  }

  size_t size() const { return r_ ? packed_detail::readCount(r_.ptr()) : 0; }
  bool empty() const { return !r_; }
  const T* data() const {
    return r_ ? std::launder(reinterpret_cast<const T*>(r_.ptr() + itemsAt())) : nullptr;
  }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size() - 1]; }
  std::span<const T> span() const { return {data(), size()}; }
  operator std::span<const T>() const { return span(); }  // NOLINT: implicit by design

 private:
  static constexpr size_t itemsAt() {
    static_assert(alignof(T) <= 8, "arena pieces are 8-aligned");
    return alignof(T) > sizeof(uint32_t) ? alignof(T) : sizeof(uint32_t);
  }
  packed_detail::ArenaRef r_;
};

// A fixed array of items that may own memory (each is destroyed with the
// array, whether its block lies in an arena or not). T may be incomplete where
// the array is declared.
template <class T>
class PackedArray {
 public:
  using value_type = T;

  PackedArray() = default;
  explicit PackedArray(std::vector<T>&& items) { assign(std::move(items), nullptr); }
  PackedArray(std::vector<T>&& items, PackArena& arena) { assign(std::move(items), &arena); }
  // n items built in place in a block of the arena (items whose handles must
  // lie in it: a block without room throws std::length_error): make(T* at, i)
  // constructs item i at `at`.
  template <class Make>
  PackedArray(size_t n, PackArena& arena, Make&& make) {
    if (n == 0) return;
    b_.bits = reinterpret_cast<uintptr_t>(arena.need(itemsAt() + n * sizeof(T))) | 1;
    size_t made = 0;
    try {
      for (; made < n; ++made)
        make(rawItems() + made, made);
    } catch (...) {
      for (size_t i = 0; i < made; ++i)
        rawItems()[i].~T();
      b_ = {};
      throw;
    }
    setCount(n);
  }
  PackedArray(const PackedArray& o) {
    if (o.empty()) return;
    b_.take(itemsAt() + o.size() * sizeof(T), nullptr);
    size_t made = 0;
    try {
      for (; made < o.size(); ++made)
        new (rawItems() + made) T(o[made]);
    } catch (...) {
      for (size_t i = 0; i < made; ++i)
        rawItems()[i].~T();
      b_.release();
      throw;
    }
    setCount(o.size());
  }
  PackedArray(PackedArray&& o) noexcept : b_(o.b_) { o.b_ = {}; }
  PackedArray& operator=(const PackedArray& o) {
    if (this != &o) {
      PackedArray t(o);
      std::swap(b_, t.b_);
    }
    return *this;
  }
  PackedArray& operator=(PackedArray&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~PackedArray() {
    if (!b_) return;
    const size_t n = size();
    for (size_t i = 0; i < n; ++i)
      rawItems()[i].~T();
    b_.release();
  }

  // The bytes an array of n items takes in a PackArena.
  static size_t arenaBytes(size_t n) { return n == 0 ? 0 : packRound(itemsAt() + n * sizeof(T)); }

  size_t size() const {
    if (!b_) return 0;
    uint32_t n;
    std::memcpy(&n, b_.ptr(), sizeof n);
    return n;
  }
  bool empty() const { return !b_; }
  bool inArena() const { return b_.inArena(); }
  const T* data() const { return b_ ? rawItems() : nullptr; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size() - 1]; }
  std::span<const T> span() const { return {data(), size()}; }
  operator std::span<const T>() const { return span(); }  // NOLINT: implicit by design

 private:
  static constexpr size_t itemsAt() {
    static_assert(alignof(T) <= 8, "arena pieces are 8-aligned");
    return alignof(T) > sizeof(uint32_t) ? alignof(T) : sizeof(uint32_t);
  }
  T* rawItems() const { return reinterpret_cast<T*>(static_cast<char*>(b_.ptr()) + itemsAt()); }
  void setCount(size_t n) {
    const uint32_t c = static_cast<uint32_t>(n);
    std::memcpy(b_.ptr(), &c, sizeof c);
  }
  void assign(std::vector<T>&& items, PackArena* arena) {
    if (items.empty()) return;
    b_.take(itemsAt() + items.size() * sizeof(T), arena);
    // Moving the items cannot throw (their members move by taking pointers).
    static_assert(std::is_nothrow_move_constructible_v<T>);
    for (size_t i = 0; i < items.size(); ++i)
      new (rawItems() + i) T(std::move(items[i]));
    setCount(items.size());
  }
  packed_detail::BlockRef b_;
};

}  // namespace zv::index

template <>
struct fmt::formatter<zv::index::ArenaText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::index::ArenaText& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
