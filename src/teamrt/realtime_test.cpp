#include "teamrt/realtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/account.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/testing/account.h"
#include "base/testing/poll.h"
#include "base/text.h"
#include "entry/testing/accountstub.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "team/apply.h"
#include "team/events.h"
#include "team/lookup.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "teamrt/install.h"
#include "teamrt/rtlink.h"
#include "teamrt/rttoken.h"
#include "teamrt/servers.h"
#include "teamrt/syncstate.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/seams.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;
using zv::testing::pollUntil;
namespace pt = peerwire::testing;

json teamGrant(const std::string& team, std::vector<std::string> projects = {},
               const std::string& role = "member") {
  return {{"team_id", team}, {"role", role}, {"projects", projects}};
}

// An unsigned realtime token: the server checks the signature, this side
// never does.
std::string rtTok(const std::string& user, const json& teams, int64_t exp = 0) {
  json p = {{"user_id", user}, {"teams", teams}};
  if (exp > 0) p["exp"] = exp;
  return base64Encode(p.dump()) + ".sig";
}

TEST(RealtimeToken, DecodeAndClaims) {
  struct Case {
    std::string token;
    bool decodes;
  } cases[] = {
      {"nodot", false},
      {"." + base64Encode(R"({"user_id":"1"})"), false},
      {"eyJ1c2VyX2lkIjoiMTIifQ.x", false},  // the padding left out
      {base64Encode(R"({"user_id":""})") + ".x", false},
      {base64Encode(R"({"user_id":"1"})").substr(0, 4) + "-_==.x", false},
      {base64Encode("[1]") + ".x", false},
      {base64Encode(R"({"user_id":"1"})") + ".x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtTokenPayload(c.token).decodes, c.decodes) << c.token;
  const std::string t =
      rtTok("42", json::array({teamGrant("t2", {"p9", "p1"}), teamGrant("t1", {}, "owner")}), 1700);
  EXPECT_EQ(rtTokenClaims(t), "42|t1/owner[];t2/member[p1,p9]");
  EXPECT_EQ(*rtTokenTeamSet(t), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(*rtTokenExp(t), fromUnixSeconds(1700));
  EXPECT_EQ(rtTokenClaims("bad"), "");
  EXPECT_FALSE(rtTokenTeamSet("bad"));
  EXPECT_FALSE(rtTokenExp(rtTok("42", json::array())));
}

TEST(RealtimeLink, PrefixDelaysAndSubjectTokens) {
  TeamEnv env;
  Result<std::string> p = NewPrefix("42");
  ASSERT_TRUE(p.isOk());
  EXPECT_TRUE(std::regex_match(*p, std::regex("_INBOX\\.42\\.[0-9a-f]{32}")));
  for (const std::string bad : {std::string(65, 'a'), std::string("a.b"), std::string("a*"),
                                std::string("a>"), std::string(""), std::string("a b")}) {
    Result<std::string> r = NewPrefix(bad);
    ASSERT_FALSE(r.isOk()) << bad;
    EXPECT_EQ(r.status().message(),
              "rtinbox: user id " + quoteQ(bad) + " cannot name a reply inbox");
  }
  EXPECT_TRUE(NewPrefix(std::string(64, 'a')).isOk());
  EXPECT_EQ(rtInboxOption("bad").status().message(),
            "the rt_token names no user: no reply inbox can be granted");
  int64_t want[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(rtReconnectDelayMs(i), want[i]) << i;
  EXPECT_EQ(rtReconnectDelayMs(-3), 2000);
  for (const std::string bad : {"", "a.b", "*", ">", "a b", "a\tb"})
    EXPECT_FALSE(rtSubjectToken(bad)) << bad;
  EXPECT_TRUE(rtSubjectToken("t-1_X"));
}

TEST(RealtimeLink, ServerKeysInUse) {
  TeamEnv env;
  pt::writeText(stateDir() + "/team_servers.json",
                json::array({{{"team_id", "t2"}, {"mode", "hub"}, {"hub_id", "h1"}},
                             {{"team_id", "t3"}, {"mode", "hub"}, {"hub_id", "h1"}},
                             {{"team_id", "t4"}, {"mode", "hub"}, {"hub_id", ""}}})
                    .dump());
  EXPECT_TRUE(rtServerKeysInUse().empty());
  setTeamsFromMine({teamOf("t2", "Two"), teamOf("t3", "Three")}, {});
  EXPECT_EQ(rtServerKeysInUse(), std::vector<std::string>{"h1"});
  // A token naming a team of the default service brings "zorvane" in.
  setRTToken(rtTok("42", json::array({teamGrant("t9")})));
  EXPECT_EQ(rtServerKeysInUse(), (std::vector<std::string>{"h1", "zorvane"}));
  // An undecodable token counts only when no record names a hub.
  setRTToken("garbage");
  EXPECT_EQ(rtServerKeysInUse(), std::vector<std::string>{"h1"});
  setTeamsFromMine({teamOf("t1", "One"), teamOf("t2", "Two"), teamOf("t4", "Four")}, {});
  EXPECT_EQ(rtServerKeysInUse(), (std::vector<std::string>{"h1", "zorvane"}));
  EXPECT_EQ(rtServerKeyOf("t4"), "zorvane");  // an empty hub id
  // Without an account no link dials and nothing is up.
  StartRealtime();
  ASSERT_EQ(rtAllLinks().size(), 2u);
  EXPECT_FALSE(rtLinkUp());
  EXPECT_FALSE(rtLinkExistsFor("t2"));
  env.idle();
}

TEST(RealtimeInbox, NoticeKinds) {
  TeamEnv env;
  ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
  const std::string r1 = env.makeRoot("p1");
  setTeamsFromMine(
      {teamOf("t1", "One", "owner", {project("p1", r1)}), teamOf("t2", "Two", "member")}, {});
  setAccountUserID("42");
  ASSERT_TRUE(projects::sdbRegistryGet(r1).isOk());
  auto notice = [](const json& j) { rtOnInboxVia(nullptr, j.dump()); };
  notice({{"id", 1}, {"kind", "invite"}, {"team_id", "t1"}});
  notice({{"id", 2}, {"kind", "member_left"}, {"team_id", "t1"}});
  notice({{"id", 3}, {"kind", "member_left"}, {"team_id", "t2"}});
  EXPECT_TRUE(teamNeedsRotation("t1"));   // this account owns it
  EXPECT_FALSE(teamNeedsRotation("t2"));  // a member does not rotate
  std::map<std::string, std::string> notes;
  for (const projects::Event& e : projects::listEvents(*projects::sdbRegistryGet(r1), {}))
    notes[e.Action] = e.Summary;
  EXPECT_EQ(notes["invite"], "team membership changed (invite)");
  EXPECT_EQ(notes["member_left"], "a member left the team");
  // A project change asks the account feed for an early refresh; without a
  // team id it only refreshes the list.
  const int kicks = accountSyncKick().sends();
  notice({{"id", 4}, {"kind", "project_added"}, {"team_id", "t1"}});
  EXPECT_EQ(accountSyncKick().sends(), kicks + 1);
  notice({{"id", 5}, {"kind", "project_removed"}});
  EXPECT_EQ(accountSyncKick().sends(), kicks + 1);
  // "removed" without a team ends no membership; "team_closed" parks the team.
  notice({{"id", 6}, {"kind", "removed"}});
  EXPECT_EQ(rtMembershipJustEnded(), "");
  notice({{"id", 7}, {"kind", "team_closed"}, {"team_id", "t2"}});
  EXPECT_EQ(rtMembershipJustEnded(), "its owner closed that team");
  EXPECT_FALSE(teamByID("t2"));
  bool parked = false;
  for (const DormantTeam& d : dormantTeams())
    if (d.team.teamID == "t2" && d.status == "closed") parked = true;
  EXPECT_TRUE(parked);
  // Kinds outside the table, and notices that do not read.
  notice({{"id", 8}, {"kind", "short"}});
  notice({{"id", "x"}, {"kind", "invite"}});
  EXPECT_TRUE(teamByID("t1"));
  env.idle();
}

// A default realtime server (nats-server with TLS from a test authority,
// user "42" allowed team t1's subjects, its inbox and its reply inboxes),
// and a member script (testing/member.js) as the other members and the
// replay service.
class RtPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nats-server", "openssl", "node", "python3"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "a peer of the realtime link";
    const std::string modules = std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules";
    if (!std::filesystem::exists(modules + "/nats"))
      ZV_SKIP_MISSING("npm nats") << "scripts/setup installs tests/npm";
    nodePath.emplace("NODE_PATH", modules);
    for (const char* d : {"ca", "nats", "hub", "member"})
      std::filesystem::create_directories(tmp(d));
    ASSERT_TRUE(ca.make(tmp("ca")));
    trust.emplace("SSL_CERT_FILE", ca.caCert);
    oldSink = setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    root1 = env.makeRoot("p1");
    root2 = env.makeRoot("p2");
    setAccountUserID("42");
    setAccountToken("acct-secret");
  }
  void TearDown() override {
    rtStopAll("test over");
    for (const RtLinkPtr& l : rtAllLinks())
      pollUntil([&] { return !l->getConn(); }, 10s);
    env.idle();
    setLogSink(oldSink);
  }
  std::string tmp(const std::string& d) { return env.projects().tmp().sub(d); }
  std::string serverConf(const std::string& users) {
    return "tls { cert_file: \"" + ca.cert + "\", key_file: \"" + ca.key +
           "\" }\ntrace: true\nauthorization { users: [\n" + users + "\n] }\n";
  }
  static std::string user42(const std::string& teams = "\"team.t1.>\"") {
    return "{ user: \"42\", password: \"acct-secret\", permissions: { publish: { allow: [" + teams +
           ", \"notify.ack.pub.42\", \"_INBOX.42.>\"] }, subscribe: { allow: [" + teams +
           ", \"user.42.inbox\", \"_INBOX.42.>\"] } } }\n";
  }
  static std::string peerUser() { return "{ user: \"peer\", password: \"peer-pw\" }\n"; }
  bool startServer(const std::string& users) {
    nats.dir = tmp("nats");
    nats.extra = serverConf(users);
    return nats.start();
  }
  std::string natsURL() const { return "tls://localhost:" + std::to_string(nats.port); }
  bool startMember() {
    const std::string d = tmp("member");
    pt::writeText(d + "/answers.json", "{}");
    if (!member.start(
            {"node", std::string(ZV_SOURCE_DIR) + "/src/teamrt/testing/member.js", natsURL(),
             ca.caCert, d + "/answers.json", d + "/log.jsonl", d + "/push.jsonl"},
            d + "/out.txt"))
      return false;
    return !member.waitFor("ready", std::chrono::seconds(40)).empty();
  }
  void answers(const json& a) { pt::writeText(tmp("member") + "/answers.json", a.dump()); }
  void push(const std::string& subject, const json& data) {
    std::ofstream(tmp("member") + "/push.jsonl", std::ios::app)
        << json({{"subject", subject}, {"data", data.dump()}}).dump() << "\n";
  }
  // What the member saw on a subject.
  std::vector<std::string> seen(const std::string& subject) {
    std::vector<std::string> out;
    std::stringstream ss(pt::readAll(tmp("member") + "/log.jsonl"));
    for (std::string line; std::getline(ss, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j["subject"] == subject) out.push_back(j["data"]);
    }
    return out;
  }
  int count(const std::string& text) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (const std::string& l : logs)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool waitCount(const std::string& text, int n, std::chrono::milliseconds bound = 20s) {
    return pollUntil([&] { return count(text) >= n; }, bound, 10ms);
  }
  std::string allLogs() {
    std::lock_guard lk(logMu);
    std::string out;
    for (const std::string& l : logs)
      out += l + "\n";
    return out;
  }
  int natsPid() {
    std::smatch m;
    std::string l = nats.log();
    return std::regex_search(l, m, std::regex("\\[([0-9]+)\\]")) ? std::stoi(m[1]) : -1;
  }
  void teamsT1(std::vector<TeamInfo> more = {}) {
    std::vector<TeamInfo> ts = {
        teamOf("t1", "One", "member", {project("p1", root1), project("p2", root2)})};
    for (TeamInfo& t : more)
      ts.push_back(std::move(t));
    setTeamsFromMine(ts, {});
  }
  RtLinkPtr link(const std::string& key = "zorvane") { return rtLinkByKey(key, false); }
  bool waitUp(const std::string& team = "t1") {
    return pollUntil([&] { return rtLinkUpFor(team); }, 20s, 10ms);
  }

  TeamEnv env;
  pt::TestCA ca;
  pt::NatsServer nats;
  pt::Child member;
  std::optional<zv::testing::ScopedEnv> trust, nodePath;
  LogSink oldSink;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::string root1, root2;
};

TEST_F(RtPeers, LifecycleAndTheServerTrace) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  teamsT1();
  const std::string tok = rtTok("42", json::array({teamGrant("t1", {"p1", "p2"})}));
  // Addresses that are not tls:// are refused at every start.
  for (const std::string bad : {"nats://localhost:1", "wss://localhost:1"}) {
    setRealtimeURL(bad);
    setRTToken(tok);
    EXPECT_EQ(count("[team] realtime URL \"" + bad + "\" is not tls:// — REFUSING to connect."), 2)
        << allLogs();
  }
  EXPECT_FALSE(rtLinkExistsFor("t1"));
  // No account: the link exists, nothing dials.
  resetAccount();
  setRealtimeURL("TLS://localhost:" + std::to_string(nats.port));
  setRTToken(tok);
  ASSERT_TRUE(link());
  EXPECT_FALSE(link()->getConn());
  EXPECT_FALSE(rtLinkUp());
  // Signed in: it dials, connects and wires.
  setAccountUserID("42");
  setAccountToken("acct-secret");
  StartRealtime();
  ASSERT_TRUE(waitUp()) << allLogs();
  EXPECT_TRUE(rtLinkUp());
  EXPECT_TRUE(rtLinkExistsFor("t1"));
  EXPECT_TRUE(team::teamTransport().onlineFor("t1"));
  EXPECT_EQ(count("[team] realtime connected TLS://localhost:"), 1) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime wiring zorvane: 5 subscription(s)", 1)) << allLogs();
  // The CONNECT: name, user, the account token as password (redacted in the
  // trace) and the realtime token.
  ASSERT_TRUE(pollUntil([&] { return nats.log().find("CONNECT {") != std::string::npos; }, 10s));
  std::smatch m;
  std::string trace = nats.log();
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("CONNECT (\\{[^\\n]*\\})\\]")));
  json connect = json::parse(m[1].str(), nullptr, false);
  EXPECT_EQ(connect["user"], "42");
  EXPECT_EQ(connect["pass"], "[REDACTED]");
  EXPECT_EQ(connect["auth_token"], tok);
  EXPECT_EQ(connect["name"], "zorvane-agent");
  EXPECT_EQ(trace.find("acct-secret"), std::string::npos);
  // Nothing changed: start does nothing.
  StartRealtime();
  EXPECT_EQ(count("[team] realtime connected"), 1);
  // A new address text for the same server: closed and dialled within one start.
  setRealtimeURL("tls://127.0.0.1:" + std::to_string(nats.port));
  EXPECT_EQ(count("the server address changed (TLS://localhost:"), 1) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime connected tls://127.0.0.1:", 1)) << allLogs();
  EXPECT_EQ(count("connection closed — will reconnect"), 0);
  // A teamless token closes the link; the "no team yet" line once.
  setRTToken(rtTok("42", json::array()));
  EXPECT_EQ(count("the rt_token no longer carries any team of this server — closing the link"), 1);
  ASSERT_TRUE(pollUntil([&] { return !link()->getConn(); }, 10s));
  // The closed link explains itself once; later starts stay silent.
  ASSERT_TRUE(
      waitCount("[team] realtime zorvane: no team yet — will connect when a team appears "
                "(the rt_token names none)",
                1));
  StartRealtime();
  StartRealtime();
  EXPECT_EQ(count("no team yet — will connect when a team appears"), 1) << allLogs();
  // An undecodable token: not teamless, the inbox step refuses it.
  setRTToken("garbage");
  ASSERT_TRUE(
      waitCount("[team] realtime zorvane not dialled: the rt_token names no user: no reply "
                "inbox can be granted — will try again at the next heartbeat",
                1))
      << allLogs();
  setRTToken(tok);
  ASSERT_TRUE(waitUp());
  // Stopped: no connection, the sync state forgotten.
  EXPECT_TRUE(teamSyncLinks().count("zorvane"));
  rtStopAll("test");
  EXPECT_FALSE(rtLinkExistsFor("t1"));
  EXPECT_FALSE(rtLinkUpFor("t1"));
  EXPECT_FALSE(teamSyncLinks().count("zorvane"));
  EXPECT_EQ(count("[team] realtime zorvane: closing the link (test)"), 1);
}

TEST_F(RtPeers, HubLinkSendsTheHubToken) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  // The hub: token authorization with the hub token the account service issues.
  entry::accounttest::AccountStub account;
  ASSERT_TRUE(account.running());
  setAccountBaseURL(account.url());
  ServiceTarget st;
  st.baseURL = account.url();
  st.publicKeyHex = account.publicKey();
  team::setTeamServiceTarget(st);
  const std::string hubTok = rtTok("42", json::array({teamGrant("t2", {"q1"})}));
  pt::NatsServer hub;
  hub.dir = tmp("hub");
  hub.extra = "tls { cert_file: \"" + ca.cert + "\", key_file: \"" + ca.key +
              "\" }\ntrace: true\nauthorization { token: \"" + hubTok + "\" }\n";
  ASSERT_TRUE(hub.start()) << hub.log();
  const std::string web = "https://hub.example.com";
  const std::string key(64, 'c');
  pt::writeText(stateDir() + "/team_servers.json",
                json::array({{{"team_id", "t2"},
                              {"mode", "hub"},
                              {"hub_id", "h1"},
                              {"web_url", web},
                              {"nats_url", "tls://localhost:" + std::to_string(hub.port)},
                              {"public_key", key}}})
                    .dump());
  json rec = {{"typ", "hub_record"}, {"hub_id", "h1"},  {"public_key", key},
              {"team_id", "t2"},     {"user_id", "42"}, {"public_url", web}};
  account.route("POST /hub/member-connect",
                {{"payload",
                  {{"ok", true}, {"record_b64", base64Encode(rec.dump())}, {"rt_token", hubTok}}}});
  const std::string q1 = env.makeRoot("q1");
  setTeamsFromMine({teamOf("t2", "Two", "member", {project("q1", q1)})}, {});
  StartRealtime();  // asks for the hub token, then dials with it
  ASSERT_TRUE(waitUp("t2")) << allLogs();
  EXPECT_EQ(rtServerKeyOf("t2"), "h1");
  ASSERT_TRUE(waitCount("[team] realtime wiring h1: 4 subscription(s)", 1)) << allLogs();
  // A hub team's project: the hub events are subscribed and caught up.
  ASSERT_TRUE(pollUntil(
      [&] { return hub.log().find("team.t2.proj.q1.hub.events.replay.42") != std::string::npos; },
      20s));
  EXPECT_NE(hub.log().find("SUB team.t2.proj.q1.hub.events"), std::string::npos);
  std::smatch m;
  std::string trace = hub.log();
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("CONNECT (\\{[^\\n]*\\})\\]")));
  json connect = json::parse(m[1].str(), nullptr, false);
  EXPECT_EQ(connect["user"], "42");
  EXPECT_EQ(connect["auth_token"], hubTok);
  EXPECT_EQ(connect["pass"], "[REDACTED]");  // the account token goes to the hub too
  EXPECT_EQ(trace.find("acct-secret"), std::string::npos);
  hub.stop();
}

TEST_F(RtPeers, WiringKeepsWhatItCanAndCatchesUp) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  ASSERT_TRUE(startMember()) << member.log();
  const std::string r3 = env.makeRoot("ab");
  teamsT1(
      {teamOf("t2", "Two", "member", {}), teamOf("t3", "Three", "member", {project("a.b", r3)})});
  // p2's feed is refused once by the client.
  RtSeams seams;
  std::atomic<int> refused{0};
  seams.subscribeFails = [&](const std::string& s) {
    return s == "team.t1.proj.p2.events.feed" && refused++ == 0;
  };
  // The restart below: redial a quarter second apart, not on the growing
  // waits of a real link (2, 4, 8, 16 s), which a slow restart runs into.
  seams.reconnectDelayMs = [](int) { return int64_t{250}; };
  setRtSeams(seams);
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", json::array({teamGrant("t1", {"p1", "p2"}), teamGrant("t3", {"a.b"})})));
  ASSERT_TRUE(waitUp()) << allLogs();
  ASSERT_TRUE(
      waitCount("[team] realtime wiring zorvane: 4 subscription(s) — 1 team(s) left unwired", 1))
      << allLogs();
  EXPECT_EQ(count("[team] cannot subscribe team.t1.proj.p2.events.feed: "), 1);
  EXPECT_EQ(count("[team] realtime zorvane: id \"a.b\" cannot name a subject — not wired"), 1);
  EXPECT_FALSE(rtLinkUpFor("t3"));  // its project cannot be carried
  EXPECT_TRUE(rtLinkUpFor("t1"));
  // The next wiring on the same connection makes only the missing one, and
  // catches its project up.
  answers({{"t1/p2", {{"events", json::array()}}}});
  wire(*link());
  ASSERT_TRUE(waitCount("[team] realtime wiring zorvane: 5 subscription(s)", 1)) << allLogs();
  EXPECT_EQ(count("cannot name a subject"), 1);  // once per id and run
  ASSERT_TRUE(pollUntil([&] { return seen("team.t1.proj.p2.events.replay.42").size() == 1; }, 20s));
  EXPECT_TRUE(seen("team.t1.proj.p1.events.replay.42").empty());
  json req = json::parse(seen("team.t1.proj.p2.events.replay.42")[0]);
  EXPECT_EQ(req["since_seq"], 0);
  EXPECT_EQ(req["limit"], 200);
  EXPECT_FALSE(req["hardware_id"].get<std::string>().empty());
  // Unchanged: nothing is logged.
  const int wirings = count("[team] realtime wiring zorvane");
  wire(*link());
  EXPECT_EQ(count("[team] realtime wiring zorvane"), wirings);
  // Presence on every project of the link's teams, wired or not.
  publishPresence(*link());
  ASSERT_TRUE(pollUntil([&] { return !seen("team.t1.proj.p2.presence.pub.42").empty(); }, 20s));
  EXPECT_EQ(json::parse(seen("team.t1.proj.p1.presence.pub.42").at(0)),
            json({{"email", teamAuthorIdentity()}, {"status", "online"}}));
  // Another member's presence marks them online.
  push("team.t1.proj.p1.presence",
       {{"user_id", "77"}, {"email", "ann@x.io"}, {"status", "online"}});
  push("team.t1.proj.p1.presence",
       {{"user_id", "78"}, {"email", "bob@x.io"}, {"status", "offline"}});
  ASSERT_TRUE(pollUntil([&] { return teamOnlineAuthors("t1").count("ann@x.io") > 0; }, 20s));
  EXPECT_TRUE(teamOnlineAuthors("t1").count("77"));
  EXPECT_FALSE(teamOnlineAuthors("t1").count("bob@x.io"));
  // An anti-entropy tick while a pass runs does nothing.
  answers({{"t1/p1", {{"events", json::array()}, {"delay_ms", 1500}}},
           {"t1/p2", {{"events", json::array()}}}});
  antiEntropy(link(), link()->getConn());
  antiEntropy(link(), link()->getConn());
  ASSERT_TRUE(pollUntil([&] { return !link()->antiEntropyBusy.load(); }, 20s));
  EXPECT_EQ(seen("team.t1.proj.p1.events.replay.42").size(), 1u);
  EXPECT_EQ(seen("team.t1.proj.p2.events.replay.42").size(), 2u);
  // A reconnect makes every subscription anew.
  nats.stop();
  ASSERT_TRUE(pollUntil([&] { return !rtLinkUpFor("t1"); }, 20s));
  EXPECT_FALSE(rtLinkUp());
  EXPECT_TRUE(rtLinkExistsFor("t1"));  // still holding its connection
  ASSERT_TRUE(nats.start()) << nats.log();
  ASSERT_TRUE(waitCount("[team] realtime reconnected", 1, 60s)) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime wiring zorvane: 5 subscription(s)", 2)) << allLogs();
  EXPECT_TRUE(waitUp());
  EXPECT_GE(teamSyncLinks()["zorvane"].attempts, 0);
}

TEST(RealtimeLink, PermissionRedialBudgetOnTheTeamClock) {
  TeamEnv env;
  RtLink l("zorvane");
  l.setConnClaims("42|t1/member[]", std::nullopt, SysTime{});
  // Four denials 11 s apart: three redials, no fourth.
  int granted = 0;
  for (int i = 0; i < 4; ++i) {
    if (takePermRedial(l)) {
      ++granted;
      donePermRedial(l);
    }
    env.advance(11s);
  }
  EXPECT_EQ(granted, 3);
  // Reconnecting with the same claims keeps the spent budget; other claims
  // start a new one.
  l.setConnClaims("42|t1/member[]", std::nullopt, SysTime{});
  EXPECT_FALSE(takePermRedial(l));
  l.setConnClaims("42|t1/member[p1]", std::nullopt, SysTime{});
  EXPECT_TRUE(takePermRedial(l));
  // One at a time, and 10 s apart.
  EXPECT_FALSE(takePermRedial(l));
  donePermRedial(l);
  env.advance(5s);
  EXPECT_FALSE(takePermRedial(l));
  env.advance(6s);
  EXPECT_TRUE(takePermRedial(l));
  donePermRedial(l);
}

TEST(RealtimeLink, RenewalWindowAndMembershipNote) {
  TeamEnv env;
  RtLink l("zorvane");
  const int64_t now = unixSeconds(env.now());
  const std::string later = rtTok("42", json::array(), now + 3600);
  EXPECT_FALSE(shouldRenewToken(l, later));  // no expiry recorded
  l.setConnClaims("c", std::nullopt, env.now() + 90s);
  EXPECT_TRUE(shouldRenewToken(l, later));
  EXPECT_FALSE(shouldRenewToken(l, rtTok("42", json::array(), now + 90)));  // the same expiry
  EXPECT_FALSE(shouldRenewToken(l, rtTok("42", json::array())));            // none in hand
  l.setConnClaims("c", std::nullopt, env.now() + 130s);
  EXPECT_FALSE(shouldRenewToken(l, later));
  // The membership-ended note lasts 120 s.
  EXPECT_EQ(rtMembershipJustEnded(), "");
  rtNoteMembershipEnded("you were removed from that team");
  env.advance(120s);
  EXPECT_EQ(rtMembershipJustEnded(), "you were removed from that team");
  env.advance(1s);
  EXPECT_EQ(rtMembershipJustEnded(), "");
}

TEST_F(RtPeers, RenewsAndRedialsForAnotherUser) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  teamsT1();
  const int64_t now = unixSeconds(env.now());
  const json grants = json::array({teamGrant("t1", {"p1", "p2"})});
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", grants, now + 90));
  ASSERT_TRUE(waitUp()) << allLogs();
  setRTToken(rtTok("42", grants, now + 3600));
  EXPECT_EQ(count("[team] realtime zorvane: the rt_token this link authenticated with expires in "
                  "less than 2m0s — reconnecting so the service grants the permissions of the "
                  "token in hand"),
            1)
      << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime connected", 2)) << allLogs();
  ASSERT_TRUE(waitUp());
  EXPECT_EQ(link()->connTokenExpiry(), fromUnixSeconds(now + 3600));
  setRTToken(rtTok("42", grants, now + 3600));  // nothing new
  EXPECT_EQ(count("reconnecting so the service grants"), 1);
  // A token for another user: a new dial with that user's reply inbox.
  setRTToken(rtTok("43", grants, now + 3600));
  EXPECT_EQ(count("[team] realtime zorvane: the rt_token is for another user — closing the link "
                  "and dialling again with that user's reply inbox"),
            1)
      << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime connected", 3)) << allLogs();
  {
    std::lock_guard lk(link()->mu);
    EXPECT_EQ(link()->inboxUID, "43");
  }
  // The handlers of the connections let go of said nothing.
  EXPECT_EQ(count("connection closed — will reconnect"), 0) << allLogs();
  EXPECT_EQ(count("reconnecting with the new rt_token"), 0) << allLogs();
}

TEST_F(RtPeers, PermissionDenialMarksTheLinkDown) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  const std::string r = env.makeRoot("r1");
  teamsT1({teamOf("t2", "Two", "member", {project("r1", r)})});
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", json::array({teamGrant("t1", {"p1", "p2"}), teamGrant("t2", {"r1"})})));
  ASSERT_TRUE(waitCount("[team] realtime PERMISSION DENIED on zorvane (", 1)) << allLogs();
  // One redial; its connection is refused again, and no second redial comes
  // within 10 s of the team clock.
  ASSERT_TRUE(waitCount("subjects refused although the token in hand names the team", 1))
      << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime connected", 2)) << allLogs();
  // The denial marks the link down, then reports it to the sync state.
  ASSERT_TRUE(pollUntil(
      [&] {
        return !rtLinkUpFor("t1") && !rtLinkUpFor("t2") && !teamSyncLinks()["zorvane"].connected;
      },
      20s));
  EXPECT_TRUE(rtLinkExistsFor("t1"));
  EXPECT_FALSE(teamSyncLinks()["zorvane"].connected);
  EXPECT_EQ(count("subjects refused although the token in hand names the team"), 1);
  EXPECT_EQ(count("connection closed — will reconnect"), 0) << allLogs();
}

TEST_F(RtPeers, RemovedNoticeThenTheServerDropsTheUser) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  ASSERT_TRUE(startMember()) << member.log();
  teamsT1();
  ASSERT_TRUE(projects::sdbRegistryGet(root1).isOk());
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", json::array({teamGrant("t1", {"p1", "p2"})})));
  ASSERT_TRUE(waitUp()) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime wiring zorvane: 5 subscription(s)", 1));
  // A notice that does not read is not acknowledged; key_rotated is, with
  // its timeline note.
  push("user.42.inbox", json("not an object"));
  push("user.42.inbox", {{"id", 7}, {"kind", "key_rotated"}, {"team_id", "t1"}});
  push("user.42.inbox", {{"id", 8}, {"kind", "something"}, {"team_id", "t1"}});
  ASSERT_TRUE(pollUntil([&] { return seen("notify.ack.pub.42").size() == 2; }, 20s));
  EXPECT_EQ(json::parse(seen("notify.ack.pub.42")[0]), json({{"id", 7}}));
  ASSERT_TRUE(waitCount("[team] inbox: unknown kind \"something\" — ignored", 1));
  projects::SessionsDBPtr sdb = *projects::sdbRegistryGet(root1);
  bool noted = false;
  for (const projects::Event& e : projects::listEvents(sdb, {}))
    if (e.Action == "key_rotated" && e.Summary == "the team key was rotated") noted = true;
  EXPECT_TRUE(noted);
  // With no account user id nothing is acknowledged.
  setAccountUserID("0");
  rtAckNotificationVia(link()->getConn()->nc, 9);
  setAccountUserID("42");
  // Removed, then the server drops this user: the quiet line, no redial.
  push("user.42.inbox", {{"id", 10}, {"kind", "removed"}, {"team_id", "t1"}});
  ASSERT_TRUE(pollUntil([&] { return seen("notify.ack.pub.42").size() == 3; }, 20s));
  EXPECT_EQ(json::parse(seen("notify.ack.pub.42")[2]), json({{"id", 10}}));
  ASSERT_TRUE(pollUntil([&] { return !teamByID("t1"); }, 20s));  // parked here
  nats.extra = serverConf(peerUser());
  ASSERT_TRUE(nats.reload()) << nats.log();
  ASSERT_TRUE(
      waitCount("[team] realtime: the link was dropped because you were removed from that "
                "team — this is expected",
                1))
      << allLogs();
  ASSERT_TRUE(pollUntil([&] { return !link()->getConn(); }, 20s)) << allLogs();
  EXPECT_EQ(count("refused this identity"), 0) << allLogs();
  EXPECT_EQ(count("[team] realtime connected"), 1);
  EXPECT_EQ(count("PERMISSION DENIED"), 0);
}

TEST_F(RtPeers, ReplayAnswersAndTheLivenessProbe) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  ASSERT_TRUE(startMember()) << member.log();
  teamsT1();
  RtSeams seams;
  seams.replayTimeoutMs = 1000;
  setRtSeams(seams);
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", json::array({teamGrant("t1", {"p1", "p2"})})));
  ASSERT_TRUE(waitUp()) << allLogs();
  struct Case {
    json answer;
    std::string error;  // "" when accepted
  } cases[] = {
      {{{"omit_ok", true}, {"events", json::array()}}, ""},
      {{{"ok", false}, {"error", "over quota"}}, "service refused the replay: over quota"},
      {{{"raw", "[1]"}}, "malformed replay answer"},
      {{{"raw", R"({"events": [{"seq": "x"}]})"}}, "malformed replay answer"},
  };
  for (const Case& c : cases) {
    answers({{"t1/p1", c.answer}});
    Result<team::PageResult> r = rtReplayPageHW("t1", "p1", 4, 200, false);
    if (c.error.empty()) {
      EXPECT_TRUE(r.isOk()) << c.answer.dump() << " " << r.status().message();
    } else {
      ASSERT_FALSE(r.isOk()) << c.answer.dump();
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  EXPECT_EQ(json::parse(seen("team.t1.proj.p1.events.replay.42").at(0)),
            json({{"limit", 200}, {"since_seq", 4}}));
  // A request error other than a time-out starts no probe.
  rtNoteRequestFailed("t1", Status::error("nats: no responders"));
  // The server stops answering: the request times out, the ping probe
  // fails, the link is dropped and comes back once the server runs again; a
  // second time-out during the probe starts no second probe.
  answers({{"t1/p1", {{"events", json::array()}}}});
  const int pid = natsPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // kill() returns before every thread of the server has stopped; a request
  // sent in that moment would still be answered. The state field of
  // /proc/<pid>/stat (after the name in parentheses) is "T" once it has.
  ASSERT_TRUE(pollUntil(
      [&] {
        Result<std::string> st = readFile("/proc/" + std::to_string(pid) + "/stat");
        if (!st.isOk()) return false;
        const size_t close = st.value().rfind(')');
        return close != std::string::npos && st.value().compare(close, 3, ") T") == 0;
      },
      10s));
  Result<team::PageResult> r1 = rtReplayPageHW("t1", "p1", 0, 200, true);
  Result<team::PageResult> r2 = rtReplayPageHW("t1", "p1", 0, 200, true);
  EXPECT_TRUE(r1.status().isTimeout()) << r1.status().message();
  EXPECT_TRUE(r2.status().isTimeout()) << r2.status().message();
  const bool probed = waitCount(
      "[team] realtime zorvane: a request timed out and the link does "
      "not answer a ping",
      1);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(probed) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime connected", 2, 60s)) << allLogs();
  ASSERT_TRUE(waitUp());
  EXPECT_EQ(count("a request timed out and the link does not answer a ping"), 1);
  EXPECT_TRUE(rtReplayPageHW("t1", "p1", 0, 200, true).isOk());
}

TEST_F(RtPeers, FeedHolesCatchUpAndCoalescedRounds) {
  ASSERT_TRUE(startServer(user42() + peerUser())) << nats.log();
  ASSERT_TRUE(startMember()) << member.log();
  teamsT1();
  const std::string key(32, '\x05');
  ASSERT_TRUE(team::storeTeamKeyPolicy("t1", 1, key, "test", false).isOk());
  // Events of t1/p1 as the log would carry them, sealed by user 42.
  auto ev = [&](int64_t seq, int64_t prev) {
    team::TeamEvent e{"ev-" + std::to_string(seq), "test_note", "p1", "42",
                      "2025-03-01T09:00:00Z",      "{}"};
    Result<std::string> blob = team::sealTeamEvent("t1", "p1", key, 1, e);
    EXPECT_TRUE(blob.isOk()) << blob.status().message();
    team::TeamEventIn in;
    in.seq = seq;
    in.eventID = e.eventID;
    in.authorUserID = "42";
    in.keyVersion = 1;
    in.ts = e.tsClient;
    in.blobB64 = base64Encode(blob.isOk() ? *blob : "");
    in.prevSeq = prev;
    return in;
  };
  std::vector<team::TeamEventIn> first;
  for (int64_t i = 1; i <= 10; ++i)
    first.push_back(ev(i, i - 1));
  EXPECT_EQ(team::applyTeamEvents(root1, "t1", "p1", first).count, 10);
  projects::SessionsDBPtr sdb = *projects::sdbRegistryGet(root1);
  auto cursor = [&] { return team::teamAppliedSeq(sdb, "t1", "p1"); };
  ASSERT_EQ(cursor(), 10);
  setRealtimeURL(natsURL());
  setRTToken(rtTok("42", json::array({teamGrant("t1", {"p1", "p2"})})));
  ASSERT_TRUE(waitUp()) << allLogs();
  ASSERT_TRUE(waitCount("[team] realtime wiring zorvane: 5 subscription(s)", 1));
  // prev_seq 0 and prev_seq at the cursor open no hole.
  push("team.t1.proj.p1.events.feed", team::teamEventInToJson(ev(11, 0)));
  push("team.t1.proj.p1.events.feed", team::teamEventInToJson(ev(12, 11)));
  ASSERT_TRUE(pollUntil([&] { return cursor() == 12; }, 20s)) << cursor();
  // prev_seq 14 with the cursor at 12: applied with the cursor held, then
  // the missed events are replayed after 12.
  answers({{"t1/p1",
            {{"omit_ok", true},
             {"events",
              json::array({team::teamEventInToJson(ev(13, 12)), team::teamEventInToJson(ev(14, 13)),
                           team::teamEventInToJson(ev(15, 14))})}}}});
  push("team.t1.proj.p1.events.feed", team::teamEventInToJson(ev(15, 14)));
  ASSERT_TRUE(pollUntil([&] { return cursor() == 15; }, 20s)) << cursor() << allLogs();
  ASSERT_TRUE(pollUntil([&] { return !rtCatchUpRunning("t1", "p1"); }, 20s));
  std::vector<std::string> asked = seen("team.t1.proj.p1.events.replay.42");
  ASSERT_EQ(asked.size(), 2u);  // the page after 12, then the empty page after 15
  EXPECT_EQ(json::parse(asked[0])["since_seq"], 12);
  EXPECT_EQ(json::parse(asked[1])["since_seq"], 15);
  // Five holes while a catch-up waits give two rounds.
  answers({{"t1/p2", {{"events", json::array()}}}});
  for (int i = 0; i < 5; ++i)
    rtScheduleCatchUp("t1", "p2");
  ASSERT_TRUE(pollUntil([&] { return !rtCatchUpRunning("t1", "p2"); }, 20s));
  EXPECT_EQ(seen("team.t1.proj.p2.events.replay.42").size(), 2u);
}

}  // namespace
}  // namespace zv::teamrt
