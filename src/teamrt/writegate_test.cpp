// The doors of a team write: the gate while the team is out of reach, the
// path scope, the release after a write in a cloud-synced folder, the sync
// status and the collaboration status.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/testing/account.h"
#include "base/testing/logcapture.h"
#include "base/testing/poll.h"
#include "team/runtime.h"
#include "teamrt/collab.h"
#include "teamrt/install.h"
#include "teamrt/locks.h"
#include "teamrt/syncstate.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/fakepf.h"
#include "teamrt/testing/syncstate.h"
#include "teamrt/writegate.h"
#include "writes/refusal.h"

namespace zv::teamrt {
namespace {

using namespace std::chrono_literals;
using testing::FakeLockTable;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

// Starts from the installed transport and swaps only its two online queries, so its other members
// stay as they were. Both lambdas ignore any server name: one call turns the whole team side on or
// off, and it can be repeated within a test.
void setOnline(bool on) {
  team::TeamTransport tt = team::teamTransport();
  tt.onlineFor = [on](const std::string&) { return on; };
  tt.online = [on] { return on; };
  team::setTeamTransport(tt);
}

// A world with two folders: root belongs to project tp1 of team t1, plain to no team. The fixture
// never calls setOnline, so a test starts with the team out of reach until it does. The folder
// name matters to the tests that need a path that looks cloud-synced.
struct GateWorld {
  TeamEnv env;
  std::string root, plain;
  explicit GateWorld(const std::string& shareMode = "", const std::string& rootName = "shared") {
    EXPECT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    EXPECT_TRUE(installTeamLocks(env.projects().services()).isOk());
    root = env.makeRoot(rootName);
    plain = env.makeRoot("plain");
    TeamInfo t = teamOf("t1", "Backend", "member", {project("tp1", root)});
    t.shareMode = shareMode;
    // Comes after both installs and after the folder exists, as the team list ties tp1 to that
    // path. The wait below lets background work finish, so that a test's own steps start from a
    // settled state.
    setTeamsFromMine({t}, {});
    EXPECT_TRUE(env.idle());
  }
};

// Takes the gate through four stages: no link at all, a link that is redialling, online, and a
// changed team list. The order matters, since each stage builds on the state the one before it
// left behind.
TEST(TeamWriteGate, RefusesWhileTheTeamIsOutOfReach) {
  GateWorld w;
  // The team is not reached: the folder is paused, with the refusal object.
  EXPECT_FALSE(projects::teamWriteGate(w.plain).has_value());
  EXPECT_TRUE(teamWritesPausedFor(w.root));
  // An empty folder path belongs to no team, so it is not paused even while the team is out of
  // reach.
  EXPECT_FALSE(teamWritesPausedFor(""));
  std::optional<projects::TeamWriteRefusal> g = projects::teamWriteGate(w.root);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(
      g->text(),
      R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync )"
      R"(is offline: the write lock cannot be taken. Retry when the connection is back; )"
      R"(read-only tools keep working.","retry_after_seconds":30})");
  // The literal above pins the exact text that callers receive; this line ties it to the shared
  // builder, so the two cannot drift apart. Without a link the wait is the full 30 seconds.
  EXPECT_EQ(g->text(), writes::teamLockRefusalJSON(30));

  // Through a realtime link that holds a connection the wait follows the
  // dial attempts.
  setTeamSyncLinkQueries({[](const std::string&) { return true; },
                          [](const std::string&) { return std::string("zorvane"); }});
  // The wait starts at 2 seconds, doubles with each dial attempt and stops at 30: four attempts
  // would give 2 * 16 = 32, which is cut to 30, and ten attempts give 30 as well.
  const struct {
    int attempts, want;
  } cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {10, 30}};
  for (const auto& c : cases) {
    // Going up and down again starts the attempt count afresh for each case. Were it carried over,
    // the case with 2 attempts would stand at 0 + 1 + 2 = 3 and expect 16 instead of 8.
    teamSyncSet("zorvane", true, "");
    teamSyncSet("zorvane", false, "");
    for (int i = 0; i < c.attempts; ++i)
      teamSyncNoteAttempt("zorvane");
    g = projects::teamWriteGate(w.root);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->fields["retry_after_seconds"], c.want) << c.attempts << " attempts";
  }
  // The link was last recorded as down, yet the gate opens: the transport's online answer decides.
  setOnline(true);
  EXPECT_FALSE(projects::teamWriteGate(w.root).has_value());
  EXPECT_FALSE(teamWritesPausedAll().any);

  // The doors remember a folder's team project for a moment, and forget it
  // as soon as the team list changes.
  setOnline(false);
  const std::string moved = w.env.makeRoot("moved");
  // Both folders are asked first so that an answer for each is already remembered, one with a team
  // and one without. The new list moves tp1 from one to the other, and both remembered answers
  // have to flip at once.
  ASSERT_TRUE(projects::teamWriteGate(w.root).has_value());
  ASSERT_FALSE(projects::teamWriteGate(moved).has_value());
  setTeamsFromMine({teamOf("t1", "Backend", "member", {project("tp1", moved)})}, {});
  EXPECT_FALSE(projects::teamWriteGate(w.root).has_value());
  EXPECT_TRUE(projects::teamWriteGate(moved).has_value());
  // With no teams left, even the folder that was refused a line earlier is open again.
  setTeamsFromMine({}, {});
  EXPECT_FALSE(projects::teamWriteGate(moved).has_value());
}

TEST(TeamWriteGate, SyncStatusListsLinksAndPauses) {
  GateWorld w;
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Shared", w.root, false},
                                   {"p2", "Plain", w.plain, false}};
  });
  // hub-a is up and sorts before zorvane, yet the top-level fields must describe zorvane, which is
  // down. This setup fails if the status takes the first link, or any connected one.
  teamSyncSet("hub-a", true, "tls://a:4222");
  teamSyncSet("zorvane", false, "tls://z:4222");
  nlohmann::ordered_json s = teamSyncStatus();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["url"], "tls://z:4222");  // "zorvane" is primary whatever the key order
  ASSERT_EQ(s["links"].size(), 2u);
  EXPECT_EQ(s["links"][0]["server"], "hub-a");
  // The time comes from the environment's clock, so it can be compared exactly. A link that has
  // never been up has an empty last_ok.
  EXPECT_EQ(s["links"][0]["last_ok"], formatRFC3339(w.env.now()));
  EXPECT_EQ(s["links"][1]["last_ok"], "");
  EXPECT_EQ(s["writes_paused"], true);
  EXPECT_EQ(s["writes_paused_active"], true);  // the first registered project
  // Only the folder with a team project is listed; Plain is registered too but has nothing to
  // pause.
  EXPECT_EQ(
      s["projects"].dump(),
      R"([{"project_id":"p1","name":"Shared","team_id":"t1","team_project_id":"tp1","paused":true}])");
  EXPECT_TRUE(s["skipped"].is_object());
  // No teamSyncSet follows here, so connected and writes_paused must both follow the transport's
  // answer, not the last recorded state of the link.
  setOnline(true);
  s = teamSyncStatus();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["writes_paused"], false);
}

TEST(TeamPathScope, OnlyTheTeamsFolders) {
  GateWorld w;
  // Fills the cache of assigned projects, stamped with the current time, so its age counts from
  // this call. The row of another project in the same team goes first: a lookup by team alone
  // would pick "elsewhere/" and fail the cases below.
  auto assign = [&](std::vector<std::string> paths, std::string name) {
    projects::AppProject43 row;
    row.team_id = "t1";
    row.project_id = "tp1";
    row.team_name = std::move(name);
    row.paths = std::move(paths);
    projects::AppProject43 other = row;
    other.project_id = "tp9";
    other.paths = {"elsewhere/"};
    setAssignedCacheRows({other, row}, w.env.now());
  };
  const std::string refused = "\xE2\x9B\x94 [outside_team_paths] ";
  const std::string tail =
      " is outside the folders of team Backend (backend/): other teams work on the rest of this "
      "repository. Nothing was written.";
  assign({"backend/"}, "Backend");
  // Paths are compared folder by folder once "." and ".." are resolved and backslashes turned.
  // "backend/./sub/../x.go" becomes backend/x.go and is inside, "backend/../frontend/x.go" becomes
  // frontend/x.go and is not, and "backend2/x.go" shares only leading letters.
  const struct {
    const char* path;
    bool inside;
  } cases[] = {
      {"backend/x.go", true},
      {"backend", true},
      {"./backend/x.go", true},
      {"backend\\x.go", true},
      {"backend/./sub/../x.go", true},
      {"frontend/x.go", false},
      {"backend/../frontend/x.go", false},
      {"backend2/x.go", false},
      {"../backend/x.go", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(inTeamPaths({"backend/"}, c.path), c.inside);
    EXPECT_EQ(inTeamPaths({"backend"}, c.path), c.inside);
    // The message shows the path as it was given, with ".." left in; only backslashes become
    // slashes.
    const std::string shown = std::string(c.path) == "backend\\x.go" ? "backend/x.go" : c.path;
    EXPECT_EQ(projects::teamScopeRefusal(w.root, c.path), c.inside ? "" : refused + shown + tail);
  }
  EXPECT_EQ(projects::teamScopeRefusal(w.root, "front\\x.go"), refused + "front/x.go" + tail);
  // Folders that name the whole repository.
  for (const char* whole : {"/", "./", "."})
    EXPECT_TRUE(inTeamPaths({whole}, "any/where.go")) << whole;
  // Even a scope of the whole repository ends at its root.
  EXPECT_FALSE(inTeamPaths({"/"}, "../out.go"));
  // Two folders, an empty team name.
  assign({"api/", "web/"}, "");
  EXPECT_EQ(projects::teamScopeRefusal(w.root, "db/x.sql"),
            refused +
                "db/x.sql is outside the folders of team this team (api/, web/): other teams "
                "work on the rest of this repository. Nothing was written.");
  // No folders, a folder of no team: everything may be written.
  assign({}, "Backend");
  EXPECT_EQ(projects::teamScopeRefusal(w.root, "frontend/x.go"), "");
  EXPECT_EQ(projects::teamScopeRefusal(w.plain, "frontend/x.go"), "");

  // A stale cache answers as it stands and is fetched anew behind the write
  // (the assigned list is empty in this build: no scope afterwards).
  assign({"backend/"}, "Backend");
  // Moves the clock far enough for the rows to count as stale. The next call still refuses from
  // the old rows and starts the fetch; without the wait after it, the last check could run before
  // the new list is in.
  w.env.advance(301s);
  EXPECT_NE(projects::teamScopeRefusal(w.root, "frontend/x.go"), "");
  ASSERT_TRUE(w.env.idle());
  EXPECT_EQ(projects::teamScopeRefusal(w.root, "frontend/x.go"), "");
}

using zv::testing::LogCapture;

// A lock in a cloud-synced folder is let go only after a delay, which leaves a timer running
// behind the caller. The test covers the default delay, a published one, a lock taken again
// meanwhile, and the share mode that has no delay.
TEST(TeamLockRelease, HeldLongerInACloudSyncedSaveFolder) {
  GateWorld w("save", "Dropbox/shared");
  FakeLockTable table;
  // From here on 42 is the holder the table reports for locks taken by this side, and 0 means that
  // nobody holds the path.
  table.use(42);
  setOnline(true);
  ASSERT_TRUE(updateSettingsFields(w.root, Json{{"share_mode", "save"}}).isOk());
  // No published delay: 8 s.
  CloudReleaseDelay d = teamCloudReleaseDelay(w.root);
  EXPECT_EQ(d.delay, 8s);
  EXPECT_EQ(formatDuration(d.delay), "8s");  // as the log line writes it
  EXPECT_EQ(d.provider, "Dropbox");
  EXPECT_EQ(teamCloudReleaseDelay(w.plain).delay, 0s);
  // Shortens the delay from 8 seconds to 1, since the timer runs in real time and the test has to
  // wait for it.
  setAccountCloudReleaseDelaySeconds(1);

  LogCapture log;
  ASSERT_TRUE(projects::teamTryLock(w.root, "src/a.go").held);
  projects::teamReleaseAfterWrite(w.root, "src/a.go");
  EXPECT_EQ(table.holder("t1", "src/a.go"), 42);  // still held
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "[zorvane] team lock on src/a.go held 1s longer (folder synced by Dropbox)\n");
  EXPECT_TRUE(zv::testing::pollUntil([&] { return table.holder("t1", "src/a.go") == 0; }, 10s));

  // Taken again during the delay: the first timer leaves it to the second
  // holder.
  ASSERT_TRUE(projects::teamTryLock(w.root, "src/b.go").held);
  // Starts the first timer, whose lock is then taken again before it fires. If that timer released
  // by path alone, it would free a lock its second holder still relies on; only the second release
  // may bring the holder to 0.
  projects::teamReleaseAfterWrite(w.root, "src/b.go");
  ASSERT_TRUE(projects::teamTryLock(w.root, "src/b.go").held);
  ASSERT_TRUE(w.env.idle());  // the first timer ran
  EXPECT_EQ(table.holder("t1", "src/b.go"), 42);
  projects::teamReleaseAfterWrite(w.root, "src/b.go");
  ASSERT_TRUE(w.env.idle());
  EXPECT_EQ(table.holder("t1", "src/b.go"), 0);

  // Share mode "push": released at once, no line.
  ASSERT_TRUE(updateSettingsFields(w.root, Json{{"share_mode", "push"}}).isOk());
  // Counted here so that only a line from the release of src/c.go could change it. The folder is
  // still the synced one, so the missing delay comes from the share mode alone.
  const size_t lines = log.lines().size();
  ASSERT_TRUE(projects::teamTryLock(w.root, "src/c.go").held);
  projects::teamReleaseAfterWrite(w.root, "src/c.go");
  EXPECT_EQ(table.holder("t1", "src/c.go"), 0);
  EXPECT_EQ(log.lines().size(), lines);
}

TEST(TeamCollab, StatusOfASharedAndAnUnsharedProject) {
  GateWorld w("save", "Dropbox/shared");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Shared", w.root, false},
                                   {"p2", "Plain", w.plain, false}};
  });
  setOnline(true);
  // Compared as text, so the order of the keys is pinned along with the values. The provider and
  // delay keys appear only for the shared, synced folder, with the default of 8 seconds, as no
  // delay is published in this test.
  Json shared = collabStatusFor(w.root);
  EXPECT_EQ(
      shared.dump(),
      R"({"shared":true,"managed":true,"share_mode":"save","team_id":"t1","project_id":"tp1",)"
      R"("role":"member","has_key":false,"locking":true,"connected":true,"drive":"local",)"
      R"("has_git":false,"cloud_synced":true,"local_locks":{},"channel":"zorvane",)"
      R"("cloud_provider":"Dropbox","cloud_release_delay_seconds":8})");
  Json plain = collabStatusFor(w.plain);
  EXPECT_EQ(plain.dump(),
            R"({"shared":false,"managed":false,"share_mode":"","team_id":"","project_id":"",)"
            R"("role":"","has_key":false,"locking":false,"connected":false,"drive":"local",)"
            R"("has_git":false,"cloud_synced":false,"local_locks":{},"channel":""})");

  // The route: GET only, unknown projects 404.
  web::Request get = web::Request::make("GET", "/api/project/p2/collab");
  web::TestResponse rec;
  // True means that the route has answered, which includes the 404 below. For POST it returns
  // false and leaves the response empty, so the request counts as not handled here.
  EXPECT_TRUE(routeProjectCollab(rec, get, {"p2", "collab", ""}));
  EXPECT_EQ(Json::parse(rec.body), plain);
  web::TestResponse missing;
  EXPECT_TRUE(routeProjectCollab(missing, get, {"nope", "collab", ""}));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(Json::parse(missing.body)["error"], "project not found");
  web::Request post = web::Request::make("POST", "/api/project/p2/collab");
  web::TestResponse declined;
  EXPECT_FALSE(routeProjectCollab(declined, post, {"p2", "collab", ""}));
  EXPECT_EQ(declined.body, "");
}

}  // namespace
}  // namespace zv::teamrt
