// File leases: short local leases of one file by one agent, at most one per
// file, kept in memory only (lost when the daemon stops). An agent that edits
// a file with its host's own tools takes one through code_lock; the write
// pipeline refuses another agent's write while the lease is live, and history
// attribution asks who holds a file.
//
// Lease key: the project root with its trailing "/" and "\" cut, one zero
// byte, then the lock key of the path (normalizeLockKey: trimmed, "\" turned
// into "/", cleaned, letter case kept). Callers pass project-relative paths
// with "/" (teamLockRelPath). Expired leases stay in the table until a lookup
// meets them. Agents compare exactly (case-sensitive).
//
// Times are wall-clock times read from the table's clock (a function value,
// the system clock by default), so tests move time instead of waiting.
//
// Thread-safety: one mutex guards each table; no call holds it while calling
// out. The run's table (fileLeases()) belongs to the run's services object
// (projects/services.h): a test that installs its own starts with none.
// acquire tests and sets under two separate holds of the mutex: callers
// serialise acquires of one file with the file's slot (lockProjectFile).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/timefmt.h"

namespace zv::writes {

using WallClockFn = std::function<SysTime()>;

// The lease key of a path under a root.
std::string fileLeaseKey(std::string_view root, std::string_view path);

struct FileLease {
  std::string agent;  // the holder's codename exactly as passed to acquire
  SysTime until{};
};

struct LeaseHolder {
  bool held = false;
  std::string agent;
  SysTime until{};
};

struct LeaseAcquire {
  bool granted = false;
  std::string holder;  // the other agent when not granted
  SysTime until{};     // the other agent's expiry when not granted, else the new one
};

class FileLeaseTable {
 public:
  explicit FileLeaseTable(WallClockFn now = {});
  FileLeaseTable(const FileLeaseTable&) = delete;
  FileLeaseTable& operator=(const FileLeaseTable&) = delete;

  SysTime now() const;
  // A live lease of another agent than `agent` (any live lease for ""). An
  // expired entry met here is removed.
  LeaseHolder holder(std::string_view root, std::string_view path, std::string_view agent);
  // Takes or renews the lease unless another agent holds it.
  LeaseAcquire acquire(std::string_view root, std::string_view path, std::string_view agent,
                       std::chrono::nanoseconds duration);
  // Removes the agent's own lease or an expired one; a live lease of another
  // agent stays. False when nothing was removed.
  bool release(std::string_view root, std::string_view path, std::string_view agent);
  // The live leases under a root: lock-key path to holding agent. Leases of a
  // root whose path only begins with the same text are never included.
  std::map<std::string, std::string> forRoot(std::string_view root);
  size_t size() const;

 private:
  WallClockFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, FileLease> leases_;
};

// The run's table (system clock), in its services object.
FileLeaseTable& fileLeases();

LeaseHolder fileLeaseHolder(std::string_view root, std::string_view path, std::string_view agent);
LeaseAcquire acquireFileLease(std::string_view root, std::string_view path, std::string_view agent,
                              std::chrono::nanoseconds duration);
bool releaseFileLease(std::string_view root, std::string_view path, std::string_view agent);
std::map<std::string, std::string> fileLeasesForRoot(std::string_view root);

// "refused: <holder> is editing <path>, expires in <n> s — wait for the
// release or pick another file." with the holder's display name
// (agentDisplayName) and the whole seconds left at `now` (never negative).
std::string fileLeaseRefusal(std::string_view holder, std::string_view path, SysTime until,
                             SysTime now);
// The same at the run's table's time.
std::string fileLeaseRefusal(std::string_view holder, std::string_view path, SysTime until);

// The project-relative path ("/" separators) of a path under a root: the
// path trimmed, a relative one joined to the root, cleaned, and lying inside
// the root (pathWithin). None for an empty path or root, the root itself and
// anything outside.
std::optional<std::string> teamLockRelPath(std::string_view root, std::string_view path);
// teamLockRelPath, else the trimmed path with "\" turned into "/": the object
// of edit and lock events.
std::string editEventRel(std::string_view root, std::string_view path);

}  // namespace zv::writes
