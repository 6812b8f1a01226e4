/*
 * Tests the chain from the stored git folder text to its use: cleaning it, checking it on disk,
 * resolving the folder git runs in, converting paths and caching the raw value. The tests work on
 * real folders and repositories in a temporary directory. They write settings.json directly, so
 * nothing tells the cache about a new value. A second write within one test is therefore noticed
 * only through the file's time or size, or after gitDirForget.
 */
#include "vcs/gitdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "vcs/gitrun.h"
#include "vcs/testing/gitenv.h"

namespace zv::vcs {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// Replaces the whole settings file with this one key and leaves the cache alone.
void setGitDir(const std::string& root, const std::string& value) {
  writeFile(settingsPath(root), nlohmann::json{{"git_dir", value}}.dump());
}

TEST(CleanGitDir, NormalFormsAndRefusals) {
  struct Case {
    std::string in;
    std::string clean;  // when err is empty
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"./", "", ""},
      {".", "", ""},
      {"sub\\repo\\", "sub/repo", ""},
      {"sub//./repo", "sub/repo", ""},
      {"  app  ", "app", ""},
      {"C:\\work", "", "the folder path contains a character that cannot be in a folder name"},
      {"a\tb", "", "the folder path contains a character that cannot be in a folder name"},
      {"a|b", "", "the folder path contains a character that cannot be in a folder name"},
      {"a\x7f", "", "the folder path contains a character that cannot be in a folder name"},
      {"/work", "", "the folder must be relative to the project root, not an absolute path"},
      {"\\work", "", "the folder must be relative to the project root, not an absolute path"},
      {"a/../b", "", "the folder must stay inside the project (no ..)"},
      {"..", "", "the folder must stay inside the project (no ..)"},
      {".GIT/hooks", "", "the folder cannot be inside .GIT"},
      {"x/.git", "", "the folder cannot be inside .git"},
      {"x\\.Zorvane\\y", "", "the folder cannot be inside .Zorvane"},
      {std::string(513, 'a'), "", "the folder path is too long"},
  };
  // Forbidden names are matched in any case, but the message repeats the segment as typed, so
  // ".GIT/hooks" is refused with ".GIT". The drive form "C:\work" is refused for its character,
  // not as an absolute path.
  for (const Case& c : cases) {
    Result<std::string> got = cleanGitDir(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.isOk()) << c.in << ": " << got.message();
      EXPECT_EQ(*got, c.clean) << c.in;
    } else {
      EXPECT_FALSE(got.isOk()) << c.in;
      EXPECT_TRUE(got.isInvalidArgument()) << c.in;
      EXPECT_EQ(got.message(), c.err) << c.in;
    }
  }
  // Together with the 513-byte case above, this pins the limit: 512 bytes pass, 513 do not.
  EXPECT_TRUE(cleanGitDir(std::string(512, 'a')).isOk());
}

TEST(ValidateGitDir, ChecksOnDisk) {
  zv::testing::TempDir t;
  const std::string root = t.sub("proj");
  ASSERT_TRUE(testing::initRepo(root + "/app"));
  fs::create_directories(root + "/plain");
  // The link target has a .git of its own, so the only ground for refusing "out" is that the link
  // leaves the project.
  fs::create_directories(t.sub("elsewhere/.git"));
  fs::create_directory_symlink(t.sub("elsewhere"), root + "/out");
  writeFile(root + "/file", "x");

  EXPECT_EQ(validateGitDir(root, "app/").valueOr("?"), "app");
  // The empty value means the project root and is accepted although this root has no .git. The
  // fallback "?" differs from the expected "", so a refusal cannot pass for it.
  EXPECT_EQ(validateGitDir(root, "").valueOr("?"), "");
  EXPECT_EQ(validateGitDir(root, "missing").message(), "the folder does not exist: missing");
  EXPECT_EQ(validateGitDir(root, "file").message(), "the folder does not exist: file");
  EXPECT_EQ(validateGitDir(root, "plain").message(),
            "there is no .git in plain: it is not the root of a git repository");
  EXPECT_EQ(validateGitDir(root, "out").message(),
            "the folder must stay inside the project (no .., no absolute path, no link that "
            "leaves it)");
  // The ".." is refused as text. It is not resolved first, even though the path would reduce to
  // the valid "app".
  EXPECT_EQ(validateGitDir(root, "a/../app").message(),
            "the folder must stay inside the project (no ..)");
}

TEST(GitRepoDir, RootSettingAndUnusableFolder) {
  zv::testing::TempDir t;
  const std::string root = t.sub("proj");
  ASSERT_TRUE(testing::initRepo(root + "/app", "a.txt"));
  // No settings file: the root itself.
  EXPECT_EQ(gitRepoDir(root).valueOr("?"), root);
  // Resolving the folder and being a repository are separate questions: the root resolves, yet
  // holds no repository.
  EXPECT_FALSE(gitIsRepo(root));

  setGitDir(root, "app");
  EXPECT_EQ(gitRepoDir(root).valueOr("?"), root + "/app");
  EXPECT_TRUE(gitIsRepo(root));
  GitOut ok = gitRun(root, {"ls-files"});
  EXPECT_TRUE(ok.ok()) << ok.output;
  // The name is relative to app, not "app/a.txt", which shows that git ran in the sub folder. The
  // closing line feed is gone.
  EXPECT_EQ(ok.output, "a.txt");

  // The folder is deleted: every git call gives the "not usable" text.
  fs::remove_all(root + "/app");
  // The text in parentheses is the message validateGitDir gives for the same folder.
  const std::string want =
      "the git folder set for this project is not usable (the folder does not exist: app) — "
      "choose it again in the Git page, Setup";
  EXPECT_EQ(gitRepoDir(root).message(), want);
  EXPECT_FALSE(gitIsRepo(root));
  GitOut bad = gitRun(root, {"status"});
  // The refusal is in the output as well as in the error, so a caller that shows either one gives
  // the same text.
  EXPECT_EQ(bad.output, want);
  EXPECT_EQ(bad.err.message(), want);
  EXPECT_EQ(gitErrText(bad.output, bad.err), want);
  // Path conversion still uses the stored value.
  EXPECT_EQ(gitPathToProject(root, "main.go"), "app/main.go");
}

TEST(GitPathConversion, CaseSensitiveSubFolder) {
  zv::testing::TempDir t;
  const std::string root = t.path();
  // Without a setting: unchanged, not even trimmed.
  EXPECT_EQ(gitPathFromProject(root, " x\\y "), std::make_pair(std::string(" x\\y "), true));
  EXPECT_EQ(gitPathToProject(root, "a/b"), "a/b");

  setGitDir(root, "app");
  struct Case {
    std::string in;
    std::string out;
    bool inside;
  } cases[] = {
      {"app\\main.go", "main.go", true},
      {"./app/x/y.go", "x/y.go", true},
      {" app/z ", "z", true},
      {"app", ".", true},
      {"app/", "", false},
      {".", ".", true},
      {"App/main.go", "", false},
      {"APP", "", false},
      {"apple/x", "", false},
      {"other/x", "", false},
      {"", "", false},
  };
  // With "app" set, the match is on whole segments and keeps case: "apple/x" and "App/main.go" are
  // outside. The folder itself becomes ".", while "app/" has nothing after its slash and counts as
  // outside.
  for (const Case& c : cases) {
    auto [out, inside] = gitPathFromProject(root, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(inside, c.inside) << c.in;
  }
  EXPECT_EQ(gitPathToProject(root, "main.go"), "app/main.go");
  // This is a name in quotes with a backslash escape. The folder goes in after the opening quote,
  // and the backslash stays instead of turning into a slash.
  EXPECT_EQ(gitPathToProject(root, "\"tab\\there\""), "\"app/tab\\there\"");
  EXPECT_EQ(gitPathToProject(root, ""), "");

  // A stored value that breaks the syntax rules counts as the project root.
  setGitDir(root, "../up");
  // "../up" is two bytes longer than "app", so the cache entry is reread even if both writes got
  // the same time.
  EXPECT_EQ(gitPathToProject(root, "main.go"), "main.go");
  EXPECT_EQ(gitPathFromProject(root, "up/x").first, "up/x");
}

TEST(GitDirCache, RereadOnlyAfterTimeOrSizeChanged) {
  zv::testing::TempDir t;
  const std::string root = t.path();
  setGitDir(root, "aaa");
  EXPECT_EQ(gitDirRaw(root), "aaa");
  const std::string path = settingsPath(root);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Same size, same time: the cached value stands.
  setGitDir(root, "bbb");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // The write moved the modification time, so the old one is put back. "aaa" and "bbb" make files
  // of equal length, which leaves only the content different.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(gitDirRaw(root), "aaa");

  // The time changed: read again.
  times[1].tv_sec += 5;
  // times[1] is the modification time; the access time in times[0] stays as it was.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(gitDirRaw(root), "bbb");

  // The size changed, the time restored: read again.
  setGitDir(root, "cccc");
  // times still holds the moved time, the one cached with "bbb", so the extra letter is the only
  // thing that can cause the reread.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(gitDirRaw(root), "cccc");

  // Forgotten: read again even with time and size unchanged.
  setGitDir(root, "dddd");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // "dddd" is as long as "cccc", so the old value stands until gitDirForget drops the entry.
  EXPECT_EQ(gitDirRaw(root), "cccc");
  gitDirForget(root);
  EXPECT_EQ(gitDirRaw(root), "dddd");

  // Raw means raw; a file that does not decode or is gone gives "".
  setGitDir(root, "  spaced ");
  EXPECT_EQ(gitDirRaw(root), "  spaced ");
  writeFile(path, "{not json");
  EXPECT_EQ(gitDirRaw(root), "");
  fs::remove(path);
  EXPECT_EQ(gitDirRaw(root), "");
}

}  // namespace
}  // namespace zv::vcs
