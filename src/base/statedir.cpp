/*
 * Picks the state folder by creating and then securing candidates in turn, and keeps the decision
 * in the machine state. The public functions that need the folder go through decided(), which
 * decides on the first call and returns a copy afterwards. The serious-error log lives inside that
 * folder, so code that runs during the decision must not call logCritical.
 */
#include "base/statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/brand.h"
#include "base/files.h"
#include "base/log.h"
#include "base/machinestate.h"
#include "base/timefmt.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/secure.h"

namespace zv {

namespace statedir_detail {

// cur receives the path that the chain was working on, so the error can name the part that failed
// and not just the full path.
Status makeDirs(const std::string& dir, unsigned mode) {
  std::string clean = platform::cleanPath(dir);
  std::string cur;
  int e = platform::makeFolderChain(clean, mode, &cur);
  if (e != 0) return Status::error("create folder " + cur + ": " + std::strerror(e));
  // A zero return alone is not enough: the final path must also be a folder now.
  if (!dirExists(clean)) return Status::error("create folder " + clean + ": not a folder");
  return Status::ok();
}

// Works in three steps: refuse a foreign owner, tighten the folder, then check the outcome. The
// euid is used for judging only; system calls still run with the process's real rights, which lets
// a root process ask on behalf of another uid.
Status secureStateDirAs(const std::string& dir, uid_t euid) {
  struct stat st {};
  // lstat looks at a link itself, not at its target. When the path does not exist the owner test
  // is skipped and the next step deals with it.
  if (::lstat(dir.c_str(), &st) == 0 && !platform::ownerAcceptable(st.st_uid, euid)) {
    return Status::error(dir + " is owned by uid " + std::to_string(st.st_uid) +
                         ", not by this user (uid " + std::to_string(euid) +
                         ") — refusing to store credentials there");
  }
  Status s = platform::secureFolderAs(dir, euid);
  if (!s.isOk()) {
    return Status::error("cannot protect " + dir + " (" + s.message() +
                         ") — refusing to store credentials there");
  }
  // Checks the resulting permissions separately instead of relying on the success reported above.
  if (!platform::folderIsExclusiveAs(dir, euid)) {
    return Status::error("cannot protect " + dir +
                         " (its permissions still allow other local accounts) — refusing to store "
                         "credentials there");
  }
  return Status::ok();
}

Decision decideStateDir(uid_t euid) {
  const std::string machine =
      platform::joinPath(platform::machineDataRoot(), std::string(brand::kName));
  // A folder that cannot even be created (a normal account under /var/lib)
  // is passed over silently.
  if (makeDirs(machine, 0700).isOk()) {
    Status s = secureStateDirAs(machine, euid);
    if (s.isOk()) return Decision{machine, true, {}};
    // Only logLine is usable here, because the file behind logCritical belongs to the folder still
    // being chosen.
    logLine(s.message() + " — falling back to a per-user state directory");
  }
  const std::string userRoot = platform::userStateRoot();
  if (!userRoot.empty()) {
    const std::string user = platform::joinPath(userRoot, std::string(brand::kSlug));
    // A failure of this candidate is not logged by itself; the notice below names both paths that
    // were tried.
    if (makeDirs(user, 0700).isOk() && secureStateDirAs(user, euid).isOk()) {
      return Decision{user, true, {}};
    }
  }
  std::string exe = platform::executableDir();
  // Unsecured from the start, and the only outcome with a notice, which is how decided() knows
  // that there is something to report.
  Decision d{exe.empty() ? std::string(".") : exe, false, {}};
  d.notice =
      "the state folder could not be secured (tried " + machine +
      (userRoot.empty() ? std::string()
                        : " and " + platform::joinPath(userRoot, std::string(brand::kSlug))) +
      "); using " + d.dir + " — credentials will not be stored on this machine";
  return d;
}

// A file already in the state folder wins, so the legacy file is read only while the new path is
// missing. The result is a path to use, not a promise that the file exists.
std::string stateFileIn(const std::string& dir, const std::string& legacyDir,
                        std::string_view name) {
  const std::string path = platform::joinPath(dir, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  if (legacyDir.empty()) return path;
  const std::string legacy = platform::joinPath(legacyDir, name);
  // Both names lead to the path just found missing, so there is nothing to copy.
  if (legacy == path) return path;
  auto bytes = readFile(legacy);
  // With no readable legacy file the new path is returned, and the caller may create the file
  // there.
  if (!bytes.isOk()) return path;
  // Written atomically because a half-written file at the new path would pass for a finished copy
  // on the next call.
  Status s = writeFileAtomic(path, bytes.value(), 0600);
  if (!s.isOk()) {
    logCritical("state migrate " + legacy + " -> " + path + " failed: " + s.message() +
                " (still using legacy path)");
    // Keeps the existing data in use; with the new path still missing, the next call tries the
    // copy again.
    return legacy;
  }
  return path;
}

namespace {
std::mutex& criticalMu() {
  // Process-wide and never destroyed: it orders the writes of the state
  // folder's files, which are the machine's.
  static auto* mu = new std::mutex();
  return *mu;
}
}  // namespace

// The lock spans the size test, the emptying and the append, so one thread cannot empty the file
// just after another wrote its line to it.
void appendCriticalLog(const std::string& path, std::string_view msg) {
  std::lock_guard lk(criticalMu());
  struct stat st {};
  // Exactly 1048576 bytes are kept, 1048577 are emptied. The size is taken before the new line is
  // added, so the file can exceed the limit by that line until the next call.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kCriticalLogLimit) {
    (void)::truncate(path.c_str(), 0);
  }
  // The mode applies only when this call creates the file; an existing file keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = formatRFC3339(nowTime()) + " " + std::string(msg) + "\n";
  platform::writeAllFd(fd, line);  // a diary line that cannot be written is dropped
  ::close(fd);
}

namespace {

// mu guards decision, which stays empty until the first caller has decided.
struct StateDirHolder {
  std::mutex mu;
  std::optional<Decision> decision;
};

// The decision, in the machine state: a test that installs its own decides
// again.
StateDirHolder& holder() {
  return machineState().state<StateDirHolder>();
}

// The lock is held through the whole decision, so it is made and announced once per machine state.
// The copy is taken before the lock is released.
Decision decided() {
  auto& h = holder();
  std::lock_guard lk(h.mu);
  if (!h.decision) {
    h.decision = decideStateDir(::geteuid());
    if (!h.decision->notice.empty()) {
      const std::string& msg = h.decision->notice;
      logLine(msg);
      consolePrint(std::string(brand::kLogPrefix) + " " + msg + "\n");
      // Calls the file part directly: logCritical would ask stateDir() for the path and come back
      // here for a mutex this thread already holds.
      appendCriticalLog(
          platform::joinPath(h.decision->dir, std::string(brand::kSlug) + "-error.log"), msg);
    }
  }
  return *h.decision;
}

}  // namespace

}  // namespace statedir_detail

std::string stateDir() {
  return statedir_detail::decided().dir;
}

bool stateDirSecured() {
  return statedir_detail::decided().secured;
}

// When the state folder is itself the executable's folder, old and new path are the same and no
// copy is attempted.
std::string stateFile(std::string_view name) {
  return statedir_detail::stateFileIn(stateDir(), platform::executableDir(), name);
}

std::string criticalLogPath() {
  return platform::joinPath(stateDir(), std::string(brand::kSlug) + "-error.log");
}

std::string zorvaneSelfDir() {
  std::string cfg = platform::userConfigRoot();
  if (!cfg.empty()) return platform::joinPath(cfg, std::string(brand::kSlug));
  std::string exe = platform::executableDir();
  if (!exe.empty()) return exe;
  char buf[4096];
  // getcwd fails when the path does not fit the buffer or the working folder has been deleted; "."
  // is then the last resort.
  if (::getcwd(buf, sizeof buf) != nullptr) return platform::toSlash(buf);
  return ".";
}

Status secureStateDir(const std::string& dir) {
  return statedir_detail::secureStateDirAs(dir, ::geteuid());
}

// May trigger the first decision through criticalLogPath(), so it must not be called while the
// decision lock is held.
void logCritical(std::string_view msg) {
  logLine(msg);
  statedir_detail::appendCriticalLog(criticalLogPath(), msg);
}

}  // namespace zv
