// Transactions and the bucket tree: begin and end, commit and roll-back,
// and the lookup, creation, deletion and listing of (nested) buckets.
#include "kv/kv.h"

#include <lmdb.h>

#include <algorithm>

#include "kv/kv_parts.h"

namespace zv::kv {

// ---------------------------------------------------------------- Tx

Tx::Tx(DB* db, MDB_txn* txn, bool writable)
    : db_(db),
      txn_(txn),
      writable_(writable),
      token_(std::make_shared<TxToken>()),
      impl_(std::make_unique<Impl>()) {
  // The token outlives this object for whoever else holds it; end() sets its pointer to null,
  // which is how a holder learns that the transaction is over.
  token_->tx = this;
  impl_->env = db->env_.get();
}

Tx::~Tx() {
  // A transaction dropped without commit or rollback is undone here. After an explicit end txn_ is
  // null, so it is not ended twice.
  if (txn_) end(false, nullptr);
}

// Only the first failure is kept. It stays for the life of the transaction and makes commit()
// abort and return it.
void Tx::fail(const Status& s) {
  if (err_.isOk() && !s.isOk()) err_ = s;
}

Status Tx::checkOpen(bool write) {
  if (!txn_) return kvErr("transaction closed", StatusCode::closed);
  if (write && !writable_) return kvErr("transaction not writable");
  return Status::ok();
}

// Order matters: cursors are detached while txn_ still stands, then the LMDB transaction finishes,
// then the token and the bucket handles are marked dead. The environment's counters come last,
// because a closing thread may free env after that.
void Tx::end(bool commitIt, Status* out) {
  DB::Env* env = impl_->env;
  for (Cursor* c : impl_->cursors)
    c->detach();
  impl_->cursors.clear();
  int rc = 0;
  if (commitIt && writable_) {
    if (!impl_->created.empty()) {
      // Handles opened in this transaction are valid for others only once it has committed, so
      // commit and publication in env->dbis share one exclusive hold of the gate. After a failed
      // commit nothing is published.
      std::unique_lock lk(env->gate);
      rc = mdb_txn_commit(txn_);
      if (rc == 0)
        for (auto& [name, dbi] : impl_->created)
          env->dbis[name] = dbi;
    } else {
      rc = mdb_txn_commit(txn_);
    }
    if (rc == 0 && impl_->deleted) env->tombstones = true;
    if (rc == 0) dropPagesAfterGrowth(*env);
  } else if (writable_) {
    mdb_txn_abort(txn_);
  } else {
    env->releaseReader(txn_);
  }
  // LMDB frees the transaction even when its commit fails, so the pointer is cleared whatever rc
  // says.
  txn_ = nullptr;
  token_->tx = nullptr;
  for (auto& [name, b] : impl_->buckets)
    b->live_ = false;
  if (out) *out = rc ? env->writeErr("commit", rc) : Status::ok();
  {
    std::lock_guard lk(env->stateMu);
    // Cleared before the writer lock is released, so the id of the next writer cannot be wiped by
    // this one.
    if (writable_) env->writerThread = std::thread::id();
    if (impl_->writerLock.owns_lock()) impl_->writerLock.unlock();
    auto it = env->txnThreads.find(impl_->thread);
    if (it != env->txnThreads.end() && --it->second <= 0) env->txnThreads.erase(it);
    // Notified under the lock: once `active` is 0 a closing thread may free env.
    --env->active;
    env->idle.notify_all();
  }
}

// A read transaction may be committed too: end() then just releases the reader and reports ok.
// With a failure kept by fail(), the transaction is aborted and that failure returned.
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

// Null means either "no such bucket" or a store failure; the failure is kept in err_, so callers
// that must tell them apart check err_ afterwards. The returned bucket is owned by impl_->buckets.
Bucket* Tx::lookup(const std::vector<std::string>& parent, std::string_view name) {
  if (!txn_ || name.empty()) return nullptr;
  std::string enc = encodePath(parent, name);
  if (enc.size() > kMaxBucketNameSize) return nullptr;
  auto it = impl_->buckets.find(enc);
  // While the transaction is open, a cached bucket that is not live was removed by it, so the
  // store need not be asked.
  if (it != impl_->buckets.end()) return it->second->live_ ? it->second.get() : nullptr;
  auto dbi = impl_->findDbi(enc);
  if (!dbi) return nullptr;
  // A known handle does not prove that the bucket exists in this transaction's view; its entry in
  // the main database, read through txn_, does.
  MDB_val k = val(enc), v;
  int rc = mdb_get(txn_, impl_->env->mainDbi, &k, &v);
  if (rc) {
    if (rc != MDB_NOTFOUND) fail(mdbErr("bucket lookup", rc));
    return nullptr;
  }
  // A deleted bucket keeps its entry and is hidden by a tombstone record, so only MDB_NOTFOUND
  // here lets the lookup go on.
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
  // lookup() also returns null on a store failure; going on would treat an unread bucket as a
  // missing one.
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
      // These two errors are returned but not kept, so the transaction can still commit its other
      // work. Any other failure here dooms it.
      if (rc != MDB_DBS_FULL && rc != MDB_INCOMPATIBLE) fail(s);
      return s;
    }
    impl_->created[enc] = d;
    dbi = d;
  }
  // A bucket removed earlier in this transaction is revived in place, so pointers handed out
  // before the removal work again.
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

// Removes the bucket with everything nested in it. With encoded names, removing "a" takes "a",
// "a/b" and "a/b/c" but not "ab", since the scan prefix is "a/". Names are collected before the
// first change.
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
    // The 0 empties the database but keeps it and its handle, which create() reuses when the
    // bucket comes back. The tombstone's value is empty because its presence alone counts.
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

// Lists direct children by walking the main database's keys in order. A store error is kept in
// err_ and the names found so far are still returned.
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
    // With prefix "a/" and key "a/b/c", rest is "b/c" and the next seek goes to "a/b0", past every
    // key under "a/b/". The child "a/b" itself sorts earlier and was already seen.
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
  // The walk follows the order of the encoded names, which need not be that of the decoded ones.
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

// The names are a finished copy, so fn may create or delete buckets; one deleted meanwhile is
// skipped. Returning err_ reports failures that the listing or a lookup could only show as missing
// buckets.
Status Tx::forEachBucket(const std::function<Status(const std::string&, Bucket&)>& fn) {
  ZV_RETURN_IF_ERROR(checkOpen(false));
  for (const auto& n : bucketNames()) {
    Bucket* b = bucket(n);
    if (!b) continue;
    ZV_RETURN_IF_ERROR(fn(n, *b));
  }
  return err_;
}

}  // namespace zv::kv
