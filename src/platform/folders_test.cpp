/*
 * Checks the folder lookups by setting variables for the length of a scope and comparing whole
 * strings, so the scratch path itself must already be in clean form. The launcher cases build
 * small folder trees with and without a front file. The passwd and executable tests depend on the
 * real account and on the name of the test binary.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/tempdir.h"

namespace zv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Folders, MachineDataRoot) {
  {
    ScopedEnv e("ProgramData", std::nullopt);
    EXPECT_EQ(machineDataRoot(), "/var/lib");
  }
  {
    // A variable set to nothing must lead to the same default as one that is not set.
    ScopedEnv e("ProgramData", "");
    EXPECT_EQ(machineDataRoot(), "/var/lib");
  }
  TempDir t;
  ScopedEnv e("ProgramData", t.path() + "/pd/");
  EXPECT_EQ(machineDataRoot(), t.path() + "/pd");
}

TEST(Folders, XdgRootsFollowVariablesElseHome) {
  TempDir t;
  // HOME holds for all the blocks below, which vary only the XDG variables. The folder is never
  // created: the lookups work on the text alone.
  ScopedEnv home("HOME", t.path() + "/home/me/");
  {
    ScopedEnv s("XDG_STATE_HOME", std::nullopt);
    ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(homeDir(), t.path() + "/home/me");
    EXPECT_EQ(userStateRoot(), t.path() + "/home/me/.local/state");
    EXPECT_EQ(userConfigRoot(), t.path() + "/home/me/.config");
  }
  {
    ScopedEnv s("XDG_STATE_HOME", t.path() + "/state");
    // An absolute value is taken as the folder itself, with no ".config" added, and both trailing
    // slashes go.
    ScopedEnv c("XDG_CONFIG_HOME", t.path() + "/cfg//");
    EXPECT_EQ(userStateRoot(), t.path() + "/state");
    EXPECT_EQ(userConfigRoot(), t.path() + "/cfg");
  }
  {
    // A relative XDG value is ignored, as the base-directory rules ask.
    ScopedEnv s("XDG_STATE_HOME", "rel/state");
    EXPECT_EQ(userStateRoot(), t.path() + "/home/me/.local/state");
  }
}

TEST(Folders, HomeFallsBackToPasswd) {
  ScopedEnv home("HOME", std::nullopt);
  std::string h = homeDir();
  EXPECT_FALSE(h.empty());
  // The left side finds the entry by uid, the right side by name, so the account running the test
  // needs a passwd entry with a home folder.
  EXPECT_EQ(h, homeDirOf(currentUserName()));
  EXPECT_EQ(homeDirOf("no-such-account-zv"), "");
}

TEST(Folders, ExecutablePath) {
  std::string p = executablePath();
  ASSERT_FALSE(p.empty());
  // The binary's name is spelled out here and in the next check, so renaming the test target means
  // changing both.
  EXPECT_EQ(p.substr(p.rfind('/') + 1), "platform_test");
  EXPECT_EQ(executableDir() + "/platform_test", p);
  EXPECT_EQ(::access(p.c_str(), X_OK), 0);
}

TEST(Folders, LauncherPathIsTheFrontBesideTheFullProgram) {
  TempDir t;
  ::mkdir(t.sub("two").c_str(), 0755);
  std::ofstream(t.sub("two/front")) << "x";
  // The cases would pass without this file: launcherPathFor() takes the full program's name from
  // the string and looks on disk for the front only.
  std::ofstream(t.sub("two/full")) << "x";
  ::mkdir(t.sub("dir").c_str(), 0755);
  ::mkdir(t.sub("dir/front").c_str(), 0755);
  struct Case {
    std::string exe, want;
  };
  const std::vector<Case> cases = {
      {t.sub("two/full"), t.sub("two/front")},     // the front beside the full program
      {t.sub("two/front"), t.sub("two/front")},    // the front itself
      {t.sub("one/full"), t.sub("one/full")},      // no front beside it
      {t.sub("dir/full"), t.sub("dir/full")},      // a folder of that name is no program
      {t.sub("two/fuller"), t.sub("two/fuller")},  // another program
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcherPathFor(c.exe, "full", "front"), c.want) << c.exe;
  // This test binary is no full program: its own path.
  EXPECT_EQ(launcherPath("full", "front"), executablePath());
}

}  // namespace
}  // namespace zv::platform
