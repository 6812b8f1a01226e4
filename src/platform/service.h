// The system service manager: the stand-in for the Windows service control
// manager, as systemd system units driven through `systemctl`.
//
// A service is the unit file "<unitDir>/<name>.service" (default unitDir
// "/etc/systemd/system") written by install(); its environment entries live in
// the drop-in "<unitDir>/<name>.service.d/environment.conf" (the stand-in for
// the service's registry "Environment" value). Every manager operation runs
// `systemctl` found on PATH (or the path given), with a 30 s time limit;
// a failing systemctl gives "systemctl <verb>: <its output>".
//
// Started by the service manager (startedByServiceManager): systemd sets
// INVOCATION_ID in the environment of every process it starts for a unit and
// puts it in the unit's control group. The process counts as started by the
// service manager when INVOCATION_ID is set and non-empty AND the last
// element of its cgroup-v2 path (/proc/self/cgroup, line "0::<path>") is
// "<unitName>.service" (any "*.service" when unitName is empty). A program
// started from a terminal that inherited INVOCATION_ID is not in such a group,
// so it does not count. A stop request of the service manager arrives as
// SIGTERM (handled by the daemon's signal handling, not here).
//
// Thread-safety: ServiceManager is immutable after construction; its calls
// may run from any thread (concurrent calls on one unit race as systemctl
// itself does).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::platform {

struct ServiceSpec {
  std::string name;               // unit name without ".service", e.g. "zorvane"
  std::string description;        // one line
  std::string executable;         // absolute path of the program
  std::vector<std::string> args;  // e.g. {"start", "--service"}
  // Environment entries written into the unit's drop-in.
  std::vector<std::pair<std::string, std::string>> env;
  // Restart=on-failure when true (the service manager's recovery).
  bool restartOnFailure = true;
};

class ServiceManager {
 public:
  explicit ServiceManager(std::string unitDir = "/etc/systemd/system",
                          std::string systemctl = "systemctl");

  // True when the unit file exists.
  bool exists(const std::string& name) const;
  // Replaces any existing unit of that name (stop, remove), writes the unit
  // file (and environment drop-in), reloads systemd, enables the unit for
  // boot; does not start it.
  zv::Status install(const ServiceSpec& spec) const;
  // Writes the environment drop-in of an installed unit and reloads systemd.
  // Refuses keys that are not [A-Za-z_][A-Za-z0-9_]* and values holding a
  // line break.
  zv::Status setEnvironment(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& env) const;
  zv::Status start(const std::string& name) const;
  // Errors "service not installed" when the unit file is missing.
  zv::Status stop(const std::string& name) const;
  // Stops and disables the unit, deletes the unit file and its drop-in,
  // reloads systemd. "service not installed" when missing.
  zv::Status remove(const std::string& name) const;
  // `systemctl is-active`: true for "active"; false otherwise.
  Result<bool> isActive(const std::string& name) const;

  // The unit file text install() writes (exposed for tests).
  static Result<std::string> unitText(const ServiceSpec& spec);
  std::string unitPath(const std::string& name) const;

 private:
  Result<std::string> systemctl(const std::vector<std::string>& args) const;
  std::string unitDir_;
  std::string systemctl_;
};

// See the header comment for the rule.
bool startedByServiceManager(std::string_view unitName = {});
// The rule on given inputs: INVOCATION_ID value and /proc/self/cgroup text.
bool startedByServiceManagerFrom(std::string_view invocationId, std::string_view cgroupText,
                                 std::string_view unitName);

// True when the process runs as root (effective uid 0): the stand-in for
// membership of the administrators group.
bool isElevated();

// Runs the program again as root on the same terminal and waits for it: first
// `sudo -v` (a refusal gives "elevation refused"), then
// `sudo -- <executable> <args...>`; the elevated copy prints its own result,
// and its exit code is not an error here. "sudo not found" when missing.
zv::Status elevate(const std::string& executable, const std::vector<std::string>& args);

}  // namespace zv::platform
