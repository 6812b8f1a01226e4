// Lock keys and the per-file lock table of agent writes.
//
// A lock key is the one path rule's key of a project-relative path: trimmed,
// then platform::pathKey ("\" becomes "/", cleaned lexically, letter case
// kept). So "src\main.go", "src/main.go" and "./src/main.go" are one key and
// "Src/Main.GO" is another.
//
// The lock table is a fixed array of 512 mutexes, created with the program
// and never resized or freed. A path's slot is the 32-bit FNV-1a hash of the
// root (trailing "/" and "\" removed, nothing else changed), one zero byte and
// the path's lock key, modulo 512. One slot may serve several files, so two
// writes of different files can wait for each other. The locks serialise
// writers inside this process only.
//
// Lock order: a caller holds at most one slot, except through lockOpPaths,
// which takes each distinct slot once in ascending order and releases them in
// reverse; so two callers never wait on each other in a cycle. The locks are
// not re-entrant.
//
// Thread-safety: every function may be called from any thread. Taking a slot
// allocates nothing that outlives the call.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathguard.h"

namespace zv::writes {

inline constexpr size_t kFileShardCount = 512;

// The lock key of a path is zv::normalizeLockKey (base/pathguard.h).

// The standard 32-bit FNV-1a hash of the bytes.
uint32_t fnv1a32(std::string_view bytes, uint32_t h = 2166136261u);

// The slot (0..511) of a path under a root.
size_t fileShardIndex(std::string_view root, std::string_view path);

// The mutex of a slot (index taken modulo the table size).
std::mutex& fileShardMutex(size_t slot);

// Takes the slot of one path; the lock releases it.
std::unique_lock<std::mutex> lockProjectFile(std::string_view root, std::string_view path);

// The slots of several paths, held until release() or destruction. Movable,
// not copyable.
class OpLocks {
 public:
  OpLocks() = default;
  OpLocks(OpLocks&& o) noexcept : held_(o.held_) { o.held_.reset(); }
  OpLocks& operator=(OpLocks&& o) noexcept;
  OpLocks(const OpLocks&) = delete;
  OpLocks& operator=(const OpLocks&) = delete;
  ~OpLocks() { release(); }

  // Unlocks the held slots, highest first. A second call does nothing.
  void release();
  // The number of distinct slots held.
  size_t count() const { return held_.count(); }
  bool holds(size_t slot) const { return slot < kFileShardCount && held_.test(slot); }

 private:
  friend OpLocks lockOpPaths(std::string_view root, const std::vector<std::string>& paths);
  std::bitset<kFileShardCount> held_;
};

// Locks the slots of every non-blank path, each distinct slot once, in
// ascending slot order.
OpLocks lockOpPaths(std::string_view root, const std::vector<std::string>& paths);

}  // namespace zv::writes
