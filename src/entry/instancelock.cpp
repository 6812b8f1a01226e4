#include "entry/instancelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "entry/handoff.h"
#include "entry/selfupdate.h"
#include "kv/kv.h"
#include "platform/process.h"

namespace zv::entry {
namespace {

constexpr auto kLockWait = std::chrono::seconds(2);

struct Held {
  std::mutex mu;
  std::unique_ptr<kv::DB> db;
  std::string infoPath;
};
Held& held() {
  // Process-wide and never destroyed: the instance lock is the process's.
  static auto* h = new Held();
  return *h;
}

bool permissionError(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

}  // namespace

std::string instanceLockPath() {
  return stateFile(std::string(brand::kSlug) + ".lock");
}
std::string instanceInfoPath() {
  return instanceLockPath() + ".info";
}

namespace instancelock_detail {

Status acquireAt(const std::string& lockPath, const std::string& infoPath) {
  // Tell a folder we may not write from a lock held elsewhere: only the
  // former fails to open the file for writing.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    // The text is the system's reason alone: the caller names the file.
    if (permissionError(err)) return Status::permissionDenied(strerror(err));
    return Status::error("lock: open " + lockPath + ": " + strerror(err));
  }
  ::close(fd);
  kv::Options opts;
  opts.timeout = kLockWait;
  opts.mode = 0600;
  opts.mapSize = 1u << 20;  // nothing is ever stored in it
  auto db = kv::DB::open(lockPath, opts);
  if (!db) return db.status().wrap("lock");
  {
    std::lock_guard lk(held().mu);
    held().db = std::move(db.value());
    held().infoPath = infoPath;
  }
  writeInfoTo(infoPath, static_cast<int>(::getpid()), "");
  return Status::ok();
}

void writeInfoTo(const std::string& infoPath, int pid, const std::string& port) {
  Json j = Json::object();
  j["pid"] = pid;
  if (!port.empty()) j["port"] = port;
  j["started"] = formatRFC3339(nowTime());
  logIfFailed("write instance information", writeFileAtomic(infoPath, encodeJSON(j), 0600));
}

InstanceInfo readInfoFrom(const std::string& infoPath) {
  InstanceInfo info;
  auto bytes = readFileCapped(infoPath, 1u << 16);
  if (!bytes) return info;
  auto j = parseJSON(*bytes);
  if (!j || !j->is_object()) return info;
  const Json* pid = findKeyCI(*j, "pid");
  if (pid == nullptr || !pid->is_number_integer()) return info;
  info.pid = pid->get<int>();
  info.port = getStringCI(*j, "port");
  info.started = getStringCI(*j, "started");
  info.valid = pidAlive(info.pid);
  if (!info.valid) {
    // Left by a process that is gone (a crash, a refused start): removed,
    // unless it changed meanwhile (a new holder writing its own).
    auto again = readFileCapped(infoPath, 1u << 16);
    if (again && *again == *bytes) ::unlink(infoPath.c_str());
  }
  return info;
}

}  // namespace instancelock_detail

Status acquireInstanceLock() {
  return instancelock_detail::acquireAt(instanceLockPath(), instanceInfoPath());
}

void requireSingleInstance() {
  // A successor of a self-update first waits for its predecessor's lock.
  if (handoffPID() > 0 && waitHandoffLock()) return;
  Status st = acquireInstanceLock();
  if (st.isOk()) return;
  const std::string prefix(brand::kLogPrefix);
  if (st.isPermissionDenied()) {
    consolePrint(prefix + " Cannot access the lock file " + instanceLockPath() + ": " +
                 st.message() + "\n");
    consolePrint(prefix + " Check that this account may write to that folder.\n");
    std::fflush(stdout);
    ::_exit(1);
  }
  InstanceInfo info = readInstanceInfo();
  exitAlreadyRunning(info.valid ? info.pid : 0, info.valid ? info.port : std::string());
}

void releaseInstanceLock() {
  std::unique_ptr<kv::DB> db;
  std::string info;
  {
    std::lock_guard lk(held().mu);
    db = std::move(held().db);
    info = std::move(held().infoPath);
  }
  if (!db) return;
  // The information file goes first: once the lock is free, a new daemon may
  // already be writing its own.
  if (!info.empty()) ::unlink(info.c_str());
  logIfFailed("release instance lock", db->close());
}

bool instanceLockHeld() {
  std::lock_guard lk(held().mu);
  return held().db != nullptr;
}

void writeInstanceInfo(const std::string& port) {
  writeInstanceInfoPID(static_cast<int>(::getpid()), port);
}

void writeInstanceInfoPID(int pid, const std::string& port) {
  instancelock_detail::writeInfoTo(instanceInfoPath(), pid, port);
}

InstanceInfo readInstanceInfo() {
  return instancelock_detail::readInfoFrom(instanceInfoPath());
}

bool pidAlive(int pid) {
  return pid > 0 && platform::processAlive(pid);
}

std::string alreadyRunningMessage(int pid, const std::string& port) {
  std::string detail;
  if (pid > 0) detail = "pid " + std::to_string(pid);
  if (!port.empty()) {
    if (!detail.empty()) detail += ", ";
    detail += "http://localhost:" + port;
  }
  std::string msg = std::string(brand::kLogPrefix) + " already running on this machine";
  if (!detail.empty()) msg += " (" + detail + ")";
  msg += " \xE2\x80\x94 one " + std::string(brand::kName) + " per machine";
  return msg;
}

void exitAlreadyRunning(int pid, const std::string& port) {
  // A start refused after it took the lock leaves no information file behind.
  {
    std::lock_guard lk(held().mu);
    if (held().db && !held().infoPath.empty()) ::unlink(held().infoPath.c_str());
  }
  consolePrint(alreadyRunningMessage(pid, port) + "\n");
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace zv::entry
