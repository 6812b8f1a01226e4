// Project add, rename, move and remove over the daemon's REST router, with a
// dashboard session, the real index services and the real project databases.
#include "projects/manage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/httprecorder.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/poll.h"
#include "index/install.h"
#include "index/watcher.h"
#include "kv/kv.h"
#include "platform/paths.h"
#include "projects/carry.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/folders.h"
#include "projects/indexservices.h"
#include "projects/movedroots.h"
#include "projects/registry.h"
#include "projects/syslog.h"
#include "projects/teamstub.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/router.h"
#include "web/routes.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are made first because an output stream does not create them. A file
// already at the path is replaced.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The status and the parsed JSON body of one reply. The body keeps its default value when the
// reply is not valid JSON, so a failed assertion on the status prints it without throwing.
struct Answer {
  int status = 0;
  Json body;
};

// The project manager's routes wired the way the top layer wires them, a
// dashboard session, and a clean project list. Index services are the real
// ones; every background task is waited for at the end.
class ManageTest : public ::testing::Test {
 protected:
  // The list, the active project and the services are shared by the whole process, so each test
  // resets them before it wires any route.
  void SetUp() override {
    fs::create_directories(env_.tmp().sub("home"));
    // Has to come before the first list update, which saves the list to a file in that folder.
    keepListFolder();
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    globalConfigUpdate([](GlobalConfig& c) { c.ActiveProject.clear(); });
    setTeamServices({});
    // The late releases and the pauses between deletion tries run on this
    // clock: a pause moves it at once, and the end of the test moves it past
    // the late releases.
    env_.services().clock = clock_;
    env_.services().lateReleaseDelay = 20ms;
    env_.services().deleteRetryWait = 5ms;
    index::installIndexServices();

    web::setDashboardPort("8766");
    web::TestResponse w;
    ASSERT_TRUE(web::setWebSession(w));
    std::string set = w.header("Set-Cookie");
    // Keeps the "name=value" pair in front of the first ";" and drops the cookie's attributes,
    // since a browser sends back the pair alone.
    cookie_ = set.substr(0, set.find(';'));
    (void)web::setRouteHandler("apiProjectManageAdd",
                               [](web::Response& w, web::Request& r, const web::RouteArgs&) {
                                 apiProjectManageAdd(r, w);
                               });
    (void)web::setRouteHandler(
        "apiProjectsManage",
        [](web::Response& w, web::Request& r, const web::RouteArgs&) { apiProjectsManage(r, w); });
    (void)web::setRouteHandler("apiFSDirs", [](web::Response& w, web::Request& r,
                                               const web::RouteArgs&) { apiFSDirs(r, w); });
    // The per-project routes go through the real per-project router.
    ASSERT_TRUE(web::installProjectRouter().isOk());
    (void)web::setProjectHandler("apiProjectManageRename", [](web::Response& w, web::Request& r,
                                                              const web::ProjectRouteArgs& a) {
      // The project id is taken from the route: "/api/project/app/rename" hands "app" to the
      // handler.
      apiProjectManageRename(r, w, a.project);
    });
    (void)web::setProjectHandler("apiProjectManageMove", [](web::Response& w, web::Request& r,
                                                            const web::ProjectRouteArgs& a) {
      apiProjectManageMove(r, w, a.project);
    });
    (void)web::setProjectHandler("apiProjectManageRemove", [](web::Response& w, web::Request& r,
                                                              const web::ProjectRouteArgs& a) {
      apiProjectManageRemove(r, w, a.project);
    });
  }

  // The order matters: the clock moves first so that pending late releases fall due, then the
  // tasks are waited for while the index services and the list they use are still in place. Only
  // after that are these reset.
  void TearDown() override {
    clock_->advance(env_.services().lateReleaseDelay.load());
    waitTasks();
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    setIndexServices({});
    setTeamServices({});
    // Set only when this fixture had to create the folder, so a list folder that was there before
    // the test is left alone.
    if (!madeListFolder_.empty()) fs::remove_all(madeListFolder_);
  }

  // The process-wide list keeps the file of its first use; make sure its
  // folder exists so that the list is really written.
  void keepListFolder() {
    fs::path dir = fs::path(projectList().file()).parent_path();
    // Climbs to the topmost folder that is missing, so that removing it later undoes everything
    // created here. With "/a" present and "/a/b/c" wanted, it steps from "/a/b/c" to "/a/b" and
    // stops, because the parent "/a" exists.
    fs::path top = dir;
    while (!top.empty() && !fs::exists(top.parent_path()))
      top = top.parent_path();
    if (!fs::exists(dir)) {
      madeListFolder_ = top.string();
      fs::create_directories(dir);
    }
  }

  // Ends what the test left running (index runs, watchers, system-log
  // flushers, late releases) and waits for those tasks to finish.
  static void waitTasks() {
    // The whole sequence repeats on each poll, because a bootstrap task can still start a watcher
    // or open a store after an earlier pass has stopped and closed the others.
    bool ended = zv::testing::pollUntil(
        [] {
          const IndexServices& svc = indexServices();
          // While an index run is reported the pass ends here, before any watcher is stopped or
          // any store is closed under the run.
          if (svc.indexingProjectID && svc.indexingProjectID().first) return false;
          for (const std::string& root : svc.watchedRoots())
            svc.stopWatch(root);
          // Three sources are joined: open index stores, open session databases and listed
          // projects. A root can appear more than once, so closing the same root repeatedly has to
          // be harmless.
          std::vector<std::string> roots = storeRegistryRoots();
          for (const std::string& r : sdbRegistryRoots())
            roots.push_back(r);
          for (const AppProject& p : projectsSnapshot())
            roots.push_back(p.Path);
          for (const std::string& r : roots)
            (void)closeProjectStoresOpt(r, false);
          // The poll succeeds only when no background task is left. Otherwise it tries again until
          // the 20 seconds are over.
          return goSafeRunning() == 0;
        },
        20s, 10ms);
    // A non-fatal failure, so that the rest of TearDown still resets the shared state for the next
    // test.
    if (!ended) ADD_FAILURE() << "background tasks still running: " << goSafeRunning();
  }

  // Sends a request through the full router, so session guards and route matching are tested along
  // with the handler. The host and the remote address are loopback, with the port given to
  // setDashboardPort in SetUp.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              bool withSession = true) {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (withSession) r.setHeader("Cookie", cookie_);
    // An empty body sets neither content nor content type, which is how the tests send a remove
    // without options.
    if (!body.empty()) {
      r.setHeader("Content-Type", "application/json");
      r.setBody(body);
    }
    web::TestResponse w;
    web::serveHTTP(w, r);
    Answer a;
    a.status = w.status();
    Result<Json> j = parseJSON(w.body);
    if (j.isOk()) a.body = j.value();
    return a;
  }

  // The body is built as JSON rather than pasted together, so a name with a tab or a quote reaches
  // the handler escaped correctly.
  Answer add(const std::string& name, const std::string& path) {
    Json b = Json::object();
    b["name"] = name;
    b["path"] = path;
    return call("POST", "/api/project/add", encodeJSON(b));
  }

  // A project folder with one source file.
  std::string makeProject(const std::string& rel) {
    std::string root = env_.tmp().sub(rel);
    writeText(root + "/main.py", "def hello():\n    return 1\n");
    return root;
  }

  // Gives -1 when the store does not open or its statistics fail, which keeps "not ready yet"
  // apart from an index with no files.
  static int64_t indexedFiles(const std::string& root) {
    StorePtr store = storeOpenFor(root);
    if (!store) return -1;
    Result<Json> stats = indexServices().getStats(store);
    return stats.isOk() ? getIntCI(stats.value(), "file_count") : -1;
  }

  // One file is enough because makeProject writes a single source file. It shows that the file has
  // been counted, not that the bootstrap task is finished; waitWatched covers the step after the
  // run.
  static bool waitIndexed(const std::string& root) {
    return zv::testing::pollUntil([&] { return indexedFiles(root) >= 1; }, 20s, 20ms);
  }

  // The bootstrap task starts the watcher once the index run ended.
  static bool waitWatched(const std::string& root) {
    auto watched = [&] {
      for (const std::string& w : indexServices().watchedRoots())
        if (w == root) return true;
      return false;
    };
    // Being listed as watched comes first, and readiness is asked for only then. The two limits
    // add up, so a failing call can take about 30 seconds.
    return zv::testing::pollUntil(watched, 20s, 10ms) && index::waitWatchReady(root, 10s);
  }

  // The events of a folder's knowledge database, read from the file itself.
  static std::vector<Event> eventsInFile(const std::string& dbPath) {
    // The result is empty both when the file cannot be opened and when it has no events bucket, so
    // callers assert that it is not empty before they look at an element.
    std::vector<Event> out;
    kv::Options ro;
    // Read-only with a limited wait, so that a database still held elsewhere ends in an empty
    // result instead of a hanging test.
    ro.readOnly = true;
    ro.timeout = 3000ms;
    Result<DbRef> db = openDbFile(dbPath, ro);
    if (!db.isOk()) return out;
    (void)db.value()->view([&](kv::Tx& tx) {
      kv::Bucket* b = tx.bucket(kEventsBucket);
      if (!b) return Status::ok();
      return b->forEach([&](const std::string&, const std::string& v) {
        // Events come out in key order and the tests take back() as the latest one. Records that
        // do not decode are passed over.
        if (Result<Event> ev = decodeEvent(v); ev.isOk()) out.push_back(ev.value());
        return Status::ok();
      });
    });
    // Gives the reference back once reading is done, so this helper does not keep the database
    // open.
    DbRef ref = db.value();
    (void)releaseDb(std::move(ref));
    return out;
  }

  // Reads through the open session database and keeps project events alone, so other kinds of
  // event cannot disturb the counts. The newest event comes first here, the reverse of
  // eventsInFile.
  static std::vector<Event> liveEvents(const std::string& root) {
    EventFilter f;
    f.Kind = "project";
    return listEvents(sdbOpenFor(root), f);
  }

  static Json listed() {
    web::Request r = web::Request::make("GET", "/api/projects/manage");
    web::TestResponse w;
    apiProjectsManage(r, w);
    Result<Json> j = parseJSON(w.body);
    return j.isOk() ? j.value()["projects"] : Json();
  }

  ManualClockPtr clock_ = std::make_shared<ManualClock>(/*autoAdvance=*/true);
  testing::ProjectsEnv env_;
  std::string cookie_;
  std::string madeListFolder_;
};

// Follows one add from the answer through the list in memory, the saved file, the background
// indexing and the timeline. The name is left empty so that the folder supplies both name and id.
TEST_F(ManageTest, AddListsPersistsAndIndexesTheProject) {
  std::string root = makeProject("work/app");
  Answer a = add("", root);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["indexing"], true);
  EXPECT_EQ(a.body["project"]["id"], "app");
  EXPECT_EQ(a.body["project"]["name"], "app");  // the folder's last element
  EXPECT_EQ(a.body["project"]["path"], root);

  Answer list = call("GET", "/api/projects/manage");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["projects"].size(), 1u);
  const Json& e = list.body["projects"][0];
  EXPECT_EQ(e["id"], "app");
  EXPECT_EQ(e["enabled"], true);
  EXPECT_EQ(e["active"], true);  // the first project added becomes the active one
  EXPECT_EQ(e["exists"], true);
  EXPECT_EQ(e["can_manage"], true);
  EXPECT_EQ(globalConfigSnapshot().ActiveProject, "app");

  // A fresh load of the persisted list (what the next daemon start reads).
  ProjectList fresh(projectList().file());
  // A second list object reads the file on its own, so a project that was only in memory would
  // fail here.
  ASSERT_TRUE(fresh.load().isOk());
  ASSERT_EQ(fresh.snapshot().size(), 1u);
  EXPECT_EQ(fresh.snapshot()[0], (AppProject{"app", "app", root, false}));

  // The add answers before indexing is done, so the file count and the watcher can be checked only
  // after these waits.
  ASSERT_TRUE(waitIndexed(root));
  EXPECT_TRUE(waitWatched(root));
  EXPECT_TRUE(fileExists(root + "/.zorvane/settings.json"));  // default settings written
  list = call("GET", "/api/projects/manage");
  EXPECT_GE(list.body["projects"][0]["files"].get<int64_t>(), 1);
  EXPECT_TRUE(list.body["projects"][0].contains("last_indexed"));

  std::vector<Event> evs = liveEvents(root);
  // Exactly one project event: the add records itself once, and the indexing behind it adds no
  // further event of that kind.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "added");
  EXPECT_EQ(evs[0].Summary, "Project added: app (" + root + ")");
}

// A project list that cannot be saved (a full disk, here a folder in its
// place) fails the add with the system's message; nothing is registered.
TEST_F(ManageTest, AddFailsWhenTheListCannotBeSaved) {
  std::string root = makeProject("work/unsaved");
  const std::string file = projectList().file();
  std::filesystem::remove(file);
  // A folder with something in it takes the place of the list file, so the list can neither be
  // written there nor renamed over it.
  std::filesystem::create_directories(file + "/blocker");
  Answer a = add("", root);
  // The blocking folder goes before the first assertion. A fatal failure would otherwise leave it
  // behind, and TearDown saves the list to the same path.
  std::filesystem::remove_all(file);
  ASSERT_EQ(a.status, 500) << a.body.dump();
  EXPECT_EQ(a.body["ok"], false);
  EXPECT_NE(a.body.dump().find("the project was not added: save project list"), std::string::npos)
      << a.body.dump();
  // The list in memory has to match the file: after a failed save the project must not linger
  // until the next start.
  EXPECT_TRUE(projectsSnapshot().empty());
}

TEST_F(ManageTest, SameNameGetsUniqueIdsAndNamesMakeSlugs) {
  // Three different folders share one name, so the ids alone have to differ. Reusing a folder
  // would be refused as a duplicate.
  for (const char* dir : {"x/app", "y/app", "z/app"})
    ASSERT_EQ(add("app", makeProject(dir)).status, 200);
  std::vector<std::string> ids;
  for (const AppProject& p : projectsSnapshot())
    ids.push_back(p.ID);
  // The first add takes "app", the second finds it in use and becomes "app_", and the third passes
  // both and becomes "app__".
  EXPECT_EQ(ids, (std::vector<std::string>{"app", "app_", "app__"}));

  struct Case {
    const char* name;
    // Runs of replaced characters are not merged: the two spaces in "x  y" give two dashes. "äöü"
    // turns into dashes only, the trimming removes them all, and the empty rest becomes "project".
    const char* slug;
  } cases[] = {{"My App", "My-App"}, {"äöü", "project"},  {"--a.b_c--", "a.b_c"},
               {"x  y", "x--y"},     {"日本", "project"}, {"v1.2", "v1.2"}};
  for (const Case& c : cases)
    EXPECT_EQ(pmLocalSlug(c.name), c.slug) << c.name;
}

// One registered project, "r/app", serves as the reference for the overlap cases: the same folder,
// a link to it, a folder below it and the folder above it each meet a different or equal code.
TEST_F(ManageTest, RefusalsCarryTheirCodes) {
  std::string app = makeProject("r/app");
  ASSERT_EQ(add("app", app).status, 200);
  fs::create_directories(app + "/sub");
  std::string link = env_.tmp().sub("r/link-to-app");
  // The link has another path but resolves to the registered folder, so comparing the texts alone
  // would miss this duplicate.
  fs::create_directory_symlink(app, link);
  std::string file = env_.tmp().sub("r/file.txt");
  writeText(file, "x");

  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"/etc", 400, "path_system"},
      {"/", 400, "path_system"},
      {app, 409, "duplicate"},
      {link, 409, "duplicate"},
      {app + "/sub", 409, "inside_project"},
      {env_.tmp().sub("r"), 409, "contains_project"},
      {env_.tmp().sub("r/missing"), 400, "path_not_found"},
      {file, 400, "path_not_dir"},
      {"relative/dir", 400, "path_invalid"},
      {"  ", 400, "path_required"},
      // The state folder and every folder holding it.
      {stateDir(), 400, "path_system"},
      {platform::dirName(stateDir()), 400, "path_system"},
      {platform::dirName(platform::dirName(stateDir())), 400, "path_system"},
  };
  // The state folder is created before the loop, so its cases are about an existing folder and not
  // about a missing one.
  fs::create_directories(stateDir());
  for (const Case& c : cases) {
    Answer a = add("", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body["ok"], false) << c.path;
    EXPECT_EQ(a.body["error"], c.code) << c.path << " " << a.body.dump();
  }
  EXPECT_EQ(add("", app + "/sub").body["message"],
            "this folder is inside the project \"app\" (" + app + ") — one folder, one project");

  // Text that is not JSON and a path of the wrong type get the same code, before any folder is
  // looked at.
  Answer bad = call("POST", "/api/project/add", "{\"path\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "bad_request");
  EXPECT_EQ(call("POST", "/api/project/add", "{\"path\": 5}").body["error"], "bad_request");
  // The folder itself is new and valid, so the tab in the name is the one reason for the refusal.
  EXPECT_EQ(add("a\tb", makeProject("r2/x")).body["error"], "name_invalid");
  EXPECT_EQ(projectsSnapshot().size(), 1u);  // nothing registered by a refusal

  // No dashboard session: the router refuses before the handler runs.
  Answer anon = call("POST", "/api/project/add", "{\"path\":\"" + app + "\"}", false);
  // The folder in this body is already registered, so the handler would have answered 409. A 401
  // shows that it was not reached.
  EXPECT_EQ(anon.status, 401);
}

TEST_F(ManageTest, RenameChangesOnlyTheName) {
  std::string root = makeProject("n/app");
  ASSERT_EQ(add("app", root).status, 200);
  // The spaces around the name are trimmed before the comparison, so "  app  " equals the current
  // "app" and counts as no change.
  Answer same = call("POST", "/api/project/app/rename", R"({"name":"  app  "})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.body["unchanged"], true);

  // A difference in case alone is a real rename. The id stays "app" although the new name would
  // give the slug "App", because routes and stored references use the id.
  Answer a = call("POST", "/api/project/app/rename", R"({"name":"App"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_FALSE(a.body.contains("unchanged"));
  // Compares the whole object, so an added or missing field fails as well as a wrong value.
  EXPECT_EQ(a.body["project"], (Json{{"id", "app"}, {"name", "App"}, {"path", root}}));
  EXPECT_EQ(projectsSnapshot()[0].Name, "App");
  EXPECT_EQ(projectsSnapshot()[0].ID, "app");

  std::vector<Event> evs = liveEvents(root);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Action, "renamed");
  EXPECT_EQ(evs[0].Summary, "Project renamed: app → App");
  EXPECT_EQ(parseJSON(evs[0].DiffJSON).value(), (Json{{"from", "app"}, {"to", "App"}}));

  // The name is valid here, so the unknown id decides. In the next call the id is known and the
  // blank name decides.
  EXPECT_EQ(call("POST", "/api/project/nope/rename", R"({"name":"x"})").body["error"], "not_found");
  EXPECT_EQ(call("POST", "/api/project/app/rename", R"({"name":" "})").body["error"],
            "name_required");
  // The per-project routes need the session too.
  EXPECT_EQ(call("POST", "/api/project/app/rename", R"({"name":"Z"})", false).status, 401);
}

// Checks a move from both ends: what arrives in the new folder, what stays in the old one, and how
// paths below the old folder are translated afterwards.
TEST_F(ManageTest, MoveCarriesKnowledgeAndRoutesTheOldFolder) {
  std::string oldRoot = makeProject("m/old");
  std::string newRoot = makeProject("m/new");
  ASSERT_EQ(add("app", oldRoot).status, 200);
  ASSERT_TRUE(waitIndexed(oldRoot));
  SessionsDBPtr sdb = sdbOpenFor(oldRoot);
  ASSERT_TRUE(sdb);
  // Writes one record directly in a bucket and one in a bucket inside it, so a carry that copied
  // only the top level would lose "x1" and fail below.
  ASSERT_TRUE(sdb->knowledge()
                  ->update([](kv::Tx& tx) {
                    Result<kv::Bucket*> notes = tx.createBucketIfNotExists("notes");
                    if (!notes.isOk()) return notes.status();
                    ZV_RETURN_IF_ERROR(notes.value()->put("n1", "{\"title\":\"kept\"}"));
                    Result<kv::Bucket*> extra = notes.value()->createBucketIfNotExists("extra");
                    if (!extra.isOk()) return extra.status();
                    return extra.value()->put("x1", "nested");
                  })
                  .isOk());
  // The test gives up its own reference before the move, which has to close and release the old
  // folder's databases.
  sdb.reset();

  Answer a = call("POST", "/api/project/app/move", "{\"path\":\"" + newRoot + "\"}");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["moved"], true);
  EXPECT_EQ(a.body["indexing"], true);
  EXPECT_GE(a.body["knowledge_carried"].get<int64_t>(), 3);  // two records and the "added" event
  EXPECT_EQ(a.body["project"]["path"], newRoot);
  EXPECT_EQ(projectsSnapshot()[0].Path, newRoot);
  ASSERT_TRUE(waitIndexed(newRoot));

  // The new folder holds the carried records, the history and the "moved"
  // event, but not the "moved away" event that ends the old timeline.
  SessionsDBPtr moved = sdbOpenFor(newRoot);
  ASSERT_TRUE(moved);
  std::optional<std::string> note, nested;
  (void)moved->knowledge()->view([&](kv::Tx& tx) {
    kv::Bucket* notes = tx.bucket("notes");
    if (!notes) return Status::ok();
    note = notes->get("n1");
    if (kv::Bucket* extra = notes->bucket("extra")) nested = extra->get("x1");
    return Status::ok();
  });
  EXPECT_EQ(note, "{\"title\":\"kept\"}");
  EXPECT_EQ(nested, "nested");
  std::vector<std::string> actions;
  for (const Event& ev : liveEvents(newRoot)) {
    actions.push_back(ev.Action);
    EXPECT_EQ(ev.Summary.find("moved away"), std::string::npos);
  }
  // Newest first: "added" was carried over from the old folder, and "moved" was recorded after the
  // carry.
  EXPECT_EQ(actions, (std::vector<std::string>{"moved", "added"}));
  // The old folder is no longer a registered project, so its timeline has to be read from the
  // file.
  std::vector<Event> old = eventsInFile(oldRoot + "/.zorvane/knowledge.db");
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old.back().Summary, "Project moved away: " + oldRoot + " → " + newRoot);
  EXPECT_TRUE(isMovedAwayEvent(old.back().ID));
  EXPECT_FALSE(sdbOpenFor(oldRoot));  // the old folder's databases are closed

  // The alias, and the routing of paths under the old folder.
  std::vector<MovedRoot> table = movedroots_detail::tableSnapshot();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].ID, "app");
  EXPECT_EQ(table[0].From, oldRoot);
  EXPECT_EQ(table[0].To, newRoot);
  SysTime now = nowTime();
  // The part behind the old root is kept: "<old>/src/main.c" becomes "<new>/src/main.c". The root
  // itself maps to the new root with nothing added.
  EXPECT_EQ(movedRootTarget(oldRoot + "/src/main.c", now), newRoot + "/src/main.c");
  EXPECT_EQ(movedRootTarget(oldRoot, now), newRoot);
  // A hook is routed to the project root, not to the translated working folder: "<old>/src" gives
  // "<new>" without "/src".
  EXPECT_EQ(hookRouteRoot("", "{\"cwd\":\"" + oldRoot + "/src\"}", now), newRoot);
  SessionHookRouting routed = sessionHookRoute("{\"root\":\"" + oldRoot + "\",\"hook\":{}}", now);
  // An empty skip means that the call is to be carried out. Its arguments then come back with the
  // root already replaced.
  EXPECT_EQ(routed.skip, "");
  EXPECT_EQ(parseJSON(routed.args).value()["root"], newRoot);

  // Moving to the same place again changes nothing.
  Answer again = call("POST", "/api/project/app/move", "{\"path\":\"" + newRoot + "/\"}");
  // The trailing slash disappears when the folder is resolved, so the path equals the current one
  // and no second move takes place.
  EXPECT_EQ(again.body["unchanged"], true);
}

// Adding such a folder is refused with inside_project. A move passes because the folder check
// leaves out the project's own id, so the project does not collide with itself.
TEST_F(ManageTest, MoveIntoItsOwnSubFolderPassesTheChecks) {
  std::string root = makeProject("s/app");
  fs::create_directories(root + "/inner");
  ASSERT_EQ(add("app", root).status, 200);
  Answer a = call("POST", "/api/project/app/move", "{\"path\":\"" + root + "/inner\"}");
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["project"]["path"], root + "/inner");
}

TEST_F(ManageTest, RemoveKeepsOrDeletesOnlyTheDataFolders) {
  std::string keep = makeProject("d/keep");
  std::string gone = makeProject("d/gone");
  // "gone" keeps its data out of the tree, under the state folder.
  writeText(gone + "/.zorvane/settings.json",
            R"({"include":["*"],"exclude":[],"share_mode":"save"})");
  ASSERT_EQ(add("keep", keep).status, 200);
  ASSERT_EQ(add("gone", gone).status, 200);
  ASSERT_TRUE(waitIndexed(keep));
  ASSERT_TRUE(waitIndexed(gone));
  std::string outOfTree = projectDataDir(gone);
  // Makes sure that the settings really put the data outside the project. Without this the later
  // check on two deleted folders would prove little.
  ASSERT_TRUE(pathWithin(stateDir() + "/projects", outOfTree)) << outOfTree;
  // "keep" was added first and so is the active project, which lets its removal show that the
  // active project passes on to "gone".
  EXPECT_EQ(globalConfigSnapshot().ActiveProject, "keep");

  // Without a body the data folder stays, and the removal is in its timeline.
  Answer a = call("POST", "/api/project/keep/remove");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The whole answer is compared: without the option it must not mention deleted data at all.
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"removed", "keep"}, {"files_touched", false}}));
  EXPECT_TRUE(dirExists(keep + "/.zorvane"));
  EXPECT_EQ(globalConfigSnapshot().ActiveProject, "gone");  // the first one left
  std::vector<Event> evs = eventsInFile(keep + "/.zorvane/knowledge.db");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Action, "removed");
  EXPECT_EQ(evs.back().Summary,
            "Project removed from Zorvane: keep (" + keep + ") — its files were not touched");

  Answer b = call("POST", "/api/project/gone/remove", R"({"delete_index_data":true})");
  ASSERT_EQ(b.status, 200) << b.body.dump();
  EXPECT_EQ(b.body["index_data_deleted"], true);
  // The folder inside the project is listed first, the one under the state folder second. The
  // comparison depends on that order.
  EXPECT_EQ(b.body["deleted_dirs"], (Json{gone + "/.zorvane", outOfTree}));
  EXPECT_FALSE(b.body.contains("warning"));
  EXPECT_FALSE(pathExists(gone + "/.zorvane"));
  EXPECT_FALSE(pathExists(outOfTree));
  EXPECT_TRUE(fileExists(gone + "/main.py"));  // the project's files are never touched
  EXPECT_TRUE(projectsSnapshot().empty());
  EXPECT_EQ(globalConfigSnapshot().ActiveProject, "");
  // Removing the same id twice is not silently accepted: the second request finds no project.
  EXPECT_EQ(call("POST", "/api/project/gone/remove").body["error"], "not_found");
}

// Calls the deletion directly with data folders that no ordinary project would have, to pin down
// what it may delete and what it must refuse.
TEST_F(ManageTest, DeleteIndexDataRefusesEverythingButDataFolders) {
  std::string root = makeProject("del/app");
  fs::create_directories(root + "/.zorvane");
  std::string outside = env_.tmp().sub("del/precious");
  writeText(outside + "/f.txt", "x");
  std::string projects = stateDir() + "/projects";
  fs::create_directories(projects);
  std::string link = projects + "/via-link";
  fs::create_directory_symlink(outside, link);

  // The two folders are judged separately: the project's own ".zorvane" is deleted and reported
  // even though the other folder is refused with an error.
  PMDeleted d = pmDeleteIndexData(root, outside);
  EXPECT_EQ(d.dirs, (std::vector<std::string>{root + "/.zorvane"}));
  EXPECT_EQ(d.err.message(), "refusing to delete " + outside + ": not a Zorvane data folder");
  EXPECT_TRUE(fileExists(outside + "/f.txt"));

  // A folder reached through a link out of the state folder is refused; the
  // link itself may go, what it names stays.
  d = pmDeleteIndexData(root, link + "/sub");
  EXPECT_FALSE(d.err.isOk());
  d = pmDeleteIndexData(root, link);
  EXPECT_TRUE(d.err.isOk()) << d.err.message();
  // The first call already deleted the project's ".zorvane", so the link is the only entry left to
  // report.
  EXPECT_EQ(d.dirs, (std::vector<std::string>{link}));
  EXPECT_FALSE(pathExists(link));
  EXPECT_TRUE(fileExists(outside + "/f.txt"));

  // The state folder's "projects" folder itself and missing folders.
  d = pmDeleteIndexData(root, projects);
  // A folder has to lie below "projects" to qualify. Accepting "projects" itself would take the
  // data of every project kept there.
  EXPECT_FALSE(d.err.isOk());
  EXPECT_TRUE(dirExists(projects));
  d = pmDeleteIndexData(root, projects + "/never-made");
  // A folder that does not exist counts as neither an error nor a deletion, so a project that
  // never stored data can be removed without a warning.
  EXPECT_TRUE(d.err.isOk());
  EXPECT_TRUE(d.dirs.empty());
}

// Runs the same requests as a member and then as the owner, to show which refusals depend on the
// role and which on the sharing itself.
TEST_F(ManageTest, TeamProjectsAreGuarded) {
  std::string root = makeProject("t/app");
  ASSERT_EQ(add("app", root).status, 200);
  std::string role = "member";
  TeamServices ts;
  ts.teamProjectForRoot = [root](const std::string& r) -> std::optional<TeamProjectRef> {
    if (r != root) return std::nullopt;
    return TeamProjectRef{"t1", "tp1"};
  };
  // The role is captured by reference, so changing the variable changes the answer without
  // installing the services again.
  ts.teamByID = [&role](const std::string& id) -> std::optional<TeamInfo> {
    return TeamInfo{id, "Team", role, ""};
  };
  std::string named;
  ts.setTeamProjectName = [&named](const std::string&, const std::string&, const std::string& n) {
    named = n;
  };
  setTeamServices(ts);

  EXPECT_EQ(call("POST", "/api/project/app/rename", R"({"name":"B"})").body["error"],
            "team_owner_only");
  EXPECT_EQ(call("POST", "/api/project/app/remove").body["error"], "team_owner_only");
  // The capital letter is deliberate input for the owner test, which has to accept this spelling
  // too.
  role = "Owner";
  EXPECT_EQ(call("POST", "/api/project/app/rename", R"({"name":"B"})").status, 200);
  // The rename of a team project also hands the new name to the team side.
  EXPECT_EQ(named, "B");
  Answer rm = call("POST", "/api/project/app/remove");
  EXPECT_EQ(rm.status, 409);
  // Owning the team is enough for a rename but not for a removal: while the project is shared it
  // stays registered, and the answer is a conflict.
  EXPECT_EQ(rm.body["error"], "team_shared");
  EXPECT_EQ(projectsSnapshot().size(), 1u);
  // The services hold references to the local role and name, so they are dropped before those
  // variables go out of scope.
  setTeamServices({});
}

}  // namespace
}  // namespace zv::projects
