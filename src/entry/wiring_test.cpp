/*
 * Checks the start-up wiring by installing it into services objects and reading back what is then
 * filled and served. viewOf() turns one object into a RunView: it installs the object for its own
 * scope, lists the seams and route slots that hold something, and sends four requests through the
 * router. The tests compare such views across install orders and between two objects. Tests that
 * build their own Services open a StateEnv first.
 */
#include "entry/wiring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "agents/plannerhooks.h"
#include "base/httprecorder.h"
#include "base/testing/state_env.h"
#include "entry/lifecycle.h"
#include "index/progress.h"
#include "index/seams.h"
#include "knowledge/briefseams.h"
#include "mcp/services.h"
#include "mcp/testing/tooltable.h"
#include "projects/freshstart.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "web/projectrouter.h"
#include "web/router.h"
#include "web/routes.h"

namespace zv::entry {
namespace {

TEST(Wiring, EveryRegistrationOfTheBuildIsAccepted) {
  // A mistyped slot in the wiring would show here as a refusal.
  Status wired = wireServices();
  EXPECT_TRUE(wired.isOk()) << wired.message();
  EXPECT_TRUE(wireServices().isOk());  // a second call answers the same
}

// Feeds need() a success, two refusals and another success: neither the later refusal nor the
// later success may replace the first message.
TEST(Wiring, TheFirstRefusedRegistrationIsKept) {
  wiring_detail::Registrations regs;
  regs.need("route", Status::ok());
  EXPECT_TRUE(regs.result().isOk());
  regs.need("route", web::setRouteHandler("apiProjectsManag", [](web::Response&, web::Request&,
                                                                 const web::RouteArgs&) {}));
  // The setter runs before need() sees its Status, so a refusal already kept does not stop this
  // registration from being attempted.
  regs.need("route", web::setProjectHandler("apiNoSuchSlot", [](web::Response&, web::Request&,
                                                                const web::ProjectRouteArgs&) {}));
  regs.need("ui", Status::ok());
  ASSERT_FALSE(regs.result().isOk());
  // need() puts "wire route: " before the setter's own text; the second refusal would have named
  // apiNoSuchSlot here.
  EXPECT_EQ(regs.result().message(), "wire route: register route: unknown slot apiProjectsManag");
}

// What a wired run shows of itself: which seams are filled, which route
// slots hold a handler, and what a few requests answer.
struct RunView {
  // Seam names in the order of viewOf()'s list, then "route." names. Equality compares element by
  // element, so that order must be the same on every call.
  std::vector<std::string> filled;
  std::vector<std::pair<std::string, int>> answers;
  bool operator==(const RunView&) const = default;
};

RunView viewOf(projects::Services& svc) {
  // The getters and dispatch() below take no services object and answer for the installed one, so
  // this must come first and last until the requests are done.
  projects::Services::Install in(svc);
  RunView v;
  const mcp::McpServices m = mcp::mcpServices();
  const mcp::ToolTable tools = mcp::testing::toolTable();
  const knowledge::BriefSeams b = knowledge::briefSeams();
  const index::IndexHooks h = index::indexHooks();
  const projects::TeamServices t = projects::teamServicesTable();
  const projects::FreshServices fresh = projects::freshServices();
  const projects::TimelineServices tl = projects::timelineServices();
  // mcp.agentSessionForCall must stay the first entry: TwoServicesInOneProcessAreWiredApart tells
  // the objects apart by filled.front().
  const std::vector<std::pair<const char*, bool>> seams = {
      {"mcp.agentSessionForCall", bool(m.agentSessionForCall)},
      {"mcp.agentSessionAfterCall", bool(m.agentSessionAfterCall)},
      {"mcp.tools.memory_set", tools.contains("memory_set")},
      {"mcp.tools.code_lock", tools.contains("code_lock")},
      {"mcp.tools.session_hook", tools.contains("session_hook")},
      {"mcp.tools.code_memory", tools.contains("code_memory")},
      {"mcp.tools.task_take", tools.contains("task_take")},
      {"brief.resumeReader", bool(b.resumeReader)},
      {"brief.resolveTaskKeys", bool(b.resolveTaskKeys)},
      {"brief.memoryStartText", bool(b.memoryStartText)},
      {"brief.promptMemoryBrief", bool(b.promptMemoryBrief)},
      {"brief.legacyCodeMemoryCalled", bool(b.legacyCodeMemoryCalled)},
      {"brief.plannerLiveOnText", bool(b.plannerLiveOnText)},
      {"agents.plannerLiveOnEnd", bool(agents::plannerHooks().plannerLiveOnEnd)},
      {"agents.plannerSessionTask", bool(agents::plannerHooks().plannerSessionTask)},
      {"index.indexingDeniedIn", bool(h.indexingDeniedIn)},
      {"index.scheduleCodemapRetire", bool(h.scheduleCodemapRetire)},
      {"index.reindexAndRecord", bool(h.reindexAndRecord)},
      {"team.publishTeamEvent", bool(t.publishTeamEvent)},
      {"fresh.registrySessions", bool(fresh.registrySessions)},
      {"fresh.traceFlush", bool(fresh.traceFlush)},
      {"fresh.forget", bool(fresh.forget)},
      {"team.teamSyncNow", bool(t.teamSyncNow)},
      {"timeline.agentEventIdentity", bool(tl.agentEventIdentity)},
      {"timeline.recordAgentChange", bool(tl.recordAgentChange)},
      {"timeline.publishTeamEvent", bool(tl.publishTeamEvent)},
      {"timeline.teamAuthorIdentity", bool(tl.teamAuthorIdentity)},
  };
  // An empty seam is left out rather than listed as false, so a failed comparison shows it as a
  // missing name.
  for (const auto& [name, set] : seams)
    if (set) v.filled.push_back(name);
  for (const web::RouteSlot& s : web::routeSlots())
    if (web::routeRegistered(s.name)) v.filled.push_back("route." + std::string(s.name));
  for (const char* target : {"/api/fs/dirs", "/mcp", "/api/project-requests", "/hook"}) {
    web::TestResponse w;
    web::Request r = web::Request::make("GET", target);
    r.remoteAddr = "127.0.0.1:5000";
    web::dispatch(w, r);
    v.answers.emplace_back(target, w.status());
  }
  return v;
}

TEST(Wiring, TheOrderOfTheInstallsDoesNotMatter) {
  zv::testing::StateEnv env;
  projects::Services listed;
  ASSERT_TRUE(wiring_detail::wireInOrder(listed, wiring_detail::areaInstalls()).isOk());
  // A copy, since areaInstalls() hands out a const reference to the shared list and the reversal
  // must not touch that.
  std::vector<wiring_detail::AreaInstall> reversed = wiring_detail::areaInstalls();
  std::reverse(reversed.begin(), reversed.end());
  projects::Services backwards;
  ASSERT_TRUE(wiring_detail::wireInOrder(backwards, reversed).isOk());

  const RunView a = viewOf(listed);
  const RunView b = viewOf(backwards);
  EXPECT_EQ(a.filled, b.filled);
  EXPECT_EQ(a.answers, b.answers);
  // Every seam above is filled, and every route answers.
  EXPECT_GE(a.filled.size(), 15u);
  // 501 is what an unwired object answers for /mcp and /hook (see the next test); any other
  // status, an error included, counts as served here.
  for (const auto& [target, status] : a.answers)
    EXPECT_NE(status, 501) << target << " is not served";
}

TEST(Wiring, TwoServicesInOneProcessAreWiredApart) {
  zv::testing::StateEnv env;
  projects::Services first;
  ASSERT_TRUE(wireServices(first).isOk());
  EXPECT_TRUE(wireServices(first).isOk());  // a second call answers the same
  projects::Services second;
  // Not wired yet: the least forms, and nothing served.
  {
    // Installing an object does not wire it, so anything filled here would have leaked over from
    // the first object.
    const RunView v = viewOf(second);
    EXPECT_TRUE(v.filled.empty());
    for (const auto& [target, status] : v.answers)
      if (target == "/mcp" || target == "/hook") EXPECT_EQ(status, 501) << target;
  }
  ASSERT_TRUE(wireServices(second).isOk());
  EXPECT_EQ(viewOf(first), viewOf(second));
  // A seam set on one object leaves the other's as wired.
  {
    // The scope ends before the views below are taken, each of which installs its own object.
    projects::Services::Install in(second);
    // Replaces the whole McpServices table, so both agentSession entries drop out of the second
    // object's view and its list starts with a later name.
    mcp::setMcpServices({});
  }
  EXPECT_EQ(viewOf(first).filled.front(), "mcp.agentSessionForCall");
  EXPECT_NE(viewOf(second).filled.front(), "mcp.agentSessionForCall");
}

TEST(Wiring, TheIndexingStateShowsTheRunsOfTheIndex) {
  zv::testing::StateEnv env;
  projects::Services svc;
  ASSERT_TRUE(wireServices(svc).isOk());
  projects::Services::Install in(svc);
  // Sends a new request at each call, so the same lambda reads the state before, during and after
  // the run.
  auto indexing = [] {
    web::TestResponse w;
    web::Request r = web::Request::make("GET", "/api/indexing");
    r.remoteAddr = "127.0.0.1:5000";
    web::dispatch(w, r);
    EXPECT_EQ(w.status(), 200);
    return nlohmann::json::parse(w.body);
  };
  EXPECT_EQ(indexing()["running"], false);
  // A run of a folder that is no registered project: running, with no rows.
  const std::string root = env.home() + "/unlisted";
  // The generation returned here names this run; idxEndAs() below gets it back with the same root
  // to end it.
  const uint64_t gen = index::idxBegin(root, 10, {});
  nlohmann::json during = indexing();
  EXPECT_EQ(during["running"], true);
  EXPECT_TRUE(during["projects"].empty());
  index::idxEndAs(root, gen, "done", "");
  EXPECT_EQ(indexing()["running"], false);
}

TEST(WiringDeathTest, ARefusedRegistrationFailsTheStart) {
  // Called in the test process itself: were it to exit on an accepted wiring, the test program
  // would end here.
  lifecycle_detail::requireWired(Status::ok());  // returns
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 can be checked without
  // ending the test program.
  EXPECT_EXIT(lifecycle_detail::requireWired(
                  Status::error("wire route: register route: unknown slot apiX")),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zv::entry
