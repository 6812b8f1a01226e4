/*
 * Sends hand-built requests through the whole HTTP entry point and checks which per-project
 * handler they reach, or which status and body come back instead. The base fixture fills the
 * handler slots with stubs that record their slot name and route arguments and answer 299, so a
 * test can tell a dispatched request from one the router answered itself. Slots, seams and
 * sessions sit in a services object owned by the fixture, which must be installed before SetUp
 * registers anything. The derived fixture adds one registered project on disk, for the routes that
 * need a project root: reveal, progress and session binding.
 */
#include "web/projectrouter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include "base/settings.h"

#include "base/testing/state_env.h"
#include "projects/services.h"
#include "web/agentident.h"
#include "web/guards.h"
#include "web/recorder.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/testing/registering.h"
#include "web/testing/reveal.h"

namespace zv::web {
namespace {

// One stub call: the slot the stub was registered under, then the word and extra value the router
// passed. The defaulted comparison lets a test check all three fields at once.
struct Reached {
  std::string slot, word, extra;
  bool operator==(const Reached&) const = default;
};

// Stubs capture the fixture and append to its record, so they are usable only while the fixture
// lives. Router slots are left empty here, and the git and collab tests depend on that.
class ProjectRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same port appears in the Host header that local() sends; change the two together.
    setDashboardPort("8766");
    ASSERT_TRUE(installProjectRouter().isOk());
    // The id is read on each call, not copied, so a test can mark a project as registering after
    // SetUp has run.
    setProjectRegisteringFn([this](const std::string& id) { return registeringId == id; });
    for (const auto& s : projectSlots()) {
      std::string name(s.name);
      // setProjectHandler fails for a slot of the router kind, so the assertion below would stop
      // SetUp without this skip.
      if (s.router) continue;
      // The name is captured as an owned string, because the stub runs long after this loop turn
      // has ended.
      ASSERT_TRUE(
          setProjectHandler(name, [this, name](Response& w, Request&, const ProjectRouteArgs& a) {
            reached.push_back({name, a.word, a.extra});
            // 299 is a marker status: it differs from the 400, 401, 404, 501 and 503 answers these
            // tests expect from the router.
            w.setStatus(299);
          }).isOk());
    }
  }
  void TearDown() override { setDashboardPort(""); }

  // A loopback caller that is not a browser, naming an agent.
  static Request local(std::string_view method, std::string_view target, bool agent = true) {
    Request r = Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    // Passing false leaves the caller unnamed, which is how the tests reach the agent_required
    // answer.
    if (agent) r.setHeader("X-Zorvane-Agent", "otter");
    return r;
  }

  // Clears the record first, so after the call it holds the stubs reached by this request alone.
  // The request goes through the top-level router, so its guards and path matching are exercised
  // too.
  TestResponse serve(Request r) {
    TestResponse w;
    reached.clear();
    serveHTTP(w, r);
    return w;
  }

  // The slots, seams and sessions of each test live in its own services object.
  projects::Services services_;
  // Must stay declared after services_, because it is built from it and members are constructed in
  // declaration order and destroyed in reverse.
  projects::Services::Install installed_{services_};
  std::string registeringId;
  std::vector<Reached> reached;
};

TEST_F(ProjectRouterTest, NormalisesSubPaths) {
  struct Case {
    std::string sub, word, extra;
    bool exportMark;
  };
  // A prefix counts only when a slash or the end follows it: "orch/run/1" splits into "orch" and
  // "run/1", while "orchx" stays whole. "event/export" is an event whose id is "export"; only the
  // plural "events/export" sets the export mark. "claim" splits for "release" alone, so
  // "claim/other" remains one word that no route matches.
  const Case cases[] = {
      {"tool/code_query", "tool", "code_query", false},
      {"tool/", "tool", "", false},
      {"tool", "tool", "", false},
      {"memory/auth.login", "memory", "auth.login", false},
      {"memory/", "memory", "", false},
      {"event/42", "events", "42", false},
      {"event/export", "events", "export", false},
      {"events/export", "events", "", true},
      {"claim/release", "claim", "release", false},
      {"claim/other", "claim/other", "", false},
      {"orch", "orch", "", false},
      {"orch/run/1", "orch", "run/1", false},
      {"orchx", "orchx", "", false},
      {"tasks/7/done", "tasks", "7/done", false},
      {"mytasks", "mytasks", "", false},
      {"manager/x", "manager", "x", false},
      {"doc/import", "doc/import", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    ProjectSub ps = normalizeProjectSub(c.sub);
    EXPECT_EQ(ps.word, c.word) << c.sub;
    EXPECT_EQ(ps.extra, c.extra) << c.sub;
    EXPECT_EQ(ps.exportMark, c.exportMark) << c.sub;
  }
}

TEST_F(ProjectRouterTest, DispatchesWordAndMethodToOneHandler) {
  struct Case {
    std::string method, target;
    Reached want;
  };
  // The extra value can pick the handler: "memory/" has none and reaches apiMemory, while
  // "memory/auth.login" reaches apiMemoryGet with the key. The method can as well: POST and DELETE
  // on "note" go to different slots.
  const Case cases[] = {
      {"GET", "/api/project/abc/tool/code_query", {"apiToolCall", "tool", "code_query"}},
      {"POST", "/api/project/abc/tool/code_query", {"apiToolCall", "tool", "code_query"}},
      {"GET", "/api/project/abc/tool", {"apiToolCall", "tool", ""}},
      {"GET", "/api/project/abc/memory/", {"apiMemory", "memory", ""}},
      {"GET", "/api/project/abc/memory/auth.login", {"apiMemoryGet", "memory", "auth.login"}},
      {"GET", "/api/project/abc/event/42", {"apiEventGet", "events", "42"}},
      {"GET", "/api/project/abc/event/export", {"apiEventGet", "events", "export"}},
      {"GET", "/api/project/abc/events/export", {"apiEventsExport", "events", ""}},
      {"POST", "/api/project/abc/claim/release", {"routeClaims", "claim", "release"}},
      {"GET", "/api/project/abc/claims", {"routeClaims", "claims", ""}},
      {"GET", "/api/project/abc/tasks/7/done", {"routeTasks", "tasks", "7/done"}},
      {"GET", "/api/project/abc/mytasks", {"routeMyTasks", "mytasks", ""}},
      {"POST", "/api/project/abc/git-commit", {"apiGitCommit", "git-commit", ""}},
      {"GET", "/api/project/abc/git-branch", {"apiGitBranch", "git-branch", ""}},
      {"POST", "/api/project/abc/note", {"apiNoteCreate", "note", ""}},
      {"DELETE", "/api/project/abc/note", {"apiNoteDelete", "note", ""}},
      {"PUT", "/api/project/abc/codemap", {"apiCodeMapUpdate", "codemap", ""}},
      {"POST", "/api/project/abc/file-move", {"apiFileOp", "file-move", ""}},
      {"GET", "/api/project/abc/doc/import", {"routeDocs", "doc/import", ""}},
      {"PATCH", "/api/project/abc/overview", {"apiSuperOverview", "overview", ""}},
      {"GET", "/api/project/abc/grep?q=x", {"apiGrep", "grep", ""}},
  };
  for (const auto& c : cases) {
    TestResponse w = serve(local(c.method, c.target));
    // Asserts rather than expects, since the next check reads the first element and would be out
    // of range if no stub ran.
    ASSERT_EQ(reached.size(), 1u) << c.method << " " << c.target << " -> " << w.status() << " "
                                  << w.body;
    EXPECT_EQ(reached[0], c.want) << c.method << " " << c.target;
  }
}

TEST_F(ProjectRouterTest, UnmatchedRoutesGetPlainNotFound) {
  struct Case {
    std::string method, target;
  };
  const Case cases[] = {
      {"POST", "/api/project/abc/query"},  // code search answers GET only
      {"GET", "/api/project/abc/claim/other"}, {"GET", "/api/project/abc/"},  // empty sub-path
      {"PUT", "/api/project/abc/note"},        {"POST", "/api/project/abc/events"},
      {"GET", "/api/project/abc/collab"},  // the collab router declines
      {"GET", "/api/project/abc/nonsense"},
  };
  for (const auto& c : cases) {
    TestResponse w = serve(local(c.method, c.target));
    // An empty record shows that the 404 came from the router and not from a handler.
    EXPECT_TRUE(reached.empty()) << c.target;
    EXPECT_EQ(w.status(), 404) << c.method << " " << c.target;
    EXPECT_EQ(w.body, "404 page not found\n") << c.target;
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Without the slash the path is not a per-project route at all: the JSON
  // not-found answer of the top-level router.
  TestResponse w = serve(local("GET", "/api/project/abc"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(w.body.find("Endpoint not found: /api/project/abc"), std::string::npos);
}

TEST_F(ProjectRouterTest, GitWordsGoToTheGitRouterWhichMayDecline) {
  // Unregistered, the git router answers 501 naming its route.
  TestResponse w = serve(local("GET", "/api/project/abc/git-status"));
  EXPECT_EQ(w.status(), 501);
  EXPECT_NE(w.body.find("routeProjectGit"), std::string::npos);
  std::vector<std::string> seen;
  ASSERT_TRUE(
      setProjectRouter("routeProjectGit", [&](Response& w2, Request&, const ProjectRouteArgs& a) {
        seen.push_back(a.word);
        // Declining writes nothing and returns false, after which the router goes on to its own
        // 404.
        if (a.word == "git-decline") return false;
        // 298 separates an answer of this router from the 299 of the stubs.
        w2.setStatus(298);
        return true;
      }).isOk());
  EXPECT_EQ(serve(local("GET", "/api/project/abc/git-status")).status(), 298);
  // The three own words with other methods reach the git router too.
  EXPECT_EQ(serve(local("GET", "/api/project/abc/git-commit")).status(), 298);
  EXPECT_EQ(serve(local("GET", "/api/project/abc/git-decline")).status(), 404);
  // The first git-status request is absent because it was served before the router was registered.
  // GET git-commit is present because only its POST form has a handler row.
  EXPECT_EQ(seen, (std::vector<std::string>{"git-status", "git-commit", "git-decline"}));
}

TEST_F(ProjectRouterTest, RegisteringProjectGets503EvenForUnknownWords) {
  registeringId = "newproj";
  // No agent is named, yet "query" gets 503 and not 400: the registering test runs before the
  // agent check.
  for (const char* target : {"/api/project/newproj/stats", "/api/project/newproj/nonsense",
                             "/api/project/newproj/query?q=x"}) {
    TestResponse w = serve(local("GET", target, /*agent=*/false));
    EXPECT_EQ(w.status(), 503) << target;
    EXPECT_EQ(w.header("Retry-After"), "1");
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body,
              "{\"error\":\"project_registering\",\"message\":\"the project is being registered "
              "on this machine — retry in a moment\",\"retry_after_seconds\":1}\n");
    EXPECT_TRUE(reached.empty());
  }
  // Only the project being registered is held back; another id is dispatched as usual.
  EXPECT_EQ(serve(local("GET", "/api/project/other/stats")).status(), 299);
}

TEST_F(ProjectRouterTest, NamedAgentRequiredOnCodeAndReadRoutes) {
  // Each target already carries a query string, so "&agent=otter" can be appended below without
  // choosing between "?" and "&".
  for (const char* target : {"/api/project/abc/query?q=x", "/api/project/abc/symbol?name=x",
                             "/api/project/abc/context?name=x", "/api/project/abc/read?file=a",
                             "/api/project/abc/grep?q=x"}) {
    TestResponse w = serve(local("GET", target, /*agent=*/false));
    EXPECT_EQ(w.status(), 400) << target;
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["code"], "agent_required");
    EXPECT_EQ(j["error"], std::string(kAgentRequiredText));
    // agent= in the query is enough.
    std::string withAgent = std::string(target) + "&agent=otter";
    // Only "not 400" is checked, because query, symbol, context and read are not served by stubs
    // and so do not answer 299.
    EXPECT_NE(serve(local("GET", withAgent, false)).status(), 400) << withAgent;
  }
  // The document routes need an agent where memory does.
  EXPECT_EQ(serve(local("POST", "/api/project/abc/doc", false)).status(), 400);
  EXPECT_EQ(serve(local("GET", "/api/project/abc/docs", false)).status(), 299);
  // A route that needs no agent passes without one.
  EXPECT_EQ(serve(local("GET", "/api/project/abc/stats", false)).status(), 299);
}

// The caller names an agent, which does not stand in for a dashboard session on these two routes.
TEST_F(ProjectRouterTest, RenameNeedsDashboardSession) {
  TestResponse w = serve(local("POST", "/api/project/abc/rename"));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(serve(local("POST", "/api/project/abc/file-save")).status(), 401);
  EXPECT_TRUE(reached.empty());
}

TEST_F(ProjectRouterTest, EmptySlotsAnswer501NamingTheRoute) {
  // The setter must match the kind of the slot, and an empty function empties it.
  for (const auto& slot : projectSlots()) {
    Status emptied =
        slot.router ? setProjectRouter(slot.name, {}) : setProjectHandler(slot.name, {});
    ASSERT_TRUE(emptied.isOk()) << slot.name;
  }
  TestResponse w = serve(local("GET", "/api/project/abc/stats"));
  EXPECT_EQ(w.status(), 501);
  // The message is built from the method, the route pattern with its literal {id}, and the slot
  // name in parentheses.
  EXPECT_EQ(w.body,
            "{\"error\":\"not implemented yet: GET /api/project/{id}/stats (apiStats)\"}\n");
  w = serve(local("POST", "/api/project/abc/file-edit"));
  EXPECT_EQ(w.status(), 501);
  EXPECT_NE(w.body.find("apiFileEdit"), std::string::npos);
  // The editor's save answers only a dashboard session, before its slot.
  EXPECT_EQ(serve(local("POST", "/api/project/abc/file-save")).status(), 401);
}

// Adds project "p1" with a temporary folder as its root. Ids such as "nope" stay unregistered and
// serve as the unknown-project case.
class ProjectRouterWithProjectTest : public ProjectRouterTest {
 protected:
  void SetUp() override {
    ProjectRouterTest::SetUp();
    root = env.sub("proj");
    std::filesystem::create_directories(root + "/src");
    // The callback returns the complete new list, so whatever was registered before is replaced by
    // this single project.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root, false}};
    });
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    ProjectRouterTest::TearDown();
  }
  zv::testing::TempDir env;
  std::string root;
};

TEST_F(ProjectRouterWithProjectTest, RevealHandsOnlyTheFolderToTheLauncher) {
  std::vector<std::string> launched;
  // Replaces the real launcher, so the test opens no file manager and can see exactly what would
  // be opened.
  setRevealLauncher([&](const std::string& folder) {
    launched.push_back(folder);
    return Status::ok();
  });
  TestResponse w = serve(local("GET", "/api/project/p1/reveal?file=src/main.go"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  // "src/main.go" resolves under the root and its last part is dropped, giving root + "/src". The
  // file itself is never created, so reveal does not depend on it existing.
  EXPECT_EQ(launched, (std::vector<std::string>{root + "/src"}));

  // The ".." climbs above the project root, so the request is refused before the launcher is
  // called.
  w = serve(local("GET", "/api/project/p1/reveal?file=../etc/passwd"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "{\"ok\":false,\"error\":\"path outside the project\"}\n");
  w = serve(local("GET", "/api/project/p1/reveal"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "{\"error\":\"missing file\"}\n");
  w = serve(local("GET", "/api/project/nope/reveal?file=a"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "{\"error\":\"project not found\"}\n");
  // Still one entry from the first request: none of the three refused ones launched anything.
  EXPECT_EQ(launched.size(), 1u);

  // A launcher failure becomes a 500 that carries the status text unchanged in "error".
  setRevealLauncher([](const std::string&) { return errorStatus("reveal: no file manager"); });
  w = serve(local("GET", "/api/project/p1/reveal?file=src/main.go"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "{\"ok\":false,\"error\":\"reveal: no file manager\"}\n");
}

TEST_F(ProjectRouterWithProjectTest, ProgressAndEvents) {
  TestResponse w = serve(local("GET", "/api/project/p1/progress"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(nlohmann::json::parse(w.body).is_object());
  w = serve(local("GET", "/api/project/nope/progress"));
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "{\"error\":\"project not found\"}\n");
  // The events list of a project without a database is empty.
  w = serve(local("GET", "/api/project/nope/events"));
  EXPECT_EQ(w.status(), 200);
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["count"], 0);
}

TEST_F(ProjectRouterWithProjectTest, BindsTheAgentSessionOfARegisteredProject) {
  std::vector<std::string> roots;
  // Stands in for the session binding: it records the root it is given and returns a session id
  // only when the session header is present.
  setAgentRESTBind([&](Request& r, const std::string& root) {
    roots.push_back(root);
    return r.header("X-Zorvane-Session").empty() ? std::string() : "S-1";
  });
  // A start value that no request produces, so a handler that never ran is not mistaken for an
  // empty session.
  std::string seen = "unset";
  ASSERT_TRUE(setProjectHandler("apiStats", [&](Response& w, Request& r, const ProjectRouteArgs&) {
                // Read inside the handler, which shows that binding happens before dispatch.
                seen = agentSessionOfRequest(r);
                w.setStatus(299);
              }).isOk());
  Request r = local("GET", "/api/project/p1/stats");
  r.setHeader("X-Zorvane-Session", "abc");
  serve(std::move(r));
  EXPECT_EQ(seen, "S-1");
  // "local" and unknown words are no registered project: nothing is bound.
  serve(local("GET", "/api/project/local/stats"));
  // The handler ran again and overwrote "S-1" with an empty session, and the single root below
  // confirms the bind function was not called for "local".
  EXPECT_EQ(seen, "");
  EXPECT_EQ(roots, (std::vector<std::string>{root}));
  // The bind function refers to a local vector, so it has to be removed before the test returns.
  setAgentRESTBind({});
}

}  // namespace
}  // namespace zv::web
