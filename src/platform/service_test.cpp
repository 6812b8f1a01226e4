#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A stand-in systemctl placed first on PATH: it appends its arguments to a
// log, keeps "active" state per unit in files, and fails on demand.
class FakeSystemctl {
 public:
  FakeSystemctl()
      : path_(dir_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        env_("PATH", path_) {
    testing::writeFile(
        dir_.sub("systemctl"),
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "echo \"$*\" >> \"$d/log\"\n"
        "if [ -f \"$d/fail-$1\" ]; then echo \"Failed to $1: denied\" >&2; exit 1; fi\n"
        "case \"$1\" in\n"
        "  start) touch \"$d/active-$2\" ;;\n"
        "  stop) rm -f \"$d/active-$2\" ;;\n"
        "  is-active) if [ -f \"$d/active-$2\" ]; then echo active; exit 0; fi;"
        " echo inactive; exit 3 ;;\n"
        "esac\n"
        "exit 0\n",
        0755);
  }
  std::string log() const { return testing::readFile(dir_.sub("log")); }
  void clearLog() const { ::unlink(dir_.sub("log").c_str()); }
  void failVerb(const std::string& verb) const { testing::writeFile(dir_.sub("fail-" + verb), ""); }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

ServiceSpec zvSpec() {
  ServiceSpec s;
  s.name = "zvtest";
  s.description = "Zv test - 100% local. MCP + HTTP API on port 8766.";
  s.executable = "/opt/zv tools/zorvane";
  s.args = {"start", "--service"};
  s.env = {{"ZORVANE_OWNER_HOME", "/home/a \"b\""}};
  return s;
}

TEST(Service, UnitText) {
  auto t = ServiceManager::unitText(zvSpec());
  ASSERT_TRUE(t.isOk()) << t.message();
  EXPECT_NE(t->find("Description=Zv test - 100%% local. MCP + HTTP API on port 8766.\n"),
            std::string::npos)
      << *t;
  EXPECT_NE(t->find("ExecStart=\"/opt/zv tools/zorvane\" start --service\n"), std::string::npos)
      << *t;
  EXPECT_NE(t->find("WantedBy=multi-user.target"), std::string::npos);

  ServiceSpec odd = zvSpec();
  odd.args = {"a$b", "50%", "q\"uote"};
  t = ServiceManager::unitText(odd);
  ASSERT_TRUE(t.isOk());
  EXPECT_NE(t->find(R"( "a$$b" "50%%" "q\"uote")"), std::string::npos) << *t;

  ServiceSpec bad = zvSpec();
  bad.executable = "zorvane";
  EXPECT_FALSE(ServiceManager::unitText(bad).isOk());
  bad = zvSpec();
  bad.name = "../evil";
  EXPECT_FALSE(ServiceManager::unitText(bad).isOk());
  bad = zvSpec();
  bad.args = {"x\nExecStartPre=/bin/rm"};
  EXPECT_FALSE(ServiceManager::unitText(bad).isOk());
}

TEST(Service, LifecycleThroughSystemctl) {
  FakeSystemctl fake;
  TempDir units;
  ServiceManager sm(units.path());
  EXPECT_FALSE(sm.exists("zvtest"));
  EXPECT_EQ(sm.stop("zvtest").message(), "service not installed");
  EXPECT_EQ(sm.remove("zvtest").message(), "service not installed");

  ASSERT_TRUE(sm.install(zvSpec()).isOk());
  EXPECT_TRUE(sm.exists("zvtest"));
  EXPECT_EQ(fake.log(), "daemon-reload\nenable zvtest.service\n");
  std::string drop = testing::readFile(units.sub("zvtest.service.d/environment.conf"));
  EXPECT_EQ(drop, "[Service]\nEnvironment=\"ZORVANE_OWNER_HOME=/home/a \\\"b\\\"\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(sm.unitPath("zvtest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  fake.clearLog();
  ASSERT_TRUE(sm.start("zvtest").isOk());
  EXPECT_EQ(sm.isActive("zvtest").valueOr(false), true);
  ASSERT_TRUE(sm.stop("zvtest").isOk());
  EXPECT_EQ(sm.isActive("zvtest").valueOr(true), false);
  EXPECT_EQ(fake.log(),
            "start zvtest.service\nis-active zvtest.service\nstop zvtest.service\n"
            "is-active zvtest.service\n");

  // Installing again replaces the registration.
  fake.clearLog();
  ASSERT_TRUE(sm.install(zvSpec()).isOk());
  EXPECT_EQ(fake.log(),
            "stop zvtest.service\ndisable zvtest.service\ndaemon-reload\nenable zvtest.service\n");

  ASSERT_TRUE(sm.setEnvironment("zvtest", {{"ZORVANE_OWNER_HOME", "/home/b"}}).isOk());
  EXPECT_EQ(testing::readFile(units.sub("zvtest.service.d/environment.conf")),
            "[Service]\nEnvironment=\"ZORVANE_OWNER_HOME=/home/b\"\n");
  EXPECT_FALSE(sm.setEnvironment("zvtest", {{"BAD KEY", "x"}}).isOk());
  EXPECT_FALSE(sm.setEnvironment("zvtest", {{"K", "a\nb"}}).isOk());
  EXPECT_FALSE(sm.setEnvironment("other", {{"K", "v"}}).isOk());

  ASSERT_TRUE(sm.remove("zvtest").isOk());
  EXPECT_FALSE(sm.exists("zvtest"));
  EXPECT_NE(::access(units.sub("zvtest.service.d").c_str(), F_OK), 0);
}

TEST(Service, SystemctlFailureCarriesItsMessage) {
  FakeSystemctl fake;
  TempDir units;
  ServiceManager sm(units.path());
  ASSERT_TRUE(sm.install(zvSpec()).isOk());
  fake.failVerb("start");
  auto st = sm.start("zvtest");
  EXPECT_EQ(st.message(), "systemctl start: Failed to start: denied");

  ServiceManager missing(units.path(), "/nonexistent/systemctl");
  EXPECT_NE(missing.start("zvtest").message().find("systemctl start: start /nonexistent"),
            std::string::npos);
}

TEST(Service, StartedByServiceManagerRule) {
  struct Case {
    const char* inv;
    const char* cgroup;
    const char* unit;
    bool want;
  };
  const Case cases[] = {
      {"abc", "0::/system.slice/zorvane.service\n", "zorvane", true},
      {"abc", "0::/system.slice/zorvane.service\n", "", true},
      {"", "0::/system.slice/zorvane.service\n", "zorvane", false},
      {"abc", "0::/system.slice/other.service\n", "zorvane", false},
      {"abc", "0::/user.slice/user-1000.slice/session-2.scope\n", "", false},
      {"abc", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-1.scope\n", "",
       false},
      {"abc", "12:pids:/x\n1:name=systemd:/system.slice/zorvane.service\n", "zorvane", true},
      {"abc", "", "zorvane", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startedByServiceManagerFrom(c.inv, c.cgroup, c.unit), c.want)
        << c.inv << " | " << c.cgroup << " | " << c.unit;
  {
    ScopedEnv e("INVOCATION_ID", std::nullopt);
    EXPECT_FALSE(startedByServiceManager("zorvane"));
  }
}

TEST(Service, Elevation) {
  EXPECT_EQ(isElevated(), ::geteuid() == 0);
  ScopedEnv e("PATH", "/nonexistent");
  EXPECT_EQ(elevate("/bin/true", {}).message(), "sudo not found");
}

}  // namespace
}  // namespace zv::platform
