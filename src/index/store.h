// The symbol store of one project: "index.db" in the project's data folder,
// holding one record per indexed file ("files"), one entry per top-level
// symbol ("symbols") and a few metadata values ("meta"), with an in-memory
// cache of the whole "files" bucket that serves every read.
//
// Keys. A "files" key is the record's path; a "symbols" key is symbolKey
// (path "#" qualified-or-name). LMDB refuses keys over 511 bytes: a longer key
// is stored as its first 446 bytes, a NUL byte and the 64 hex digits of the
// SHA-256 of the whole key (511 bytes in all). The full text stays in the
// value (the record's "path", the symbol's "file" and names), and the cache is
// always filled from the values, so long paths work like short ones.
//
// Cache. Once loaded, the cache holds exactly the records of the committed
// "files" bucket: every writer updates it after its commit while it still
// holds the store's lock. Loading reads the bucket outside the cache lock;
// writes that commit while a load runs are recorded and replayed onto the
// loaded records before they are installed, so no commit is lost and writers
// never wait for a load. Readers of a cache that is not loaded wait for the
// load. A load whose read fails leaves the cache not loaded (the next reader
// tries again). Records in the cache are immutable and shared: lists handed
// out stay valid whatever the cache does afterwards. Their repeated texts are
// interned in the store's own pool, which each record holds, so the pool goes
// when the store and the last record handed out go. Once the cache is loaded
// (and after the check at open, which reads every record), the pages of
// index.db that were read are given back from the process's resident set;
// the system keeps them cached for the next read. So are the pages later
// reads and writes map in, once no transaction has begun on the database for
// an idle time (kv/kvresident.h, for every open database alike).
//
// Thread-safety: a Store may be used from any number of threads at once.
// Writes are serialised by the store's lock (held from before the transaction
// until after the cache update), then the cache lock; readers take only the
// cache lock, shared. Code-map retirement is scheduled after the lock is let go.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "index/calltable.h"
#include "index/nameindex.h"
#include "index/record.h"
#include "kv/kv.h"

namespace zv::projects {
class DbFile;
}

namespace zv::index {

// Bucket names.
inline constexpr const char* kBucketSymbols = "symbols";
inline constexpr const char* kBucketFiles = "files";
inline constexpr const char* kBucketMeta = "meta";
// The value of meta "symbol_schema" written by every full run.
inline constexpr int kSymbolSchema = 2;
// Paths removed per transaction by deleteFiles.
inline constexpr size_t kDeleteChunk = 500;
// Stored records decoded at once (across the processors) by a cache load.
inline constexpr size_t kDecodeChunk = 512;

// The key under which a text is stored (itself, or its hashed form when longer
// than the store accepts).
std::string storeKey(std::string_view text);

// The flat list of all search entries: files in path order, each file's
// entries in their order, and the name index over them (made with the list,
// so that no answer builds it), which also finds the entries of a name, and
// the filter of the records a text may occur in, and the call table the
// caller and callee tree reads. It holds the records it points into.
struct FlatEntries {
  std::vector<CachedRecordPtr> records;
  std::vector<const SymEntry*> entries;
  NameIndex names;
  RecordFilter filter;
  CallTableSlot callSlot;

  // The call table of the caller and callee tree (made on first use).
  const CallTable& calls() const { return callSlot.get(records); }

  // The positions of the top-level entries (with `members`, of all entries)
  // whose Symbol is exactly `name` (case kept), ascending.
  std::vector<uint32_t> positionsNamed(std::string_view name, bool members = false) const;
};
using FlatEntriesPtr = std::shared_ptr<const FlatEntries>;
using RecordList = std::vector<CachedRecordPtr>;
using RecordListPtr = std::shared_ptr<const RecordList>;

// The flat list of records in path order, built from scratch.
FlatEntriesPtr makeFlatEntries(const RecordList& records);
// The same from the list made before a write (`previous`): the entries of
// the records both lists share keep their part of the name index. Equal to
// makeFlatEntries(records) up to how the names are numbered.
FlatEntriesPtr makeFlatEntries(const RecordList& records, const FlatEntries& previous);

// New modification time and size of a record.
struct FileStamp {
  int64_t modTime = 0;
  int64_t size = 0;
};

// Operations inside a caller's transaction.
// Puts the entry; "bucket %q missing" when the bucket is absent.
Status dbPut(kv::Tx& tx, std::string_view bucket, std::string_view key, std::string_view value);
// The stored bytes, or nothing when the bucket or key is missing.
std::optional<std::string> dbGet(kv::Tx& tx, std::string_view bucket, std::string_view key);
// Every entry of the bucket in key order; the first error of fn stops the walk.
Status dbEach(kv::Tx& tx, std::string_view bucket,
              const std::function<Status(const std::string& key, const std::string& value)>& fn);

// A record in the bytes replaceFiles stores: the "files" value and the
// "symbols" entries (key, value) of its top-level symbols.
struct EncodedRecord {
  std::string value;
  std::vector<std::pair<std::string, std::string>> symbols;
};
// Sets File of each top-level symbol to the record's path (as replaceFiles
// does) and encodes the record. Pure: may run on any thread.
EncodedRecord encodeForStore(FileRecord& r);
// Puts the record's IndexedAt into an encoding made while it was still the
// zero time (the same bytes as encoding the record afresh).
void restampEncoded(EncodedRecord& e, const FileRecord& r);

struct Store : std::enable_shared_from_this<Store> {
 public:
  // Over a database handle already open: creates the missing buckets.
  // `summaries`, when given, are those of every stored record in path order
  // as just read from the database (by verifyIndexDb): the store answers
  // recordSummaries and getStats from them until its records change.
  static Result<std::shared_ptr<Store>> openOn(const std::string& root,
                                               std::shared_ptr<projects::DbFile> db,
                                               std::vector<RecordSummary> summaries = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The root exactly as given at open.
  const std::string& root() const { return root_; }
  // The path of index.db.
  const std::string& dbPath() const { return path_; }

  // Marks the store closed and lets go of its database (the file closes when
  // the last user lets go). Later writes answer "database closed".
  Status close();
  // Drops and recreates every bucket and empties both caches.
  Status reset();
  // After a long run of writes: the database library gives back what it
  // keeps of the past write transactions (kv::DB::renew), once no
  // transaction runs within `wait`. True when it did; a closed store answers
  // false.
  Result<bool> releaseWriteMemory(std::chrono::milliseconds wait);
  // Saves a batch of records in one transaction (sets File of each top-level
  // symbol to the record's path, in the records passed in).
  Status replaceFiles(std::vector<FileRecord>& recs);
  Status replaceFiles(std::vector<FileRecord>&& recs) { return replaceFiles(recs); }
  // The same with the records already encoded by encodeForStore (one per
  // record, in their order), so that the encoding can run elsewhere.
  Status replaceFiles(std::vector<FileRecord>& recs, std::vector<EncodedRecord>& encoded);
  // The same with the cache forms made ahead by cacheFormOf (one per record,
  // in their order; a null one is made here when the cache takes it).
  Status replaceFiles(std::vector<FileRecord>& recs, std::vector<EncodedRecord>& encoded,
                      std::vector<CachedRecordPtr>& cached);
  // The cache form replaceFiles would make of a record already encoded by
  // encodeForStore, when the store keeps a cache (null otherwise). Safe from
  // any thread, so that writers of many records make them beside each other.
  CachedRecordPtr cacheFormOf(const FileRecord& r);
  // Rewrites only mtime and size of existing records.
  Status setFileStamps(const std::map<std::string, FileStamp>& stamps);
  // Rewrites existing records without mtime, size and hash (symbols kept), so
  // that neither skip test of the next full run holds and each of those files
  // is read and parsed again. Paths without a record are passed over.
  Status clearFileStamps(const std::vector<std::string>& paths);
  // A copy of one cached record; "file not found".
  Result<FileRecord> getFile(std::string_view path);
  // Removes one file's record and its symbol entries.
  Status deleteFile(std::string_view path);
  // Removes many in chunks of 500; (paths handled before a failure, error).
  std::pair<int64_t, Status> deleteFiles(const std::vector<std::string>& paths);
  // Removes the records of files that do not exist under the root (the file's
  // status says "no such file"), or whose path the path guard refuses (outside
  // the root). Nothing is removed when the root itself cannot be reached; a
  // file whose status cannot be read for another reason is kept. Returns the
  // number of records removed.
  int64_t purgeMissingFiles(const std::string& root);
  // Writes one meta entry (the JSON of the value).
  Status setMeta(std::string_view key, const Json& value);
  // Reads one meta entry's raw JSON text.
  std::optional<std::string> getMeta(std::string_view key);
  // Statistics over the stored records (from the cache when it is loaded,
  // else read from the bucket without loading it); fails with the read error
  // of the records or of the meta value.
  Result<Stats> getStats();
  // The same counts filled in even when a read fails, for the full run, which
  // reports what it saw beside the error.
  Status getStats(Stats* out);
  // The summary of every stored record in path order: from the cache when it
  // is loaded, else read from the "files" bucket without building records or
  // loading the cache (the last value of a path counts, values that do not
  // decode are passed over, as when the cache loads). On a read failure the
  // list is empty and *err says why. A list read from the bucket is kept
  // until the next write to the records (or the cache's load), so repeated
  // calls between writes read the bucket once.
  std::vector<RecordSummary> recordSummaries(Status* err = nullptr);
  // The number of summaries kept for that (the read list and those of the
  // writes since): none once the cache is loaded (tests and diagnostics).
  size_t summariesHeld();

  // Transactions on index.db as a whole, for maintenance of buckets the store
  // itself does not keep (the names of every bucket, buckets an older version
  // left behind). The write form holds the store's lock like every writer; fn
  // must not touch "files", "symbols" or "meta", whose cache it would bypass.
  // A closed store answers "database closed: <path>".
  Status viewRaw(const std::function<Status(kv::Tx&)>& fn);
  Status updateRaw(const std::function<Status(kv::Tx&)>& fn);

  // ---- Cache lookups -------------------------------------------------------
  // Every cached record in path order (shared; never copied).
  RecordListPtr cachedFiles();
  // The record of a path (as given, then with "\" turned into "/", then "/"
  // into "\"); null when not found.
  CachedRecordPtr cachedFile(std::string_view path);
  // All search entries with the name index.
  FlatEntriesPtr flatEntries();
  // Copies of the top-level symbols whose name is exactly `name`, in path order
  // and then in symbolKey order.
  std::vector<Symbol> symbolsNamed(std::string_view name);
  // All cached paths in ascending byte order.
  std::vector<std::string> sortedPaths();
  // The handle of a text when the store's intern pool holds it, never adding
  // it (a name no cached record holds is absent).
  std::optional<IStr> internedText(std::string_view s) const { return pool_->find(s); }
  // The store's intern pool (its cached records hold it too).
  const InternPool& internPool() const { return *pool_; }
  // Loads the cache when needed; the load's error (ok when loaded).
  Status fcLoad();
  bool cacheLoaded();

  // The grep content cache (filled and read by grep).
  struct GrepEntry {
    int64_t mod = 0;
    int64_t size = 0;
    std::string data;
    std::string lower;
  };
  // The entries of the cache by position in one file list (grepindexed.cpp).
  struct GrepLookup;
  struct GrepCache {
    std::mutex mu;
    std::optional<std::unordered_map<std::string, std::shared_ptr<const GrepEntry>>> files;
    int64_t bytes = 0;
    // Made by the first search after `files` changed and shared by the
    // searches that follow; every change of `files` resets it.
    std::shared_ptr<const GrepLookup> lookup;
    // When a grep last looked into the cache, on `clock` (null: the system
    // clock; set before the first grep, it must outlive the store).
    Clock::Time lastUse{};
    const Clock* clock = nullptr;
  };
  GrepCache& grepCache() { return gc_; }

  // The faults a test injects (a failing write, a hook inside the cache
  // load) are the run's index settings (index/settings.h).

 private:
  Store(std::string root, std::shared_ptr<projects::DbFile> db);

  // Cache updates after a commit (store lock held). The cache forms of the
  // written records are built when the cache takes them and `cached` does not
  // hold them yet.
  bool cacheWanted();
  // Makes the cache forms `cached` lacks (null or missing) of the written records.
  void fillCacheForms(const std::vector<FileRecord>& written, std::vector<CachedRecordPtr>& cached);
  // The kept summaries when no write to the records came after them but
  // this store's own record writes, which are merged in.
  std::shared_ptr<const std::vector<RecordSummary>> keptSummaries();
  void keepSummaries(std::vector<RecordSummary> list, uint64_t writesSeen);
  // The write count at which the kept summaries are current; nullopt when
  // none are (sumMu_ not held).
  std::optional<uint64_t> summariesCurrentAt();
  // The summaries of the records one write put, when the kept ones were
  // current at `before` and that write was the only one since.
  void addWrittenSummaries(const std::vector<FileRecord>& written, uint64_t before);
  // Lets the kept summaries go with their room (sumMu_ held).
  void dropKeptSummaries();
  void fcPut(const std::vector<FileRecord>& written, std::vector<CachedRecordPtr>& cached);
  // The values of the "files" bucket in key order, handed over in chunks.
  // The values view the database's pages: valid during the call only.
  Status eachStoredChunk(projects::DbFile& db,
                         const std::function<void(const std::vector<std::string_view>&)>& fn);
  void fcDelete(const std::vector<std::string>& paths);
  void invalidateCache();
  void afterChange();  // schedules code-map retirement
  Status editRecords(const std::vector<std::string>& paths,
                     const std::function<void(FileRecord&)>& edit);
  // `records`: the transaction may change "files" (every writer but setMeta).
  Status writeTx(projects::DbFile& db, const std::function<Status(kv::Tx&)>& fn,
                 bool records = true);

  // The cache's records by path; its nodes lie in the store's region with
  // the records.
  using RecordMap = std::map<std::string_view, CachedRecordPtr, std::less<std::string_view>,
                             CacheAllocator<std::pair<const std::string_view, CachedRecordPtr>>>;
  struct Op {
    CachedRecordPtr put;  // null: delete `path`
    std::string path;
  };
  // State guarded by fcMu_.
  struct Cache {
    bool ok = false;
    bool loading = false;
    uint64_t epoch = 0;   // bumped by invalidateCache
    RecordMap recs;       // keys view into the records' Path
    RecordListPtr list;   // absent (null) when it must be rebuilt
    FlatEntriesPtr flat;  // absent (null) when it must be rebuilt
    // The last flat list a write made stale, from which the next one is
    // made, while few records (`changedSince`) changed after it.
    FlatEntriesPtr previousFlat;
    size_t changedSince = 0;
    std::vector<Op> journal;  // writes committed while a load runs
  };
  static void applyOp(RecordMap& recs, const Op& op);
  // After `changed` records changed in the cache (fcMu_ held): the flat list
  // goes stale and is kept to make the next one from, unless too much
  // changed.
  void staleFlat(size_t changed);

  // The database handle, or null once closed ("index store closed").
  std::shared_ptr<projects::DbFile> dbRef();
  Status closedErr() const;

  std::string root_;
  std::string path_;
  // The texts of every record this store caches are interned here.
  const InternPoolPtr pool_ = std::make_shared<InternPool>();
  // The blocks of every record this store caches come from here (they may
  // outlive it: each block frees itself).
  CacheRegion region_;
  mutable std::mutex dbMu_;
  std::shared_ptr<projects::DbFile> db_;
  std::shared_mutex mu_;  // the store's lock
  std::shared_mutex fcMu_;
  // One flat list is built at a time, outside fcMu_ (it takes a while).
  std::mutex flatBuildMu_;
  std::condition_variable_any fcCv_;
  Cache fc_;
  GrepCache gc_;
  // Summaries read from the bucket, valid while recordWrites_ equals
  // summariesAt_ (guarded by sumMu_). recordWrites_ counts the write
  // transactions that may change "files", bumped after each ends.
  std::mutex sumMu_;
  std::shared_ptr<const std::vector<RecordSummary>> summaries_;
  std::vector<RecordSummary> summariesAdded_;  // written since, in write order
  uint64_t summariesAt_ = 0;
  std::atomic<uint64_t> recordWrites_{0};
};

using StorePtr = std::shared_ptr<Store>;

// The cache forms of records, in their order, their texts interned in `pool`
// (null: one pool of their own), their blocks from `region` (null: the heap).
std::vector<CachedRecordPtr> makeCachedRecords(const std::vector<FileRecord>& recs,
                                               InternPoolPtr pool = nullptr,
                                               CacheRegion* region = nullptr);

// Opens or creates the index database of a project root: runs the one-time
// split, has the data folder created (failure ignored), opens
// "<data folder>/index.db" (mode 0644, lock wait 1 s) and creates the missing
// buckets "symbols", "files", "meta" in one transaction. A file the store
// layer finds damaged, or that fails verifyIndexDb, is renamed
// "index.db.damaged-<Unix seconds>" and a fresh store is made (the next full
// run rebuilds it from the files), with one line in the index log. The lock
// wait reads `clock` (null: the system clock; it must outlive the call).
Result<StorePtr> openStore(const std::string& root);
Result<StorePtr> openStore(const std::string& root, const Clock* clock);

// The consistency check run at open: every record of "files" decodes and lies
// under its own key, every "symbols" entry belongs to a stored file, and both
// walks see as many records as LMDB says each bucket holds (LMDB reports pages
// it cannot use on the way). Reads every record once.
// The records are decoded on every usable processor; with `summaries` given,
// it receives the summary of every record in path order (when the check passes).

Status verifyIndexDb(projects::DbFile& db, std::vector<RecordSummary>* summaries = nullptr);

}  // namespace zv::index
