/*
 * Checks the choice of data folder, the file moves and the folder creation against real temporary
 * folders. Tests steer the choice through settings.json or a team hook, then call projectDataDir,
 * which decides the place and, as a side effect, moves the database files. Files meant to be moved
 * must therefore be in place before the first call for a root. The answer is cached, so a test
 * that changes the settings afterwards must invalidate the root to see a new one.
 */
#include "projects/datadir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "platform/testing/require.h"
#include "projects/testing/helpers.h"
#include "projects/testing/sharemode.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ProjectsEnv;

// Makes missing parent folders, so tests can write into a data folder that does not exist yet.
// Binary mode keeps "\r\n" as given, and the temporary stream closes at the end of the statement,
// so the text can be read back on return.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read becomes the text "<missing>", so a comparison fails with a readable message and
// the test goes on.
std::string get(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.isOk() ? r.value() : std::string("<missing>");
}

// Sets access and modification time to the same whole second. A failed ASSERT leaves only this
// helper; the calling test continues.
void setMtime(const std::string& path, time_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Looks for leftovers of the "<dst>.tmp" copy step: "a.db.tmp" has the extension ".tmp". A folder
// that cannot be opened yields the end iterator and so counts as having none.
bool anyTmpBelow(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".tmp") return true;
  }
  return false;
}

// The mode is pasted into the JSON unescaped, so it must hold no quotes or backslashes. Also
// creates the data folder in the tree, and replaces earlier settings.
void writeShareMode(const std::string& root, const std::string& mode) {
  put(root + "/.zorvane/settings.json", "{\"include\":[\"*\"],\"share_mode\":\"" + mode + "\"}");
}

TEST(RootKey, SpellingsOfOneFolderMeet) {
  ProjectsEnv env;
  std::string root = env.makeRoot("Proj");
  std::string link = env.tmp().sub("link");
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  std::string key = projectRootKey(root);
  EXPECT_FALSE(key.empty());
  // Each spelling must give the same key, otherwise one project would get several cache entries
  // and several out-of-tree folders. The lambda builds the root with backslashes, which the key
  // turns back into "/".
  for (const std::string& spelling :
       {root + "/", "  " + root + "\t", root + "/./", link, root + "/sub/..", [&] {
          std::string s = root;
          for (char& c : s)
            c = c == '/' ? '\\' : c;
          return s;
        }()}) {
    EXPECT_EQ(projectRootKey(spelling), key) << spelling;
    EXPECT_EQ(projectOutOfTreeDir(spelling), projectOutOfTreeDir(root)) << spelling;
  }
  // Letter case matters on this platform.
  std::string lower = env.makeRoot("proj");
  EXPECT_NE(projectRootKey(lower), key);
  // A blank path gives an empty key and is not taken for the current folder.
  EXPECT_EQ(projectRootKey("   "), "");
  EXPECT_EQ(projectRootHash(root).size(), 16u);
  EXPECT_EQ(projectOutOfTreeDir(root), stateDir() + "/projects/" + projectRootHash(root));
}

TEST(RootKey, RelativePathBecomesAbsolute) {
  ProjectsEnv env;
  std::string root = env.makeRoot("rel");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(env.tmp().path().c_str()), 0);
  // The key has to be taken while the temporary folder is the working directory, since that is
  // what "rel" is resolved against. The directory is process-wide, so it is put back before the
  // comparison.
  std::string key = projectRootKey("rel");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(key, projectRootKey(root));
}

TEST(ShareMode, ProjectSettingOverridesTeam) {
  struct Case {
    std::optional<std::string> setting;  // share_mode in settings.json (nullopt: no file)
    std::optional<std::string> team;     // the known team's share mode (nullopt: no team)
    bool shared;
  };
  // A non-empty setting ends the decision: "push" with a team on "save" gives false. The match is
  // exact, so "Save" and "SAVE" do not count as "save".
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::string("save"), std::nullopt, true},
      {std::string("save"), std::string("push"), true},
      {std::string("push"), std::string("save"), false},
      {std::string(""), std::string("save"), true},  // an empty setting lets the team decide
      {std::nullopt, std::string("save"), true},
      {std::nullopt, std::string("SAVE"), false},
      {std::string("Save"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Made anew for each row: rows without a team rely on no hook being left from the row before.
    ProjectsEnv env;
    std::string root = env.makeRoot("p");
    if (c.setting) writeShareMode(root, *c.setting);
    if (c.team) {
      // Captured by value because the hook is called after this block has ended.
      std::string mode = *c.team;
      testing::setTeamShareMode(
          [mode](const std::string&) { return std::optional<std::string>(mode); });
    }
    EXPECT_EQ(projectSharedFolderMode(root), c.shared)
        << "setting=" << c.setting.value_or("<none>") << " team=" << c.team.value_or("<none>");
    EXPECT_EQ(projectDataDir(root), c.shared ? projectOutOfTreeDir(root) : root + "/.zorvane");
  }
}

TEST(ShareMode, UnreadableSettingsFallToTeam) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  put(root + "/.zorvane/settings.json", "{not json");
  EXPECT_FALSE(projectSharedFolderMode(root));
  // Only projectDataDir caches. projectSharedFolderMode decides afresh on each call, so the new
  // hook takes effect here without an invalidate.
  testing::setTeamShareMode([](const std::string&) { return std::optional<std::string>("save"); });
  EXPECT_TRUE(projectSharedFolderMode(root));
  // An empty root is never shared, even though the hook now answers "save" for whatever it is
  // asked.
  EXPECT_FALSE(projectSharedFolderMode(""));
  EXPECT_EQ(projectDataDir(""), ".zorvane");
}

TEST(DataDir, DecisionIsCachedUntilInvalidated) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  EXPECT_EQ(projectDataDir(root), root + "/.zorvane");
  writeShareMode(root, "save");
  EXPECT_EQ(projectDataDir(root), root + "/.zorvane");
  // The trailing slash is deliberate: the cache goes by root key, so another spelling of the
  // folder must drop the same entry.
  projectDataDirInvalidate(root + "/");
  EXPECT_EQ(projectDataDir(root), projectOutOfTreeDir(root));
}

// Shared start for the move tests: a project root with no per-machine files yet. The members build
// on each other in declaration order (env, root, in), so that order must stay.
class Migration : public ::testing::Test {
 protected:
  ProjectsEnv env;
  std::string root = env.makeRoot("shared");
  std::string in = root + "/.zorvane";

  // Each file holds its own name, so a file moved to the wrong name would show up in the content
  // checks.
  void fillTree() {
    for (const std::string& n : perMachineDataFiles())
      put(in + "/" + n, "tree " + n);
  }
};

TEST_F(Migration, FirstSwitchMovesTheSevenFiles) {
  fillTree();
  writeShareMode(root, "save");
  // Has to exist before projectDataDir runs, because the move reports its result only through the
  // log.
  LogCapture log;
  std::string out = projectDataDir(root);
  ASSERT_EQ(out, projectOutOfTreeDir(root));
  for (const std::string& n : perMachineDataFiles()) {
    EXPECT_EQ(get(out + "/" + n), "tree " + n);
    EXPECT_FALSE(pathExists(in + "/" + n)) << n;
  }
  // The settings stay in the tree: they are not among the seven files, and later decisions read
  // them from there.
  EXPECT_TRUE(fileExists(in + "/settings.json"));
  EXPECT_TRUE(log.contains("7 per-machine file(s) moved to " + out));
  EXPECT_FALSE(anyTmpBelow(env.tmp().path()));

  // A later decision without a push-period marker moves nothing, even when
  // new files appeared in the tree.
  put(in + "/index.db", "new in tree");
  projectDataDirInvalidate(root);
  EXPECT_EQ(projectDataDir(root), out);
  EXPECT_EQ(get(in + "/index.db"), "new in tree");
  EXPECT_EQ(get(out + "/index.db"), "tree index.db");
}

TEST_F(Migration, OnlyTheInstanceHolderMovesFiles) {
  // Cleared before the first decision, since that is the one that would move the files.
  setHoldsInstanceLock(false);
  fillTree();
  writeShareMode(root, "save");
  // The lock governs only the move. The answer is still the out-of-tree path, although that folder
  // is not even created.
  EXPECT_EQ(projectDataDir(root), projectOutOfTreeDir(root));
  for (const std::string& n : perMachineDataFiles())
    EXPECT_TRUE(fileExists(in + "/" + n)) << n;
  EXPECT_FALSE(dirExists(projectOutOfTreeDir(root)));
}

TEST_F(Migration, PushPeriodReconcilesByModificationTime) {
  std::string out = projectOutOfTreeDir(root);
  put(out + "/sessions.db", "out sessions");
  put(out + "/knowledge.db", "out knowledge");
  put(in + "/sessions.db", "tree sessions");
  put(in + "/knowledge.db", "tree knowledge");
  // Fixed times make the outcome certain. For sessions.db the tree has 2000 against 1000, so the
  // tree copy goes live; for knowledge.db it has 1000 against 2000, so the copy already outside
  // stays.
  setMtime(out + "/sessions.db", 1000);
  setMtime(in + "/sessions.db", 2000);  // newer in the tree
  setMtime(out + "/knowledge.db", 2000);
  setMtime(in + "/knowledge.db", 1000);  // older in the tree
  // Without this marker the decision would leave files in the tree alone, as
  // FirstSwitchMovesTheSevenFiles shows.
  markProjectPushPeriod(root);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/push-period").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(get(out + "/push-period").find(" " + root + "\n"), std::string::npos);

  writeShareMode(root, "save");
  LogCapture log;
  ASSERT_EQ(projectDataDir(root), out);
  EXPECT_EQ(get(out + "/sessions.db"), "tree sessions");
  EXPECT_EQ(get(out + "/knowledge.db"), "out knowledge");
  std::string outStale, inStale;
  // The losing copy is kept, not deleted, in a "stale-" folder on the side where it lay: the old
  // sessions.db under the out-of-tree folder, the old knowledge.db under the tree.
  for (auto& e : fs::directory_iterator(out)) {
    if (e.path().filename().string().rfind("stale-", 0) == 0) outStale = e.path().string();
  }
  for (auto& e : fs::directory_iterator(in)) {
    if (e.path().filename().string().rfind("stale-", 0) == 0) inStale = e.path().string();
  }
  ASSERT_FALSE(outStale.empty());
  ASSERT_FALSE(inStale.empty());
  EXPECT_EQ(get(outStale + "/sessions.db"), "out sessions");
  EXPECT_EQ(get(inStale + "/knowledge.db"), "tree knowledge");
  // The marker is used up by the reconciliation, so the next decision does not compare the files
  // again.
  EXPECT_FALSE(pathExists(out + "/push-period"));
  EXPECT_TRUE(log.contains("were newer and are now the live ones"));
  EXPECT_TRUE(log.contains("were older than the ones kept here"));
}

// Two folders on different file systems, when this machine has them.
std::optional<std::string> otherVolumeDir() {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(fs::temp_directory_path().c_str(), &a) != 0) {
    return std::nullopt;
  }
  // On the same device a plain rename would do and the copy path would go untested, so that counts
  // as having no second volume.
  if (a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  std::string tmpl = "/dev/shm/zv-move-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl then holds the real name. The caller has
  // to remove the folder.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return tmpl;
}

TEST(MoveFile, AcrossVolumesLeavesNoTemporaryFile) {
  ProjectsEnv env;
  std::optional<std::string> other = otherVolumeDir();
  if (!other) ZV_SKIP_MISSING("a second file system") << "no second file system";
  std::string src = env.tmp().sub("a.db");
  put(src, std::string(200000, 'x'));
  ASSERT_TRUE(moveFileAcrossVolumes(src, *other + "/a.db").isOk());
  EXPECT_FALSE(pathExists(src));
  EXPECT_EQ(get(*other + "/a.db").size(), 200000u);

  // The destination is a folder: the final rename fails; the source stays.
  put(src, "again");
  // A file cannot be renamed over a folder, so the copy succeeds and only the last step fails. The
  // source must survive that, and the temporary copy must be cleared away.
  fs::create_directories(*other + "/busy/inner");
  Status s = moveFileAcrossVolumes(src, *other + "/busy");
  EXPECT_FALSE(s.isOk());
  EXPECT_EQ(get(src), "again");
  EXPECT_FALSE(anyTmpBelow(*other));
  EXPECT_FALSE(anyTmpBelow(env.tmp().path()));
  // This folder lies outside the test environment's own temporary folder, so it is removed here.
  fs::remove_all(*other);
}

TEST(MoveFile, MissingSourceFails) {
  ProjectsEnv env;
  EXPECT_FALSE(moveFileAcrossVolumes(env.tmp().sub("none"), env.tmp().sub("dst")).isOk());
  // A failed open of the source must not leave an empty temporary file at the destination.
  EXPECT_FALSE(pathExists(env.tmp().sub("dst.tmp")));
}

TEST(Gitignore, WrittenOnceAndNeverChanged) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  std::string gi = root + "/.zorvane/.gitignore";
  std::string text = get(gi);
  EXPECT_EQ(text, dataDirGitignoreText());
  // rfind with position 0 tests for a prefix only.
  EXPECT_EQ(text.rfind("# Written by Zorvane.\n#\n", 0), 0u);
  EXPECT_NE(text.find("# The \"*\" below ignores this folder entirely \xE2\x80\x94 including this "
                      "very file \xE2\x80\x94 so\n"),
            std::string::npos);
  EXPECT_NE(text.find("`git status`"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "*\n");
  struct stat st {};
  ASSERT_EQ(::stat(gi.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The data folder is the account's alone, whatever the umask.
  ASSERT_EQ(::stat((root + "/.zorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Handled once per process: a removed file is not written again.
  ::unlink(gi.c_str());
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  EXPECT_FALSE(pathExists(gi));

  // A second root is needed, because the first already counts as handled and would skip the check
  // for an existing file. The odd line endings show that the user's bytes stay untouched.
  std::string other = env.makeRoot("q");
  put(other + "/.zorvane/.gitignore", "mine\r\nno newline");
  ASSERT_TRUE(ensureProjectDataDir(other).isOk());
  EXPECT_EQ(get(other + "/.zorvane/.gitignore"), "mine\r\nno newline");
}

TEST(EnsureDataDir, ReleasedRootIsNotCreatedAgain) {
  ProjectsEnv env;
  std::string root = env.makeRoot("gone");
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  markRootReleased(root + "/");
  fs::remove_all(root);
  // The root is not a registered project, so only the release mark can cause this refusal. Once it
  // is cleared, the same call recreates the root as well.
  EXPECT_FALSE(ensureProjectDataDir(root).isOk());
  EXPECT_FALSE(pathExists(root));
  clearRootReleased(root);
  EXPECT_TRUE(ensureProjectDataDir(root).isOk());  // e.g. added again
  EXPECT_TRUE(dirExists(root + "/.zorvane"));
}

TEST(EnsureDataDir, MissingFolderOfRegisteredProjectIsNotCreated) {
  ProjectsEnv env;
  std::string root = env.tmp().sub("vanished");
  std::string fresh = env.tmp().sub("never-registered/own");
  (void)stateDir();
  // The returned list replaces the stored one. It registers a root that was never created on disk,
  // which is the state of a project whose folder has vanished.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "vanished", root, false}};
  });
  EXPECT_FALSE(ensureProjectDataDir(root).isOk());
  EXPECT_FALSE(pathExists(root));
  // A folder that no project ever had (the program's own folder as root).
  EXPECT_TRUE(ensureProjectDataDir(fresh).isOk());
  EXPECT_TRUE(dirExists(fresh + "/.zorvane"));
  // Empties the project list again, so the made-up project does not outlast this test.
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

}  // namespace
}  // namespace zv::projects
