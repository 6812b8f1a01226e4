#include "teamrt/managerci.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/statedir.h"
#include "base/timefmt.h"
#include "platform/testing/require.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "teamrt/hubcall.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/hubapi.h"
#include "vcs/teamroutes.h"
#include "vcs/testing/dashsession.h"
#include "web/projectrouter.h"
#include "writes/policy.h"
#include "writes/reviewrest.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
namespace pt = peerwire::testing;

struct CiAnswer {
  int status;
  json body;
};

// Project "p1" is the folder of team "t1"'s project "tp1" ("p2" is no team
// project); this machine is me@x.io, a member of the team. The assigned
// list knows "tp1" with its policy.
class Governance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    root = env.makeRoot("proj");
    plain = env.makeRoot("plain");
    // The callback ignores the stored list and returns a whole new one, so p1 and p2 are the only
    // projects.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root, false}, {"p2", "Plain", plain, false}};
    });
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    // The role is plain member; CIWithoutAHub relies on this to show that the CI view does not ask
    // for more.
    TeamInfo t = teamOf("t1", "Team One", "member", {project("tp1", root)});
    t.members = {member("42", "me@x.io", "member")};
    setTeamsFromMine({t}, {});
    policy.ProtectedPaths = {"secrets/", "*.pem"};
    policy.DataExclusion.Enabled = true;
    policy.DataExclusion.Patterns = {"*.csv"};
    // With Allow and MaxCSVMB set, the exact body comparison in Protection also shows that neither
    // of them reaches the answer.
    policy.DataExclusion.Allow = {"small.csv"};
    policy.DataExclusion.MaxCSVMB = 3;
    // Starts from the table already in place and replaces two entries, so the other services stay
    // as they are.
    projects::TeamServices ts = projects::teamServicesTable();
    // Captures this and reads policy at each call, so a test can change the field between two
    // requests without a new SetUp.
    ts.p43List = [this] {
      projects::AppProject43 a;
      a.team_id = "t1";
      a.project_id = "tp1";
      a.path_local = root;
      a.policy = policy;
      projects::AppProject43 b = a;
      // The same project without folder and policy: the team knows tp9, but this machine has not
      // joined it. Protection expects 409 for it.
      b.project_id = "tp9";
      b.path_local.clear();
      b.policy.reset();
      return std::vector<projects::AppProject43>{a, b};
    };
    // Holds its own copy of the list function, so find and list answer from the same rows. An
    // unknown pair gives nullopt.
    ts.p43Find = [list = ts.p43List](
                     const std::string& team,
                     const std::string& project) -> std::optional<projects::AppProject43> {
      for (projects::AppProject43& r : list())
        if (r.team_id == team && r.project_id == project) return r;
      return std::nullopt;
    };
    projects::setTeamServices(ts);
    cookie = vcs::testing::startDashboardSession();
    ASSERT_FALSE(cookie.empty());
  }
  void TearDown() override { vcs::testing::endDashboardSession(); }
  static CiAnswer answer(const web::TestResponse& w) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so a
    // comparison fails instead of the test stopping on a throw.
    return {w.status(), json::parse(w.body, nullptr, false)};
  }
  // Goes through the team routes' table instead of calling a handler, so the EXPECT_TRUE also
  // shows that the path is registered for the method. The request looks like one from a browser on
  // this machine: loopback host and peer, with the session cookie.
  CiAnswer teams(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.emplace("Cookie", cookie);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    EXPECT_TRUE(vcs::routeTeams43(w, r, r.path)) << target;
    return answer(w);
  }
  // The manager router takes the project id and the view name as separate arguments, so the path
  // in the request is not what selects the handler here. No session cookie is sent, unlike in
  // teams().
  CiAnswer ci(const std::string& project) {
    web::Request r = web::Request::make("GET", "/api/project/" + project + "/manager/ci");
    r.remoteAddr = "127.0.0.1:5000";
    web::TestResponse w;
    tasks::routeManager(w, r, project, "ci");
    return answer(w);
  }
  projects::SessionsDBPtr sdb() { return web::projectHandles().sdb("p1"); }
  // Puts one review event directly on p1's timeline. sec is an offset from 2025-03-01T09:30:00Z,
  // so 8 appears as 09:30:08Z in the answer. seq gives each event its own ID, while id names the
  // review and may repeat.
  void review(int sec, const std::string& id, const std::string& action,
              const std::string& summary = "") {
    projects::Event ev;
    ev.ID = "e" + std::to_string(++seq);
    ev.TS = fromUnixSeconds(1740821400 + sec);
    ev.Author = "ann@x.io";
    ev.Agent = "claude";
    ev.Kind = "review";
    ev.Action = action;
    ev.ObjectID = id;
    ev.Summary = summary.empty() ? "review " + action : summary;
    ASSERT_TRUE(projects::putEventRaw(sdb(), ev).isOk());
  }

  TeamEnv env;
  std::string root, plain, cookie;
  projects::Policy45 policy;
  int seq = 0;
};

// A decision closes the requests made before it, and only those. r1 is approved after its request
// and disappears; r3 is rejected and then asked again, so only the second request stays; r4 is
// asked twice with no decision, so both stay; r5 has nothing but an expiry and is not listed.
TEST_F(Governance, TeamReviewQueue) {
  review(1, "r1", "pending", "review pending: claude wants to commit 2 files");
  review(2, "r2", "pending", "review pending: claude submitted a plan");
  review(3, "r3", "pending", "review pending: claude wants to write a.go");
  review(4, "r1", "approved");
  review(5, "r3", "rejected");
  // Asked again after the decision: listed again.
  review(6, "r3", "pending", "review pending: claude wants to write a.go again");
  review(7, "r4", "pending", "review pending: claude wants to commit");
  review(8, "r4", "pending", "review pending: claude wants to commit once more");
  review(9, "r5", "expired");
  web::Request r =
      web::Request::make("GET", "/api/teams/reviews?team_id=t1&project_id=tp1&scope=team");
  web::TestResponse w;
  writes::apiReviews(w, r);
  CiAnswer a = answer(w);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["scope"], "team");
  // Expected rows, newest first. The summary comes back without its "review pending: " prefix, and
  // the kind follows its wording: "wants to commit" is commit, "submitted a plan" is plan, "wants
  // to write" is write.
  struct Row {
    std::string id, kind, summary, at;
  } want[] = {
      {"r4", "commit", "claude wants to commit once more", "2025-03-01T09:30:08Z"},
      {"r4", "commit", "claude wants to commit", "2025-03-01T09:30:07Z"},
      {"r3", "write", "claude wants to write a.go again", "2025-03-01T09:30:06Z"},
      {"r2", "plan", "claude submitted a plan", "2025-03-01T09:30:02Z"},
  };
  const json& pending = a.body["pending"];
  // Must be an ASSERT: pending is a const array, and indexing one beyond its end is undefined
  // behaviour, so the loop may only run with the right size.
  ASSERT_EQ(pending.size(), std::size(want)) << pending.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(pending[i]["id"], want[i].id) << i;
    EXPECT_EQ(pending[i]["kind"], want[i].kind) << i;
    EXPECT_EQ(pending[i]["summary"], want[i].summary) << i;
    EXPECT_EQ(pending[i]["at"], want[i].at) << i;
    EXPECT_EQ(pending[i]["agent"], "claude");
    EXPECT_EQ(pending[i]["member"], "ann@x.io");
  }
}

TEST_F(Governance, Protection) {
  CiAnswer a = teams("GET", "/api/teams/protection?team_id=t1&project_id=tp1");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  json excluded = json::array();
  for (const std::string& p : writes::builtinDataPatterns())
    excluded.push_back(p);
  excluded.push_back("*.csv");
  // 15 built-in patterns plus the policy's "*.csv". A change to the built-in list means changing
  // this number too.
  ASSERT_EQ(excluded.size(), 16u);
  EXPECT_EQ(excluded.front(), "/data/");
  // Compares the whole body, so an additional key fails the test as well as a wrong value.
  EXPECT_EQ(a.body, json({{"ok", true},
                          {"protected_paths", {"secrets/", "*.pem"}},
                          {"excluded_data", excluded},
                          {"data_exclusion", true}}));
  // Off: no excluded data, even with patterns.
  policy.DataExclusion.Enabled = false;
  a = teams("GET", "/api/teams/protection?team_id=t1&project_id=tp1");
  EXPECT_EQ(a.body["excluded_data"], json::array());
  EXPECT_EQ(a.body["data_exclusion"], false);
  // The protected paths do not depend on the data exclusion switch. The brace list becomes an
  // array because its elements are plain strings; it would become an object if each were a pair
  // starting with a string.
  EXPECT_EQ(a.body["protected_paths"], json({"secrets/", "*.pem"}));

  // The refusals of the project lookup: a missing parameter, a team that does not have the
  // project, and a team project with no folder here.
  struct Case {
    std::string query;
    int status;
    std::string code, message;
  } cases[] = {
      {"team_id=t1", 400, "bad_request", "team_id and project_id are required"},
      {"project_id=tp1", 400, "bad_request", "team_id and project_id are required"},
      {"team_id=t2&project_id=tp1", 404, "not_found", "not a project of that team"},
      {"team_id=t1&project_id=tp9", 409, "not_joined",
       "this project has no folder on this machine"},
  };
  for (const Case& c : cases) {
    a = teams("GET", "/api/teams/protection?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    // error and code carry the same value, so one column of the table fills both.
    EXPECT_EQ(a.body,
              json({{"ok", false}, {"error", c.code}, {"code", c.code}, {"message", c.message}}))
        << c.query;
  }
}

TEST_F(Governance, CIStatusAndRows) {
  // Builds rows with nothing but a status, the one key ciStatusOf reads.
  auto branches = [](std::vector<std::string> states) {
    json list = json::array();
    for (const std::string& s : states)
      list.push_back({{"status", s}});
    return list;
  };
  // The first row shows that a later success does not hide a running branch, the third that a
  // pending one does not hide a failure. Unrecognised states and an empty list both stay unknown.
  struct Case {
    std::vector<std::string> states;
    std::string want;
  } cases[] = {
      {{"success", "running", "success"}, "running"},
      {{"success", "failure"}, "failing"},
      {{"failure", "pending"}, "failing"},
      {{"success", "success"}, "passing"},
      {{"cancelled", "skipped"}, "unknown"},
      {{}, "unknown"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ciStatusOf(branches(c.states)), c.want) << json(c.states).dump();

  // The unlisted key "extra" is dropped, the run's missing url becomes null, and the numeric "at"
  // stays the number 5.
  std::optional<Json> v = ciView(R"({
    "branches": [{"name": "ci", "status": "success", "branch": "main", "at": "2025-03-01T09:00:00Z",
                  "extra": 1}],
    "deployments": [{"environment": "prod", "status": "success", "sha": "abc123",
                     "url": "https://x/d/1", "at": 5}]})");
  ASSERT_TRUE(v);
  // Both sides are parsed from text into the same json type, so the order of keys plays no part.
  EXPECT_EQ(json::parse(v->dump()), json::parse(R"({"status": "passing",
    "runs": [{"name": "ci", "status": "success", "branch": "main", "url": null,
              "at": "2025-03-01T09:00:00Z"}],
    "deploys": [{"env": "prod", "status": "success", "version": "abc123", "url": "https://x/d/1",
                 "at": 5}]})"));
  // In turn: a top level that is no object, broken text, a list that is no array, and a list
  // element that is no object.
  for (const char* bad : {"[]", "not json", R"({"branches": 3})", R"({"deployments": [1]})"})
    EXPECT_FALSE(ciView(bad)) << bad;
  // An empty object is a valid answer: both lists count as empty, and the view is the unknown one,
  // not an error.
  EXPECT_EQ(json::parse(ciView("{}")->dump()),
            json({{"status", "unknown"}, {"runs", json::array()}, {"deploys", json::array()}}));
}

// Three exits of apiManagerCI that come before any hub call: p1 has a team but no hub record, p2
// has no team, and "nope" is no project at all. Only the last is an error.
TEST_F(Governance, CIWithoutAHub) {
  const json unknown{
      {"ok", true},
      {"ci", {{"status", "unknown"}, {"runs", json::array()}, {"deploys", json::array()}}}};
  // A member may look: no role check.
  CiAnswer a = ci("p1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, unknown);
  a = ci("p2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, unknown);
  a = ci("nope");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, json({{"ok", false}, {"error", "not_found"}, {"code", "not_found"}}));
}

// Team "t1" on the hub stand-in, whose token is "tok".
class GovernanceHub : public Governance {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    Governance::SetUp();
    ASSERT_TRUE(stub.start(env.projects().tmp().sub("ci")));
    testing::HubAPIStub::servers(json::array({{{"team_id", "t1"},
                                               {"mode", "hub"},
                                               {"web_url", stub.web()},
                                               {"hub_id", "h1"},
                                               {"name", "Hub"}}}));
    HubCallSources s;
    // Returns the same token for whichever server is asked about; the test finds it again in the
    // Authorization header.
    s.token = [](bool, const TeamServerConf&) { return std::string("tok"); };
    setHubCallSources(std::move(s));
  }
  void TearDown() override {
    // The sources outlive the fixture, so they are reset here to keep the fixed token out of later
    // tests.
    setHubCallSources({});
    Governance::TearDown();
  }
  testing::HubAPIStub stub;
};

TEST_F(GovernanceHub, CIThroughTheHub) {
  // The scripted body is text, hence the dump(). The extra braces around the single deployment
  // make it a list of one object; without them it would be a bare object, which ciView refuses.
  stub.answers({{{"status", 200},
                 {"body", json({{"branches",
                                 {{{"name", "build"}, {"status", "success"}, {"branch", "main"}},
                                  {{"name", "test"},
                                   {"status", "failure"},
                                   {"branch", "dev"},
                                   {"url", "https://ci/2"}}}},
                                {"deployments", {{{"environment", "staging"}, {"sha", "f00d"}}}}})
                              .dump()}}});
  CiAnswer a = ci("p1");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ci"]["status"], "failing");
  EXPECT_EQ(a.body["ci"]["runs"][0]["url"], nullptr);
  EXPECT_EQ(a.body["ci"]["runs"][1]["url"], "https://ci/2");
  EXPECT_EQ(a.body["ci"]["deploys"],
            json::parse(R"([{"env": "staging", "status": null, "version": "f00d", "url": null,
                             "at": null}])"));
  // Exactly one request went out. Its path holds the team's ids t1 and tp1, not the local id p1,
  // and the empty body argument was recorded as no body.
  std::vector<json> asked = stub.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["method"], "GET");
  EXPECT_EQ(asked[0]["path"], "/api/teams/t1/projects/tp1/ci");
  EXPECT_EQ(asked[0]["auth"], "Bearer tok");
  EXPECT_EQ(asked[0]["body"], nullptr);

  // A hub answer that is no CI answer, and a hub failure.
  stub.answers({{{"status", 200}, {"body", "[1, 2]"}}});
  // The call itself succeeds with 200, but ciView refuses the array, so the handler writes its own
  // 502.
  a = ci("p1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, json({{"ok", false},
                          {"error", "hub_error"},
                          {"code", "hub_error"},
                          {"message", "the hub's answer is not valid"}}));
  stub.answers({{{"status", 401}, {"body", R"({"code":"nope","message":"who are you"})"}}});
  // Here the call fails and hubFail answers: the status is 502, while the hub's 401 and its
  // message travel in the body.
  a = ci("p1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["hub_status"], 401);
  EXPECT_EQ(a.body["message"], "who are you");
}

}  // namespace
}  // namespace zv::teamrt
