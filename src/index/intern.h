// Interned texts: one shared copy of every distinct small text that repeats a
// great deal across a store's symbol cache (kinds, languages, domains, tags,
// call names, parameter texts, parent names, identifier words, paths of
// symbols). An IStr is a pointer-sized handle to the pooled copy.
//
// Each store owns one InternPool; its cached records share it (each record
// holds a reference), so the pool is freed when the store and the last record
// handed out by it are let go. A pool only grows while it lives: its size is
// bounded by the vocabulary of the code its store indexed, not by the number
// of symbols. Texts that are unique per symbol (docs, intents, qualified
// names, hashes) are not interned.
//
// Handles of one pool are equal exactly when their pointers are, so within a
// pool comparing two handles is a pointer comparison; handles of two pools
// compare by their texts (equal pointers are tried first).
//
// Thread-safety: InternPool::intern and find may be called from any thread (a
// sharded lock); IStr values are immutable and may be shared and read from
// any thread while their pool lives.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::index {

class InternPool;

class IStr {
 public:
  IStr();  // the empty text (needs no pool)
  const std::string& str() const { return *p_; }
  operator const std::string&() const { return *p_; }  // NOLINT: implicit by design
  operator std::string_view() const { return *p_; }    // NOLINT: implicit by design
  std::string_view view() const { return *p_; }
  bool empty() const { return p_->empty(); }
  size_t size() const { return p_->size(); }
  const char* data() const { return p_->data(); }
  const char* c_str() const { return p_->c_str(); }

  friend bool operator==(IStr a, IStr b) { return a.p_ == b.p_ || a.view() == b.view(); }
  friend bool operator==(IStr a, std::string_view b) { return a.view() == b; }
  friend bool operator==(IStr a, const char* b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(IStr a, IStr b) { return a.view() <=> b.view(); }

 private:
  friend class InternPool;
  explicit IStr(const std::string* p) : p_(p) {}
  const std::string* p_;
};

class InternPool {
 public:
  InternPool();
  ~InternPool();
  InternPool(const InternPool&) = delete;
  InternPool& operator=(const InternPool&) = delete;

  // The handle of the pooled copy of s (added on first use).
  IStr intern(std::string_view s);
  // The handle of s when the pool already holds it (the empty handle for ""),
  // never adding it: for names typed by people, which must not fill the pool.
  std::optional<IStr> find(std::string_view s) const;
  // Number of distinct texts held.
  size_t size() const;
  // Bytes held (the texts, their handles' targets and the lookup nodes).
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<size_t> bytes_{0};
};

using InternPoolPtr = std::shared_ptr<InternPool>;

// Bytes held by every pool alive in the process (diagnostics and tests).
size_t internPoolBytesLive();

}  // namespace zv::index

template <>
struct fmt::formatter<zv::index::IStr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zv::index::IStr& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
