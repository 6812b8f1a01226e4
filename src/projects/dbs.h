// The project databases: SessionsDB, the handle over a project's sessions.db,
// knowledge.db and writes.db, and the savings store (the log of code answers
// served, written in batches into sessions.db).
//
// Fall-back rule, binding on every user: knowledge buckets live in
// knowledge.db (knowledge()), writes buckets in writes.db (writes()), each in
// sessions.db when its own file could not be opened; sessions buckets always in
// sessions.db (sessions()). forBucket(name) applies the rule by bucket name.
//
// A SessionsDB is made only by the store registry (registry.h, sdbRegistryGet),
// which keeps one per project folder; it is shared (std::shared_ptr). Close
// marks it and its files closed: later calls answer "database closed: <path>";
// the files close when the last user lets go (dbfile.h).
//
// Savings: Append queues a record; the 64th queued record ends the queue as a
// batch, written at once by a task of its own (a timer of no delay), otherwise
// the queue is written 1.5 s after its first record (one timer per queue).
// Every batch is one write transaction, written in the order the batches were
// cut, so what is stored does not depend on which task writes it. Flush,
// ListByDate and close write every batch cut before them and the queue. The
// timers come from a replaceable factory so tests drive them.
//
// Thread-safety: a SessionsDB and a SavingsStore may be used from any thread.
// An Append takes only the queue's lock and never waits for a savings write;
// the writes take a lock of their own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbfile.h"

namespace zv::projects {

using Json = nlohmann::ordered_json;

// Lock wait and file mode of the project databases (index.db: 1 s).
inline constexpr std::chrono::milliseconds kProjectDBTimeout{3000};
inline constexpr std::chrono::milliseconds kIndexDBTimeout{1000};
// Owner only: the databases hold indexed text and what agents read.
inline constexpr unsigned kProjectDBMode = 0600;
// The lock wait in force for sessions.db, knowledge.db, writes.db and the split:
// the installed services' projectDBTimeout (projects/services.h;
// kProjectDBTimeout unless a test shortened it on its own object).
std::chrono::milliseconds projectDBTimeout();

// The 18 buckets created in knowledge.db at every open, in order.
const std::vector<std::string>& knowledgeBuckets();
// The 4 buckets created in writes.db at every open: shadow, original, overwritten, refused.
const std::vector<std::string>& writesBuckets();
// Buckets that live in knowledge.db: knowledgeBuckets plus those created on
// first use by their owners (team_outbox, team_archive, chat_groups).
bool isKnowledgeBucket(std::string_view name);
bool isWritesBucket(std::string_view name);

// Deletes every key of the bucket that is at least 8 bytes long and whose first
// 8 bytes sort below cutoffDay (YYYYMMDD); returns how many. A missing bucket
// gives 0. `tx` must be writable.
uint64_t pruneByDate(kv::Tx& tx, std::string_view bucket, std::string_view cutoffDay);

// Opens <data folder>/<name>.db read-write (3 s, 0644) with the buckets present.
Result<DbRef> openProjectBolt(const std::string& root, std::string_view name,
                              const std::vector<std::string>& buckets);

// One served answer.
struct SavedRecord {
  std::string ID;
  std::string Sender;
  std::string Tool;
  std::string Query;
  std::string RawRequest;  // omitted from JSON when empty
  std::string CodeMapRef;  // omitted from JSON when empty
  int64_t CompTokens = 0;
  SysTime Timestamp{};
  std::string SessionID;  // omitted from JSON when empty
};
Json savedRecordToJson(const SavedRecord& r);
Result<SavedRecord> savedRecordFromJson(const Json& j);
// YYYYMMDD (local) ":" and the Unix nanoseconds as 19 digits.
std::string savingsKey(const SavedRecord& r);

// A pending delayed call; stop() cancels it (safe to call from inside the call).
struct TimerHandle {
  virtual ~TimerHandle() = default;
  virtual void stop() = 0;
};
using AfterFunc =
    std::function<std::unique_ptr<TimerHandle>(std::chrono::milliseconds, std::function<void()>)>;
// The real timer: a background task named `task` (goSafe) that runs fn once d
// has passed on the services' timer clock (services().timerClock(), the system
// clock unless a test set one) unless stopped first, or cancelled by the
// daemon's stop.
std::unique_ptr<TimerHandle> realAfter(std::string task, std::chrono::milliseconds d,
                                       std::function<void()> fn);
// The savings flush runs on the real timer (a background task
// "savings-flush" per pending timer) unless a test gave its own factory
// (projects/testing/savings.h).

class SessionsDB : public std::enable_shared_from_this<SessionsDB> {
 public:
  ~SessionsDB();
  SessionsDB(const SessionsDB&) = delete;
  SessionsDB& operator=(const SessionsDB&) = delete;

  // The root exactly as given to OpenSessionsDB.
  const std::string& root() const { return root_; }

  DbRef sessions() const { return db_; }
  DbRef knowledge() const { return kdb_ ? kdb_ : db_; }
  DbRef writes() const { return wdb_ ? wdb_ : db_; }
  bool hasOwnKnowledge() const { return kdb_ != nullptr; }
  bool hasOwnWrites() const { return wdb_ != nullptr; }
  // The database a bucket lives in, by the fall-back rule.
  DbRef forBucket(std::string_view bucket) const;
  // Transactions on the database of a bucket.
  Status update(std::string_view bucket, const std::function<Status(kv::Tx&)>& fn) const;
  Status view(std::string_view bucket, const std::function<Status(kv::Tx&)>& fn) const;

  // Removes records older than 30 days from original, overwritten and refused
  // of writes.db (nothing without an own writes.db); returns the count.
  uint64_t pruneWrites();

  // Flushes the savings queue, marks the handle and its files closed and lets
  // go of them; returns the first close error of a file closed now.
  Status close();
  bool closed() const { return closed_.load(); }

 private:
  friend Result<std::shared_ptr<SessionsDB>> OpenSessionsDB(const std::string& root);
  friend class SavingsStore;
  explicit SessionsDB(std::string root);
  void appendSaving(SavedRecord rec);
  // Ends the queue as a batch of its own (after the batches before it) and
  // stops its timer. mu_ held.
  void cutBatchLocked();
  // Writes the batches cut so far, oldest first, one transaction each.
  // writeMu_ held.
  void writeReadyLocked();
  void writeReady();
  void flush();

  std::string root_;
  DbRef db_, kdb_, wdb_;
  std::atomic<bool> closed_{false};
  // Savings: a full queue is cut into a batch and written by a task of its
  // own, so the call that filled it does not wait for the disk; a flush, the
  // timer and close write every batch cut before them. Lock order: writeMu_,
  // then mu_.
  std::mutex writeMu_;  // one savings write at a time, batches in order
  std::mutex mu_;       // savings queue, cut batches and timer
  std::vector<SavedRecord> savQ_;
  std::deque<std::vector<SavedRecord>> savReady_;
  std::unique_ptr<TimerHandle> savTimer_;
  uint64_t savGen_ = 0;  // identifies the pending timer
};

using SessionsDBPtr = std::shared_ptr<SessionsDB>;

// Runs the one-time split, opens sessions.db (with "savings"; failure is the
// error), knowledge.db and writes.db (failures logged, fall-back to
// sessions.db) and prunes writes.db. Called only by the store registry.
Result<SessionsDBPtr> OpenSessionsDB(const std::string& root);

// Savings records of one handle. With no handle every call does nothing and
// every list is empty.
class SavingsStore {
 public:
  explicit SavingsStore(SessionsDBPtr sdb) : sdb_(std::move(sdb)) {}
  void Append(SavedRecord rec);
  void Flush();
  // The day's records (day "YYYY-MM-DD", "" for today in local time), newest
  // first; queued records are flushed first.
  std::vector<SavedRecord> ListByDate(std::string_view day);
  std::vector<SavedRecord> List() { return ListByDate(""); }

 private:
  SessionsDBPtr sdb_;
};

}  // namespace zv::projects
