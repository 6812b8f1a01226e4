#include "teamrt/servers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/account.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/statedir.h"
#include "base/testing/account.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "teamrt/install.h"
#include "teamrt/rtlink.h"
#include "teamrt/testing/env.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"
#include "web/router.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::TeamEnv;
using testing::teamOf;
namespace pt = peerwire::testing;

void writeServers(const json& records) {
  pt::writeText(stateDir() + "/team_servers.json", records.dump());
}

json hubRecord(const std::string& team, const std::string& hub, const std::string& web,
               const std::string& key = std::string(64, 'a')) {
  return {{"team_id", team},         {"mode", "hub"},     {"web_url", web},
          {"nats_url", "tls://h:1"}, {"hub_id", hub},     {"name", "Hub " + hub},
          {"org_id", "o1"},          {"public_key", key}, {"saved_at", "2025-03-01"}};
}

// An unsigned realtime token whose payload names the user and teams.
std::string rtTok(const std::string& user, const json& teams, int64_t exp = 0) {
  json p = {{"user_id", user}, {"teams", teams}};
  if (exp > 0) p["exp"] = exp;
  return base64Encode(p.dump()) + ".sig";
}

TEST(TeamServers, FileRulesAndServerKeys) {
  TeamEnv env;
  writeServers(json::array({hubRecord("t1", "h-old", "https://a.example"),
                            hubRecord("t1", "h1", "https://b.example"),
                            {{"team_id", "t2"}, {"mode", "default"}, {"hub_id", "h2"}},
                            {{"team_id", ""}, {"mode", "hub"}, {"hub_id", "h3"}},
                            hubRecord("t4", "h1", "https://c.example")}));
  std::optional<TeamServerConf> t1 = teamServerOf("t1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->hub_id, "h1");  // the later record of a team wins
  EXPECT_EQ(t1->web_url, "https://b.example");
  EXPECT_FALSE(teamServerOf("t2"));  // not a hub record
  EXPECT_FALSE(teamServerOf(""));
  EXPECT_EQ(rtServerKeyOf("t1"), "h1");
  EXPECT_EQ(rtServerKeyOf("t2"), "zorvane");
  EXPECT_EQ(rtServerKeyOf("nope"), "zorvane");
  // Of two records naming one hub, the last.
  ASSERT_TRUE(hubConfFor("h1"));
  EXPECT_EQ(hubConfFor("h1")->web_url, "https://c.example");
  EXPECT_FALSE(hubConfFor("h3"));
  // The file is read once per run.
  writeServers(json::array());
  EXPECT_TRUE(teamServerOf("t1"));
  // A team without a record: the forced refreshes do nothing.
  EXPECT_FALSE(hubRefreshNowFor("t2"));
  hubForceTokenRefresh("t2");
  EXPECT_FALSE(hubRuntimeOf("zorvane"));
}

TEST(TeamServers, MalformedFileGivesAnEmptyTable) {
  TeamEnv env;
  for (const std::string text : {"{", "{\"team_id\": \"t1\"}", "[1, 2]", "[{\"team_id\": 5}]"}) {
    auto run = projects::testing::laterRun(env.projects());  // the file is read once per run
    pt::writeText(stateDir() + "/team_servers.json", text);
    EXPECT_FALSE(teamServerOf("t1")) << text;
    EXPECT_EQ(rtServerKeyOf("t1"), "zorvane") << text;
  }
}

TEST(TeamServers, NormalizeHubWebURL) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"hub.example.com", "https://hub.example.com", ""},
      {"  https://Hub.example.com/ ", "https://Hub.example.com", ""},
      {"https://hub.example.com:8443", "https://hub.example.com:8443", ""},
      {"", "", "enter the server address your admin gave you, e.g. hub.example.com"},
      {"https://hub.example.com/api", "",
       "the address must be a host name, like hub.example.com or https://hub.example.com"},
      {"https://hub.example.com/?x=1", "",
       "the address must be a host name, like hub.example.com or https://hub.example.com"},
      {"https://ann@hub.example.com", "",
       "the address must be a host name, like hub.example.com or https://hub.example.com"},
      {"http://hub.example.com", "", "the address must use https://"},
  };
  for (const Case& c : cases) {
    Result<HubWebURL> r = normalizeHubWebURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.isOk()) << c.in << ": " << r.status().message();
      EXPECT_EQ(r->text, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.isOk()) << c.in;
      EXPECT_EQ(r.status().message(), c.error) << c.in;
    }
  }
}

// The account service's member-connect (tests/account/stub.py) and a hub's
// identity page (testing/hub_stub.py, HTTPS from a test authority).
class HubPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-ins";
    ASSERT_TRUE(account.running());
    setAccountBaseURL(account.url());
    ServiceTarget t;
    t.baseURL = account.url();
    t.publicKeyHex = account.publicKey();
    team::setTeamServiceTarget(t);
    setAccountUserID("42");
    setAccountToken("acct-secret");
  }
  // The hub's answer to member-connect for team `team`: a signed record.
  void connectAnswer(json rec, const std::string& token = "hub-token") {
    json full = {
        {"typ", "hub_record"}, {"v", 1},          {"hub_id", "h1"},    {"public_key", key},
        {"team_id", "t1"},     {"user_id", "42"}, {"public_url", web}, {"status", "active"}};
    for (auto& [k, v] : rec.items())
      full[k] = v;
    account.route(
        "POST /hub/member-connect",
        {{"payload",
          {{"ok", true}, {"record_b64", base64Encode(full.dump())}, {"rt_token", token}}}});
  }
  bool startIdentity() {
    std::filesystem::create_directories(env.projects().tmp().sub("ca"));
    std::filesystem::create_directories(env.projects().tmp().sub("hub"));
    if (!ca.make(env.projects().tmp().sub("ca"))) return false;
    trust.emplace("SSL_CERT_FILE", ca.caCert);
    hubDir = env.projects().tmp().sub("hub");
    if (!hub.start({"python3", std::string(ZV_SOURCE_DIR) + "/src/teamrt/testing/hub_stub.py",
                    hubDir, ca.cert, ca.key, seed},
                   hubDir + "/stub.out"))
      return false;
    return zv::testing::pollUntil(
        [&] {
          std::string p = pt::readAll(hubDir + "/port");
          if (p.empty()) return false;
          web = "https://localhost:" + p;
          return true;
        },
        40s, 20ms);
  }
  void identity(const json& conf) { pt::writeText(hubDir + "/identity.json", conf.dump()); }

  TeamEnv env;
  entry::accounttest::AccountStub account;
  pt::TestCA ca;
  pt::Child hub;
  std::optional<zv::testing::ScopedEnv> trust;
  std::string hubDir;
  // The hub's Ed25519 key: seed and public half.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string web = "https://hub.example.com";
};

TEST_F(HubPeers, MemberConnectAnswers) {
  const TeamServerConf rec = [&] {
    TeamServerConf r;
    r.team_id = "t1";
    r.hub_id = "h1";
    r.web_url = web;
    r.public_key = key;
    return r;
  }();
  HubSignedRecord got;
  // Accepted, also with the address in other letter case.
  connectAnswer({{"public_url", "https://HUB.example.com"}});
  Result<std::string> tok = hubMemberConnect("t1", web, &got);
  ASSERT_TRUE(tok.isOk()) << tok.status().message();
  EXPECT_EQ(*tok, "hub-token");
  EXPECT_EQ(got.status, "active");
  std::vector<json> asked = account.received("POST", "/hub/member-connect");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"].get<std::string>(),
            json({{"public_url", web}, {"team_id", "t1"}}).dump());
  EXPECT_EQ(asked[0]["headers"]["X-User-ID"], "42");
  EXPECT_EQ(asked[0]["headers"]["X-Nonce"].get<std::string>().size(), 32u);
  EXPECT_FALSE(asked[0]["headers"]["X-Hardware-Id"].get<std::string>().empty());

  struct Case {
    json route;
    std::string error;
  } cases[] = {
      {{{"payload",
         {{"ok", true},
          {"record_b64",
           base64Encode(
               json({{"typ", "hub_record"}, {"team_id", "t2"}, {"public_url", web}}).dump())},
          {"rt_token", "x"}}}},
       "the hub record does not match this request"},
      {{{"payload",
         {{"ok", true},
          {"record_b64", base64Encode(json({{"typ", "hub_record"},
                                            {"team_id", "t1"},
                                            {"user_id", "43"},
                                            {"public_url", web}})
                                          .dump())}}}},
       "the hub record does not match this request"},
      {{{"payload", {{"ok", true}, {"record_b64", "%%%"}}}}, "malformed hub record"},
      {{{"payload", {{"ok", false}, {"error", "not a member of that team"}}}},
       "not a member of that team"},
      {{{"status", 403}, {"raw", json({{"error", "hub suspended"}}).dump()}}, "hub suspended"},
      {{{"badsig", true}, {"payload", {{"ok", true}}}}, "the site's answer does not verify: "},
  };
  for (const Case& c : cases) {
    account.route("POST /hub/member-connect", c.route);
    Result<std::string> r = hubMemberConnect("t1", web, nullptr);
    ASSERT_FALSE(r.isOk()) << c.route.dump();
    EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error) << c.route.dump();
  }
  // The refresh keeps the error, and a record of another key clears the token.
  connectAnswer({});
  ASSERT_TRUE(hubRefreshToken(rec));
  EXPECT_EQ(hubTokenInHand("h1"), "hub-token");
  connectAnswer({{"public_key", std::string(64, 'b')}});
  EXPECT_FALSE(hubRefreshToken(rec));
  EXPECT_EQ(hubTokenInHand("h1"), "");
  EXPECT_EQ(hubRuntimeOf("h1")->lastErr,
            "the server registered at " + web +
                " is no longer the one you saved (hub or key changed) — open Team settings → "
                "Server and save it again");
}

TEST_F(HubPeers, TokenRefreshDueOnTheTeamClock) {
  writeServers(json::array({hubRecord("t1", "h1", web, key), hubRecord("t9", "h9", web, key)}));
  const TeamServerConf rec = *teamServerOf("t1");
  const json hubTeams = json::array({{{"team_id", "t1"}, {"role", "member"}, {"projects", {"p1"}}},
                                     {{"team_id", "t9"}, {"role", "member"}, {"projects", {"q"}}}});
  EXPECT_TRUE(hubTokenRefreshDue("h1"));  // no state yet
  // A refresh that fails: no token, but not asked again within 20 s.
  account.route("POST /hub/member-connect", {{"status", 500}, {"raw", "{}"}});
  EXPECT_FALSE(hubRefreshToken(rec));
  env.advance(10s);
  EXPECT_FALSE(hubTokenRefreshDue("h1"));
  env.advance(15s);
  EXPECT_TRUE(hubTokenRefreshDue("h1"));
  // A token for 14 minutes.
  connectAnswer({}, rtTok("42", hubTeams));
  ASSERT_TRUE(hubRefreshToken(rec));
  env.advance(30s);
  setRTToken(rtTok("42", json::array({{{"team_id", "t1"}, {"role", "member"}, {"projects", {"p1"}}},
                                      {{"team_id", "t5"}, {"role", "owner"}}})));
  EXPECT_FALSE(hubTokenRefreshDue("h1"));  // 13.5 min left, equal claims
  // The account's token grants another project of t1: behind.
  setRTToken(rtTok(
      "42", json::array({{{"team_id", "t1"}, {"role", "member"}, {"projects", {"p2", "p1"}}}})));
  EXPECT_TRUE(hubTokenRefreshDue("h1"));
  // Teams of another server and teams the account's token does not name
  // are left out.
  EXPECT_FALSE(hubClaimsBehind("h1", rtTok("42", hubTeams),
                               rtTok("42", json::array({{{"team_id", "t9"}, {"role", "owner"}}}))));
  EXPECT_FALSE(hubClaimsBehind("h1", "nope", rtTok("42", hubTeams)));
  setRTToken(rtTok("42", hubTeams));
  env.advance(9min);  // 4.5 min left
  EXPECT_TRUE(hubTokenRefreshDue("h1"));
  EXPECT_EQ(hubTokenInHand("h1"), rtTok("42", hubTeams));
  env.advance(5min);  // past 14 min
  EXPECT_EQ(hubTokenInHand("h1"), "");
  // A forced refresh makes the token used up.
  connectAnswer({}, rtTok("42", hubTeams));
  ASSERT_TRUE(hubRefreshToken(rec));
  EXPECT_FALSE(hubTokenRefreshDue("h1"));
  hubForceTokenRefresh("t1");
  EXPECT_TRUE(hubTokenRefreshDue("h1"));
}

TEST_F(HubPeers, ServerRouteForDefaultHubAndUnknownTeams) {
  ASSERT_TRUE(startIdentity());
  writeServers(json::array({hubRecord("t2", "h1", web, key)}));
  setTeamsFromMine({teamOf("t1", "One"), teamOf("t2", "Two")}, {});
  ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
  ASSERT_TRUE(vcs::installTeamRoutes().isOk());
  web::setDashboardPort("8766");
  web::TestResponse sw;
  ASSERT_TRUE(web::setWebSession(sw));
  std::string c = sw.header("Set-Cookie");
  const std::string cookie = c.substr(0, c.find(';'));
  auto get = [&](const std::string& team, bool session = true) {
    web::Request r = web::Request::make("GET", "/api/teams/server?team_id=" + team);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (session) r.headers.emplace("Cookie", cookie);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return std::make_pair(w.status(), json::parse(w.body, nullptr, false));
  };
  auto [st, body] = get("t1");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body, json({{"ok", true},
                        {"team_id", "t1"},
                        {"mode", "default"},
                        {"outbox_pending", 0},
                        {"connected", false}}));
  EXPECT_EQ(get("nope").first, 404);
  EXPECT_EQ(get("nope").second, json({{"error", "unknown team"}}));
  EXPECT_EQ(get("t1", false).first, 401);

  // A hub team: its record, and the live identity check.
  identity({{"hub_id", "h1"}, {"web_url", web}, {"moved_to", "https://new.example"}});
  auto [hs, hub1] = get("t2");
  EXPECT_EQ(hs, 200);
  EXPECT_EQ(hub1["mode"], "hub");
  EXPECT_EQ(hub1["server"]["hub_id"], "h1");
  EXPECT_EQ(hub1["server"]["web_url"], web);
  EXPECT_EQ(hub1["status"], "moved");
  EXPECT_EQ(hub1["moved_to"], "https://new.example");
  EXPECT_EQ(hub1["identity"], "moved");
  // A bad signature, another hub id or an error status change nothing.
  for (const json& conf :
       {json{{"hub_id", "h1"},
             {"web_url", web},
             {"moved_to", "https://new.example"},
             {"badsig", true}},
        json{{"hub_id", "h2"}, {"web_url", web}, {"moved_to", "https://new.example"}},
        json{{"status", 500}}}) {
    identity(conf);
    json hub2 = get("t2").second;
    EXPECT_FALSE(hub2.contains("status")) << conf.dump();
    EXPECT_FALSE(hub2.contains("moved_to")) << conf.dump();
    EXPECT_EQ(hub2["identity"], "failed") << conf.dump();
    EXPECT_FALSE(hub2["identity_error"].get<std::string>().empty());
  }
  // With a token state: its status, moved-to and last error.
  account.route("POST /hub/member-connect", {{"status", 403}, {"raw", "{\"error\": \"no seat\"}"}});
  EXPECT_FALSE(hubRefreshToken(*teamServerOf("t2")));
  identity({{"hub_id", "h1"}, {"web_url", web}, {"moved_to", ""}});
  json hub3 = get("t2").second;
  EXPECT_EQ(hub3["last_error"], "no seat");
  EXPECT_EQ(hub3["identity"], "verified");
  EXPECT_FALSE(hub3["token_held"].get<bool>());
  EXPECT_EQ(hub3["token_expires_at"], "");
  EXPECT_EQ(hub3["status"], "");
  EXPECT_FALSE(hub3["connected"].get<bool>());
  EXPECT_EQ(hub3["server"].size(), 11u);
  connectAnswer({{"team_id", "t2"}, {"status", "active"}});
  ASSERT_TRUE(hubRefreshToken(*teamServerOf("t2")));
  json hub4 = get("t2").second;
  EXPECT_TRUE(hub4["token_held"].get<bool>());
  EXPECT_EQ(hub4["token_expires_at"], formatRFC3339UTC(env.now() + 14min));
  EXPECT_EQ(hub4["status"], "active");
  EXPECT_EQ(hub4["last_error"], "");
  Result<std::string> moved = hubLiveMovedTo(*teamServerOf("t2"));
  ASSERT_TRUE(moved.isOk()) << moved.status().message();
  EXPECT_EQ(*moved, "");
  identity({{"status", 404}});
  EXPECT_EQ(hubLiveMovedTo(*teamServerOf("t2")).status().message(), "HTTP 404");
  web::clearRoute("routeTeams");
  web::setDashboardPort("");
}

}  // namespace
}  // namespace zv::teamrt
