// The store's common parts: bucket names as named-database names, the
// transactions of a database and its close. Opening a file is kvopen.cpp,
// the checks of a damaged file kvdamage.cpp, transactions and the bucket tree
// kvtx.cpp, buckets and cursors kvbucket.cpp.
#include "kv/kv.h"

#include <lmdb.h>

#include <exception>
#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "kv/kv_parts.h"

namespace zv::kv {

// ---------------------------------------------------------------- Names

std::string encodeName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // A slash separates the levels of a path, a percent sign starts an escape, and LMDB takes
    // database names as C strings that end at NUL. So "a/b" (slash is 0x2F) becomes "a%2Fb".
    if (c == 0 || c == '%' || c == '/') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decodeName(std::string_view enc) {
  return percentUnescape(enc);
}

// Only the separators stay bare slashes: parent "notes" with name "a/b" gives "notes/a%2Fb", which
// cannot be mistaken for three levels.
std::string encodePath(const std::vector<std::string>& parent, std::string_view name) {
  std::string out;
  for (const auto& p : parent) {
    out += encodeName(p);
    out += '/';
  }
  out += encodeName(name);
  return out;
}

Status checkKey(std::string_view key) {
  if (key.empty()) return kvErr("key required");
  if (key.size() > kMaxKeySize)
    return kvErr("key too long (" + std::to_string(key.size()) + " bytes, max " +
                 std::to_string(kMaxKeySize) + ")");
  return Status::ok();
}

Status checkBucketName(std::string_view name, const std::string& enc) {
  if (name.empty()) return kvErr("bucket name required");
  // The encoded form is measured because LMDB stores that one; each escaped byte takes three.
  if (enc.size() > kMaxBucketNameSize)
    return kvErr("bucket name too long (" + std::to_string(enc.size()) + " bytes encoded, max " +
                 std::to_string(kMaxBucketNameSize) + ")");
  return Status::ok();
}

// Every key of `dbi` that starts with `prefix`, from the first at or after
// `from` (defaults to the prefix).
int scanKeys(MDB_txn* txn, MDB_dbi dbi, std::string_view prefix, std::vector<std::string>* out) {
  CursorGuard g;
  int rc = mdb_cursor_open(txn, dbi, &g.c);
  if (rc) return rc;
  MDB_val k, v;
  // LMDB refuses a zero-length key for MDB_SET_RANGE, so an empty prefix starts at the first
  // record instead.
  if (prefix.empty()) {
    rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  } else {
    k = val(prefix);
    rc = mdb_cursor_get(g.c, &k, &v, MDB_SET_RANGE);
  }
  while (rc == 0) {
    // Keys are in byte order, so those sharing the prefix lie together and the first one without
    // it ends the scan.
    if (!startsWith(view(k), prefix)) break;
    out->emplace_back(view(k));
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// ---------------------------------------------------------------- DB

DB::DB(std::unique_ptr<Env> env) : env_(std::move(env)) {}

DB::~DB() {
  // A destructor cannot return the failure, so it is logged. After an earlier successful close()
  // this does nothing.
  logIfFailed("kv: close at destruction", close());
}

const std::string& DB::path() const {
  return env_->path;
}
bool DB::readOnly() const {
  return env_->opts.readOnly;
}

Result<std::unique_ptr<Tx>> DB::begin(bool writable) {
  Env& e = *env_;
  const auto me = std::this_thread::get_id();
  {
    // The closed test and the count happen under one lock, so close() either sees this transaction
    // in active or has already made it fail here.
    std::lock_guard lk(e.stateMu);
    if (e.closed) return kvErr("database not open");
    if (writable && e.opts.readOnly) return kvErr("database is read-only");
    // Must be tested before writerMu is taken, since a thread waiting for its own lock would never
    // go on.
    if (writable && e.writerThread == me)
      return kvErr("this thread already holds a write transaction of this database");
    ++e.active;
  }
  e.noteUse();
  // Each failure after the count must run this, or close() would wait forever for active to reach
  // 0.
  auto undo = [&] {
    std::lock_guard lk(e.stateMu);
    --e.active;
    e.idle.notify_all();
  };
  std::unique_lock<std::mutex> writerLock;
  MDB_txn* txn = nullptr;
  int rc;
  if (writable) {
    // Waits here without stateMu, so other threads can still begin reads and end transactions. A
    // waiting writer is already counted in active.
    writerLock = std::unique_lock(e.writerMu);
    rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
  } else {
    txn = e.takeReader();
    std::shared_lock lk(e.gate);
    // A reused read transaction needs a renew to get a current snapshot. If that fails it is
    // dropped and a new one is begun below.
    if (txn) {
      rc = mdb_txn_renew(txn);
      if (rc) {
        mdb_txn_abort(txn);
        txn = nullptr;
      }
    }
    if (!txn) rc = mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn);
  }
  if (rc) {
    // The writer lock is released before undo(), which may wake a close() that then tears the
    // environment down.
    if (writerLock.owns_lock()) writerLock.unlock();
    undo();
    if (rc == MDB_READERS_FULL)
      return kvErr("begin: too many read transactions (max " + std::to_string(e.opts.maxReaders) +
                   ")");
    return mdbErr("begin", rc);
  }
  {
    std::lock_guard lk(e.stateMu);
    // close() looks its own thread up here to refuse instead of waiting for itself.
    ++e.txnThreads[me];
    if (writable) e.writerThread = me;
  }
  std::unique_ptr<Tx> tx(new Tx(this, txn, writable));
  tx->impl_->thread = me;
  // The lock moves into the transaction and so lasts beyond this call. A std::mutex must be
  // unlocked by the thread that locked it, which ties a write transaction to its thread.
  tx->impl_->writerLock = std::move(writerLock);
  return tx;
}

namespace {

// Turns exceptions into an error, so update() and view() reach their end() call on every path.
Status runFn(const std::function<Status(Tx&)>& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const std::exception& ex) {
    return kvErr(std::string("transaction function threw: ") + ex.what());
  } catch (...) {
    return kvErr("transaction function threw");
  }
}

}  // namespace

Status DB::update(const std::function<Status(Tx&)>& fn) {
  auto r = begin(true);
  if (!r) return r.status();
  Tx& tx = **r;
  tx.managed_ = true;
  Status s = runFn(fn, tx);
  // A failed get or cursor move returns no Status, so fn may answer ok after one; the recorded
  // failure then prevents the commit.
  if (s.isOk()) s = tx.err_;
  if (!s.isOk()) {
    tx.end(false, nullptr);
    return s;
  }
  // A failed commit is reported through s.
  tx.end(true, &s);
  return s;
}

Status DB::view(const std::function<Status(Tx&)>& fn) {
  auto r = begin(false);
  if (!r) return r.status();
  Tx& tx = **r;
  tx.managed_ = true;
  Status s = runFn(fn, tx);
  if (s.isOk()) s = tx.err_;
  tx.end(false, nullptr);
  return s;
}

Result<std::vector<BucketStats>> DB::stats() {
  std::vector<BucketStats> out;
  std::function<Status(Bucket&)> walk = [&](Bucket& b) -> Status {
    MDB_stat st;
    int rc = mdb_stat(b.tx_->txn_, b.dbi_, &st);
    if (rc) return mdbErr("stat", rc);
    BucketStats bs;
    bs.path = b.path();
    bs.entries = st.ms_entries;
    bs.depth = st.ms_depth;
    bs.pages = st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
    // Added before the nested walk, which puts a parent ahead of its children. The whole walk runs
    // in one read transaction, so the counts belong to one snapshot.
    out.push_back(std::move(bs));
    return b.forEachBucket([&](const std::string&, Bucket& c) { return walk(c); });
  };
  Status s = view([&](Tx& tx) {
    return tx.forEachBucket([&](const std::string&, Bucket& b) { return walk(b); });
  });
  if (!s.isOk()) return s;
  return out;
}

Status DB::close() {
  if (!env_) return Status::ok();
  Env& e = *env_;
  {
    std::unique_lock lk(e.stateMu);
    if (e.closed) return Status::ok();
    if (e.txnThreads.count(std::this_thread::get_id()))
      return kvErr("close: this thread still holds a transaction of this database");
    // Set before the wait so no new transaction can begin. The wait gives up stateMu meanwhile,
    // which lets running ones count themselves out.
    e.closed = true;
    e.idle.wait(lk, [&] { return e.active == 0; });
  }
  // LMDB requires all transactions to be ended before its environment closes, and that includes
  // the read transactions kept for reuse.
  e.drainReaders();
  Status s;
  if (!e.opts.readOnly && e.tombstones && e.env) {
    // No transaction is left: drop the deleted buckets' databases for good.
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
    if (rc == 0) {
      rc = Env::collectGarbage(txn, e.mainDbi, &e.dbis);
      if (rc == 0) {
        // mdb_txn_commit frees the transaction even when it fails, so only a failed collection
        // needs the abort.
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
    if (rc) s = e.writeErr("close", rc);
  }
  // Runs after a failed cleanup too; that failure is still returned.
  e.shutdown();
  return s;
}

}  // namespace zv::kv
