#include "projects/dbs.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/dbserial.h"
#include "projects/savingsbound.h"
#include "projects/services.h"
#include "projects/split.h"
#include "projects/testing/savings.h"

namespace zv::projects {

namespace {

constexpr size_t kSavingsBatch = 64;
constexpr std::chrono::milliseconds kSavingsDelay{1500};
constexpr int64_t kWritesKeepSeconds = 2592000;  // 30 days

// The real timer: a background task that waits out the delay unless stopped.
struct RealTimer : TimerHandle {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  void stop() override {
    {
      std::lock_guard<std::mutex> lk(sh->mu);
      sh->stopped = true;
    }
    sh->cv.notify_all();
  }
};

// The savings flush's timer factory of the run (empty: the real timer), in
// its services object.
struct AfterSlot {
  std::mutex mu;
  AfterFunc fn;  // guarded by mu
};
AfterSlot& afterSlot() {
  return services().state<AfterSlot>();
}

std::unique_ptr<TimerHandle> startAfter(std::chrono::milliseconds d, std::function<void()> fn) {
  AfterFunc f;
  {
    AfterSlot& s = afterSlot();
    std::lock_guard<std::mutex> lk(s.mu);
    f = s.fn;
  }
  return f ? f(d, std::move(fn)) : realAfter("savings-flush", d, std::move(fn));
}

}  // namespace

std::unique_ptr<TimerHandle> realAfter(std::string task, std::chrono::milliseconds d,
                                       std::function<void()> fn) {
  auto t = std::make_unique<RealTimer>();
  std::shared_ptr<RealTimer::Shared> sh = t->sh;
  ClockPtr clock = services().timerClockPtr();
  const Clock::Time due = clock->now() + d;
  goSafe(std::move(task), [sh, clock, due, fn = std::move(fn)](std::stop_token tok) {
    // The daemon's stop cancels the timer as stop() does.
    std::stop_callback cancel(tok, [sh] {
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        sh->stopped = true;
      }
      sh->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lk(sh->mu);
      while (!sh->stopped && clock->now() < due) {
        clock->idleUntil(due);
        sh->cv.wait_for(lk, clock->realWait(due));
      }
      if (sh->stopped) return;
    }
    fn();
  });
  return t;
}

std::chrono::milliseconds projectDBTimeout() {
  return services().projectDBTimeout.load();
}
void setSavingsAfterFunc(AfterFunc fn) {
  AfterSlot& s = afterSlot();
  std::lock_guard<std::mutex> lk(s.mu);
  s.fn = std::move(fn);
}

const std::vector<std::string>& knowledgeBuckets() {
  static const std::vector<std::string> b = {
      "notes",       "note_history",   "journal",     "codemap",      "history",
      "chat",        "applied_events", "events",      "events_by_id", "memories",
      "tasks",       "task_history",   "my_tasks",    "reports",      "manager_meta",
      "usage_daily", "usage_plans",    "usage_shares"};
  return b;
}

const std::vector<std::string>& writesBuckets() {
  static const std::vector<std::string> b = {"shadow", "original", "overwritten", "refused"};
  return b;
}

bool isKnowledgeBucket(std::string_view name) {
  static const std::set<std::string, std::less<>> all = [] {
    std::set<std::string, std::less<>> s(knowledgeBuckets().begin(), knowledgeBuckets().end());
    s.insert({"team_outbox", "team_archive", "chat_groups"});
    return s;
  }();
  return all.count(name) > 0;
}

bool isWritesBucket(std::string_view name) {
  for (const std::string& b : writesBuckets()) {
    if (b == name) return true;
  }
  return false;
}

uint64_t pruneByDate(kv::Tx& tx, std::string_view bucket, std::string_view cutoffDay) {
  kv::Bucket* b = tx.bucket(bucket);
  if (b == nullptr) return 0;
  std::vector<std::string> doomed;
  std::unique_ptr<kv::Cursor> c = b->cursor();
  // Keys sort by their bytes, so the first key of 8 bytes or more whose day
  // is not below the cutoff ends the walk: every key after it that is that
  // long starts at or after its day. The walk reads (and copies) only what it
  // deletes, not the whole bucket (the system log and the write records
  // would otherwise be read through at every open).
  for (bool ok = c->first(); ok; ok = c->next()) {
    const std::string& k = c->key();
    if (k.size() < 8) continue;
    if (std::string_view(k).substr(0, 8) >= cutoffDay) break;
    doomed.push_back(k);
  }
  c.reset();
  for (const std::string& k : doomed)
    logIfFailed("prune old records", b->del(k));
  return doomed.size();
}

namespace {

// The day (YYYYMMDD) of each open handle's last age prune of its savings.
struct PruneDays {
  std::mutex mu;
  std::unordered_map<const SessionsDB*, std::string> day;
};

PruneDays& pruneDays() {
  // Process-wide and never destroyed: keyed by the handle, which may outlive
  // the run's object that opened it.
  static PruneDays* p = new PruneDays();
  return *p;
}

// True (and today noted) when the handle's savings were not yet pruned by age
// today.
bool agePruneDue(const SessionsDB* h, const std::string& today) {
  auto& d = pruneDays();
  std::lock_guard lk(d.mu);
  std::string& last = d.day[h];
  if (last == today) return false;
  last = today;
  return true;
}

void forgetPruneDay(const SessionsDB* h) {
  auto& d = pruneDays();
  std::lock_guard lk(d.mu);
  d.day.erase(h);
}

}  // namespace

uint64_t savingsMaxRecords() {
  return services().savingsMaxRecords.load();
}

uint64_t pruneSavings(kv::Tx& tx, std::string_view cutoffDay, uint64_t maxRecords) {
  kv::Bucket* b = tx.bucket("savings");
  if (b == nullptr) return 0;
  const uint64_t total = b->entries();
  const uint64_t keep = total > maxRecords ? maxRecords - maxRecords / 10 : total;
  // Keys sort by day and time: the doomed ones are a run from the first key.
  std::vector<std::string> doomed;
  std::unique_ptr<kv::Cursor> c = b->cursor();
  for (bool ok = c->first(); ok; ok = c->next()) {
    const std::string& k = c->key();
    const bool old = k.size() >= 8 && std::string_view(k).substr(0, 8) < cutoffDay;
    if (!old && total - doomed.size() <= keep) break;
    doomed.push_back(k);
  }
  c.reset();
  for (const std::string& k : doomed)
    logIfFailed("prune old savings", b->del(k));
  return doomed.size();
}

Result<DbRef> openProjectBolt(const std::string& root, std::string_view name,
                              const std::vector<std::string>& buckets) {
  std::string dir = projectDataDir(root);
  ignoreError(ensureDataDir(root, dir), "a missing folder shows as an open failure");
  std::string path = platform::joinPath(dir, std::string(name) + ".db");
  // The drain and lock waits of the open read the run's timer clock.
  ClockPtr clock = services().timerClockPtr();
  kv::Options o;
  o.timeout = projectDBTimeout();
  o.mode = kProjectDBMode;
  o.clock = clock.get();
  Result<DbRef> db = openDbFile(path, o);
  if (!db.isOk()) return db.status();
  DbRef ref = db.value();
  Status s = ref->update([&](kv::Tx& tx) -> Status {
    for (const std::string& b : buckets) {
      Result<kv::Bucket*> made = tx.createBucketIfNotExists(b);
      if (!made.isOk()) return made.status();
    }
    return Status::ok();
  });
  if (!s.isOk()) {
    ref.reset();  // let go (another user of the same file keeps it open)
    return s;
  }
  return ref;
}

// ---- SavedRecord --------------------------------------------------------------

Json savedRecordToJson(const SavedRecord& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["sender"] = r.Sender;
  j["tool"] = r.Tool;
  j["query"] = r.Query;
  if (!r.RawRequest.empty()) j["raw_request"] = r.RawRequest;
  if (!r.CodeMapRef.empty()) j["codemap_ref"] = r.CodeMapRef;
  j["comp_tokens"] = r.CompTokens;
  j["timestamp"] = formatRFC3339Nano(r.Timestamp);
  if (!r.SessionID.empty()) j["session_id"] = r.SessionID;
  return j;
}

Result<SavedRecord> savedRecordFromJson(const Json& j) {
  if (!j.is_object()) return Status::error("saved record: not an object");
  SavedRecord r;
  auto text = [&](const char* key, std::string* out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status::ok();
    if (!it->is_string())
      return Status::error(std::string("saved record: ") + key + " is not a text");
    *out = it->get<std::string>();
    return Status::ok();
  };
  ZV_RETURN_IF_ERROR(text("id", &r.ID));
  ZV_RETURN_IF_ERROR(text("sender", &r.Sender));
  ZV_RETURN_IF_ERROR(text("tool", &r.Tool));
  ZV_RETURN_IF_ERROR(text("query", &r.Query));
  ZV_RETURN_IF_ERROR(text("raw_request", &r.RawRequest));
  ZV_RETURN_IF_ERROR(text("codemap_ref", &r.CodeMapRef));
  ZV_RETURN_IF_ERROR(text("session_id", &r.SessionID));
  auto tok = j.find("comp_tokens");
  if (tok != j.end() && !tok->is_null()) {
    if (!tok->is_number_integer())
      return Status::error("saved record: comp_tokens is not an integer");
    r.CompTokens = tok->get<int64_t>();
  }
  std::string ts;
  ZV_RETURN_IF_ERROR(text("timestamp", &ts));
  if (!ts.empty()) {
    Result<SysTime> t = parseRFC3339(ts);
    if (!t.isOk()) return t.status().wrap("saved record");
    r.Timestamp = t.value();
  }
  return r;
}

std::string savingsKey(const SavedRecord& r) {
  return fmt::format("{}:{:019d}", dayKey(r.Timestamp), unixNano(r.Timestamp));
}

// ---- SessionsDB -----------------------------------------------------------------

namespace {

// The open handles' serials: a handle's number is taken from one counter
// when it is made and dropped when it goes, so a later handle at the same
// address gets a number of its own.
struct Serials {
  std::mutex mu;
  uint64_t last = 0;                                   // guarded by mu
  std::unordered_map<const SessionsDB*, uint64_t> of;  // guarded by mu
};

Serials& serials() {
  // Process-wide and never destroyed: one counter for every handle of the
  // process, and it outlives every handle.
  static Serials* s = new Serials;
  return *s;
}

}  // namespace

uint64_t sessionsDBSerial(const SessionsDB* h) {
  if (!h) return 0;
  Serials& s = serials();
  std::lock_guard lk(s.mu);
  auto it = s.of.find(h);
  return it == s.of.end() ? 0 : it->second;
}

SessionsDB::SessionsDB(std::string root) : root_(std::move(root)) {
  Serials& s = serials();
  std::lock_guard lk(s.mu);
  s.of[this] = ++s.last;
}

SessionsDB::~SessionsDB() {
  {
    Serials& s = serials();
    std::lock_guard lk(s.mu);
    s.of.erase(this);
  }
  forgetPruneDay(this);
  std::unique_ptr<TimerHandle> t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    t = std::move(savTimer_);
  }
  if (t) t->stop();
}

DbRef SessionsDB::forBucket(std::string_view bucket) const {
  if (isKnowledgeBucket(bucket)) return knowledge();
  if (isWritesBucket(bucket)) return writes();
  return sessions();
}

Status SessionsDB::update(std::string_view bucket, const std::function<Status(kv::Tx&)>& fn) const {
  DbRef db = forBucket(bucket);
  if (!db) return Status::error("project databases not open: " + root_);
  return db->update(fn);
}

Status SessionsDB::view(std::string_view bucket, const std::function<Status(kv::Tx&)>& fn) const {
  DbRef db = forBucket(bucket);
  if (!db) return Status::error("project databases not open: " + root_);
  return db->view(fn);
}

uint64_t SessionsDB::pruneWrites() {
  if (!wdb_) return 0;
  std::string cutoff = dayKey(nowTime() - std::chrono::seconds(kWritesKeepSeconds));
  uint64_t n = 0;
  Status s = wdb_->update([&](kv::Tx& tx) -> Status {
    n = 0;
    for (const char* b : {"original", "overwritten", "refused"})
      n += pruneByDate(tx, b, cutoff);
    return Status::ok();
  });
  return s.isOk() ? n : 0;
}

void SessionsDB::appendSaving(SavedRecord rec) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed()) return;  // the handle was closed: like records queued at a stop, it is not kept
  savQ_.push_back(std::move(rec));
  std::weak_ptr<SessionsDB> weak = weak_from_this();
  if (savQ_.size() >= kSavingsBatch) {
    cutBatchLocked();
    // The handle is left running: the write finds nothing once a flush or
    // close has written the batch.
    startAfter(std::chrono::milliseconds(0), [weak] {
      if (std::shared_ptr<SessionsDB> self = weak.lock()) self->writeReady();
    });
    return;
  }
  if (!savTimer_) {
    uint64_t gen = ++savGen_;
    savTimer_ = startAfter(kSavingsDelay, [weak, gen] {
      std::shared_ptr<SessionsDB> self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> w(self->writeMu_);
      {
        std::lock_guard<std::mutex> g(self->mu_);
        if (self->savGen_ != gen || !self->savTimer_) return;  // flushed or replaced meanwhile
        self->cutBatchLocked();
      }
      self->writeReadyLocked();
    });
  }
}

void SessionsDB::cutBatchLocked() {
  if (savTimer_) {
    savTimer_->stop();
    savTimer_.reset();
  }
  if (savQ_.empty()) return;
  savReady_.push_back(std::move(savQ_));
  savQ_.clear();
}

void SessionsDB::writeReadyLocked() {
  for (;;) {
    std::vector<SavedRecord> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (savReady_.empty()) return;
      batch = std::move(savReady_.front());
      savReady_.pop_front();
    }
    if (!db_) continue;
    const std::string today = dayKey(nowTime());
    Status s = db_->update([&](kv::Tx& tx) -> Status {
      Result<kv::Bucket*> b = tx.createBucketIfNotExists("savings");
      if (!b.isOk()) return b.status();
      for (const SavedRecord& r : batch) {
        ZV_RETURN_IF_ERROR(b.value()->put(savingsKey(r), encodeJSON(savedRecordToJson(r))));
      }
      // The age prune once a day; the size cap at every write (a count is cheap).
      const std::string cutoff = agePruneDue(this, today)
                                     ? dayKey(nowTime() - std::chrono::hours(24 * kSavingsKeepDays))
                                     : std::string();
      pruneSavings(tx, cutoff, savingsMaxRecords());
      return Status::ok();
    });
    if (!s.isOk()) logf("savings: db.Update error: {}", s.message());
  }
}

void SessionsDB::writeReady() {
  std::lock_guard<std::mutex> w(writeMu_);
  writeReadyLocked();
}

void SessionsDB::flush() {
  std::lock_guard<std::mutex> w(writeMu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    cutBatchLocked();
  }
  writeReadyLocked();
}

Status SessionsDB::close() {
  {
    std::lock_guard<std::mutex> w(writeMu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      cutBatchLocked();
      closed_.store(true);
    }
    writeReadyLocked();
  }
  Status first;
  for (const DbRef* ref : {&db_, &kdb_, &wdb_}) {
    if (!*ref) continue;
    Status s = closeDb(*ref);
    if (!s.isOk() && first.isOk()) first = s;
  }
  return first;
}

Result<SessionsDBPtr> OpenSessionsDB(const std::string& root) {
  logIfFailed("migrate project databases", migrateProjectDBs(root));
  Result<DbRef> db = openProjectBolt(root, "sessions", {"savings"});
  if (!db.isOk()) return db.status();
  SessionsDBPtr h(new SessionsDB(root));
  h->db_ = db.value();
  // The age prune of the day is done here; the flushes repeat it on a new day.
  agePruneDue(h.get(), dayKey(nowTime()));
  logIfFailed("prune old savings", h->db_->update([&](kv::Tx& tx) -> Status {
    pruneSavings(tx, dayKey(nowTime() - std::chrono::hours(24 * kSavingsKeepDays)),
                 savingsMaxRecords());
    return Status::ok();
  }));
  Result<DbRef> k = openProjectBolt(root, "knowledge", knowledgeBuckets());
  if (k.isOk()) {
    h->kdb_ = k.value();
  } else {
    logf("knowledge.db unavailable ({}) \xE2\x80\x94 falling back to sessions.db", k.message());
  }
  Result<DbRef> w = openProjectBolt(root, "writes", writesBuckets());
  if (w.isOk()) {
    h->wdb_ = w.value();
    uint64_t n = h->pruneWrites();
    if (n > 0) logf("writes.db: pruned {} record(s) older than 30 days", n);
  } else {
    logf("writes.db unavailable ({}) \xE2\x80\x94 falling back to sessions.db", w.message());
  }
  return h;
}

// ---- SavingsStore ---------------------------------------------------------------

void SavingsStore::Append(SavedRecord rec) {
  if (sdb_) sdb_->appendSaving(std::move(rec));
}

void SavingsStore::Flush() {
  if (sdb_) sdb_->flush();
}

std::vector<SavedRecord> SavingsStore::ListByDate(std::string_view day) {
  std::vector<SavedRecord> out;
  if (!sdb_) return out;
  std::string d(day);
  if (d.empty()) d = formatLocal(nowTime(), "%Y-%m-%d");
  sdb_->flush();
  std::string prefix;
  for (char c : d) {
    if (c != '-') prefix += c;
  }
  prefix += ':';
  DbRef db = sdb_->sessions();
  if (!db) return out;
  logIfFailed("read savings", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket("savings");
    if (b == nullptr) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool ok = c->seek(prefix); ok && c->key().compare(0, prefix.size(), prefix) == 0;
         ok = c->next()) {
      Result<Json> j = parseJSON(c->value());
      if (!j.isOk()) continue;
      Result<SavedRecord> r = savedRecordFromJson(j.value());
      if (r.isOk()) out.push_back(std::move(r.value()));
    }
    return Status::ok();
  }));
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace zv::projects
