#include "entry/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/state_env.h"
#include "platform/process.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using zv::testing::slurp;
using zv::testing::TempDir;

// A unit folder and a stand-in systemctl that logs its arguments, notes
// whether the drop-in exists when "start" comes, and fails a verb on demand.
struct Fixture {
  TempDir units, bin;
  std::string out, warned;
  std::vector<std::vector<std::string>> elevations;
  bool elevated = true;

  Fixture() {
    std::ofstream(bin.sub("systemctl"))
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "extra=''\n"
           "if [ \"$1\" = start ] && [ -f '"
        << units.path()
        << "/zorvane.service.d/environment.conf' ]; then extra=' (with drop-in)'; fi\n"
           "echo \"$*$extra\" >> \"$d/log\"\n"
           "if [ -f \"$d/fail-$1\" ]; then echo \"Failed to $1: denied\" >&2; exit 1; fi\n"
           "exit 0\n";
    ::chmod(bin.sub("systemctl").c_str(), 0755);
  }
  ServiceEnv env(std::vector<std::string> args = {"install-service"}) {
    ServiceEnv e{platform::ServiceManager(units.path(), bin.sub("systemctl"))};
    e.isElevated = [this] { return elevated; };
    e.elevate = [this](const std::string& exe, const std::vector<std::string>& a) {
      std::vector<std::string> all{exe};
      all.insert(all.end(), a.begin(), a.end());
      elevations.push_back(all);
      return Status::ok();
    };
    e.executable = "/opt/zv/zorvane";
    e.args = std::move(args);
    e.sudoHome = [] { return std::string(); };
    e.userHome = [] { return std::string("/home/ann"); };
    e.print = [this](std::string_view s) { out += s; };
    e.warn = [this](std::string_view s) { warned += s; };
    return e;
  }
  std::string log() const { return slurp(bin.sub("log")); }
  std::string unit() const { return units.sub("zorvane.service"); }
  std::string dropIn() const { return units.sub("zorvane.service.d/environment.conf"); }
};

TEST(ServiceCommands, InstallTwiceUninstallStop) {
  Fixture f;
  EXPECT_EQ(cmdInstallService(f.env({"install-service", "--owner-home=/home/a b%$\"q"})), 0);
  EXPECT_EQ(f.out, "Service 'zorvane' installed and started (auto-start at boot).\n");
  EXPECT_EQ(f.log(),
            "daemon-reload\nenable zorvane.service\ndaemon-reload\n"
            "start zorvane.service (with drop-in)\n");
  std::string unit = slurp(f.unit());
  EXPECT_NE(unit.find("ExecStart=/opt/zv/zorvane start --service\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("Restart="), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Zorvane - "), std::string::npos);
  EXPECT_NE(slurp(f.dropIn()).find("ZORVANE_OWNER_HOME="), std::string::npos);

  // Where systemd is installed, unit and drop-in must pass its own check.
  if (fs::exists("/usr/bin/systemd-analyze")) {
    platform::ProcessSpec v;
    v.argv = {"/usr/bin/systemd-analyze", "verify", "--man=no", f.unit()};
    auto r = platform::runProcess(v);
    ASSERT_TRUE(r.isOk());
    // ExecStart names a program that does not exist here; nothing else may be wrong.
    EXPECT_EQ(r->err.find("Invalid"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("Unknown"), std::string::npos) << r->err;
  }

  // A second install replaces the first; a home with a line break cannot be
  // recorded, so it warns and leaves no drop-in of the first install behind.
  ::unlink(f.bin.sub("log").c_str());
  f.out.clear();
  EXPECT_EQ(cmdInstallService(f.env({"install-service", "--owner-home=/home/x\ny"})), 0);
  EXPECT_NE(f.warned.find("could not record the owner's home for the service ("),
            std::string::npos);
  EXPECT_NE(f.warned.find(") - the console user's profile will be used"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.dropIn()));
  std::string log = f.log();
  EXPECT_EQ(log.rfind("stop zorvane.service", 0), 0u) << log;
  EXPECT_NE(log.find("disable zorvane.service"), std::string::npos) << log;
  EXPECT_NE(log.find("start zorvane.service\n"), std::string::npos) << log;

  f.out.clear();
  EXPECT_EQ(cmdStopService(f.env()), 0);
  EXPECT_EQ(f.out, "Service 'zorvane' stopped.\n");
  f.out.clear();
  EXPECT_EQ(cmdUninstallService(f.env()), 0);
  EXPECT_EQ(f.out, "Service 'zorvane' stopped and removed.\n");
  EXPECT_FALSE(fs::exists(f.unit()));

  f.out.clear();
  EXPECT_EQ(cmdStopService(f.env()), 1);
  EXPECT_EQ(f.out, "stop failed: service not installed\n" + terminalDaemonStopHint(0));
  EXPECT_NE(f.out.find("Ctrl-C"), std::string::npos);
  EXPECT_NE(f.out.find("(kill <pid>)"), std::string::npos);
  f.out.clear();
  ServiceEnv running = f.env();
  running.runningDaemonPid = [] { return 4242; };
  EXPECT_EQ(cmdStopService(running), 1);
  EXPECT_NE(f.out.find("(kill 4242)"), std::string::npos) << f.out;
  f.out.clear();
  EXPECT_EQ(cmdUninstallService(f.env()), 1);
  EXPECT_EQ(f.out, "uninstall-service failed: service not installed\n");
}

TEST(ServiceCommands, FailingStartFailsTheInstall) {
  Fixture f;
  std::ofstream(f.bin.sub("fail-start")) << "";
  EXPECT_EQ(cmdInstallService(f.env()), 1);
  EXPECT_EQ(f.out, "install-service failed: systemctl start: Failed to start: denied\n");
}

TEST(ServiceCommands, ElevationCarriesTheAskingHome) {
  Fixture f;
  f.elevated = false;
  EXPECT_EQ(cmdInstallService(f.env({"install-service"})), 0);
  EXPECT_EQ(f.out, "Administrator/root required - requesting elevation...\n");
  ASSERT_EQ(f.elevations.size(), 1u);
  EXPECT_EQ(f.elevations[0], (std::vector<std::string>{"/opt/zv/zorvane", "install-service",
                                                       "--owner-home=/home/ann"}));
  EXPECT_FALSE(fs::exists(f.unit()));  // only the elevated copy installs

  // A refused elevation: the two lines, exit 0, nothing installed.
  Fixture g;
  g.elevated = false;
  ServiceEnv e = g.env({"uninstall-service"});
  e.elevate = [](const std::string&, const std::vector<std::string>&) {
    return Status::error("elevation refused");
  };
  EXPECT_EQ(cmdUninstallService(e), 0);
  EXPECT_EQ(g.out,
            "Administrator/root required - requesting elevation...\n"
            "Elevation failed: elevation refused\n"
            "Re-run this command as administrator (Windows) or with sudo (Linux).\n");
}

}  // namespace
}  // namespace zv::entry
