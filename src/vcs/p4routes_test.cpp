/*
 * Checks the Perforce team routes by their JSON answers and by the exact p4 commands they run.
 * Most tests call the handlers directly, with a stubbed project list and a FakeP4 that returns
 * prepared output. The last test sends requests through the real router, to cover the session
 * guard and the route table. Comparing the command list matters as much as the answer, because it
 * shows that a refused request stopped before p4 could change anything.
 */
#include "vcs/p4routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "base/json.h"
#include "base/testing/state_env.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/p4join.h"
#include "vcs/p4run.h"
#include "vcs/teamroutes.h"
#include "vcs/testing/fakep4.h"
#include "web/guards.h"
#include "web/router.h"
#include "web/routes.h"

namespace zv::vcs {
namespace {

using testing::FakeP4;
using zv::testing::TempDir;

// Sets up one team project whose folder is a Perforce workspace, with helpers that send a request
// to a handler and return the recorded answer.
class P4Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(tmp_.path()).string();
    // This file is what makes the folder count as a workspace. Tests remove it to get the "not_p4"
    // answers.
    std::ofstream(root_ + "/.p4config") << "P4PORT=ssl:p4:1666\nP4CLIENT=c\n";
    projects::TeamServices ts;
    // Stands in for the real project list. The lambda holds its own copy of the root path, so it
    // does not depend on the fixture's member.
    ts.p43List = [root = root_] {
      projects::AppProject43 p;
      p.team_id = "t1";
      p.project_id = "Game Art/2";
      p.repository = {"perforce", "ssl:p4:1666", "//depot/game/...", "", ""};
      p.path_local = root;
      return std::vector<projects::AppProject43>{p};
    };
    projects::setTeamServices(ts);
  }
  // The services are shared by the whole process, so the stub is taken out again before the next
  // test.
  void TearDown() override { projects::setTeamServices({}); }
  // The recorded calls as text in the order they ran, such as "lock /path/a.c", for comparing a
  // whole sequence at once.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    for (const auto& c : p4_.calls())
      v.push_back(c.line());
    return v;
  }
  // The default query is "Game Art/2" in URL form: the plus sign is the blank and %2F the slash.
  web::TestResponse opened(const std::string& query = "team_id=t1&project_id=Game+Art%2F2") {
    web::Request r = web::Request::make("GET", "/api/teams/p4/opened?" + query);
    web::TestResponse w;
    apiTeamsP4Opened(w, r);
    return w;
  }
  // The handler acts on the flag, not on the path. The path is set to match so that the request
  // looks like a routed one.
  web::TestResponse lock(const std::string& body, bool unlock) {
    web::Request r =
        web::Request::make("POST", unlock ? "/api/teams/p4/unlock" : "/api/teams/p4/lock");
    r.setBody(body);
    web::TestResponse w;
    apiTeamsP4Lock(w, r, unlock);
    return w;
  }
  static std::string bodyFor(const std::string& path) {
    return encodeJSON(Json{{"team_id", "t1"}, {"project_id", "Game Art/2"}, {"path", path}});
  }
  // Needs a body that is JSON, since the parse result is dereferenced directly.
  static Json json(const web::TestResponse& w) { return *parseJSON(w.body); }

  // The sessions (and routes) of each test live in its own services object.
  projects::Services services_;
  // Declared after services_, so it is destroyed first, while the object it refers to still
  // exists.
  projects::Services::Install installed_{services_};
  FakeP4 p4_;
  TempDir tmp_;
  std::string root_;
};

TEST_F(P4Routes, OpenedSplitsMineAndOthers) {
  const std::string own = p4ClientName("Game Art/2");
  // The own client in capitals, to show that it is recognised in any letter case.
  std::string ownUpper = own;
  for (char& c : ownUpper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three records. The first has a client path and a lock flag without a value. The second has no
  // client path, so the depot path is shown, and its two action tags show that the later one wins.
  // The third has no depotFile and is dropped.
  p4_.answer({"-ztag", "opened", "//..."},
             "... depotFile //depot/game/a.c\n... clientFile //" + own +
                 "/a.c\n... action edit\n"
                 "... user ann\n... ourLock\n\n"
                 "... depotFile //depot/game/n.c\n... action add\n... action move/add\n\n"
                 "... clientFile //x/no-depot.c\n");
  // Four records. The first belongs to the own client and is passed over. The second has the same
  // user on another client, so it is listed: clients are compared, not users. The third differs
  // from the own name in its last six digits, as another machine's client would. The fourth names
  // no client and is dropped.
  p4_.answer(
      {"-ztag", "opened", "-a", "//..."},
      "... depotFile //depot/game/a.c\n... client " + ownUpper +
          "\n... user ann\n... action edit\n\n"
          "... depotFile //depot/game/b.c\n... clientFile //ann-laptop/b.c\n... client ann-laptop\n"
          "... user ann\n... action edit\n... locked\n\n"
          "... depotFile //depot/game/c.c\n... client zorvane-Game-Art-2-000000\n... user bob\n"
          "... action delete\n\n"
          "... depotFile //depot/game/noclient.c\n... user cy\n");
  web::TestResponse w = opened();
  EXPECT_EQ(w.status(), 200);
  const Json want = *parseJSON(R"({"ok":true,"available":true,
    "mine":[{"path":"//)" + own +
                               R"(/a.c","action":"edit","user":"ann","locked":true},
            {"path":"//depot/game/n.c","action":"move/add","locked":false}],
    "others":[{"path":"//depot/game/b.c","action":"edit","user":"ann","locked":true},
              {"path":"//depot/game/c.c","action":"delete","user":"bob","locked":false}]})");
  EXPECT_EQ(json(w), want) << w.body;
  // Both lists need a call of their own, the plain one first, and nothing else may run.
  EXPECT_EQ(lines(), (std::vector<std::string>{"-ztag opened //...", "-ztag opened -a //..."}));
  EXPECT_EQ(p4_.calls()[0].cwd, root_);
}

TEST_F(P4Routes, OpenedReasons) {
  // Nothing opened anywhere is no failure.
  p4_.answer({"-ztag", "opened", "//..."}, "", "//... - file(s) not opened on this client.", 1);
  // Both calls exit with 1 here, so the handler has to tell "nothing opened" from a failure by the
  // text.
  p4_.answer({"-ztag", "opened", "-a", "//..."}, "", "//... - file(s) not opened anywhere.", 1);
  EXPECT_EQ(json(opened()), *parseJSON(R"({"ok":true,"available":true,"mine":[],"others":[]})"));

  // Replaces the prepared answer of the second call only. The first still says "not opened", so
  // the reason "server" comes from the `-a` call.
  p4_.answer({"-ztag", "opened", "-a", "//..."}, "", "Connect to server failed; check $P4PORT.", 1);
  EXPECT_EQ(json(opened()), *parseJSON(R"({"ok":true,"available":false,"mine":[],"others":[],
    "reason":"server","message":"Connect to server failed; check $P4PORT."})"));

  p4_.hide();
  EXPECT_EQ(
      json(opened()),
      *parseJSON(R"({"ok":true,"available":false,"mine":[],"others":[],"reason":"p4_missing"})"));
  // p4 must be found again, because a missing p4 is reported before the folder is looked at.
  p4_.show();

  std::filesystem::remove(root_ + "/.p4config");
  // The record still holds the calls from above. Emptied here, it shows that the request to a
  // plain folder runs no p4.
  p4_.clearCalls();
  EXPECT_EQ(json(opened()),
            *parseJSON(R"({"ok":true,"available":false,"mine":[],"others":[],"reason":"not_p4"})"));
  EXPECT_TRUE(p4_.calls().empty());

  // The team project's folder comes first.
  web::TestResponse w = opened("team_id=t1&project_id=other");
  // The folder has no .p4config by now, yet the answer is 404 and not "not_p4", which proves the
  // order of the checks.
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(json(w)["code"], "not_found");
}

// Sends lock and unlock requests and compares the status, the error code, the start of the message
// and the full list of p4 commands.
TEST_F(P4Routes, LockAndUnlockTable) {
  // The "@" is deliberate: p4 reads it as the start of a revision, so the path has to go through
  // p4FileArg before it is an argument.
  const std::string fa = root_ + "/src/a@b.c";
  const std::string ea = p4FileArg(fa);
  const std::string fstat = "-ztag fstat -Ol " + ea;
  // A file that Perforce knows, with no action and no lock tag: the gate must open it for edit.
  // Rows add tags to this text to change the gate's decision.
  const std::string existing =
      "... depotFile //depot/game/src/a@b.c\n... headRev 2\n... headType text\n";
  // One prepared p4 answer: the arguments it belongs to, the two output streams and the exit
  // status.
  struct Ans {
    std::vector<std::string> args;
    std::string out, err;
    int rc = 0;
  };
  struct Case {
    const char* name;
    bool unlock;
    std::string body;
    std::vector<Ans> answers;
    int status;
    std::string code;
    std::string message;
    // The p4 commands expected, in order. An empty list means that the request was refused before
    // p4 ran.
    std::vector<std::string> calls;
  };
  // The answer to the gate's file query, the first command of a lock request that reaches p4.
  auto fs = [&](std::string out) {
    return Ans{{"-ztag", "fstat", "-Ol", ea}, std::move(out), "", 0};
  };
  // An answer with an error text, no output and exit status 1.
  auto failing = [](std::vector<std::string> args, std::string err) {
    return Ans{std::move(args), "", std::move(err), 1};
  };
  // The lock rows follow the gate. With the plain record it runs the query, edit and lock; with
  // "otherLock0" it stops after the query; with "action edit" the file is opened already, so edit
  // is skipped. A row without a query answer stands for a file Perforce does not know, which goes
  // straight to lock. The two "already locked" rows exit with 0 and must still answer 409,
  // whichever stream carries the text.
  const std::vector<Case> cases = {
      {"not JSON", false, "{", {}, 400, "bad_request", "the body must be JSON", {}},
      {"not an object", true, "[1]", {}, 400, "bad_request", "the body must be JSON", {}},
      {"body over 64 KiB", false, bodyFor(std::string(70000, 'a')), {}, 413, "too_large", "", {}},
      {"path above the folder",
       false,
       bodyFor("../x"),
       {},
       400,
       "bad_request",
       "path must be relative to the project folder, without ..",
       {}},
      {"absolute path",
       true,
       bodyFor("/etc/x"),
       {},
       400,
       "bad_request",
       "path must be relative to the project folder, without ..",
       {}},
      {"existing file: opened for edit, then locked",
       false,
       bodyFor("src/a@b.c"),
       {fs(existing)},
       200,
       "",
       "",
       {fstat, "edit " + ea, "lock " + ea}},
      {"locked by another",
       false,
       bodyFor("src/a@b.c"),
       {fs(existing + "... otherLock0 bob@ws\n")},
       409,
       "p4_locked",
       "[p4_locked] src/a@b.c is locked in Perforce by bob@ws — wait until they submit or unlock "
       "it. "
       "Nothing was written.",
       {fstat}},
      {"edit refused",
       false,
       bodyFor("src/a@b.c"),
       {fs(existing), failing({"edit", ea}, "can't edit exclusive file already opened")},
       409,
       "p4_locked",
       "[p4_locked] src/a@b.c cannot be opened for edit in Perforce: can't edit exclusive file "
       "already "
       "opened. Nothing was written.",
       {fstat, "edit " + ea}},
      {"new file is locked as it is, not added",
       false,
       bodyFor("src/a@b.c"),
       {failing({"lock", ea}, "src/a@b.c - file(s) not opened on this client.")},
       409,
       "p4_locked",
       "src/a@b.c - file(s) not opened on this client.",
       {fstat, "lock " + ea}},
      {"already locked",
       false,
       bodyFor("src/a@b.c"),
       {fs(existing + "... action edit\n"),
        Ans{{"lock", ea}, "", "//depot/game/src/a%40b.c - already locked", 0}},
       409,
       "p4_locked",
       "//depot/game/src/a%40b.c - already locked",
       {fstat, "lock " + ea}},
      {"already locked, told on standard output",
       false,
       bodyFor("src/a@b.c"),
       {fs(existing + "... action edit\n"),
        Ans{{"lock", ea}, "//depot/game/src/a%40b.c - already locked by bob@ws\n", "", 0}},
       409,
       "p4_locked",
       "//depot/game/src/a%40b.c - already locked by bob@ws",
       {fstat, "lock " + ea}},
      {"three dots refused before p4",
       false,
       bodyFor("a/.../x"),
       {},
       409,
       "p4_locked",
       "[p4_locked] a/.../x cannot be opened for edit in Perforce: a name holding '...' is a "
       "Perforce "
       "wildcard. Nothing was written.",
       {}},
      {"unlock, then revert -a",
       true,
       bodyFor("src/a@b.c"),
       {failing({"revert", "-a", ea}, "not opened")},
       200,
       "",
       "",
       {"unlock " + ea, "revert -a " + ea}},
      {"unlock refused",
       true,
       bodyFor("src/a@b.c"),
       {failing({"unlock", ea}, "file not locked by you")},
       502,
       "p4_error",
       "file not locked by you",
       {"unlock " + ea}},
      {"unlock of three dots",
       true,
       bodyFor("a/.../x"),
       {},
       409,
       "p4_locked",
       "[p4_locked] a/.../x cannot be opened",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for the row, so prepared answers and recorded calls do not leak into the next
    // one.
    FakeP4 p4;
    for (const Ans& a : c.answers)
      p4.answer(a.args, a.out, a.err, a.rc);
    web::TestResponse w = lock(c.body, c.unlock);
    EXPECT_EQ(w.status(), c.status) << w.body;
    const Json j = json(w);
    if (c.status == 200) {
      // The whole body is compared, so a success answer may hold no further fields.
      EXPECT_EQ(j, Json({{"ok", true}}));
    } else {
      EXPECT_EQ(j["ok"], false);
      // The same code must stand under both "error" and "code".
      EXPECT_EQ(j["error"], c.code);
      EXPECT_EQ(j["code"], c.code);
      // Only the start is compared. The row for the oversized body gives an empty message and so
      // checks no text.
      EXPECT_EQ(j["message"].get<std::string>().substr(0, c.message.size()), c.message) << w.body;
    }
    std::vector<std::string> got;
    for (const auto& call : p4.calls())
      got.push_back(call.line());
    // Equality also catches an extra command, such as a revert after a refused unlock.
    EXPECT_EQ(got, c.calls);
  }
}

// The first request is a lock and the second an unlock, as the checks for p4 and the workspace
// come before the two part ways.
TEST_F(P4Routes, LockNeedsP4AndAWorkspace) {
  p4_.hide();
  web::TestResponse w = lock(bodyFor("a.c"), false);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(json(w)["code"], "p4_missing");
  EXPECT_EQ(json(w)["message"], "p4 is not installed on this machine");
  p4_.show();
  std::filesystem::remove(root_ + "/.p4config");
  w = lock(bodyFor("a.c"), true);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(json(w)["code"], "not_p4");
  EXPECT_EQ(json(w)["message"], "this project's folder is not a Perforce workspace");
  EXPECT_TRUE(p4_.calls().empty());
}

TEST_F(P4Routes, ServedByTheTeamRouterUnderTheDashboardGuard) {
  // Has to agree with the port in the Host header that serve() sends below.
  web::setDashboardPort("8766");
  // The team routes go in before the Perforce ones, the order installP4TeamRoutes asks for.
  ASSERT_TRUE(installTeamRoutes().isOk());
  // The team router's first step alone in its slot: guard, then the table.
  ASSERT_TRUE(web::setRouteRouter("routeTeams", [](web::Response& w, web::Request& r,
                                                   const web::RouteArgs& a) {
                const std::string& path = a.rest.empty() ? r.path : a.rest;
                // Returning true tells the router that the request is dealt with: the guard has
                // already written its answer, and the table must not be tried.
                if (!web::requireWebAuth(w, r)) return true;
                return routeTeams43(w, r, path);
              }).isOk());
  ASSERT_TRUE(installP4TeamRoutes().isOk());
  web::TestResponse s;
  ASSERT_TRUE(web::setWebSession(s));
  // Keeps the name=value part before the first semicolon. The attributes after it belong to the
  // Set-Cookie header, not to a request.
  const std::string cookie = s.header("Set-Cookie").substr(0, s.header("Set-Cookie").find(';'));
  // Sends one request through the full router as a local browser would, with or without the
  // session cookie.
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body,
                   bool session) {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (session) r.headers.emplace("Cookie", cookie);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return w;
  };
  const std::string q = "/api/teams/p4/opened?team_id=t1&project_id=Game+Art%2F2";
  EXPECT_EQ(serve("GET", q, "", false).status(), 401);
  EXPECT_EQ(serve("POST", "/api/teams/p4/lock", bodyFor("a.c"), false).status(), 401);
  EXPECT_EQ(serve("POST", "/api/teams/p4/unlock", bodyFor("a.c"), false).status(), 401);
  // All three requests without a session must end at the guard, before a handler can start p4.
  EXPECT_TRUE(p4_.calls().empty());

  web::TestResponse w = serve("GET", q, "", true);
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(json(w)["available"], true);
  EXPECT_EQ(serve("POST", "/api/teams/p4/lock", bodyFor("a.c"), true).status(), 200);
  EXPECT_EQ(serve("POST", "/api/teams/p4/unlock", bodyFor("a.c"), true).status(), 200);
  // The path exists for POST alone, so a GET finds no route, even with a valid session.
  EXPECT_EQ(serve("GET", "/api/teams/p4/lock", "", true).status(), 404);  // wrong method
  // The calls of the three accepted requests in order: two for opened, two for lock, two for
  // unlock. No edit appears, because the fake has no record of a.c and the gate leaves an unknown
  // file as it is. The request with the wrong method adds nothing.
  std::vector<std::string> want = {
      "-ztag opened //...",     "-ztag opened -a //...",    "-ztag fstat -Ol " + root_ + "/a.c",
      "lock " + root_ + "/a.c", "unlock " + root_ + "/a.c", "revert -a " + root_ + "/a.c"};
  EXPECT_EQ(lines(), want);

  // The route slot and the port outlive the test, so both are put back for the tests that follow.
  web::clearRoute("routeTeams");
  web::setDashboardPort("");
}

}  // namespace
}  // namespace zv::vcs
