// The project list, settings, indexing and system-log routes over the real
// router, with a dashboard session, the real index services and the real
// project databases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/poll.h"
#include "index/install.h"
#include "index/progress.h"
#include "platform/paths.h"
#include "projects/closestores.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/syslog.h"
#include "projects/teamroles.h"
#include "projects/teamstub.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "views/indexroutes.h"
#include "views/install.h"
#include "views/projectlist.h"
#include "views/projectsettings.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/router.h"

namespace zv::views {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using projects::Event;

// In lower case, so it equals the identity part of the stored mark keys and tests can build those
// keys directly.
constexpr const char* kMe = "me@example.org";

// The body stays null when the response is not JSON, so a comparison with an object then fails
// instead of throwing.
struct Answer {
  int status = 0;
  Json body;
};

// Each test gets its own temporary folders, an empty project list, a clock it controls and a
// dashboard session. Requests go through the installed router, so guards and route patterns are
// tested along with the handlers.
class ProjectViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(env_.tmp().sub("home"));
    keepListFolder();
    setProjects({});
    projects::setTeamServices({});
    projects::TimelineServices tl;
    // The unread counters take the local person from here, so events by this address count as
    // one's own.
    tl.teamAuthorIdentity = [] { return std::string(kMe); };
    projects::setTimelineServices(tl);
    env_.services().clock = clock_;
    // Kept short because a move schedules a late release of the old folder; TearDown advances the
    // clock by the same amount.
    env_.services().lateReleaseDelay = 20ms;
    index::installIndexServices();
    // Must match the port in the Host header that call() sends.
    web::setDashboardPort("8766");
    web::TestResponse w;
    ASSERT_TRUE(web::setWebSession(w));
    std::string set = w.header("Set-Cookie");
    // Keeps the "name=value" part before the first semicolon; the cookie's attributes are not sent
    // back by a client.
    cookie_ = set.substr(0, set.find(';'));
    // The router goes in before the views add their routes to it.
    ASSERT_TRUE(web::installProjectRouter().isOk());
    ASSERT_TRUE(installProjectViewRoutes().isOk());
  }

  void TearDown() override {
    // Moves the clock past the release delay, so that releases still waiting can run and end
    // before waitTasks looks.
    clock_->advance(env_.services().lateReleaseDelay.load());
    // Must come before the services are emptied below: it uses the index services to stop the
    // watches and to see a run that is still going.
    waitTasks();
    setProjects({});
    projects::setIndexServices({});
    projects::setTeamServices({});
    projects::setTimelineServices({});
    if (!madeListFolder_.empty()) fs::remove_all(madeListFolder_);
  }

  // Makes sure the folder of the project list's file exists, and remembers what it made so that
  // TearDown can remove just that.
  void keepListFolder() {
    fs::path dir = fs::path(projectList().file()).parent_path();
    fs::path top = dir;
    // Climbs to the highest missing folder. With "/a" present and "/a/b/c" wanted, top goes from
    // "/a/b/c" to "/a/b" and stops, so removing "/a/b" later clears both new levels.
    while (!top.empty() && !fs::exists(top.parent_path()))
      top = top.parent_path();
    // If the folder was there already, madeListFolder_ stays empty and TearDown deletes nothing.
    if (!fs::exists(dir)) {
      madeListFolder_ = top.string();
      fs::create_directories(dir);
    }
  }

  // Brings the background work to an end. Each pass waits out an index run, stops the watches,
  // closes the stores and then checks for running tasks; it repeats because a task that is ending
  // may open a store again.
  static void waitTasks() {
    bool ended = zv::testing::pollUntil(
        [] {
          const projects::IndexServices& svc = projects::indexServices();
          // Stores are left alone while an index run is going; the next poll tries again.
          if (svc.indexingProjectID && svc.indexingProjectID().first) return false;
          for (const std::string& root : svc.watchedRoots())
            svc.stopWatch(root);
          // Collected from both registries and the project list, since a folder that a project has
          // moved away from may be in a registry alone.
          std::vector<std::string> roots = projects::storeRegistryRoots();
          for (const std::string& r : projects::sdbRegistryRoots())
            roots.push_back(r);
          for (const AppProject& p : projectsSnapshot())
            roots.push_back(p.Path);
          for (const std::string& r : roots)
            (void)projects::closeProjectStoresOpt(r, false);
          return goSafeRunning() == 0;
        },
        20s, 10ms);
    // A non-fatal failure, so the rest of TearDown still cleans up.
    if (!ended) ADD_FAILURE() << "background tasks still running: " << goSafeRunning();
  }

  // Ignores the current list and puts the given one in its place.
  static void setProjects(std::vector<AppProject> list) {
    projectsUpdate([&](const std::vector<AppProject>&) { return list; });
  }

  std::string makeRoot(const std::string& rel) {
    std::string root = env_.tmp().sub(rel);
    fs::create_directories(root);
    // One small Python file gives an index run something to find; the stats test counts it under
    // "python".
    std::ofstream(root + "/main.py") << "def hello():\n    return 1\n";
    return root;
  }

  AppProject addProject(const std::string& id, const std::string& name, bool disabled = false) {
    AppProject p;
    p.ID = id;
    p.Name = name;
    // The id names the folder, so two projects in a test never share one by accident.
    p.Path = makeRoot("work/" + id);
    p.Disabled = disabled;
    // Adds to the list inside the update, so projects added earlier in the test are kept.
    projectsUpdate([&](const std::vector<AppProject>& cur) {
      std::vector<AppProject> next = cur;
      next.push_back(p);
      return next;
    });
    return p;
  }

  // Sends one request through the whole router and decodes the answer. Pass false for withSession
  // to show that a route works, or refuses, without the dashboard cookie.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              bool withSession = true) {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (withSession) r.setHeader("Cookie", cookie_);
    // With no body, neither the content type nor a body is set, as for a plain GET.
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

  static Json pathBody(const std::string& p) { return Json{{"path", p}}; }

  // Shared with the services in SetUp, so a test can move the time that the running code sees.
  ManualClockPtr clock_ = std::make_shared<ManualClock>(/*autoAdvance=*/true);
  projects::testing::ProjectsEnv env_;
  std::string cookie_;
  std::string madeListFolder_;
};

// Leaves id and time unset; a test that stores the event must fill both, as they form its key.
Event ev(const std::string& author, const std::string& kind, const std::string& action,
         const std::string& summary = "") {
  Event e;
  e.Author = author;
  e.Kind = kind;
  e.Action = action;
  e.Summary = summary;
  return e;
}

// Pins down the rules one by one: a task needs the arrow directly before the address, kinds are
// case-sensitive, and an event by oneself, by "local" or by a blank author never counts.
TEST(UnreadClassify, EventsByKindActionAndAuthor) {
  struct Case {
    Event e;
    std::string want;
  } cases[] = {
      {ev("bob", "task", "created", "Fix it \xE2\x86\x92 ME@example.org"), "tasks"},
      {ev("bob", "task", "sent_back", "back \xE2\x86\x92 me@example.org, soon"), "tasks"},
      {ev("bob", "task", "created", "Fix it for me@example.org"), ""},
      {ev("bob", "task", "closed", "x \xE2\x86\x92 me@example.org"), ""},
      {ev("bob", "manager", "confirmed"), "standups"},
      {ev("bob", "lock", "refused"), "locks"},
      {ev("bob", "lock", "acquired"), ""},
      {ev("bob", "Lock", "refused"), ""},
      {ev(" Me@Example.org ", "lock", "refused"), ""},
      {ev("local", "lock", "refused"), ""},
      {ev("  ", "lock", "refused"), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyUnreadEvent(kMe, c.e), c.want)
        << c.e.Author << " " << c.e.Kind << "/" << c.e.Action << " " << c.e.Summary;
  // Without an identity the search text would be the bare arrow, which this summary contains; the
  // expected result is still empty.
  EXPECT_EQ(classifyUnreadEvent("", ev("bob", "task", "created", "\xE2\x86\x92 ")), "");
}

// Checks the role mapping and the row order apart from the route, with the same index-based
// accessors that apiProjects passes.
TEST(ProjectRows, RolesAndOrder) {
  struct Role {
    std::string team, app;
  } roles[] = {{"owner", "manager"},
               {" Admin ", "manager"},
               {"member", "member"},
               {"", "member"},
               {"viewer", "member"}};
  // Roles are matched trimmed and in any case; those other than owner and admin, the empty one
  // included, map to "member".
  for (const Role& r : roles)
    EXPECT_EQ(projects::appRoleFor(r.team), r.app) << r.team;
  struct Row {
    std::string role, name;
  };
  std::vector<Row> rows = {{"manager", "b"}, {"member", "Zed"}, {"", "beta"}, {"member", "alpha"},
                           {"", "Alpha"},    {"manager", "A"},  {"", "alpha"}};
  projects::sortProjectRows(
      rows.size(), [&](size_t i) { return rows[i].role; }, [&](size_t i) { return rows[i].name; },
      [&](size_t i, size_t j) { std::swap(rows[i], rows[j]); });
  std::vector<std::string> got;
  for (const Row& r : rows)
    got.push_back(r.role + ":" + r.name);
  // Rows without a role come first, then members, then managers; inside a group, names are ordered
  // without regard to case, so "alpha" precedes "Zed".
  EXPECT_EQ(got, (std::vector<std::string>{":Alpha", ":alpha", ":beta", "member:alpha",
                                           "member:Zed", "manager:A", "manager:b"}));
}

// Follows one project from its first mark through events, chat and connector reports to the seen
// route and the read limit. The steps build on each other, so their order matters.
TEST_F(ProjectViewsTest, CountsWhatOthersDidSinceTheMark) {
  AppProject p = addProject("p1", "one");
  Answer none = call("GET", "/api/projects");
  ASSERT_EQ(none.status, 200);
  ASSERT_EQ(none.body.size(), 1u);
  EXPECT_EQ(none.body[0]["unread"]["total"], 0);
  // First sight: a mark is written, the counters start at zero.
  std::string file = stateFile(kSeenMarksFile);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  Result<std::string> text = readRegularFile(file, 1 << 20);
  ASSERT_TRUE(text.isOk());
  Result<Json> marks = parseJSON(text.value());
  ASSERT_TRUE(marks.isOk());
  std::string key = std::string(kMe) + "|p1";
  // Fatal on failure, because the lookup that follows needs the key to exist.
  ASSERT_TRUE(marks.value().contains(key)) << text.value();
  std::string markText = marks.value()[key].get<std::string>();
  Result<SysTime> mark = parseRFC3339(markText);
  ASSERT_TRUE(mark.isOk()) << markText;
  EXPECT_EQ(markText.find("0Z"), std::string::npos) << "trailing zeros dropped: " << markText;

  // Events counted only when the databases are open; the list never opens them.
  EXPECT_FALSE(projects::sdbOpenFor(p.Path));
  // Opens the databases, which the list requests above did not do; from here on the counters have
  // events to read.
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(p.Path);
  ASSERT_TRUE(sdb.isOk());
  int n = 0;
  auto put = [&](Event e, SysTime at) {
    // Most events below share one time, so the running number keeps their keys apart.
    e.ID = "e" + std::to_string(++n);
    e.TS = at;
    // Inside a lambda this assertion leaves the lambda only; the test itself goes on.
    ASSERT_TRUE(projects::putEventRaw(sdb.value(), e).isOk());
  };
  SysTime after = mark.value() + 1ms;
  put(ev("bob", "lock", "refused"), mark.value());  // at the mark: not counted
  put(ev("bob", "lock", "refused"), after);
  put(ev("bob", "lock", "acquired"), after);
  put(ev("bob", "manager", "confirmed"), after);
  put(ev("bob", "task", "created", "t \xE2\x86\x92 me@example.org"), after);
  put(ev("bob", "task", "created", "t me@example.org"), after);
  put(ev("ME@example.org", "lock", "refused"), after);
  put(ev("local", "lock", "refused"), after);
  Answer some = call("GET", "/api/projects");
  // Of the eight events three count: the refused lock, the confirmed stand-up and the task with
  // the arrow. Left out are the one at the mark, the acquired lock, the task without an arrow,
  // one's own and the one by "local".
  EXPECT_EQ(some.body[0]["unread"], (Json{{"total", 3},
                                          {"chat", 0},
                                          {"tasks", 1},
                                          {"standups", 1},
                                          {"locks", 1},
                                          {"connectors", 0}}));
  // Chat and connector reports through the team seams.
  projects::TeamServices team;
  team.teamProjectForRoot = [root = p.Path](const std::string& r) {
    // The second member is the team project id, which the chat callback below expects to receive.
    return r == root ? std::optional<projects::TeamProjectRef>({"t1", "tp1"}) : std::nullopt;
  };
  projects::setTeamServices(team);
  ProjectListServices ls;
  ls.listChatMessagesWhere = [&](const projects::SessionsDBPtr&, const std::string& tp) {
    EXPECT_EQ(tp, "tp1");
    // One message counts: the second is one's own in other case, and the third lies exactly at the
    // mark.
    return std::vector<TeamChatMessage>{
        {"bob", after}, {"ME@EXAMPLE.ORG", after}, {"ann", mark.value()}};
  };
  ls.publishedConnectorStatus = [&](const projects::SessionsDBPtr&) {
    // One item counts: the second has no error text, and the third failed exactly at the mark.
    return std::vector<ConnectorStatusReport>{
        {{{"timeout", after}, {"", after}, {"old", mark.value()}}}};
  };
  setProjectListServices(ls);
  Answer team1 = call("GET", "/api/projects");
  EXPECT_EQ(team1.body[0]["unread"]["chat"], 1);
  EXPECT_EQ(team1.body[0]["unread"]["connectors"], 1);
  // The three events from before plus one chat message and one connector failure.
  EXPECT_EQ(team1.body[0]["unread"]["total"], 5);
  // The callbacks hold references to locals of this test, so they are taken out before those go
  // away.
  setProjectListServices({});
  projects::setTeamServices({});

  // Seen: the counters clear; an earlier time keeps the mark.
  SysTime seenAt = after + 1s;
  setUnreadSeen(kMe, "p1", seenAt);
  // Earlier than the stored mark, so it must change nothing; the next line checks that seenAt is
  // still there.
  setUnreadSeen(kMe, "p1", mark.value());
  EXPECT_EQ(unreadSeenAt(kMe, "p1", nowTime()), std::make_pair(seenAt, false));
  EXPECT_EQ(call("GET", "/api/projects").body[0]["unread"]["total"], 0);
  // Sent without a session: marking a project as seen needs none.
  Answer seen = call("POST", "/api/project/p1/seen", "", /*withSession=*/false);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, (Json{{"ok", true}}));

  // More than 500 events since the mark: only the 500 newest are read.
  SysTime base = unreadSeenAt(kMe, "p1", nowTime()).first;
  // The events lie 1 to 501 microseconds after the mark, so each would count; the scan from the
  // newest reaches its limit before the oldest, which leaves 500.
  for (int i = 1; i <= 501; ++i)
    put(ev("bob", "lock", "refused"), base + std::chrono::microseconds(i));
  EXPECT_EQ(call("GET", "/api/projects").body[0]["unread"]["locks"], 500);
}

// Checks the order of the rows, which team fields appear, and that a disabled project is left out.
TEST_F(ProjectViewsTest, ListsEnabledProjectsInRoleOrderWithTeamFields) {
  // With no projects the answer is an empty array, not null.
  EXPECT_EQ(call("GET", "/api/projects").body, Json::array());
  AppProject mgr = addProject("m", "Mgr");
  AppProject mem = addProject("u", "unknown team");
  AppProject a = addProject("b", "beta");
  AppProject b = addProject("a", "Alpha");
  addProject("off", "off", /*disabled=*/true);
  projects::TeamServices team;
  // Makes two projects shared: one in a team that can be looked up, the other in a team that
  // teamByID does not know.
  team.teamProjectForRoot = [&](const std::string& r) -> std::optional<projects::TeamProjectRef> {
    if (r == mgr.Path) return projects::TeamProjectRef{"t-own", "tp-m"};
    if (r == mem.Path) return projects::TeamProjectRef{"t-x", "tp-u"};
    return std::nullopt;
  };
  team.teamByID = [](const std::string& id) -> std::optional<projects::TeamInfo> {
    if (id == "t-own") return projects::TeamInfo{"t-own", "Own", "Owner", "save"};
    return std::nullopt;
  };
  projects::setTeamServices(team);
  Answer list = call("GET", "/api/projects");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const Json& r : list.body)
    ids.push_back(r["id"]);
  // The two projects outside a team come first by name, "Alpha" before "beta", then the member's,
  // then the manager's; they were added in another order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "u", "m"}));
  EXPECT_EQ(list.body[0]["app_role"], "");
  EXPECT_FALSE(list.body[0].contains("shared"));
  Json u = list.body[2];
  // The counters are tested elsewhere; without them the whole row can be compared, which also
  // proves that the team's name, role and share mode are absent.
  u.erase("unread");
  EXPECT_EQ(u, (Json{{"id", "u"},
                     {"name", "unknown team"},
                     {"path", mem.Path},
                     {"shared", true},
                     {"team_id", "t-x"},
                     {"app_role", "member"}}));
  Json m = list.body[3];
  EXPECT_EQ(m["team_name"], "Own");
  // The role is passed on as the team spells it, while app_role is the mapped form.
  EXPECT_EQ(m["team_role"], "Owner");
  EXPECT_EQ(m["share_mode"], "save");
  EXPECT_EQ(m["app_role"], "manager");
  // One mark per listed project, the file's keys in ascending order.
  Result<std::string> file = readRegularFile(stateFile(kSeenMarksFile), 1 << 20);
  ASSERT_TRUE(file.isOk());
  size_t at = 0;
  for (const char* id : {"a", "b", "m", "u"}) {
    size_t next = file.value().find(std::string("\"") + kMe + "|" + id + "\"");
    ASSERT_NE(next, std::string::npos) << id << " " << file.value();
    // Positions must rise from key to key; starting at 0 works because the opening brace comes
    // before the first key.
    EXPECT_GT(next, at) << id;
    at = next;
  }
  // Marks are made while listing, so a project that is not listed has none yet.
  EXPECT_EQ(file.value().find("|off\""), std::string::npos);
  // A disabled project is not listed but may be marked seen.
  EXPECT_EQ(call("POST", "/api/project/off/seen").status, 200);
  Answer missing = call("POST", "/api/project/nope/seen");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "project not found");
  // Editing a team project is for the team routes.
  Answer edit = call("POST", "/api/project/m/edit", "{}");
  // The body is an empty edit, which would be "unchanged" for a project outside a team; here the
  // team check comes first.
  EXPECT_EQ(edit.status, 403);
  EXPECT_NE(edit.body["error"].get<std::string>().find("this is a team project"),
            std::string::npos);
}

// Runs the add and remove routes against one project, then checks the saved settings, the index
// run, two changes at once and activation.
TEST_F(ProjectViewsTest, ExcludeAndIncludeLists) {
  AppProject p = addProject("p1", "one");
  fs::create_directories(p.Path + "/src/app");
  // This folder exists, so it is refused for where it lies and not for being missing.
  std::string outside = makeRoot("elsewhere");
  // The cases share the project's settings and run in order: the first "gen_out" makes the second
  // one "already present", and "src" has to be added before it can be removed.
  struct Case {
    std::string route;
    Json body;
    int status;
    Json want;
  } cases[] = {
      {"exclude-add", pathBody("\\gen_out/"), 200, {{"ok", "true"}, {"excluded", "gen_out"}}},
      {"exclude-add", pathBody("gen_out"), 200, {{"ok", "true"}, {"msg", "already present"}}},
      {"exclude-add", pathBody("  "), 400, {{"error", "path required"}}},
      {"exclude-add", Json::array(), 400, {{"error", "path required"}}},
      {"exclude-remove", pathBody("/gen_out"), 200, {{"ok", "true"}, {"removed", "/gen_out"}}},
      {"path-add", pathBody(p.Path), 200, {{"ok", "true"}, {"msg", "already present"}}},
      {"path-add",
       pathBody(platform::toSlash(p.Path) + "/"),
       200,
       {{"ok", "true"}, {"msg", "already present"}}},
      {"path-add", pathBody(p.Path + "/src/app"), 200, {{"ok", "true"}, {"path", "src/app"}}},
      {"path-add", pathBody("./src"), 200, {{"ok", "true"}, {"path", "src"}}},
      {"path-add", pathBody("src\\app"), 200, {{"ok", "true"}, {"msg", "already present"}}},
      {"path-add", pathBody("../x"), 400, {{"error", "path outside the project: ../x"}}},
      {"path-add", pathBody(outside), 400, {{"error", "path outside the project: " + outside}}},
      {"path-add", pathBody(""), 400, {{"error", "path required"}}},
      {"path-add", pathBody("   "), 200, {{"ok", "true"}, {"path", ""}}},
      {"path-remove", pathBody(" src "), 200, {{"ok", "true"}, {"removed", "src"}}},
      {"exclude-add", pathBody("x"), 200, {{"ok", "true"}, {"excluded", "x"}}},
  };
  // The folder itself is the default include entry "*".
  for (const Case& c : cases) {
    // Sent without a session, as these routes do not ask for one.
    Answer a = call("POST", "/api/project/p1/" + c.route, encodeJSON(c.body), false);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body.dump() << " " << a.body.dump();
    EXPECT_EQ(a.body, c.want) << c.route << " " << c.body.dump();
  }
  Settings s = loadConfig(p.Path);
  // The settings reader reads an empty include entry as the whole folder.
  EXPECT_EQ(s.Include, (std::vector<std::string>{"*", "src/app", "*"}));
  // Still there once: the removal named "/gen_out", which is not the stored text.
  EXPECT_EQ(std::count(s.Exclude.begin(), s.Exclude.end(), "gen_out"), 1);
  EXPECT_EQ(s.Exclude.back(), "x");
  Answer cfg = call("GET", "/api/project/p1/config");
  EXPECT_EQ(cfg.body["root"], p.Path);
  EXPECT_EQ(cfg.body["include"], (Json{"*", "src/app", "*"}));
  EXPECT_EQ(cfg.body["ui_lang"], "");
  // The body is valid on purpose, because a bad one would be answered with 400 before the project
  // is looked up.
  EXPECT_EQ(call("POST", "/api/project/zz/exclude-add", encodeJSON(pathBody("a"))).status, 404);
  // A change starts an index run.
  EXPECT_TRUE(index::idxSnapshot(p.Path).second);

  // Two changes at once both survive.
  std::thread t1([&] { call("POST", "/api/project/p1/exclude-add", encodeJSON(pathBody("c1"))); });
  // Both threads change the same list. Without the project's lock both could load the same
  // settings, and the later save would lose the other's entry.
  std::thread t2([&] { call("POST", "/api/project/p1/exclude-add", encodeJSON(pathBody("c2"))); });
  t1.join();
  t2.join();
  s = loadConfig(p.Path);
  EXPECT_EQ(std::count(s.Exclude.begin(), s.Exclude.end(), "c1"), 1);
  EXPECT_EQ(std::count(s.Exclude.begin(), s.Exclude.end(), "c2"), 1);

  Answer act = call("POST", "/api/project/p1/activate");
  EXPECT_EQ(act.body, (Json{{"ok", "true"}, {"active_project", "p1"}}));
  EXPECT_EQ(globalConfigSnapshot().ActiveProject, "p1");
}

// Goes through the refusals first, then a rename without a session, then a real move with one.
TEST_F(ProjectViewsTest, EditRenamesAndMovesUnderItsChecks) {
  AppProject p = addProject("p1", "one");
  AppProject other = addProject("p2", "Other");
  std::string fresh = makeRoot("fresh");
  // Lies inside the other project's folder, so it passes the equal-folder check and must be caught
  // by the folder validation.
  std::string nested = other.Path + "/inner";
  fs::create_directories(nested);
  std::string name130(130, 'n');
  struct Case {
    Json body;
    bool session;
    int status;
    std::string want;  // the key that must be true, or the start of the error
  } cases[] = {
      {Json::object(), false, 200, "unchanged"},
      {Json{{"path", p.Path + "/"}}, false, 200, "unchanged"},
      {Json{{"path", fresh}}, false, 401, "unauthorized"},
      {Json{{"path", env_.tmp().sub("missing")}}, true, 400,
       "folder not found on this machine: " + env_.tmp().sub("missing")},
      {Json{{"path", other.Path}}, true, 409,
       "that folder is already the folder of project \"Other\" \xE2\x80\x94 pick another one"},
      {Json{{"path", nested}}, true, 409, "this folder is inside the project \"Other\""},
      {Json{{"path", "/etc"}}, true, 400, "this is a system folder"},
      {Json{{"name", 5}}, true, 400, "invalid JSON: "},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", "/api/project/p1/edit", encodeJSON(c.body), c.session);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(a.body[c.want], true) << c.body.dump();
    } else {
      std::string got = a.body.value("error", "");
      // Compares the start alone, so the wording after "invalid JSON: " may be whatever the JSON
      // library says.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body.dump();
    }
  }
  // None of the refused or unchanged edits above may have touched the stored folder.
  EXPECT_EQ(projectByID("p1")->Path, p.Path);

  Answer renamed = call("POST", "/api/project/p1/edit", encodeJSON(Json{{"name", name130}}), false);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["moved"], false);
  // Of 130 characters 120 are kept; the answer and the stored project must agree.
  EXPECT_EQ(renamed.body["name"], std::string(120, 'n'));
  EXPECT_EQ(projectByID("p1")->Name, std::string(120, 'n'));

  Answer moved = call("POST", "/api/project/p1/edit", encodeJSON(Json{{"path", fresh}}), true);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["moved"], true);
  EXPECT_EQ(moved.body["path"], fresh);
  EXPECT_EQ(projectByID("p1")->Path, fresh);
  // The move has to leave a settings file in the new folder and, as the next line checks, an open
  // store.
  EXPECT_TRUE(fileExists(settingsPath(fresh)));
  EXPECT_TRUE(projects::storeOpenFor(fresh));
}

// Two projects ask for the same free folder at the same moment; one must get it and the other must
// be told 409.
TEST_F(ProjectViewsTest, TwoMovesToOneFolderOneRefused) {
  addProject("p1", "one");
  addProject("p2", "two");
  std::string target = makeRoot("target");
  std::atomic<int> ok{0}, refused{0};
  // Sends the session cookie by default, which a move needs. The counters are atomic because both
  // threads write to them.
  auto move = [&](const std::string& id) {
    Answer a = call("POST", "/api/project/" + id + "/edit", encodeJSON(Json{{"path", target}}));
    if (a.status == 200) ++ok;
    if (a.status == 409) ++refused;
  };
  std::thread t1(move, "p1"), t2(move, "p2");
  t1.join();
  t2.join();
  // Which project wins is left open. The loser may be stopped by the early check or by the one
  // inside the list update, and both answer 409.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 1);
}

// Covers the index control, database and system-log routes; it first holds a claimed run so that
// the "already running" answers do not depend on timing.
TEST_F(ProjectViewsTest, IndexDatabaseAndLogRoutes) {
  AppProject p = addProject("p1", "one");
  EXPECT_EQ(call("GET", "/api/project/p1/db-stats").body,
            (Json{{"dbs", Json::array()}, {"warn_bytes", 1073741824}}));
  // A run going: bootstrap says so, reinit refuses and leaves the index alone.
  auto [gen, claimed] = index::idxClaim(p.Path);
  // The claim makes the routes see a run although no indexing work is going on.
  ASSERT_TRUE(claimed);
  Answer again = call("POST", "/api/project/p1/bootstrap");
  EXPECT_EQ(again.body, (Json{{"ok", true}, {"running", true}, {"already", true}}));
  Answer re = call("POST", "/api/project/p1/reinit");
  EXPECT_EQ(re.status, 409);
  EXPECT_EQ(re.body["error"], "bootstrap already running");
  Answer start = call("POST", "/api/project/p1/index-control", R"({"action":"start"})");
  EXPECT_EQ(start.body["already"], true);
  // Ends the claimed run by its own generation number, so later requests find none.
  index::idxEndAs(p.Path, gen, "done", "Done");

  struct Case {
    std::string method, target, body;
    int status;
    Json want;  // compared when not null
  } cases[] = {
      {"POST",
       "/api/project/p1/index-control",
       R"({"action":"Start"})",
       400,
       {{"error", "action must be start, pause, resume or stop"}}},
      {"POST", "/api/project/p1/index-control", "{", 400, {{"error", "bad JSON"}}},
      {"POST", "/api/project/p1/db-archive", "nope", 400, {{"error", "bad json"}}},
      {"POST",
       "/api/project/p1/db-archive",
       R"({"name":"sessions","cancel":true})",
       200,
       {{"ok", true}, {"pending", false}}},
      {"DELETE", "/api/project/p1/syslog", "", 400, {{"error", "missing date"}}},
      {"GET", "/api/project/p1/savings?date=2001-01-01", "", 200, Json(nullptr)},
      {"GET", "/api/project/zz/db-stats", "", 404, {{"error", "project not found"}}},
      {"GET", "/api/project/zz/stats", "", 404, {{"error", "project not found"}}},
      {"GET", "/api/project/zz/syslog-dates", "", 404, {{"error", "project not found"}}},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body.dump();
    // Compared for each row; a null want matches a body that is JSON null or not JSON, since
    // Answer starts out null.
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.target;
  }
  // With nothing running, pause still answers 200 and tells the caller so in the body.
  Answer pause = call("POST", "/api/project/p1/index-control", R"({"action":"pause"})");
  EXPECT_EQ(pause.status, 200);
  EXPECT_EQ(pause.body["ok"], false);
  EXPECT_EQ(pause.body["not_running"], true);
  EXPECT_TRUE(pause.body["progress"].is_object());

  EXPECT_EQ(call("GET", "/api/project/p1/db-stats").body["dbs"][0]["name"], "index");

  // The system log of a day.
  std::vector<projects::SysLogEntry> many;
  for (int i = 0; i < 7; ++i)
    many.push_back({"", i % 2 ? "INDEX" : "SYSTEM", "line " + std::to_string(i)});
  projects::SysLogMany(p.Path, many);
  projects::closeSysLog(p.Path);
  Answer all = call("GET", "/api/project/p1/syslog?limit=0");
  // A limit of 0 returns all seven lines rather than none.
  EXPECT_EQ(all.body["count"], 7);
  EXPECT_EQ(all.body["date"], formatLocal(nowTime(), "%Y-%m-%d"));
  EXPECT_EQ(call("GET", "/api/project/p1/syslog?limit=x").body["count"], 7);
  EXPECT_EQ(call("GET", "/api/project/p1/syslog?limit=2").body["count"], 2);
  // The category is given in lower case and still finds the three INDEX lines.
  EXPECT_EQ(call("GET", "/api/project/p1/syslog?cat=index").body["count"], 3);
  Answer dates = call("GET", "/api/project/p1/syslog-dates");
  EXPECT_EQ(dates.body, (Json{all.body["date"]}));
  EXPECT_EQ(
      call("DELETE", "/api/project/p1/syslog?date=" + all.body["date"].get<std::string>()).body,
      (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/project/p1/syslog").body["count"], 0);
  struct Limit {
    std::string in;
    int want;
  } limits[] = {{"0", 0}, {"x", 5000}, {"12abc", 12}, {"-3", -3}, {"+4", 4}, {"", 5000}};
  // The leading number is read with its sign and the rest ignored, so "12abc" gives 12; text
  // without a number falls back to 5000.
  for (const Limit& l : limits)
    EXPECT_EQ(sysLogLimit(l.in), l.want) << l.in;

  // Stats after a run.
  Answer boot = call("POST", "/api/project/p1/bootstrap");
  EXPECT_EQ(boot.body, (Json{{"ok", true}, {"running", true}}));
  // Indexing goes on in the background after the answer, so the test polls until the stats show a
  // file, for at most 20 seconds.
  ASSERT_TRUE(zv::testing::pollUntil(
      [&] { return call("GET", "/api/project/p1/stats").body.value("files", 0) >= 1; }, 20s, 20ms));
  Answer stats = call("GET", "/api/project/p1/stats");
  EXPECT_EQ(stats.body["languages"]["python"], 1) << stats.body.dump();
  std::string last = stats.body["last_indexed"];
  // The time is given in whole seconds, so it has no fraction.
  EXPECT_EQ(last.find('.'), std::string::npos) << last;
  EXPECT_EQ(stats.body["mcp_calls"], 0);
}

}  // namespace
}  // namespace zv::views
