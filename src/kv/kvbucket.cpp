// Buckets (keys and values, nested buckets) and cursors.
#include "kv/kv.h"

#include <lmdb.h>

#include "kv/kv_parts.h"

namespace zv::kv {

// ---------------------------------------------------------------- Bucket

Bucket::Bucket(Tx* tx, std::vector<std::string> path, std::string enc, unsigned dbi)
    : tx_(tx), path_(std::move(path)), enc_(std::move(enc)), dbi_(dbi) {}

// Gate run by the public methods before they touch dbi_. The transaction's refusal is returned
// ahead of "bucket deleted".
Status Bucket::check(bool write) {
  ZV_RETURN_IF_ERROR(tx_->checkOpen(write));
  if (!live_) return kvErr("bucket deleted");
  return Status::ok();
}

// A missing key, an empty or overlong key, a failed check and a read error all give nullopt; a
// failed mdb_get other than "not found" is also recorded in the transaction.
std::optional<std::string> Bucket::get(std::string_view key) {
  if (!check(false).isOk() || key.empty() || key.size() > kMaxKeySize) return std::nullopt;
  MDB_val k = val(key), v;
  int rc = mdb_get(tx_->txn_, dbi_, &k, &v);
  if (rc) {
    if (rc != MDB_NOTFOUND) tx_->fail(mdbErr("get", rc));
    return std::nullopt;
  }
  // Copied because LMDB's pointer holds only until the next write or the end of the transaction.
  return std::string(view(v));
}

Status Bucket::put(std::string_view key, std::string_view value) {
  return write(key, value, false);
}

Status Bucket::putLast(std::string_view key, std::string_view value) {
  return write(key, value, true);
}

// With last set, LMDB compares the key only with the greatest one. If that is "m", "p" is appended
// at once, while "c" or "m" gives MDB_KEYEXIST and takes the ordinary put, which overwrites an
// equal key.
Status Bucket::write(std::string_view key, std::string_view value, bool last) {
  ZV_RETURN_IF_ERROR(check(true));
  ZV_RETURN_IF_ERROR(checkKey(key));
  // LMDB keeps a value's size in 32 bits: 4294967295 bytes pass, one more is refused.
  if (value.size() > 0xFFFFFFFFu)
    return kvErr("value too large (" + std::to_string(value.size()) + " bytes)");
  MDB_val k = val(key), v = val(value);
  int rc = mdb_put(tx_->txn_, dbi_, &k, &v, last ? MDB_APPEND : 0);
  if (last && rc == MDB_KEYEXIST) {
    // The key does not sort after the last one (or is it): nothing was
    // written and the transaction goes on.
    k = val(key);
    v = val(value);
    rc = mdb_put(tx_->txn_, dbi_, &k, &v, 0);
  }
  if (rc) {
    Status s = tx_->impl_->env->writeErr("put", rc);
    tx_->fail(s);
    return s;
  }
  return Status::ok();
}

// Deleting an absent key succeeds, so a repeated delete does no harm.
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

// Never returns null: on failure the cursor holds no LMDB cursor and carries the error in status_.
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
    // The list holds a raw pointer, which ~Cursor takes out again.
    tx_->impl_->cursors.push_back(cur.get());
  } else {
    cur->status_ = st;
  }
  return cur;
}

Status Bucket::forEach(
    const std::function<Status(const std::string& key, const std::string& value)>& fn) {
  // The same walk as forEachView, with each pair copied out of the map first.
  std::string ks, vs;
  return forEachView([&](std::string_view k, std::string_view v) {
    ks.assign(k);
    vs.assign(v);
    return fn(ks, vs);
  });
}

// The views point into LMDB's memory, so fn must copy what it keeps. An error from fn ends the
// walk and is returned as it is; an empty bucket gives ok.
Status Bucket::forEachView(
    const std::function<Status(std::string_view key, std::string_view value)>& fn) {
  ZV_RETURN_IF_ERROR(check(false));
  CursorGuard g;
  int rc = mdb_cursor_open(tx_->txn_, dbi_, &g.c);
  MDB_val k, v;
  if (rc == 0) rc = mdb_cursor_get(g.c, &k, &v, MDB_FIRST);
  while (rc == 0) {
    ZV_RETURN_IF_ERROR(fn(view(k), view(v)));
    // fn may have deleted this bucket or ended the transaction; the LMDB cursor must not be used
    // after that.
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

// Read from LMDB's statistics without a walk. Zero means an empty bucket or a failure.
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

// The names are collected before the first call, so fn may create or delete buckets: one deleted
// meanwhile is skipped, one created is not visited.
Status Bucket::forEachBucket(const std::function<Status(const std::string&, Bucket&)>& fn) {
  ZV_RETURN_IF_ERROR(check(false));
  for (const auto& n : bucketNames()) {
    Bucket* b = bucket(n);
    if (!b) continue;
    ZV_RETURN_IF_ERROR(fn(n, *b));
  }
  // bucketNames() and bucket() have no status of their own, so an error recorded in the
  // transaction is reported here.
  return tx_->err_;
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(Bucket* bucket, std::shared_ptr<TxToken> token, MDB_cursor* cur)
    : bucket_(bucket), token_(std::move(token)), cur_(cur) {}

// A cursor may outlive its transaction: token_ is shared, and a null tx in it means there is no
// list or LMDB cursor left to touch.
Cursor::~Cursor() {
  if (cur_ && token_->tx) {
    auto& list = token_->tx->impl_->cursors;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    mdb_cursor_close(cur_);
  }
  cur_ = nullptr;
}

// Leaves the transaction's cursor list alone. In a write transaction it must run before LMDB ends
// it, since LMDB closes such cursors itself. An earlier error in status_ is kept.
void Cursor::detach() {
  if (cur_) mdb_cursor_close(cur_);
  cur_ = nullptr;
  state_ = State::Unset;
  if (status_.isOk()) status_ = kvErr("transaction closed", StatusCode::closed);
}

// The token is tested first; bucket_ is followed only while the transaction lives.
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

// Copies the record found into key_ and value_. False with an ok status_ means no such record;
// either way the position is lost and next() or prev() fails until first(), last() or seek() sets
// it again.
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
  // A stored key beyond the head differs from it within 511 bytes, so it sorts after the full key
  // too; only the head itself must be stepped over.
  if (key_ == head) return move(MDB_NEXT);
  return true;
}

// After del() the old key is sought again: with a, b, c and b deleted, this lands on c.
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
    // With b deleted from a, b, c the seek finds c and the step back gives a. With c deleted it
    // finds nothing, and the last record, b, is the answer.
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
  // key_ stays for next() and prev() to seek from; a second del() is refused until the cursor
  // moves.
  state_ = State::Deleted;
  value_.clear();
  return Status::ok();
}

}  // namespace zv::kv
