// Hook time budgets and the late-answer table. A hook script that calls
// memory_get or code_lock passes its budget in "zv_budget_ms" (capped at
// 9500 ms). hookRun runs the work on a background task and waits for it at
// most that long: in time, its answer is the call's answer; late, the work
// goes on, its record is filed in the late-answer table under a new ticket
// ("late_" and 12 lower-case hex digits) and the caller answers with an
// interim text naming the ticket, which a later memory_get{id} redeems
// (hookLateFetch) for the finished answer. A ticket can be redeemed again
// until it is pruned.
//
// Tickets are the first 6 bytes of SHA-256 over the seed (root and kind),
// the Unix nanoseconds and 16 random bytes, so two tickets of one root and
// kind issued in the same nanosecond differ and none can be guessed. They are
// not bound to their reader.
//
// Pruning runs only when a ticket is filed: finished records more than 5
// minutes old and unfinished ones more than 20 minutes old are dropped. A
// record may carry a delivery hold (briefs/deliveries.h): the first
// redemption that returns the finished text commits it, so the code of a late
// brief counts as delivered only once the reader has it.
//
// The lock-order table serialises the code_lock calls of one agent on one
// path of one project (hookLockMutex). Its entries count their holders and
// waiters; past 4000 keys the entries nobody holds or waits for are dropped,
// so two callers of one key always share one mutex.
//
// Everything here is in memory and lost on restart: the tables belong to the
// run's services object (projects/services.h), so a test that installs its
// own starts with none.
//
// Thread-safety: one mutex guards the late table and every record's text and
// state; it is held only to file, prune, read and store. The work and the
// waiter each run on their own goSafe task; the answer queue holds one answer,
// so a late work never blocks. The lock-order table has its own mutex, held
// only to find, create or release an entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "briefs/deliveries.h"

namespace zv::agents {

inline constexpr std::chrono::milliseconds kHookBudgetCap{9500};
inline constexpr std::chrono::minutes kLateKeepDone{5};
inline constexpr std::chrono::minutes kLateKeepRunning{20};
inline constexpr std::chrono::seconds kLateFetchWait{6};
inline constexpr size_t kHookLockMaxKeys = 4000;

// One budgeted call that overran.
struct HookLateRec {
  std::string kind;     // "brief", "start", "resume" or "lock"
  std::string root;     // the project root
  std::string session;  // the reader's session
  std::string name;     // the reader's name
  // Committed at the first redemption that returns the finished text; may be
  // null.
  briefs::DeliveryHoldPtr hold;

  // Guarded by the table's mutex.
  SysTime at{};       // when the ticket was issued
  bool done = false;  // the work has finished and text is stored
  std::string text;   // the work's answer, once finished
  // Signalled (under the table's mutex) when done is set.
  std::shared_ptr<std::condition_variable> doneCv = std::make_shared<std::condition_variable>();
};
using HookLateRecPtr = std::shared_ptr<HookLateRec>;

// The budget of raw arguments: 0 unless they hold "zv_budget_ms" as an
// integer above 0; at most kHookBudgetCap.
std::chrono::milliseconds hookBudgetOf(std::string_view rawArgs);

// "%.1f s" of a budget.
std::string hookBudgetText(std::chrono::milliseconds budget);

struct HookRunResult {
  std::string text;  // the answer when in time, else the new ticket
  bool inTime = false;
};
// Runs the work within the budget. Late, the record (kind and root filled
// in) is filed under a new ticket and the finishing step runs with it once
// the work has ended (before the record reads as done). A work that throws
// answers "".
HookRunResult hookRun(std::chrono::milliseconds budget, const HookLateRecPtr& rec,
                      std::function<std::string()> work,
                      std::function<void(const HookLateRec&)> finish = {});

// A new ticket of a seed and a time ("late_" + 12 hex digits).
std::string hookLateTicket(std::string_view seed, SysTime t);
// Drops what has outlived its keeping time at now.
void hookLatePrune(SysTime now);
// Files a record under a ticket, pruning first at rec->at (what hookRun
// does; tests file records with their own times).
void hookLateFile(const std::string& ticket, const HookLateRecPtr& rec);

struct HookLateFetchResult {
  std::string text;
  bool handled = false;  // the id was a ticket at all
};
// Redeems a ticket, waiting at most `wait` for an unfinished work.
HookLateFetchResult hookLateFetch(std::string_view id, std::chrono::milliseconds wait);

// The "(kept 5m0s)" keeping time as written in the answers.
std::string hookLateKeepText();

// The lock-order mutex of a key, held while the handle lives.
class HookLockHandle {
 public:
  HookLockHandle() = default;
  HookLockHandle(HookLockHandle&&) noexcept;
  HookLockHandle& operator=(HookLockHandle&&) noexcept;
  ~HookLockHandle();
  HookLockHandle(const HookLockHandle&) = delete;
  HookLockHandle& operator=(const HookLockHandle&) = delete;
  // Takes the mutex, blocking until every earlier handle of the key has been
  // released (handles are served in the order hookLockMutex gave them out).
  void lock();
  // Gives the mutex back (or the turn, when never locked) and stops counting
  // as a user; idempotent.
  void release();

  struct Entry;

 private:
  friend HookLockHandle hookLockMutex(const std::string& key);
  std::shared_ptr<Entry> entry_;
  uint64_t turn_ = 0;
  bool live_ = false;
  bool locked_ = false;
};
// The entry of a key, counted as used until the handle goes (the mutex is
// taken by lock()). Past kHookLockMaxKeys keys, unused entries are dropped
// first.
HookLockHandle hookLockMutex(const std::string& key);
// The key of a code_lock call: root key, "|", trimmed agent, "|", the path's
// key (lower-cased trimmed).
std::string hookLockKey(std::string_view root, std::string_view agent, std::string_view path);

namespace latetable_detail {
size_t lateSize();
size_t lockSize();
// Waits until the ticket's work has finished (without redeeming it); false
// for an unknown ticket.
bool waitDone(const std::string& ticket);
// Waits until every filed work has finished.
void waitAllDone();
// Handles of the key waiting in lock().
size_t lockWaiting(const std::string& key);
// The wait for the budget is the run's; a test replaces it
// (agents/testing/budget.h).
}  // namespace latetable_detail

}  // namespace zv::agents
