// Packed forms of the texts and lists a cached symbol keeps: one pointer
// each (8 bytes) instead of a std::string (32) or a std::vector (24). A
// PackedText is one heap block holding its length, its bytes and a NUL byte,
// or nothing for the empty text; a PackedList<T> is one block holding its
// count and its items, or nothing when empty. The cache holds millions of
// symbols, most of whose texts and lists are empty or short, so the inline
// size is most of what they cost.
//
// Thread-safety: plain values; immutable once built (the cache never changes
// a symbol it holds), so they may be read from any thread.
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
#include <vector>

namespace zv::index {

class PackedText {
 public:
  PackedText() = default;
  explicit PackedText(std::string_view s) { assign(s); }
  PackedText(const PackedText& o) { assign(o.view()); }
  PackedText(PackedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PackedText& operator=(const PackedText& o) {
    if (this != &o) {
      PackedText t(o);
      std::swap(p_, t.p_);
    }
    return *this;
  }
  PackedText& operator=(PackedText&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  PackedText& operator=(std::string_view s) {
    PackedText t(s);
    std::swap(p_, t.p_);
    return *this;
  }
  ~PackedText() { ::operator delete(p_); }

  size_t size() const {
    if (!p_) return 0;
    uint32_t n;
    std::memcpy(&n, p_, sizeof n);
    return n;
  }
  bool empty() const { return p_ == nullptr; }
  const char* data() const { return p_ ? p_ + sizeof(uint32_t) : ""; }
  const char* c_str() const { return data(); }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  friend bool operator==(const PackedText& a, const PackedText& b) { return a.view() == b.view(); }
  friend bool operator==(const PackedText& a, std::string_view b) { return a.view() == b; }

 private:
  void assign(std::string_view s) {
    if (s.empty()) return;
    const uint32_t n = static_cast<uint32_t>(s.size());
    p_ = static_cast<char*>(::operator new(sizeof n + s.size() + 1));
    std::memcpy(p_, &n, sizeof n);
    std::memcpy(p_ + sizeof n, s.data(), s.size());
    p_[sizeof n + s.size()] = '\0';
  }
  char* p_ = nullptr;
};

// Items are trivially copyable values (interned handles).
template <class T>
class PackedList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PackedList() = default;
  explicit PackedList(std::span<const T> items) { assign(items); }
  explicit PackedList(const std::vector<T>& items) { assign(items); }
  PackedList(const PackedList& o) { assign(o.span()); }
  PackedList(PackedList&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PackedList& operator=(const PackedList& o) {
    if (this != &o) {
      PackedList t(o);
      std::swap(p_, t.p_);
    }
    return *this;
  }
  PackedList& operator=(PackedList&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PackedList() { ::operator delete(p_); }

  size_t size() const { return p_ ? p_->n : 0; }
  bool empty() const { return p_ == nullptr; }
  const T* data() const { return p_ ? p_->items() : nullptr; }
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
  void assign(std::span<const T> items) {
    if (items.empty()) return;
    void* mem = ::operator new(kItemsAt + items.size() * sizeof(T));
    p_ = static_cast<Block*>(mem);
    p_->n = static_cast<uint32_t>(items.size());
    std::memcpy(static_cast<void*>(p_->items()), items.data(), items.size() * sizeof(T));
  }
  Block* p_ = nullptr;
};

}  // namespace zv::index

template <>
struct fmt::formatter<zv::index::PackedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::index::PackedText& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
