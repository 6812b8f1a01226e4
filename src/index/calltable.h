// The call table of a snapshot of the store's cache: the lookups the caller
// and callee tree walks (index/symboltree.h), made once with the snapshot, so
// that a tree looks a name's callers and definitions up instead of passing
// over every symbol of the project for each level.
//
// Symbols are numbered in the tree's index order: records in the snapshot's
// order; in a record each top-level symbol followed by the symbols nested
// directly in it (deeper ones are not numbered). A name is keyed by the
// address of its copy in the store's intern pool (keyOf; the empty text is
// key 1), so the table is made only over records that share one pool.
//   - by name: for each distinct name of a symbol, the symbols bearing it;
//   - callers: for each of those names, the symbols whose calls hold it
//     (once per occurrence);
//   - qualified: the symbols with a qualified name, by a hash of it;
//   - members: the members whose owner has a name, by a hash of the keys of
//     the owner's name and their own ("Owner.member").
// Every list is in index order. The hashed lists are candidates: a reader
// compares the texts (or keys) of the symbols they name.
//
// Memory: 32-bit symbol numbers in flat arrays with offsets per name: four
// bytes a symbol for the names, four a call that names a symbol, eight a
// qualified name or member, and sixteen a distinct name.
//
// A snapshot keeps its table in a CallTableSlot: made by the first reader
// that asks for it (the end of a full run and the watcher's start ask, so
// that a tree finds it ready), then kept while the snapshot lives; a query
// never waits for it.
//
// Thread-safety: a table is immutable once built; any number of readers. A
// slot may be asked from any thread: the first asker builds while the
// others wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "index/record.h"

namespace zv::index {

struct CallTable {
  // False when the records do not share one intern pool: the tree then
  // passes over the symbols instead.
  bool built = false;
  const InternPool* pool = nullptr;
  std::vector<uint32_t> symAt;              // per record and the end: its first symbol
  std::vector<uintptr_t> keys;              // the distinct names' keys, ascending
  std::vector<uint32_t> namedAt, named;     // per key and the end: its symbols
  std::vector<uint32_t> callerAt, callers;  // per key and the end: its callers
  std::vector<uint64_t> quals;              // qualHash << 32 | symbol, ascending
  std::vector<uint64_t> members;            // memberHash << 32 | symbol, ascending

  static constexpr uint32_t kNone = 0xffffffffu;
  static uintptr_t keyOf(IStr s) { return uintptr_t{s.number()} + 1; }
  static uint32_t qualHash(std::string_view qualified);
  static uint32_t memberHash(uintptr_t ownerKey, uintptr_t leafKey);

  size_t symbols() const { return symAt.empty() ? 0 : symAt.back(); }
  // The place of a key in `keys` (kNone when no symbol bears that name).
  uint32_t find(uintptr_t key) const;
  std::span<const uint32_t> namedBy(uint32_t k) const {
    return {named.data() + namedAt[k], namedAt[k + 1] - namedAt[k]};
  }
  std::span<const uint32_t> callersOf(uint32_t k) const {
    return {callers.data() + callerAt[k], callerAt[k + 1] - callerAt[k]};
  }
  // The entries of `quals` or `members` under one hash.
  static std::span<const uint64_t> hashed(const std::vector<uint64_t>& list, uint32_t hash);
  // Bytes the table holds.
  size_t bytes() const;
};

class CallTableSlot {
 public:
  CallTableSlot() = default;
  CallTableSlot(const CallTableSlot& o) : table_(o.peek()) {}
  CallTableSlot& operator=(const CallTableSlot& o);
  // The table of `records` (those of the snapshot holding the slot), made
  // on the first call. The reference stays valid while the slot lives.
  const CallTable& get(const std::vector<CachedRecordPtr>& records) const;
  // The table when made already, else null.
  std::shared_ptr<const CallTable> peek() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const CallTable> table_;
};

// The table of records in their order, made in parts on up to `threads`
// threads (0: as many as the records call for); the same for any number.
CallTable buildCallTable(const std::vector<CachedRecordPtr>& records, size_t threads = 0);

}  // namespace zv::index
