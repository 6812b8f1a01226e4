// The daemon as a system service: the install-service, uninstall-service and
// stop commands.
//
// The service is the systemd unit "<brandSlug>.service" (platform::
// ServiceManager): ExecStart = this program with "start --service", run as
// root (the stand-in for the local system account), enabled for boot, no
// Restart= (a daemon that fails at boot is not restarted in a loop). The
// person's home is handed to the service as ZORVANE_OWNER_HOME in the unit's
// drop-in. Without root the commands ask for elevation with sudo on the same
// terminal and run again there; the asking command then exits 0.
//
// Everything the commands touch comes in a ServiceEnv, so tests give a unit
// folder, a fake systemctl, an elevation probe and an output sink.
//
// Thread-safety: the commands run on the command line's one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/service.h"

namespace zv::entry {

struct ServiceEnv {
  platform::ServiceManager manager;
  std::function<bool()> isElevated;
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> elevate;
  std::string executable;         // this program's path
  std::vector<std::string> args;  // the process's arguments after the program path
  std::function<std::string()> sudoHome;
  std::function<std::string()> userHome;
  std::function<void(std::string_view)> print;  // standard output
  std::function<void(std::string_view)> warn;   // a log line on standard error
  // The process id of a daemon running on this machine, 0 when none.
  std::function<int()> runningDaemonPid;
};

// The real environment: /etc/systemd/system, systemctl on PATH, sudo.
ServiceEnv defaultServiceEnv();

// The unit of this program (exposed for tests).
platform::ServiceSpec serviceSpec(const std::string& executable);

Status installService(const ServiceEnv& env, const std::string& ownerHome);
Status removeService(const ServiceEnv& env);
Status stopService(const ServiceEnv& env);
Status setServiceOwnerHome(const ServiceEnv& env, const std::string& home);
bool ensureElevated(const ServiceEnv& env);

int cmdInstallService(ServiceEnv env);
int cmdUninstallService(const ServiceEnv& env);
// Stops the service. Without an installed service the answer says so and how
// a daemon started in a terminal is stopped (Ctrl-C there, or SIGTERM to its
// process), exit 1.
int cmdStopService(const ServiceEnv& env);
// The lines after "service not installed" (the pid when one is known).
std::string terminalDaemonStopHint(int pid);

// The command-table shapes.
int cmdInstallServiceWord(std::string_view word, const std::vector<std::string>& args);
int cmdUninstallServiceWord(std::string_view word, const std::vector<std::string>& args);
int cmdStopServiceWord(std::string_view word, const std::vector<std::string>& args);

}  // namespace zv::entry
