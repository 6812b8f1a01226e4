/*
 * Sends hand-built requests through serveHTTP, guards included, and checks which route slot they
 * reach, with which arguments, or which fixed answer comes back. The fixture gives a test its own
 * services object, and recordAll fills the slots with recorders that note their name and
 * arguments. The usual path is local() to build a request, addSession() when a session cookie is
 * needed, and serve() to run it, after which the response and the recorded calls are compared. The
 * tests after the fixture's call the hint, not-found text, tool result, slot registration and
 * alerts path functions directly.
 */
#include "web/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "projects/services.h"
#include "projects/teamstub.h"
#include "web/guards.h"
#include "web/notfound.h"
#include "web/projectrouter.h"
#include "web/recorder.h"
#include "web/routes.h"
#include "web/services.h"

namespace zv::web {
namespace {

// Every slot records what reached it; router slots decline unless told.
struct Reached {
  // rest and project are copied out of RouteArgs, so they stay readable after the handler has
  // returned.
  std::string slot, rest, project;
};

// Recorders capture the fixture's address and write to reached, so they may run only while the
// fixture lives. Tests that skip recordAll work with empty slots.
class RouterTest : public ::testing::Test {
 protected:
  // The port has to agree with the Host header that local() sends, and the preflight test's
  // allowed Origin uses the same number.
  void SetUp() override { setDashboardPort("8766"); }
  // The port is not kept in services_, so it is set back by hand.
  void TearDown() override { setDashboardPort(""); }

  // The texts installed by a test stay in its own services object.
  projects::Services services_;
  // Declared after services_ because members are built in order and destroyed in reverse: the
  // object exists before it is installed and outlives the installation.
  projects::Services::Install installed_{services_};

  // Handler slots are filled in both modes. With routersAnswer false the router slots stay empty,
  // which tryRoute treats as a decline, so a test sees where a declined path ends up. The function
  // returns void because the ASSERT macros need that.
  void recordAll(bool routersAnswer) {
    for (const auto& s : routeSlots()) {
      std::string name(s.name);
      if (s.kind == SlotKind::Handler) {
        ASSERT_TRUE(setRouteHandler(name, [this, name](Response& w, Request&, const RouteArgs& a) {
                      reached.push_back({name, a.rest, a.project});
                      // 299 for handlers and 298 for routers are statuses the router itself does
                      // not write, so an answer from a recorder cannot be mistaken for a fixed
                      // one.
                      w.setStatus(299);
                    }).isOk());
      } else if (routersAnswer) {
        // dispatch tries pfServe before the table; a recorder that took every path there would
        // hide all the routes behind it.
        ASSERT_TRUE(setRouteRouter(name, [this, name](Response& w, Request& r, const RouteArgs& a) {
                      // The platform link answers only its own pages.
                      if (name == "pfServe" && r.path != "/login/done") return false;
                      reached.push_back({name, a.rest, a.project});
                      w.setStatus(298);
                      return true;
                    }).isOk());
      }
    }
  }

  // A request from a local non-browser caller with the right Host.
  static Request local(std::string_view method, std::string_view target) {
    // Leaving out the Sec-Fetch-Mode header is what makes the caller count as a non-browser one;
    // tests add that header to play a browser.
    Request r = Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    // The peer address decides the loopback-only rows, whatever the Host header says.
    r.remoteAddr = "127.0.0.1:40000";
    return r;
  }
  static void addSession(Request& r) {
    TestResponse w;
    // The session is opened in the services object installed at this moment, so a request signed
    // here is unknown to another one.
    ASSERT_TRUE(setWebSession(w));
    std::string c = w.header("Set-Cookie");
    // Set-Cookie carries attributes after the first semicolon, while a Cookie header wants only
    // the name=value pair before it.
    r.headers.emplace("Cookie", c.substr(0, c.find(';')));
  }

  // Takes the request by value, since serveHTTP may change it; a caller that still needs its
  // request passes a copy, the others move it in.
  TestResponse serve(Request r) {
    TestResponse w;
    // Cleared for each request, so reached describes the latest one alone and a count of 1 means
    // exactly one slot answered.
    reached.clear();
    serveHTTP(w, r);
    return w;
  }

  std::vector<Reached> reached;
};

TEST_F(RouterTest, TableRowsReachTheirSlotsWithRestAndProject) {
  recordAll(false);
  // The rows cover how the argument forms differ. AtOrBelow keeps the slash, so "/api/usage/daily"
  // gives "/daily", while the prefix "/api/help/" already ends in one and "/api/help/ask" gives
  // "ask". "alerts/other" is refused by the alerts reader and falls to the per-project router,
  // which splits at the first slash. "/api/project/a/b/connect" is read from both ends, so its
  // project is "a/b".
  struct Case {
    const char* method;
    const char* target;
    const char* slot;
    const char* rest;
    const char* project;
  } cases[] = {
      {"GET", "/mcp", "handleStreamableHTTP", "", ""},
      {"POST", "/sse", "handleSSE", "", ""},
      {"POST", "/messages?sessionId=1", "handleMessages", "", ""},
      {"POST", "/hook", "handleHook", "", ""},
      {"GET", "/api/updates", "updatesView", "", ""},
      {"POST", "/api/updates/apply", "apiUpdatesApply", "", ""},
      {"PUT", "/api/updates/policy", "apiUpdatesPolicy", "", ""},
      {"GET", "/api/self-update", "apiSelfUpdate", "/api/self-update", ""},
      {"POST", "/api/self-update/x", "apiSelfUpdate", "/api/self-update/x", ""},
      {"DELETE", "/api/outbox", "apiOutboxFlush", "", ""},
      {"POST", "/api/outbox/flush", "apiOutboxFlush", "", ""},
      {"GET", "/api/projects", "apiProjects", "", ""},
      {"GET", "/api/project-requests", "routeProjectRequests", "", ""},
      {"POST", "/api/project-requests/7/approve", "routeProjectRequests", "/7/approve", ""},
      {"GET", "/api/projects/manage", "apiProjectsManage", "", ""},
      {"GET", "/api/usage", "routeUsage", "", ""},
      {"GET", "/api/usage/daily", "routeUsage", "/daily", ""},
      {"GET", "/api/agents/list", "routeAgents", "/list", ""},
      {"GET", "/api/alerts", "routeAlerts", "", ""},
      {"GET", "/api/project/abc/alerts", "routeAlerts", "", "abc"},
      {"GET", "/api/project/abc/alerts/", "routeAlerts", "", "abc"},
      {"POST", "/api/project/abc/alerts/dismiss", "routeAlerts", "dismiss", "abc"},
      {"GET", "/api/project/abc/alerts/other", "routeProject", "alerts/other", "abc"},
      {"GET", "/api/agenda/day", "routeAgenda", "/day", ""},
      {"POST", "/api/help/ask", "routeHelpAI", "ask", ""},
      {"GET", "/api/connect/status", "routeConnect", "/status", ""},
      {"GET", "/api/project/a/b/connect", "routeConnect", "", "a/b"},
      {"GET", "/api/project/abc/", "routeProject", "", "abc"},
      {"GET", "/api/project/abc/tasks/7/done", "routeProject", "tasks/7/done", "abc"},
      {"GET", "/api/project/abc/progress", "routeProject", "progress", "abc"},
  };
  for (const auto& c : cases) {
    TestResponse w = serve(local(c.method, c.target));
    // Must be an ASSERT: the checks below index reached[0], which does not exist when nothing was
    // recorded.
    ASSERT_EQ(reached.size(), 1u) << c.method << " " << c.target << " -> " << w.status() << " "
                                  << w.body;
    EXPECT_EQ(reached[0].slot, c.slot) << c.target;
    EXPECT_EQ(reached[0].rest, c.rest) << c.target;
    EXPECT_EQ(reached[0].project, c.project) << c.target;
  }
}

TEST_F(RouterTest, PathsThatNothingServesEndAtTheNotFoundAnswer) {
  recordAll(false);
  // These paths miss for different reasons: "/api/help" lacks the slash its prefix row needs,
  // "/api/project/abc" has no sub after the word, "/api/updates/x" lies below an exact row, and no
  // row fits the other two.
  for (const char* t : {"/api/help", "/api/project/abc", "/nowhere", "/api/updates/x", "/api"}) {
    TestResponse w = serve(local("GET", t));
    // The message is built only when the check fails, and then reached has a first element to
    // read.
    EXPECT_TRUE(reached.empty()) << t << " reached " << reached[0].slot;
    EXPECT_EQ(w.status(), 404) << t;
    EXPECT_NE(w.body.find("Endpoint not found: "), std::string::npos) << t;
  }
  // An exact route with another method goes on down the table.
  TestResponse w = serve(local("POST", "/api/projects"));
  // A row whose method differs simply does not match, so the answer is 404 and not 405.
  EXPECT_EQ(w.status(), 404);
  EXPECT_TRUE(reached.empty());
}

TEST_F(RouterTest, CookieOnlyRoutesNeedASessionEvenFromLoopback) {
  recordAll(false);
  // "/api/teamsXYZ" is listed because the teams row matches by bare prefix: its session guard
  // applies even to a path that the router would later decline.
  for (auto [m, t] :
       std::vector<std::pair<const char*, const char*>>{{"POST", "/api/project/add"},
                                                        {"GET", "/api/fs/dirs"},
                                                        {"GET", "/api/teams"},
                                                        {"GET", "/api/teamsXYZ"},
                                                        {"POST", "/api/feedback"},
                                                        {"GET", "/api/feedback/diagnostics"}}) {
    // applyGuards refuses these before dispatch runs, which is why no slot is reached although the
    // handlers are filled.
    TestResponse w = serve(local(m, t));
    EXPECT_EQ(w.status(), 401) << t;
    EXPECT_EQ(w.body, "{\"error\":\"unauthorized\"}\n") << t;
    EXPECT_TRUE(reached.empty()) << t;
  }
  TestResponse page = serve(local("GET", "/"));
  // The page sends a caller without a session to the sign-in page, where the API routes above
  // answer with a JSON error.
  EXPECT_EQ(page.status(), 302);
  EXPECT_EQ(page.header("Location"), "/login");

  Request add = local("POST", "/api/project/add");
  addSession(add);
  serve(std::move(add));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].slot, "apiProjectManageAdd");

  // The teams router declines a path it does not know: not found.
  Request teams = local("GET", "/api/teamsXYZ");
  addSession(teams);
  TestResponse tw = serve(std::move(teams));
  // With the session the guard passes, and the empty teams slot declines. That row ends in not
  // found at once and does not go on down the table.
  EXPECT_EQ(tw.status(), 404);

  // "/" with a session: the UI bundle declines, the bootstrap page answers.
  Request home = local("GET", "/");
  addSession(home);
  serve(std::move(home));
  ASSERT_EQ(reached.size(), 1u);
  // serveUIBundle is a router slot and empty here, so serveDashboard calls the bootstrap handler
  // instead.
  EXPECT_EQ(reached[0].slot, "serveUIBootstrap");
}

TEST_F(RouterTest, DeclinableRoutersLetThePathGoOn) {
  recordAll(true);
  // The UI API answers its routes, and ui-status even for a browser without session.
  Request st = local("GET", "/api/ui-status");
  // This header makes the request a browser's. "/api/ui-status" is exempt from the API guard and
  // still answers, while the same header on "/api/projects" below gives 401.
  st.setHeader("Sec-Fetch-Mode", "cors");
  serve(std::move(st));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].slot, "routeUIAPI");
  Request pr = local("GET", "/api/projects");
  pr.setHeader("Sec-Fetch-Mode", "cors");
  EXPECT_EQ(serve(std::move(pr)).status(), 401);
  // A method the UI API does not take goes on to the not-found answer (via the UI files).
  serve(local("DELETE", "/api/ui-lang"));
  ASSERT_EQ(reached.size(), 1u);
  // "/api/ui-lang" has rows for GET and POST only. DELETE matches neither, runs off the end of the
  // table and is taken by the UI files, the last stop before not found.
  EXPECT_EQ(reached[0].slot, "serveUIBundle");
  // The platform link answers its own pages only.
  serve(local("GET", "/login/done"));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].slot, "pfServe");
}

// Nothing is registered here, which shows the two meanings of an empty slot: callRoute answers 501
// and names the route and slot, while tryRoute declines and lets the path go on.
TEST_F(RouterTest, EmptySlotsAnswer501NamingTheRoute) {
  TestResponse w = serve(local("GET", "/api/projects"));
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["error"], "not implemented yet: GET /api/projects (apiProjects)");
  // Router slots decline when empty: /api/ui-prefs ends at the not-found answer.
  EXPECT_EQ(serve(local("GET", "/api/ui-prefs")).status(), 404);
}

TEST_F(RouterTest, LoopbackOnlyEndpointsRefuseOtherCallers) {
  recordAll(false);
  for (const char* t : {"/mcp", "/sse", "/messages", "/hook"}) {
    Request r = local("POST", t);
    // Another address of the 127 block is refused too; the handlers are filled, so the 403 comes
    // from the guard and not from an empty slot.
    r.remoteAddr = "127.0.0.2:5555";
    TestResponse w = serve(std::move(r));
    EXPECT_EQ(w.status(), 403) << t;
    EXPECT_EQ(w.body, "{\"error\":\"forbidden\"}\n");
    EXPECT_TRUE(reached.empty());
  }
}

TEST_F(RouterTest, OptionsIsAPreflightOnAnyPath) {
  recordAll(false);
  // The method is handled before any path lookup or session rule, so even an unknown path gets
  // 204.
  TestResponse w = serve(local("OPTIONS", "/no/such/path"));
  EXPECT_EQ(w.status(), 204);
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"),
            "Content-Type, Accept, Mcp-Session-Id, Last-Event-ID, X-Zorvane-Agent, "
            "X-Zorvane-Session, X-Zorvane-Subagent, X-Zorvane-Provider");
  Request foreign = local("OPTIONS", "/mcp");
  foreign.setHeader("Origin", "http://evil.example");
  // The origin check comes before the preflight answer, so a foreign origin gets no CORS
  // permission at all.
  EXPECT_EQ(serve(std::move(foreign)).status(), 403);
  Request fromUI = local("OPTIONS", "/api/projects");
  fromUI.setHeader("Origin", "http://localhost:8766");
  TestResponse ok = serve(std::move(fromUI));
  EXPECT_EQ(ok.status(), 204);
  // A local origin is echoed back exactly as sent, with its host name and port.
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:8766");
}

TEST_F(RouterTest, HelpAnswersFromItsTexts) {
  TestResponse all = serve(local("GET", "/help"));
  EXPECT_EQ(all.status(), 200);
  EXPECT_EQ(all.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(all.body, zorvaneHelpText() + "\n" + hiddenByCoreProfile());
  // No MCP install: the note lists no tool (the tools' definitions are their areas').
  EXPECT_EQ(hiddenByCoreProfile(),
            "Tools not listed by the core profile (callable by name; list them with "
            "/mcp?profile=full):\n");

  // The value decodes to a name with a quote inside and spaces around it. The spaces are trimmed,
  // and the quote is escaped in the answer: "no\"pe".
  TestResponse unknown = serve(local("GET", "/help?tool=%20no%22pe%20"));
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body, "unknown tool \"no\\\"pe\" - " + hiddenByCoreProfile());

  HelpTexts t;
  t.toolGuideText = [](std::string_view tool) -> std::optional<std::string> {
    if (tool == "code_query") return "# code_query\n\nSearch project symbols.";
    return std::nullopt;
  };
  setHelpTexts(t);
  TestResponse guide = serve(local("GET", "/help?tool=code_query"));
  EXPECT_EQ(guide.status(), 200);
  EXPECT_EQ(guide.body, "# code_query\n\nSearch project symbols.");
  // No session and any method: the help is public.
  Request browser = local("POST", "/help");
  browser.setHeader("Sec-Fetch-Mode", "navigate");
  // The path lies outside "/api/" and its row has no guard and no method, so a browser's POST
  // passes as well.
  EXPECT_EQ(serve(std::move(browser)).status(), 200);
}

TEST_F(RouterTest, InstalledTextsBelongToTheirServicesObject) {
  // Taken before any text is installed, so it holds the built-in form that a new services object
  // must show again.
  const std::string leastHelp = zorvaneHelpText();
  HelpTexts t;
  t.zorvaneHelpText = [] { return std::string("outer help"); };
  setHelpTexts(t);
  setFirstInstallationGuide([] { return std::string("{\"guide\":1}"); });
  {
    // A run of its own starts from the least forms ...
    projects::Services inner;
    // Makes inner the current object until the block ends; its destructor then brings the outer
    // one back.
    projects::Services::Install installed(inner);
    EXPECT_EQ(zorvaneHelpText(), leastHelp);
    EXPECT_NE(firstInstallationGuide(), "{\"guide\":1}");
    EXPECT_EQ(serve(local("GET", "/help")).body, leastHelp + "\n" + hiddenByCoreProfile());
    HelpTexts own;
    own.zorvaneHelpText = [] { return std::string("inner help"); };
    setHelpTexts(own);
    EXPECT_EQ(zorvaneHelpText(), "inner help");
  }
  // ... and leaves the outer one's as they were.
  EXPECT_EQ(zorvaneHelpText(), "outer help");
  EXPECT_EQ(serve(local("GET", "/first-installation")).body, "{\"guide\":1}");
}

// Each registered handler answers with its own status, 298 and 297 outside and 296 inside, so the
// status alone tells which object's slot ran.
TEST_F(RouterTest, RouteSlotsAndSessionsBelongToTheirServicesObject) {
  ASSERT_TRUE(setRouteHandler("apiProjects", [](Response& w, Request&, const RouteArgs&) {
                w.setStatus(298);
              }).isOk());
  ASSERT_TRUE(installProjectRouter().isOk());
  ASSERT_TRUE(setProjectHandler("apiStats", [](Response& w, Request&, const ProjectRouteArgs&) {
                w.setStatus(297);
              }).isOk());
  Request signedIn = local("GET", "/api/projects");
  addSession(signedIn);
  ASSERT_EQ(webSessionCount(), 1u);
  {
    // A run of its own starts with every slot empty and no session ...
    projects::Services inner;
    projects::Services::Install installed(inner);
    EXPECT_FALSE(routeRegistered("apiProjects"));
    EXPECT_FALSE(routeRegistered("routeProject"));
    EXPECT_EQ(webSessionCount(), 0u);
    // The cookie itself is unchanged; it fails because inner's session store does not know it.
    EXPECT_FALSE(isWebAuthed(signedIn));
    EXPECT_EQ(serve(local("GET", "/api/projects")).status(), 501);
    // Here routeProject itself is empty. After installProjectRouter below the router runs, but
    // inner has no apiStats handler, so the status is 501 again for a different reason.
    EXPECT_EQ(serve(local("GET", "/api/project/abc/stats")).status(), 501);
    ASSERT_TRUE(installProjectRouter().isOk());
    EXPECT_EQ(serve(local("GET", "/api/project/abc/stats")).status(), 501);
    ASSERT_TRUE(setRouteHandler("apiProjects", [](Response& w, Request&, const RouteArgs&) {
                  w.setStatus(296);
                }).isOk());
    EXPECT_EQ(serve(local("GET", "/api/projects")).status(), 296);
    Request own = local("GET", "/api/projects");
    addSession(own);
    EXPECT_EQ(webSessionCount(), 1u);
  }
  // ... and leaves the outer one's as they were.
  EXPECT_EQ(serve(local("GET", "/api/projects")).status(), 298);
  EXPECT_EQ(serve(local("GET", "/api/project/abc/stats")).status(), 297);
  // Still 1: the session opened inside was counted in inner and went with it.
  EXPECT_EQ(webSessionCount(), 1u);
  EXPECT_TRUE(isWebAuthed(signedIn));
}

TEST_F(RouterTest, FirstInstallationAndIndexingState) {
  TestResponse fi = serve(local("GET", "/first-installation"));
  EXPECT_EQ(fi.status(), 200);
  EXPECT_EQ(fi.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(fi.body, firstInstallationGuide());

  TestResponse idle = serve(local("GET", "/api/indexing"));
  // With no ids project_id is an empty string and not null. The keys come out sorted because the
  // JSON object orders them, and the body ends with a newline.
  EXPECT_EQ(idle.body,
            "{\"project_id\":\"\",\"project_ids\":[],\"projects\":[],\"running\":false}\n");

  setIndexingProjectsDetail([] {
    IndexingDetail d;
    d.running = true;
    d.ids = {"p1", "p2"};
    // The fields are id, current, total, phase and paused, in that order.
    d.projects = {{"p1", 3, 10, "parse", false}, {"p2", 0, 0, "scan", true}};
    return d;
  });
  auto j = nlohmann::json::parse(serve(local("GET", "/api/indexing")).body);
  EXPECT_EQ(j["running"], true);
  // The single project_id is the first entry of ids, here "p1" of "p1" and "p2".
  EXPECT_EQ(j["project_id"], "p1");
  EXPECT_EQ(j["project_ids"].size(), 2u);
  EXPECT_EQ(j["projects"][0]["total"], 10);
  EXPECT_EQ(j["projects"][1]["paused"], true);
  // A run of a root that is no registered project: running with empty lists.
  setIndexingProjectsDetail([] {
    IndexingDetail d;
    d.running = true;
    return d;
  });
  EXPECT_EQ(serve(local("GET", "/api/indexing")).body,
            "{\"project_id\":\"\",\"project_ids\":[],\"projects\":[],\"running\":true}\n");
}

TEST_F(RouterTest, StatusProbeCarriesTheMarkerAndPid) {
  auto j = nlohmann::json::parse(serve(local("GET", "/api/health")).body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j[std::string(kHealthMarker)], "zorvane");
  // The port is compared as a string, the form in which it was set.
  EXPECT_EQ(j["port"], "8766");
}

TEST_F(RouterTest, LoginAndLogoutWithoutAPlatformLink) {
  TestResponse login = serve(local("GET", "/login"));
  EXPECT_EQ(login.status(), 200);
  EXPECT_NE(login.body.find("sign-in"), std::string::npos);
  // Showing the sign-in page must not open a session by itself.
  EXPECT_TRUE(login.headerValues("Set-Cookie").empty());

  Request out = local("POST", "/logout");
  addSession(out);
  ASSERT_EQ(webSessionCount(), 1u);
  TestResponse lw = serve(std::move(out));
  EXPECT_EQ(lw.status(), 204);
  EXPECT_EQ(webSessionCount(), 0u);
  // The session is dropped on the server, and Max-Age=0 makes the browser discard its cookie too.
  EXPECT_NE(lw.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

// --- not-found answers ---

TEST_F(RouterTest, NotFoundRedirectsBrowsersAndGivesRouteHints) {
  Request page = local("GET", "/nowhere");
  // Accepting HTML is what marks a page visit; such a caller is sent to the dashboard instead of
  // getting the JSON error.
  page.setHeader("Accept", "text/html,application/xhtml+xml");
  TestResponse pw = serve(std::move(page));
  EXPECT_EQ(pw.status(), 302);
  EXPECT_EQ(pw.header("Location"), "/");

  TestResponse hint = serve(local("GET", "/api/stats?project=abc"));
  EXPECT_EQ(hint.status(), 404);
  auto j = nlohmann::json::parse(hint.body);
  std::string route = j["route"];
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(
      route.rfind("/api/stats is a per-project route: call /api/project/abc/stats?project=abc ", 0),
      0u)
      << route;
  EXPECT_EQ(std::string(j["error"]).rfind(route + "\n\nEndpoint not found: /api/stats\n", 0), 0u);
  // The JSON escapes "<" and ">".
  EXPECT_NE(hint.body.find("\\u003cid\\u003e = a project id"), std::string::npos);
}

TEST(PerProjectRouteHint, Cases) {
  struct Case {
    const char* path;
    const char* query;
    const char* route;  // "" : no hint
  } cases[] = {
      {"/api/stats", "project=abc", "/api/project/abc/stats?project=abc"},
      {"/stats", "id=a/b", "/api/project/<id>/stats?id=a/b"},
      {"/api/git-log/foo", "", "/api/project/<id>/git-log/foo"},
      {"/grep", "project=&project_id=%20p9%20&id=x",
       "/api/project/p9/grep?project=&project_id=%20p9%20&id=x"},
      {"/timeline", "id=a%zz", "/api/project/<id>/timeline?id=a%zz"},
      {"/api/projects/xyz", "", ""},
      {"/api/project/p1", "", ""},
      {"/nosuchword", "", ""},
      {"/api/", "", ""},
  };
  for (const auto& c : cases) {
    std::string h = perProjectRouteHint(c.path, c.query);
    if (std::string(c.route).empty()) {
      EXPECT_EQ(h, "") << c.path;
      continue;
    }
    EXPECT_EQ(h, std::string(c.path) + " is a per-project route: call " + c.route +
                     " (<id> = a project id from GET /api/projects; the docs write per-project "
                     "routes without that prefix).")
        << c.path;
  }
}

TEST(NotFoundEndpointText, ColumnsAndPort) {
  std::string t = notFoundEndpointText("/x", "8766");
  EXPECT_EQ(t.rfind("Endpoint not found: /x\n\nAvailable endpoints:\n  GET  /", 0), 0u) << t;
  // The descriptions line up: "GET  " (5) + "/api/projects" (13) + 26 spaces puts the bracket 44
  // characters after the indent. The longer "GET|POST " (9) + 28 + 7 spaces gives 44 as well.
  EXPECT_NE(t.find("\n  GET  /api/projects" + std::string(26, ' ') + "(list projects)\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n  POST /api/project/{id}/rename|move|remove   ({name} | {path}"),
            std::string::npos);
  EXPECT_NE(
      t.find("\n  GET|POST /api/project/{id}/git-branch       (list branches | switch, create)\n"),
      std::string::npos);
  EXPECT_NE(t.find("(everything Zorvane knows: topics, codemaps, todos, facts)"),
            std::string::npos);
  EXPECT_NE(t.find("\n\nfile-write, file-lock, file-unlock and file-ttl were REMOVED"),
            std::string::npos);
  const std::string tail = "visit: http://localhost:8766/help";
  // Compares the very end of the text, so a trailing newline would fail here.
  EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
}

TEST(WriteToolResult, TeamLockRefusals) {
  {
    TestResponse w;
    // The extra fields win over the defaults: the call reports success, yet the given "ok" false
    // is what the body shows.
    writeToolResult(w, true, "written", {{"path", "a.go"}, {"ok", false}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, "{\"message\":\"written\",\"ok\":false,\"path\":\"a.go\"}\n");
  }
  {
    // The team link's refusal after the agent's waiting messages: its fields,
    // "ok" false and the messages alone.
    TestResponse w;
    projects::TeamWriteRefusal team{
        nlohmann::json::parse("{\"code\":\"team_lock_unavailable\",\"holder\":\"bob\"}")};
    const std::string block = "📬 1 message(s)\n[otter] hi\n";
    // The refusal and the waiting messages are passed beside the joined text, so the result need
    // not be parsed out of it. The refusal has no "message" field, so the whole text stays as the
    // message, and agent_messages loses its final newline.
    writeToolResult(w, true, block + "\n" + team.text(), {}, &team, block);
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["code"], "team_lock_unavailable");
    EXPECT_EQ(j["holder"], "bob");
    EXPECT_EQ(j["agent_messages"], "📬 1 message(s)\n[otter] hi");
    EXPECT_EQ(j["message"], block + "\n" + team.text());
  }
  {
    // A message that only looks like the refusal is a message: no refusal.
    TestResponse w;
    // Without the refusal object the text is never read as one, so a tool may print such JSON and
    // still succeed.
    writeToolResult(w, true, "{\"code\":\"team_lock_unavailable\"}");
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_FALSE(j.contains("code"));
  }
  {
    TestResponse w;
    projects::TeamWriteRefusal team{
        nlohmann::json::parse("{\"code\":\"team_lock_unavailable\",\"message\":\"locked\"}")};
    writeToolResult(w, true, team.text(), {}, &team);
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["ok"], false);
    // Here the refusal brings its own "message", which replaces the raw text in the body.
    EXPECT_EQ(j["message"], "locked");
    EXPECT_FALSE(j.contains("agent_messages"));
  }
}

TEST(RouteRegistration, RefusesUnknownNamesAndWrongKinds) {
  EXPECT_FALSE(setRouteHandler("nope", [](Response&, Request&, const RouteArgs&) {}).isOk());
  // The slot's kind is fixed by name: routeTeams takes only a router and apiProjects only a
  // handler, because a handler cannot decline a path.
  EXPECT_FALSE(setRouteHandler("routeTeams", [](Response&, Request&, const RouteArgs&) {}).isOk());
  EXPECT_FALSE(setRouteRouter("apiProjects", [](Response&, Request&, const RouteArgs&) {
                 return true;
               }).isOk());
  EXPECT_TRUE(setRouteHandler("apiProjects", [](Response&, Request&, const RouteArgs&) {}).isOk());
  EXPECT_TRUE(routeRegistered("apiProjects"));
  // This test installs no services object of its own, so it empties the slot it filled.
  clearRoute("apiProjects");
  EXPECT_FALSE(routeRegistered("apiProjects"));
}

TEST(AlertsProjectRoute, Shapes) {
  // The cases are an empty project word, a path with nothing after the word, and "/alertsx", which
  // is neither "/alerts" nor below it.
  EXPECT_FALSE(alertsProjectRoute("/api/project//alerts").has_value());
  EXPECT_FALSE(alertsProjectRoute("/api/project/abc").has_value());
  EXPECT_FALSE(alertsProjectRoute("/api/project/abc/alertsx").has_value());
  auto r = alertsProjectRoute("/api/project/abc/alerts/dismiss");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->project, "abc");
  EXPECT_EQ(r->sub, "dismiss");
}

}  // namespace
}  // namespace zv::web
