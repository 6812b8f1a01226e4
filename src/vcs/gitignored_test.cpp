/*
 * Feeds hand-made bytes to the parser of git's ignored paths, with and without a git folder
 * setting, and checks that a plain folder gives the unknown answer.
 */
#include "vcs/gitignored.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

using testing::writeFile;

TEST(ParseGitIgnored, SplitsAtNulMarksFoldersAndAddsTheGitFolder) {
  zv::testing::TempDir t;
  const std::string root = t.path();
  // The explicit 38 keeps the NULs in the string; the empty entry and the lone "/" must vanish.
  const std::string out("a.log\0build/\0\0with blank.log\0\"q.log\0/\0", 38);
  GitIgnored g = parseGitIgnored(root, out);
  EXPECT_TRUE(g.known);
  EXPECT_EQ(g.files, (std::unordered_set<std::string>{"a.log", "with blank.log", "\"q.log"}));
  EXPECT_EQ(g.folders, (std::unordered_set<std::string>{"build"}));

  writeFile(settingsPath(root), nlohmann::json{{"git_dir", "app"}}.dump());
  // "x/y.o" becomes "app/x/y.o" now that the setting puts the git folder at app.
  g = parseGitIgnored(root, std::string("x/y.o\0out/\0\"z\0", 14));
  EXPECT_EQ(g.files, (std::unordered_set<std::string>{"app/x/y.o", "app/\"z"}));
  EXPECT_EQ(g.folders, (std::unordered_set<std::string>{"app/out"}));
}

TEST(GitIgnoredPaths, UnknownOutsideARepository) {
  zv::testing::TempDir t;
  GitIgnored g = gitIgnoredPaths(t.path());
  EXPECT_FALSE(g.known);
  EXPECT_TRUE(g.files.empty() && g.folders.empty());
}

}  // namespace
}  // namespace zv::vcs
