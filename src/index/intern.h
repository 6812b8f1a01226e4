// Interned texts: one shared copy of every distinct small text that repeats a
// great deal across the symbol cache (kinds, languages, domains, tags, call
// names, parameter texts, parent names, identifier words, paths of symbols).
// An IStr is a pointer-sized handle to the pooled copy; handles of equal texts
// are equal pointers, so comparing two handles is a pointer comparison.
//
// The pool is process-wide and only grows: its size is bounded by the number
// of distinct texts ever interned (the vocabulary of the indexed code), not by
// the number of symbols. Texts that are unique per symbol (docs, intents,
// qualified names, hashes) are not interned by the cache.
//
// Thread-safety: intern() may be called from any thread (a sharded lock);
// IStr values are immutable and may be shared and read from any thread.
#pragma once

#include <fmt/core.h>

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace zv::index {

class IStr {
 public:
  IStr();  // the empty text
  const std::string& str() const { return *p_; }
  operator const std::string&() const { return *p_; }  // NOLINT: implicit by design
  operator std::string_view() const { return *p_; }    // NOLINT: implicit by design
  std::string_view view() const { return *p_; }
  bool empty() const { return p_->empty(); }
  size_t size() const { return p_->size(); }
  const char* data() const { return p_->data(); }
  const char* c_str() const { return p_->c_str(); }

  friend bool operator==(IStr a, IStr b) { return a.p_ == b.p_; }
  friend bool operator==(IStr a, std::string_view b) { return a.view() == b; }
  friend bool operator==(IStr a, const char* b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(IStr a, IStr b) { return a.view() <=> b.view(); }

 private:
  friend IStr intern(std::string_view s);
  explicit IStr(const std::string* p) : p_(p) {}
  const std::string* p_;
};

// The handle of the pooled copy of s (added on first use).
IStr intern(std::string_view s);

// Number of distinct texts in the pool (diagnostics and tests).
size_t internPoolSize();

}  // namespace zv::index

template <>
struct fmt::formatter<zv::index::IStr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::index::IStr& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
