// The inside of the key/value store (kv.h), shared by its source files:
// the environment of an open file, the state of a transaction and the
// helpers over LMDB's values and named-database names. Nothing outside
// src/kv/ includes this header.
//
// Named-database handles (dbi) are the delicate part of LMDB: a handle may be
// opened only by a transaction that began after every earlier opener ended, and
// closing one while another transaction uses it is undefined. So:
//  - every named database in the file is opened once, at open time, before any
//    other transaction exists;
//  - later handles are opened only for new buckets, inside the (single) write
//    transaction, and published to the handle table when it commits; the commit
//    and the publication happen under `gate` held exclusively, and every
//    transaction begins under `gate` held shared, so a transaction whose
//    snapshot holds a bucket also finds its handle;
//  - handles are never closed while the database is open: a deleted bucket is
//    emptied and marked by a tombstone key in the main database ("\0zv.deleted\0"
//    + name; LMDB's tools skip keys holding NUL). The emptied named databases are
//    dropped for good when the database is closed, or at the next read-write open
//    after a crash, when no other transaction can exist.
// Whether a bucket exists is decided inside the transaction's own snapshot: its
// named database's record is in the main database and no tombstone is.
//
// Thread-safety: as kv.h says; DB::Env guards its fields with the mutexes
// named beside them.
#pragma once

#include <lmdb.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv/kv.h"

namespace zv::kv {

// The marker before a deleted bucket's name in the main database.
inline const std::string kTomb("\0zv.deleted\0", 12);

inline Status kvErr(std::string msg, StatusCode code = StatusCode::generic) {
  return Status::error(code, "kv: " + std::move(msg));
}

inline Status mdbErr(std::string_view step, int rc) {
  return kvErr(std::string(step) + ": " + mdb_strerror(rc));
}

inline MDB_val val(std::string_view s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

inline std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

inline bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// One bucket name as a part of a named database's name, and back.
std::string encodeName(std::string_view name);
std::string decodeName(std::string_view enc);
// The named database of bucket `name` below `parent`.
std::string encodePath(const std::vector<std::string>& parent, std::string_view name);

Status checkKey(std::string_view key);
Status checkBucketName(std::string_view name, const std::string& enc);

// Files open in this process, by device and inode.
extern std::mutex gRegMu;
extern std::set<std::pair<dev_t, ino_t>> gRegistry;

// The environments open in this process, for the walks of kvresident.h: an
// environment is listed once its open has succeeded and taken off the list
// first thing at its shutdown. Lock order: gOpenMu, then an Env's stateMu.
extern std::mutex gOpenMu;
extern std::set<DB::Env*> gOpen;

// A cursor closed when it leaves scope.
struct CursorGuard {
  MDB_cursor* c = nullptr;
  ~CursorGuard() {
    if (c) mdb_cursor_close(c);
  }
};

// Every key of `dbi` that starts with `prefix`, from the first at or after
// `from` (defaults to the prefix).
int scanKeys(MDB_txn* txn, MDB_dbi dbi, std::string_view prefix, std::vector<std::string>* out);

// The checks of a file before and while it is opened (kvdamage.cpp).
// Refuses a file whose header pages are missing or name pages beyond its end.
// A file whose creation was cut short (no transaction was ever committed) is
// emptied when `writable`, so it is made again as a new database.
//
// LMDB counts in its last page pages it allocated and freed again without
// writing them, so a sound file may end before its last page. When
// `writable`, a file shorter than its header says is grown to that length
// (the missing pages read as zeros, never as a fault) and `tail` tells which
// pages were missing; the open then asks tailIsFree, and a file whose missing
// pages are not all free is cut back to its length and refused as damaged.
struct MissingTail {
  uint64_t fileBytes = 0;  // the length before it was grown (0: nothing missing)
  uint64_t pageSize = 0;
  uint64_t lastPage = 0;
};
Status checkHeader(int fd, uint64_t size, const std::string& where, bool writable,
                   MissingTail* tail);
// Every page from the one at `tail.fileBytes` to the last is in LMDB's free
// list (read through the open environment).
bool tailIsFree(MDB_env* env, const MissingTail& tail);
// The refusal of a file shorter than its header says.
Status shortFileErr(const std::string& where, uint64_t size, uint64_t need);
// LMDB's own findings of a damaged file.
bool damageCode(int rc);
// The error of a failed open step; a damaged file gets the code corruption.
Status openStepErr(const Status& s, int rc);

// After a commit on `e`: once the file has grown by opts.growthDropBytes
// since the last time, the map's resident pages are given back.
void dropPagesAfterGrowth(DB::Env& e);

struct TxToken {
  Tx* tx = nullptr;
};

struct DB::Env {
  std::string path;
  Options opts;
  MDB_env* env = nullptr;
  int fd = -1;
  std::pair<dev_t, ino_t> id{};
  bool registered = false;
  uint64_t mapSize = 0;

  std::mutex writerMu;     // one write transaction at a time in this process
  std::shared_mutex gate;  // shared: a transaction begins or reads `dbis`; exclusive: publication
  std::unordered_map<std::string, MDB_dbi> dbis;  // named database handles, by name

  // The map's resident pages (kvresident.h): every begin stamps `lastUse`
  // on `useClock` and marks them held.
  std::atomic<const Clock*> useClock{nullptr};
  std::atomic<Clock::Duration::rep> lastUse{0};  // since the clock's epoch
  std::atomic<bool> pagesHeld{false};
  // The file's last page when the map's pages were last given back for its
  // growth (dropPagesAfterGrowth).
  std::atomic<uint64_t> droppedAtPage{0};
  void noteUse() {
    lastUse.store(clockOr(useClock.load()).now().time_since_epoch().count(),
                  std::memory_order_relaxed);
    pagesHeld.store(true, std::memory_order_release);
  }

  std::mutex stateMu;
  std::condition_variable idle;
  int active = 0;
  bool closed = false;
  std::unordered_map<std::thread::id, int> txnThreads;
  std::thread::id writerThread;
  bool tombstones = false;  // guarded by writerMu

  // Ended read transactions kept for reuse (mdb_txn_reset/renew): beginning
  // one afresh allocates a table as large as maxBuckets.
  std::mutex poolMu;
  std::vector<MDB_txn*> readPool;
  static constexpr size_t kReadPool = 8;

  void releaseReader(MDB_txn* txn) {
    mdb_txn_reset(txn);
    {
      std::lock_guard lk(poolMu);
      if (readPool.size() < kReadPool) {
        readPool.push_back(txn);
        return;
      }
    }
    mdb_txn_abort(txn);
  }

  MDB_txn* takeReader() {
    std::lock_guard lk(poolMu);
    if (readPool.empty()) return nullptr;
    MDB_txn* t = readPool.back();
    readPool.pop_back();
    return t;
  }

  void drainReaders() {
    std::lock_guard lk(poolMu);
    for (MDB_txn* t : readPool)
      mdb_txn_abort(t);
    readPool.clear();
  }
  MDB_dbi mainDbi = 0;  // the main database (set at open)

  std::optional<MDB_dbi> findDbi(const std::string& name) {
    std::shared_lock lk(gate);
    auto it = dbis.find(name);
    if (it == dbis.end()) return std::nullopt;
    return it->second;
  }

  Status fullError() const {
    return kvErr("database full (map size " + std::to_string(mapSize >> 20) + " MiB)");
  }

  Status writeErr(std::string_view step, int rc) const {
    if (rc == MDB_MAP_FULL) return fullError();
    if (rc == MDB_TXN_FULL) return kvErr(std::string(step) + ": transaction too large");
    if (rc == MDB_DBS_FULL)
      return kvErr(std::string(step) + ": too many buckets (max " +
                   std::to_string(opts.maxBuckets) + ")");
    return mdbErr(step, rc);
  }

  // Drops every tombstoned named database for good; `handles` are the open
  // handles (opened here when missing).
  static int collectGarbage(MDB_txn* txn, MDB_dbi mainDbi,
                            std::unordered_map<std::string, MDB_dbi>* handles) {
    std::vector<std::string> tombs;
    int rc = scanKeys(txn, mainDbi, kTomb, &tombs);
    if (rc) return rc;
    for (const auto& t : tombs) {
      std::string name = t.substr(kTomb.size());
      MDB_dbi dbi;
      auto it = handles->find(name);
      if (it != handles->end()) {
        dbi = it->second;
        handles->erase(it);
        rc = 0;
      } else {
        rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
      }
      if (rc == 0) rc = mdb_drop(txn, dbi, 1);
      if (rc && rc != MDB_NOTFOUND) return rc;
      MDB_val k = val(t);
      rc = mdb_del(txn, mainDbi, &k, nullptr);
      if (rc && rc != MDB_NOTFOUND) return rc;
    }
    return 0;
  }

  void shutdown() {
    {
      std::lock_guard lk(gOpenMu);
      gOpen.erase(this);
    }
    drainReaders();
    if (env) mdb_env_close(env);
    env = nullptr;
    if (fd >= 0) {
      flock(fd, LOCK_UN);
      ::close(fd);
      fd = -1;
    }
    if (registered) {
      std::lock_guard lk(gRegMu);
      gRegistry.erase(id);
      registered = false;
    }
  }

  ~Env() { shutdown(); }
};

struct Tx::Impl {
  DB::Env* env = nullptr;
  std::unique_lock<std::mutex> writerLock;
  std::thread::id thread;
  std::map<std::string, std::unique_ptr<Bucket>> buckets;  // by named database
  std::unordered_map<std::string, MDB_dbi> created;        // handles new in this transaction
  std::vector<Cursor*> cursors;
  bool deleted = false;

  std::optional<MDB_dbi> findDbi(const std::string& name) {
    auto it = created.find(name);
    if (it != created.end()) return it->second;
    return env->findDbi(name);
  }
};

}  // namespace zv::kv
