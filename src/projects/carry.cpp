#include "projects/carry.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "base/log.h"
#include "base/samepath.h"
#include "base/statedir.h"
#include "base/text.h"
#include "kv/kv.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::projects {

namespace {

struct MovedAway {
  std::mutex mu;
  std::set<std::string> ids;
};

MovedAway& movedAway() {
  return services().state<MovedAway>();
}

}  // namespace

void noteMovedAwayEvent(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lk(movedAway().mu);
  movedAway().ids.insert(id);
}

bool isMovedAwayEvent(const std::string& id) {
  std::lock_guard<std::mutex> lk(movedAway().mu);
  return movedAway().ids.count(id) > 0;
}

// ---- Merge -----------------------------------------------------------------

Result<int64_t> mergeBoltBucket(const std::string& path, kv::Bucket& src, kv::Bucket& dst,
                                const MergeSkipFn& skip) {
  int64_t count = 0;
  Status st = src.forEach([&](const std::string& key, const std::string& value) -> Status {
    if (dst.get(key).has_value()) return Status::ok();  // the destination wins
    if (skip && skip(path, key)) return Status::ok();
    ZV_RETURN_IF_ERROR(dst.put(key, value));
    ++count;
    return Status::ok();
  });
  if (!st.isOk()) return st;
  if (!src.tx().err().isOk()) return src.tx().err();
  // Nested buckets are not keys of their parent: they are walked after the records.
  st = src.forEachBucket([&](const std::string& name, kv::Bucket& child) -> Status {
    Result<kv::Bucket*> d = dst.createBucketIfNotExists(name);
    if (!d.isOk()) return d.status();
    Result<int64_t> n = mergeBoltBucket(path + "/" + name, child, *d.value(), skip);
    if (!n.isOk()) return n.status();
    count += n.value();
    return Status::ok();
  });
  if (!st.isOk()) return st;
  return count;
}

Result<int64_t> mergeBoltTx(kv::Tx& src, kv::Tx& dst, const MergeSkipFn& skip) {
  int64_t count = 0;
  for (const std::string& name : src.bucketNames()) {
    kv::Bucket* s = src.bucket(name);
    if (s == nullptr) continue;
    Result<kv::Bucket*> d = dst.createBucketIfNotExists(name);
    if (!d.isOk()) return d.status();
    Result<int64_t> n = mergeBoltBucket(name, *s, *d.value(), skip);
    if (!n.isOk()) return n.status();
    count += n.value();
  }
  if (!src.err().isOk()) return src.err();
  return count;
}

Result<int64_t> mergeBoltDBs(DbFile& src, DbFile& dst, const MergeSkipFn& skip) {
  Result<std::unique_ptr<kv::Tx>> stx = src.begin(false);
  if (!stx.isOk()) return stx.status();
  int64_t count = 0;
  Status st = dst.update([&](kv::Tx& dtx) -> Status {
    Result<int64_t> n = mergeBoltTx(*stx.value(), dtx, skip);
    if (!n.isOk()) return n.status();
    count = n.value();
    return Status::ok();
  });
  stx.value()->rollback();
  if (!st.isOk()) return st;
  return count;
}

bool carrySkipRecord(const std::string& bucketPath, const std::string& key) {
  if (bucketPath == kEventsBucket) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) return false;
    return isMovedAwayEvent(key.substr(colon + 1));
  }
  if (bucketPath == kEventsByIDBucket) return isMovedAwayEvent(key);
  return false;
}

// ---- Carry -------------------------------------------------------------------

SessionsDBPtr sdbOpenForPhysical(const std::string& root) {
  if (SessionsDBPtr h = sdbOpenFor(root)) return h;
  for (const std::string& r : sdbRegistryRoots()) {
    if (samePhysicalPath(r, root)) {
      if (SessionsDBPtr h = sdbOpenFor(r)) return h;
    }
  }
  return nullptr;
}

Result<int64_t> carryProjectKnowledge(const std::string& oldDataDir, const std::string& newRoot) {
  if (trimSpace(oldDataDir).empty() || trimSpace(newRoot).empty()) return int64_t{0};
  std::string oldDir = platform::pathKey(trimSpace(oldDataDir));
  std::string src = oldDir + "/knowledge.db";
  struct stat sb {};
  if (::stat(src.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode) || sb.st_size == 0) return int64_t{0};
  std::string newDir = projectDataDir(newRoot);
  if (samePhysicalPath(newDir, oldDir)) return int64_t{0};

  kv::Options ro;
  ro.timeout = std::chrono::milliseconds(3000);
  ro.readOnly = true;
  Result<DbRef> source = openDbFile(src, ro);
  if (!source.isOk())
    return Status::error("cannot open the previous knowledge.db (" + src +
                         "): " + source.message());
  // Handles are only let go of, never marked closed: a handle that another
  // user of this process still holds stays usable. Files opened here close
  // when this function returns.
  DbRef srcRef = source.value();

  DbRef dstRef;
  if (SessionsDBPtr h = sdbOpenForPhysical(newRoot)) {
    dstRef = h->knowledge();
  } else {
    if (Status st = ensureDataDir(newRoot, newDir); !st.isOk()) {
      return st;
    }
    kv::Options rw;
    rw.timeout = std::chrono::milliseconds(3000);
    rw.mode = kProjectDBMode;
    Result<DbRef> d = openDbFile(newDir + "/knowledge.db", rw);
    if (!d.isOk()) return Status::error("cannot open the new knowledge.db: " + d.message());
    dstRef = d.value();
  }
  return mergeBoltDBs(*srcRef, *dstRef, carrySkipRecord);
}

int64_t carryKnowledgeAfterMove(const std::string& projectID, const std::string& oldDataDir,
                                const std::string& newRoot) {
  SysTime now = nowTime();
  movedRootRecord(projectID, movedRootFromDataDir(oldDataDir, now), newRoot, now);
  Result<int64_t> n = carryProjectKnowledge(oldDataDir, newRoot);
  if (!n.isOk()) {
    logCriticalf("project {}: its history could not follow it to {} ({}) — it is still in {}",
                 projectID, newRoot, n.message(), oldDataDir);
    return 0;
  }
  if (n.value() > 0)
    logf("project {}: {} knowledge record(s) carried from {} to {}", projectID, n.value(),
         oldDataDir, newRoot);
  return n.value();
}

}  // namespace zv::projects
