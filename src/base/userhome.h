// Whose home folder the daemon works in.
//
// Run as the system service (root started by the service manager), the
// process's own home is root's. The work concerns the person at the machine
// (the AI tools' configuration and logs, the folders offered for projects,
// cloud folders), so userHomeDir picks, in this order: the owner home recorded
// when the service was installed (ZORVANE_OWNER_HOME in the unit's drop-in),
// the home of the person active on the first seat, else the process's own.
// A process that is not the service always answers its own home ("os").
//
// Sources: "recorded", "console", "system" (the service fell back to its own
// home) and "os" (not the service).
//
// Comparisons are case-sensitive and folders are "/"-joined: two folders that
// differ only in case are different folders here.
//
// Thread-safety: every function is safe from any thread.
// runningAsLocalSystem is decided once per process; userHomeDir logs a change
// of its answer once, under its own mutex.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv {

// The probes of pickUserHome; an absent (empty) probe counts as failing.
struct HomeProbes {
  std::function<Result<std::string>()> osHome;
  std::function<bool()> isLocalSystem;
  std::function<std::string()> recordedHome;
  std::function<Result<std::string>()> consoleProfile;
  std::function<bool(const std::string&)> isDir;
};

struct PickedHome {
  std::string folder;
  std::string source;  // "recorded", "console", "system" or "os"
};

PickedHome pickUserHome(const HomeProbes& probes);

// The person's home folder, with the real probes.
std::string userHomeDir();
// The same choice with its source word (logs nothing).
PickedHome userHomePicked();

// True when the path exists and is a folder.
bool homeIsDir(const std::string& path);

// The stand-in for the LocalSystem account: effective uid 0 and started by the
// service manager as our own unit. Decided once per process.
bool runningAsLocalSystem();

// "/run/systemd/seats/seat0": the seat file that names the active session's
// user (ACTIVE_UID=<uid>).
inline constexpr const char* kConsoleSeatFile = "/run/systemd/seats/seat0";

// The home of the active user of the console seat. Errors: "no such logon
// session" (no seat file, no active user, an unknown uid).
Result<std::string> consoleUserProfileDir(const std::string& seatFile = kConsoleSeatFile);

// The home of the account named by SUDO_USER (trimmed), "" when unset, root,
// unknown or not absolute. Lookups injected for tests.
std::string sudoUserHome(const std::function<std::string(const std::string&)>& getenv,
                         const std::function<std::string(const std::string&)>& homeOf);
std::string sudoUserHome();

// Removes every "--owner-home=" argument; returns the remaining list and the
// trimmed value of the last one ("" when there was none).
std::pair<std::vector<std::string>, std::string> takeOwnerHomeArg(
    const std::vector<std::string>& args);

// The environment variable through which the service learns its owner's home.
inline constexpr const char* kOwnerHomeEnv = "ZORVANE_OWNER_HOME";

}  // namespace zv
