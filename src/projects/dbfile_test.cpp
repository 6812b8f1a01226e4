#include "kv/testing/mapclock.h"
#include "projects/dbfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/testing/smaps.h"
#include "kv/kvresident.h"
#include "platform/testing/require.h"
#include "projects/datadir.h"
#include "projects/dbs.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

using namespace std::chrono_literals;
using testing::ForeignLock;
using testing::ProjectsEnv;

kv::Options opts(std::chrono::milliseconds wait = 2000ms, bool readOnly = false) {
  kv::Options o;
  o.timeout = wait;
  o.readOnly = readOnly;
  o.noSync = true;
  return o;
}

// An open on a thread of its own whose wait runs on a manual clock: the test
// lets time pass on it and looks whether the open has returned.
class BackgroundOpen {
 public:
  BackgroundOpen(std::string path, kv::Options o) {
    o.clock = &clock_;
    thread_ = std::thread([this, path = std::move(path), o] {
      Result<DbRef> r = openDbFile(path, o);
      std::lock_guard lk(mu_);
      result_ = std::move(r);
      returned_ = true;
    });
  }
  ~BackgroundOpen() {
    if (thread_.joinable()) thread_.join();
  }
  // Once the open waits, lets d pass on its clock.
  void pass(std::chrono::milliseconds d) {
    EXPECT_TRUE(clock_.waitIdle());
    clock_.advance(d);
  }
  // True when the open has seen the time passed and still waits.
  bool waiting() { return clock_.waitIdle() && !returned(); }
  bool returned() {
    std::lock_guard lk(mu_);
    return returned_;
  }
  // Waits for the open to return.
  Result<DbRef> result() {
    thread_.join();
    return result_;
  }

 private:
  ManualClock clock_;
  std::mutex mu_;
  bool returned_ = false;
  Result<DbRef> result_ = errorStatus("not opened");
  std::thread thread_;
};

Status putKey(const DbRef& db, const std::string& k) {
  return db->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists("b");
    if (!b.isOk()) return b.status();
    return b.value()->put(k, "v");
  });
}

TEST(DbFile, OneHandlePerFileWhateverTheSpelling) {
  ProjectsEnv env;
  std::string dir = env.makeRoot("d");
  std::string link = env.tmp().sub("alias");
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  Result<DbRef> a = openDbFile(dir + "/x.db", opts());
  ASSERT_TRUE(a.isOk()) << a.message();
  Result<DbRef> b = openDbFile(link + "//x.db", opts());
  Result<DbRef> c = openDbFile(dir + "/./x.db", opts(0ms, true));  // a read-only ask is served too
  ASSERT_TRUE(b.isOk() && c.isOk());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a.value(), c.value());
  EXPECT_EQ(dbFileOpenCount(dir + "/x.db"), 1u);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Project databases are readable by their owner only: new ones, and older
// ones made wider; a link or a second hard link is never changed. Opened by
// root in another account's folder, the files go to the folder's owner.
TEST(DbFile, ModesAreNarrowedAndOwnersKept) {
  ProjectsEnv env;
  std::string dir = env.makeRoot("d");
  kv::Options o = opts();
  o.mode = kProjectDBMode;
  {
    Result<DbRef> fresh = openDbFile(dir + "/new.db", o);
    ASSERT_TRUE(fresh.isOk()) << fresh.message();
    EXPECT_EQ(statOf(dir + "/new.db").st_mode & 0777, 0600u);
    ASSERT_TRUE(releaseDb(std::move(*fresh)).isOk());
  }
  {
    kv::Options wide = opts();
    wide.mode = 0644;
    Result<DbRef> old = openDbFile(dir + "/old.db", wide);
    ASSERT_TRUE(old.isOk());
    ASSERT_TRUE(putKey(*old, "k").isOk());
    ASSERT_TRUE(releaseDb(std::move(*old)).isOk());
    ::chmod((dir + "/old.db").c_str(), 0644);  // the umask may have narrowed it
    ASSERT_EQ(statOf(dir + "/old.db").st_mode & 0777, 0644u);
    Result<DbRef> again = openDbFile(dir + "/old.db", o);
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(statOf(dir + "/old.db").st_mode & 0777, 0600u);
    ASSERT_TRUE(releaseDb(std::move(*again)).isOk());
  }
  {
    // A hard link to a file elsewhere keeps that file's mode.
    const std::string other = env.makeRoot("elsewhere") + "/shared.db";
    ASSERT_TRUE(writeFileAtomic(other, "", 0644).isOk());
    ASSERT_EQ(::link(other.c_str(), (dir + "/linked.db").c_str()), 0);
    Result<DbRef> linked = openDbFile(dir + "/linked.db", o);
    EXPECT_TRUE(linked.isOk()) << linked.message();
    EXPECT_EQ(statOf(other).st_mode & 0777, 0644u);
    if (linked) EXPECT_TRUE(releaseDb(std::move(*linked)).isOk());
  }
  if (::geteuid() != 0) ZV_SKIP_MISSING("root") << "giving files to another account needs root";
  std::string theirs = env.makeRoot("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Result<DbRef> svc = openDbFile(theirs + "/sessions.db", o);
  ASSERT_TRUE(svc.isOk()) << svc.message();
  for (const char* f : {"/sessions.db", "/sessions.db-lock"}) {
    EXPECT_EQ(statOf(theirs + f).st_uid, 65534u) << f;
    EXPECT_EQ(statOf(theirs + f).st_mode & 0777, 0600u) << f;
  }
  ASSERT_TRUE(releaseDb(std::move(*svc)).isOk());
}

TEST(DbFile, ConcurrentFirstOpensOpenOnce) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  std::vector<std::thread> ts;
  std::vector<DbRef> got(16);
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      Result<DbRef> r = openDbFile(path, opts());
      if (r.isOk()) got[i] = r.value();
    });
  }
  for (auto& t : ts)
    t.join();
  std::set<DbFile*> distinct;
  for (const DbRef& r : got)
    distinct.insert(r.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(dbFileOpenCount(path), 1u);
}

TEST(DbFile, ClosedHandleAnswersErrors) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  DbRef db = openDbFile(path, opts()).value();
  DbRef user = db;  // another task still holds it
  ASSERT_TRUE(putKey(user, "a").isOk());
  EXPECT_TRUE(releaseDb(std::move(db)).isOk());
  EXPECT_TRUE(user->closed());
  Status s = putKey(user, "b");
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("database closed"), std::string::npos);
  EXPECT_FALSE(user->view([](kv::Tx&) { return Status::ok(); }).isOk());
  EXPECT_FALSE(user->begin(false).isOk());
  EXPECT_FALSE(user->stats().isOk());
}

TEST(DbFile, LastUserClosesTheFileAtOnce) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  DbRef db = openDbFile(path, opts()).value();
  EXPECT_TRUE(releaseDb(std::move(db)).isOk());
  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(dbFileInTable(path));
  // Another process can take the file now.
  ForeignLock other(path);
  EXPECT_TRUE(other.held());
}

TEST(DbFile, ReopenWaitsForTheDrain) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  DbRef db = openDbFile(path, opts()).value();
  ASSERT_TRUE(putKey(db, "kept").isOk());
  DbRef user = db;
  ASSERT_TRUE(releaseDb(std::move(db)).isOk());
  EXPECT_TRUE(dbFileInTable(path));  // draining

  // The open waits for the drain, up to the end of its wait; the last user
  // letting go ends it.
  BackgroundOpen opener(path, opts(3000ms));
  opener.pass(2999ms);
  EXPECT_TRUE(opener.waiting());
  user.reset();  // the last user lets go
  Result<DbRef> again = opener.result();
  ASSERT_TRUE(again.isOk()) << again.message();
  EXPECT_FALSE(again.value()->closed());
  EXPECT_EQ(dbFileOpenCount(path), 2u);
  bool found = false;
  ASSERT_TRUE(again.value()
                  ->view([&](kv::Tx& tx) -> Status {
                    found = tx.bucket("b") && tx.bucket("b")->has("kept");
                    return Status::ok();
                  })
                  .isOk());
  EXPECT_TRUE(found);
}

TEST(DbFile, ReopenFailsWhenTheDrainOutlastsTheWait) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  DbRef db = openDbFile(path, opts()).value();
  DbRef user = db;
  ASSERT_TRUE(releaseDb(std::move(db)).isOk());
  BackgroundOpen opener(path, opts(100ms));
  opener.pass(99ms);
  EXPECT_TRUE(opener.waiting());
  opener.pass(1ms);
  Result<DbRef> again = opener.result();
  ASSERT_FALSE(again.isOk());
  EXPECT_NE(again.message().find("timeout"), std::string::npos) << again.message();
  user.reset();
  EXPECT_TRUE(openDbFile(path, opts(100ms)).isOk());
}

TEST(DbFile, ReadWriteWaitsForReadOnlyHandle) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  ASSERT_TRUE(putKey(openDbFile(path, opts()).value(), "a").isOk());  // create, then let go
  DbRef ro = openDbFile(path, opts(0ms, true)).value();
  EXPECT_TRUE(ro->readOnly());
  EXPECT_FALSE(openDbFile(path, opts(50ms)).isOk());
  BackgroundOpen opener(path, opts(2000ms));
  EXPECT_TRUE(opener.waiting());  // while the read-only handle is held
  ro.reset();
  Result<DbRef> rw = opener.result();
  ASSERT_TRUE(rw.isOk()) << rw.message();
  EXPECT_FALSE(rw.value()->readOnly());
}

using zv::testing::residentKiBOf;

// Every project database gives back the pages its reads mapped in once no
// transaction has begun on it for the idle time, each on its own count and
// once per stretch of idleness; the next read answers the same and holds them
// again.
TEST(DbFile, MappedPagesOfEveryProjectDatabaseAreGivenBackAfterAnIdleTime) {
  ProjectsEnv env;
  const std::string root = env.makeRoot("p");
  SessionsDBPtr h = OpenSessionsDB(root).value();
  ASSERT_TRUE(h->hasOwnKnowledge() && h->hasOwnWrites());
  DbRef logs = openDbFile(projectDataDir(root) + "/logs.db", opts()).value();
  struct File {
    const char* name;
    DbRef db;
  };
  const std::vector<File> files = {{"sessions.db", h->sessions()},
                                   {"knowledge.db", h->knowledge()},
                                   {"writes.db", h->writes()},
                                   {"logs.db", logs}};
  ManualClock clk;
  for (const File& f : files) {
    ASSERT_TRUE(kv::setMapUseClock(f.db->path(), &clk)) << f.name;
    ASSERT_TRUE(f.db->update([&](kv::Tx& tx) -> Status {
                      Result<kv::Bucket*> b = tx.createBucketIfNotExists("fill");
                      if (!b.isOk()) return b.status();
                      for (int i = 0; i < 2000; ++i) {
                        ZV_RETURN_IF_ERROR(
                            b.value()->put("k" + std::to_string(i),
                                           std::string(500, static_cast<char>('a' + i % 26))));
                      }
                      return Status::ok();
                    })
                    .isOk())
        << f.name;
  }
  // Reads every record of the file through its handle.
  auto readAll = [](const DbRef& db) {
    size_t bytes = 0;
    EXPECT_TRUE(db->view([&](kv::Tx& tx) -> Status {
                    return tx.bucket("fill")->forEach(
                        [&](const std::string& k, const std::string& v) {
                          bytes += k.size() + v.size();
                          return Status::ok();
                        });
                  }).isOk());
    return bytes;
  };
  std::vector<size_t> stored;
  std::vector<long> held;
  for (const File& f : files) {
    stored.push_back(readAll(f.db));
    held.push_back(residentKiBOf(f.db->path()));
    ASSERT_GT(stored.back(), 1000000u) << f.name;
    ASSERT_GT(held.back(), 500) << f.name;
  }
  auto given = [&](size_t i) { return residentKiBOf(files[i].db->path()) < held[i] / 10; };

  // Not before the idle time, which counts from each file's own last use: a
  // read of sessions.db and a write to writes.db start theirs again.
  clk.advance(kv::kMapIdle - std::chrono::seconds(1));
  kv::dropIdleMapPages();
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_FALSE(given(i)) << files[i].name;
  EXPECT_EQ(readAll(files[0].db), stored[0]);
  ASSERT_TRUE(putKey(files[2].db, "again").isOk());
  clk.advance(kv::kMapIdle / 2);
  EXPECT_GT(kv::dropIdleMapPages(), 0u);
  EXPECT_FALSE(given(0)) << "read within the idle time";
  EXPECT_TRUE(given(1));
  EXPECT_FALSE(given(2)) << "written within the idle time";
  EXPECT_TRUE(given(3));

  // A later read answers the same and holds the pages again, until the
  // next idle stretch; the others go once their own idle time has passed.
  EXPECT_EQ(readAll(files[1].db), stored[1]);
  EXPECT_GE(residentKiBOf(files[1].db->path()), held[1]);
  EXPECT_EQ(kv::dropIdleMapPages(std::chrono::hours(1)), 0u);
  clk.advance(kv::kMapIdle);
  EXPECT_GT(kv::dropIdleMapPages(), 0u);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(given(i)) << files[i].name;
  clk.advance(std::chrono::hours(2));
  EXPECT_EQ(kv::dropIdleMapPages(std::chrono::hours(1)), 0u) << "once per stretch of idleness";

  for (const File& f : files)
    EXPECT_TRUE(kv::setMapUseClock(f.db->path(), nullptr));
}

TEST(DbFile, FileLockedByAnotherProcess) {
  ProjectsEnv env;
  std::string path = env.makeRoot("d") + "/x.db";
  ForeignLock other(path);
  ASSERT_TRUE(other.held());
  Result<DbRef> r = openDbFile(path, opts(100ms));
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("timeout"), std::string::npos) << r.message();
  EXPECT_FALSE(dbFileInTable(path));
}

}  // namespace
}  // namespace zv::projects
