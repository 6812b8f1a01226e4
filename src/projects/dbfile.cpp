#include "projects/dbfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/pathguard.h"
#include "platform/paths.h"

namespace zv::projects {

// The identity table: one entry per file that is open, being opened, or
// draining (closed but still referenced). Process-wide: a database file is
// open once in the process, whichever run opened it.
struct DbTable {
  struct Entry {
    std::weak_ptr<DbFile> file;
    const DbFile* raw = nullptr;  // the handle this entry is for (null while opening)
    bool opening = true;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Entry> entries;
  std::map<std::string, uint64_t> opens;  // identity -> times opened

  static DbTable& get() {
    // Process-wide (above) and never destroyed: handles may outlive statics.
    static DbTable* t = new DbTable();
    return *t;
  }

  // Called by ~DbFile once the file is closed.
  void gone(const std::string& id, const DbFile* raw) {
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = entries.find(id);
      // The entry may already belong to a newer open of the same file (one
      // that replaced a handle whose file was closed early).
      if (it != entries.end() && it->second.raw == raw) entries.erase(it);
    }
    cv.notify_all();
  }
};

namespace {

std::string absolute(const std::string& p) {
  std::string s = platform::toSlash(p);
  if (platform::isAbsPath(s)) return s;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return s;
  return platform::joinPath(buf, s);
}

}  // namespace

std::string dbFileIdentity(const std::string& path) {
  std::string abs = absolute(path);
  Result<std::string> real = evalRealPath(abs);
  return platform::pathKey(real.isOk() ? real.value() : abs);
}

DbFile::DbFile(std::unique_ptr<kv::DB> db, std::string path, std::string id, bool readOnly)
    : db_(std::move(db)), path_(std::move(path)), id_(std::move(id)), readOnly_(readOnly) {}

DbFile::~DbFile() {
  if (db_ && !fileClosed_.load()) {
    Status s = db_->close();
    if (!s.isOk()) logf("{}: closing a database failed: {}", path_, s.message());
  }
  db_.reset();
  DbTable::get().gone(id_, this);
}

Status DbFile::closedErr() const {
  return Status::error("database closed: " + path_);
}

Status DbFile::update(const std::function<Status(kv::Tx&)>& fn) {
  if (closed()) return closedErr();
  return db_->update(fn);
}

Status DbFile::view(const std::function<Status(kv::Tx&)>& fn) {
  if (closed()) return closedErr();
  return db_->view(fn);
}

Result<std::unique_ptr<kv::Tx>> DbFile::begin(bool writable) {
  if (closed()) return closedErr();
  return db_->begin(writable);
}

Result<std::vector<kv::BucketStats>> DbFile::stats() {
  if (closed()) return closedErr();
  return db_->stats();
}

Result<bool> DbFile::renew(std::chrono::milliseconds wait) {
  if (closed()) return closedErr();
  return db_->renew(wait);
}

namespace {

// A file opened without following a link, and only a regular file with a
// single name (a hard link to a file elsewhere is never changed).
struct OwnFile {
  int fd = -1;
  struct stat st {};
  explicit OwnFile(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~OwnFile() {
    if (fd >= 0) ::close(fd);
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
};

// A database made before with a wider mode than the one asked for now is
// narrowed to it (the stored text is readable by its owner only).
void narrowMode(const std::string& path, unsigned mode) {
  OwnFile f(path);
  if (f.fd >= 0 && (f.st.st_mode & 07777 & ~mode) != 0) (void)::fchmod(f.fd, mode);
}

// Opened by root (the service) in a folder of another account: the file and
// its lock file belong to the folder's owner, so that the person keeps
// reading their project's data when the daemon runs as themselves again.
void giveToFolderOwner(const std::string& path) {
  if (::geteuid() != 0) return;
  struct stat dir {};
  if (::stat(platform::dirName(path).c_str(), &dir) != 0 || dir.st_uid == 0) return;
  for (const std::string& p : {path, path + "-lock"}) {
    OwnFile f(p);
    if (f.fd >= 0 && f.st.st_uid == 0 && ::fchown(f.fd, dir.st_uid, dir.st_gid) != 0)
      logf("{}: could not give the file to the folder's owner: {}", p, std::strerror(errno));
  }
}

}  // namespace

Result<DbRef> openDbFile(const std::string& path, const kv::Options& opts) {
  DbTable& t = DbTable::get();
  const std::string id = dbFileIdentity(path);
  const bool forever = opts.timeout.count() < 0;
  const Clock& clock = clockOr(opts.clock);
  const auto deadline = clock.now() + (forever ? std::chrono::milliseconds(0) : opts.timeout);
  std::unique_lock<std::mutex> lk(t.mu);
  bool timedOut = false;
  for (;;) {
    auto it = t.entries.find(id);
    if (it == t.entries.end()) break;  // nobody has it: open it below
    if (!it->second.opening) {
      DbRef cur = it->second.file.lock();
      if (cur && !cur->closed() && (opts.readOnly || !cur->readOnly())) return cur;
      // A closed handle whose file is already shut needs no drain.
      bool shut = cur && cur->fileClosed_.load();
      // Let go of our look before waiting: it may be the last reference, and
      // the destructor takes the table lock.
      lk.unlock();
      cur.reset();
      lk.lock();
      if (shut) break;
      if (t.entries.find(id) == t.entries.end()) continue;
    }
    if (timedOut) {
      return Status::error("open " + path +
                           ": timeout: the file is still held by a handle that was closed (or "
                           "opened read-only) and has not been let go");
    }
    // Being opened by another thread, or draining: wait for a change.
    if (forever) {
      t.cv.wait(lk);
    } else if (clock.now() >= deadline) {
      timedOut = true;
    } else {
      clock.idleUntil(deadline);
      t.cv.wait_for(lk, clock.realWait(deadline));
    }
  }
  t.entries[id] = DbTable::Entry{};  // opening
  lk.unlock();

  // The rest of the wait goes to the kv layer's file lock.
  kv::Options o = opts;
  if (!forever) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    o.timeout = left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
  if (!opts.readOnly) narrowMode(path, opts.mode);
  Result<std::unique_ptr<kv::DB>> db = kv::DB::open(path, o);
  if (db.isOk() && !opts.readOnly) giveToFolderOwner(path);
  if (!db.isOk()) {
    {
      std::lock_guard<std::mutex> g(t.mu);
      t.entries.erase(id);
    }
    t.cv.notify_all();
    return db.status();
  }
  DbRef file(new DbFile(std::move(db.value()), path, id, opts.readOnly));
  {
    std::lock_guard<std::mutex> g(t.mu);
    DbTable::Entry& e = t.entries[id];
    e.file = file;
    e.raw = file.get();
    e.opening = false;
    ++t.opens[id];
  }
  t.cv.notify_all();
  return file;
}

void markDbClosed(const DbRef& ref) {
  if (ref) ref->closed_.store(true);
}

Status closeDb(const DbRef& ref) {
  if (!ref) return Status::ok();
  ref->closed_.store(true);
  // Only users that already hold the handle can copy it (openDbFile hands out
  // no closed handle), so when `ref` is the only reference nobody else will
  // use the file: close it now and report how that went. kv::DB::close waits
  // for transactions still running, and later calls fail cleanly.
  if (ref.use_count() == 1 && !ref->fileClosed_.exchange(true)) return ref->db_->close();
  return Status::ok();
}

Status releaseDb(DbRef&& ref) {
  DbRef mine = std::move(ref);
  Status s = closeDb(mine);
  mine.reset();
  return s;
}

uint64_t dbFileOpenCount(const std::string& path) {
  DbTable& t = DbTable::get();
  std::string id = dbFileIdentity(path);
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.opens.find(id);
  return it == t.opens.end() ? 0 : it->second;
}

bool dbFileInTable(const std::string& path) {
  DbTable& t = DbTable::get();
  std::string id = dbFileIdentity(path);
  std::lock_guard<std::mutex> lk(t.mu);
  return t.entries.count(id) > 0;
}

}  // namespace zv::projects
