// Packed forms of the texts and lists a cached symbol keeps: one pointer
// each (8 bytes) instead of a std::string (32) or a std::vector (24). A
// PackedText is one block holding its length, its bytes and a NUL byte, or
// nothing for the empty text; a PackedList<T> is one block holding its count
// and its items, or nothing when empty; a PackedArray<T> the same for items
// that own memory of their own (a symbol's members). The cache holds millions
// of symbols, most of whose texts and lists are empty or short, so the inline
// size is most of what they cost.
//
// A block is either the value's own (taken from the heap, freed with it) or
// lies in a PackArena: one block per cached record, sized before the record
// is built, holding the texts, lists and member arrays of all its symbols
// side by side (no allocator header or rounding per text). A value in an
// arena never frees its block; the arena must outlive it. Copies always take
// blocks of their own, so a copy may outlive the arena; a moved value keeps
// its block where it was.
//
// Thread-safety: plain values; immutable once built (the cache never changes
// a symbol it holds), so they may be read from any thread. A PackArena is
// filled by one thread, then only read.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::index {

// The bytes a block of n bytes takes in a PackArena (8-byte steps).
inline constexpr size_t packRound(size_t n) {
  return (n + 7) & ~size_t{7};
}

// One block of memory handed out in 8-aligned pieces, never given back one by
// one: all of it goes with the arena.
class PackArena {
 public:
  PackArena() = default;
  explicit PackArena(size_t bytes)
      : block_(bytes ? std::make_unique<uint64_t[]>((bytes + 7) / 8) : nullptr),
        size_(packRound(bytes)) {}

  // A piece of packRound(n) bytes, or null when the block has no room left
  // (the caller then takes a block of its own).
  void* take(size_t n) {
    n = packRound(n);
    if (!block_ || n > size_ - used_) return nullptr;
    void* p = reinterpret_cast<char*>(block_.get()) + used_;
    used_ += n;
    return p;
  }
  size_t capacity() const { return size_; }
  size_t used() const { return used_; }

 private:
  std::unique_ptr<uint64_t[]> block_;
  size_t size_ = 0, used_ = 0;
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

}  // namespace packed_detail

class PackedText {
 public:
  PackedText() = default;
  explicit PackedText(std::string_view s) { assign(s, nullptr); }
  PackedText(std::string_view s, PackArena& arena) { assign(s, &arena); }
  PackedText(const PackedText& o) { assign(o.view(), nullptr); }
  PackedText(PackedText&& o) noexcept : b_(o.b_) { o.b_ = {}; }
  PackedText& operator=(const PackedText& o) {
    if (this != &o) {
      PackedText t(o);
      std::swap(b_, t.b_);
    }
    return *this;
  }
  PackedText& operator=(PackedText&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  PackedText& operator=(std::string_view s) {
    PackedText t(s);
    std::swap(b_, t.b_);
    return *this;
  }
  ~PackedText() { b_.release(); }

  // The bytes the text takes in a PackArena.
  static size_t arenaBytes(std::string_view s) {
    return s.empty() ? 0 : packRound(sizeof(uint32_t) + s.size() + 1);
  }

  size_t size() const {
    if (!b_) return 0;
    uint32_t n;
    std::memcpy(&n, b_.ptr(), sizeof n);
    return n;
  }
  bool empty() const { return !b_; }
  // True when the text's bytes lie in an arena.
  bool inArena() const { return b_.inArena(); }
  const char* data() const {
    return b_ ? static_cast<const char*>(b_.ptr()) + sizeof(uint32_t) : "";
  }
  const char* c_str() const { return data(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  friend bool operator==(const PackedText& a, const PackedText& b) { return a.view() == b.view(); }
  friend bool operator==(const PackedText& a, std::string_view b) { return a.view() == b; }

 private:
  void assign(std::string_view s, PackArena* arena) {
    if (s.empty()) return;
    const uint32_t n = static_cast<uint32_t>(s.size());
    b_.take(sizeof n + s.size() + 1, arena);
    char* p = static_cast<char*>(b_.ptr());
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, s.data(), s.size());
    p[sizeof n + s.size()] = '\0';
  }
  packed_detail::BlockRef b_;
};

// Items are trivially copyable values (interned handles).
template <class T>
class PackedList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PackedList() = default;
  explicit PackedList(std::span<const T> items) { assign(items, nullptr); }
  explicit PackedList(const std::vector<T>& items) { assign(items, nullptr); }
  PackedList(std::span<const T> items, PackArena& arena) { assign(items, &arena); }
  PackedList(const PackedList& o) { assign(o.span(), nullptr); }
  PackedList(PackedList&& o) noexcept : b_(o.b_) { o.b_ = {}; }
  PackedList& operator=(const PackedList& o) {
    if (this != &o) {
      PackedList t(o);
      std::swap(b_, t.b_);
    }
    return *this;
  }
  PackedList& operator=(PackedList&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~PackedList() { b_.release(); }

  // The bytes a list of n items takes in a PackArena.
  static size_t arenaBytes(size_t n) { return n == 0 ? 0 : packRound(kItemsAt + n * sizeof(T)); }

  size_t size() const { return b_ ? block()->n : 0; }
  bool empty() const { return !b_; }
  bool inArena() const { return b_.inArena(); }
  const T* data() const { return b_ ? block()->items() : nullptr; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size() - 1]; }
  std::span<const T> span() const { return {data(), size()}; }
  operator std::span<const T>() const { return span(); }  // NOLINT: implicit by design

 private:
  struct Block {
    uint32_t n;
    T* items() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kItemsAt); }
    const T* items() const {
      return reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + kItemsAt);
    }
  };
  static constexpr size_t kItemsAt = alignof(T) > sizeof(uint32_t) ? alignof(T) : sizeof(uint32_t);
  static_assert(alignof(T) <= 8, "arena pieces are 8-aligned");
  Block* block() const { return static_cast<Block*>(b_.ptr()); }
  void assign(std::span<const T> items, PackArena* arena) {
    if (items.empty()) return;
    b_.take(kItemsAt + items.size() * sizeof(T), arena);
    Block* p = block();
    p->n = static_cast<uint32_t>(items.size());
    std::memcpy(static_cast<void*>(p->items()), items.data(), items.size() * sizeof(T));
  }
  packed_detail::BlockRef b_;
};

// A fixed array of items that may own memory (each is destroyed with the
// array, whether its block lies in an arena or not). T may be incomplete where
// the array is declared as a member of T itself.
template <class T>
class PackedArray {
 public:
  PackedArray() = default;
  explicit PackedArray(std::vector<T>&& items) { assign(std::move(items), nullptr); }
  PackedArray(std::vector<T>&& items, PackArena& arena) { assign(std::move(items), &arena); }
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
struct fmt::formatter<zv::index::PackedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::index::PackedText& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
