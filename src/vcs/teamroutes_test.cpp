#include "vcs/teamroutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/lfsroutes.h"
#include "web/guards.h"
#include "web/router.h"

namespace zv::vcs {
namespace {

using nlohmann::json;

class TeamRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    web::setDashboardPort("8766");
    ASSERT_TRUE(installTeamRoutes().isOk());
    // The team router's first step alone in its slot: guard, then the table.
    ASSERT_TRUE(web::setRouteRouter("routeTeams", [](web::Response& w, web::Request& r,
                                                     const web::RouteArgs& a) {
                  // An empty rest falls back to the full request path; the table's keys are full
                  // paths.
                  const std::string& path = a.rest.empty() ? r.path : a.rest;
                  // Checking the session before the lookup makes an unknown path answer 401 to a
                  // caller without one. routeTeams43 alone would decline that path without looking
                  // at the session.
                  if (!web::requireWebAuth(w, r)) return true;
                  return routeTeams43(w, r, path);
                }).isOk());
    web::TestResponse w;
    ASSERT_TRUE(web::setWebSession(w));
    std::string c = w.header("Set-Cookie");
    // Keeps only "name=value" from the header, dropping attributes such as "; Path=/". Without a
    // ";" the whole text is kept.
    cookie_ = c.substr(0, c.find(';'));
  }
  // Runs while services_ is still installed, since the fixture's members are destroyed only after
  // TearDown.
  void TearDown() override {
    web::clearRoute("routeTeams");
    projects::setTeamServices({});
    web::setDashboardPort("");
  }
  web::TestResponse serve(const std::string& method, const std::string& target,
                          const std::string& body = "", bool session = true) {
    web::Request r = web::Request::make(method, target);
    // The port equals the one SetUp gives to setDashboardPort, which the session guard checks.
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (session) r.headers.emplace("Cookie", cookie_);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return w;
  }
  // The routes, sessions and team hooks of each test are its own.
  projects::Services services_;
  // Must stay declared after services_: members are built in order and destroyed in reverse, so
  // the object is uninstalled before it goes away.
  projects::Services::Install installed_{services_};
  std::string cookie_;
};

TEST_F(TeamRoutes, GuardsPathsAndProjects) {
  const std::string lock = "/api/teams/lfs/lock";
  auto body = [](const std::string& team, const std::string& path) {
    return json{{"team_id", team}, {"project_id", "tp1"}, {"path", path}}.dump();
  };
  // The rows also fix the order of the checks. "../x" with team t1 answers 400 although t1 is
  // unknown, so the input is judged before the project is looked up. A valid path then gives 404
  // for the unknown t1 and 409 for t2, which is listed but not joined.
  struct Case {
    std::string method, target, body;
    bool session;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/teams/lfs/locks?team_id=t1&project_id=tp1", "", false, 401, ""},
      {"POST", lock, body("t1", "a.psd"), false, 401, ""},
      {"GET", "/api/teams/nothing-here", "", false, 401, ""},
      {"POST", lock, body("t1", "../x"), true, 400, "bad_request"},
      {"POST", lock, body("t1", "a/../../x"), true, 400, "bad_request"},
      {"POST", lock, body("t1", "/x"), true, 400, "bad_request"},
      {"POST", lock, body("t1", "C:/x"), true, 400, "bad_request"},
      {"POST", lock, body("t1", std::string(1025, 'a')), true, 400, "bad_request"},
      {"POST", lock, "{not json", true, 400, "bad_request"},
      {"POST", lock, body("", "a.psd"), true, 400, "bad_request"},
      {"POST", lock, body("t1", "a.psd"), true, 404, "not_found"},
      {"POST", "/api/teams/lfs/unlock", body("t1", "a.psd"), true, 404, "not_found"},
      {"GET", "/api/teams/lfs/locks?team_id=t1&project_id=tp1", "", true, 404, "not_found"},
      {"POST", lock, body("t2", "a.psd"), true, 409, "not_joined"},
      {"GET", "/api/teams/lfs/locks?team_id=t2&project_id=tp1", "", true, 409, "not_joined"},
  };
  // t2/tp1 is assigned but has no folder here; t1 is nothing of ours.
  projects::TeamServices ts;
  // Lists t2/tp1 as the one known team project, which is what separates the 409 rows from the 404
  // rows.
  ts.p43List = [] {
    projects::AppProject43 p;
    p.team_id = "t2";
    p.project_id = "tp1";
    return std::vector<projects::AppProject43>{p};
  };
  projects::setTeamServices(ts);
  for (const Case& c : cases) {
    web::TestResponse w = serve(c.method, c.target, c.body, c.session);
    EXPECT_EQ(w.status(), c.status)
        << c.method << " " << c.target << " " << c.body << " " << w.body;
    // An empty code marks the 401 rows, where only the status is compared.
    if (c.code.empty()) continue;
    json j = json::parse(w.body, nullptr, false);
    EXPECT_EQ(j["ok"], false) << w.body;
    EXPECT_EQ(j["code"], c.code) << w.body;
    EXPECT_EQ(j["error"], c.code) << w.body;
  }
  EXPECT_EQ(json::parse(serve("POST", lock, body("t1", "a.psd")).body)["message"],
            "not a project of that team");
  // A 1,024-byte path is a path.
  EXPECT_EQ(serve("POST", lock, body("t1", std::string(1024, 'a'))).status(), 404);
}

TEST_F(TeamRoutes, UnknownPathsAreNotFoundAsBefore) {
  // The last path shares the prefix's letters but is not below /api/teams, so it must not be taken
  // for a team route.
  for (const char* t : {"/api/teams", "/api/teams/nothing-here", "/api/teamsXYZ"}) {
    web::TestResponse w = serve("GET", t);
    EXPECT_EQ(w.status(), 404) << t << " " << w.body;
  }
  // The right path with the wrong method is declined as well.
  EXPECT_EQ(serve("GET", "/api/teams/lfs/lock").status(), 404);
  // A route another area plugs in is served under the same guard.
  addTeams43Route("GET", "/api/teams/p4/opened", [](web::Response& w, web::Request&) {
    writeJSON(w, Json{{"ok", true}});
  });
  EXPECT_EQ(serve("GET", "/api/teams/p4/opened").status(), 200);
  EXPECT_EQ(serve("GET", "/api/teams/p4/opened", "", false).status(), 401);
  // A null handler takes the route out again, and the path returns to 404.
  addTeams43Route("GET", "/api/teams/p4/opened", nullptr);
  EXPECT_EQ(serve("GET", "/api/teams/p4/opened").status(), 404);
}

TEST_F(TeamRoutes, EachServicesObjectHasItsOwnTable) {
  // Tells whether a path is in the current table. The request carries no session, so a hit ends at
  // the guard, which still returns true, and the handler does not run.
  auto known = [](const std::string& path) {
    web::Request r = web::Request::make("GET", path);
    web::TestResponse w;
    return routeTeams43(w, r, path);
  };
  ASSERT_TRUE(known("/api/teams/lfs/locks"));
  {
    // The second object is current only inside this block. The checks after it show that the
    // fixture's table is back and did not receive the route added here.
    projects::Services other;
    projects::Services::Install in(other);
    EXPECT_FALSE(known("/api/teams/lfs/locks"));
    addTeams43Route("GET", "/api/teams/other-only", [](web::Response& w, web::Request&) {
      writeJSON(w, Json{{"ok", true}});
    });
    EXPECT_TRUE(known("/api/teams/other-only"));
  }
  EXPECT_TRUE(known("/api/teams/lfs/locks"));
  EXPECT_FALSE(known("/api/teams/other-only"));
}

}  // namespace
}  // namespace zv::vcs
