/*
 * Keeps a project's index in a database of three buckets (file records, symbols, metadata) and
 * answers reads from an in-memory cache of the records. A writer takes mu_, commits one
 * transaction and, on success, passes the same change to the cache before it lets go, so both see
 * changes in one order. The cache is loaded at the first read that needs it; changes made during a
 * load go to a journal that is replayed before the swap. From the cached records come a path list
 * and a flat symbol list, built on demand and dropped by writes. Record summaries are kept
 * separately, tied to a count of record writes, so that statistics need no full cache.
 */
#include "index/store.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/indexlog.h"
#include "index/readahead.h"
#include "index/seams.h"
#include "index/settings.h"
#include "kv/longkey.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/residency.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/registry.h"
#include "projects/split.h"

namespace zv::index {
namespace {

Status bucketsMissing() {
  return Status::error("index buckets missing");
}

// The top-level symbol keys of a stored record value, when it parses as a
// record of that path.
std::optional<std::vector<std::string>> oldSymbolKeys(const std::optional<std::string>& value,
                                                      std::string_view path) {
  // nullopt means there is no usable record, an empty list a record without symbols; deleteFile
  // and deleteFiles rely on the difference.
  if (!value) return std::nullopt;
  auto rec = fileRecordFromJson(*value);
  // A record that names another path is not this file's, and its symbols must not be removed on
  // this file's behalf.
  if (!rec || rec->Path != path) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(rec->Symbols.size());
  // The symbols bucket has no list of a file's entries, so the keys are computed again from the
  // old record. This works only while encodeForStore builds its keys in the same way.
  for (const auto& s : rec->Symbols)
    keys.push_back(storeKey(symbolKey(rec->Path, s)));
  return keys;
}

std::string slashToBack(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string backToSlash(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The record as the files bucket reads it back: the JSON writer stores every
// byte that is not valid UTF-8 as U+FFFD, so the cache gets the same text
// (names, headings, value hints cut in the middle of a character). The path
// stays as given: it is the cache's key.
template <class S, class Fn>
void forEachSymbolText(S& s, Fn&& fn) {
  // A text field missing from these lists would be neither checked nor mended, and the cache could
  // then differ from what the database gives back. Methods are symbols themselves, so the function
  // calls itself for them.
  for (auto* f : {&s.name, &s.kind, &s.doc, &s.valueHint, &s.hash, &s.domain, &s.intent, &s.file,
                  &s.region, &s.qualified, &s.parent})
    fn(*f);
  for (auto* list : {&s.params, &s.calls, &s.assigns, &s.tags})
    for (auto& t : *list)
      fn(t);
  for (auto& m : s.methods)
    forEachSymbolText(m, fn);
}

CachedRecordPtr makeStoredFormCachedRecord(const FileRecord& r, const InternPoolPtr& pool,
                                           CacheRegion* region) {
  // Checks all texts first and copies the record only when one needs mending, as the copy is the
  // costly part and valid text the usual case.
  bool valid = utf8Valid(r.Language) && utf8Valid(r.Hash);
  for (const auto& s : r.Symbols)
    forEachSymbolText(s, [&](const std::string& t) { valid = valid && utf8Valid(t); });
  for (const auto& t : r.Imports)
    valid = valid && utf8Valid(t);
  if (valid) return makeCachedRecord(r, pool, region);
  FileRecord copy = r;
  auto mend = [](std::string& t) {
    if (!utf8Valid(t)) t = sanitizeUTF8(t);
  };
  mend(copy.Language);
  mend(copy.Hash);
  for (auto& s : copy.Symbols)
    forEachSymbolText(s, mend);
  for (auto& t : copy.Imports)
    mend(t);
  return makeCachedRecord(copy, pool, region);
}

}  // namespace

// Both writing and looking up must pass a key through here. A long key is stored in another form,
// so a lookup with the plain text would miss it.
std::string storeKey(std::string_view text) {
  return kv::longKey(text);
}

Status dbPut(kv::Tx& tx, std::string_view bucket, std::string_view key, std::string_view value) {
  kv::Bucket* b = tx.bucket(bucket);
  // A missing bucket is an error for a write, while dbGet and dbEach treat it as an empty one.
  if (!b) return Status::error("bucket " + quoteQ(bucket) + " missing");
  return b->put(storeKey(key), value);
}

std::optional<std::string> dbGet(kv::Tx& tx, std::string_view bucket, std::string_view key) {
  kv::Bucket* b = tx.bucket(bucket);
  if (!b) return std::nullopt;
  return b->get(storeKey(key));
}

Status dbEach(kv::Tx& tx, std::string_view bucket,
              const std::function<Status(const std::string& key, const std::string& value)>& fn) {
  kv::Bucket* b = tx.bucket(bucket);
  if (!b) return Status::ok();
  // The callback gets keys as they are stored, that is in the form storeKey gave them, not always
  // the text passed to dbPut.
  return b->forEach(fn);
}

// ---- Open and close ---------------------------------------------------------

Store::Store(std::string root, std::shared_ptr<projects::DbFile> db)
    : root_(std::move(root)), path_(db ? db->path() : std::string()), db_(std::move(db)) {
  // The map takes its memory from region_, as the one built in fcLoad does, which is later moved
  // into its place.
  fc_.recs = RecordMap(RecordMap::allocator_type(&region_));
}

Store::~Store() = default;

// Takes over the database: when the buckets cannot be made it is released here, so the caller has
// nothing left to release. Creating the buckets goes straight to the database and not through
// writeTx, so it does not count as a record write.
Result<std::shared_ptr<Store>> Store::openOn(const std::string& root,
                                             std::shared_ptr<projects::DbFile> db,
                                             std::vector<RecordSummary> summaries) {
  if (!db) return Status::error("open index: no database");
  Status st = db->update([](kv::Tx& tx) -> Status {
    for (const char* name : {kBucketSymbols, kBucketFiles, kBucketMeta}) {
      auto b = tx.createBucketIfNotExists(name);
      if (!b) return b.status();
    }
    return Status::ok();
  });
  if (!st) {
    logIfFailed("release index database", projects::releaseDb(std::move(db)));
    return st;
  }
  std::shared_ptr<Store> store(new Store(root, std::move(db)));
  // The 0 says that the list was read before any write of this store. keepSummaries takes it only
  // while the write count is still 0.
  if (!summaries.empty()) store->keepSummaries(std::move(summaries), 0);
  return store;
}

// Checks that the buckets agree with each other: each record decodes and lies under the key of its
// path, each symbol with a plain key belongs to a stored file, and both entry counts match. The
// summaries made on the way are handed out only if the whole check passes, sorted by path, which
// keptSummaries needs for its merge.
Status verifyIndexDb(projects::DbFile& db, std::vector<RecordSummary>* summaries) {
  std::vector<RecordSummary> sums;
  Status st = db.view([&](kv::Tx& tx) -> Status {
    std::unordered_set<std::string_view> paths;
    if (kv::Bucket* files = tx.bucket(kBucketFiles)) {
      // Views of the records (valid for the transaction), decoded at once.
      std::vector<std::pair<std::string_view, std::string_view>> stored;
      stored.reserve(files->entries());
      ZV_RETURN_IF_ERROR(files->forEachView([&](std::string_view key, std::string_view value) {
        stored.emplace_back(key, value);
        return Status::ok();
      }));
      // One slot per record, so the threads write to separate places. The results are looked at
      // afterwards in stored order, and so the first bad record in that order is the one reported.
      std::vector<Result<RecordSummary>> got(stored.size(), RecordSummary{});
      parallelFor(stored.size(), platform::usableProcessors(),
                  [&](size_t i) { got[i] = recordSummaryFromJson(stored[i].second); });
      sums.reserve(stored.size());
      for (size_t i = 0; i < stored.size(); ++i) {
        if (!got[i]) return Status::error("a file record does not decode: " + got[i].message());
        if (storeKey(got[i]->Path) != stored[i].first)
          return Status::error("a file record is under another key");
        sums.push_back(std::move(*got[i]));
      }
      // The set holds views into the paths of sums, so it is filled only once sums is complete; a
      // later move of the summaries would leave the views dangling.
      for (const auto& r : sums)
        paths.insert(r.Path);
      if (stored.size() != files->entries())
        return Status::error("\"files\" holds " + std::to_string(stored.size()) +
                             " records, its header says " + std::to_string(files->entries()));
    }
    if (kv::Bucket* syms = tx.bucket(kBucketSymbols)) {
      uint64_t seen = 0;
      Status walk = syms->forEachView([&](std::string_view key, std::string_view) {
        ++seen;
        if (key.find('\0') != std::string_view::npos) return Status::ok();  // hashed long key
        // A path may contain '#' itself, so each '#' is tried as the end of the path. For
        // "a#b.go#F" the first try is "a", the second "a#b.go", which is found if that file is
        // stored.
        for (size_t at = key.find('#'); at != std::string_view::npos; at = key.find('#', at + 1))
          if (paths.count(key.substr(0, at))) return Status::ok();
        return Status::error("a symbol entry belongs to no stored file");
      });
      ZV_RETURN_IF_ERROR(walk);
      if (seen != syms->entries())
        return Status::error("\"symbols\" holds " + std::to_string(seen) +
                             " entries, its header says " + std::to_string(syms->entries()));
    }
    return Status::ok();
  });
  if (st && summaries) {
    std::sort(sums.begin(), sums.end(),
              [](const RecordSummary& a, const RecordSummary& b) { return a.Path < b.Path; });
    *summaries = std::move(sums);
  }
  return st;
}

namespace {

// Moves a damaged index.db aside (kept for inspection) so a fresh one can be
// made; the name it was given, or the failure.
Result<std::string> setDamagedAside(const std::string& path) {
  std::string base = path + ".damaged-" + std::to_string(::time(nullptr));
  std::string aside = base;
  // rename would replace an existing file, so a free name is looked for first. A second damaged
  // file within the same second gets "-1" after the time, the next one "-2".
  for (int n = 1; pathExists(aside); ++n)
    aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return Status::error("keep damaged " + path + " aside: " + std::strerror(errno));
  (void)::unlink((path + "-lock").c_str());
  return aside;
}

}  // namespace

Result<StorePtr> openStore(const std::string& root) {
  return openStore(root, nullptr);
}

// Opens the project's index.db, checks it in full and, if it is damaged, sets it aside and starts
// with an empty one. Damage is found in two places, when the file is opened and when verifyIndexDb
// reads it, and both lead to the same rebuild.
Result<StorePtr> openStore(const std::string& root, const Clock* clock) {
  logIfFailed("migrate project databases", projects::migrateProjectDBs(root));
  std::string dir = projects::projectDataDir(root);
  ignoreError(projects::ensureDataDir(root, dir), "a missing folder shows as an open failure");
  kv::Options opts;
  opts.timeout = std::chrono::milliseconds(1000);
  opts.clock = clock;
  // The index holds the text of indexed files: readable by the owner only
  // (a store made before is narrowed too).
  opts.mode = 0600;
  const std::string path = dir + "/index.db";
  auto db = projects::openDbFile(path, opts);
  Status damage;
  if (!db) {
    // Only damage leads to a rebuild. Another failure, such as a timeout while waiting for the
    // file, is returned and leaves the file where it is.
    if (!kv::isDamaged(db.status())) return db.status();
    damage = db.status();
  } else {
    std::vector<RecordSummary> summaries;
    if (Status v = verifyIndexDb(**db, &summaries); !v) {
      damage = v;
      // Released before the rename below, so that the file is no longer held open here when its
      // name goes to a new one.
      logIfFailed("release damaged index database", projects::releaseDb(std::move(*db)));
    } else {
      platform::dropMappedFilePages(path);  // the check read every page
      return Store::openOn(root, std::move(*db), std::move(summaries));
    }
  }
  // A damaged index is rebuilt from the files: a fresh store, filled by the
  // next full run; the damaged file stays beside it.
  auto aside = setDamagedAside(path);
  if (!aside) return Status::error(damage.message() + "; " + aside.message());
  idxLogR(root, "ERROR  index.db is damaged ({}); kept as {}, rebuilding the index from the files",
          damage.message(), *aside);
  db = projects::openDbFile(path, opts);
  if (!db) return db.status();
  return Store::openOn(root, std::move(*db));
}

// Hands out a share of the database, so an operation that has begun keeps it alive even if close()
// empties db_ meanwhile. A null result means that the store is closed, and callers must check for
// it.
std::shared_ptr<projects::DbFile> Store::dbRef() {
  std::lock_guard<std::mutex> lock(dbMu_);
  return db_;
}

Status Store::closedErr() const {
  return Status::error("database closed: " + path_);
}

Result<bool> Store::releaseWriteMemory(std::chrono::milliseconds wait) {
  std::shared_ptr<projects::DbFile> db = dbRef();
  if (!db) return false;
  // The share is held for the length of the call, and the result is that of renew; a closed store
  // gives false and no error.
  return db->renew(wait);
}

Status Store::close() {
  // Waits for a running writer, since writers hold this lock through their transaction. Then db_
  // is emptied, later calls get the closed error, and a second close() finds nothing to do and
  // succeeds.
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::shared_ptr<projects::DbFile> db;
  {
    std::lock_guard<std::mutex> l(dbMu_);
    db = std::move(db_);
  }
  if (!db) return Status::ok();
  return projects::releaseDb(std::move(db));
}

Status Store::writeTx(projects::DbFile& db, const std::function<Status(kv::Tx&)>& fn,
                      bool records) {
  // With the limit at 2, two writes pass and set it to 1 and then 0; the third fails without
  // touching the database and sets it to -1, after which writes work again.
  std::atomic<int>& failAfter = indexSettings().failWriteAfter;
  int n = failAfter.load();
  if (n >= 0) {
    if (n == 0) {
      failAfter = -1;
      return Status::error("injected write failure");
    }
    failAfter = n - 1;
  }
  Status st = db.update(fn);
  // Counted even when the update failed, which at worst makes kept summaries be read once more.
  // Callers hold mu_ exclusively, so the count moves by one per record write, and
  // addWrittenSummaries depends on that.
  if (records) recordWrites_++;  // after the commit: summaries read before it are stale
  return st;
}

void Store::afterChange() {
  // Called after mu_ is released and only for a committed change. shared_from_this requires that
  // the store is owned by a shared_ptr, as openOn arranges.
  scheduleCodemapRetire(shared_from_this());
}

// ---- Writers ----------------------------------------------------------------

EncodedRecord encodeForStore(FileRecord& r) {
  EncodedRecord e;
  // Sets the file of each symbol before anything is encoded, so the symbol entries and the record
  // carry the same path. This is why the record is taken by reference and changed.
  for (auto& s : r.Symbols)
    s.file = r.Path;
  e.symbols.reserve(r.Symbols.size());
  for (const auto& s : r.Symbols)
    e.symbols.emplace_back(storeKey(symbolKey(r.Path, s)), encodeJSON(symbolToJson(s)));
  if (r.Symbols.empty()) {
    e.value = encodeFileRecord(r);
    return e;
  }
  // The record's symbols array is the symbols' own encodings joined with
  // commas: each symbol is encoded once. The record is encoded without them
  // ("symbols":null, a text no encoded string can hold, its quotes being
  // escaped there) and the array put in its place.
  std::string head;
  {
    std::vector<Symbol> symbols;
    symbols.swap(r.Symbols);
    // Puts the symbols back when the block ends, also if the encoding throws; the caller's record
    // would otherwise lose them.
    struct Restore {
      FileRecord& r;
      std::vector<Symbol>& s;
      ~Restore() { r.Symbols.swap(s); }
    } restore{r, symbols};
    head = encodeFileRecord(r);
  }
  constexpr std::string_view kNoSymbols = "\"symbols\":null";
  const size_t at = head.find(kNoSymbols);
  // Without the marker there is nothing to replace, so the whole record is encoded in the ordinary
  // way. The symbols are back in it by now.
  if (at == std::string::npos) {
    e.value = encodeFileRecord(r);
    return e;
  }
  // Two brackets plus a comma per symbol, one comma more than needed: texts of 10 and 20 bytes
  // reserve 34 for an array of 33.
  size_t arrayBytes = 2;
  for (const auto& [key, value] : e.symbols)
    arrayBytes += value.size() + 1;
  // Room for restampEncoded's longer time, so that it moves only the tail
  // instead of copying the whole text anew.
  constexpr size_t kRestampRoom = 48;
  e.value.reserve(head.size() + arrayBytes + kRestampRoom);
  e.value.append(head, 0, at).append("\"symbols\":[");
  for (size_t i = 0; i < e.symbols.size(); ++i) {
    if (i) e.value.push_back(',');
    e.value.append(e.symbols[i].second);
  }
  e.value.push_back(']');
  e.value.append(head, at + kNoSymbols.size());
  return e;
}

// Puts the real time into a text that was encoded while IndexedAt was still zero, so that the
// encoding can be done ahead of the save. If the zero time is not there, the record is encoded
// anew from r. The symbol entries in e are left as they are.
void restampEncoded(EncodedRecord& e, const FileRecord& r) {
  // Keys are written with plain quotes and texts with escaped ones, so this
  // occurs once, as the record's own key.
  const std::string zero = "\"indexed_at\":\"" + formatStoreTime(SysTime{}) + "\"";
  size_t at = e.value.rfind(zero);
  if (at == std::string::npos) {
    e.value = encodeFileRecord(r);
    return;
  }
  e.value.replace(at, zero.size(), "\"indexed_at\":\"" + formatStoreTime(r.IndexedAt) + "\"");
}

Status Store::replaceFiles(std::vector<FileRecord>& recs) {
  std::vector<EncodedRecord> encoded;
  return replaceFiles(recs, encoded);
}

Status Store::replaceFiles(std::vector<FileRecord>& recs, std::vector<EncodedRecord>& encoded) {
  std::vector<CachedRecordPtr> cached;
  return replaceFiles(recs, encoded, cached);
}

CachedRecordPtr Store::cacheFormOf(const FileRecord& r) {
  // Null while no cache is loaded or loading. That is no error: fillCacheForms makes the missing
  // form later if a cache has turned up by then.
  return cacheWanted() ? makeStoredFormCachedRecord(r, pool_, &region_) : nullptr;
}

Status Store::replaceFiles(std::vector<FileRecord>& recs, std::vector<EncodedRecord>& encoded,
                           std::vector<CachedRecordPtr>& cached) {
  if (recs.empty()) return Status::ok();
  // The records are encoded before the lock is taken (here unless the caller
  // did), their cache forms only when a cache is there to take them (a full
  // run in a fresh process never loads the cache).
  if (encoded.size() != recs.size()) {
    encoded.clear();
    encoded.reserve(recs.size());
    for (auto& r : recs)
      encoded.push_back(encodeForStore(r));
  }
  // Done before the lock only to keep the locked time short. The answer may be outdated by the
  // time of the commit, so fcPut asks again and fills in what is missing.
  if (cacheWanted()) fillCacheForms(recs, cached);
  auto db = dbRef();
  if (!db) return closedErr();
  Status st;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Summaries kept before this write stay kept with its records merged in
    // (a full run asks for them at its end).
    const std::optional<uint64_t> summariesAt = summariesCurrentAt();
    // Replaces the records in one transaction, so a failure at any file leaves all of them as they
    // were. It first finds out whether old symbols have to go, since without deletions the entries
    // can be appended in key order.
    st = writeTx(*db, [&](kv::Tx& tx) -> Status {
      kv::Bucket* files = tx.bucket(kBucketFiles);
      kv::Bucket* syms = tx.bucket(kBucketSymbols);
      if (!files || !syms) return bucketsMissing();
      std::vector<std::string> fkeys(recs.size());
      bool allNew = true;  // no stored symbols to remove, each path once
      for (size_t i = 0; i < recs.size(); ++i) {
        fkeys[i] = storeKey(recs[i].Path);
        // Strictly rising keys prove that no path occurs twice: a, b, c passes, while a, b, b
        // stops at the second b. A list out of order takes the general way too, even without a
        // repeat.
        if (i > 0 && !(fkeys[i - 1] < fkeys[i])) allNew = false;
      }
      for (size_t i = 0; i < recs.size() && allNew; ++i)
        if (auto old = oldSymbolKeys(files->get(fkeys[i]), recs[i].Path); old && !old->empty())
          allNew = false;
      if (allNew) {
        // Only puts: the same records whatever their order, so the symbols go
        // in key order (equal keys in their own order, the last one winning
        // as before), each appended where it sorts after the bucket's last
        // key, as it does throughout a full run of a new tree.
        std::vector<const std::pair<std::string, std::string>*> order;
        for (const auto& e : encoded)
          for (const auto& kv : e.symbols)
            order.push_back(&kv);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* kv : order)
          ZV_RETURN_IF_ERROR(syms->putLast(kv->first, kv->second));
        for (size_t i = 0; i < recs.size(); ++i)
          ZV_RETURN_IF_ERROR(files->putLast(fkeys[i], encoded[i].value));
        return Status::ok();
      }
      for (size_t i = 0; i < recs.size(); ++i) {
        const FileRecord& r = recs[i];
        const std::string& fkey = fkeys[i];
        // The old symbols go before the new ones are put. A symbol that is in both versions has
        // the same key, and the other order would delete the entry just written.
        if (auto old = oldSymbolKeys(files->get(fkey), r.Path)) {
          for (const auto& k : *old)
            ZV_RETURN_IF_ERROR(syms->del(k));
        }
        for (const auto& [key, value] : encoded[i].symbols)
          ZV_RETURN_IF_ERROR(syms->put(key, value));
        ZV_RETURN_IF_ERROR(files->put(fkey, encoded[i].value));
      }
      return Status::ok();
    });
    // Still under mu_, so the cache gets changes in the order of their commits. With the lock
    // released first, two writes of one file could reach the cache the wrong way round.
    if (st) fcPut(recs, cached);
    if (st && summariesAt) addWrittenSummaries(recs, *summariesAt);
  }
  if (st) afterChange();
  return st;
}

// Rewrites the stored records of the given paths with `edit` in one
// transaction and puts the results in the cache; missing paths are skipped.
Status Store::editRecords(const std::vector<std::string>& paths,
                          const std::function<void(FileRecord&)>& edit) {
  // The edit must leave the path and the symbols alone, because only the files bucket is rewritten
  // here and the symbols bucket would no longer match. Kept summaries go stale with the write, as
  // nothing merges the edited records into them.
  if (paths.empty()) return Status::ok();
  auto db = dbRef();
  if (!db) return closedErr();
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::vector<FileRecord> updated;
  Status st = writeTx(*db, [&](kv::Tx& tx) -> Status {
    // Starts empty at each run of the callback, so a repeated run could not list a record twice.
    updated.clear();
    kv::Bucket* files = tx.bucket(kBucketFiles);
    if (!files) return bucketsMissing();
    for (const auto& path : paths) {
      std::string key = storeKey(path);
      auto v = files->get(key);
      if (!v) continue;
      auto rec = fileRecordFromJson(*v);
      if (!rec || rec->Path != path) continue;
      edit(*rec);
      ZV_RETURN_IF_ERROR(files->put(key, encodeFileRecord(*rec)));
      updated.push_back(std::move(*rec));
    }
    return Status::ok();
  });
  // The cache is changed only after the commit; a failed transaction leaves it in step with the
  // database.
  if (st) {
    std::vector<CachedRecordPtr> cached;
    fcPut(updated, cached);
  }
  return st;
}

Status Store::setFileStamps(const std::map<std::string, FileStamp>& stamps) {
  std::vector<std::string> paths;
  paths.reserve(stamps.size());
  for (const auto& [path, stamp] : stamps)
    paths.push_back(path);
  return editRecords(paths, [&](FileRecord& rec) {
    // at() finds its entry because editRecords passes on only records whose own path equals the
    // requested one, and the requested paths are the keys of this map.
    const FileStamp& stamp = stamps.at(rec.Path);
    rec.ModTime = stamp.modTime;
    rec.Size = stamp.size;
  });
}

Status Store::clearFileStamps(const std::vector<std::string>& paths) {
  // The record stays with its symbols and its indexed time; only the values that describe the
  // file's state on disk are emptied.
  return editRecords(paths, [](FileRecord& rec) {
    rec.ModTime = 0;
    rec.Size = 0;
    rec.Hash.clear();
  });
}

Status Store::deleteFile(std::string_view path) {
  auto db = dbRef();
  if (!db) return closedErr();
  bool removed = false;
  Status st;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    st = writeTx(*db, [&](kv::Tx& tx) -> Status {
      removed = false;
      kv::Bucket* files = tx.bucket(kBucketFiles);
      kv::Bucket* syms = tx.bucket(kBucketSymbols);
      if (!files) return bucketsMissing();
      std::string key = storeKey(path);
      // A record without symbols gives an empty list, which still counts as removed. Without a
      // usable record the key is deleted all the same, but no follow-up is scheduled.
      if (auto old = oldSymbolKeys(files->get(key), path)) {
        removed = true;
        if (syms)
          for (const auto& k : *old)
            ZV_RETURN_IF_ERROR(syms->del(k));
      }
      return files->del(key);
    });
    if (st) fcDelete({std::string(path)});
  }
  if (st && removed) afterChange();
  return st;
}

// Deletes in chunks, each with its own transaction and lock, so that other calls get their turn in
// between. On a failure the chunks before it stay deleted and the count covers just those. It
// counts the paths handed in, including ones that had no record.
std::pair<int64_t, Status> Store::deleteFiles(const std::vector<std::string>& paths) {
  int64_t count = 0;
  for (size_t start = 0; start < paths.size(); start += kDeleteChunk) {
    size_t end = std::min(paths.size(), start + kDeleteChunk);
    auto db = dbRef();
    if (!db) return {count, closedErr()};
    bool removed = false;
    Status st;
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      st = writeTx(*db, [&](kv::Tx& tx) -> Status {
        removed = false;
        kv::Bucket* files = tx.bucket(kBucketFiles);
        kv::Bucket* syms = tx.bucket(kBucketSymbols);
        if (!files) return bucketsMissing();
        for (size_t i = start; i < end; ++i) {
          std::string key = storeKey(paths[i]);
          if (auto old = oldSymbolKeys(files->get(key), paths[i])) {
            removed = true;
            if (syms)
              for (const auto& k : *old)
                ZV_RETURN_IF_ERROR(syms->del(k));
          }
          ZV_RETURN_IF_ERROR(files->del(key));
        }
        return Status::ok();
      });
      if (st) fcDelete(std::vector<std::string>(paths.begin() + start, paths.begin() + end));
    }
    if (!st) return {count, st};
    if (removed) afterChange();
    count += static_cast<int64_t>(end - start);
  }
  return {count, Status::ok()};
}

int64_t Store::purgeMissingFiles(const std::string& root) {
  struct stat rs;
  // Without this check an unreachable root would make each file look missing, and the whole index
  // would be deleted.
  if (root.empty() || ::stat(root.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) return 0;
  int64_t n = 0;
  // The list is a snapshot: deleteFile makes the store drop its own pointer to it, but the loop
  // goes on over this one undisturbed.
  auto list = cachedFiles();
  for (const auto& rec : *list) {
    bool missing = false;
    auto abs = containedPath(root, rec->Path);
    // A path that does not resolve to a place inside the root cannot be a file of the project, so
    // its record goes too.
    if (!abs) {
      missing = true;
    } else {
      struct stat st;
      // Only "no such file" and "a parent is not a folder" prove that the file is gone. After
      // another error, such as a denied permission, the record is kept.
      if (::stat(abs->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) missing = true;
    }
    if (missing && deleteFile(rec->Path)) ++n;
  }
  return n;
}

Status Store::setMeta(std::string_view key, const Json& value) {
  auto db = dbRef();
  if (!db) return closedErr();
  std::string v = encodeJSON(value);
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The false keeps the count of record writes where it is: metadata changes no record, so kept
  // summaries remain current.
  return writeTx(
      *db, [&](kv::Tx& tx) { return dbPut(tx, kBucketMeta, key, v); }, false);
}

Status Store::viewRaw(const std::function<Status(kv::Tx&)>& fn) {
  auto db = dbRef();
  if (!db) return closedErr();
  // Runs without mu_ and gives fn the transaction itself; what fn reads is what the database shows
  // it, not the cache.
  return db->view(fn);
}

Status Store::updateRaw(const std::function<Status(kv::Tx&)>& fn) {
  auto db = dbRef();
  if (!db) return closedErr();
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Counts as a record write, so kept summaries are read again. The record cache is not told, so a
  // loaded one goes on answering with the records it has.
  return writeTx(*db, fn);
}

std::optional<std::string> Store::getMeta(std::string_view key) {
  auto db = dbRef();
  if (!db) return std::nullopt;
  std::optional<std::string> out;
  std::shared_lock<std::shared_mutex> lock(mu_);
  // A failed read is logged and then looks like a missing key, since the caller gets nullopt for
  // both.
  logIfFailed("read index metadata", db->view([&](kv::Tx& tx) {
    out = dbGet(tx, kBucketMeta, key);
    return Status::ok();
  }));
  return out;
}

Status Store::reset() {
  auto db = dbRef();
  if (!db) return closedErr();
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The buckets are dropped and made again in one transaction, so a failure leaves the old
  // contents. The cache is emptied only after success, still under mu_, so no writer can come in
  // between.
  Status st = writeTx(*db, [](kv::Tx& tx) -> Status {
    for (const char* name : {kBucketSymbols, kBucketFiles, kBucketMeta}) {
      if (tx.bucket(name)) ZV_RETURN_IF_ERROR(tx.deleteBucket(name));
      auto b = tx.createBucket(name);
      if (!b) return b.status();
    }
    return Status::ok();
  });
  if (st) invalidateCache();
  return st;
}

// Gives as much as it can: out is filled even when an error is returned, and the first error is
// the one reported. If the summaries cannot be read but the metadata can, the counts are 0 and the
// time of the last update is still set.
Status Store::getStats(Stats* out) {
  Stats s;
  Status loadErr;
  for (const auto& rec : recordSummaries(&loadErr)) {
    s.FileCount++;
    s.Languages[rec.Language]++;
    s.Extensions[statsExtension(rec.Path)]++;
    s.SymbolCount += rec.SymbolCount;
    for (const auto& [kind, count] : rec.Kinds)
      s.Kinds[kind] += count;
  }
  Status st = loadErr;
  auto db = dbRef();
  if (!db) {
    if (st) st = closedErr();
  } else {
    std::shared_lock<std::shared_mutex> lock(mu_);
    Status vs = db->view([&](kv::Tx& tx) {
      auto v = dbGet(tx, kBucketMeta, "last_update");
      if (v) {
        auto j = parseJSON(*v);
        // A value that is not a JSON string or not a time leaves LastUpdate at its default and is
        // no error.
        if (j && j->is_string()) {
          auto t = parseStoreTime(j->get<std::string>());
          if (t) s.LastUpdate = *t;
        }
      }
      return Status::ok();
    });
    if (st) st = vs;
  }
  if (out) *out = std::move(s);
  return st;
}

Result<Stats> Store::getStats() {
  Stats s;
  if (Status st = getStats(&s); !st) return st;
  return s;
}

Result<FileRecord> Store::getFile(std::string_view path) {
  auto rec = cachedFile(path);
  if (!rec) return Status::error("file not found");
  return rec->toFileRecord();
}

// ---- Cache ------------------------------------------------------------------

Status Store::eachStoredChunk(projects::DbFile& db,
                              const std::function<void(const std::vector<std::string_view>&)>& fn) {
  // Passes the stored values on in groups, the last one possibly smaller. The views point into the
  // database and hold only during the transaction, so fn must decode or copy them before it
  // returns; the vector itself is reused for the next group.
  std::vector<std::string_view> chunk;
  chunk.reserve(kDecodeChunk);
  Status st = db.view([&](kv::Tx& tx) {
    kv::Bucket* files = tx.bucket(kBucketFiles);
    if (!files) return Status::ok();
    Status each = files->forEachView([&](std::string_view, std::string_view v) {
      chunk.push_back(v);
      if (chunk.size() >= kDecodeChunk) {
        fn(chunk);
        chunk.clear();
      }
      return Status::ok();
    });
    if (each && !chunk.empty()) fn(chunk);
    return each;
  });
  return st;
}

std::vector<CachedRecordPtr> makeCachedRecords(const std::vector<FileRecord>& recs,
                                               InternPoolPtr pool, CacheRegion* region) {
  // One pool for the whole list lets equal texts be shared between its records.
  if (!pool) pool = std::make_shared<InternPool>();
  std::vector<CachedRecordPtr> out(recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    out[i] = makeStoredFormCachedRecord(recs[i], pool, region);
  return out;
}

// Looks in three places, the cheapest first: the loaded cache, the kept summaries, then the
// database. Only a read of the database leaves a new kept list behind. A failure gives an empty
// list, and callers that must tell it from an empty index have to pass err.
std::vector<RecordSummary> Store::recordSummaries(Status* err) {
  std::vector<RecordSummary> out;
  if (err) *err = Status::ok();
  {
    std::shared_lock<std::shared_mutex> lk(fcMu_);
    if (fc_.ok) {
      out.reserve(fc_.recs.size());
      for (const auto& [k, r] : fc_.recs)
        out.push_back(r->summary());
      return out;
    }
  }
  auto db = dbRef();
  if (!db) {
    if (err) *err = closedErr().wrap("load index cache");
    return out;
  }
  if (auto kept = keptSummaries()) return *kept;
  // Read before the database is: a write that ends during the read raises the count, and
  // keepSummaries then refuses the list, which may lack that write.
  const uint64_t writesSeen = recordWrites_.load();
  // The last value of a path counts, as in the cache.
  std::map<std::string, RecordSummary> byPath;
  Status st = eachStoredChunk(*db, [&](const std::vector<std::string_view>& values) {
    std::vector<std::optional<RecordSummary>> got(values.size());
    parallelFor(values.size(), platform::usableProcessors(), [&](size_t i) {
      auto r = recordSummaryFromJson(values[i]);
      if (r) got[i] = std::move(*r);
    });
    for (auto& g : got)
      if (g) {
        // The path is copied because the summary that holds it is moved in the same call.
        std::string path = g->Path;
        byPath.insert_or_assign(std::move(path), std::move(*g));
      }
  });
  if (!st) {
    if (err) *err = st.wrap("load index cache");
    return out;
  }
  out.reserve(byPath.size());
  for (auto& [p, r] : byPath)
    out.push_back(std::move(r));
  keepSummaries(out, writesSeen);
  return out;
}

std::shared_ptr<const std::vector<RecordSummary>> Store::keptSummaries() {
  std::lock_guard<std::mutex> lk(sumMu_);
  // Lists from before the last record write are of no use any more and are freed here, at the
  // first call that notices.
  if (!summaries_ || summariesAt_ != recordWrites_.load()) {
    dropKeptSummaries();
    return nullptr;
  }
  if (!summariesAdded_.empty()) {
    // Both in path order, the last write of a path counting, as a read of
    // the bucket would give them.
    std::stable_sort(
        summariesAdded_.begin(), summariesAdded_.end(),
        [](const RecordSummary& a, const RecordSummary& b) { return a.Path < b.Path; });
    std::vector<RecordSummary> merged;
    merged.reserve(summaries_->size() + summariesAdded_.size());
    auto base = summaries_->begin();
    // With a, c, d kept and b, c, c added, the first added c is skipped for the later one, and the
    // result is a, b, the last c, d. The kept c is passed over by the step on base.
    for (size_t i = 0; i < summariesAdded_.size(); ++i) {
      RecordSummary& add = summariesAdded_[i];
      if (i + 1 < summariesAdded_.size() && summariesAdded_[i + 1].Path == add.Path) continue;
      while (base != summaries_->end() && base->Path < add.Path)
        merged.push_back(*base++);
      if (base != summaries_->end() && base->Path == add.Path) ++base;
      merged.push_back(std::move(add));
    }
    merged.insert(merged.end(), base, summaries_->end());
    // A new list takes the place of the old one, which is never changed, so a caller still holding
    // it can go on reading.
    summaries_ = std::make_shared<const std::vector<RecordSummary>>(std::move(merged));
    std::vector<RecordSummary>().swap(summariesAdded_);
  }
  return summaries_;
}

void Store::keepSummaries(std::vector<RecordSummary> list, uint64_t writesSeen) {
  std::lock_guard<std::mutex> lk(sumMu_);
  // A write that ended since the read began may be missing from the list.
  if (recordWrites_.load() != writesSeen) return;
  summaries_ = std::make_shared<const std::vector<RecordSummary>>(std::move(list));
  std::vector<RecordSummary>().swap(summariesAdded_);
  summariesAt_ = writesSeen;
}

void Store::dropKeptSummaries() {
  summaries_.reset();
  // Its room too: a full run adds one summary per file written.
  std::vector<RecordSummary>().swap(summariesAdded_);
}

size_t Store::summariesHeld() {
  std::lock_guard<std::mutex> lk(sumMu_);
  return (summaries_ ? summaries_->size() : 0) + summariesAdded_.size();
}

std::optional<uint64_t> Store::summariesCurrentAt() {
  std::lock_guard<std::mutex> lk(sumMu_);
  // Called under mu_ right before a write. The number returned is proof, for addWrittenSummaries,
  // that the kept list was complete up to that point.
  if (summaries_ && summariesAt_ == recordWrites_.load()) return summariesAt_;
  return std::nullopt;
}

void Store::addWrittenSummaries(const std::vector<FileRecord>& written, uint64_t before) {
  std::vector<RecordSummary> add;
  add.reserve(written.size());
  for (const auto& r : written)
    add.push_back(summarize(r));
  std::lock_guard<std::mutex> lk(sumMu_);
  // The list may be carried forward only if exactly one record write lies in between, the caller's
  // own: 4 before and 5 now. Otherwise it keeps its old number and keptSummaries drops it.
  if (!summaries_ || summariesAt_ != before || recordWrites_.load() != before + 1) return;
  for (auto& a : add)
    summariesAdded_.push_back(std::move(a));
  summariesAt_ = before + 1;
}

void Store::applyOp(RecordMap& recs, const Op& op) {
  // A put erases first because emplace would leave an existing entry alone. An operation sets the
  // final state of its path, so applying it twice does no harm, which the replay of the journal in
  // fcLoad needs.
  if (op.put) {
    recs.erase(std::string_view(op.put->Path));  // the key views into the old record
    recs.emplace(std::string_view(op.put->Path), op.put);
  } else {
    recs.erase(std::string_view(op.path));
  }
}

bool Store::cacheLoaded() {
  std::shared_lock<std::shared_mutex> lock(fcMu_);
  return fc_.ok;
}

// Loads the cache once, however many threads ask: one reads while the others wait on fcCv_. The
// cache lock is not held during the read, so writers go on and leave their changes in the journal.
// If the load fails, the next waiting thread finds neither ok nor loading set and tries for
// itself.
Status Store::fcLoad() {
  for (;;) {
    std::unique_lock<std::shared_mutex> lk(fcMu_);
    while (!fc_.ok && fc_.loading)
      fcCv_.wait(lk);
    if (fc_.ok) return Status::ok();
    fc_.loading = true;
    fc_.journal.clear();
    // Remembered so that a reset during the read can be noticed; the records read by then may be
    // ones the reset has deleted.
    uint64_t epoch = fc_.epoch;
    lk.unlock();

    RecordMap recs{RecordMap::allocator_type(&region_)};
    Status st;
    auto db = dbRef();
    if (!db) {
      st = closedErr();
    } else {
      st = eachStoredChunk(*db, [&](const std::vector<std::string_view>& values) {
        std::vector<CachedRecordPtr> built(values.size());
        parallelFor(values.size(), platform::usableProcessors(), [&](size_t i) {
          auto r = fileRecordFromJson(values[i]);
          // A value that does not decode leaves its slot null and is skipped, without failing the
          // load.
          if (r) built[i] = makeCachedRecord(*r, pool_, &region_);
        });
        for (auto& r : built)
          if (r) applyOp(recs, Op{std::move(r), {}});
      });
    }
    if (auto hook = indexSettings().loadHook()) hook();

    lk.lock();
    fc_.loading = false;
    if (!st || fc_.epoch != epoch) {
      fc_.journal.clear();
      fcCv_.notify_all();
      if (!st) return st.wrap("load index cache");
      continue;  // reset during the load: read again
    }
    // Example: the read saw version 1 of a file and a write then committed version 2; the journal
    // holds version 2 and puts it over the old one. If the read already saw version 2, the same
    // content is just put again.
    for (const auto& op : fc_.journal)
      applyOp(recs, op);
    fc_.journal.clear();
    fc_.recs = std::move(recs);
    // Lists derived from the former contents, among them an empty one that cachedFiles made after
    // a failed load, must not outlive the swap.
    fc_.list.reset();
    fc_.flat.reset();
    fc_.previousFlat.reset();
    fc_.ok = true;
    fcCv_.notify_all();
    lk.unlock();
    {
      std::lock_guard<std::mutex> g(sumMu_);
      dropKeptSummaries();  // the cache answers from now on, the run's written ones too
    }
    // The cache serves every read now: the pages of index.db the load read
    // need not stay in this process's resident set, nor the heap the
    // decoding took (the stored texts and the full records made from them,
    // freed on the decoding threads' arenas).
    platform::dropMappedFilePages(path_);
    platform::releaseFreeHeap();
    return Status::ok();
  }
}

bool Store::cacheWanted() {
  std::shared_lock<std::shared_mutex> lk(fcMu_);
  // A running load counts as well, because a write made during it needs its cache form for the
  // journal.
  return fc_.ok || fc_.loading;
}

void Store::fcPut(const std::vector<FileRecord>& written, std::vector<CachedRecordPtr>& cached) {
  std::unique_lock<std::shared_mutex> lk(fcMu_);
  // With no cache loaded or loading there is nothing to update: a later load will read the
  // committed records from the database.
  if (!fc_.ok && !fc_.loading) return;
  fillCacheForms(written, cached);
  const auto& recs = cached;
  if (fc_.ok) {
    for (const auto& r : recs)
      applyOp(fc_.recs, Op{r, {}});
    fc_.list.reset();
    // Comes after the records are changed, since staleFlat measures the number of changes against
    // the current size of the map.
    staleFlat(recs.size());
  } else if (fc_.loading) {
    for (const auto& r : recs)
      fc_.journal.push_back(Op{r, {}});
  }
}

void Store::fillCacheForms(const std::vector<FileRecord>& written,
                           std::vector<CachedRecordPtr>& cached) {
  if (cached.size() != written.size()) cached.assign(written.size(), nullptr);
  // Keeps the forms the caller prepared and makes only the null ones, each from the record at the
  // same position.
  for (size_t i = 0; i < written.size(); ++i)
    if (!cached[i]) cached[i] = makeStoredFormCachedRecord(written[i], pool_, &region_);
}

void Store::fcDelete(const std::vector<std::string>& paths) {
  std::unique_lock<std::shared_mutex> lk(fcMu_);
  if (fc_.ok) {
    for (const auto& p : paths)
      applyOp(fc_.recs, Op{nullptr, p});
    fc_.list.reset();
    staleFlat(paths.size());
  } else if (fc_.loading) {
    // The load may read the deleted record or miss it; the journal entry makes sure that it is
    // gone after the swap either way.
    for (const auto& p : paths)
      fc_.journal.push_back(Op{nullptr, p});
  }
}

void Store::invalidateCache() {
  // Makes kept summaries stale, and also a list that is being read at this moment, which
  // keepSummaries will then refuse.
  recordWrites_++;
  {
    std::unique_lock<std::shared_mutex> lk(fcMu_);
    fc_.ok = false;
    fc_.recs.clear();
    fc_.list.reset();
    fc_.flat.reset();
    fc_.previousFlat.reset();
    fc_.journal.clear();
    // Tells a running load that its records are outdated. The loading flag is left alone, as it
    // belongs to the loading thread, which clears it and reads again.
    fc_.epoch++;
  }
  std::lock_guard<std::mutex> g(gc_.mu);
  gc_.files.reset();
  gc_.lookup.reset();
  gc_.bytes = 0;
}

RecordListPtr Store::cachedFiles() {
  // A failed load is only logged, so the caller then gets an empty list and cannot tell it from an
  // empty index.
  logIfFailed("load file cache", fcLoad());
  {
    std::shared_lock<std::shared_mutex> lk(fcMu_);
    if (fc_.list) return fc_.list;
  }
  std::unique_lock<std::shared_mutex> lk(fcMu_);
  // Checked again because another thread may have built the list between the two locks. The list
  // is not changed after that; a write drops the store's pointer and the next call builds a new
  // one.
  if (!fc_.list) {
    auto list = std::make_shared<RecordList>();
    list->reserve(fc_.recs.size());
    for (const auto& [k, r] : fc_.recs)
      list->push_back(r);
    fc_.list = std::move(list);
  }
  return fc_.list;
}

CachedRecordPtr Store::cachedFile(std::string_view path) {
  logIfFailed("load file cache", fcLoad());
  std::shared_lock<std::shared_mutex> lk(fcMu_);
  auto it = fc_.recs.find(path);
  if (it != fc_.recs.end()) return it->second;
  // The path as given comes first, then the same with forward slashes, then with backslashes:
  // "src\a.go" also finds a record stored as "src/a.go", and the other way round.
  std::string a = backToSlash(path);
  if (a != path) {
    it = fc_.recs.find(std::string_view(a));
    if (it != fc_.recs.end()) return it->second;
  }
  std::string b = slashToBack(path);
  if (b != path) {
    it = fc_.recs.find(std::string_view(b));
    if (it != fc_.recs.end()) return it->second;
  }
  return nullptr;
}

void Store::staleFlat(size_t changed) {
  // The list before the first change becomes the base for the next build, and the count starts
  // anew with it. Further writes before that build find no current list and only add to the count.
  // With 1600 records the limit is 1600 / 16 + 8 = 108, so the 109th change drops the base.
  if (fc_.flat) {
    fc_.previousFlat = std::move(fc_.flat);
    fc_.changedSince = 0;
  }
  fc_.flat.reset();
  // Past a sixteenth of the records a build from scratch is as quick, and
  // the old list would hold the replaced records for nothing.
  fc_.changedSince += changed;
  if (fc_.previousFlat && fc_.changedSince > fc_.recs.size() / 16 + 8) fc_.previousFlat.reset();
}

namespace {

std::shared_ptr<FlatEntries> flatShell(const RecordList& records) {
  auto flat = std::make_shared<FlatEntries>();
  // The entries are plain pointers into the records, so the copy of the record list has to stay in
  // the same object to keep them alive.
  flat->records = records;
  size_t n = 0;
  for (const auto& r : flat->records)
    n += r->entries.size();
  flat->entries.reserve(n);
  for (const auto& r : flat->records)
    for (const auto& e : r->entries)
      flat->entries.push_back(&e);
  return flat;
}

}  // namespace

FlatEntriesPtr makeFlatEntries(const RecordList& records) {
  auto flat = flatShell(records);
  flat->names = buildNameIndex(flat->entries);
  flat->filter = buildRecordFilter(flat->records);
  return flat;
}

// Makes the same kind of list as the overload above but takes over the parts of the name index and
// the filter that still hold. previous may be any earlier list: what it shares with the new one is
// found by comparing record pointers, so a poor match costs time, not correctness.
FlatEntriesPtr makeFlatEntries(const RecordList& records, const FlatEntries& previous) {
  auto flat = flatShell(records);
  // The records both lists hold (the same shared record), walked in path
  // order: their entries form the kept runs.
  std::vector<KeptRun> kept;
  const RecordList& old = previous.records;
  size_t i = 0, j = 0;
  uint32_t from = 0, to = 0;
  while (i < old.size() && j < records.size()) {
    const CachedRecord& a = *old[i];
    const CachedRecord& b = *records[j];
    const auto na = static_cast<uint32_t>(a.entries.size());
    const auto nb = static_cast<uint32_t>(b.entries.size());
    if (&a == &b) {
      if (na > 0) {
        // A run grows as long as it continues on both sides. With old records of 2, 3 and 1
        // entries, the middle one replaced by one of 4, the runs are 2 entries from 0 to 0, and 1
        // entry from position 5 to 6.
        if (!kept.empty() && kept.back().from + kept.back().count == from &&
            kept.back().to + kept.back().count == to)
          kept.back().count += na;
        else
          kept.push_back(KeptRun{to, from, na});
      }
      from += na, to += nb, ++i, ++j;
      continue;
    }
    const int c = a.Path.compare(b.Path);
    // The record with the smaller path has no partner, so its side moves on alone. Equal paths
    // with different pointers mean a rewritten record: both sides move and nothing is kept.
    if (c <= 0) from += na, ++i;
    if (c >= 0) to += nb, ++j;
  }
  flat->names = updateNameIndex(previous.names, previous.entries, flat->entries, kept);
  flat->filter = updateRecordFilter(previous.filter, previous.records, flat->records);
  return flat;
}

std::vector<uint32_t> FlatEntries::positionsNamed(std::string_view name, bool members) const {
  std::vector<uint32_t> out;
  std::string lower = toLower(name);
  const uint32_t id = names.find(lower, searchTextHash(lower));
  if (id == NameIndex::kNone) return out;
  // The index is keyed by the lowercase name, so the range for "run" holds Run and RUN as well,
  // and the exact comparison below picks out the ones asked for. nameAt[id + 1] is the end of the
  // range.
  for (uint32_t k = names.nameAt[id]; k < names.nameAt[id + 1]; ++k) {
    const uint32_t p = names.byName[k];
    const SymEntry& e = *entries[p];
    if ((members || !e.member()) && e.sym->name.view() == name) out.push_back(p);
  }
  return out;
}

FlatEntriesPtr Store::flatEntries() {
  {
    std::shared_lock<std::shared_mutex> lk(fcMu_);
    if (fc_.ok && fc_.flat) return fc_.flat;
  }
  // Built from the record list outside the cache lock: lookups and writes go
  // on meanwhile, and a list that a write replaced is answered once but not
  // kept. After a small write the list is made from the one before it.
  std::lock_guard<std::mutex> build(flatBuildMu_);
  RecordListPtr list = cachedFiles();
  FlatEntriesPtr previous;
  {
    std::shared_lock<std::shared_mutex> lk(fcMu_);
    // The same list pointer means that no write has replaced the records since, so the flat list
    // belongs to them.
    if (fc_.flat && fc_.list == list) return fc_.flat;
    previous = fc_.previousFlat;
  }
  FlatEntriesPtr flat = previous ? makeFlatEntries(*list, *previous) : makeFlatEntries(*list);
  std::unique_lock<std::shared_mutex> lk(fcMu_);
  // A write during the build has dropped or replaced the list, and keeping this result would then
  // serve old records to later callers.
  if (fc_.list == list && !fc_.flat) {
    fc_.flat = flat;
    fc_.previousFlat.reset();
  }
  return flat;
}

std::vector<Symbol> Store::symbolsNamed(std::string_view name) {
  auto flat = flatEntries();
  std::vector<Symbol> out;
  std::vector<uint32_t> at = flat->positionsNamed(name);
  out.reserve(at.size());
  // The symbols are full copies, so they stay usable after the flat list is gone.
  for (uint32_t pos : at)
    out.push_back(flat->entries[pos]->sym->toSymbol());
  return out;
}

// The order is that of the record list, which follows the cache's map; there is no sorting here.
// The paths are copied and do not depend on the cache afterwards.
std::vector<std::string> Store::sortedPaths() {
  auto list = cachedFiles();
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& r : *list)
    out.emplace_back(r->Path);
  return out;
}

}  // namespace zv::index
