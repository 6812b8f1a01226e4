// The single-instance lock: one daemon per machine.
//
// The daemon holds an exclusive lock on "zorvane.lock" in the state folder for
// its whole life. The lock file is a database file of the embedded store
// (kv::DB, opened with mode 0600 and a 2 s lock wait; no bucket or key is
// ever stored in it): the store's exclusive file lock (flock) is the instance
// lock, so the operating system frees it when the process dies, also after
// kill -9. Beside it, "zorvane.lock.info" (mode 0600) tells the account's
// other processes who holds it, as one compact JSON object {"pid", "port"
// (omitted when empty),
// "started" (local RFC 3339 with the offset)}; it is written without a port at
// acquisition, rewritten with the port once the dashboard is bound, and
// removed at release and when a start that took the lock is refused. A stale
// information file (its process gone) is ignored and removed when read.
//
// Thread-safety: all functions are safe from any thread. Taking the handle for
// a release is one step under a lock, so two releases (the main task and a
// service stop) never both close it.
#pragma once

#include <string>

#include "base/result.h"

namespace zv::entry {

// "<state>/zorvane.lock" and "<state>/zorvane.lock.info".
std::string instanceLockPath();
std::string instanceInfoPath();

// Returns only when this process holds the lock. Otherwise prints on the
// console stream either the two permission lines (the lock file cannot be
// opened for writing) or the already-running message, and ends the process
// with exit code 1.
void requireSingleInstance();
// Tries to take the lock (waiting up to 2 s); on success writes the
// information file without a port. Errors: "lock permission: …" when the
// file may not be written, else "lock: …".
Status acquireInstanceLock();
// Closes the lock file (releasing the lock) and removes the information file;
// nothing when the lock is not held.
void releaseInstanceLock();
bool instanceLockHeld();

// Write the information file; errors are ignored.
void writeInstanceInfo(const std::string& port);
void writeInstanceInfoPID(int pid, const std::string& port);

struct InstanceInfo {
  int pid = 0;
  std::string port;
  std::string started;
  // False when the file cannot be read or parsed, or its process is not alive.
  bool valid = false;
};
InstanceInfo readInstanceInfo();

// True only for a positive id of a live (non-zombie) process.
bool pidAlive(int pid);

// "[zorvane] already running on this machine (pid 42, http://localhost:8766)
// — one Zorvane per machine"; the parenthesis only with a pid or a port.
std::string alreadyRunningMessage(int pid, const std::string& port);
// Prints the message and a line break on the console stream and ends the
// process with exit code 1.
[[noreturn]] void exitAlreadyRunning(int pid, const std::string& port);

// The same operations on given paths (tests).
namespace instancelock_detail {
Status acquireAt(const std::string& lockPath, const std::string& infoPath);
void writeInfoTo(const std::string& infoPath, int pid, const std::string& port);
InstanceInfo readInfoFrom(const std::string& infoPath);
}  // namespace instancelock_detail

}  // namespace zv::entry
