/*
 * Tests the choice of home folder mostly through injected probes and lookups, so the order of
 * candidates can be checked without the machine's real accounts. One test runs the real probes
 * under a changed environment, and another reads seat files written to a temporary folder.
 */
#include "base/userhome.h"

#include <gtest/gtest.h>

#include "base/testing/state_env.h"

namespace zv {
namespace {

using zv::testing::TempDir;

// One row: what the probes answer, then the folder and source expected. An empty isDir leaves out
// the folder check.
struct HomeCase {
  const char* name;
  bool system;
  std::string recorded;
  Result<std::string> console;
  std::function<bool(const std::string&)> isDir;
  std::string folder, source;
};

TEST(PickUserHome, Table) {
  // Treats every path but one as an existing folder, so no row depends on the disk.
  auto exists = [](const std::string& p) { return p != "/home/gone"; };
  auto noConsole = Result<std::string>(Status::error("no such logon session"));
  std::vector<HomeCase> cases = {
      {"not the service: own home even with a recorded one", false, "/home/ann",
       Result<std::string>(std::string("/home/bob")), exists, "/root", "os"},
      {"recorded home wins", true, " /home/ann/ ", Result<std::string>(std::string("/home/bob")),
       exists, "/home/ann", "recorded"},
      {"recorded equal to the own home is refused", true, "/root",
       Result<std::string>(std::string("/home/bob")), exists, "/home/bob", "console"},
      {"case differs: a different folder here", true, "/ROOT", noConsole, {}, "/ROOT", "recorded"},
      {"recorded home gone: console", true, "/home/gone",
       Result<std::string>(std::string("/home/bob")), exists, "/home/bob", "console"},
      {"recorded gone, no console: system", true, "/home/gone", noConsole, exists, "/root",
       "system"},
      {"relative recorded never used", true, "home/ann", noConsole, {}, "/root", "system"},
  };
  for (const HomeCase& c : cases) {
    HomeProbes p;
    // The own home is /root in every row, which is why a recorded "/root" is refused while "/ROOT"
    // is taken.
    p.osHome = [] { return Result<std::string>(std::string("/root")); };
    p.isLocalSystem = [&] { return c.system; };
    p.recordedHome = [&] { return c.recorded; };
    p.consoleProfile = [&] { return c.console; };
    p.isDir = c.isDir;
    PickedHome h = pickUserHome(p);
    EXPECT_EQ(h.folder, c.folder) << c.name;
    EXPECT_EQ(h.source, c.source) << c.name;
  }
}

TEST(PickUserHome, ProcessIsNotTheServiceAccount) {
  // Tests run as an ordinary process (root in CI, but not started by the
  // service manager): the home is the process's own, whatever is recorded.
  testing::ScopedEnv rec(kOwnerHomeEnv, std::string("/tmp"));
  testing::ScopedEnv home("HOME", std::string("/home/tester"));
  EXPECT_FALSE(runningAsLocalSystem());
  // The recorded /tmp is ignored because the pick ends at "os" before that probe is called.
  EXPECT_EQ(userHomeDir(), "/home/tester");
}

TEST(OwnerHomeArgs, TakeAndSudo) {
  // The flag appears twice with another argument between: both are removed, the rest keep their
  // order, and the last value wins after trimming.
  auto [rest, v] =
      takeOwnerHomeArg({"install-service", "--owner-home=/home/a", "-x", "--owner-home= /home/b "});
  EXPECT_EQ(rest, (std::vector<std::string>{"install-service", "-x"}));
  EXPECT_EQ(v, "/home/b");
  EXPECT_EQ(takeOwnerHomeArg({"a"}).second, "");

  auto env = [](std::string who) {
    return [who](const std::string& k) { return k == "SUDO_USER" ? who : std::string(); };
  };
  // The account "rel" gets a relative home, which must be turned down; other names get one under
  // /home.
  auto homeOf = [](const std::string& u) { return u == "rel" ? std::string("x/y") : "/home/" + u; };
  EXPECT_EQ(sudoUserHome(env(" ann "), homeOf), "/home/ann");
  EXPECT_EQ(sudoUserHome(env("root"), homeOf), "");
  EXPECT_EQ(sudoUserHome(env(""), homeOf), "");
  EXPECT_EQ(sudoUserHome(env("rel"), homeOf), "");
}

TEST(ConsoleProfile, SeatFile) {
  TempDir d;
  std::string seat = d.sub("seat0");
  EXPECT_EQ(consoleUserProfileDir(seat).message(), "no such logon session");
  { std::ofstream(seat) << "# seat\nACTIVE=c1\nACTIVE_UID=0\nACTIVE_GID=0\n"; }
  // The stream above is a temporary, so the file is flushed and closed before this read. The "#
  // seat" and "ACTIVE=c1" lines lack the prefix and are passed over; uid 0 then leads to /root.
  auto h = consoleUserProfileDir(seat);
  ASSERT_TRUE(h.isOk()) << h.message();
  EXPECT_EQ(h.value(), "/root");
  { std::ofstream(seat) << "ACTIVE=c1\n"; }
  // Opening the stream again truncated the file, so no ACTIVE_UID line is left and the error
  // matches that of a missing file.
  EXPECT_EQ(consoleUserProfileDir(seat).message(), "no such logon session");
}

}  // namespace
}  // namespace zv
