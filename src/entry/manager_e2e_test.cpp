// The Manager over curl with a dashboard session: two daemons of the
// test-only program paired with one stand-in cloud (nats-server on a free
// loopback port, the node stand-in with its team log), the owner signed in
// on A (account 5) and a member on B (account 6), one team project mapped on
// both. The team runs on a company hub (testing/hub_stub.py over HTTPS from
// the cloud's test authority, named in each machine's team servers file);
// the hub token comes from the account service stand-in's member-connect.
// A answers the summary and the connections through the hub, saves the
// planning source as the hub's connector mapping and publishes it to the
// team log; B answers the admins' refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/hash.h"
#include "entry/testing/accountstub.h"
#include "pfteam/testing/twodaemons.h"
#include "team/events.h"
#include "team/hierarchy.h"

namespace zv::entry {
namespace {

using nlohmann::json;
namespace dt = daemontest;
namespace pt = peerwire::testing;
using pfteam::testing::Side;
using pfteam::testing::TwoDaemons;
using namespace std::chrono_literals;

const std::string kTeamKey(32, 'k');
// The hub stand-in's Ed25519 key (seed, public half).
const std::string kHubSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kHubKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class ManagerOverCurl : public TwoDaemons {
 protected:
  void SetUp() override {
    TwoDaemons::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(account.running()) << "the account service stand-in did not start";
    hubDir = env.tmp().sub("hub");
    std::filesystem::create_directories(hubDir);
    ASSERT_TRUE(
        hub.start({"python3", std::string(ZV_SOURCE_DIR) + "/src/teamrt/testing/hub_stub.py",
                   hubDir, ca.cert, ca.key, kHubSeed},
                  hubDir + "/stub.out"));
    ASSERT_TRUE(dt::pollUntil([&] { return !pt::readAll(hubDir + "/port").empty(); }, 40s));
    web = "https://localhost:" + pt::readAll(hubDir + "/port");
    hubRoutes();
    // The record names the user the request names ("X-User-ID": a paired
    // device's machine carries no account user id of the account service).
    const json record = {
        {"typ", "hub_record"}, {"v", 1},         {"hub_id", "h1"},    {"public_key", kHubKey},
        {"team_id", "t"},      {"user_id", "0"}, {"public_url", web}, {"status", "active"}};
    account.route(
        "POST /hub/member-connect",
        {{"payload",
          {{"ok", true}, {"record_b64", base64Encode(record.dump())}, {"rt_token", "hub-tok"}}}});

    prepare(a, "d-a", 5);
    prepare(b, "d-b", 6);
    for (Side* s : {&a, &b}) {
      s->m->setProgram(ZV_TEST_PROGRAM);
      s->m->addEnv("ZVTEST_SERVICE_URL", account.url());
      pt::writeText(s->m->stateDir() + "/team_servers.json",
                    json::array({{{"team_id", "t"},
                                  {"mode", "hub"},
                                  {"web_url", web},
                                  {"nats_url", "tls://localhost:1"},
                                  {"hub_id", "h1"},
                                  {"name", "Acme hub"},
                                  {"public_key", kHubKey},
                                  {"fingerprint", "d75a:9801"}}})
                        .dump());
    }
    holdKey(a, "t", 1, kTeamKey);
    holdKey(b, "t", 1, kTeamKey);
    answers(teamList());
    startBothLocking(a, b);
    if (HasFatalFailure()) return;
    cookieA = dt::signInCookie(a.m->stateDir(), a.base());
    cookieB = dt::signInCookie(b.m->stateDir(), b.base());
    ASSERT_FALSE(cookieA.empty());
    ASSERT_FALSE(cookieB.empty());
  }

  // Account 5 owns team "t" (project "p-t"), account 6 is its member.
  static json teamList() {
    const json checks = json::array({{{"v", 1}, {"check", team::keyVerifier(kTeamKey)}}});
    auto list = [&](const std::string& role) {
      return json{{"ok", true},
                  {"error", ""},
                  {"teams", json::array({{{"team_id", "t"},
                                          {"name", "Acme team"},
                                          {"project_id", "p-t"},
                                          {"role", role},
                                          {"key_version", 1},
                                          {"share_mode", "push"},
                                          {"key_checks", checks}}})}};
    };
    return {{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
            {"team_list:5", list("owner")},
            {"team_list:6", list("member")}};
  }
  // The hub keeps the connector mapping it is given.
  void hubRoutes() {
    auto answer = [](const json& v) { return json{{"status", 200}, {"body", v.dump()}}; };
    pt::writeText(hubDir + "/routes.json",
                  json{{"GET /api/teams/t/providers",
                        answer({{"providers",
                                 {{{"id", "jira-1"}, {"type", "jira"}, {"label", "Acme Jira"}},
                                  {{"id", "gh"}, {"type", "github"}, {"label", ""}}}}})},
                       {"GET /api/teams/t/projects/p-t/connectors",
                        answer({{"planning_source", "zorvane"}, {"status", {{"state", "idle"}}}})},
                       {"PUT /api/teams/t/projects/p-t/connectors", {{"keep", true}}},
                       {"GET /api/teams/t/providers/gh/repositories",
                        answer({{"repositories", {{{"id", "r1"}, {"name", "acme/shop"}}}}})}}
                      .dump());
  }
  std::vector<json> hubAsked() const {
    std::vector<json> out;
    std::istringstream in(pt::readAll(hubDir + "/api.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  dt::CurlAnswer call(const Side& s, const std::string& cookie, const std::string& method,
                      const std::string& sub, const std::string& body = "") {
    std::vector<std::string> h = {cookie};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return dt::curlRequest(method, s.base() + "/api/project/p1/manager" + sub, body, h);
  }
  // The payloads of A's "manager_settings" events in the team log, opened
  // with the team key.
  std::vector<json> settingsEvents() const {
    std::vector<json> out;
    for (const json& ev : requests("zv.42.d-a", "team_event")) {
      Result<std::string> blob = base64Decode(ev["blob"].get<std::string>());
      if (!blob) continue;
      team::OpenedTeamEvent o = team::openTeamEvent(ev["team_id"], ev["project_id"], kTeamKey,
                                                    ev["key_version"], "5", *blob);
      if (o.opened && o.error.isOk() && o.event.kind == "manager_settings")
        out.push_back(json::parse(o.event.payload));
    }
    return out;
  }

  accounttest::AccountStub account{true};
  pt::Child hub;
  std::string hubDir, web, cookieA, cookieB;
  Side a, b;
};

TEST_F(ManagerOverCurl, SummaryConnectionsAndAPublishedPlanningSource) {
  // The owner's summary: the team on its hub, the built-in task list.
  dt::CurlAnswer s = call(a, cookieA, "GET", "");
  ASSERT_EQ(s.status, 200) << s.body << a.d->err();
  json sum = json::parse(s.body);
  EXPECT_EQ(sum["team_id"], "t");
  EXPECT_EQ(sum["project_id"], "p-t");
  EXPECT_EQ(sum["role"], "owner");
  EXPECT_EQ(sum["admin"], true);
  EXPECT_EQ(sum["on_hub"], true);
  EXPECT_EQ(sum["planning_source"], "zorvane");
  EXPECT_EQ(sum["task_source"], "zorvane");

  // The member: the admins' refusal, on the summary and the connections.
  for (const std::string& sub : {"", "/connections"}) {
    dt::CurlAnswer r = call(b, cookieB, "GET", sub);
    EXPECT_EQ(r.status, 403) << sub << ": " << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", ""), "manager_admin_only") << r.body;
    EXPECT_EQ(j.value("message", ""), "The Manager is for the team owner and admins.") << r.body;
  }

  // The connections overview through the hub, with the member-connect token.
  dt::CurlAnswer o = call(a, cookieA, "GET", "/connections");
  ASSERT_EQ(o.status, 200) << o.body;
  json ov = json::parse(o.body);
  ASSERT_FALSE(ov.contains("hub_error")) << o.body << json(account.received()).dump();
  EXPECT_EQ(ov["hub"], json({{"name", "Acme hub"}, {"url", web}}));
  EXPECT_EQ(ov["providers"][1], json({{"id", "gh"}, {"type", "github"}, {"name", "gh"}}));
  EXPECT_EQ(ov["status"], json({{"state", "idle"}}));
  EXPECT_EQ(account.received("POST", "/hub/member-connect").size(), 1u);
  for (const json& q : hubAsked())
    EXPECT_EQ(q["auth"], "Bearer hub-tok") << q.dump();

  // The repositories picker.
  dt::CurlAnswer p = call(a, cookieA, "GET", "/connections/providers/gh/repos");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(json::parse(p.body)["items"], json::parse(R"([{"key":"r1","name":"acme/shop"}])"));

  // A mapping that carries a secret never reaches the hub.
  const size_t before = hubAsked().size();
  dt::CurlAnswer bad = call(a, cookieA, "PUT", "/connections/mapping",
                            R"({"planning_source":"tracker","api_token":"x"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(hubAsked().size(), before);

  // The planning source: saved on the hub, stored, published to the team log once.
  ASSERT_TRUE(settingsEvents().empty());
  const std::string mapping =
      R"({"planning_source":"tracker","tracker":{"provider_id":"jira-1","provider_type":"Jira"}})";
  dt::CurlAnswer m = call(a, cookieA, "PUT", "/connections/mapping", mapping);
  ASSERT_EQ(m.status, 200) << m.body;
  json mj = json::parse(m.body);
  EXPECT_EQ(mj["planning_source"], "jira");
  EXPECT_EQ(mj["mapping"], json::parse(mapping));
  EXPECT_EQ(mj.value("shared", false), true) << m.body;
  const json put = hubAsked().back();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/api/teams/t/projects/p-t/connectors");
  EXPECT_EQ(put["body"], mapping);
  // Opened with the team key: one "manager_settings" among the events.
  std::vector<json> sent;
  ASSERT_TRUE(dt::pollUntil([&] { return (sent = settingsEvents()).size() == 1; }, 30s))
      << m.body << cloudLog();
  EXPECT_EQ(sent[0]["planning"], "jira") << sent[0].dump();
  EXPECT_FALSE(sent[0].contains("channel")) << sent[0].dump();
  EXPECT_TRUE(sent[0].contains("updated_at")) << sent[0].dump();
  EXPECT_EQ(json::parse(call(a, cookieA, "GET", "").body)["planning_source"], "jira");

  // The same mapping again changes nothing: no publish outcome, no event.
  dt::CurlAnswer again = call(a, cookieA, "PUT", "/connections/mapping", mapping);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(json::parse(again.body).contains("shared")) << again.body;
  // The overview follows the hub's kept mapping and leaves the source alone.
  dt::CurlAnswer o2 = call(a, cookieA, "GET", "/connections");
  EXPECT_EQ(json::parse(o2.body)["planning_source"], "jira") << o2.body;
  EXPECT_EQ(settingsEvents().size(), 1u) << cloudLog();

  // A sync with an empty body goes to the hub as {}; the hub's 404 without
  // a code is the older-hub text, passed on as 404.
  dt::CurlAnswer sync = call(a, cookieA, "POST", "/connections/sync");
  EXPECT_EQ(sync.status, 404) << sync.body;
  EXPECT_EQ(json::parse(sync.body)["message"],
            "this company hub is older than Zorvane 4.1: ask your admin to update it");
  EXPECT_EQ(hubAsked().back()["path"], "/api/teams/t/projects/p-t/connectors/sync");
  EXPECT_EQ(hubAsked().back()["body"], "{}");
}

}  // namespace
}  // namespace zv::entry
