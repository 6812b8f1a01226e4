// Interned texts: one shared copy of every distinct small text that repeats a
// great deal across a store's symbol cache (kinds, languages, domains, tags,
// call names, parameter texts, parent names, identifier words, paths of
// symbols). An IStr is a 32-bit handle: the number of the pooled copy's slot
// in one table the process's pools share (slot 0 is the empty text), so a
// symbol's names and its lists of interned texts take 4 bytes an item.
//
// Each store owns one InternPool; its cached records share it (each record
// holds a reference), so the pool is freed when the store and the last record
// handed out by it are let go. A pool only grows while it lives: its size is
// bounded by the vocabulary of the code its store indexed, not by the number
// of symbols. Texts that are unique per symbol (docs, intents, qualified
// names, hashes) are not interned.
//
// Handles of one pool are equal exactly when their numbers are, so within a
// pool comparing two handles compares two numbers; handles of two pools
// compare by their texts (equal numbers are tried first). A pool's slots go
// back to the table when it is freed and are handed out again later, so a
// handle must not outlive its pool (as a pointer to its text would not).
//
// A pool keeps its texts in pages of its own: each text is appended,
// NUL-ended, to the pool's current chunk (mapped from the system, 1 MiB at a
// time, longer texts in a mapping each) and a slot holds a view of it; the
// lookup table of each shard is one flat array of slot numbers and hashes. So
// interning makes no heap block on the thread that called it, and freeing a
// pool hands its pages straight back to the system instead of leaving small
// blocks scattered over the allocator's arenas.
//
// Thread-safety: InternPool::intern and find may be called from any thread (a
// sharded lock, held shared to look a text up and alone to add one); IStr
// values are immutable and may be shared and read from any thread while their
// pool lives. The slot table only grows: a slot's text is written before its
// number is handed out and read after it was received; a slot given back by a
// freed pool is rewritten only when another pool hands its number out again.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::index {

class InternPool;

namespace intern_detail {

// The slot table: 2^32 numbers in chunks of 2^14 slots, each chunk made when
// its first number is handed out.
inline constexpr unsigned kSlotBits = 14;
inline constexpr uint32_t kSlotMask = (uint32_t{1} << kSlotBits) - 1;
inline constexpr size_t kChunks = size_t{1} << (32 - kSlotBits);
extern std::atomic<std::string_view*> chunks[kChunks];
inline constexpr char kEmptyText[1] = {0};

inline std::string_view slotText(uint32_t id) {
  if (id == 0) return std::string_view(kEmptyText, 0);
  return chunks[id >> kSlotBits].load(std::memory_order_acquire)[id & kSlotMask];
}

}  // namespace intern_detail

class IStr {
 public:
  IStr() = default;  // the empty text (needs no pool)
  std::string_view str() const { return intern_detail::slotText(id_); }
  operator std::string_view() const { return str(); }  // NOLINT: implicit by design
  std::string_view view() const { return str(); }
  bool empty() const { return id_ == 0; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().data(); }  // pooled texts are NUL-ended
  // The slot's number: unique among the handles of the pools alive, so a
  // key of its text within a pool that needs no read of the slot.
  uint32_t number() const { return id_; }

  friend bool operator==(IStr a, IStr b) { return a.id_ == b.id_ || a.view() == b.view(); }
  friend bool operator==(IStr a, std::string_view b) { return a.view() == b; }
  friend bool operator==(IStr a, const char* b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(IStr a, IStr b) { return a.view() <=> b.view(); }

 private:
  friend class InternPool;
  explicit IStr(uint32_t id) : id_(id) {}
  uint32_t id_ = 0;
};
static_assert(sizeof(IStr) == 4);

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
  // Bytes held (the texts, their slots and their places in the lookup tables).
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Shard;
  struct Pages;
  // Room for a copy of s, NUL-ended, in the pool's pages.
  const char* keep(std::string_view s);
  std::unique_ptr<Shard[]> shards_;
  std::unique_ptr<Pages> pages_;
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
