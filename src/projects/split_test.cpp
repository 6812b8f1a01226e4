/*
 * Checks the database split, the size text and the archive markers on database files in a
 * temporary project folder. A split case seeds files with fill, calls migrateProjectDBs and then
 * looks at buckets, records, backups, the marker and log lines, because the call returns ok even
 * when the split failed. The once-per-run guard outlives a call, so a case that needs a second
 * split first calls laterRun. A LogCapture has to exist before the call whose lines it checks.
 */
#include "projects/split.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForeignLock;
using testing::LogCapture;
using testing::mdbBuckets;
using testing::mdbKeys;
using testing::ProjectsEnv;

using Buckets = std::map<std::string, std::map<std::string, std::string>>;

// Everything goes into one update, added to whatever the file already holds. The ASSERT ends only
// this helper, not the test that called it.
void fill(const std::string& file, const Buckets& content) {
  kv::Options o;
  o.timeout = 1000ms;
  DbRef db = openDbFile(file, o).value();
  ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                  for (const auto& [name, recs] : content) {
                    kv::Bucket* b = tx.createBucketIfNotExists(name).value();
                    for (const auto& [k, v] : recs)
                      ZV_RETURN_IF_ERROR(b->put(k, v));
                  }
                  return Status::ok();
                }).isOk());
}

// An open failure and a missing bucket both give an empty map, so an empty result does not prove
// that a bucket is gone.
std::map<std::string, std::string> records(const std::string& file, const std::string& bucket) {
  std::map<std::string, std::string> out;
  kv::Options o;
  o.timeout = 1000ms;
  o.readOnly = true;
  Result<DbRef> db = openDbFile(file, o);
  if (!db.isOk()) return out;
  (void)db.value()->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(bucket);
    if (b == nullptr) return Status::ok();
    return b->forEach([&](const std::string& k, const std::string& v) {
      out[k] = v;
      return Status::ok();
    });
  });
  return out;
}

class Split : public ::testing::Test {
 protected:
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  std::string dir = root + "/.zorvane";
  // The folder exists before the split runs, so migrateProjectDBs has to inspect it; a root
  // without one would get the marker at once.
  void SetUp() override { ASSERT_TRUE(ensureProjectDataDir(root).isOk()); }
};

TEST_F(Split, MovesBucketsAndKeepsTargetsValues) {
  // notes and tasks belong in knowledge.db and shadow in writes.db, while files and savings have
  // to stay. Key n2 has different values in source and target to show which one wins.
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}, {"n2", "old"}}},
                           {"shadow", {{"s1", "x"}}},
                           {"files", {{"f", "1"}}}});
  fill(dir + "/sessions.db", {{"tasks", {{"t1", "task"}}}, {"savings", {{"k", "v"}}}});
  fill(dir + "/knowledge.db", {{"notes", {{"n2", "target"}}}});
  // Read before the split, since dropping the moved buckets changes index.db and the backup has to
  // match the earlier state.
  std::string before = readFile(dir + "/index.db").value();
  LogCapture log;
  ASSERT_TRUE(migrateProjectDBs(root).isOk());

  EXPECT_TRUE(fileExists(dir + "/.db-split-v1"));
  EXPECT_TRUE(parseRFC3339(readFile(dir + "/.db-split-v1").value()).isOk());
  EXPECT_EQ(readFile(dir + "/index.db.pre-split").value(), before);
  EXPECT_TRUE(fileExists(dir + "/sessions.db.pre-split"));
  // The copies and the databases are readable by their owner only.
  for (const char* f : {"/index.db.pre-split", "/sessions.db.pre-split", "/index.db",
                        "/sessions.db", "/knowledge.db", "/writes.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(mdbBuckets(dir + "/index.db"), std::set<std::string>{"files"});
  EXPECT_EQ(mdbBuckets(dir + "/sessions.db"), std::set<std::string>{"savings"});
  EXPECT_EQ(records(dir + "/knowledge.db", "notes"),
            (std::map<std::string, std::string>{{"n1", "a"}, {"n2", "target"}}));
  EXPECT_EQ(records(dir + "/knowledge.db", "tasks"),
            (std::map<std::string, std::string>{{"t1", "task"}}));
  EXPECT_EQ(mdbKeys(dir + "/writes.db", "shadow"), std::vector<std::string>{"s1"});
  // n2 was already there: 3 records copied (n1, s1, t1).
  EXPECT_TRUE(
      log.contains("db split: moved 3 record(s) into knowledge.db / writes.db (" + root + ")"));
  EXPECT_FALSE(fileExists(dir + "/index.db.pre-split.tmp"));
}

TEST_F(Split, MarkerEndsItForGood) {
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}}}});
  // The text is not a timestamp like the one the split writes, so this also shows that the
  // marker's presence counts and not its content.
  ASSERT_TRUE(writeFileAtomic(dir + "/.db-split-v1", "done", 0644).isOk());
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_EQ(mdbBuckets(dir + "/index.db"), std::set<std::string>{"notes"});
  EXPECT_FALSE(fileExists(dir + "/index.db.pre-split"));
}

TEST_F(Split, RunsOncePerProcessAndRoot) {
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_TRUE(fileExists(dir + "/.db-split-v1"));  // nothing to move: marker written
  ::unlink((dir + "/.db-split-v1").c_str());
  // With the marker gone and a bucket waiting, only the guard held in memory can keep the second
  // call from splitting.
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}}}});
  ASSERT_TRUE(migrateProjectDBs(root + "/").isOk());  // another spelling, same folder
  EXPECT_EQ(mdbBuckets(dir + "/index.db"), std::set<std::string>{"notes"});
}

TEST_F(Split, ConcurrentCallersWaitForTheFirst) {
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}}}});
  LogCapture log;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { (void)migrateProjectDBs(root); });
  // The threads use root by reference and the checks below need every call finished, so all are
  // joined first.
  for (auto& t : ts)
    t.join();
  int moved = 0;
  for (const std::string& l : log.lines())
    moved += l.find("db split: moved") != std::string::npos;
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(mdbBuckets(dir + "/index.db").empty());
}

TEST_F(Split, RetryAfterAFailedDropCopiesNothingAndDrops) {
  // The state a split leaves when the drop failed: records copied, source
  // buckets still there, backup written, no marker.
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}}}, {"refused", {{"20240101:r", "x"}}}});
  // The targets already hold the same keys, so the copy count is 0 and no moved line is logged,
  // yet the source buckets still have to be dropped.
  fill(dir + "/knowledge.db", {{"notes", {{"n1", "a"}}}});
  fill(dir + "/writes.db", {{"refused", {{"20240101:r", "x"}}}});
  ASSERT_TRUE(writeFileAtomic(dir + "/index.db.pre-split", "first backup", 0644).isOk());
  LogCapture log;
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_TRUE(mdbBuckets(dir + "/index.db").empty());
  EXPECT_EQ(readFile(dir + "/index.db.pre-split").value(), "first backup");  // never replaced
  EXPECT_TRUE(fileExists(dir + "/.db-split-v1"));
  EXPECT_FALSE(log.contains("db split: moved"));
}

TEST_F(Split, FailedCopyKeepsSourceAndBackupAndLeavesNoMarker) {
  fill(dir + "/index.db", {{"notes", {{"n1", "a"}}}});
  LogCapture log;
  {
    // The held lock makes opening the target fail after the backup is written and before anything
    // is dropped from index.db. It ends with the block, so the retry below can open the file.
    ForeignLock other(dir + "/knowledge.db");
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(migrateProjectDBs(root).isOk());
  }
  EXPECT_FALSE(fileExists(dir + "/.db-split-v1"));
  EXPECT_EQ(mdbBuckets(dir + "/index.db"), std::set<std::string>{"notes"});
  EXPECT_TRUE(fileExists(dir + "/index.db.pre-split"));
  EXPECT_TRUE(log.contains("db split: " + dir + "/index.db: open " + dir + "/knowledge.db"));
  EXPECT_TRUE(log.contains("(backup kept at " + dir + "/index.db.pre-split)"));

  // The next start retries and completes.
  auto later = laterRun(env);
  ASSERT_TRUE(migrateProjectDBs(root).isOk());
  EXPECT_TRUE(fileExists(dir + "/.db-split-v1"));
  EXPECT_EQ(records(dir + "/knowledge.db", "notes").size(), 1u);
}

TEST(HumanBytes, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1073741825, "1.0 GB"},
      {int64_t(1) << 40, "1.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(humanBytes(n), want) << n;
}

TEST_F(Split, ArchiveRequestCancelAndReport) {
  // foo.db does not exist either, so this message shows that the name is checked before the file.
  Status s = requestArchive(root, "foo");
  EXPECT_EQ(s.message(), "unknown db \"foo\"");
  EXPECT_EQ(requestArchive(root, "knowledge").message(), "knowledge.db not found");
  fill(dir + "/knowledge.db", {{"notes", {{"n", "v"}}}});
  ASSERT_TRUE(requestArchive(root, "knowledge").isOk());
  EXPECT_TRUE(parseRFC3339(readFile(archiveMarker(root, "knowledge")).value()).isOk());

  std::vector<DBStat> stats = dbStatsForRoots({{"id1", "Proj", root, false}});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Name, "knowledge");
  EXPECT_EQ(stats[0].File, "knowledge.db");
  EXPECT_TRUE(stats[0].Pending);
  EXPECT_FALSE(stats[0].Warn);
  EXPECT_EQ(stats[0].Human, humanBytes(stats[0].Bytes));
  Json j = dbStatToJson(stats[0]);
  EXPECT_EQ(j["project"], "Proj");
  EXPECT_EQ(j["pending"], true);

  ASSERT_TRUE(cancelArchive(root, "knowledge").isOk());
  EXPECT_FALSE(pathExists(archiveMarker(root, "knowledge")));
  EXPECT_TRUE(cancelArchive(root, "knowledge").isOk());
  EXPECT_EQ(cancelArchive(root, "x").message(), "unknown db \"x\"");
}

TEST_F(Split, ArchiveMarkersNeedTheInstanceLock) {
  fill(dir + "/logs.db", {{"syslog", {{"k", "v"}}}});
  ASSERT_TRUE(requestArchive(root, "logs").isOk());
  ASSERT_TRUE(writeFileAtomic(archiveMarker(root, "writes"), "t", 0644).isOk());  // no writes.db

  // Without the lock nothing may change: the database stays, and so do the requests, which the
  // second call then carries out.
  setHoldsInstanceLock(false);
  processArchiveMarkers(root);
  EXPECT_TRUE(fileExists(dir + "/logs.db"));
  EXPECT_TRUE(pathExists(archiveMarker(root, "writes")));

  setHoldsInstanceLock(true);
  LogCapture log;
  processArchiveMarkers(root);
  EXPECT_FALSE(fileExists(dir + "/logs.db"));
  EXPECT_FALSE(pathExists(archiveMarker(root, "logs")));
  // A marker without a database is removed too; left in place, it would set aside a writes.db
  // created later.
  EXPECT_FALSE(pathExists(archiveMarker(root, "writes")));
  int baks = 0;
  // The time in the name is unknown, so prefix, length and ending are matched: 8 + 15 + 4 = 27
  // characters. The length test comes before substr, which keeps n.size() - 4 from wrapping on a
  // short name.
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("logs.db.", 0) == 0 &&
        n.size() == std::string("logs.db.YYYYMMDD-HHMMSS.bak").size() &&
        n.substr(n.size() - 4) == ".bak") {
      ++baks;
    }
  }
  EXPECT_EQ(baks, 1);
  EXPECT_TRUE(log.contains("archived " + dir + "/logs.db -> " + dir + "/logs.db."));
}

}  // namespace
}  // namespace zv::projects
