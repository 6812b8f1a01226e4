// The split marker of a new project: written at the first open, so that later
// processes never inspect the databases (and never wait for a lock another
// process holds on them).
#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "base/timefmt.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/split.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

using namespace std::chrono_literals;
using testing::ForeignLock;
using testing::LogCapture;
using testing::ProjectsEnv;

// Creates an empty database file the way an opener would, then closes it.
void makeDb(const std::string& file) {
  kv::Options o;
  o.timeout = 1000ms;
  Result<DbRef> db = openDbFile(file, o);
  ASSERT_TRUE(db.isOk()) << db.message();
  ASSERT_TRUE(releaseDb(std::move(db.value())).isOk());
}

TEST(SplitMarker, NewProjectIsMarkedAtFirstOpen) {
  ProjectsEnv env;
  std::string root = env.makeRoot("fresh");
  std::string dir = root + "/.zorvane";
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  ASSERT_TRUE(fileExists(dir + "/" + kSplitMarker));
  EXPECT_TRUE(parseRFC3339(readFile(dir + "/" + kSplitMarker).value()).isOk());
  EXPECT_TRUE(fileExists(dir + "/.gitignore"));  // the folder is made as its openers make it

  // A later process, while another one holds index.db open: nothing is
  // inspected, so nothing waits for that lock.
  makeDb(dir + "/index.db");
  auto later = laterRun(env);
  ForeignLock daemon(dir + "/index.db");
  ASSERT_TRUE(daemon.held());
  LogCapture log;
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_FALSE(log.contains("db split: cannot inspect"));
}

TEST(SplitMarker, ExistingFolderWithoutMarkerIsStillInspected) {
  // A folder that exists may hold an older layout: it gets the marker only
  // from a split that could look inside (here it cannot: the file is locked).
  ProjectsEnv env;
  std::string root = env.makeRoot("old");
  std::string dir = root + "/.zorvane";
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  makeDb(dir + "/index.db");
  {
    ForeignLock daemon(dir + "/index.db");
    ASSERT_TRUE(daemon.held());
    LogCapture log;
    ASSERT_TRUE(migrateProjectDBs(root).isOk());
    EXPECT_TRUE(log.contains("db split: cannot inspect " + dir + "/index.db"));
    EXPECT_FALSE(fileExists(dir + "/" + kSplitMarker));
  }
  auto later = laterRun(env);
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_TRUE(fileExists(dir + "/" + kSplitMarker));  // nothing to move
}

TEST(SplitMarker, NothingIsMadeForMissingOrReleasedRoots) {
  ProjectsEnv env;
  std::string gone = env.tmp().sub("gone");
  ASSERT_TRUE(migrateProjectDBs(gone).isOk());
  EXPECT_FALSE(pathExists(gone));

  std::string released = env.makeRoot("released");
  markRootReleased(released);
  ASSERT_TRUE(migrateProjectDBs(released).isOk());
  EXPECT_FALSE(pathExists(released + "/.zorvane"));
  clearRootReleased(released);

  EXPECT_TRUE(migrateProjectDBs("").isOk());
}

}  // namespace
}  // namespace zv::projects
