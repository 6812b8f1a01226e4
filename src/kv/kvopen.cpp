// Opening a database file: the file lock (exclusive for writers, shared for
// read-only opens, one open per file and process), the LMDB environment and
// the handles of every named database in the file.
#include "kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kv/kv_parts.h"

namespace zv::kv {

// Files open in this process, by device and inode. Process-wide: LMDB allows
// one open of a file per process.
std::mutex gRegMu;
std::set<std::pair<dev_t, ino_t>> gRegistry;

namespace {

constexpr uint64_t kDefaultMapSize =
    sizeof(void*) >= 8 ? (uint64_t{64} << 30) : (uint64_t{1} << 30);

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

}  // namespace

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
                       (inProcess ? "already open in this process" : "held by another process") +
                       ")",
                   StatusCode::timeout);
    auto pause = std::chrono::milliseconds(sleepMs);
    if (opts.timeout.count() >= 0) pause = std::min(pause, opts.timeout - waited);
    clock.sleepFor(pause);
    sleepMs = std::min(sleepMs * 2, 50);
  }

  // The header is read under the file lock: another opener may be writing a
  // new file's header pages at this moment.
  if (fstat(e->fd, &st) != 0) return kvErr(where + ": " + std::strerror(errno));
  MissingTail tail;
  ZV_RETURN_IF_ERROR(
      checkHeader(e->fd, static_cast<uint64_t>(st.st_size), where, !opts.readOnly, &tail));
  // A file grown for the check goes back to its length unless the open ends
  // well (a damaged file stays as it was found, for inspection).
  struct CutBack {
    Env* e;
    const MissingTail& tail;
    bool keep = false;
    ~CutBack() {
      if (keep || tail.fileBytes == 0) return;
      if (e->env) mdb_env_close(e->env);
      e->env = nullptr;
      if (::ftruncate(e->fd, static_cast<off_t>(tail.fileBytes)) != 0) {
        // Left longer: the missing pages read as zeros, which LMDB's own
        // checks (and the index's check at open) find as damage.
      }
    }
  } cutBack{e.get(), tail};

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
    // Pages in use are missing: the file was cut. Asked before the first
    // write transaction (loadBuckets drops deleted buckets), so a refused
    // file is left exactly as it was found.
    if (attempt == 0 && tail.fileBytes != 0 && !tailIsFree(e->env, tail))
      return shortFileErr(where, tail.fileBytes, (tail.lastPage + 1) * tail.pageSize);
    size_t need = 0;
    rc = loadBuckets(e.get(), maxDbs, &need);
    if (rc == MDB_DBS_FULL && need && attempt == 0) {
      mdb_env_close(e->env);
      e->env = nullptr;
      maxDbs = static_cast<unsigned>(need * 2 + 256);
      e->opts.maxBuckets = maxDbs;
      continue;
    }
    if (rc)
      return openStepErr(e->writeErr(damageCode(rc) ? where + ": " + kDamaged : where, rc), rc);
    break;
  }
  cutBack.keep = true;
  {
    std::lock_guard lk(gOpenMu);
    gOpen.insert(e.get());
  }
  return std::unique_ptr<DB>(new DB(std::move(e)));
}

Result<bool> DB::renew(std::chrono::milliseconds wait) {
  if (!env_) return kvErr("database not open");
  Env& e = *env_;
  std::unique_lock lk(e.stateMu);
  if (e.closed) return kvErr("database not open");
  if (e.opts.readOnly) return false;
  if (e.txnThreads.count(std::this_thread::get_id()))
    return kvErr("renew: this thread still holds a transaction of this database");
  // stateMu stays held from the moment none runs: every begin waits for it.
  if (!e.idle.wait_for(lk, wait, [&] { return e.active == 0 || e.closed; })) return false;
  if (e.closed) return kvErr("database not open");
  // The environment is opened again by its path: only while the path still
  // names the file this object holds (a folder moved or a file replaced
  // since the open would give another database, or none).
  struct stat st;
  if (::stat(e.path.c_str(), &st) != 0 || std::make_pair(st.st_dev, st.st_ino) != e.id)
    return false;
  std::unique_lock gate(e.gate);
  e.drainReaders();
  mdb_env_close(e.env);
  e.env = nullptr;
  e.dbis.clear();
  const std::string where = "renew " + e.path;
  unsigned maxDbs = std::max(16u, e.opts.maxBuckets);
  int rc = 0;
  for (int attempt = 0;; ++attempt) {
    rc = openEnv(&e, maxDbs, false);
    if (rc) break;
    // Reopened read-write, deleted buckets' databases are dropped for good.
    size_t need = 0;
    rc = loadBuckets(&e, maxDbs, &need);
    if (rc == MDB_DBS_FULL && need && attempt == 0) {
      mdb_env_close(e.env);
      e.env = nullptr;
      maxDbs = static_cast<unsigned>(need * 2 + 256);
      e.opts.maxBuckets = maxDbs;
      continue;
    }
    break;
  }
  if (rc == 0) {
    e.tombstones = false;
    return true;
  }
  if (e.env) mdb_env_close(e.env);
  e.env = nullptr;
  e.closed = true;
  return openStepErr(mdbErr(damageCode(rc) ? where + ": " + kDamaged : where, rc), rc);
}

}  // namespace zv::kv
