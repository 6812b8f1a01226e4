/*
 * Gives a hook its answer within a time budget and keeps answers that miss it for later pickup.
 * hookRun starts the work in the background; if the budget runs out, it files a record under a
 * ticket, and a second background task fills that record once the work ends, for hookLateFetch to
 * redeem. Record fields that change after filing are guarded by the mutex of the late table.
 * Separately, hookLockMutex hands out turns on a mutex per key, served in the order of handing
 * out. Both tables belong to the services object of the current run.
 */
#include "agents/latetable.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "agents/testing/budget.h"
#include "base/gosafe.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/resume.h"
#include "projects/movedroots.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

// The late-answer table.
struct LateTable {
  std::mutex mu;
  std::map<std::string, HookLateRecPtr, std::less<>> recs;  // guarded by mu
};

// The lock-order table.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HookLockHandle::Entry>, std::less<>> entries;
};

// The tables of one run, in its services object. A late waiter holds its
// run's late table, so it may end after the run.
struct LateRun {
  std::shared_ptr<LateTable> late = std::make_shared<LateTable>();
  LockTable locks;
  std::mutex waitMu;
  std::function<void(std::chrono::milliseconds)> budgetWait;  // guarded by waitMu
};

LateRun& lateRun() {
  return projects::services().state<LateRun>();
}

LateTable& lateTable() {
  return *lateRun().late;
}

std::function<void(std::chrono::milliseconds)> budgetWaitOverride() {
  LateRun& r = lateRun();
  std::lock_guard lk(r.waitMu);
  return r.budgetWait;
}

// One answer at most: the work puts it, hookRun and the late waiter take it.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;

  void put(std::string s) {
    {
      std::lock_guard lk(mu);
      // The first answer stays; a reader may already have acted on it.
      if (answer) return;
      answer = std::move(s);
    }
    cv.notify_all();
  }
};

// The caller holds t.mu. Age counts from the filing time and not from completion, and running and
// finished records have separate limits. Redeeming does not prune, so an expired record stays
// available until the next filing or prune call.
void pruneLocked(LateTable& t, SysTime now) {
  for (auto it = t.recs.begin(); it != t.recs.end();) {
    const HookLateRec& r = *it->second;
    const auto age = now - r.at;
    if ((r.done && age > kLateKeepDone) || (!r.done && age > kLateKeepRunning)) {
      it = t.recs.erase(it);
    } else {
      ++it;
    }
  }
}

LockTable& lockTable() {
  return lateRun().locks;
}

}  // namespace

// One key's mutex: a turn counter so that handles are served in the order
// they were given out. users counts the handles alive (holders and waiters);
// all fields are guarded by mu.
struct HookLockHandle::Entry {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;           // the turn the next handle gets
  uint64_t serving = 0;        // the turn that may hold the mutex
  std::set<uint64_t> skipped;  // turns given back before they came
  size_t users = 0;
  // Handles blocked in lock(), read by lockWaiting.
  size_t waiting = 0;
};

// Gives 0 for a missing, malformed, non-integer or non-positive budget, and at most kHookBudgetCap
// otherwise.
std::chrono::milliseconds hookBudgetOf(std::string_view rawArgs) {
  // A plain text search spares the JSON parse for calls without a budget.
  if (rawArgs.find("zv_budget_ms") == std::string_view::npos) return std::chrono::milliseconds{0};
  Result<Json> j = parseJSON(rawArgs);
  if (!j.isOk() || !j->is_object()) return std::chrono::milliseconds{0};
  auto it = j->find("zv_budget_ms");
  if (it == j->end() || !it->is_number_integer()) return std::chrono::milliseconds{0};
  long long v = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<unsigned long long>();
    // Compared while still unsigned: a value beyond the signed range would turn negative when
    // converted and read as no budget.
    v = u > static_cast<unsigned long long>(kHookBudgetCap.count()) ? kHookBudgetCap.count()
                                                                    : static_cast<long long>(u);
  } else {
    v = it->get<long long>();
  }
  if (v <= 0) return std::chrono::milliseconds{0};
  if (v > kHookBudgetCap.count()) return kHookBudgetCap;
  return std::chrono::milliseconds{v};
}

// One decimal, so 2500 ms gives "2.5 s".
std::string hookBudgetText(std::chrono::milliseconds budget) {
  return fmt::format("{:.1f} s", static_cast<double>(budget.count()) / 1000.0);
}

std::string hookLateKeepText() {
  // The keeping time of a finished answer in the duration form of settings.
  return formatDuration(kLateKeepDone);
}

// Six hash bytes make twelve hex digits after the prefix. The random bytes keep two tickets apart
// when seed and time are the same.
std::string hookLateTicket(std::string_view seed, SysTime t) {
  std::string data = fmt::format("{}|{}|", seed, unixNano(t));
  data += randomBytes(16);
  return "late_" + hexEncode(sha256(data).substr(0, 6));
}

void hookLatePrune(SysTime now) {
  LateTable& t = lateTable();
  std::lock_guard lk(t.mu);
  pruneLocked(t, now);
}

void hookLateFile(const std::string& ticket, const HookLateRecPtr& rec) {
  LateTable& t = lateTable();
  std::lock_guard lk(t.mu);
  pruneLocked(t, rec->at);
  t.recs[ticket] = rec;
}

// Returns the answer with true, or the ticket with false. The slot is shared with both background
// tasks, so it outlives this call when the work runs late.
HookRunResult hookRun(std::chrono::milliseconds budget, const HookLateRecPtr& rec,
                      std::function<std::string()> work,
                      std::function<void(const HookLateRec&)> finish) {
  auto slot = std::make_shared<AnswerSlot>();
  const std::string taskName = "hook-budget-" + rec->kind;
  goSafe(taskName, [slot, work = std::move(work), taskName] {
    std::string out;
    try {
      out = work();
    } catch (const std::exception& e) {
      logf("background task \"{}\" failed: {}", taskName, e.what());
      out.clear();
    } catch (...) {
      logf("background task \"{}\" failed", taskName);
      out.clear();
    }
    // Reached after a failure too, with an empty text; otherwise the late waiter would block
    // forever.
    slot->put(std::move(out));
  });

  if (auto wait = budgetWaitOverride()) {
    wait(budget);
    std::lock_guard lk(slot->mu);
    if (slot->answer) return {*slot->answer, true};
  } else {
    std::unique_lock lk(slot->mu);
    // The condition is checked before sleeping, so work that finished early is not missed.
    if (slot->cv.wait_for(lk, budget, [&] { return slot->answer.has_value(); }))
      return {*slot->answer, true};
  }

  const SysTime now = nowTime();
  const std::string ticket = hookLateTicket(rec->root + rec->kind, now);
  std::shared_ptr<LateTable> table = lateRun().late;
  {
    // The record is filed before the ticket is returned and before the waiter starts, so the
    // caller can redeem the ticket right away.
    LateTable& t = *table;
    std::lock_guard lk(t.mu);
    rec->at = now;
    pruneLocked(t, now);
    t.recs[ticket] = rec;
  }
  goSafe("hook-late-" + rec->kind, [slot, rec, table, finish = std::move(finish)] {
    std::string text;
    {
      std::unique_lock lk(slot->mu);
      slot->cv.wait(lk, [&] { return slot->answer.has_value(); });
      // The text is copied out under the slot's mutex and stored under the table's; the two are
      // not held together.
      text = *slot->answer;
    }
    LateTable& t = *table;
    {
      std::lock_guard lk(t.mu);
      rec->text = std::move(text);
    }
    // The finishing step runs before the record reads as done, so that what
    // it withdraws cannot undo what a redemption notes.
    if (finish) {
      // Runs without the table's mutex, so a slow step does not block other tickets. A standard
      // exception is only logged, and the record still becomes done.
      try {
        finish(*rec);
      } catch (const std::exception& e) {
        logf("late answer {}: finishing step failed: {}", rec->kind, e.what());
      }
    }
    {
      std::lock_guard lk(t.mu);
      rec->done = true;
    }
    rec->doneCv->notify_all();
  });
  return {ticket, false};
}

// The flag in the result tells whether the id was a late ticket at all. Unknown, unfinished and
// empty results also return true, with a message in place of the answer.
HookLateFetchResult hookLateFetch(std::string_view id, std::chrono::milliseconds wait) {
  const std::string ticket(trimSpace(id));
  if (!hasPrefix(ticket, "late_")) return {"", false};
  LateTable& t = lateTable();
  HookLateRecPtr rec;
  std::string text;
  {
    std::unique_lock lk(t.mu);
    auto it = t.recs.find(ticket);
    if (it == t.recs.end()) {
      return {"no late result " + ticket + " (kept " + hookLateKeepText() +
                  "): ask again without the id \xE2\x80\x94 memory_get{kind:\"brief\", query} or "
                  "memory_get.",
              true};
    }
    // The shared pointer keeps the record alive if it is pruned during the wait, which releases
    // the table's mutex.
    rec = it->second;
    std::shared_ptr<std::condition_variable> cv = rec->doneCv;
    if (!cv->wait_for(lk, wait, [&] { return rec->done; })) {
      return {"(Zorvane: still being prepared \xE2\x80\x94 try memory_get{id:\"" + ticket +
                  "\"} again in a few seconds.)",
              true};
    }
    text = rec->text;
  }
  if (rec->kind != "lock" && (!rec->session.empty() || !rec->name.empty()))
    knowledge::resumeServedMark(rec->root, knowledge::ResumeReader{rec->session, rec->name},
                                rec->kind, nowTime());
  if (trimSpace(text).empty()) return {"the late result " + ticket + " came out empty.", true};
  // Committed only once there is a text to deliver; the early returns above leave the hold
  // untouched.
  if (rec->hold) rec->hold->commit();
  return {text, true};
}

HookLockHandle::HookLockHandle(HookLockHandle&& o) noexcept
    : entry_(std::move(o.entry_)), turn_(o.turn_), live_(o.live_), locked_(o.locked_) {
  // The source gives up its claim, so its destructor does not pass on a turn that now belongs
  // here.
  o.live_ = false;
  o.locked_ = false;
}

HookLockHandle& HookLockHandle::operator=(HookLockHandle&& o) noexcept {
  if (this != &o) {
    // The turn held so far is given back first, or the handles behind it would wait forever.
    release();
    entry_ = std::move(o.entry_);
    turn_ = o.turn_;
    live_ = o.live_;
    locked_ = o.locked_;
    o.live_ = false;
    o.locked_ = false;
  }
  return *this;
}

HookLockHandle::~HookLockHandle() {
  release();
}

// Blocks until the turn drawn in hookLockMutex comes up. Does nothing on an empty handle or one
// already locked.
void HookLockHandle::lock() {
  if (!live_ || locked_) return;
  std::unique_lock lk(entry_->mu);
  ++entry_->waiting;
  entry_->cv.notify_all();  // lets a test see the waiter
  entry_->cv.wait(lk, [&] { return entry_->serving == turn_; });
  --entry_->waiting;
  locked_ = true;
}

void HookLockHandle::release() {
  if (!live_) return;
  // Cleared first, so a second call, or the destructor after an explicit release, does nothing.
  live_ = false;
  {
    std::lock_guard lk(entry_->mu);
    // A handle whose turn has come passes it on even if it never called lock(). One released early
    // is noted as skipped: with turns 0, 1 and 2, if 1 goes first, the release of 0 moves serving
    // to 1, finds it skipped and goes on to 2.
    if (locked_ || entry_->serving == turn_) {
      ++entry_->serving;
    } else {
      entry_->skipped.insert(turn_);
    }
    while (entry_->skipped.erase(entry_->serving) > 0)
      ++entry_->serving;
    locked_ = false;
  }
  entry_->cv.notify_all();
  LockTable& t = lockTable();
  // Taken only after the entry's mutex is free, since hookLockMutex locks the table first and the
  // entry second. The user count changes under the table's mutex in both places.
  std::lock_guard lk(t.mu);
  --entry_->users;
}

// The place in the queue is fixed here and not in lock(), so callers are served in the order of
// these calls.
HookLockHandle hookLockMutex(const std::string& key) {
  LockTable& t = lockTable();
  std::lock_guard lk(t.mu);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) {
    if (t.entries.size() > kHookLockMaxKeys) {
      for (auto e = t.entries.begin(); e != t.entries.end();) {
        // Entries in use must stay: dropping one would give the next caller a second mutex for the
        // same key. The table can therefore grow past the limit.
        if (e->second->users == 0) {
          e = t.entries.erase(e);
        } else {
          ++e;
        }
      }
    }
    it = t.entries.emplace(key, std::make_shared<HookLockHandle::Entry>()).first;
  }
  HookLockHandle h;
  h.entry_ = it->second;
  ++h.entry_->users;
  {
    std::lock_guard elk(h.entry_->mu);
    h.turn_ = h.entry_->next++;
  }
  h.live_ = true;
  return h;
}

// Trimming and lower case make " Bot" and "bot" one agent, so their locks meet on one key.
std::string hookLockKey(std::string_view root, std::string_view agent, std::string_view path) {
  return projects::agentRootKey(trimSpace(root)) + "|" + toLower(trimSpace(agent)) + "|" +
         normalizeLockKey(trimSpace(path));
}

namespace latetable_detail {

size_t lateSize() {
  LateTable& t = lateTable();
  std::lock_guard lk(t.mu);
  return t.recs.size();
}

size_t lockSize() {
  LockTable& t = lockTable();
  std::lock_guard lk(t.mu);
  return t.entries.size();
}

bool waitDone(const std::string& ticket) {
  LateTable& t = lateTable();
  std::unique_lock lk(t.mu);
  auto it = t.recs.find(ticket);
  if (it == t.recs.end()) return false;
  HookLateRecPtr rec = it->second;
  std::shared_ptr<std::condition_variable> cv = rec->doneCv;
  cv->wait(lk, [&] { return rec->done; });
  return true;
}

// Waiting releases the table's mutex and records may come or go meanwhile, so the scan starts over
// after each one.
void waitAllDone() {
  LateTable& t = lateTable();
  std::unique_lock lk(t.mu);
  for (;;) {
    HookLateRecPtr open;
    for (const auto& [k, r] : t.recs)
      if (!r->done) open = r;
    if (!open) return;
    std::shared_ptr<std::condition_variable> cv = open->doneCv;
    cv->wait(lk, [&] { return open->done; });
  }
}

size_t lockWaiting(const std::string& key) {
  std::shared_ptr<HookLockHandle::Entry> e;
  {
    LockTable& t = lockTable();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return 0;
    // The entry is copied out, so the table's mutex is free before the entry's is taken.
    e = it->second;
  }
  std::lock_guard lk(e->mu);
  return e->waiting;
}

// An empty function brings back the real timed wait.
void setBudgetWait(std::function<void(std::chrono::milliseconds)> fn) {
  LateRun& r = lateRun();
  std::lock_guard lk(r.waitMu);
  r.budgetWait = std::move(fn);
}

}  // namespace latetable_detail

}  // namespace zv::agents
