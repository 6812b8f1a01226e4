// LMDB-backed implementation of the key/value store (see kv.h).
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
#include "kv/kv.h"
#include "base/text.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"

namespace zv::kv {

namespace {

const std::string kTomb("\0zv.deleted\0", 12);

constexpr uint64_t kDefaultMapSize =
    sizeof(void*) >= 8 ? (uint64_t{64} << 30) : (uint64_t{1} << 30);

Status kvErr(std::string msg, StatusCode code = StatusCode::generic) {
  return Status::error(code, "kv: " + std::move(msg));
}

Status mdbErr(std::string_view step, int rc) {
  return kvErr(std::string(step) + ": " + mdb_strerror(rc));
}

MDB_val val(std::string_view s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// One bucket name as a part of a named database's name.
std::string encodeName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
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
  std::string out;
  out.reserve(enc.size());
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size() && hexVal(enc[i + 1]) >= 0 && hexVal(enc[i + 2]) >= 0) {
      out += static_cast<char>(hexVal(enc[i + 1]) * 16 + hexVal(enc[i + 2]));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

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
  if (enc.size() > kMaxBucketNameSize)
    return kvErr("bucket name too long (" + std::to_string(enc.size()) + " bytes encoded, max " +
                 std::to_string(kMaxBucketNameSize) + ")");
  return Status::ok();
}

// Files open in this process, by device and inode.
std::mutex gRegMu;
std::set<std::pair<dev_t, ino_t>> gRegistry;

// A cursor closed when it leaves scope.
struct CursorGuard {
  MDB_cursor* c = nullptr;
  ~CursorGuard() {
    if (c) mdb_cursor_close(c);
  }
};

// Every key of `dbi` that starts with `prefix`, from the first at or after
// `from` (defaults to the prefix).
int scanKeys(MDB_txn* txn, MDB_dbi dbi, std::string_view prefix, std::vector<std::string>* out) {
  CursorGuard g;
  int rc = mdb_cursor_open(txn, dbi, &g.c);
  if (rc) return rc;
  MDB_val k, v;
  if (prefix.empty()) {
    rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  } else {
    k = val(prefix);
    rc = mdb_cursor_get(g.c, &k, &v, MDB_SET_RANGE);
  }
  while (rc == 0) {
    if (!startsWith(view(k), prefix)) break;
    out->emplace_back(view(k));
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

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

// ---------------------------------------------------------------- Tx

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

Tx::Tx(DB* db, MDB_txn* txn, bool writable)
    : db_(db),
      txn_(txn),
      writable_(writable),
      token_(std::make_shared<TxToken>()),
      impl_(std::make_unique<Impl>()) {
  token_->tx = this;
  impl_->env = db->env_.get();
}

Tx::~Tx() {
  if (txn_) end(false, nullptr);
}

void Tx::fail(const Status& s) {
  if (err_.isOk() && !s.isOk()) err_ = s;
}

Status Tx::checkOpen(bool write) {
  if (!txn_) return kvErr("transaction closed", StatusCode::closed);
  if (write && !writable_) return kvErr("transaction not writable");
  return Status::ok();
}

void Tx::end(bool commitIt, Status* out) {
  DB::Env* env = impl_->env;
  for (Cursor* c : impl_->cursors)
    c->detach();
  impl_->cursors.clear();
  int rc = 0;
  if (commitIt && writable_) {
    if (!impl_->created.empty()) {
      std::unique_lock lk(env->gate);
      rc = mdb_txn_commit(txn_);
      if (rc == 0)
        for (auto& [name, dbi] : impl_->created)
          env->dbis[name] = dbi;
    } else {
      rc = mdb_txn_commit(txn_);
    }
    if (rc == 0 && impl_->deleted) env->tombstones = true;
  } else if (writable_) {
    mdb_txn_abort(txn_);
  } else {
    env->releaseReader(txn_);
  }
  txn_ = nullptr;
  token_->tx = nullptr;
  for (auto& [name, b] : impl_->buckets)
    b->live_ = false;
  if (out) *out = rc ? env->writeErr("commit", rc) : Status::ok();
  {
    std::lock_guard lk(env->stateMu);
    if (writable_) env->writerThread = std::thread::id();
    if (impl_->writerLock.owns_lock()) impl_->writerLock.unlock();
    auto it = env->txnThreads.find(impl_->thread);
    if (it != env->txnThreads.end() && --it->second <= 0) env->txnThreads.erase(it);
    // Notified under the lock: once `active` is 0 a closing thread may free env.
    --env->active;
    env->idle.notify_all();
  }
}

Status Tx::commit() {
  ZV_RETURN_IF_ERROR(checkOpen(false));
  if (managed_)
    return kvErr("commit: the transaction of update/view ends when its function returns");
  if (!err_.isOk()) {
    end(false, nullptr);
    return err_;
  }
  Status s;
  end(true, &s);
  return s;
}

void Tx::rollback() {
  if (txn_ && !managed_) end(false, nullptr);
}

Bucket* Tx::lookup(const std::vector<std::string>& parent, std::string_view name) {
  if (!txn_ || name.empty()) return nullptr;
  std::string enc = encodePath(parent, name);
  if (enc.size() > kMaxBucketNameSize) return nullptr;
  auto it = impl_->buckets.find(enc);
  if (it != impl_->buckets.end()) return it->second->live_ ? it->second.get() : nullptr;
  auto dbi = impl_->findDbi(enc);
  if (!dbi) return nullptr;
  MDB_val k = val(enc), v;
  int rc = mdb_get(txn_, impl_->env->mainDbi, &k, &v);
  if (rc) {
    if (rc != MDB_NOTFOUND) fail(mdbErr("bucket lookup", rc));
    return nullptr;
  }
  std::string tomb = kTomb + enc;
  k = val(tomb);
  rc = mdb_get(txn_, impl_->env->mainDbi, &k, &v);
  if (rc != MDB_NOTFOUND) {
    if (rc) fail(mdbErr("bucket lookup", rc));
    return nullptr;
  }
  std::vector<std::string> path = parent;
  path.emplace_back(name);
  auto* b = new Bucket(this, std::move(path), enc, *dbi);
  impl_->buckets.emplace(enc, std::unique_ptr<Bucket>(b));
  return b;
}

Result<Bucket*> Tx::create(const std::vector<std::string>& parent, std::string_view name,
                           bool mayExist) {
  ZV_RETURN_IF_ERROR(checkOpen(true));
  std::string enc = encodePath(parent, name);
  ZV_RETURN_IF_ERROR(checkBucketName(name, enc));
  if (Bucket* b = lookup(parent, name)) {
    if (mayExist) return b;
    return kvErr("bucket already exists");
  }
  if (!err_.isOk()) return err_;
  auto dbi = impl_->findDbi(enc);
  if (dbi) {
    // A deleted bucket (emptied, tombstoned) comes back.
    std::string tomb = kTomb + enc;
    MDB_val k = val(tomb);
    int rc = mdb_del(txn_, impl_->env->mainDbi, &k, nullptr);
    if (rc && rc != MDB_NOTFOUND) {
      Status s = impl_->env->writeErr("create bucket", rc);
      fail(s);
      return s;
    }
  } else {
    MDB_dbi d;
    int rc = mdb_dbi_open(txn_, enc.c_str(), MDB_CREATE, &d);
    if (rc) {
      Status s = impl_->env->writeErr("create bucket", rc);
      if (rc != MDB_DBS_FULL && rc != MDB_INCOMPATIBLE) fail(s);
      return s;
    }
    impl_->created[enc] = d;
    dbi = d;
  }
  auto it = impl_->buckets.find(enc);
  if (it != impl_->buckets.end()) {
    it->second->live_ = true;
    it->second->dbi_ = *dbi;
    return it->second.get();
  }
  std::vector<std::string> path = parent;
  path.emplace_back(name);
  auto* b = new Bucket(this, std::move(path), enc, *dbi);
  impl_->buckets.emplace(enc, std::unique_ptr<Bucket>(b));
  return b;
}

Status Tx::remove(const std::vector<std::string>& parent, std::string_view name) {
  ZV_RETURN_IF_ERROR(checkOpen(true));
  Bucket* b = lookup(parent, name);
  if (!b) {
    if (!err_.isOk()) return err_;
    return kvErr("bucket not found");
  }
  std::string enc = b->enc_;
  std::vector<std::string> names{enc};
  std::vector<std::string> below;
  int rc = scanKeys(txn_, impl_->env->mainDbi, enc + "/", &below);
  if (rc) {
    Status s = mdbErr("delete bucket", rc);
    fail(s);
    return s;
  }
  for (auto& n : below)
    names.push_back(std::move(n));
  for (const auto& n : names) {
    auto dbi = impl_->findDbi(n);
    if (!dbi) continue;  // not a named database of ours
    std::string tomb = kTomb + n;
    MDB_val k = val(tomb), v;
    rc = mdb_get(txn_, impl_->env->mainDbi, &k, &v);
    if (rc == 0) continue;  // deleted before
    if (rc == MDB_NOTFOUND) rc = mdb_drop(txn_, *dbi, 0);
    if (rc == 0) {
      MDB_val empty{0, nullptr};
      rc = mdb_put(txn_, impl_->env->mainDbi, &k, &empty, 0);
    }
    if (rc) {
      Status s = impl_->env->writeErr("delete bucket", rc);
      fail(s);
      return s;
    }
  }
  std::string below0 = enc + "/";
  for (auto& [e, bk] : impl_->buckets)
    if (e == enc || startsWith(e, below0)) bk->live_ = false;
  impl_->deleted = true;
  return Status::ok();
}

std::vector<std::string> Tx::childNames(const std::vector<std::string>& parent) {
  std::vector<std::string> out;
  if (!txn_) return out;
  std::string prefix;
  for (const auto& p : parent) {
    prefix += encodeName(p);
    prefix += '/';
  }
  CursorGuard g;
  int rc = mdb_cursor_open(txn_, impl_->env->mainDbi, &g.c);
  MDB_val k, v;
  // Tombstones begin with NUL: start after them.
  std::string start = prefix.empty() ? std::string("\x01") : prefix;
  if (rc == 0) {
    k = val(start);
    rc = mdb_cursor_get(g.c, &k, &v, MDB_SET_RANGE);
  }
  while (rc == 0) {
    std::string_view key = view(k);
    if (!startsWith(key, prefix)) break;
    std::string_view rest = key.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      // Deeper down: skip the whole subtree ('0' follows '/').
      std::string skip = std::string(key.substr(0, prefix.size() + slash)) + '0';
      k = val(skip);
      rc = mdb_cursor_get(g.c, &k, &v, MDB_SET_RANGE);
      continue;
    }
    std::string enc(key);
    if (impl_->findDbi(enc)) {
      std::string tomb = kTomb + enc;
      MDB_val tk = val(tomb), tv;
      int trc = mdb_get(txn_, impl_->env->mainDbi, &tk, &tv);
      if (trc == MDB_NOTFOUND) {
        out.push_back(decodeName(rest));
      } else if (trc) {
        rc = trc;
        break;
      }
    }
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  if (rc && rc != MDB_NOTFOUND) fail(mdbErr("list buckets", rc));
  std::sort(out.begin(), out.end());
  return out;
}

Bucket* Tx::bucket(std::string_view name) {
  return lookup({}, name);
}
Result<Bucket*> Tx::createBucket(std::string_view name) {
  return create({}, name, false);
}
Result<Bucket*> Tx::createBucketIfNotExists(std::string_view name) {
  return create({}, name, true);
}
Status Tx::deleteBucket(std::string_view name) {
  return remove({}, name);
}
std::vector<std::string> Tx::bucketNames() {
  return childNames({});
}

Status Tx::forEachBucket(const std::function<Status(const std::string&, Bucket&)>& fn) {
  ZV_RETURN_IF_ERROR(checkOpen(false));
  for (const auto& n : bucketNames()) {
    Bucket* b = bucket(n);
    if (!b) continue;
    ZV_RETURN_IF_ERROR(fn(n, *b));
  }
  return err_;
}

// ---------------------------------------------------------------- Bucket

Bucket::Bucket(Tx* tx, std::vector<std::string> path, std::string enc, unsigned dbi)
    : tx_(tx), path_(std::move(path)), enc_(std::move(enc)), dbi_(dbi) {}

Status Bucket::check(bool write) {
  ZV_RETURN_IF_ERROR(tx_->checkOpen(write));
  if (!live_) return kvErr("bucket deleted");
  return Status::ok();
}

std::optional<std::string> Bucket::get(std::string_view key) {
  if (!check(false).isOk() || key.empty() || key.size() > kMaxKeySize) return std::nullopt;
  MDB_val k = val(key), v;
  int rc = mdb_get(tx_->txn_, dbi_, &k, &v);
  if (rc) {
    if (rc != MDB_NOTFOUND) tx_->fail(mdbErr("get", rc));
    return std::nullopt;
  }
  return std::string(view(v));
}

Status Bucket::put(std::string_view key, std::string_view value) {
  ZV_RETURN_IF_ERROR(check(true));
  ZV_RETURN_IF_ERROR(checkKey(key));
  if (value.size() > 0xFFFFFFFFu)
    return kvErr("value too large (" + std::to_string(value.size()) + " bytes)");
  MDB_val k = val(key), v = val(value);
  int rc = mdb_put(tx_->txn_, dbi_, &k, &v, 0);
  if (rc) {
    Status s = tx_->impl_->env->writeErr("put", rc);
    tx_->fail(s);
    return s;
  }
  return Status::ok();
}

Status Bucket::del(std::string_view key) {
  ZV_RETURN_IF_ERROR(check(true));
  if (key.empty() || key.size() > kMaxKeySize) return Status::ok();  // cannot exist
  MDB_val k = val(key);
  int rc = mdb_del(tx_->txn_, dbi_, &k, nullptr);
  if (rc && rc != MDB_NOTFOUND) {
    Status s = tx_->impl_->env->writeErr("delete", rc);
    tx_->fail(s);
    return s;
  }
  return Status::ok();
}

std::unique_ptr<Cursor> Bucket::cursor() {
  MDB_cursor* c = nullptr;
  Status st = check(false);
  if (st.isOk()) {
    int rc = mdb_cursor_open(tx_->txn_, dbi_, &c);
    if (rc) {
      st = mdbErr("cursor", rc);
      tx_->fail(st);
      c = nullptr;
    }
  }
  std::unique_ptr<Cursor> cur(new Cursor(this, tx_->token_, c));
  if (c) {
    tx_->impl_->cursors.push_back(cur.get());
  } else {
    cur->status_ = st;
  }
  return cur;
}

Status Bucket::forEach(
    const std::function<Status(const std::string& key, const std::string& value)>& fn) {
  ZV_RETURN_IF_ERROR(check(false));
  CursorGuard g;
  int rc = mdb_cursor_open(tx_->txn_, dbi_, &g.c);
  MDB_val k, v;
  if (rc == 0) rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  std::string ks, vs;
  while (rc == 0) {
    ks.assign(view(k));
    vs.assign(view(v));
    ZV_RETURN_IF_ERROR(fn(ks, vs));
    if (!live_ || !tx_->txn_) return kvErr("bucket deleted");
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) {
    Status s = mdbErr("for each", rc);
    tx_->fail(s);
    return s;
  }
  return Status::ok();
}

Status Bucket::forEachView(
    const std::function<Status(std::string_view key, std::string_view value)>& fn) {
  ZV_RETURN_IF_ERROR(check(false));
  CursorGuard g;
  int rc = mdb_cursor_open(tx_->txn_, dbi_, &g.c);
  MDB_val k, v;
  if (rc == 0) rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  while (rc == 0) {
    ZV_RETURN_IF_ERROR(fn(view(k), view(v)));
    if (!live_ || !tx_->txn_) return kvErr("bucket deleted");
    rc = mdb_cursor_get(g.c, &k, &v, MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) {
    Status s = mdbErr("for each", rc);
    tx_->fail(s);
    return s;
  }
  return Status::ok();
}

uint64_t Bucket::entries() {
  if (!check(false).isOk()) return 0;
  MDB_stat st;
  int rc = mdb_stat(tx_->txn_, dbi_, &st);
  if (rc) {
    tx_->fail(mdbErr("stat", rc));
    return 0;
  }
  return st.ms_entries;
}

Bucket* Bucket::bucket(std::string_view name) {
  if (!check(false).isOk()) return nullptr;
  return tx_->lookup(path_, name);
}

Result<Bucket*> Bucket::createBucket(std::string_view name) {
  ZV_RETURN_IF_ERROR(check(true));
  return tx_->create(path_, name, false);
}

Result<Bucket*> Bucket::createBucketIfNotExists(std::string_view name) {
  ZV_RETURN_IF_ERROR(check(true));
  return tx_->create(path_, name, true);
}

Status Bucket::deleteBucket(std::string_view name) {
  ZV_RETURN_IF_ERROR(check(true));
  return tx_->remove(path_, name);
}

std::vector<std::string> Bucket::bucketNames() {
  if (!check(false).isOk()) return {};
  return tx_->childNames(path_);
}

Status Bucket::forEachBucket(const std::function<Status(const std::string&, Bucket&)>& fn) {
  ZV_RETURN_IF_ERROR(check(false));
  for (const auto& n : bucketNames()) {
    Bucket* b = bucket(n);
    if (!b) continue;
    ZV_RETURN_IF_ERROR(fn(n, *b));
  }
  return tx_->err_;
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(Bucket* bucket, std::shared_ptr<TxToken> token, MDB_cursor* cur)
    : bucket_(bucket), token_(std::move(token)), cur_(cur) {}

Cursor::~Cursor() {
  if (cur_ && token_->tx) {
    auto& list = token_->tx->impl_->cursors;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    mdb_cursor_close(cur_);
  }
  cur_ = nullptr;
}

void Cursor::detach() {
  if (cur_) mdb_cursor_close(cur_);
  cur_ = nullptr;
  state_ = State::Unset;
  if (status_.isOk()) status_ = kvErr("transaction closed", StatusCode::closed);
}

bool Cursor::usable() {
  if (!cur_ || !token_->tx) {
    state_ = State::Unset;
    return false;
  }
  if (!bucket_->live_) {
    state_ = State::Unset;
    if (status_.isOk()) status_ = kvErr("bucket deleted");
    return false;
  }
  return true;
}

bool Cursor::move(int op, std::string_view seekKey) {
  if (!usable()) return false;
  MDB_val k{0, nullptr}, v{0, nullptr};
  if (op == MDB_SET_RANGE) k = val(seekKey);
  int rc = mdb_cursor_get(cur_, &k, &v, static_cast<MDB_cursor_op>(op));
  if (rc) {
    state_ = State::Unset;
    if (rc != MDB_NOTFOUND) {
      Status s = mdbErr("cursor", rc);
      if (status_.isOk()) status_ = s;
      token_->tx->fail(s);
    }
    return false;
  }
  key_.assign(view(k));
  value_.assign(view(v));
  state_ = State::At;
  return true;
}

bool Cursor::first() {
  return move(MDB_FIRST);
}
bool Cursor::last() {
  return move(MDB_LAST);
}

bool Cursor::seek(std::string_view key) {
  if (key.empty()) return first();
  if (key.size() <= kMaxKeySize) return move(MDB_SET_RANGE, key);
  // No stored key is this long: the answer is the first key after its
  // 511-byte head, which itself sorts before the full key.
  std::string head(key.substr(0, kMaxKeySize));
  if (!move(MDB_SET_RANGE, head)) return false;
  if (key_ == head) return move(MDB_NEXT);
  return true;
}

bool Cursor::next() {
  if (state_ == State::At) return move(MDB_NEXT);
  if (state_ == State::Deleted) {
    std::string k = key_;
    return move(MDB_SET_RANGE, k);
  }
  return false;
}

bool Cursor::prev() {
  if (state_ == State::At) return move(MDB_PREV);
  if (state_ == State::Deleted) {
    std::string k = key_;
    if (move(MDB_SET_RANGE, k)) return move(MDB_PREV);
    if (!status_.isOk()) return false;
    return move(MDB_LAST);
  }
  return false;
}

Status Cursor::del() {
  if (!cur_ || !token_->tx) return kvErr("transaction closed", StatusCode::closed);
  ZV_RETURN_IF_ERROR(token_->tx->checkOpen(true));
  if (!bucket_->live_) return kvErr("bucket deleted");
  if (state_ != State::At) return kvErr("cursor not on a record");
  int rc = mdb_cursor_del(cur_, 0);
  if (rc) {
    Status s = token_->tx->impl_->env->writeErr("delete", rc);
    token_->tx->fail(s);
    return s;
  }
  state_ = State::Deleted;
  value_.clear();
  return Status::ok();
}

// ---------------------------------------------------------------- DB

DB::DB(std::unique_ptr<Env> env) : env_(std::move(env)) {}

DB::~DB() {
  logIfFailed("kv: close at destruction", close());
}

const std::string& DB::path() const {
  return env_->path;
}
bool DB::readOnly() const {
  return env_->opts.readOnly;
}

namespace {

// Opens the LMDB environment on an already locked file.
int openEnv(DB::Env* e, unsigned maxDbs, bool noLock) {
  int rc = mdb_env_create(&e->env);
  if (rc) {
    e->env = nullptr;
    return rc;
  }
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (e->opts.readOnly) flags |= MDB_RDONLY;
  if (e->opts.noSync) flags |= MDB_NOSYNC;
  if (noLock) flags |= MDB_NOLOCK;
  rc = mdb_env_set_mapsize(e->env, e->mapSize);
  if (!rc) rc = mdb_env_set_maxdbs(e->env, maxDbs);
  if (!rc) rc = mdb_env_set_maxreaders(e->env, std::max(1u, e->opts.maxReaders));
  if (!rc) rc = mdb_env_open(e->env, e->path.c_str(), flags, e->opts.mode);
  if (rc) {
    mdb_env_close(e->env);
    e->env = nullptr;
    return rc;
  }
  // LMDB opens its data descriptor without close-on-exec; child programs must
  // not inherit it.
  int dataFd = -1;
  if (mdb_env_get_fd(e->env, &dataFd) == 0 && dataFd >= 0)
    fcntl(dataFd, F_SETFD, fcntl(dataFd, F_GETFD) | FD_CLOEXEC);
  MDB_envinfo info;
  if (mdb_env_info(e->env, &info) == 0) e->mapSize = info.me_mapsize;
  return 0;
}

// Opens every named database of the file (dropping deleted ones when
// writable). Returns MDB_DBS_FULL with *need set when maxDbs is too small.
int loadBuckets(DB::Env* e, unsigned maxDbs, size_t* need) {
  bool rw = !e->opts.readOnly;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(e->env, nullptr, rw ? 0 : MDB_RDONLY, &txn);
  if (rc) return rc;
  rc = mdb_dbi_open(txn, nullptr, 0, &e->mainDbi);
  MDB_stat st;
  if (rc == 0) rc = mdb_stat(txn, e->mainDbi, &st);
  if (rc == 0 && st.ms_entries + 64 > maxDbs) {
    *need = st.ms_entries;
    mdb_txn_abort(txn);
    return MDB_DBS_FULL;
  }
  std::unordered_map<std::string, MDB_dbi> handles;
  if (rc == 0 && rw) rc = DB::Env::collectGarbage(txn, e->mainDbi, &handles);
  std::vector<std::string> keys;
  if (rc == 0) rc = scanKeys(txn, e->mainDbi, "", &keys);
  std::set<std::string> deleted;
  for (const auto& k : keys)
    if (startsWith(k, kTomb)) deleted.insert(k.substr(kTomb.size()));
  for (const auto& k : keys) {
    if (rc) break;
    if (k.find('\0') != std::string::npos || deleted.count(k)) continue;
    MDB_dbi dbi;
    int orc = mdb_dbi_open(txn, k.c_str(), 0, &dbi);
    if (orc == 0) {
      handles[k] = dbi;
    } else if (orc != MDB_INCOMPATIBLE && orc != MDB_NOTFOUND) {
      rc = orc;
    }
  }
  if (rc) {
    mdb_txn_abort(txn);
    return rc;
  }
  // Committing (also a read-only transaction) keeps the handles.
  rc = mdb_txn_commit(txn);
  if (rc == 0) e->dbis = std::move(handles);
  return rc;
}

// The two meta pages at the start of an LMDB file. Page header 16 bytes; the
// meta record after it holds the magic (offset 16), the page size (the free
// list's md_pad, offset 40), the last page used (offset 136) and the
// transaction id (offset 144). LMDB maps the whole file and trusts those
// pages: a file cut short of its last page would fault on the first read.
constexpr uint32_t kMetaMagic = 0xBEEFC0DE;
constexpr size_t kMetaMagicAt = 16, kMetaPageSizeAt = 40, kMetaLastPageAt = 136, kMetaTxnAt = 144,
                 kMetaEnd = 152;

struct MetaPage {
  bool valid = false;
  uint32_t pageSize = 0;
  uint64_t lastPage = 0;
  uint64_t txn = 0;
};

MetaPage readMeta(int fd, off_t at) {
  unsigned char b[kMetaEnd];
  MetaPage m;
  if (::pread(fd, b, sizeof b, at) != static_cast<ssize_t>(sizeof b)) return m;
  uint32_t magic;
  std::memcpy(&magic, b + kMetaMagicAt, 4);
  std::memcpy(&m.pageSize, b + kMetaPageSizeAt, 4);
  std::memcpy(&m.lastPage, b + kMetaLastPageAt, 8);
  std::memcpy(&m.txn, b + kMetaTxnAt, 8);
  m.valid = magic == kMetaMagic && m.pageSize >= 512 && m.pageSize <= 65536 &&
            (m.pageSize & (m.pageSize - 1)) == 0;
  return m;
}

// Refuses, before anything is mapped, a file whose header pages are missing
// or name pages beyond its end. An empty file is a new database.
Status checkHeader(int fd, uint64_t size, const std::string& where) {
  if (size == 0) return Status::ok();
  MetaPage a = readMeta(fd, 0);
  if (!a.valid)
    return kvErr(where + ": " + std::string(kDamaged) + ": no database header", StatusCode::corruption);
  MetaPage b = readMeta(fd, static_cast<off_t>(a.pageSize));
  const MetaPage& use = b.valid && b.pageSize == a.pageSize && b.txn > a.txn ? b : a;
  const uint64_t need = (use.lastPage + 1) * use.pageSize;
  if (use.lastPage < 1 || size < need)
    return kvErr(where + ": " + std::string(kDamaged) + ": the file is " + std::to_string(size) +
                 " bytes, its header needs " + std::to_string(need),
                 StatusCode::corruption);
  return Status::ok();
}

// LMDB's own findings of a damaged file.
bool damageCode(int rc) {
  return rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND;
}
// The error of a failed open step; a damaged file gets the code corruption.
Status openStepErr(const Status& s, int rc) {
  return damageCode(rc) ? s.withCode(StatusCode::corruption) : s;
}

}  // namespace

bool isDamaged(const Status& s) {
  return s.isCorruption();
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, const Options& opts) {
  if (path.empty()) return kvErr("open: empty path");
  auto e = std::make_unique<Env>();
  e->path = path;
  e->opts = opts;
  e->mapSize = opts.mapSize ? opts.mapSize : kDefaultMapSize;
  const std::string where = "open " + path;

  int flags = O_CLOEXEC | (opts.readOnly ? O_RDONLY : (O_RDWR | O_CREAT));
  e->fd = ::open(path.c_str(), flags, opts.mode);
  if (e->fd < 0) return kvErr(where + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(e->fd, &st) != 0) return kvErr(where + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return kvErr(where + ": not a regular file");
  e->id = {st.st_dev, st.st_ino};
  ZV_RETURN_IF_ERROR(checkHeader(e->fd, static_cast<uint64_t>(st.st_size), where));

  // The file lock: exclusive for writers, shared for read-only opens; and at
  // most one open of the file per process.
  const Clock& clock = clockOr(opts.clock);
  const auto start = clock.now();
  int sleepMs = 2;
  for (;;) {
    bool inProcess = false;
    if (flock(e->fd, (opts.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
      std::lock_guard lk(gRegMu);
      if (gRegistry.insert(e->id).second) {
        e->registered = true;
        break;
      }
      flock(e->fd, LOCK_UN);
      inProcess = true;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      return kvErr(where + ": lock: " + std::strerror(errno));
    } else {
      std::lock_guard lk(gRegMu);
      inProcess = gRegistry.count(e->id) > 0;
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    if (opts.timeout.count() >= 0 && waited >= opts.timeout)
      return kvErr(where + ": timeout after " + std::to_string(waited.count()) +
                   " ms waiting for the file lock (" +
                   (inProcess ? "already open in this process" : "held by another process") + ")",
                   StatusCode::timeout);
    auto pause = std::chrono::milliseconds(sleepMs);
    if (opts.timeout.count() >= 0) pause = std::min(pause, opts.timeout - waited);
    clock.sleepFor(pause);
    sleepMs = std::min(sleepMs * 2, 50);
  }

  unsigned maxDbs = std::max(16u, opts.maxBuckets);
  bool noLock = false;
  for (int attempt = 0;; ++attempt) {
    int rc = openEnv(e.get(), maxDbs, noLock);
    if (rc && opts.readOnly && !noLock && (rc == EACCES || rc == EROFS)) {
      // No lock file can be made beside a read-only file. The shared file lock
      // already keeps writers out, so reading without LMDB's lock is safe.
      noLock = true;
      rc = openEnv(e.get(), maxDbs, noLock);
    }
    if (rc) return openStepErr(mdbErr(damageCode(rc) ? where + ": " + kDamaged : where, rc), rc);
    size_t need = 0;
    rc = loadBuckets(e.get(), maxDbs, &need);
    if (rc == MDB_DBS_FULL && need && attempt == 0) {
      mdb_env_close(e->env);
      e->env = nullptr;
      maxDbs = static_cast<unsigned>(need * 2 + 256);
      e->opts.maxBuckets = maxDbs;
      continue;
    }
    if (rc) return openStepErr(e->writeErr(damageCode(rc) ? where + ": " + kDamaged : where, rc), rc);
    break;
  }
  return std::unique_ptr<DB>(new DB(std::move(e)));
}

Result<std::unique_ptr<Tx>> DB::begin(bool writable) {
  Env& e = *env_;
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lk(e.stateMu);
    if (e.closed) return kvErr("database not open");
    if (writable && e.opts.readOnly) return kvErr("database is read-only");
    if (writable && e.writerThread == me)
      return kvErr("this thread already holds a write transaction of this database");
    ++e.active;
  }
  auto undo = [&] {
    std::lock_guard lk(e.stateMu);
    --e.active;
    e.idle.notify_all();
  };
  std::unique_lock<std::mutex> writerLock;
  MDB_txn* txn = nullptr;
  int rc;
  if (writable) {
    writerLock = std::unique_lock(e.writerMu);
    rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
  } else {
    txn = e.takeReader();
    std::shared_lock lk(e.gate);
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
    if (writerLock.owns_lock()) writerLock.unlock();
    undo();
    if (rc == MDB_READERS_FULL)
      return kvErr("begin: too many read transactions (max " + std::to_string(e.opts.maxReaders) +
                   ")");
    return mdbErr("begin", rc);
  }
  {
    std::lock_guard lk(e.stateMu);
    ++e.txnThreads[me];
    if (writable) e.writerThread = me;
  }
  std::unique_ptr<Tx> tx(new Tx(this, txn, writable));
  tx->impl_->thread = me;
  tx->impl_->writerLock = std::move(writerLock);
  return tx;
}

namespace {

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
  if (s.isOk()) s = tx.err_;
  if (!s.isOk()) {
    tx.end(false, nullptr);
    return s;
  }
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
    e.closed = true;
    e.idle.wait(lk, [&] { return e.active == 0; });
  }
  e.drainReaders();
  Status s;
  if (!e.opts.readOnly && e.tombstones && e.env) {
    // No transaction is left: drop the deleted buckets' databases for good.
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
    if (rc == 0) {
      rc = Env::collectGarbage(txn, e.mainDbi, &e.dbis);
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
    if (rc) s = e.writeErr("close", rc);
  }
  e.shutdown();
  return s;
}

}  // namespace zv::kv
