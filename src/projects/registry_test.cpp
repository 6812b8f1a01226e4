#include "projects/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/httpreq.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "index/store.h"
#include "projects/datadir.h"
#include "projects/split.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ProjectsEnv;

// A symbol store of its own over an index.db in `dir`, outside the registry.
StorePtr storeIn(const std::string& dir) {
  kv::Options o;
  o.timeout = kIndexDBTimeout;
  // The folder has to exist before the database file can be created in it. A failure further on
  // comes back as a null pointer, which the callers check with ASSERT_NE.
  std::filesystem::create_directories(dir);
  Result<DbRef> db = openDbFile(dir + "/index.db", o);
  if (!db.isOk()) return nullptr;
  Result<StorePtr> st = index::Store::openOn(dir, db.value());
  return st.isOk() ? st.value() : nullptr;
}

// Counts the opens and closes that reach the index seam. The installed functions capture this
// object's address, so it must stay in place while they are installed; the destructor takes them
// out again.
struct FakeIndex {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::function<void(const std::string&)> duringOpen;  // runs inside openStore
  Status failWith;

  void install() {
    IndexServices s;
    s.openStore = [this](const std::string& root) -> Result<StorePtr> {
      // Counted before the failure check, so a refused open counts too; FailedOpenKeepsNothing
      // relies on that.
      ++opens;
      if (!failWith.isOk()) return failWith;
      (void)migrateProjectDBs(root);
      ZV_RETURN_IF_ERROR(ensureProjectDataDir(root));
      kv::Options o;
      o.timeout = kIndexDBTimeout;
      Result<DbRef> db = openDbFile(projectDataDir(root) + "/index.db", o);
      if (!db.isOk()) return db.status();
      // Runs when the file is already open but the store is not yet built or registered. This is
      // the window in which another caller can register a store for the same root.
      if (duringOpen) duringOpen(root);
      return index::Store::openOn(root, db.value());
    };
    s.closeStore = [this](const StorePtr& st) -> Status {
      ++closes;
      return st->close();
    };
    setIndexServices(std::move(s));
  }
  ~FakeIndex() { setIndexServices(IndexServices{}); }
};

// The member order matters: root and alias are made from env, and index is destroyed before env,
// so the seam is emptied while the environment still exists. TearDown runs before any member is
// destroyed, so the closes it causes still reach the fake.
class Registry : public ::testing::Test {
 protected:
  ProjectsEnv env;
  FakeIndex index;
  std::string root = env.makeRoot("proj");
  std::string alias = env.tmp().sub("alias");
  void SetUp() override {
    // The alias is a symbolic link to the project folder, a second path text for one physical
    // folder.
    ASSERT_EQ(::symlink(root.c_str(), alias.c_str()), 0);
    index.install();
  }
  void TearDown() override { (void)closeRegisteredStores(root); }
  std::string dbFile(const std::string& name) const { return root + "/.zorvane/" + name; }
};

// The two modulo choices mix four spellings: thread 0 opens the store by the alias, thread 1 by
// the root, and the trailing slash is added for the SessionsDB wherever i is not a multiple of 3.
// Each thread writes only its own slot, so the vectors need no lock until the join.
TEST_F(Registry, ManyThreadsOpenEachFileOnce) {
  std::vector<std::thread> ts;
  std::vector<StorePtr> stores(16);
  std::vector<SessionsDBPtr> sdbs(16);
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      const std::string& r = i % 2 ? root : alias;  // two spellings of one folder
      Result<StorePtr> s = registryGet(r);
      Result<SessionsDBPtr> h = sdbRegistryGet(i % 3 ? r + "/" : r);
      if (s.isOk()) stores[i] = s.value();
      if (h.isOk()) sdbs[i] = h.value();
    });
  }
  for (auto& t : ts)
    t.join();
  // A failed open leaves a null slot, so one failure among successes makes the set size 2. If all
  // failed the size would still be 1, which is why slot 0 is checked for null below.
  EXPECT_EQ(std::set<StorePtr>(stores.begin(), stores.end()).size(), 1u);
  EXPECT_EQ(std::set<SessionsDBPtr>(sdbs.begin(), sdbs.end()).size(), 1u);
  ASSERT_NE(stores[0], nullptr);
  ASSERT_NE(sdbs[0], nullptr);
  EXPECT_EQ(index.opens.load(), 1);
  for (const char* f : {"index.db", "sessions.db", "knowledge.db", "writes.db"}) {
    EXPECT_EQ(dbFileOpenCount(dbFile(f)), 1u) << f;
  }
  EXPECT_EQ(storeRegistryRoots().size(), 1u);
  EXPECT_EQ(sdbRegistryRoots().size(), 1u);
  EXPECT_EQ(sdbOpenFor(alias), sdbs[0]);
  EXPECT_EQ(storeOpenFor(alias), stores[0]);
}

// The hook registers another store while registryGet is inside its own open. The caller must then
// receive the store registered first, and the one just opened must go back through the seam's
// closeStore, hence exactly one close.
TEST_F(Registry, StoreKeptByAnotherInsertWinsAndTheNewOneIsClosed) {
  StorePtr kept = storeIn(env.tmp().sub("kept"));
  ASSERT_NE(kept, nullptr);
  index.duringOpen = [&](const std::string& r) { (void)registryPut(r, kept); };
  Result<StorePtr> got = registryGet(root);
  ASSERT_TRUE(got.isOk()) << got.message();
  EXPECT_EQ(got.value(), kept);
  EXPECT_EQ(index.closes.load(), 1);
  EXPECT_FALSE(dbFileInTable(dbFile("index.db")));  // the loser's file closed at once
}

TEST_F(Registry, FailedOpenKeepsNothing) {
  index.failWith = Status::error("open index: broken");
  EXPECT_EQ(registryGet(root).message(), "open index: broken");
  EXPECT_FALSE(registryGet(root).isOk());
  // Two calls gave two opens: a failure is not remembered, and the next request tries again.
  EXPECT_EQ(index.opens.load(), 2);
  EXPECT_EQ(storeOpenFor(root), nullptr);
  setIndexServices(IndexServices{});
  EXPECT_NE(registryGet(root).message().find("not installed"), std::string::npos);
}

TEST_F(Registry, ClosedHandlesAnswerErrorsAndLeaveTheRegistry) {
  SessionsDBPtr sdb = sdbRegistryGet(root).value();
  StorePtr store = registryGet(root).value();
  LogCapture log;
  // The count is 2 because the index store and the SessionsDB are separate entries of the same
  // folder.
  EXPECT_EQ(closeRegisteredStores(alias), 2);  // found through the other spelling
  EXPECT_EQ(sdbOpenFor(root), nullptr);
  EXPECT_EQ(storeOpenFor(root), nullptr);
  // The test still holds both pointers, so the objects live on after the close; they must answer
  // with an error and not reach the files.
  Status s = sdb->update("notes", [](kv::Tx&) { return Status::ok(); });
  EXPECT_NE(s.message().find("database closed"), std::string::npos) << s.message();
  EXPECT_FALSE(store->viewRaw([](kv::Tx&) { return Status::ok(); }).isOk());
  EXPECT_FALSE(log.contains("closing a database failed"));
  EXPECT_EQ(closeRegisteredStores(root), 0);  // nothing left: nothing to do
}

// Shows that a new open waits for a database still in use by a holder of the old handle. The
// manual clock makes the order certain: the reference is dropped only once the open is known to be
// waiting, so no real sleep is needed.
TEST_F(Registry, ReopenWhileTheOldHandleDrains) {
  auto clock = std::make_shared<ManualClock>();
  env.services().clock = clock;  // the open's drain wait reports itself idle on it
  SessionsDBPtr old = sdbRegistryGet(root).value();
  StorePtr oldStore = registryGet(root).value();
  DbRef inFlight = old->knowledge();  // a task in the middle of using it
  ASSERT_EQ(closeRegisteredStores(root), 2);
  // Dropping the old handle leaves inFlight as the one reference this test still holds on the old
  // knowledge database, so releasing it is what ends the wait.
  old.reset();
  oldStore.reset();  // the index file is unused now
  // A second thread is needed because the open below blocks the main one until the reference is
  // released.
  std::thread later([&] {
    EXPECT_TRUE(clock->waitIdle());  // the open below waits for the drain
    inFlight.reset();
  });
  Result<SessionsDBPtr> fresh = sdbRegistryGet(root);
  later.join();
  ASSERT_TRUE(fresh.isOk()) << fresh.message();
  EXPECT_TRUE(fresh.value()->hasOwnKnowledge());
  EXPECT_FALSE(fresh.value()->closed());
  EXPECT_TRUE(fresh.value()
                  ->update("notes", [](kv::Tx& tx) { return tx.bucket("notes")->put("k", "v"); })
                  .isOk());
  // One open for the old handle and one for the new: the file was really opened again, not taken
  // over from the closed handle.
  EXPECT_EQ(dbFileOpenCount(dbFile("knowledge.db")), 2u);
  Result<StorePtr> freshStore = registryGet(root);
  ASSERT_TRUE(freshStore.isOk()) << freshStore.message();
  EXPECT_EQ(index.opens.load(), 2);
}

TEST_F(Registry, SessionsDBForLogsAFailure) {
  // A regular file used as a project root cannot contain a data folder, so the open has to fail.
  std::string notAFolder = env.tmp().sub("file");
  ASSERT_TRUE(writeFileAtomic(notAFolder, "x", 0644).isOk());
  LogCapture log;
  EXPECT_EQ(sessionsDBFor(notAFolder), nullptr);
  EXPECT_TRUE(log.contains("sessions.db open error: "));
  EXPECT_EQ(sdbOpenFor(notAFolder), nullptr);
}

// The accessors keep their own cache per project id, and the registry can close a handle behind
// their back. They must notice a closed entry and open again from the project's path.
TEST_F(Registry, ProjectHandlesFollowTheRegistry) {
  (void)stateDir();
  std::string other = env.makeRoot("other");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"id1", "proj", root, false}};
  });
  ProjectHandles h;
  Result<StorePtr> s1 = h.store("id1");
  ASSERT_TRUE(s1.isOk()) << s1.message();
  EXPECT_EQ(h.store("id1").value(), s1.value());
  EXPECT_TRUE(isProjectNotFound(h.store("nope").status()));
  EXPECT_EQ(h.sdb("nope"), nullptr);
  SessionsDBPtr opened = h.sdb("id1");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened, sdbOpenFor(root));
  opened.reset();
  ASSERT_EQ(closeRegisteredStores(root), 2);
  Result<StorePtr> s2 = h.store("id1");  // reopened on the project's path
  ASSERT_TRUE(s2.isOk());
  // s1 still holds the old store, so its address cannot be reused and the comparison really tells
  // two objects apart.
  EXPECT_NE(s2.value(), s1.value());

  // A default root that is not a registered project is cached as "local".
  StorePtr local = storeIn(env.tmp().sub("localstore"));
  ASSERT_NE(local, nullptr);
  // The folder is not in the project list, so its store can be reached only under the id "local".
  // After the close there is no project path to reopen it from, and the same id answers not found.
  h.setLocal(other, local);
  EXPECT_EQ(h.localStore(), local);
  EXPECT_EQ(h.store("local").value(), local);
  EXPECT_NE(h.localSdb(), nullptr);
  EXPECT_EQ(closeRegisteredStores(other), 2);
  EXPECT_TRUE(isProjectNotFound(h.store("local").status()));
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

// Two projects differ only in letter case. "/work/app/" loses its slash and gives "b", "\work\App"
// becomes "/work/App" and gives "a", and "/work/APP" equals neither, so the result is empty.
TEST(ProjectID, ExactCleanedComparison) {
  ProjectsEnv env;
  (void)stateDir();
  projectsUpdate([](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"a", "A", "/work/App", false}, {"b", "B", "/work/app", false}};
  });
  EXPECT_EQ(projectIDForRoot("/work/app/"), "b");
  EXPECT_EQ(projectIDForRoot("\\work\\App"), "a");
  EXPECT_EQ(projectIDForRoot("/work/APP"), "");
  projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
}

// Unlisted programs are labelled by the first word of the User-Agent, up to a slash or a space, in
// lower case and cut at 30 characters: "Go-http-client/1.1" gives "go-http-client" and 40 letters
// give 30. A browser becomes the dashboard only with a valid session.
TEST(Sender, LabelTable) {
  struct Case {
    std::string ua;
    bool authed;
    std::string email;
    std::string want;
  };
  const Case cases[] = {
      {"curl/8.4.0", false, "", "cURL"},
      {"PostmanRuntime/7.36", false, "", "Postman"},
      {"Thunder Client (https://www.thunderclient.com)", false, "", "Thunder Client"},
      {"insomnia/2023.5", false, "", "Insomnia"},
      {"zorvane-cli/1.2", false, "", "CLI"},
      {"python-requests/2.31", false, "", "python-requests"},
      {"Go-http-client/1.1", false, "", "go-http-client"},
      {"My Tool", false, "", "my"},
      {"(weird)", false, "", "(weird)"},
      {std::string(40, 'x'), false, "", std::string(30, 'x')},
      {"", false, "", "Unknown"},
      {"Mozilla/5.0 (X11)", false, "", "Browser"},
      {"Mozilla/5.0 (X11)", true, "", "Dashboard"},
      {"Mozilla/5.0 (X11)", true, "ann@example.com", "Dashboard (ann@example.com)"},
  };
  for (const Case& c : cases) {
    SenderServices s;
    // The lambdas refer to the current case, so they must be replaced before it goes out of scope;
    // the empty set installed after the loop does this for the last one.
    s.isWebAuthed = [&](const web::Request&) { return c.authed; };
    s.loginIdentity = [&] { return LoginIdentity{c.email, "owner"}; };
    setSenderServices(s);
    web::Request r = web::Request::make("GET", "/api/x");
    if (!c.ua.empty()) r.setHeader("User-Agent", c.ua);
    EXPECT_EQ(determineSender(r), c.want) << c.ua;
  }
  setSenderServices({});
}

TEST(Sender, AgentNameComesFirst) {
  setSenderServices({});
  // The query decodes to a space, "scout", a control character and a space. Cleaning leaves
  // "scout", which wins over the curl User-Agent.
  web::Request r = web::Request::make("GET", "/api/x?agent=%20scout%01%20");
  r.setHeader("User-Agent", "curl/8");
  EXPECT_EQ(determineSender(r), "scout");
  web::Request h = web::Request::make("GET", "/api/x");
  h.setHeader("X-Zorvane-Agent", std::string(80, 'k'));
  EXPECT_EQ(determineSender(h), std::string(64, 'k'));
  // The same request still carries the 80-letter header, so this shows that the context value goes
  // first.
  h.setCtx(kCtxAgent, std::string("ctx-agent"));
  EXPECT_EQ(determineSender(h), "ctx-agent");
  SenderServices s;
  s.resolveAgent = [](const web::Request&) { return std::string("installed"); };
  setSenderServices(s);
  EXPECT_EQ(determineSender(h), "installed");
  setSenderServices({});
}

// A context key that is absent leaves the record's field as it was, and one that is present
// replaces it.
TEST(Sender, EnrichFromContext) {
  web::Request r = web::Request::make("GET", "/api/x");
  SavedRecord rec;
  rec.RawRequest = "keep";
  enrichStatFromCtx(r, rec);
  EXPECT_EQ(rec.RawRequest, "keep");
  r.setCtx(kCtxRawReq, std::string("q=a b"));
  r.setCtx(kCtxCMRef, std::string("map1 map2"));
  enrichStatFromCtx(r, rec);
  EXPECT_EQ(rec.RawRequest, "q=a b");
  EXPECT_EQ(rec.CodeMapRef, "map1 map2");
}

// An error returned by the index run still ends as "done" and the watcher starts; only an
// exception leads to the failed end. The second run throws before anything is recorded, so neither
// "index" nor "watch" may appear.
TEST(Bootstrap, DoneOrFailed) {
  std::vector<std::string> calls;
  IndexServices s;
  bool boom = false;
  s.enrichAndSave = [&](const std::string&, const StorePtr&) -> Result<Json> {
    if (boom) throw std::runtime_error("boom");
    calls.push_back("index");
    return Status::error("ignored");
  };
  s.startWatchIfNeeded = [&](const std::string&, const StorePtr&) { calls.push_back("watch"); };
  s.idxEndAs = [&](const std::string& root, int64_t gen, const std::string& phase,
                   const std::string& msg) {
    calls.push_back("end " + root + " " + std::to_string(gen) + " " + phase + " " + msg);
  };
  s.idxFail = [&](const std::string& root, const std::string& msg) {
    calls.push_back("fail " + root + " " + msg);
  };
  setIndexServices(s);
  runBootstrap("/r", nullptr, 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"index", "watch", "end /r 7 done Done"}));
  calls.clear();
  boom = true;
  LogCapture log;
  runBootstrap("/r", nullptr, 8);
  EXPECT_EQ(calls, std::vector<std::string>{"fail /r Failed: boom"});
  EXPECT_TRUE(log.contains("bootstrap panic: boom"));
  setIndexServices(IndexServices{});
}

}  // namespace
}  // namespace zv::projects
