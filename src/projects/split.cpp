/*
 * Moves the knowledge and writes buckets out of index.db and sessions.db into databases of their
 * own, and sets whole databases aside on request. The split is tried once per root and services
 * object: it inspects, backs up, copies and drops, then writes a marker file that lets later runs
 * skip it. A step that fails returns before the marker is written, so a later process tries again.
 * Archiving also goes by marker files: a request only writes one, and the rename waits for
 * processArchiveMarkers.
 */
#include "projects/split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/dbs.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

// Per root key: whether the split ran in this process, and whether it runs now.
struct SplitGuard {
  std::mutex mu;
  std::condition_variable cv;
  // A key that is absent has not been tried yet. False is also what a failed split leaves, so it
  // is not repeated under the same services object.
  std::map<std::string, bool> running;  // key -> running (false: done)
};

// The roots split in this run, in its services object.
SplitGuard& guard() {
  return services().state<SplitGuard>();
}

kv::Options splitOptions(bool readOnly) {
  kv::Options o;
  o.timeout = projectDBTimeout();
  o.mode = kProjectDBMode;
  o.readOnly = readOnly;
  return o;
}

// The name becomes part of a file path, so only exact entries of the list pass: "index" does,
// "index.db" does not.
bool knownArchivable(std::string_view name) {
  for (const std::string& n : archivableDBNames()) {
    if (n == name) return true;
  }
  return false;
}

std::string dbPath(const std::string& root, std::string_view name) {
  return platform::joinPath(projectDataDir(root), std::string(name) + ".db");
}

}  // namespace

// The first caller for a key runs the split and later ones wait for it to finish. The result is ok
// even when the split failed, since runProjectDBSplit only logs its failures.
Status migrateProjectDBs(const std::string& root) {
  if (root.empty()) return Status::ok();
  std::string key = projectRootKey(root);
  SplitGuard& g = guard();
  {
    std::unique_lock<std::mutex> lk(g.mu);
    auto it = g.running.find(key);
    if (it != g.running.end()) {
      // The condition variable is shared by all roots, so the end of another root's split wakes
      // this waiter too; the predicate sends it back to sleep.
      g.cv.wait(lk, [&] { return !g.running[key]; });
      return Status::ok();
    }
    g.running[key] = true;
  }
  // Runs without the mutex, so a long copy for one root does not hold up callers for other roots.
  runProjectDBSplit(root);
  {
    std::lock_guard<std::mutex> lk(g.mu);
    g.running[key] = false;
  }
  g.cv.notify_all();
  return Status::ok();
}

void runProjectDBSplit(const std::string& root) {
  std::string dir = projectDataDir(root);
  std::string marker = platform::joinPath(dir, kSplitMarker);
  // Only the marker's existence matters; the time written into it is not read here.
  if (pathExists(marker)) return;
  if (!dirExists(dir)) {
    // A new project: nothing to split, and every database made from now on
    // has the split layout. Its folder is made here (as its openers would do
    // next) and marked at once; left unmarked, the next process would have
    // to inspect index.db, and wait for its lock while another process holds
    // it open, only to find nothing. A root that is not there is left to the
    // openers.
    if (!dirExists(platform::toSlash(root))) return;
    if (!ensureDataDir(root, dir).isOk() || !dirExists(dir)) return;
    if (fileExists(platform::joinPath(dir, "index.db")) ||
        fileExists(platform::joinPath(dir, "sessions.db"))) {
      return;  // made meanwhile by another process: inspected at the next start
    }
    Status w = writeFileAtomic(marker, formatRFC3339(nowTime()), 0600);
    if (!w.isOk()) {
      logf("db split: cannot write {}: {} (the migration will be retried next start)", marker,
           w.message());
    }
    return;
  }
  // From here on, each early return leaves the marker unwritten, and the pass can be repeated: a
  // source already drained has no pending buckets, and a backup that exists is kept.
  uint64_t total = 0;
  for (const char* src : {"index", "sessions"}) {
    std::string file = platform::joinPath(dir, std::string(src) + ".db");
    if (!fileExists(file)) continue;
    Result<PendingBuckets> pending = splitPendingBuckets(file);
    if (!pending.isOk()) {
      logf("db split: cannot inspect {}: {}", file, pending.message());
      return;
    }
    // With nothing to move, the file gets no backup and is not opened for writing.
    if (pending->empty()) continue;
    // The backup must exist before draining, because draining deletes buckets from this file.
    Status b = backupOnce(file, file + ".pre-split");
    if (!b.isOk()) {
      logf("db split: backup of {} failed ({}) \xE2\x80\x94 not migrating", file, b.message());
      return;
    }
    Result<uint64_t> n = drainBuckets(dir, file, pending.value());
    if (!n.isOk()) {
      logf("db split: {}: {} (backup kept at {}.pre-split)", file, n.message(), file);
      return;
    }
    total += n.value();
  }
  Status w = writeFileAtomic(marker, formatRFC3339(nowTime()), 0600);
  if (!w.isOk()) {
    logf("db split: cannot write {}: {} (the migration will be retried next start)", marker,
         w.message());
    return;
  }
  // Records the targets already held are not in the total, so a pass that copied nothing new logs
  // nothing.
  if (total >= 1) {
    logf("db split: moved {} record(s) into knowledge.db / writes.db ({})", total, root);
  }
}

// Opens the file read-only and lists, per target, the buckets still in it. A target with none gets
// no entry, so an empty map means there is nothing to move.
Result<PendingBuckets> splitPendingBuckets(const std::string& srcPath) {
  Result<DbRef> db = openDbFile(srcPath, splitOptions(true));
  if (!db.isOk()) return db.status();
  PendingBuckets out;
  Status s = db.value()->view([&](kv::Tx& tx) -> Status {
    for (const auto& [target, names] :
         {std::pair<const char*, const std::vector<std::string>*>{"knowledge", &knowledgeBuckets()},
          {"writes", &writesBuckets()}}) {
      for (const std::string& name : *names) {
        if (tx.bucket(name) != nullptr) out[target].push_back(name);
      }
    }
    // A null bucket was taken as absent, so the transaction's own error has to be passed on, or a
    // failed read could pass for an empty list.
    return tx.err();
  });
  if (!s.isOk()) return s;
  return out;
}

// The copy is written under a temporary name, synced and then renamed, so the backup name appears
// only once the data is complete. An existing backup is left alone: on a retry the source may
// already have lost buckets, and a new copy would replace the fuller one.
Status backupOnce(const std::string& src, const std::string& backup) {
  if (pathExists(backup)) return Status::ok();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Status::error("open " + src + ": " + std::strerror(errno));
  // The name can be fixed because O_TRUNC clears whatever an interrupted copy left there.
  std::string tmp = backup + ".tmp";
  // A copy of a database: readable by its owner only, like the database.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kProjectDBMode);
  if (out < 0) {
    // Saved first, as the close below may change errno.
    int e = errno;
    ::close(in);
    return Status::error("create " + tmp + ": " + std::strerror(e));
  }
  Status first;
  bool readFailed = false;
  if (int e = copyFileData(in, out, &readFailed); e != 0) {
    first = readFailed ? Status::error("read " + src + ": " + std::strerror(e))
                       : Status::error("write " + tmp + ": " + std::strerror(e));
  }
  ::close(in);
  // Sync and close run even after a failed copy, but their errors are kept only when nothing
  // failed earlier, so the message names the first cause.
  if (::fsync(out) != 0 && first.isOk())
    first = Status::error("sync " + tmp + ": " + std::strerror(errno));
  if (::close(out) != 0 && first.isOk())
    first = Status::error("close " + tmp + ": " + std::strerror(errno));
  if (first.isOk() && ::rename(tmp.c_str(), backup.c_str()) != 0) {
    first = Status::error("rename " + tmp + ": " + std::strerror(errno));
  }
  if (!first.isOk()) ::unlink(tmp.c_str());
  return first;
}

// Copies into every target first and drops the source buckets only when all copies have succeeded.
// A stop in between leaves records in both places, and the next run passes over those already
// copied. When copied is given, it receives the count on failure as well.
Result<uint64_t> drainBuckets(const std::string& dataDir, const std::string& srcPath,
                              const PendingBuckets& pending, uint64_t* copied) {
  uint64_t count = 0;
  auto fail = [&](Status s) -> Result<uint64_t> {
    if (copied) *copied = count;
    return s;
  };
  Result<DbRef> srcOpen = openDbFile(srcPath, splitOptions(false));
  if (!srcOpen.isOk()) return fail(srcOpen.status());
  DbRef src = srcOpen.value();
  for (const auto& [target, names] : pending) {
    if (names.empty()) continue;
    std::string tpath = platform::joinPath(dataDir, target + ".db");
    Result<DbRef> tgt = openDbFile(tpath, splitOptions(false));
    if (!tgt.isOk()) return fail(tgt.status().wrap("open " + tpath));
    uint64_t n = 0;
    Status s = tgt.value()->update([&](kv::Tx& ttx) -> Status {
      // Zeroed inside the callback, so n covers one run of it.
      n = 0;
      return src->view([&](kv::Tx& stx) -> Status {
        for (const std::string& name : names) {
          kv::Bucket* sb = stx.bucket(name);
          if (sb == nullptr) continue;
          Result<kv::Bucket*> tb = ttx.createBucketIfNotExists(name);
          if (!tb.isOk()) return tb.status();
          kv::Bucket* t = tb.value();
          ZV_RETURN_IF_ERROR(sb->forEach([&](const std::string& k, const std::string& v) -> Status {
            // If the source has k1, k2 and k3 and the target already has k2, two records are put
            // and n is 2; the source's k2 later goes with its bucket.
            if (t->has(k)) return Status::ok();  // the target's record wins
            ZV_RETURN_IF_ERROR(t->put(k, v));
            ++n;
            return Status::ok();
          }));
        }
        return stx.err();
      });
    });
    tgt.value().reset();
    if (!s.isOk()) return fail(s.wrap("copy into " + tpath));
    // Reached only after the update succeeded, so a target that failed adds nothing to the count.
    count += n;
  }
  // One transaction drops the buckets of all targets together; a bucket that is already gone is
  // passed over.
  Status d = src->update([&](kv::Tx& tx) -> Status {
    for (const auto& [target, names] : pending) {
      for (const std::string& name : names) {
        if (tx.bucket(name) != nullptr) ZV_RETURN_IF_ERROR(tx.deleteBucket(name));
      }
    }
    return Status::ok();
  });
  if (!d.isOk()) return fail(d.wrap("drop migrated buckets"));
  if (copied) *copied = count;
  return count;
}

// Names come without ".db", which callers add. Their order is also the order of the statistics and
// of archive processing.
const std::vector<std::string>& archivableDBNames() {
  static const std::vector<std::string> names = {"index", "sessions", "knowledge", "writes",
                                                 "logs"};
  return names;
}

std::string archiveMarker(const std::string& root, std::string_view name) {
  return platform::joinPath(projectDataDir(root), ".archive-" + std::string(name));
}

Json dbStatToJson(const DBStat& s) {
  Json j = Json::object();
  j["project"] = s.Project;
  j["root"] = s.Root;
  j["name"] = s.Name;
  j["file"] = s.File;
  j["bytes"] = s.Bytes;
  j["human"] = s.Human;
  j["warn"] = s.Warn;
  j["pending"] = s.Pending;
  return j;
}

std::vector<DBStat> dbStatsForRoots(const std::vector<AppProject>& projects) {
  std::vector<DBStat> out;
  for (const AppProject& p : projects) {
    for (const std::string& name : archivableDBNames()) {
      std::string file = dbPath(p.Path, name);
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) continue;
      DBStat d;
      d.Project = p.Name;
      d.Root = p.Path;
      d.Name = name;
      d.File = name + ".db";
      d.Bytes = static_cast<int64_t>(st.st_size);
      d.Human = humanBytes(d.Bytes);
      // Strictly above the limit: a file of exactly kDBWarnBytes does not warn.
      d.Warn = d.Bytes > kDBWarnBytes;
      d.Pending = pathExists(archiveMarker(p.Path, name));
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Touches only the marker; the database keeps its name and stays usable until the markers are
// processed. Asking again just rewrites the marker.
Status requestArchive(const std::string& root, std::string_view name) {
  if (!knownArchivable(name)) return Status::error("unknown db " + quoteQ(name));
  if (!fileExists(dbPath(root, name))) return Status::error(std::string(name) + ".db not found");
  return writeFileAtomic(archiveMarker(root, name), formatRFC3339(nowTime()), 0600);
}

Status cancelArchive(const std::string& root, std::string_view name) {
  if (!knownArchivable(name)) return Status::error("unknown db " + quoteQ(name));
  std::string m = archiveMarker(root, name);
  // A marker that is not there counts as cancelled, so repeating the call succeeds.
  if (::unlink(m.c_str()) != 0 && errno != ENOENT) {
    return Status::error("remove " + m + ": " + std::strerror(errno));
  }
  return Status::ok();
}

void processArchiveMarkers(const std::string& root) {
  // Moving a database aside under a running daemon would pull its live file
  // away; only the instance holder does it, before any store is open.
  if (!holdsInstanceLock()) return;
  // Taken once, so databases archived in the same pass share one stamp in their names, as in
  // "index.db.<stamp>.bak".
  std::string stamp = formatLocal(nowTime(), "%Y%m%d-%H%M%S");
  for (const std::string& name : archivableDBNames()) {
    std::string marker = archiveMarker(root, name);
    if (!pathExists(marker)) continue;
    std::string db = dbPath(root, name);
    // The marker must go too, or it would set aside a database created later under this name.
    if (!pathExists(db)) {
      ::unlink(marker.c_str());
      continue;
    }
    std::string bak = db + "." + stamp + ".bak";
    // The new name is in the same folder, so nothing is copied. The marker is removed only after
    // the rename worked, which keeps a failed request pending.
    if (::rename(db.c_str(), bak.c_str()) == 0) {
      logf("archived {} -> {}", db, bak);
      ::unlink(marker.c_str());
    } else {
      logf(
          "archive {} failed: {} \xE2\x80\x94 leaving the pending marker for a retry on next "
          "startup",
          db, std::strerror(errno));
    }
  }
}

}  // namespace zv::projects
