#include "entry/service.h"

#include <cstdio>

#include "base/brand.h"
#include "base/log.h"
#include "base/text.h"
#include "base/userhome.h"
#include "entry/instancelock.h"
#include "entry/process_state.h"
#include "platform/folders.h"

namespace zv::entry {
namespace {

std::string serviceName() {
  return std::string(brand::kSlug);
}

void printOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

platform::ServiceSpec serviceSpec(const std::string& executable) {
  platform::ServiceSpec s;
  s.name = serviceName();
  s.description = std::string(brand::kName) +
                  " - local code index, project memory and coordination for AI coding agents."
                  " MCP + HTTP API on port 8766.";
  s.executable = executable;
  s.args = {"start", "--service"};
  s.restartOnFailure = false;
  return s;
}

ServiceEnv defaultServiceEnv() {
  ServiceEnv e;
  e.isElevated = platform::isElevated;
  e.elevate = platform::elevate;
  // The unit starts the front program, which hands "start" to the full one.
  e.executable = platform::launcherPath(brand::kFullBinary, brand::kBinary);
  std::vector<std::string> all = programArgs();
  if (!all.empty()) e.args.assign(all.begin() + 1, all.end());
  e.sudoHome = [] { return sudoUserHome(); };
  e.userHome = userHomeDir;
  e.print = printOut;
  e.warn = [](std::string_view s) { logLine(s); };
  e.runningDaemonPid = [] {
    InstanceInfo info = readInstanceInfo();
    return info.valid ? info.pid : 0;
  };
  return e;
}

Status setServiceOwnerHome(const ServiceEnv& env, const std::string& home) {
  std::string h(trimSpace(home));
  if (h.empty()) return Status::error("no home to record");
  return env.manager.setEnvironment(serviceName(), {{kOwnerHomeEnv, h}});
}

Status installService(const ServiceEnv& env, const std::string& ownerHome) {
  if (env.executable.empty()) return Status::error("cannot find the program's own path");
  ZV_RETURN_IF_ERROR(env.manager.install(serviceSpec(env.executable)));
  if (Status st = setServiceOwnerHome(env, ownerHome); !st.isOk() && env.warn) {
    env.warn("could not record the owner's home for the service (" + st.message() +
             ") - the console user's profile will be used");
  }
  return env.manager.start(serviceName());
}

Status removeService(const ServiceEnv& env) {
  return env.manager.remove(serviceName());
}

Status stopService(const ServiceEnv& env) {
  return env.manager.stop(serviceName());
}

bool ensureElevated(const ServiceEnv& env) {
  if (env.isElevated && env.isElevated()) return true;
  env.print("Administrator/root required - requesting elevation...\n");
  Status st =
      env.elevate ? env.elevate(env.executable, env.args) : Status::error("elevation unavailable");
  if (st.isOk()) return false;
  env.print("Elevation failed: " + st.message() + "\n");
  env.print("Re-run this command as administrator (Windows) or with sudo (Linux).\n");
  return false;
}

int cmdInstallService(ServiceEnv env) {
  auto [rest, home] = takeOwnerHomeArg(env.args);
  env.args = std::move(rest);
  if (home.empty() && env.sudoHome) home = env.sudoHome();
  if (home.empty() && env.userHome) home = env.userHome();
  bool elevated = env.isElevated && env.isElevated();
  if (!elevated && !home.empty()) env.args.push_back("--owner-home=" + home);
  if (!ensureElevated(env)) return 0;
  if (Status st = installService(env, home); !st.isOk()) {
    env.print("install-service failed: " + st.message() + "\n");
    return 1;
  }
  env.print("Service '" + serviceName() + "' installed and started (auto-start at boot).\n");
  return 0;
}

int cmdUninstallService(const ServiceEnv& env) {
  if (!ensureElevated(env)) return 0;
  if (Status st = removeService(env); !st.isOk()) {
    env.print("uninstall-service failed: " + st.message() + "\n");
    return 1;
  }
  env.print("Service '" + serviceName() + "' stopped and removed.\n");
  return 0;
}

std::string terminalDaemonStopHint(int pid) {
  const std::string bin(brand::kBinary);
  std::string out = "'" + bin +
                    " stop' stops the installed service only. A daemon started in a "
                    "terminal with '" +
                    bin +
                    " start' stops with Ctrl-C in that terminal, or "
                    "with SIGTERM to its process (";
  out += pid > 0 ? "kill " + std::to_string(pid) : std::string("kill <pid>");
  out += ").\n";
  return out;
}

int cmdStopService(const ServiceEnv& env) {
  auto notInstalled = [&](const Status& st) {
    env.print("stop failed: " + st.message() + "\n");
    env.print(terminalDaemonStopHint(env.runningDaemonPid ? env.runningDaemonPid() : 0));
    return 1;
  };
  if (!ensureElevated(env)) return 0;
  if (Status st = stopService(env); !st.isOk()) {
    if (st.isNotFound()) return notInstalled(st);
    env.print("stop failed: " + st.message() + "\n");
    return 1;
  }
  env.print("Service '" + serviceName() + "' stopped.\n");
  return 0;
}

int cmdInstallServiceWord(std::string_view, const std::vector<std::string>&) {
  return cmdInstallService(defaultServiceEnv());
}
int cmdUninstallServiceWord(std::string_view, const std::vector<std::string>&) {
  return cmdUninstallService(defaultServiceEnv());
}
int cmdStopServiceWord(std::string_view, const std::vector<std::string>&) {
  return cmdStopService(defaultServiceEnv());
}

}  // namespace zv::entry
