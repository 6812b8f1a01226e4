// The lock-refused timeline event: every refused lock or refused write (by
// code_lock or the write pipeline) leaves one event of kind "lock", action
// "refused" in the project's timeline, with the agent, the file as object, a
// summary line and a JSON detail:
//   "holder", "until"     the lease or lock holder and its expiry (RFC 3339
//                         with fraction and the local offset)
//   "refusal", "reason"   the team-lock refusal object and its message, or
//                         the refusal text as a whole
//   "code", "file", "agent", "pattern", "protected"
//                         when the gate named its refusal's code ("lfs_locked")
//                         and the path pattern it refused on
// The same refusal (same root, file, agent and holder) is recorded at most
// once in 10 seconds: the refusal memory keeps the time each one was last
// recorded and forgets entries 10 seconds old. Its clock is a function value
// (the system clock by default), so tests move time instead of waiting.
//
// Thread-safety: the memory has its own mutex, released before the event is
// built and recorded; any request task may call these functions.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/timeline.h"
#include "writes/lease.h"

namespace zv::writes {

inline constexpr std::chrono::seconds kLockRefusalQuiet{10};

class LockRefusalMemory {
 public:
  explicit LockRefusalMemory(WallClockFn now = {});
  LockRefusalMemory(const LockRefusalMemory&) = delete;
  LockRefusalMemory& operator=(const LockRefusalMemory&) = delete;

  // True (and the key stamped with now) unless the key was stamped less than
  // 10 seconds ago. Entries 10 seconds old or older are dropped.
  bool admit(const std::string& key);
  size_t size() const;

 private:
  WallClockFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SysTime> seen_;
};

// A refusal as a gate hands it over: the text (the event's "reason"), its
// code and the path pattern it refused on ("" when none), and the team link's
// refusal object (null when the team link did not refuse).
struct LockRefusal {
  std::string text;
  std::string code;
  std::string pattern;
  Json team;
};

// The run's memory (system clock), in the run's services object.
LockRefusalMemory& lockRefusalMemory();

// The lease key, a zero byte, the agent, a zero byte, the holder.
std::string lockRefusalKey(std::string_view root, std::string_view file, std::string_view agent,
                           std::string_view holder);

// "team link unavailable" for the team link's refusal, else the first line of
// its "message", else "refused".
std::string lockRefusalLabel(const Json& refusal);

// The event for one refusal (a zero `until` is left out).
projects::Event lockRefusedEvent(std::string_view file, std::string_view agent,
                                 std::string_view holder, SysTime until,
                                 const LockRefusal& refusal);

// Records the refusal's event through emitEvent unless the same refusal was
// recorded in the last 10 seconds.
void emitLockRefused(const std::string& root, std::string_view file, std::string_view agent,
                     std::string_view holder, SysTime until, const LockRefusal& refusal);
void emitLockRefused(LockRefusalMemory& memory, const std::string& root, std::string_view file,
                     std::string_view agent, std::string_view holder, SysTime until,
                     const LockRefusal& refusal);

}  // namespace zv::writes
