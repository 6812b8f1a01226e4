// The registry and adoption routes through the daemon's top-level router with
// a dashboard session, against the company hub stand-in (testing/hub_stub.py)
// over HTTPS on loopback.
#include "teamrt/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/testing/poll.h"
#include "platform/testing/require.h"
#include "team/pfactive.h"
#include "teamrt/assigned.h"
#include "teamrt/hubcall.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/hubapi.h"
#include "vcs/p4routes.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"
#include "web/router.h"
#include "writes/audit.h"
#include "writes/reviewrest.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::TeamEnv;
using testing::teamOf;
using zv::testing::pollUntil;
using namespace std::chrono_literals;
namespace pt = peerwire::testing;

// A response body that is not JSON is kept as nlohmann's discarded value, so it fails the
// comparisons instead of throwing.
struct RegistryAnswer {
  int status;
  json body;
};

// Team "t1" on the hub stand-in (token "tok"), "t2" on the default service;
// this machine's role in both is set by role().
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    ASSERT_TRUE(vcs::installTeamRoutes().isOk());
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    // Must match the port in the Host header that serve() sends.
    web::setDashboardPort("8766");
    web::TestResponse w;
    ASSERT_TRUE(web::setWebSession(w));
    std::string c = w.header("Set-Cookie");
    // Keeps the name=value pair and cuts the attributes, which a browser would not send back:
    // "a=b; Path=/" becomes "a=b".
    cookie = c.substr(0, c.find(';'));
    // The same id and email as the member entry that role() creates for this machine's user.
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    team::PfActiveTeam pf;
    // Stands in for the platform's team list refresh and counts its runs. It runs on a background
    // thread, hence the atomic counter.
    pf.refreshTeams = [this] {
      ++refreshes;
      return Status::ok();
    };
    team::setPfActiveTeam(pf);
    ASSERT_TRUE(stub.start(env.projects().tmp().sub("reg")));
    // Only t1 gets a server record with a web_url. t2 has none, which makes isCompanyHubTeam false
    // for it.
    testing::HubAPIStub::servers(json::array(
        {{{"team_id", "t1"}, {"mode", "hub"}, {"web_url", stub.web()}, {"hub_id", "h1"}}}));
    HubCallSources s;
    // A fixed token lets the tests compare the Authorization header exactly.
    s.token = [](bool, const TeamServerConf&) { return std::string("tok"); };
    setHubCallSources(std::move(s));
    role("owner");
  }
  void TearDown() override {
    // Has to come first: a refresh still in flight uses this fixture through the captured this and
    // counts into its member.
    env.idle();
    setHubCallSources({});
    team::setPfActiveTeam(std::nullopt);
    web::clearRoute("routeTeams");
    web::setDashboardPort("");
  }
  // Replaces the whole team list, so a test can change roles between requests without starting
  // over.
  void role(const std::string& r) {
    TeamInfo t1 = teamOf("t1", "Hub team", r);
    t1.members = {member("42", "me@x.io", r), member("7", "ann@x.io", "member")};
    TeamInfo t2 = teamOf("t2", "Plain team", r);
    setTeamsFromMine({t1, t2}, {});
  }
  // Sends one request through the top-level router with a loopback address, a matching Host and
  // the session cookie, so that the guards in front of the routes are part of the test too.
  RegistryAnswer serve(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.emplace("Cookie", cookie);
    // An empty string means no body is set at all, which is how the GET cases use it.
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    // Parses with exceptions turned off, so an answer that is no JSON is reported by the caller's
    // checks.
    return {w.status(), json::parse(w.body, nullptr, false)};
  }
  RegistryAnswer post(const std::string& path, const json& body) {
    return serve("POST", path, body.dump());
  }

  TeamEnv env;
  testing::HubAPIStub stub;
  std::string cookie;
  std::atomic<int> refreshes{0};
};

// The exact shape of vcs::writeTeamError's body. The code appears twice, under "error" and under
// "code".
json refusal(const std::string& code, const std::string& message) {
  return {{"ok", false}, {"error", code}, {"code", code}, {"message", message}};
}

// Spelled out again instead of shared with the handler, so a change of the wording there fails the
// test.
const std::string kConsole =
    "This team is on Zorvane's server: an organization admin adopts the team's projects from the "
    "organization's web console.";

// Walks the checks in the order the handlers make them. An unknown team is 404 when reading but
// 403 when adopting or releasing. The last four cases never reach a handler: the team router
// answers them, so their body has a different shape.
TEST_F(Registry, Refusals) {
  struct Case {
    std::string role, method, target, body;
    int status;
    json answer;
  } cases[] = {
      // No team id is "not a team of yours", not a bad request.
      {"owner", "GET", "/api/teams/registry", "", 404, refusal("not_found", "not a team of yours")},
      {"owner", "GET", "/api/teams/registry?team_id=nope", "", 404,
       refusal("not_found", "not a team of yours")},
      // A plain member is refused before the team's server is looked at.
      {"member", "GET", "/api/teams/registry?team_id=t2", "", 403,
       refusal("forbidden", "the team's managers adopt projects")},
      {"member", "POST", "/api/teams/adoption", R"({"team_id":"t2","project_id":"p"})", 403,
       refusal("forbidden", "the team's managers adopt projects")},
      {"owner", "POST", "/api/teams/adoption/release", R"({"team_id":"nope","project_id":"p"})",
       403, refusal("forbidden", "the team's managers adopt projects")},
      {"admin", "GET", "/api/teams/registry?team_id=t2", "", 404,
       refusal("projects_need_console", kConsole)},
      {"admin", "POST", "/api/teams/adoption", R"({"team_id":"t2","project_id":"p"})", 404,
       refusal("projects_need_console", kConsole)},
      {"admin", "POST", "/api/teams/adoption/release", R"({"team_id":"t2","project_id":"p"})", 404,
       refusal("projects_need_console", kConsole)},
      {"owner", "POST", "/api/teams/adoption", R"({"team_id":"t1"})", 400,
       refusal("bad_request", "team_id and project_id are required")},
      {"owner", "POST", "/api/teams/adoption", "[1]", 400,
       refusal("bad_request", "team_id and project_id are required")},
      {"owner", "POST", "/api/teams/adoption", R"({"team_id":"t1","project_id":7})", 400,
       refusal("bad_request", "team_id and project_id are required")},
      // Exact method and path only.
      {"owner",
       "PUT",
       "/api/teams/adoption",
       R"({"team_id":"t1","project_id":"p"})",
       404,
       {{"error", "unknown team endpoint"}}},
      {"owner",
       "GET",
       "/api/teams/registry/?team_id=t1",
       "",
       404,
       {{"error", "unknown team endpoint"}}},
      {"owner", "GET", "/api/teams/assigned/", "", 404, {{"error", "unknown team endpoint"}}},
      {"owner",
       "POST",
       "/api/teams/adoption/release/",
       R"({"team_id":"t1","project_id":"p"})",
       404,
       {{"error", "unknown team endpoint"}}},
  };
  // A valid answer is ready, so a request that slipped past a check would succeed and show up both
  // in the status and in the list of calls.
  stub.answers({{{"status", 200}, {"body", "{}"}}});
  for (const Case& c : cases) {
    // Set again for each case, as the role belongs to the team list and not to the request.
    role(c.role);
    RegistryAnswer a = serve(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.role << " " << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.role << " " << c.method << " " << c.target;
  }
  // Checked once after the loop, which covers all the cases together.
  EXPECT_TRUE(stub.asked().empty()) << "no refusal reaches the hub";
  EXPECT_EQ(refreshes, 0);
}

// Covers how the hub's answer is passed on: an object keeps its fields, the hub's own "ok": false
// becomes true, null counts as an empty object, a list or plain text is a 502, and a failed call
// keeps the hub's status and message.
TEST_F(Registry, RegistryAnswers) {
  struct Case {
    int hubStatus;
    std::string hubBody;
    int status;
    json answer;
  } cases[] = {
      {200,
       R"({"projects":[{"id":"p1","name":"Shop"}],"ok":false})",
       200,
       {{"projects", {{{"id", "p1"}, {"name", "Shop"}}}}, {"ok", true}}},
      {200, "null", 200, {{"ok", true}}},
      {200, "[]", 502, refusal("hub_error", "the hub's answer is not valid")},
      {200, "not json", 502, refusal("hub_error", "the hub's answer is not valid")},
      {503,
       R"({"message":"down for upkeep"})",
       503,
       {{"ok", false},
        {"error", "hub_error"},
        {"code", "hub_error"},
        {"hub_code", ""},
        {"message", "down for upkeep"},
        {"hub_status", 503}}},
  };
  // Both managing roles must get the same results, so the whole table runs once for each.
  for (const std::string r : {"owner", "admin"}) {
    role(r);
    for (const Case& c : cases) {
      stub.answers({{{"status", c.hubStatus}, {"body", c.hubBody}}});
      // With team_id given twice the first value counts: the path checked below names t1.
      RegistryAnswer a = serve("GET", "/api/teams/registry?team_id=t1&team_id=t2");
      EXPECT_EQ(a.status, c.status) << c.hubBody;
      EXPECT_EQ(a.body, c.answer) << c.hubBody;
      std::vector<json> asked = stub.asked();
      // Exactly one call in each round, so the hub is asked neither twice nor, after a 503, again.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0]["method"], "GET");
      EXPECT_EQ(asked[0]["path"], "/api/teams/t1/registry");
      EXPECT_EQ(asked[0]["auth"], "Bearer tok");
      // The empty string passed to hubCallFull for a GET must arrive as no body at all.
      EXPECT_TRUE(asked[0]["body"].is_null());
    }
  }
}

// Follows each change from the dashboard's request to the hub's method, path and body, then back
// to the answer, the cached list and the background refresh. The second case has a hub answer that
// is not JSON and must still succeed, since the hub has accepted the change.
TEST_F(Registry, AdoptAndRelease) {
  struct Case {
    bool release;
    json body;
    std::string hubBody;
    std::string method, path;
    json sent;  // null: no body
    json answer;
  } cases[] = {
      // No member list goes to the hub as an empty one.
      {false,
       {{"team_id", "t1"}, {"project_id", "shop/web"}, {"manager_user_id", "7"}},
       R"({"adopted":true})",
       "PUT",
       "/api/teams/t1/projects/shop%2Fweb/adoption",
       {{"manager_user_id", "7"}, {"members", json::array()}},
       {{"adopted", true}, {"ok", true}}},
      {false,
       {{"team_id", "t1"}, {"project_id", "p 1"}, {"members", {"7", "42"}}},
       "adopted!",
       "PUT",
       "/api/teams/t1/projects/p%201/adoption",
       {{"manager_user_id", ""}, {"members", {"7", "42"}}},
       {{"ok", true}}},
      // A project id of dots stays one segment of the hub's path.
      {true,
       {{"team_id", "t1"}, {"project_id", ".."}},
       "{}",
       "DELETE",
       "/api/teams/t1/projects/%2E%2E/adoption",
       nullptr,
       {{"ok", true}}},
      {true,
       {{"team_id", "t1"}, {"project_id", "p1"}},
       "null",
       "DELETE",
       "/api/teams/t1/projects/p1/adoption",
       nullptr,
       {{"ok", true}}},
  };
  // Changes made so far, and so the least number of refreshes expected.
  int n = 0;
  // Reads the flag under the cache's own lock, because other threads may use the cache as well.
  auto cached = [] {
    AssignedCache& ac = assignedCache();
    std::lock_guard lk(ac.mu);
    return ac.present;
  };
  for (const Case& c : cases) {
    {
      AssignedCache& ac = assignedCache();
      std::lock_guard lk(ac.mu);
      // Marks the cache as filled by hand, so that its clearing by the handler can be seen.
      ac.present = true;
    }
    stub.answers({{{"status", 200}, {"body", c.hubBody}}});
    RegistryAnswer a =
        post(c.release ? "/api/teams/adoption/release" : "/api/teams/adoption", c.body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    // The next assigned list collects afresh.
    EXPECT_FALSE(cached());
    EXPECT_EQ(a.body, c.answer);
    std::vector<json> asked = stub.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["method"], c.method);
    EXPECT_EQ(asked[0]["path"], c.path);
    if (c.sent.is_null()) {
      EXPECT_TRUE(asked[0]["body"].is_null());
    } else {
      // The body is recorded as text. Comparing it parsed keeps the order of its keys out of the
      // test.
      EXPECT_EQ(json::parse(asked[0]["body"].get<std::string>()), c.sent);
      EXPECT_EQ(asked[0]["content_type"], "application/json");
    }
    // Each change refreshes the team list in the background.
    ++n;
    // The response does not wait for the refresh, so the count may lag behind. It is polled for up
    // to 20 seconds instead of being read once.
    EXPECT_TRUE(pollUntil([&] { return refreshes.load() >= n; }, 20s)) << refreshes;
  }
  // A failed hub call changes nothing, keeps the assigned list and refreshes
  // nothing.
  env.idle();
  {
    AssignedCache& ac = assignedCache();
    std::lock_guard lk(ac.mu);
    // Filled again, so that the check at the end shows the failed call left it alone.
    ac.present = true;
  }
  // The hub's own code is "conflict", yet the dashboard gets "hub_error" as the code. The hub's
  // status and message are passed on.
  stub.answers(
      {{{"status", 409}, {"body", R"({"error":"conflict","message":"already adopted"})"}}});
  RegistryAnswer a = post("/api/teams/adoption", {{"team_id", "t1"}, {"project_id", "p1"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["message"], "already adopted");
  EXPECT_EQ(a.body["code"], "hub_error");
  // Gives a wrongly started refresh time to finish and be counted. Without it the next check could
  // pass too early.
  env.idle();
  // Still 4, one for each successful change above.
  EXPECT_EQ(refreshes, n);
  EXPECT_TRUE(cached());
}

// With the other areas' routes installed, every route of the table answers
// (none falls through to the team router's "unknown team endpoint").
TEST_F(Registry, EveryRouteOfTheTableAnswers) {
  // These three add the routes that SetUp does not install. Without them their paths would fall
  // through to the router's own answer.
  ASSERT_TRUE(writes::installReviewRoutes().isOk());
  ASSERT_TRUE(writes::installAgentAudit().isOk());
  ASSERT_TRUE(vcs::installP4TeamRoutes().isOk());
  // Routes that do ask the hub get an empty object back instead of a failure.
  stub.answers({{{"status", 200}, {"body", "{}"}}});
  const std::string body = R"({"team_id":"t1","project_id":"p1"})";
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/api/teams/registry?team_id=t1"},
               {"POST", "/api/teams/adoption"},
               {"POST", "/api/teams/adoption/release"},
               {"GET", "/api/teams/reviews"},
               {"POST", "/api/teams/reviews/approve"},
               {"POST", "/api/teams/reviews/reject"},
               {"GET", "/api/teams/audit/agent-changes"},
               {"GET", "/api/teams/p4/opened?team_id=t1&project_id=p1"},
               {"POST", "/api/teams/p4/lock"},
               {"POST", "/api/teams/p4/unlock"},
               {"GET", "/api/teams/lfs/locks?team_id=t1&project_id=p1"},
               {"POST", "/api/teams/lfs/lock"},
               {"POST", "/api/teams/lfs/unlock"},
               {"GET", "/api/teams/protection?team_id=t1&project_id=p1"},
               {"GET", "/api/teams/assigned"},
               {"POST", "/api/teams/clone-join"}};
  // Guards the list itself: a route added or dropped here must be matched by a change of this
  // number.
  ASSERT_EQ(std::size(cases), 16u);
  for (const Case& c : cases) {
    // One body serves all the POST routes. It need not satisfy each of them, as a refusal counts
    // as an answer too.
    RegistryAnswer a = serve(c.method, c.path, c.method == "POST" ? body : "");
    // The status is left out on purpose of the comparison: a handler may answer 404 itself, so the
    // body is what tells it from the router's fallback.
    EXPECT_NE(a.body, json({{"error", "unknown team endpoint"}})) << c.method << " " << c.path;
    EXPECT_TRUE(a.body.is_object()) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace zv::teamrt
