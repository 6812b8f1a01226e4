#include "teamrt/manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/statedir.h"
#include "platform/testing/require.h"
#include "projects/managermeta.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "team/managermeta.h"
#include "teamrt/install.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/hubapi.h"
#include "web/projectrouter.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
namespace pt = peerwire::testing;

// The status and parsed body of one routed call. A body that is not JSON is held as a discarded
// value, for which error() gives "" instead of throwing.
struct Answer {
  int status;
  json body;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// Project "p1" in a local folder, the folder of team "t1"'s project "tp1";
// this machine is me@x.io with the given role.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime has to be installed before the service table is read below, since that table is
    // copied and only its publish entry replaced.
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    root = env.makeRoot("proj");
    plain = env.makeRoot("plain");
    // Only the folder links p1 to the team: setRole gives "tp1" the same root. The folder of p2
    // belongs to no team project, which the refusal test relies on.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root, false}, {"p2", "Plain", plain, false}};
    });
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    setRole("owner");
    projects::TeamServices ts = projects::teamServicesTable();
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
      // Parsed again from text into the unordered JSON type, so that checks do not depend on the
      // order of keys.
      published.push_back({kind, json::parse(payload.dump())});
      return share;
    };
    projects::setTeamServices(ts);
  }
  void setRole(const std::string& role) {
    TeamInfo t = teamOf("t1", "Team One", role, {project("tp1", root), project("tp2")});
    t.members = {member("42", "Me@X.io", role), member("7", "ann@x.io", "member"),
                 member("8", "bob@x.io", "admin")};
    t.allowedDomains = {"x.io"};
    setTeamsFromMine({t}, {});
  }
  // Skips the HTTP server: `rest` reaches the router as given, standing for an already decoded
  // path, so "x y" can be passed with its blank. An empty body means that none is set on the
  // request.
  Answer call(const std::string& method, const std::string& project, const std::string& rest,
              const std::string& body = "") {
    web::Request r = web::Request::make(method, "/api/project/" + project + "/manager/" + rest);
    r.remoteAddr = "127.0.0.1:5000";
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    tasks::routeManager(w, r, project, rest);
    return {w.status(), json::parse(w.body, nullptr, false)};
  }
  projects::SessionsDBPtr sdb() { return web::projectHandles().sdb("p1"); }
  std::vector<projects::Event> events(const std::string& kind) {
    projects::EventFilter f;
    f.Kind = kind;
    return projects::listEvents(sdb(), f);
  }
  // Built through the real context function, so it carries the ids and role a handler would see.
  // On failure the check is reported and a default context returned, instead of reading an empty
  // optional.
  tasks::ManagerCtx ctx() {
    web::TestResponse w;
    std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, "p1", false);
    EXPECT_TRUE(c.has_value());
    return c.value_or(tasks::ManagerCtx{});
  }

  TeamEnv env;
  std::string root, plain;
  // Kind and payload of each publish, in call order; its size shows whether a change was announced
  // at all.
  std::vector<std::pair<std::string, json>> published;
  // What the replaced publish returns. It says shared, so a route that really changed the source
  // answers "shared": true.
  projects::TeamShareResult share{true, false, "", ""};
};

TEST_F(Manager, ContextRefusals) {
  // An empty code means that the answer must not have the key, not that it holds "".
  struct Case {
    std::string project, role;
    int status;
    std::string error, code, message;
  } cases[] = {
      {"nope", "owner", 404, "project not found", "", ""},
      {"p2", "owner", 409, "not_team_project", "",
       "The Manager works on team projects: this project does not belong to a team."},
      {"p1", "member", 403, "forbidden", "manager_admin_only",
       "The Manager is for the team owner and admins."},
  };
  for (const Case& c : cases) {
    // Set anew for each case, because the last one needs a plain member where the others need the
    // owner.
    setRole(c.role);
    Answer a = call("GET", c.project, "");
    EXPECT_EQ(a.status, c.status) << c.project;
    EXPECT_EQ(a.error(), c.error) << c.project;
    // The answer for an unknown project is checked by status and error only.
    if (c.status == 404) continue;
    EXPECT_EQ(a.body["message"], c.message) << c.project;
    EXPECT_EQ(a.body.contains("code"), !c.code.empty()) << c.project;
    if (!c.code.empty()) EXPECT_EQ(a.body["code"], c.code);
  }
  // The team is no longer known: not a member, not a missing team project.
  setRole("owner");
  // Only the lookup by id is replaced. The folder still leads to team project "tp1", so the
  // refusal has to come from the missing team record: 403, not the 409 of a project without a
  // team.
  projects::TeamServices ts = projects::teamServicesTable();
  ts.teamByID = [](const std::string&) -> std::optional<TeamInfo> { return std::nullopt; };
  projects::setTeamServices(ts);
  Answer a = call("GET", "p1", "");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["message"], "not a member of this project's team");
}

// The same member may read the tasks but not the manager's planner, so the admin check belongs to
// the manager routes and not to the project as a whole.
TEST_F(Manager, TaskRoutesAnswerForAMember) {
  setRole("member");
  web::Request r = web::Request::make("GET", "/api/project/p1/tasks");
  r.remoteAddr = "127.0.0.1:5000";
  web::TestResponse w;
  tasks::routeTasks(w, r, "p1", "");
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(json::parse(w.body)["source"], "zorvane");
  EXPECT_EQ(call("GET", "p1", "planner").status, 403);
}

TEST_F(Manager, SummaryAndPlanningSource) {
  // An empty rest is the summary route. Nothing is stored yet, so both sources show the built-in
  // default.
  Answer a = call("GET", "p1", "");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["team_id"], "t1");
  EXPECT_EQ(a.body["team_name"], "Team One");
  EXPECT_EQ(a.body["project_id"], "tp1");
  EXPECT_EQ(a.body["project_name"], "tp1");
  EXPECT_EQ(a.body["role"], "owner");
  EXPECT_EQ(a.body["me"], "me@x.io");
  EXPECT_EQ(a.body["admin"], true);
  EXPECT_EQ(a.body["allowed_domains"], json::array({"x.io"}));
  EXPECT_EQ(a.body["planning_source"], "zorvane");
  EXPECT_EQ(a.body["on_hub"], false);
  EXPECT_EQ(a.body["task_source"], "zorvane");
  EXPECT_EQ(a.body["ai_summary"]["available"], false);

  tasks::ManagerCtx c = ctx();
  // Blanks and capitals are there on purpose: " JIRA " must be stored, published and recorded as
  // "jira".
  projects::TeamShareResult r = setManagerPlanning(c, " JIRA ");
  EXPECT_TRUE(r.shared);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "manager_settings");
  EXPECT_EQ(published[0].second["planning"], "jira");
  EXPECT_EQ(published[0].second["updated_by"], "me@x.io");
  std::vector<projects::Event> evs = events("manager");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "planning source: jira");
  EXPECT_EQ(evs[0].Action, "changed");
  EXPECT_EQ(evs[0].ObjectID, "settings");
  // Asked through the route again, to show that the change was stored and that the task source
  // follows the planning source.
  EXPECT_EQ(call("GET", "p1", "").body["planning_source"], "jira");
  EXPECT_EQ(call("GET", "p1", "").body["task_source"], "jira");
  // The same source again changes nothing.
  r = setManagerPlanning(c, "jira");
  // An unchanged source returns the empty result, whose shared is false, and the counts stay at
  // one publish and one event.
  EXPECT_FALSE(r.shared);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(events("manager").size(), 1u);
  // Back to the built-in list: stored as an empty planning.
  (void)setManagerPlanning(c, "zorvane");
  Json stored;
  ASSERT_TRUE(projects::getManagerMeta(sdb(), "settings", stored));
  // The key is absent altogether, and the reader still reports "zorvane" for it.
  EXPECT_FALSE(stored.contains("planning"));
  EXPECT_EQ(tasks::managerPlanningFor(sdb()), "zorvane");
  // The list has the newest event first, so front() is the change back.
  EXPECT_EQ(events("manager").front().Summary, "planning source: zorvane");
}

// Covers settings and status reports arriving from other team members: who may send them, which
// timestamp wins and which names are accepted.
TEST_F(Manager, ReceivedSettingsAndConnectorStatus) {
  const projects::SessionsDBPtr s = sdb();
  auto settings = [](const std::string& planning, const std::string& at) {
    // The "channel" key is an extra that must not survive into the stored settings.
    return json{{"planning", planning}, {"channel", "c"}, {"updated_at", at}};
  };
  ASSERT_TRUE(team::applyRemoteManagerSettings(s, "t1", "bob@x.io", true,
                                               settings("jira", "2026-01-01T00:00:00Z"))
                  .isOk());
  Json stored;
  ASSERT_TRUE(projects::getManagerMeta(s, "settings", stored));
  EXPECT_EQ(stored["planning"], "jira");
  // The cases share one store and run in order, so each refused one must leave "jira" in place for
  // the next.
  struct Case {
    std::string author;
    bool verified;
    json sent;
    std::string planning;  // stored afterwards
  } cases[] = {
      {"bob@x.io", true, settings("linear", "2026-01-01T00:00:00Z"), "jira"},   // equal time
      {"ann@x.io", true, settings("linear", "2026-02-01T00:00:00Z"), "jira"},   // a member
      {"bob@x.io", false, settings("linear", "2026-02-01T00:00:00Z"), "jira"},  // unverified
      {"bob@x.io", true, settings("a/b", "2026-02-01T00:00:00Z"), "jira"},
      {"bob@x.io", true, settings(std::string(41, 'j'), "2026-02-01T00:00:00Z"), "jira"},
      {"bob@x.io", true, settings("linear", "2026-01-01T00:00:00.000000001Z"), "linear"},
  };
  for (const Case& c : cases) {
    // A refused message still returns ok, so only the stored value shows whether it was applied.
    ASSERT_TRUE(team::applyRemoteManagerSettings(s, "t1", c.author, c.verified, c.sent).isOk());
    ASSERT_TRUE(projects::getManagerMeta(s, "settings", stored));
    EXPECT_EQ(stored["planning"], c.planning) << c.sent.dump() << " " << c.author;
    EXPECT_FALSE(stored.contains("channel"));
  }
  // One report per author, whatever the case and blanks of the name.
  ASSERT_TRUE(
      team::applyRemoteConnectorStatus(s, "t1", "Bob@x.io", true,
                                       json{{"by", "a"}, {"updated_at", "2026-01-01T00:00:00Z"}})
          .isOk());
  ASSERT_TRUE(
      team::applyRemoteConnectorStatus(s, "t1", "bob@x.io ", true,
                                       json{{"by", "b"}, {"updated_at", "2026-01-02T00:00:00Z"}})
          .isOk());
  std::vector<Json> reports = team::publishedConnectorStatus(s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["by"], "b");
  EXPECT_EQ(team::connectorStatusKey(" Bob@X.io "), "connector_status:bob@x.io");
}

TEST_F(Manager, RosterFromTheRecordInMemberOrder) {
  tasks::ManagerCtx c = ctx();
  std::vector<tasks::RosterMember> roster = tasks::managerRoster(c);
  std::vector<std::string> emails;
  for (const tasks::RosterMember& m : roster)
    emails.push_back(m.email);
  // The record lists me, ann and bob; the roster puts the owner first, then the admin, then the
  // member. Addresses keep the spelling of the record.
  EXPECT_EQ(emails, (std::vector<std::string>{"Me@X.io", "bob@x.io", "ann@x.io"}));
}

// Team "t1" on the hub stand-in (the token is "tok"), "t2" without an address.
class Connections : public Manager {
 protected:
  void SetUp() override {
    // Checked before anything is set up, so a machine without these programs skips the test
    // instead of failing it.
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    Manager::SetUp();
    ASSERT_TRUE(stub.start(env.projects().tmp().sub("conn")));
    hubAt(stub.web());
    HubCallSources s;
    // A fixed token for each call, so that no sign-in is needed.
    s.token = [](bool, const TeamServerConf&) { return std::string("tok"); };
    setHubCallSources(std::move(s));
  }
  // Takes the fixed token source out again, so it does not stay installed after the test.
  void TearDown() override { setHubCallSources({}); }
  // Writes the server record of team "t1". An empty address turns the team into one without a hub,
  // which the last test uses.
  void hubAt(const std::string& web) {
    testing::HubAPIStub::servers(json::array({{{"team_id", "t1"},
                                               {"mode", "hub"},
                                               {"web_url", web},
                                               {"hub_id", "h1"},
                                               {"name", "Hub"}}}));
  }
  testing::HubAPIStub stub;
};

TEST_F(Connections, OverviewAndPickers) {
  // Answers are used in the order they are queued: first the providers, then the mapping. The
  // empty label makes the name fall back to the id, and "JIRA" has to come out in lower case.
  stub.answers(
      {{{"status", 200},
        {"body",
         json({{"providers",
                {{{"id", "Jira"}, {"type", "jira"}, {"label", ""}, {"uses", {"planning"}}}}}})
             .dump()}},
       {{"status", 200},
        {"body", json({{"planning_source", "tracker"},
                       {"tracker", {{"provider_type", "JIRA"}}},
                       {"status", {{"ok", true}}}})
                     .dump()}}});
  Answer a = call("GET", "p1", "connections");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["on_hub"], true);
  EXPECT_EQ(a.body["hub"]["name"], "Hub");
  EXPECT_EQ(
      a.body["providers"],
      json::array({{{"id", "Jira"}, {"type", "jira"}, {"name", "Jira"}, {"uses", {"planning"}}}}));
  EXPECT_EQ(a.body["status"], json({{"ok", true}}));
  // An admin's overview follows the hub's planning source.
  EXPECT_EQ(a.body["planning_source"], "jira");
  // The order and number of requests are part of the check: one for the providers, one for the
  // project's mapping.
  std::vector<json> asked = stub.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["path"], "/api/teams/t1/providers");
  EXPECT_EQ(asked[1]["path"], "/api/teams/t1/projects/tp1/connectors");

  // Each case pairs what the app asks for with the path the hub must see: "repos" turns into
  // "repositories", ":" into %3A and a blank into %20.
  struct Pick {
    std::string provider, list, path;
  } picks[] = {
      {"Jira", "repos", "/api/teams/t1/providers/Jira/repositories"},
      {"a:b", "projects", "/api/teams/t1/providers/a%3Ab/projects"},
      {"x y", "channels", "/api/teams/t1/providers/x%20y/channels"},
  };
  for (const Pick& p : picks) {
    const std::string list = p.list == "repos" ? "repositories" : p.list;
    // Queuing new answers also clears the recorded requests, so each round can expect exactly one.
    stub.answers({{{"status", 200},
                   {"body", json({{list,
                                   {{{"id", "r1"}, {"name", "One"}, {"private", true}},
                                    {{"id", "r2"}, {"name", "Two"}}}}})
                                .dump()}}});
    Answer got = call("GET", "p1", "connections/providers/" + p.provider + "/" + p.list);
    ASSERT_EQ(got.status, 200) << got.body.dump();
    // The hub's "id" becomes "key", and "private" is left out when it is not true, as for the
    // second entry.
    EXPECT_EQ(got.body["items"], json::array({{{"key", "r1"}, {"name", "One"}, {"private", true}},
                                              {{"key", "r2"}, {"name", "Two"}}}));
    ASSERT_EQ(stub.asked().size(), 1u);
    EXPECT_EQ(stub.asked()[0]["path"], p.path);
  }
  // An object without the list is an empty picker, not an error.
  stub.answers({{{"status", 200}, {"body", "{}"}}});
  EXPECT_EQ(call("GET", "p1", "connections/providers/Jira/repos").body["items"], json::array());
  // This answer is queued but must stay unused: the check for no requests further down shows that
  // neither bad provider path reached the hub.
  stub.answers({{{"status", 200}, {"body", "{}"}}});
  Answer dots = call("GET", "p1", "connections/providers/../repos");
  EXPECT_EQ(dots.status, 404);
  EXPECT_EQ(dots.error(), "unknown connections endpoint");
  // The request path arrives decoded: "a%2Fb" is two segments, no picker.
  Answer slash = call("GET", "p1", "connections/providers/a/b/repos");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.error(), "unknown connections endpoint");
  EXPECT_TRUE(stub.asked().empty());
  // A known path with the wrong method ends in the same answer as an unknown path.
  EXPECT_EQ(call("DELETE", "p1", "connections/status").error(), "unknown connections endpoint");
}

TEST_F(Connections, MappingStatusAndActions) {
  // A mapping that mentions a token anywhere is refused before the hub.
  stub.answers({{{"status", 200}, {"body", "{}"}}});
  Answer a = call("PUT", "p1", "connections/mapping", R"({"x":"myTokenValue"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "a mapping carries no secrets: the admin connects providers on the hub");
  // An array is valid JSON but not an object, so it is refused like broken text.
  EXPECT_EQ(call("PUT", "p1", "connections/mapping", "[1]").error(), "invalid JSON body");
  EXPECT_TRUE(stub.asked().empty());

  // The hub's answer to the save. Its status is a plain number, which shows that the value is
  // passed on whatever its type.
  const std::string mapping =
      json(
          {{"planning_source", "tracker"}, {"tracker", {{"provider_type", "Jira"}}}, {"status", 3}})
          .dump();
  stub.answers({{{"status", 200}, {"body", mapping}}});
  a = call("PUT", "p1", "connections/mapping", R"({"planning_source":"tracker"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The source comes from the hub's answer: the request body sent here names no provider type at
  // all.
  EXPECT_EQ(a.body["planning_source"], "jira");
  EXPECT_EQ(a.body["shared"], true);
  EXPECT_EQ(a.body["mapping"]["status"], 3);
  EXPECT_EQ(stub.asked()[0]["method"], "PUT");
  // The body must arrive at the hub byte for byte as the client sent it.
  EXPECT_EQ(stub.asked()[0]["body"], R"({"planning_source":"tracker"})");
  // Unchanged: no publish outcome.
  stub.answers({{{"status", 200}, {"body", mapping}}});
  a = call("PUT", "p1", "connections/mapping", R"({"planning_source":"tracker"})");
  // The source is already "jira" from the first save, so nothing is published and the outcome keys
  // are left out.
  EXPECT_FALSE(a.body.contains("shared"));

  stub.answers({{{"status", 200}, {"body", mapping}}});
  a = call("GET", "p1", "connections/status");
  EXPECT_EQ(a.body, json({{"ok", true}, {"status", 3}}));

  stub.answers({{{"status", 200}, {"body", R"({"done":1})"}}});
  // Sent without a body, so the hub has to receive "{}" in its place.
  a = call("POST", "p1", "connections/sync");
  EXPECT_EQ(a.body["result"], json({{"done", 1}}));
  ASSERT_EQ(stub.asked().size(), 1u);
  EXPECT_EQ(stub.asked()[0]["path"], "/api/teams/t1/projects/tp1/connectors/sync");
  EXPECT_EQ(stub.asked()[0]["body"], "{}");
  // Refused for the key name alone; the value "x" plays no part.
  a = call("POST", "p1", "connections/slack", R"({"password":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "nothing secret goes through the app");

  // A hub failure through hubFail.
  stub.answers({{{"status", 403}, {"body", R"({"code":"no","message":"denied"})"}}});
  a = call("POST", "p1", "connections/push", "{}");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["hub_code"], "no");
  EXPECT_EQ(a.body["message"], "denied");
}

TEST_F(Connections, MembersAndTeamsWithoutHub) {
  // A member who is not the project's manager.
  setRole("member");
  Answer a = call("GET", "p1", "connections");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["message"], "The Manager is for the team owner and admins.");
  // No web address: the overview asks for a hub, every other route 404.
  setRole("owner");
  // Only the address is emptied; the team keeps its server record, so the address is what decides
  // whether it has a hub.
  hubAt("");
  a = call("GET", "p1", "connections");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["on_hub"], false);
  EXPECT_EQ(a.body["need_hub"], true);
  a = call("GET", "p1", "connections/status");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "connectors_need_hub");
}

}  // namespace
}  // namespace zv::teamrt
