// Shared handles of open database files, keyed by the file's identity.
//
// LMDB forbids opening one file twice in one process, so every project
// database (index.db, sessions.db, knowledge.db, writes.db, logs.db) is opened
// through openDbFile: the process-wide identity table (key: the file's real
// path, links resolved) hands every opener of one file the same DbFile, shared
// by std::shared_ptr.
//
// Closing: releaseDb (or markDbClosed) marks a handle closed; from then on its
// calls answer "database closed: <path>" (never a crash) while transactions
// already running finish normally. The file itself closes when the last user
// lets go of its DbRef (at once when the releaser was the last). Until then
// the table keeps the draining entry: an openDbFile of the same file waits for
// the drain, at most the open's lock wait (Options::timeout), and then opens
// the file afresh; when the drain does not end in time the open fails with an
// error saying so. Concurrent first opens of one file open it once (the later
// callers wait for the first).
//
// Beside that, kv::DB takes an exclusive flock on the file (shared for
// read-only), so another process gets the kv layer's "timeout" error.
//
// Modes. A file opened for writing whose mode is wider than Options::mode
// (made by an earlier version) is narrowed to it before the open. Opened by
// root in a folder of another account (the service working for a person),
// the file and its lock file are given to the folder's owner. Neither step
// follows a link or touches a file with a second hard link.
//
// Thread-safety: openDbFile, releaseDb and every DbFile method are safe from
// any thread. A DbFile must not be destroyed (its last DbRef dropped) by a
// thread that still holds one of its transactions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/kv.h"

namespace zv::projects {

class DbFile {
 public:
  ~DbFile();  // closes the file; a failure is logged
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;

  // The path the file was first opened under, and its identity key.
  const std::string& path() const { return path_; }
  const std::string& identity() const { return id_; }
  bool readOnly() const { return readOnly_; }
  bool closed() const { return closed_.load(); }

  // The kv::DB operations; on a closed handle they answer "database closed: <path>".
  Status update(const std::function<Status(kv::Tx&)>& fn);
  Status view(const std::function<Status(kv::Tx&)>& fn);
  Result<std::unique_ptr<kv::Tx>> begin(bool writable);
  Result<std::vector<kv::BucketStats>> stats();
  Result<bool> renew(std::chrono::milliseconds wait);

 private:
  friend struct DbTable;
  friend Result<std::shared_ptr<DbFile>> openDbFile(const std::string&, const kv::Options&);
  friend Status closeDb(const std::shared_ptr<DbFile>&);
  friend void markDbClosed(const std::shared_ptr<DbFile>&);
  DbFile(std::unique_ptr<kv::DB> db, std::string path, std::string id, bool readOnly);
  Status closedErr() const;

  std::unique_ptr<kv::DB> db_;
  std::string path_;
  std::string id_;
  bool readOnly_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> fileClosed_{false};  // the kv::DB was closed by releaseDb
};

using DbRef = std::shared_ptr<DbFile>;

// Opens (read-write: creates when missing) the file, or hands out the open
// handle of the same file. A live read-write handle also serves a read-only
// request; a read-write request waits for a read-only handle to be let go.
Result<DbRef> openDbFile(const std::string& path, const kv::Options& opts);

// Marks the handle closed. When `ref` is its only reference the file closes
// now and its close error is returned; otherwise it closes when the last user
// lets go. A handle whose file closed here no longer holds up a new open.
Status closeDb(const DbRef& ref);
// closeDb, then lets go of the handle (ref is empty afterwards).
Status releaseDb(DbRef&& ref);
// Marks the handle closed without letting go.
void markDbClosed(const DbRef& ref);

// The identity key of a file path (its real path, "/" separators).
std::string dbFileIdentity(const std::string& path);

// Diagnostics and tests: how many times the file with that identity was
// actually opened in this process, and whether it has an entry (open or
// draining) in the table now.
uint64_t dbFileOpenCount(const std::string& path);
bool dbFileInTable(const std::string& path);

}  // namespace zv::projects
