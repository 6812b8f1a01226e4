// Knowledge carry and the database merge.
#include "projects/carry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/settings.h"
#include "kv/kv.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DbRef openRW(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  kv::Options o;
  o.timeout = 1000ms;
  Result<DbRef> db = openDbFile(path, o);
  EXPECT_TRUE(db.isOk()) << db.message();
  return db.isOk() ? db.value() : nullptr;
}

// Puts records: {bucket path ("a/b" for nested), key, value}.
struct Rec {
  std::string bucket, key, value;
};
void put(DbFile& db, const std::vector<Rec>& recs) {
  ASSERT_TRUE(db.update([&](kv::Tx& tx) {
                  for (const Rec& r : recs) {
                    size_t slash = r.bucket.find('/');
                    Result<kv::Bucket*> b = tx.createBucketIfNotExists(r.bucket.substr(0, slash));
                    if (!b.isOk()) return b.status();
                    kv::Bucket* at = b.value();
                    if (slash != std::string::npos) {
                      Result<kv::Bucket*> n =
                          at->createBucketIfNotExists(r.bucket.substr(slash + 1));
                      if (!n.isOk()) return n.status();
                      at = n.value();
                    }
                    ZV_RETURN_IF_ERROR(at->put(r.key, r.value));
                  }
                  return Status::ok();
                }).isOk());
}

std::optional<std::string> get(DbFile& db, const std::string& bucket, const std::string& key) {
  std::optional<std::string> out;
  (void)db.view([&](kv::Tx& tx) {
    size_t slash = bucket.find('/');
    kv::Bucket* b = tx.bucket(bucket.substr(0, slash));
    if (b && slash != std::string::npos) b = b->bucket(bucket.substr(slash + 1));
    if (b) out = b->get(key);
    return Status::ok();
  });
  return out;
}

class CarryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    fs::create_directories(fs::path(stateDir()).string());
  }
  std::string path(const std::string& rel) const { return env_.tmp().sub(rel); }

  // An old data folder whose knowledge.db holds a note, a nested record and
  // two events, one of them the "moved away" event.
  void makeOld(const std::string& dataDir) {
    DbRef db = openRW(dataDir + "/knowledge.db");
    ASSERT_TRUE(db);
    put(*db, {{"notes", "n1", "old"},
              {"notes", "n2", "only-old"},
              {"notes/extra", "x", "nested"},
              {"events", "0000000000000000001:e_keep", "{}"},
              {"events", "0000000000000000002:e_away", "{}"},
              {"events_by_id", "e_keep", "k1"},
              {"events_by_id", "e_away", "k2"}});
    (void)releaseDb(std::move(db));
    noteMovedAwayEvent("e_away");
  }

  testing::ProjectsEnv env_;
};

TEST_F(CarryTest, MergeKeepsTheDestinationAndSkipsMovedAwayEvents) {
  makeOld(path("old/.zorvane"));
  kv::Options ro;
  ro.readOnly = true;
  DbRef src = openDbFile(path("old/.zorvane/knowledge.db"), ro).value();
  DbRef dst = openRW(path("new/knowledge.db"));
  put(*dst, {{"notes", "n1", "mine"}});

  Result<int64_t> n = mergeBoltDBs(*src, *dst, carrySkipRecord);
  ASSERT_TRUE(n.isOk()) << n.message();
  EXPECT_EQ(n.value(), 4);  // n2, the nested record, the kept event and its id
  EXPECT_EQ(get(*dst, "notes", "n1"), "mine");
  EXPECT_EQ(get(*dst, "notes", "n2"), "only-old");
  EXPECT_EQ(get(*dst, "notes/extra", "x"), "nested");
  EXPECT_EQ(get(*dst, "events", "0000000000000000001:e_keep"), "{}");
  EXPECT_EQ(get(*dst, "events", "0000000000000000002:e_away"), std::nullopt);
  EXPECT_EQ(get(*dst, "events_by_id", "e_away"), std::nullopt);
  EXPECT_TRUE(isMovedAwayEvent("e_away"));
  EXPECT_FALSE(isMovedAwayEvent("e_keep"));
  EXPECT_FALSE(carrySkipRecord("events", "no-colon"));
  EXPECT_FALSE(carrySkipRecord("notes", "e_away"));

  // A failure inside the merge leaves the destination without any record.
  DbRef fresh = openRW(path("fresh/knowledge.db"));
  int calls = 0;
  Result<int64_t> failed =
      mergeBoltDBs(*src, *fresh, [&](const std::string&, const std::string&) -> bool {
        if (++calls == 3) throw std::runtime_error("boom");
        return false;
      });
  EXPECT_FALSE(failed.isOk());
  EXPECT_EQ(get(*fresh, "notes", "n2"), std::nullopt);
  EXPECT_EQ(get(*fresh, "notes", "n1"), std::nullopt);
  for (DbRef* r : {&src, &dst, &fresh})
    (void)releaseDb(std::move(*r));
}

TEST_F(CarryTest, CarryIntoTheNewFolder) {
  std::string oldDir = path("old/.zorvane");
  makeOld(oldDir);
  std::string newRoot = path("new");
  fs::create_directories(newRoot);
  Result<int64_t> n = carryProjectKnowledge(oldDir, newRoot);
  ASSERT_TRUE(n.isOk()) << n.message();
  EXPECT_EQ(n.value(), 5);
  kv::Options ro;
  ro.readOnly = true;
  DbRef dst = openDbFile(newRoot + "/.zorvane/knowledge.db", ro).value();
  EXPECT_EQ(get(*dst, "notes", "n1"), "old");
  (void)releaseDb(std::move(dst));
  EXPECT_TRUE(fs::exists(newRoot + "/.zorvane/.gitignore"));
  // The old folder is left as it was.
  DbRef src = openDbFile(oldDir + "/knowledge.db", ro).value();
  EXPECT_EQ(get(*src, "events_by_id", "e_away"), "k2");
  (void)releaseDb(std::move(src));

  // Nothing to carry: no input, no file, an empty file, the same data folder.
  std::ofstream(path("empty.zorvane")) << "";
  fs::create_directories(path("emptydir"));
  std::ofstream(path("emptydir/knowledge.db")) << "";
  struct Case {
    std::string oldDir, newRoot;
  } none[] = {{" ", newRoot},
              {oldDir, ""},
              {path("missing"), newRoot},
              {path("emptydir"), newRoot},
              {oldDir, path("old/../old")}};
  for (const Case& c : none) {
    Result<int64_t> r = carryProjectKnowledge(c.oldDir, c.newRoot);
    ASSERT_TRUE(r.isOk()) << c.oldDir << " " << r.message();
    EXPECT_EQ(r.value(), 0) << c.oldDir << " -> " << c.newRoot;
  }
}

TEST_F(CarryTest, CarryIntoAnOpenHandle) {
  std::string oldDir = path("old/.zorvane");
  makeOld(oldDir);
  std::string newRoot = path("open");
  fs::create_directories(newRoot);
  SessionsDBPtr h = sdbGet(newRoot).value();
  Result<int64_t> n = carryProjectKnowledge(oldDir, newRoot);
  ASSERT_TRUE(n.isOk()) << n.message();
  EXPECT_EQ(get(*h->knowledge(), "notes", "n2"), "only-old");
  EXPECT_EQ(sdbOpenForPhysical(newRoot + "/"), h);
  EXPECT_EQ(sdbOpenForPhysical(path("other")), nullptr);
  (void)closeRegisteredStores(newRoot);
}

TEST_F(CarryTest, AfterMoveRecordsTheAliasAndReportsFailures) {
  std::string oldRoot = path("was");
  makeOld(oldRoot + "/.zorvane");
  std::string newRoot = path("now");
  fs::create_directories(newRoot);
  {
    testing::LogCapture log;
    EXPECT_EQ(carryKnowledgeAfterMove("p", oldRoot + "/.zorvane", newRoot), 5);
    EXPECT_TRUE(log.contains("project p: 5 knowledge record(s) carried from " + oldRoot +
                             "/.zorvane to " + newRoot));
  }
  std::vector<MovedRoot> t = movedroots_detail::tableSnapshot();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].From, oldRoot);
  EXPECT_EQ(t[0].To, newRoot);

  // A damaged old database: nothing carried, a serious error, the alias anyway.
  std::string bad = path("bad");
  fs::create_directories(bad + "/.zorvane");
  std::ofstream(bad + "/.zorvane/knowledge.db") << "not a database at all";
  std::string target = path("target");
  fs::create_directories(target);
  testing::LogCapture log;
  EXPECT_EQ(carryKnowledgeAfterMove("q", bad + "/.zorvane", target), 0);
  EXPECT_TRUE(log.contains("project q: its history could not follow it to " + target));
  EXPECT_EQ(movedroots_detail::tableSnapshot().size(), 2u);
}

}  // namespace
}  // namespace zv::projects
