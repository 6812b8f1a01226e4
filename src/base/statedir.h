// The state folder: the one folder where the daemon keeps what belongs to the
// machine rather than to a project (configuration, instance lock, logs,
// credentials, small JSON files of many features), and the serious-error log.
//
// Candidates, in order (decided once per process, then constant; the decision
// is kept in the machine state, base/machinestate.h, so a test that installs
// its own decides again):
//   1. machine-wide: $ProgramData (when set and not empty) else /var/lib,
//      joined with the brand name ("Zorvane");
//   2. per-user: $XDG_STATE_HOME (default ~/.local/state) joined with the
//      brand slug ("zorvane");
//   3. the executable's folder as it is (not created, not secured), or ".".
// A candidate is used when it can be created (mode 0700, missing parents too)
// and secured: owned by the current user (root only when we run as root), mode
// 0700, writable. Only candidates 1 and 2 are secured; when the state folder
// ends up at candidate 3, the console stream and the serious-error log say so
// and stateDirSecured() is false — features that store credentials must then
// refuse to store them.
//
// Thread-safety: all functions are safe from any thread. The first stateDir()
// call decides under a once-only guard; parallel first callers wait for it.
// logCritical appends under one process-wide lock.
#pragma once

#include <fmt/core.h>

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zv {

// The state folder path ("/" separators, no trailing "/").
std::string stateDir();
// True when the state folder is one of the secured candidates.
bool stateDirSecured();
// The state folder joined with the name, after a one-time copy (mode 0600) of
// a legacy file of that name beside the executable. Never fails.
std::string stateFile(std::string_view name);
// "<state folder>/zorvane-error.log".
std::string criticalLogPath();
// The program's own folder: $XDG_CONFIG_HOME (default ~/.config) joined with
// the brand slug; else the executable's folder; else the working folder.
// Neither created nor secured.
std::string zorvaneSelfDir();

// Checks (and makes) a folder fit to hold credentials; an error says why not.
Status secureStateDir(const std::string& dir);

// Writes "[zorvane] <msg>" to the log and appends "<RFC 3339 time> <msg>" to
// the serious-error log (mode 0600; emptied first when larger than 1 MiB).
// Never fails.
void logCritical(std::string_view msg);
template <class... Args>
void logCriticalf(fmt::format_string<Args...> f, Args&&... args) {
  logCritical(fmt::format(f, std::forward<Args>(args)...));
}

// The pieces above with their inputs given, for tests and for callers that
// work on another folder.
namespace statedir_detail {
inline constexpr uint64_t kCriticalLogLimit = 1048576;
struct Decision {
  std::string dir;
  bool secured = false;
  std::string notice;  // what was told on the console ("" when nothing)
};
// mkdir -p: every missing folder is created with the given mode.
Status makeDirs(const std::string& dir, unsigned mode);
// Decides the state folder for a process whose effective user is euid.
Decision decideStateDir(uid_t euid);
Status secureStateDirAs(const std::string& dir, uid_t euid);
// stateFile with the state folder and the legacy folder given ("" legacy dir:
// no legacy copy).
std::string stateFileIn(const std::string& dir, const std::string& legacyDir,
                        std::string_view name);
// Appends one line to the given serious-error log (the file part of logCritical).
void appendCriticalLog(const std::string& path, std::string_view msg);
}  // namespace statedir_detail

}  // namespace zv
