// The embedded key/value store: one database file holding named buckets of
// byte-string keys kept in byte order, with nested buckets, ordered cursors and
// transactions (one read-write transaction at a time beside any number of
// read-only ones). Built over LMDB; the file is a standard LMDB environment
// opened without a sub-directory, its lock file "<file>-lock" beside it.
//
// Opening takes an exclusive file lock on the database file (a shared one for a
// read-only open) and waits for it at most `Options::timeout`; a database is
// open at most once per process: a second open of the same file in the same
// process is refused exactly like one from another process.
//
// Buckets. Every bucket is an LMDB named database. A top-level bucket "notes"
// is the named database "notes"; a nested bucket "extra" inside it is the named
// database "notes/extra". In those names the bytes NUL, "%" and "/" of a bucket
// name are written as "%00", "%25" and "%2F". A bucket's key space holds only
// its own records: nested buckets are NOT keys of their parent (unlike some
// stores), so `forEach`, cursors and `entries` see records only, and a record
// key may equal the name of a nested bucket. Nested buckets are listed with
// `bucketNames` / `forEachBucket`. Deleting a bucket deletes everything nested
// in it. (A deleted bucket's emptied named database stays in the file until the
// database is closed or next opened read-write; it is invisible meanwhile.)
//
// Keys are 1 to 511 bytes (LMDB's limit); longer or empty keys are refused with
// an error on writes and are simply not found on reads. Values may be large.
// Every key and value handed out is a copy: nothing points into the map after
// the call returns. Errors are `zv::Status` texts starting with "kv: "; no
// exception leaves this interface (an exception thrown by a transaction
// function is caught and turned into an error after rolling back).
//
// Thread-safety: a `DB` may be used from many threads at once (`update`,
// `view`, `begin`, `stats`; `close` waits until running transactions end). A
// `Tx` and the `Bucket`s and `Cursor`s taken from it belong to one thread and
// are valid only until the transaction ends (afterwards their calls fail with
// "kv: transaction closed"; a `Bucket*` dangles once the `Tx` object is gone,
// a `Cursor` that outlives it only answers false). A write transaction must end
// on the thread that began it, and a thread must not begin a second write
// transaction on the same database while it holds one (refused with an error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

struct MDB_txn;
struct MDB_cursor;

namespace zv::kv {

// Longest key LMDB accepts.
inline constexpr size_t kMaxKeySize = 511;
// Longest encoded bucket path (the named database's name).
inline constexpr size_t kMaxBucketNameSize = 499;

struct Options {
  // How long to wait for the file lock held by another open of the file.
  // Zero: one attempt; negative: wait without limit.
  std::chrono::milliseconds timeout{0};
  // Mode of a newly created database file and of its lock file (umask applies).
  unsigned mode = 0600;
  // Open for reading only: write transactions are refused. The file must exist.
  bool readOnly = false;
  // Size of the memory map, the upper bound of the file; 0 gives 64 GiB on
  // 64-bit machines (address space only; the file grows as data is written).
  uint64_t mapSize = 0;
  // Most named databases (buckets, nested ones included) usable at once; raised
  // at open when the file already holds more.
  unsigned maxBuckets = 4096;
  // Most concurrent read transactions.
  unsigned maxReaders = 512;
  // Skip the fsync at commit (faster; a machine crash may lose recent commits,
  // a process crash never does). For caches and tests.
  bool noSync = false;
  // A commit after which the file has grown by this many bytes since the
  // map's pages were last given back gives them back (kvresident.h); 0:
  // only the idle rule gives them back.
  uint64_t growthDropBytes = uint64_t{64} << 20;
  // The clock the lock wait reads and sleeps on; null: the system clock. It
  // must outlive the open call.
  const Clock* clock = nullptr;
};

// Record counts of one bucket, as `DB::stats` lists them.
struct BucketStats {
  std::vector<std::string> path;  // bucket names from the top level down
  uint64_t entries = 0;           // records (nested buckets not counted)
  uint64_t depth = 0;             // B-tree depth
  uint64_t pages = 0;             // branch, leaf and overflow pages
};

// The word in every error that says the file itself is damaged: its header
// pages are missing or name pages beyond the end of the file (found before
// the file is mapped), or LMDB found a page it cannot use. The file should be
// set aside and the data rebuilt; retrying the open will not help. Such errors
// have the code corruption (isDamaged tests it).
inline constexpr const char* kDamaged = "damaged";
bool isDamaged(const Status& s);

class DB;
class Tx;
class Bucket;
struct TxToken;

// Ordered walk over one bucket's records. Moves answer true when they land on
// a record, whose copies `key()` and `value()` then hold; after a move that
// answers false the cursor is unpositioned and only first/last/seek move it
// again (except after `del`, see there).
class Cursor {
 public:
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  bool first();
  bool last();
  // The first record whose key is at or after `key` in byte order.
  bool seek(std::string_view key);
  bool next();
  bool prev();

  bool valid() const { return state_ == State::At; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

  // Deletes the current record (write transactions). Afterwards `next` moves
  // to the record that followed it and `prev` to the one before it.
  Status del();

  // The first store failure met by a move (moves themselves answer false).
  const Status& status() const { return status_; }

 private:
  friend class Bucket;
  friend class Tx;
  enum class State { Unset, At, Deleted };
  Cursor(Bucket* bucket, std::shared_ptr<TxToken> token, MDB_cursor* cur);
  bool move(int op, std::string_view seekKey = {});
  bool usable();
  void detach();  // the transaction ended

  Bucket* bucket_ = nullptr;
  std::shared_ptr<TxToken> token_;
  MDB_cursor* cur_ = nullptr;
  State state_ = State::Unset;
  std::string key_;
  std::string value_;
  Status status_;
};

// A bucket inside a transaction. Owned by the transaction.
class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // This bucket's own name and its names from the top level down.
  const std::string& name() const { return path_.back(); }
  const std::vector<std::string>& path() const { return path_; }

  // A copy of the value, or nothing when the key is absent (or cannot exist).
  std::optional<std::string> get(std::string_view key);
  bool has(std::string_view key) { return get(key).has_value(); }
  Status put(std::string_view key, std::string_view value);
  // put() for a key expected to sort after every key of the bucket (a bulk
  // load in key order): the record is appended without a search of the
  // tree. A key that does not sort last is put as put() puts it.
  Status putLast(std::string_view key, std::string_view value);
  // Deleting an absent key is no error.
  Status del(std::string_view key);

  std::unique_ptr<Cursor> cursor();
  // Calls fn for every record in key order; the first error fn returns stops
  // the walk and is returned. The arguments are valid during the call only.
  // fn must not add or delete records of this bucket.
  Status forEach(const std::function<Status(const std::string& key, const std::string& value)>& fn);
  // The same without copies: key and value view the database's own pages and
  // stay valid until the transaction ends when it is read-only (in a write
  // transaction, until its next change).
  Status forEachView(const std::function<Status(std::string_view key, std::string_view value)>& fn);
  // Number of records.
  uint64_t entries();

  // Nested buckets; the same rules as the top-level ones of `Tx`.
  Bucket* bucket(std::string_view name);
  Result<Bucket*> createBucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  Status deleteBucket(std::string_view name);
  std::vector<std::string> bucketNames();
  Status forEachBucket(const std::function<Status(const std::string& name, Bucket& b)>& fn);

  Tx& tx() { return *tx_; }

 private:
  friend class Tx;
  friend class Cursor;
  friend class DB;
  Bucket(Tx* tx, std::vector<std::string> path, std::string enc, unsigned dbi);
  Status check(bool write);
  // put (last false) and putLast (last true).
  Status write(std::string_view key, std::string_view value, bool last);

  Tx* tx_;
  std::vector<std::string> path_;
  std::string enc_;  // the named database's name
  unsigned dbi_;
  bool live_ = true;
};

// One transaction. Made by `DB::begin`, `DB::update` or `DB::view`.
class Tx {
 public:
  ~Tx();  // rolls back when still open
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const { return writable_; }
  bool open() const { return txn_ != nullptr; }
  DB& db() { return *db_; }

  // Top-level buckets. `bucket` answers nullptr when the bucket is missing.
  // `createBucket` fails with "kv: bucket already exists" when it is there;
  // `deleteBucket` fails with "kv: bucket not found" when it is not.
  Bucket* bucket(std::string_view name);
  Result<Bucket*> createBucket(std::string_view name);
  Result<Bucket*> createBucketIfNotExists(std::string_view name);
  Status deleteBucket(std::string_view name);
  // Names of the top-level buckets in byte order.
  std::vector<std::string> bucketNames();
  Status forEachBucket(const std::function<Status(const std::string& name, Bucket& b)>& fn);

  // Ends the transaction: a write transaction is written to the file, a read
  // transaction just ends. A commit refused because of an earlier failure
  // (see `err`) rolls back and returns that failure. Inside `update`/`view`
  // the transaction is ended by them: commit is refused there and rollback
  // does nothing (return an error from the function instead).
  Status commit();
  void rollback();

  // The first store failure met by a call that answers no Status (a `get`, a
  // cursor move, a listing); `commit` and `update` refuse to commit after one.
  const Status& err() const { return err_; }

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  struct Impl;
  Tx(DB* db, MDB_txn* txn, bool writable);
  void fail(const Status& s);
  void end(bool commitIt, Status* out);
  Bucket* lookup(const std::vector<std::string>& parent, std::string_view name);
  Result<Bucket*> create(const std::vector<std::string>& parent, std::string_view name,
                         bool mayExist);
  Status remove(const std::vector<std::string>& parent, std::string_view name);
  std::vector<std::string> childNames(const std::vector<std::string>& parent);
  Status checkOpen(bool write);

  DB* db_;
  MDB_txn* txn_;
  bool writable_;
  bool managed_ = false;  // ended by update/view
  Status err_;
  std::shared_ptr<TxToken> token_;
  std::unique_ptr<Impl> impl_;
};

// An open database file.
class DB {
 public:
  // Opens (read-write: creates when missing) the database file at `path`.
  // A file shorter than its own header says is refused with kDamaged before
  // LMDB maps it.
  // Fails with an error containing "timeout" when the file stays locked by
  // another open (in this or another process) for longer than opts.timeout.
  static Result<std::unique_ptr<DB>> open(const std::string& path, const Options& opts = {});
  ~DB();  // closes
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for running transactions, then closes the file and releases the
  // lock. Later calls fail with "kv: database not open". Refused on a thread
  // that still holds a transaction of this database.
  Status close();

  const std::string& path() const;
  bool readOnly() const;

  // Runs fn in a read-write transaction; commits when fn returns ok, rolls back
  // when it returns an error or throws (and returns that error).
  Status update(const std::function<Status(Tx&)>& fn);
  // Runs fn in a read-only transaction; returns fn's error.
  Status view(const std::function<Status(Tx&)>& fn);
  // A transaction under the caller's control; end it with commit or rollback
  // (or let it go: the destructor rolls back). A writable one waits for the
  // running write transaction to end.
  Result<std::unique_ptr<Tx>> begin(bool writable);

  // Every bucket, nested ones after their parent, in name order.
  Result<std::vector<BucketStats>> stats();

  // Gives back the memory LMDB keeps from earlier write transactions: it
  // holds every page a write transaction dirtied for reuse by later ones
  // until its environment closes, so after a long run of large writes that
  // is the largest transaction's size for as long as the file stays open.
  // Closes the environment and opens it again on the same file (the file
  // lock and this object stay; every stored record reads the same after),
  // at a moment when no transaction runs: waits at most `wait` for one, and
  // answers false when none came (nothing changed). Transactions begun
  // meanwhile wait for it (a few milliseconds). Read-only opens answer
  // false, and so does a file whose path no longer names it (moved or
  // replaced since the open). Refused on a thread that holds a transaction
  // of this database.
  // Should the open again fail, the database is closed (later calls answer
  // "kv: database not open") and the failure returned.
  Result<bool> renew(std::chrono::milliseconds wait);

  struct Env;  // internal

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  explicit DB(std::unique_ptr<Env> env);
  std::unique_ptr<Env> env_;
};

}  // namespace zv::kv
