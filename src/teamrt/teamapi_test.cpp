// The team REST API: routing through the daemon's top-level router with a
// dashboard session, and the handlers with the team state set in process and
// the team service stand-in (tests/account/stub.py) on loopback.
#include "teamrt/teamapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/servicerequest.h"
#include "base/settings.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "projects/testing/helpers.h"
#include "team/pfactive.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"
#include "web/router.h"

namespace zv::teamrt {
namespace {

namespace fs = std::filesystem;
using entry::accounttest::AccountStub;
using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
using zv::testing::pollUntil;
using namespace std::chrono_literals;

struct TeamsAnswer {
  int status;
  json body;
  nlohmann::ordered_json ordered;  // the body with its key order
};

// The daemon's routing with the team router installed and a session.
class Api {
 public:
  Api() {
    EXPECT_TRUE(vcs::installTeamRoutes().isOk());
    EXPECT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    web::setDashboardPort("8766");
    web::TestResponse w;
    EXPECT_TRUE(web::setWebSession(w));
    std::string c = w.header("Set-Cookie");
    cookie_ = c.substr(0, c.find(';'));
    root = env.makeRoot("proj");
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    team::PfActiveTeam pf;
    pf.refreshTeams = [this] {
      ++refreshes;
      return Status::ok();
    };
    team::setPfActiveTeam(pf);
  }
  ~Api() {
    env.idle();
    team::setPfActiveTeam(std::nullopt);
    web::clearRoute("routeTeams");
    web::setDashboardPort("");
  }
  void useStub(const AccountStub& stub) {
    team::setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "42"});
  }
  TeamsAnswer serve(const std::string& method, const std::string& target,
                    const std::string& body = "", bool session = true) {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (session) r.headers.emplace("Cookie", cookie_);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return {w.status(), json::parse(w.body, nullptr, false),
            nlohmann::ordered_json::parse(w.body, nullptr, false)};
  }
  TeamsAnswer post(const std::string& path, const json& body) {
    return serve("POST", path, body.dump());
  }

  TeamEnv env;
  std::string root;
  std::atomic<int> refreshes{0};

 private:
  std::string cookie_;
};

TeamInfo teamT1(const std::string& role, const std::string& root) {
  TeamInfo t = teamOf("t1", "Alpha", role, {project("p1", root)});
  t.members = {member("42", "me@x.io", role), member("7", "ann@x.io", "member")};
  return t;
}

const json kUnknown = {{"error", "unknown team endpoint"}};

TEST(TeamApi, Routing) {
  Api api;
  setTeamsFromMine({teamT1("owner", api.root)}, {});
  struct Case {
    std::string method, target;
    int status;
  } unknown[] = {{"GET", "/api/teams/refresh", 404},
                 {"POST", "/api/teams", 404},
                 {"POST", "/api/teams/invite/", 404},
                 {"GET", "/api/teams/invite", 404},
                 {"GET", "/api/teams/", 404},
                 {"get", "/api/teams", 404},
                 {"GET", "/api/teams/a/b/audit/export", 404},
                 {"GET", "/api/teams/chat/", 404}};
  for (const Case& c : unknown) {
    TeamsAnswer a = api.serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, kUnknown) << c.method << " " << c.target;
  }
  // The audit export path reaches the export (an unknown team is its 404).
  TeamsAnswer audit = api.serve("GET", "/api/teams/nope/audit/export");
  EXPECT_EQ(audit.status, 404);
  EXPECT_EQ(audit.body, json({{"error", "unknown team"}}));
  EXPECT_EQ(api.serve("POST", "/api/teams/t1/audit/export").body, kUnknown);
  // Without a session nothing below /api/teams answers.
  EXPECT_EQ(api.serve("GET", "/api/teams", "", false).status, 401);
  EXPECT_EQ(api.serve("GET", "/api/teams/keys", "", false).status, 401);
  // The version-control routes and the keys routes still answer.
  for (const std::string target :
       {"/api/teams/lfs/locks?team_id=t1&project_id=p1", "/api/teams/keys"}) {
    TeamsAnswer a = api.serve("GET", target);
    EXPECT_NE(a.body, kUnknown) << target;
    EXPECT_TRUE(a.body.is_object()) << target;
  }
  EXPECT_EQ(api.serve("GET", "/api/teams/keys").status, 200);
  // Only refresh=1 refreshes, with the first value counting.
  EXPECT_EQ(api.serve("GET", "/api/teams?refresh=true").status, 200);
  EXPECT_EQ(api.serve("GET", "/api/teams?refresh=0&refresh=1").status, 200);
  EXPECT_EQ(api.refreshes.load(), 0);
  EXPECT_EQ(api.serve("GET", "/api/teams?refresh=1").status, 200);
  EXPECT_EQ(api.refreshes.load(), 1);
  TeamsAnswer refreshed = api.serve("POST", "/api/teams/refresh");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(api.refreshes.load(), 2);
  team::setPfActiveTeam(std::nullopt);
  TeamsAnswer none = api.serve("POST", "/api/teams/refresh");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body["error"], std::string(kNoTeamMember));
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it)
    out.push_back(it.key());
  return out;
}

TEST(TeamApi, TeamsListRowsAndDormantTeams) {
  Api api;
  TeamInfo alpha = teamT1("owner", api.root);
  TeamInfo zed = teamOf("t2", "Zed", "member", {project("pz")});
  setTeamsFromMine({alpha, zed}, {});
  // Zed leaves the list: parked as dormant, listed after the active teams.
  TeamInfo beta = teamOf("t3", "Beta", "admin");
  setTeamsFromMine({alpha, beta}, {});
  TeamsAnswer a = api.serve("GET", "/api/teams");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(keysOf(a.ordered), (std::vector<std::string>{
                                   "ok", "teams", "invites", "left_teams", "shared", "connected",
                                   "can_publish", "skipped", "outbox_pending", "owner_account"}));
  EXPECT_EQ(a.body["left_teams"], json::array());
  EXPECT_EQ(a.body["skipped"], json::object());
  const json& teams = a.body["teams"];
  ASSERT_EQ(teams.size(), 3u) << teams.dump();
  EXPECT_EQ(teams[0]["team_id"], "t1");
  EXPECT_EQ(teams[1]["team_id"], "t3");
  EXPECT_EQ(teams[2]["team_id"], "t2");
  EXPECT_EQ(
      keysOf(a.ordered["teams"][0]),
      (std::vector<std::string>{
          "team_id",        "name",       "role",         "key_version",   "projects",
          "members",        "project_id", "project_name", "has_key",       "key_version_local",
          "needs_rotation", "key_state",  "is_owner",     "sync",          "last_sync_at",
          "outbox_pending", "connected",  "applied_seq",  "archive_count", "status"}));
  EXPECT_EQ(teams[0]["is_owner"], true);
  EXPECT_EQ(teams[0]["sync"], json({{"p1", 0}}));
  EXPECT_EQ(teams[0]["status"], "active");
  EXPECT_EQ(teams[0]["projects"][0],
            json({{"project_id", "p1"}, {"name", "p1"}, {"path_local", api.root}}));
  EXPECT_EQ(teams[0]["members"][0], json({{"user_id", "42"},
                                          {"email", "me@x.io"},
                                          {"role", "owner"},
                                          {"status", "active"},
                                          {"online", false}}));
  const json& dormant = teams[2];
  EXPECT_EQ(dormant["status"], "dormant");
  EXPECT_EQ(dormant["since"], "2025-03-01T09:30:00Z");
  EXPECT_EQ(dormant["sync"], json::object());
  EXPECT_EQ(dormant["connected"], false);
  EXPECT_EQ(dormant["is_owner"], false);
  EXPECT_EQ(dormant["project_id"], "pz");
  EXPECT_EQ(a.body["owner_account"], true);
}

TEST(TeamApi, MemberOrder) {
  std::vector<TeamMember> in = {member("1", "zed@x.io", "Member"), member("2", "b@x.io", "viewer"),
                                member("3", "Amy@x.io", "member"), member("4", "x@x.io", ""),
                                member("5", "c@x.io", "OWNER"),    member("6", "a@x.io", "admin"),
                                member("7", "amy@x.io", "member")};
  std::vector<std::string> order;
  for (const TeamMember& m : sortTeamMembers(in))
    order.push_back(m.UserID);
  EXPECT_EQ(order, (std::vector<std::string>{"5", "6", "3", "7", "1", "2", "4"}));
  struct Rank {
    std::string role;
    int rank;
  } ranks[] = {{"owner", 0}, {"Admin", 1}, {"member", 2}, {"", 3}, {"guest", 3}};
  for (const Rank& r : ranks)
    EXPECT_EQ(teamRoleRank(r.role), r.rank) << r.role;
}

TEST(TeamApi, FoldersAndShareMode) {
  AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  Api api;
  api.useStub(stub);
  // The folder left by the move is let go soon, not at the daemon's delay
  // the test's end would wait for.
  api.env.projects().services().lateReleaseDelay = std::chrono::milliseconds(10);
  setTeamsFromMine({teamT1("owner", api.root)}, {});
  const std::string link = api.env.projects().tmp().path() + "/link";
  fs::create_directory_symlink(api.root, link);
  // Another spelling of the current folder: unchanged, and the mapping is
  // sent again in the background.
  TeamsAnswer same =
      api.post("/api/teams/project-path", {{"project_id", "p1"}, {"path", link + "/"}});
  ASSERT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(same.body, json({{"ok", true}, {"path", api.root}, {"unchanged", true}}));
  EXPECT_TRUE(pollUntil([&] { return !stub.received("POST", "/team/project-path").empty(); }, 30s));
  // Another project's folder.
  const std::string other = api.env.makeRoot("other");
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    std::vector<AppProject> next = cur;
    next.push_back({"o1", "Other One", other, false});
    return next;
  });
  TeamsAnswer taken = api.post("/api/teams/project-path", {{"project_id", "p1"}, {"path", other}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(
      taken.body["error"],
      "that folder is already the folder of project \"Other One\" \xE2\x80\x94 pick another one");
  struct Bad {
    json body;
    std::string error;
  } bad[] = {{{{"project_id", "p1"}}, "project_id and path required"},
             {{{"project_id", "p1"}, {"path", other + "/missing"}},
              "folder not found on this machine: " + other + "/missing"}};
  for (const Bad& b : bad) {
    TeamsAnswer a = api.post("/api/teams/project-path", b.body);
    EXPECT_EQ(a.status, 400) << b.body.dump();
    EXPECT_EQ(a.body["error"], b.error);
  }
  // A failing team service stores nothing.
  const std::string fresh = api.env.makeRoot("fresh");
  stub.route("POST /team/project-path", {{"status", 500}, {"raw", "boom"}});
  TeamsAnswer failed = api.post("/api/teams/project-path", {{"project_id", "p1"}, {"path", fresh}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"], "HTTP 500: boom");
  EXPECT_EQ(teamProjectPath("p1"), api.root);
  stub.route("POST /team/project-path", {{"payload", {{"ok", true}}}});
  TeamsAnswer moved = api.post("/api/teams/project-path", {{"project_id", "p1"}, {"path", fresh}});
  EXPECT_EQ(moved.body, json({{"ok", true}, {"path", fresh}, {"previous", api.root}}));
  EXPECT_EQ(teamProjectPath("p1"), fresh);

  // Share mode: trimmed and lowered; the role is looked at after the mode.
  TeamsAnswer save =
      api.post("/api/teams/share-mode", {{"team_id", "t1"}, {"share_mode", " SAVE "}});
  ASSERT_EQ(save.status, 200) << save.body.dump();
  EXPECT_EQ(save.body["share_mode"], "save");
  EXPECT_EQ(save.body["ok"], true);
  EXPECT_EQ(teamByID("t1")->shareMode, "save");
  auto sent = stub.received("POST", "/team/share-mode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()),
            json({{"team_id", "t1"}, {"share_mode", "save"}}));
  setTeamsFromMine({teamT1("member", api.root)}, {});
  struct Mode {
    json body;
    int status;
    std::string error;
  } modes[] = {
      {{{"team_id", "t1"}, {"share_mode", "push"}},
       403,
       "only the team owner or an admin can change the share mode"},
      {{{"team_id", "t1"}, {"share_mode", "pull"}}, 400, "share_mode must be \"push\" or \"save\""},
      {{{"share_mode", "push"}}, 400, "team_id and share_mode required"},
  };
  for (const Mode& m : modes) {
    TeamsAnswer a = api.post("/api/teams/share-mode", m.body);
    EXPECT_EQ(a.status, m.status) << m.body.dump();
    EXPECT_EQ(a.body, json({{"error", m.error}})) << m.body.dump();
  }
}

TEST(TeamApi, OwnerActions) {
  AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  Api api;
  api.useStub(stub);
  setTeamsFromMine({teamT1("admin", api.root)}, {});
  const json ownerOnly = {
      {"ok", false}, {"error", "owner_only"}, {"message", "Only the team owner can do that."}};
  for (const std::string action : {"invite", "role", "remove", "allowed-domains"}) {
    TeamsAnswer a = api.post("/api/teams/" + action, {{"team_id", "t1"}, {"email", "x@x.io"}});
    EXPECT_EQ(a.status, 403) << action;
    EXPECT_EQ(a.body, ownerOnly) << action;
    TeamsAnswer none = api.post("/api/teams/" + action, {{"email", "x@x.io"}});
    EXPECT_EQ(none.status, 400) << action;
    EXPECT_EQ(none.body["error"], "team_id required");
  }
  EXPECT_TRUE(stub.received().empty());
  const int kicks = accountSyncKick().sends();
  for (const std::string action : {"accept", "decline", "leave"}) {
    TeamsAnswer a = api.serve("POST", "/api/teams/" + action, "not json at all");
    EXPECT_EQ(a.status, 200) << action << " " << a.body.dump();
    EXPECT_EQ(a.body["ok"], true) << action;
    auto got = stub.received("POST", "/team/" + action);
    ASSERT_EQ(got.size(), 1u) << action;
    EXPECT_EQ(got[0]["body"], "not json at all") << action;
  }
  EXPECT_EQ(accountSyncKick().sends(), kicks + 1);
  EXPECT_TRUE(api.env.idle());
  EXPECT_EQ(api.refreshes.load(), 3);

  // The service's refusal passes through and starts no refresh.
  setTeamsFromMine({teamT1("owner", api.root)}, {});
  stub.route("POST /team/invite", {{"status", 409}, {"raw", R"({"error":"already a member"})"}});
  TeamsAnswer conflict = api.post("/api/teams/invite", {{"team_id", "t1"}, {"email", "ann@x.io"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, json({{"error", "already a member"}}));
  stub.route("POST /team/role", {{"status", 200}, {"raw", "[1,2]"}});
  stub.route("POST /team/remove", {{"badsig", true}, {"payload", {{"ok", true}}}});
  TeamsAnswer bad = api.post("/api/teams/remove", {{"team_id", "t1"}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body["error"].get<std::string>().rfind(
                "HTTP 200: the server's answer did not verify (", 0),
            0u)
      << bad.body.dump();
  EXPECT_TRUE(api.env.idle());
  EXPECT_EQ(api.refreshes.load(), 3);
  // The body is cut at 1 MiB and sent as it came.
  std::string big(1048576 + 10, 'z');
  EXPECT_EQ(api.serve("POST", "/api/teams/decline", big).status, 200);
  auto declines = stub.received("POST", "/team/decline");
  ASSERT_EQ(declines.size(), 2u);
  EXPECT_EQ(declines[1]["body"].get<std::string>().size(), 1048576u);
}

TEST(TeamApi, ShippedBuildPassThrough) {
  Api api;
  setTeamsFromMine({teamT1("owner", api.root)}, {});
  TeamsAnswer a = api.post("/api/teams/invite", {{"team_id", "t1"}});
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.body.value("error", "").find(kNotOnNewCloud), std::string::npos) << a.body.dump();
}

TEST(TeamApi, MembersAndLocks) {
  AccountStub stub;
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  Api api;
  api.useStub(stub);
  setTeamsFromMine({teamT1("member", api.root)}, {});
  stub.route(
      "GET /team/members",
      {{"payload",
        {{"ok", true},
         {"members",
          {{{"user_id", "1"}, {"email", "Zed@x.io"}, {"role", "member"}, {"status", ""}},
           {{"user_id", "2"}, {"email", "gone@x.io"}, {"role", "owner"}, {"status", "removed"}},
           {{"user_id", "3"}, {"email", "amy@x.io"}, {"role", "member"}, {"status", "active"}},
           {{"user_id", "4"}, {"email", "inv@x.io"}, {"role", "admin"}, {"status", "invited"}},
           {{"user_id", "5"},
            {"email", "boss@x.io"},
            {"role", "owner"},
            {"status", "Active"}}}}}}});
  TeamsAnswer m = api.serve("GET", "/api/teams/members?team_id=t1");
  ASSERT_EQ(m.status, 200) << m.body.dump();
  std::vector<std::string> ids;
  for (const json& row : m.body["members"]) {
    ids.push_back(row["user_id"]);
    EXPECT_FALSE(row.contains("editing"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "1"}));
  TeamsAnswer locks = api.serve("GET", "/api/teams/locks?team_id=t1");
  EXPECT_EQ(locks.status, 200);
  EXPECT_EQ(locks.body, json({{"ok", true}, {"locks", json::array()}}));
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {{"/api/teams/members", 400, "team_id required"},
               {"/api/teams/locks?project_id=p1", 400, "team_id required"},
               {"/api/teams/members?team_id=t9", 403, "not a member of that team"},
               {"/api/teams/locks?team_id=t9", 403, "not a member of that team"}};
  for (const Case& c : cases) {
    TeamsAnswer a = api.serve("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, json({{"error", c.error}})) << c.target;
  }
  setTeamsFromMine({teamOf("t1", "Alpha", "member")}, {});
  EXPECT_EQ(api.serve("GET", "/api/teams/locks?team_id=t1").body,
            json({{"error", "project_id required"}}));
  EXPECT_EQ(api.serve("POST", "/api/teams/editing", "{").body, json({{"error", "invalid body"}}));
  EXPECT_EQ(api.post("/api/teams/editing", {{"path", "a.txt"}}).body, json({{"ok", true}}));
  TeamsAnswer dl = api.post("/api/teams/download", json::object());
  EXPECT_EQ(dl.body, json({{"error", "team_id required"}}));
  EXPECT_EQ(api.serve("POST", "/api/teams/verify", "nope").body,
            json({{"error", "team_id required"}}));
}

}  // namespace
}  // namespace zv::teamrt
