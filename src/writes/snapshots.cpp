/*
 * Keeps a compressed copy of the last recorded content of project files, so that the next change
 * can be stored in the history with a patch and line counts. After a write, reindexAndRecord
 * compares the old and new symbols, and recordFileChangeBy diffs the text against the stored copy
 * and then replaces that copy. seedSnapshots fills in missing copies, and recordOfflineChanges
 * uses them to find edits made while the program was not running. Reading the old copy and storing
 * the new one must happen under one hold of lockShadow for that file, or two recordings could diff
 * against the same baseline.
 */
#include "writes/snapshots.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/brand.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/indexlog.h"
#include "index/watcher.h"
#include "kv/longkey.h"
#include "platform/paths.h"
#include "platform/residency.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "writes/lease.h"
#include "writes/linediff.h"
#include "writes/lockkey.h"

namespace zv::writes {
namespace {

// Process-wide: the start of the process itself, not of a run.
const SysTime gProcessStart = nowTime();

std::array<std::mutex, kShadowLockCount>& shadowLocks() {
  // Process-wide and never destroyed: they order the writes of shadow files on
  // disk, which every run of the process shares; late tasks may still write.
  static auto* locks = new std::array<std::mutex, kShadowLockCount>();
  return *locks;
}

// Used for the lock key, so "a\b" and "a/b" lock the same slot; the snapshot key keeps the path as
// given.
std::string slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A failed lookup becomes null. Seeding and offline recording then do nothing, while
// recordFileChangeBy still writes its history entry, without a patch.
projects::SessionsDBPtr dbsOf(const std::string& root) {
  auto sdb = projects::sdbRegistryGet(root);
  if (!sdb) return nullptr;
  return *sdb;
}

// The patch and counts from one content to another: the unified patch, or,
// over its limits (both counts 0), the bag-of-lines counts without a patch.
void fillLines(FileDiff& d, std::string_view before, std::string_view after) {
  // d.File must be set before this call, because it names the file in the patch.
  LineDiff ld = unifiedDiff(before, after, d.File);
  if (ld.added == 0 && ld.removed == 0) {
    LineDelta q = quickLineDelta(before, after);
    d.LinesAdded = q.added;
    d.LinesRemoved = q.removed;
    d.Patch.clear();
    return;
  }
  d.Patch = std::move(ld.patch);
  d.LinesAdded = ld.added;
  d.LinesRemoved = ld.removed;
}

}  // namespace

// Looks at the first kBinaryProbeBytes only: a zero byte further on goes unnoticed, and empty
// content counts as text.
bool isBinaryContent(std::string_view content) {
  return content.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

Result<std::string> gzipBytes(std::string_view content) {
  z_stream zs{};
  // 15 is the largest window and the added 16 asks zlib for a gzip header and trailer; gunzip
  // passes the same sum and so accepts only gzip.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Status::error("gzip: init failed");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(content.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // There is one call and no loop, so the whole output must fit: the buffer is sized from
  // deflateBound, and a result other than Z_STREAM_END is an error.
  int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Status::error("gzip: deflate failed (" + std::to_string(rc) + ")");
  out.resize(n);
  return out;
}

Result<std::string> gunzip(std::string_view compressed) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Status::error("gunzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  // The gzip trailer holds the content's length modulo 2^32: a good first size.
  size_t guess = compressed.size() * 4 + 64;
  // A 10-byte header and an 8-byte trailer make 18 the least size worth reading a trailer from.
  // For 100 compressed bytes the first guess is 464; trailer bytes E8 03 00 00, lowest first, mean
  // 1000 and win.
  if (compressed.size() >= 18) {
    const auto* t =
        reinterpret_cast<const unsigned char*>(compressed.data() + compressed.size() - 4);
    guess = std::max<size_t>(
        guess, size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24);
  }
  // The extra byte leaves output room when the content is exactly as long as the guess.
  out.resize(guess + 1);
  int rc = Z_OK;
  for (;;) {
    if (zs.total_out >= out.size()) out.resize(out.size() * 2);
    // Computed anew in each round, because resize may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - zs.total_out, 1u << 30));
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // Output room is ensured above, so no progress with no input left means that the stream stops
    // early. Empty input also ends here and is reported as corruption.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // truncated input
  }
  const size_t n = zs.total_out;
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Status::corruption("gunzip: not a whole gzip stream");
  if (trailing) return Status::corruption("gunzip: data after the gzip stream");
  out.resize(n);
  return out;
}

// A missing bucket, a missing entry, a failed read and a copy that does not unpack all give
// nullopt, so callers treat a damaged copy as no baseline.
std::optional<std::string> snapshotGet(const projects::SessionsDBPtr& sdb, std::string_view path) {
  if (!sdb) return std::nullopt;
  std::optional<std::string> raw;
  Status st = sdb->view(kShadowBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kShadowBucket);
    if (b != nullptr) raw = b->get(kv::longKey(path));
    return Status::ok();
  });
  if (!st || !raw) return std::nullopt;
  auto content = gunzip(*raw);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Compresses before the update begins, which keeps that work out of the write transaction. A null
// database counts as success with nothing stored.
Status snapshotPut(const projects::SessionsDBPtr& sdb, std::string_view path,
                   std::string_view content) {
  if (!sdb) return Status::ok();
  auto gz = gzipBytes(content);
  if (!gz) return gz.status().wrap("snapshot " + std::string(path));
  return sdb->update(kShadowBucket, [&](kv::Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(kShadowBucket);
    if (!b) return b.status().wrap("snapshot: create bucket");
    return (*b)->put(kv::longKey(path), *gz);
  });
}

// The mask picks a slot evenly only if kShadowLockCount is a power of two: with 8 slots, say,
// index 13 & 7 gives 5. Different files can share a slot and the mutex is not recursive, so a
// thread holding one of these locks must not ask for another.
std::unique_lock<std::mutex> lockShadow(std::string_view root, std::string_view path) {
  const size_t slot = fileShardIndex(root, slashed(path)) & (kShadowLockCount - 1);
  return std::unique_lock<std::mutex>(shadowLocks()[slot]);
}

std::optional<std::string> readSnapshotSource(const std::string& root, std::string_view path) {
  // What may not be shown is never kept for a patch either.
  if (!secretDeniedReason(root, path).empty()) return std::nullopt;
  // The path is judged before the file is opened and the text after it is read. The snapshots
  // stored by the functions below come through here, so both checks cover them.
  auto r = readProjectFile(root, path, kSnapshotReadMaxBytes);
  if (!r || !privateKeyTextReason(*r).empty()) return std::nullopt;
  return std::move(*r);
}

// Compares names alone, so a symbol whose body changed is in neither list and a rename is one
// removal plus one addition: {a, b} against {b, c} adds c and removes a. Without an earlier record
// each symbol is listed as added, in its given order and with duplicates.
FileDiff diffSymbols(const index::FileRecord* prev, const std::vector<Symbol>& syms,
                     std::string_view file) {
  FileDiff d;
  d.File = std::string(file);
  if (prev == nullptr) {
    for (const Symbol& s : syms)
      d.AddedSyms.push_back(s.name);
    return d;
  }
  std::set<std::string, std::less<>> before, after;
  for (const Symbol& s : prev->Symbols)
    before.insert(s.name);
  for (const Symbol& s : syms)
    after.insert(s.name);
  for (const std::string& n : after)
    if (!before.count(n)) d.AddedSyms.push_back(n);
  for (const std::string& n : before)
    if (!after.count(n)) d.RemovedSyms.push_back(n);
  return d;
}

index::ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                                      const index::StorePtr& store, const std::string& author) {
  // Taken before the old record is read and held until the change is recorded. The old record must
  // be fetched before reindexing, or the symbols would be compared with themselves.
  auto held = lockShadow(root, rel);
  std::optional<index::FileRecord> prev;
  if (store) {
    if (auto r = store->getFile(rel)) prev = std::move(*r);
  }
  index::ReindexResult out = index::reindexOneFile(root, rel, store);
  // Nothing is recorded here and the snapshot stays, so the next recording shows this change as
  // well.
  if (!out.status || out.record.Path.empty()) return out;
  recordFileChangeBy(root, rel, prev ? &*prev : nullptr, out.record.Symbols, author);
  return out;
}

void reindexAndCredit(const std::string& root, const std::string& rel, const index::StorePtr& store,
                      const std::string& agent) {
  if (!store) return;
  index::ReindexResult r = writes::reindexAndRecord(root, rel, store, agent);
  if (!r.status)
    index::idxLogR(root, "SYNC   reindex-after-write failed  {}: {}", rel, r.status.message());
}

void recordFileChangeBy(const std::string& root, const std::string& path,
                        const index::FileRecord* prev, const std::vector<Symbol>& syms,
                        const std::string& author) {
  FileDiff d = diffSymbols(prev, syms, path);
  if (projects::SessionsDBPtr sdb = dbsOf(root)) {
    if (std::optional<std::string> content = readSnapshotSource(root, path)) {
      // Leaves without a history entry and keeps the old snapshot. Content that could not be read
      // or may not be kept still gets an entry, with symbols only.
      if (isBinaryContent(*content)) return;
      std::optional<std::string> before = snapshotGet(sdb, path);
      // With neither snapshot nor record the file is new, so its lines all count as added. With a
      // record but no snapshot the old text is unknown, and the entry carries no line counts
      // rather than claiming the whole file.
      if (!before && prev == nullptr) before.emplace();
      if (before && *before != *content) fillLines(d, *before, *content);
      ignoreError(snapshotPut(sdb, path, *content),
                  "a snapshot that cannot be stored leaves the older one as the next baseline");
    }
  }
  std::string agent, source;
  if (!trimSpace(author).empty()) {
    agent = author;
  } else {
    // Without a named author the holder of the file's lease gets the credit. With no lease, or one
    // held by the native editor, the agent stays empty and the source says external.
    LeaseHolder h = fileLeaseHolder(root, path, "");
    if (h.held && h.agent != kNativeEditorAgent) {
      agent = h.agent;
    } else {
      source = std::string(kHistorySourceExternal);
    }
  }
  recordHistoryEntryFull(root, {d}, agent, source, SysTime{});
}

void seedSnapshots(const std::string& root, const index::StorePtr& store) {
  projects::SessionsDBPtr sdb = dbsOf(root);
  if (!sdb || !store) return;
  index::RecordListPtr files = store->cachedFiles();
  if (!files) return;
  int seeded = 0;
  for (const index::CachedRecordPtr& rec : *files) {
    if (!rec) continue;
    // Under the file's mutex: a recording of the same file never sees its
    // fresh snapshot replaced by the older content read here.
    auto held = lockShadow(root, rec->Path);
    if (snapshotGet(sdb, rec->Path)) continue;
    std::optional<std::string> content = readSnapshotSource(root, rec->Path);
    if (!content) continue;
    if (snapshotPut(sdb, rec->Path, *content)) ++seeded;
  }
  if (seeded > 0) logLine(fmt::format("snapshot: seeded {} file baseline(s)", seeded));
  // The test above read every snapshot through the database's map: those
  // pages need not stay in the resident set (the system keeps them cached).
  platform::dropMappedFilePages(projects::projectDataDir(root) + "/writes.db");
}

SysTime processStartTime() {
  return gProcessStart;
}

// The later of the newest event and the newest history entry before the bound, or SysTime{} if
// there is neither. Until lies 1 ns below the bound, so an event stamped exactly at it is past the
// limit. A zero bound means no bound.
SysTime projectLastAlive(const projects::SessionsDBPtr& sdb, SysTime before) {
  if (!sdb) return SysTime{};
  SysTime last{};
  projects::EventFilter f;
  f.Limit = 1;
  if (before != SysTime{}) f.Until = before - std::chrono::nanoseconds(1);
  std::vector<projects::Event> evs = projects::listEvents(sdb, f);
  if (!evs.empty()) last = evs.front().TS;
  HistoryStore hs(sdb);
  SysTime h = before != SysTime{} ? hs.NewestTimeBefore(before) : hs.NewestTime();
  return std::max(last, h);
}

// Names an agent whose lock was taken but not given back. With a window of 10 minutes, say, and a
// last sign of life at 10:00, a lock from 09:55 is credited and one from 09:40 is not.
std::string danglingLockAgent(const projects::SessionsDBPtr& sdb, const std::string& path,
                              SysTime lastAlive) {
  if (!sdb) return {};
  projects::EventFilter f;
  f.Kind = "lock";
  f.ObjectID = path;
  f.Limit = 1;
  std::vector<projects::Event> evs = projects::listEvents(sdb, f);
  if (evs.empty() || evs.front().Action != "acquired") return {};
  if (lastAlive - evs.front().TS > kDanglingLockWindow) return {};
  return evs.front().Agent;
}

bool recordOfflineChange(const std::string& root, const std::string& path,
                         const projects::SessionsDBPtr& sdb, SysTime changeTime,
                         SysTime lastAlive) {
  auto held = lockShadow(root, path);
  std::optional<std::string> before = snapshotGet(sdb, path);
  if (!before) return false;
  std::optional<std::string> content = readSnapshotSource(root, path);
  // A file that was merely touched has equal content and leaves no entry.
  if (!content || isBinaryContent(*content) || *content == *before) return false;
  FileDiff d;
  d.File = path;
  fillLines(d, *before, *content);
  ignoreError(snapshotPut(sdb, path, *content),
              "a snapshot that cannot be stored leaves the older one as the next baseline");
  const std::string agent = danglingLockAgent(sdb, path, lastAlive);
  recordHistoryEntryFull(root, {d}, agent, std::string(kHistorySourceOffline), changeTime);
  return true;
}

int recordOfflineChanges(const std::string& root, const index::StorePtr& store,
                         SysTime watchStart) {
  projects::SessionsDBPtr sdb = dbsOf(root);
  if (!sdb || !store) return 0;
  // Bounded by the earlier of the two starts, so that events of this process do not pass for the
  // last sign of life of the run before.
  const SysTime lastAlive = projectLastAlive(sdb, std::min(processStartTime(), watchStart));
  // No earlier activity means no offline period to measure; otherwise old files would all look
  // changed.
  if (lastAlive == SysTime{}) return 0;
  index::RecordListPtr files = store->cachedFiles();
  if (!files) return 0;
  int recorded = 0;
  for (const index::CachedRecordPtr& rec : *files) {
    if (recorded >= kOfflineMaxRecorded) break;
    if (!rec) continue;
    struct stat st {};
    const std::string abs = platform::joinPath(root, rec->Path);
    // A file that no longer exists is skipped, so deletions made offline are not recorded here.
    if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const SysTime mtime =
        fromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    if (mtime <= lastAlive || mtime >= watchStart) continue;
    // Adds one nanosecond per entry recorded so far, so two recorded files with the same mtime T
    // get different times: T for the first and T + 1 ns for the second.
    const SysTime changeTime = mtime + std::chrono::nanoseconds(recorded);
    if (recordOfflineChange(root, std::string(rec->Path), sdb, changeTime, lastAlive)) ++recorded;
  }
  if (recorded > 0)
    logLine(fmt::format("snapshot: {} file(s) changed while {} was off", recorded, brand::kName));
  return recorded;
}

}  // namespace zv::writes
