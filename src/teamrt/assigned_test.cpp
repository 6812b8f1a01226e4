// The assigned list: rows from the team records' descriptors and from a
// company hub (the python3 HTTPS stand-in), their order and derived fields,
// the 60 s cache and its readers, over GET /api/teams/assigned.
#include "teamrt/assigned.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "platform/testing/require.h"
#include "teamrt/hubcall.h"
#include "teamrt/testing/hubapi.h"
#include "teamrt/testing/joinworld.h"
#include "teamrt/testing/seams.h"
#include "writes/policy.h"

namespace zv::teamrt {
namespace {

namespace fs = std::filesystem;
namespace pt = peerwire::testing;
using nlohmann::json;
using testing::JoinWorld;
using testing::member;
using testing::project;
using testing::teamOf;
using namespace std::chrono_literals;

TeamProject withRegistry(std::string id, json registry, std::string path = {}) {
  TeamProject p = project(std::move(id), std::move(path));
  p.registry = std::move(registry);
  return p;
}

// The rows of an answer as (team name, project name, state) lines.
std::vector<std::string> lines(const json& rows) {
  std::vector<std::string> out;
  for (const json& r : rows)
    out.push_back(r.value("team_name", "") + "|" + r["name"].get<std::string>() + "|" +
                  r["state"].get<std::string>());
  return out;
}

const json* rowOf(const json& rows, const std::string& projectID) {
  for (const json& r : rows)
    if (r.value("project_id", "") == projectID) return &r;
  return nullptr;
}

TEST(AssignedList, SiteRowsTheirFieldsAndOrder) {
  JoinWorld w;
  const std::string shared = w.tmp("shared-drive");
  fs::create_directories(shared);
  TeamInfo alpha = teamOf(
      "t1", "alpha", "member",
      {withRegistry("p-b", {{"name", "b"}}),
       withRegistry("p-other", {{"members", {"7"}}, {"manager_user_id", "8"}}), project("p-plain"),
       withRegistry("p-share", {{"name", "Drive"},
                                {"repository", {{"provider", "shared-folder"}, {"path", shared}}},
                                {"members", {"42"}}}),
       withRegistry("p-gone",
                    {{"name", "Gone drive"},
                     {"repository", {{"provider", "shared-folder"}, {"path", shared + "/no"}}}})});
  alpha.projects[1].name = "Other";
  alpha.projects[0].sharedWith = {{"t9", "", "Ops"}};
  alpha.projects[0].registryProjectID = "reg-b";
  TeamInfo alphaB =
      teamOf("t2", "Alpha B", "owner", {withRegistry("q-a", {{"name", "a"}, {"members", {"7"}}})});
  // A descriptor's own team fields are replaced by the team's.
  alphaB.projects[0].registry->operator[]("team_id") = "elsewhere";
  setTeamsFromMine({alphaB, alpha}, {});

  testing::JoinAnswer a = w.assigned();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["errors"], json::array());
  // "alpha" + U+0000 sorts before "alpha b": team alpha's rows come first.
  EXPECT_EQ(lines(a.body["projects"]),
            (std::vector<std::string>{"alpha|b|to_clone", "alpha|Drive|to_clone",
                                      "alpha|Gone drive|to_clone", "alpha|Other|available",
                                      "Alpha B|a|available"}));
  const json& rows = a.body["projects"];

  const json& b = *rowOf(rows, "p-b");
  EXPECT_EQ(b["everyone"], true);
  EXPECT_EQ(b["assigned"], true);
  EXPECT_EQ(b["manager"], false);
  EXPECT_EQ(b["members"], json::array());
  EXPECT_EQ(b["paths"], json::array());
  EXPECT_EQ(b["planning"], json({{"source", "zorvane"}}));
  EXPECT_EQ(b["lfs"], json({{"enabled", false}, {"lockable_patterns", json::array()}}));
  EXPECT_EQ(b["registry_project_id"], "reg-b");
  EXPECT_EQ(b["shared_with"], json::parse(R"([{"team_id":"t9","team_name":"Ops"}])"));
  EXPECT_EQ(b["shared"], true);
  EXPECT_EQ(b["source"], "site");
  EXPECT_EQ(b["needs_folder"], true);
  EXPECT_FALSE(b.contains("policy"));

  // The user "42" is neither a member nor the manager; a member of the team.
  const json& other = *rowOf(rows, "p-other");
  EXPECT_EQ(other["assigned"], false);
  EXPECT_EQ(other["manager"], false);
  EXPECT_EQ(other["everyone"], false);
  EXPECT_EQ(other["registry_project_id"], "p-other");
  EXPECT_EQ(other["shared"], false);

  // An owner who is neither manager nor member manages it, unassigned.
  const json& qa = *rowOf(rows, "q-a");
  EXPECT_EQ(qa["team_id"], "t2");
  EXPECT_EQ(qa["manager"], true);
  EXPECT_EQ(qa["assigned"], false);

  EXPECT_EQ((*rowOf(rows, "p-share"))["needs_folder"], false);
  EXPECT_EQ((*rowOf(rows, "p-gone"))["needs_folder"], true);
  EXPECT_EQ(rowOf(rows, "p-plain"), nullptr);

  // The row keys in their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.ordered["projects"][0].items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"team_id",    "team_name",   "project_id",
                                            "name",       "initials",    "colour",
                                            "assigned",   "manager",     "manager_user_id",
                                            "members",    "everyone",    "repository",
                                            "planning",   "slack",       "registry_project_id",
                                            "shared",     "shared_with", "lfs",
                                            "paths",      "source",      "state",
                                            "path_local", "needs_folder"}));
}

TEST(AssignedList, CacheLivesAMinuteAndFollowsLocalFolders) {
  JoinWorld w;
  const std::string root = w.tmp("proj");
  fs::create_directories(root);
  auto teams = [&](std::vector<TeamProject> ps) {
    setTeamsFromMine({teamOf("t1", "Alpha", "member", std::move(ps))}, {});
  };
  teams({withRegistry("p1", {{"name", "One"}})});
  ASSERT_EQ(w.assigned().body["projects"].size(), 1u);

  // A project added to the records is not seen from the cache...
  teams({withRegistry("p1", {{"name", "One"}}), withRegistry("p2", {{"name", "Two"}})});
  ASSERT_EQ(w.assigned().body["projects"].size(), 1u);
  // ...but a folder set meanwhile shows at once.
  setTeamProjectPath("p1", root);
  json cached = w.assigned().body["projects"];
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["state"], "joined");
  EXPECT_EQ(cached[0]["path_local"], root);

  // refresh=1 collects again, and so does a read after 60 s.
  EXPECT_EQ(w.assigned(true).body["projects"].size(), 2u);
  teams({withRegistry("p1", {{"name", "One"}})});
  w.env.advance(59s);
  EXPECT_EQ(w.assigned().body["projects"].size(), 2u);
  w.env.advance(2s);
  EXPECT_EQ(w.assigned().body["projects"].size(), 1u);
  // A dropped cache collects on the next read.
  teams({withRegistry("p1", {{"name", "One"}}), withRegistry("p2", {{"name", "Two"}})});
  p43Invalidate();
  EXPECT_EQ(w.assigned().body["projects"].size(), 2u);

  // Routes of other spellings are not this one.
  EXPECT_EQ(w.serve("GET", "/api/teams/assigned/").status, 404);
  EXPECT_EQ(w.serve("POST", "/api/teams/assigned").status, 404);
}

TEST(AssignedList, ManagerTestAndThePolicyReaderUseTheCache) {
  JoinWorld w;
  const std::string root = w.tmp("proj");
  fs::create_directories(root);
  setTeamsFromMine(
      {teamOf("t1", "Alpha", "member",
              {withRegistry(
                   "p1",
                   {{"manager_user_id", "42"},
                    {"policy", {{"protected_paths", {"secret/**"}}, {"review_required", "write"}}}},
                   root),
               withRegistry("p2", {{"manager_user_id", "7"}})})},
      {});
  // Nothing cached: no manager and no team policy yet.
  EXPECT_FALSE(p43IsProjectManager("t1", "p1"));
  EXPECT_FALSE(writes::teamPolicyFor(root));

  testing::JoinAnswer a = w.assigned();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ((*rowOf(a.body["projects"], "p1"))["policy"]["protected_paths"], json({"secret/**"}));
  EXPECT_TRUE(p43IsProjectManager("t1", "p1"));
  EXPECT_FALSE(p43IsProjectManager("t1", "p2"));
  EXPECT_FALSE(p43IsProjectManager("t9", "p1"));
  std::optional<projects::Policy45> pol = writes::teamPolicyFor(root);
  ASSERT_TRUE(pol);
  EXPECT_EQ(pol->ProtectedPaths, std::vector<std::string>{"secret/**"});
  EXPECT_EQ(pol->ReviewRequired, "write");
  // The write policy of the joined project refuses its protected path.
  EXPECT_FALSE(writes::policyDeniedReason(root, "secret/key.txt").empty());
  EXPECT_TRUE(writes::policyDeniedReason(root, "src/main.cpp").empty());

  // Without a user id nobody is the manager; a dropped cache knows nobody.
  AssignedSources none;
  none.userID = [] { return std::string(); };
  setAssignedSources(none);
  EXPECT_FALSE(p43IsProjectManager("t1", "p1"));
  setAssignedSources({});
  p43Invalidate();
  EXPECT_FALSE(p43IsProjectManager("t1", "p1"));
  // The policy stays in force until a collection replaces the rows.
  EXPECT_TRUE(writes::teamPolicyFor(root));
}

// Teams "h1" and "h2" on one company hub, "h3" on another; "s1" on the
// default service.
class HubAssigned : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    ASSERT_TRUE(stub.start(w.tmp("hub")));
    testing::HubAPIStub::servers(json::array(
        {{{"team_id", "h1"}, {"mode", "hub"}, {"web_url", stub.web()}, {"hub_id", "hubA"}},
         {{"team_id", "h2"}, {"mode", "hub"}, {"web_url", stub.web()}, {"hub_id", "hubA"}},
         {{"team_id", "s1"}, {"mode", "hub"}, {"hub_id", "hubNoWeb"}}}));
    HubCallSources s;
    s.token = [](bool, const TeamServerConf&) { return "tok"; };
    setHubCallSources(std::move(s));
    setTeamsFromMine({teamOf("h1", "Hub one"), teamOf("s1", "Site"), teamOf("h2", "Hub two")}, {});
    w.env.projects();
  }
  void TearDown() override { setHubCallSources({}); }

  JoinWorld w;
  testing::HubAPIStub stub;
};

TEST_F(HubAssigned, OneRequestPerHubAndErrorRowsPerTeam) {
  stub.answers(
      {{{"status", 200},
        {"body", json({{"projects",
                        {{{"team_id", "h2"},
                          {"project_id", "x1"},
                          {"name", "Game"},
                          {"assigned", true},
                          {"manager", false},
                          {"everyone", false},
                          {"repository", {{"provider", "hub-git"}}}},
                         {{"team_id", "elsewhere"}, {"project_id", "x2"}, {"name", "No"}}}}})
                     .dump()}}});
  testing::JoinAnswer a = w.assigned();
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["projects"].size(), 1u) << a.body.dump();
  const json& r = a.body["projects"][0];
  EXPECT_EQ(r["source"], "hub");
  EXPECT_EQ(r["assigned"], true);
  EXPECT_EQ(r["everyone"], false);  // as the hub sent it
  EXPECT_EQ(r["state"], "to_clone");
  std::vector<json> asked = stub.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["method"], "GET");
  EXPECT_EQ(asked[0]["path"], "/api/me/projects");

  const struct {
    json answer;
    std::string message;
  } failures[] = {
      {{{"status", 404}, {"body", ""}},
       "this company hub is older than Zorvane 4.3: ask your admin to update it"},
      {{{"status", 200}, {"body", "[1,2]"}}, "the hub's answer is not valid"},
      {{{"status", 200}, {"body", R"({"projects":[{"name":5}]})"}},
       "the hub's answer is not valid"},
      {{{"status", 500}, {"body", R"({"message":"down for maintenance"})"}},
       "down for maintenance"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.answer.dump());
    stub.answers(json::array({f.answer}));
    a = w.assigned(true);
    EXPECT_EQ(a.body["projects"], json::array());
    EXPECT_EQ(a.body["errors"],
              json::parse(json::array({{{"team_id", "h1"}, {"message", f.message}},
                                       {{"team_id", "h2"}, {"message", f.message}}})
                              .dump()));
    EXPECT_EQ(stub.asked().size(), 1u);
  }
}

}  // namespace
}  // namespace zv::teamrt
