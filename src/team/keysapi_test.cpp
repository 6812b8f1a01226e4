// The team keys REST API through the daemon's top-level router with a
// dashboard session: the overview, the master key, the export and import
// (the sealed file opened and made by python3-cryptography), the key turn,
// the member keys through the loopback team service stand-in, the personal
// key paste and reset, and the routing and body rules.
#include "team/keysapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>

#include "base/gosafe.h"
#include "base/hash.h"
#include "base/httprecorder.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/install.h"
#include "team/keystore.h"
#include "team/keytext.h"
#include "team/labels.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "team/testing/teamenv.h"
#include "vcs/teamroutes.h"
#include "web/guards.h"
#include "web/router.h"

namespace zv::team {
namespace {

using entry::accounttest::AccountStub;
using nlohmann::json;
using testing::oracle;
using testing::TeamEnv;
using zv::testing::pollUntil;
using namespace std::chrono_literals;

// Two raw 32-byte master keys with different fill bytes, so a verifier derived from one does not
// match the other. The routes take and give the "qmv-" text instead; formatQmvKey makes that text
// where a test needs it.
const std::string kKeysMaster(32, '\x11');
const std::string kOther(32, '\x22');
// A member reference of 32 characters: sixteen 'a', then sixteen '7'. It goes into
// deriveMemberKey, so changing it changes each member key the tests derive from it.
const std::string kKeysRef = std::string(16, 'a') + std::string(16, '7');
// The organisation id shared by keysTeam's default, the due list hook and the member key
// derivations. These must agree, or an expected key would be derived for a different organisation.
const std::string kKeysOrg = "5";

// Derives the team key of one version from the master and returns its verifier, the value a team
// publishes in keyChecks. The version is an input of the derivation, so a check for version 1
// proves nothing about version 2.
std::string keysVerifierOf(const std::string& master, const std::string& team, int v) {
  return keyVerifier(deriveTeamKey(master, team, v).view());
}

// Each check pairs a key version with its verifier. With the default empty list the team has no
// published verifier, so a master cannot be matched against it; several cases below depend on
// that.
projects::TeamInfo keysTeam(const std::string& id, const std::string& role, int version,
                            std::vector<projects::TeamKeyCheck> checks = {},
                            const std::string& org = kKeysOrg) {
  projects::TeamInfo t;
  t.teamID = id;
  t.name = "Team " + id;
  t.role = role;
  t.keyVersion = version;
  t.keyChecks = std::move(checks);
  t.orgID = org;
  return t;
}

// The time is in Unix seconds: 1772359200 is shown by the overview as 2026-03-01T10:00:00Z. A
// failed ASSERT_TRUE returns from this helper only; the calling test runs on.
void storeKeysMaster(const std::string& key, int64_t at = 1) {
  ASSERT_TRUE(updateTeamKeys([&](KeyStore& s) {
                s.master = key;
                s.masterAt = at;
                return Status::ok();
              }).isOk());
}

// Reads the store under teamKeysMu and hands back its own value, so callers compare without
// holding the lock. An unreadable store records a test failure and yields an empty KeyStore, not a
// crash.
KeyStore keysStoreNow() {
  std::lock_guard lk(teamKeysMu());
  Result<KeyStore> s = readTeamKeys();
  EXPECT_TRUE(s.isOk()) << s.message();
  return s.isOk() ? std::move(*s) : KeyStore{};
}

// Handlers start background work once their answer is decided, so it may still run after serve()
// has returned. This waits up to 60 seconds for the goSafe count to reach zero.
void waitTasks() {
  EXPECT_TRUE(pollUntil([] { return goSafeRunning() == 0; }, 60s));
}

// The daemon's routing with the team routes and the keys routes, a session,
// the team fake and quiet background hooks.
class Keys {
 public:
  // The port set here must be the one serve() writes in its Host header. The session is made
  // before any request, because serve() sends the cookie captured in this constructor.
  explicit Keys(TeamEnv& env) : env_(env) {
    web::setDashboardPort("8766");
    // The keys routes alone in the team router's slot.
    EXPECT_TRUE(web::setRouteRouter("routeTeams", [](web::Response& w, web::Request& r,
                                                     const web::RouteArgs& a) {
                  return routeTeamKeys(w, r, a.rest.empty() ? r.path : a.rest);
                }).isOk());
    // The session is started on a throwaway response, just to obtain its Set-Cookie header.
    web::TestResponse w;
    EXPECT_TRUE(web::setWebSession(w));
    std::string c = w.header("Set-Cookie");
    // Keeps the text before the first ';', which is the name and value without the attributes:
    // "a=b; Path=/" would give "a=b". A header without ';' is kept whole, since find then returns
    // npos.
    cookie_ = c.substr(0, c.find(';'));
    // The current table is copied, changed and set again, so the services not named here stay as
    // they were.
    projects::TeamServices ts = projects::teamServicesTable();
    ts.teamSyncNow = [] {};
    // Writes one entry per call: "O1+" when a team is marked as needing rotation, "O1-" when the
    // mark is taken off. The lock is needed because the hook may run on a background thread.
    ts.markTeamNeedsRotation = [this](const std::string& id, bool needs) {
      std::lock_guard lk(mu);
      marks.push_back(id + (needs ? "+" : "-"));
    };
    projects::setTeamServices(ts);
    projects::TimelineServices tl = projects::timelineServices();
    // This name becomes "account" in the overview and the export, and "team-owner" in the export's
    // file name.
    tl.teamAuthorIdentity = [] { return std::string("Team Owner"); };
    projects::setTimelineServices(tl);
    EnvelopeOps ops;
    // The engine is installed into ops first and selected entries are replaced afterwards; in the
    // reverse order the installation could overwrite the hooks.
    installEnvelopeEngine(ops);
    ops.teamEnvelopeTick = [] {};
    ops.ownerEnvelopeTickWait = [](bool) {};
    // A non-empty dueError makes the due list fail, which the overview reports as members_error.
    // Otherwise the list is empty and belongs to kKeysOrg.
    ops.dueMembers = [this](bool) -> Result<DueList> {
      std::lock_guard lk(mu);
      if (!dueError.empty()) return Status::error(dueError);
      return DueList{kKeysOrg, false, {}};
    };
    // The attempt is recorded before the outcome is chosen, so failed announcements appear in the
    // list too. announceError stands for a service that cannot be reached, announceAnswer for one
    // that replied, even if it replied with a refusal.
    ops.keyVersionPost = [this](const std::string& t, int v,
                                const std::string& c) -> Result<ServiceAnswer> {
      std::lock_guard lk(mu);
      announced.push_back(t + ":" + std::to_string(v) + ":" + c);
      if (!announceError.empty()) return Status::error(announceError);
      return announceAnswer;
    };
    ops.recipientPost = [](const std::string&) { return Status::ok(); };
    setEnvelopeOps(ops);
    TeamTransport t = teamTransport();
    // Answers each key check registration with 200 and an empty object, so verifiers can be
    // registered with no service running.
    t.keyCheckPost = [](const std::string&, int, const std::string&) -> Result<KeyCheckAnswer> {
      return KeyCheckAnswer{200, json::object()};
    };
    setTeamTransport(t);
  }
  // The wait comes first because background tasks may still call hooks that hold this object's
  // pointer and lock its mutex. The route, the port and the fetch hook are global and would
  // otherwise carry over into the next test.
  ~Keys() {
    waitTasks();
    web::clearRoute("routeTeams");
    web::setDashboardPort("");
    setFetchEnvelope({});
  }
  // Sends one request through the top-level router from a loopback address. With session false the
  // cookie is left out, which is how the 401 cases are made; an empty body is not set at all.
  web::TestResponse serve(const std::string& method, const std::string& target,
                          const std::string& body = "", bool session = true) {
    web::Request r = web::Request::make(method, target);
    r.setHeader("Host", "127.0.0.1:8766");
    r.remoteAddr = "127.0.0.1:40000";
    if (session) r.headers.emplace("Cookie", cookie_);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::serveHTTP(w, r);
    return w;
  }
  // POST with a JSON body; the answer's status and decoded body.
  std::pair<int, json> post(const std::string& path, const json& body) {
    web::TestResponse w = serve("POST", path, body.dump());
    // Exceptions are turned off for parsing, so an answer that is not JSON comes back as a
    // discarded value and does not throw here.
    json j = json::parse(w.body, nullptr, false);
    return {w.status(), j};
  }
  json overview() {
    web::TestResponse w = serve("GET", "/api/teams/keys");
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body, nullptr, false);
  }

  // Guards the recorded lists and the settable errors and answer below, since hooks may use them
  // on a background thread while a test changes them.
  std::mutex mu;
  // marks holds team ids with "+" or "-" appended; announced holds "team:version:verifier", for
  // example "O1:5:" followed by the verifier of version 5.
  std::vector<std::string> marks, announced;
  std::string dueError, announceError;
  ServiceAnswer announceAnswer{200, json{{"ok", true}}};

 private:
  TeamEnv& env_;
  std::string cookie_;
};

// The refusal shape: exactly ok false, a code and a message.
void expectRefusal(const std::pair<int, json>& a, int status, const std::string& code) {
  EXPECT_EQ(a.first, status) << a.second.dump();
  // The default is true, the opposite of what is expected, so an answer that lacks "ok" fails as
  // well.
  EXPECT_EQ(a.second.value("ok", true), false) << a.second.dump();
  EXPECT_EQ(a.second.value("error", ""), code) << a.second.dump();
  EXPECT_TRUE(a.second.contains("message")) << a.second.dump();
  // The size check catches an extra field that the checks above would let through.
  EXPECT_EQ(a.second.size(), 3u) << a.second.dump();
}
// The plain error shape: only an error text.
void expectPlain(const std::pair<int, json>& a, int status, const std::string& text) {
  EXPECT_EQ(a.first, status) << a.second.dump();
  // The whole object is compared, so a plain error that also carried "ok" or "message" would fail.
  EXPECT_EQ(a.second, json({{"error", text}})) << a.second.dump();
}

// ---- Routing and bodies -----------------------------------------------------------------

TEST(KeysRoutes, SessionPathsMethodsAndBodies) {
  TeamEnv env("1");
  Keys k(env);
  // A master has to be in the store for the "qmv-" searches below to mean anything: with none, a
  // route that wrongly answered would have no key text to leak.
  storeKeysMaster(kKeysMaster);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/teams/keys"},
      {"POST", "/api/teams/keys/master"},
      {"POST", "/api/teams/keys/export"},
      {"POST", "/api/teams/keys/import"},
      {"POST", "/api/teams/keys/rotate"},
      {"POST", "/api/teams/keys/personal"},
      {"POST", "/api/teams/keys/personal/reset"},
      {"POST", "/api/teams/keys/member"}};
  // The routes all get the reveal body without a cookie. The 401 must come before the action is
  // carried out, and the body must hold no key text.
  for (const auto& [method, path] : routes) {
    web::TestResponse w = k.serve(method, path, R"({"action":"reveal"})", false);
    EXPECT_EQ(w.status(), 401) << path;
    EXPECT_EQ(w.body.find("qmv-"), std::string::npos) << path;
  }
  // Method and path must match exactly: a GET on a POST route, a trailing slash and a lower-case
  // method are each unknown routes, even with a valid session and a body that would otherwise
  // reveal the key.
  struct Case {
    std::string method, target;
  } undeclared[] = {{"GET", "/api/teams/keys/master"},
                    {"GET", "/api/teams/keys/"},
                    {"post", "/api/teams/keys/master"},
                    {"POST", "/api/teams/keys/master/"}};
  for (const Case& c : undeclared) {
    web::TestResponse w = k.serve(c.method, c.target, R"({"action":"reveal"})");
    EXPECT_EQ(w.status(), 404) << c.method << " " << c.target;
    EXPECT_EQ(w.body.find("qmv-"), std::string::npos);
  }
  // One object is read; bytes after it are ignored; an object cut at 65,536
  // bytes, or a body that is not an object, is undecodable.
  auto a = k.post("/api/teams/keys/master", json::object());
  expectPlain(a, 400, "action must be \"generate\" or \"reveal\"");
  web::TestResponse trailing =
      k.serve("POST", "/api/teams/keys/master", R"({"action":"reveal"} junk)");
  EXPECT_EQ(trailing.status(), 200) << trailing.body;
  // The opening is 26 bytes long, so the text is 26 + 65,537 + 2 = 65,565 bytes. The limit of
  // 65,536 falls inside the padding, leaving an unclosed string; the complete "action" in front of
  // it must not be acted on.
  std::string cut = R"({"action":"reveal","pad":")" + std::string(65537, 'x') + "\"}";
  // The master and export routes report an undecodable body as such, while the others answer as if
  // their required field were absent. "[1]" is valid JSON but not an object. The import case needs
  // a longer text, because its limit is 1,048,576 bytes.
  struct Body {
    std::string path, body, text;
  } bodies[] = {
      {"/api/teams/keys/master", cut, "invalid body"},
      {"/api/teams/keys/master", "[1]", "invalid body"},
      {"/api/teams/keys/export", cut, "invalid body"},
      {"/api/teams/keys/rotate", cut, "team_id required"},
      {"/api/teams/keys/personal", cut, "key required"},
      {"/api/teams/keys/personal/reset", cut, "org_id required"},
      {"/api/teams/keys/member", cut,
       "member_ref (or email) and action \"show\" | \"regen\" required"},
      {"/api/teams/keys/import", "{\"text\":\"" + std::string(1048577, 'q') + "\"}",
       "text required"},
  };
  for (const Body& b : bodies) {
    web::TestResponse w = k.serve("POST", b.path, b.body);
    EXPECT_EQ(w.status(), 400) << b.path;
    EXPECT_EQ(json::parse(w.body, nullptr, false), json({{"error", b.text}})) << b.path << w.body;
  }
}

// ---- Overview --------------------------------------------------------------------------

TEST(KeysOverview, RowsOfTeamsPersonalKeysAndMembers) {
  TeamEnv env("1");
  Keys k(env);
  // No team, no master.
  json o = k.overview();
  EXPECT_EQ(o["ok"], true);
  EXPECT_EQ(o["owner_account"], false);
  EXPECT_EQ(o["has_master"], false);
  // With no master the time is an empty string, not a date made from the zero in masterAt.
  EXPECT_EQ(o["master_created_at"], "");
  EXPECT_EQ(o["account"], "Team Owner");
  EXPECT_EQ(o["teams"], json::array());
  EXPECT_EQ(o["personal"], json::array());
  // The members field is left out when the account owns no team. Further down it is present as an
  // empty array beside members_error, so a reader can tell "not an owner" from "could not be
  // fetched".
  EXPECT_FALSE(o.contains("members"));

  // A member team known and dormant, an owned team, and an organisation in
  // both the envelope information and the team list.
  env.team().addKnown(keysTeam("M1", "member", 2, {}, "7"));
  // The same team is added a second time as dormant. The two entries are not merged, so M1 takes
  // two of the three rows expected below.
  env.team().addDormant(keysTeam("M1", "member", 2, {}, "7"));
  env.team().addKnown(keysTeam("O1", "owner", 1, {{1, keysVerifierOf(kKeysMaster, "O1", 1)}}, "9"));
  storeKeysMaster(kKeysMaster, 1772359200);  // 2026-03-01T10:00:00Z
  // Organisation 7 is also M1's organisation, so the two sources must merge into one personal row.
  // The 3 comes back as that row's gen, and the last argument, 2, as envelopes_due.
  setEnvelopeInfos({EnvelopeInfo{"7", kKeysRef, 3, 4, "", true, false}}, 2);
  {
    std::lock_guard lk(k.mu);
    k.dueError = "service down";
  }
  o = k.overview();
  EXPECT_EQ(o["owner_account"], true);
  EXPECT_EQ(o["has_master"], true);
  EXPECT_EQ(o["master_created_at"], "2026-03-01T10:00:00Z");
  ASSERT_EQ(o["teams"].size(), 3u) << o.dump(2);
  // Known teams come first in the order they were added, then the dormant ones: M1, O1, M1. The
  // dormant field is absent, not false, on a known team.
  EXPECT_EQ(o["teams"][0]["team_id"], "M1");
  EXPECT_FALSE(o["teams"][0].contains("dormant"));
  EXPECT_EQ(o["teams"][2]["team_id"], "M1");
  EXPECT_EQ(o["teams"][2]["dormant"], true);
  // The test stored nothing but the master, yet O1's version 1 counts as held; its published check
  // was derived from that same master.
  EXPECT_EQ(o["teams"][1]["versions_held"], json::array({1}));
  ASSERT_EQ(o["personal"].size(), 1u) << o.dump(2);
  EXPECT_EQ(o["personal"][0]["org_id"], "7");
  EXPECT_EQ(o["personal"][0]["gen"], 3);
  // The store has no personal key for organisation 7, hence "missing", although the envelope
  // information names the organisation.
  EXPECT_EQ(o["personal"][0]["state"], "missing");
  EXPECT_EQ(o["personal"][0]["teams"], json::array({"Team M1"}));
  EXPECT_EQ(o["envelopes_due"], 2);
  // A failing due list does not fail the overview: the status stays 200 and the other rows are
  // still given.
  EXPECT_EQ(o["members"], json::array());
  EXPECT_EQ(o["members_error"], "service down");

  // A store sealed on another machine state.
  std::ofstream(env.storePath(), std::ios::trunc) << std::string(64, 'z');
  // The store file now holds 64 'z' bytes. An unreadable store must be reported as an error, not
  // shown as an empty one, which would look as if no master had ever been made.
  web::TestResponse w = k.serve("GET", "/api/teams/keys");
  EXPECT_EQ(w.status(), 500);
  json bad = json::parse(w.body);
  EXPECT_EQ(bad["error"], "store_unreadable");
  EXPECT_EQ(bad["ok"], false);
}

// ---- Master key ------------------------------------------------------------------------

TEST(KeysMaster, GenerateAndReveal) {
  TeamEnv env("1");
  Keys k(env);
  const std::string path = "/api/teams/keys/master";
  // Generating needs an owned team, so it is refused with 403 first. Revealing does not ask for
  // ownership and reports only that no master is there.
  expectRefusal(k.post(path, {{"action", "generate"}}), 403, "not_owner");
  expectRefusal(k.post(path, {{"action", "reveal"}}), 404, "no_master");
  // The published check comes from kOther while this store has no master, which means the team
  // already has a master elsewhere. A new one would not match that check, so generating needs
  // force.
  env.team().addKnown(keysTeam("O1", "owner", 1, {{1, keysVerifierOf(kOther, "O1", 1)}}));
  expectRefusal(k.post(path, {{"action", "generate"}}), 409, "master_exists");
  auto made = k.post(path, {{"action", "generate"}, {"force", true}});
  ASSERT_EQ(made.first, 200) << made.second.dump();
  EXPECT_EQ(made.second["warning"], std::string(kMasterKeyWarning));
  // The text is parsed back to prove that the key shown is byte for byte the key stored.
  Result<ParsedKey> key = parseQmvKey(made.second["master"].get<std::string>());
  ASSERT_TRUE(key.isOk());
  EXPECT_EQ(key->kind, 'm');
  EXPECT_EQ(keysStoreNow().master, key->key.view());
  // Force overrides a master known only through a team's check, not one held in this store; the
  // stored key must come through unchanged.
  expectRefusal(k.post(path, {{"action", "generate"}, {"force", true}}), 409, "master_here");
  EXPECT_EQ(keysStoreNow().master, key->key.view());
  // Any session reveals it, owner or not.
  env.team().updateKnown(keysTeam("O1", "member", 1));
  auto shown = k.post(path, {{"action", "reveal"}});
  ASSERT_EQ(shown.first, 200);
  EXPECT_EQ(shown.second["master"], made.second["master"]);
  EXPECT_EQ(shown.second["created_at"], made.second["created_at"]);
  // The action is compared with its case, so "Reveal" is an unknown action.
  expectPlain(k.post(path, {{"action", "Reveal"}}), 400,
              "action must be \"generate\" or \"reveal\"");
}

// ---- Export and import ------------------------------------------------------------------

TEST(KeysExportImport, ClearAndSealedFilesMoveTheMasterToAnotherStore) {
  TeamEnv env("1");
  Keys k(env);
  expectRefusal(k.post("/api/teams/keys/export", json::object()), 404, "nothing_to_export");
  // The team is at version 2 but has a check for version 1 only. The export must give 2 as
  // current_v, and an import has a missing check to register.
  env.team().addKnown(keysTeam("O1", "owner", 2, {{1, keysVerifierOf(kKeysMaster, "O1", 1)}}));
  storeKeysMaster(kKeysMaster, 100);

  auto clear = k.post("/api/teams/keys/export", json::object());
  ASSERT_EQ(clear.first, 200) << clear.second.dump();
  EXPECT_EQ(clear.second["sealed"], false);
  EXPECT_EQ(clear.second["warning"], std::string(kMasterKeyWarning));
  EXPECT_TRUE(clear.second["filename"].get<std::string>().starts_with("zorvane-keys-team-owner-"));
  json plain = json::parse(clear.second["content"].get<std::string>());
  EXPECT_EQ(plain["format"], "zorvane-keys");
  EXPECT_EQ(plain["v"], 2);
  EXPECT_EQ(plain["teams"], json::parse(R"([{"team_id":"O1","name":"Team O1","current_v":2}])"));
  // Comparing parsed values ignores field order and spacing, so the text itself is tested here.
  // Parsing it into an ordered object and writing it with two-space indentation must reproduce the
  // same bytes.
  EXPECT_EQ(clear.second["content"].get<std::string>(),
            nlohmann::ordered_json::parse(clear.second["content"].get<std::string>()).dump(2));
  EXPECT_TRUE(clear.second["content"].get<std::string>().starts_with(
      "{\n  \"format\": \"zorvane-keys\",\n  \"v\": 2,\n  \"account\": \"Team Owner\","));

  const std::string pass = "correct horse battery";
  auto sealed = k.post("/api/teams/keys/export", {{"passphrase", pass}});
  ASSERT_EQ(sealed.first, 200) << sealed.second.dump();
  EXPECT_EQ(sealed.second["sealed"], true);
  const std::string sealedText = sealed.second["content"].get<std::string>();
  json sf = json::parse(sealedText);
  EXPECT_EQ(sf["kdf"]["iterations"], 600000);
  // The sealed file must not show the master's text anywhere outside the ciphertext.
  EXPECT_EQ(sealedText.find("qmv-"), std::string::npos);
  // python3-cryptography opens it.
  json opened = oracle({{"op", "open_keys"},
                        {"text", sealedText},
                        {"passphrase", pass},
                        {"label", std::string(kKeysSealedLabel)}});
  // If the oracle gives no "plain", the default "{}" makes the master null, and the comparison
  // below fails without an exception.
  json inner = json::parse(opened.value("plain", "{}"), nullptr, false);
  EXPECT_EQ(inner["master"], formatQmvKey('m', kKeysMaster));

  // A second key store user (an empty store) imports each.
  const std::string imp = "/api/teams/keys/import";
  // Both files are imported as the same user. The second import can still report "imported"
  // because the end of the loop takes the master out of the store again.
  for (const auto& [text, passphrase] : std::vector<std::pair<std::string, std::string>>{
           {clear.second["content"], ""}, {sealedText, pass}}) {
    env.setUser("43");
    auto in = k.post(imp, {{"text", text}, {"passphrase", passphrase}});
    ASSERT_EQ(in.first, 200) << in.second.dump();
    // The key checks of the first import register the missing v2 as well.
    EXPECT_EQ(in.second["report"]["master"], "imported");
    // Only a lower bound is tested, as the number of matching checks can grow between the two
    // turns: O1 starts with one check and the first import adds another.
    EXPECT_GE(in.second["report"]["master_matches"].get<int>(), 1);
    waitTasks();
    KeyStore s = keysStoreNow();
    EXPECT_EQ(s.master, kKeysMaster);
    const int64_t at = s.masterAt;
    // Importing the master already held reports "same" and must leave its creation time alone.
    auto again = k.post(imp, {{"text", text}, {"passphrase", passphrase}});
    EXPECT_EQ(again.second["report"]["master"], "same");
    EXPECT_EQ(keysStoreNow().masterAt, at);
    ASSERT_TRUE(updateTeamKeys([](KeyStore& st) {
                  st.master.clear();
                  st.masterAt = 0;
                  return Status::ok();
                }).isOk());
  }

  // A file python3-cryptography sealed imports.
  env.setUser("44");
  // A file made by another implementation, at the lowest accepted iteration count of 100,000 and
  // with a version 1 export inside that lists neither teams nor members.
  json theirs = oracle({{"op", "seal_keys"},
                        {"passphrase", pass},
                        {"label", std::string(kKeysSealedLabel)},
                        {"account", "someone"},
                        {"created_at", "2026-03-01T10:00:00Z"},
                        {"iterations", 100000},
                        {"plain", json{{"format", "zorvane-keys"},
                                       {"v", 1},
                                       {"account", "someone"},
                                       {"created_at", "2026-03-01T10:00:00Z"},
                                       {"master", formatQmvKey('m', kKeysMaster)}}
                                      .dump()}});
  auto in = k.post(imp, {{"text", theirs.value("text", "")}, {"passphrase", pass}});
  ASSERT_EQ(in.first, 200) << in.second.dump();
  // The stored time is the file's created_at, 2026-03-01T10:00:00Z, not the moment of the import.
  EXPECT_EQ(keysStoreNow().masterAt, 1772359200);

  // Edited fields, bounds and shapes of the sealed file.
  auto edit = [&](const std::function<void(json&)>& f) {
    // Each edit works on a fresh copy of the sealed file, so a case differs from the good file in
    // just the field it names.
    json j = sf;
    f(j);
    return j.dump(2);
  };
  // The account and the creation time are part of the additional data, so editing either breaks
  // the GCM tag and reads like a wrong passphrase. The iteration counts lie one outside each
  // bound, and those files are refused as malformed even with the right passphrase.
  struct Case {
    std::string name, text, pass, code;
  } cases[] = {
      {"account edited", edit([](json& j) { j["account"] = "x"; }), pass, "bad_passphrase"},
      {"time edited", edit([](json& j) { j["created_at"] = "2020-01-01T00:00:00Z"; }), pass,
       "bad_passphrase"},
      {"wrong passphrase", sealedText, "another long phrase", "bad_passphrase"},
      {"99,999 rounds", edit([](json& j) { j["kdf"]["iterations"] = 99999; }), pass, "bad_keys"},
      {"10,000,001 rounds", edit([](json& j) { j["kdf"]["iterations"] = 10000001; }), pass,
       "bad_keys"},
      {"11-byte nonce", edit([](json& j) { j["nonce"] = base64Encode(std::string(11, 'n')); }),
       pass, "bad_keys"},
      {"no passphrase", sealedText, "", "need_passphrase"},
      {"personal key", formatQmvKey('u', kOther), "", "personal_key_here"},
      {"team key", formatQmvKey('t', kOther), "", "team_key_retired"},
      {"not keys", "{\"format\":\"other\"}", "", "bad_keys"},
      {"bad master in file",
       json{{"format", "zorvane-keys"}, {"v", 2}, {"master", "qmv-m-abc"}}.dump(), "", "bad_keys"},
  };
  for (const Case& c : cases) {
    auto a = k.post(imp, {{"text", c.text}, {"passphrase", c.pass}});
    expectRefusal(a, 400, c.code);
    // The store held kKeysMaster before the loop; no refused import may replace or clear it.
    EXPECT_EQ(keysStoreNow().master, kKeysMaster) << c.name;
  }
  // Index 3 is the case with 99,999 rounds; inserting a case before it would make this line test a
  // different text.
  EXPECT_EQ(k.post(imp, {{"text", cases[3].text}, {"passphrase", pass}}).second["message"],
            std::string(kKeysE1));

  // A byte-order mark and blank lines; a version 1 file; a key text.
  env.setUser("45");
  json v1 = {{"format", "zorvane-keys"}, {"v", 1}, {"master", formatQmvKey('m', kKeysMaster)}};
  auto bom = k.post(imp, {{"text", "\xEF\xBB\xBF\n\n" + v1.dump() + "\n\n"}});
  EXPECT_EQ(bom.first, 200) << bom.second.dump();
  EXPECT_EQ(keysStoreNow().master, kKeysMaster);

  // Verifiers: a key matching none is refused unless forced; a different
  // stored master is kept unless forced.
  expectRefusal(k.post(imp, {{"text", formatQmvKey('m', kOther)}}), 409, "master_mismatch");
  // O2's check matches kOther, so the key now passes the verifier test and meets the next one: the
  // store holds another master. The refusal above shows the order, because both objections applied
  // there and the mismatch was the one reported.
  env.team().addKnown(keysTeam("O2", "owner", 1, {{1, keysVerifierOf(kOther, "O2", 1)}}));
  expectRefusal(k.post(imp, {{"text", formatQmvKey('m', kOther)}}), 409, "master_differs");
  // Replacing the team without checks removes the only verifier that kOther matched, so the forced
  // import below must report 0 matches.
  env.team().updateKnown(keysTeam("O2", "owner", 1));
  auto forced = k.post(imp, {{"text", formatQmvKey('m', kOther)}, {"force", true}});
  ASSERT_EQ(forced.first, 200) << forced.second.dump();
  EXPECT_EQ(forced.second["report"], json({{"master", "imported"}, {"master_matches", 0}}));
  EXPECT_EQ(keysStoreNow().master, kOther);
  // A text of blanks alone counts as absent, which gives the plain error and not a refusal.
  expectPlain(k.post(imp, {{"text", "  "}}), 400, "text required");
}

// Lengths are counted in characters, not bytes: the twelve accented letters take 24 bytes and
// pass, while six of them take 12 bytes and are too short. Twelve invalid 0xFF bytes count as
// twelve characters but only one different one. Length is judged before variety.
TEST(KeysExportImport, PassphraseRulesAndFileNames) {
  struct Pass {
    std::string pass, problem;
  } passes[] = {
      {"", ""},
      {"abcdefghijk", "the passphrase must be at least 12 characters"},
      {std::string(12, 'a'), "the passphrase must use at least 6 different characters"},
      {"\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4\xC3\xA5\xC3\xA8\xC3\xA9\xC3\xAA\xC3\xAB\xC3\xAC"
       "\xC3\xAD",
       ""},
      {"\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0\xC3\xA0",
       "the passphrase must be at least 12 characters"},
      {std::string(12, '\xFF'), "the passphrase must use at least 6 different characters"},
  };
  for (const Pass& p : passes)
    EXPECT_EQ(passphraseProblem(p.pass), p.problem) << p.pass;
  const SysTime t = fromUnixSeconds(1772359200 + 3600);  // 1 March 2026, midday around the world
  // The file name uses the local date, so the expected day is formatted in local time too and the
  // test does not depend on the machine's time zone.
  const std::string day = formatLocal(t, "%Y-%m-%d");
  // The account is lower-cased, with '.', '_' and '-' kept. A run of other characters becomes a
  // single dash: the Cyrillic name of four letters gives one, which between the two separators
  // makes three. An empty account is written as "account".
  struct Name {
    std::string account, name;
  } names[] = {
      {"Team Owner", "zorvane-keys-team-owner-" + day + ".json"},
      {"", "zorvane-keys-account-" + day + ".json"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "zorvane-keys---" + day + ".json"},
      {"a.b_c-d@x.io", "zorvane-keys-a.b_c-d-x.io-" + day + ".json"},
  };
  for (const Name& n : names)
    EXPECT_EQ(keysFileName(n.account, t), n.name) << n.account;
}

// ---- Key turn ---------------------------------------------------------------------------

TEST(KeysRotate, AnnouncesTheNextVersion) {
  TeamEnv env("1");
  Keys k(env);
  const std::string path = "/api/teams/keys/rotate";
  env.team().addKnown(keysTeam("O1", "owner", 4));
  env.team().addKnown(keysTeam("M1", "member", 1));
  // The order of the tests shows in the answers: a missing id first, then ownership, then the
  // master. An unknown team gets the same refusal as one the account does not own.
  expectPlain(k.post(path, json::object()), 400, "team_id required");
  expectRefusal(k.post(path, {{"team_id", "M1"}}), 403, "not_owner");
  expectRefusal(k.post(path, {{"team_id", "nope"}}), 403, "not_owner");
  expectRefusal(k.post(path, {{"team_id", "O1"}}), 409, "no_master");
  storeKeysMaster(kKeysMaster);
  {
    std::lock_guard lk(k.mu);
    // A refusal by the team service is passed on with its own status and body, extra fields
    // included, and is not rewritten into the usual refusal shape.
    k.announceAnswer = ServiceAnswer{409, json{{"error", "busy_turn"}, {"detail", 3}}};
  }
  auto refused = k.post(path, {{"team_id", "O1"}});
  EXPECT_EQ(refused.first, 409);
  EXPECT_EQ(refused.second, json({{"error", "busy_turn"}, {"detail", 3}}));
  // The local version must stay at 4 until the service has accepted the new one; otherwise this
  // machine would be ahead of the published version.
  EXPECT_EQ(projects::teamByID("O1")->keyVersion, 4);
  {
    std::lock_guard lk(k.mu);
    k.announceError = "connection refused";
  }
  expectPlain(k.post(path, {{"team_id", "O1"}}), 502, "connection refused");
  {
    // The recorded announcements are cleared as well, because the refused and the failed attempt
    // were both noted and the list is compared whole below.
    std::lock_guard lk(k.mu);
    k.announceError.clear();
    k.announceAnswer = ServiceAnswer{200, json{{"ok", true}}};
    k.announced.clear();
  }
  auto ok = k.post(path, {{"team_id", "O1"}});
  ASSERT_EQ(ok.first, 200) << ok.second.dump();
  EXPECT_EQ(ok.second, json({{"ok", true}, {"key_version", 5}}));
  EXPECT_EQ(projects::teamByID("O1")->keyVersion, 5);
  // The turn also records the verifier for version 5 on the team, derived from the same master as
  // the one announced.
  EXPECT_EQ(projects::teamByID("O1")->checkFor(5), keysVerifierOf(kKeysMaster, "O1", 5));
  // The lock lasts to the end of the test. It is declared after k and so is released before the
  // destructor of k waits for tasks that may need the mutex.
  std::lock_guard lk(k.mu);
  EXPECT_EQ(k.announced, std::vector<std::string>{"O1:5:" + keysVerifierOf(kKeysMaster, "O1", 5)});
  EXPECT_EQ(k.marks, std::vector<std::string>{"O1-"});
  const KeyStoreTeam* st = keysStoreNow().team("O1");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->current, 5);
}

// ---- Member keys through the team service stand-in ---------------------------------------

TEST(KeysMember, ShowAndRegenerateThroughTheDueList) {
  TeamEnv env("1");
  Keys k(env);
  AccountStub stub;
  ASSERT_TRUE(stub.running());
  setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "1"});
  EnvelopeOps ops = envelopeOps();
  ops.dueMembers = nullptr;  // the default: the stand-in's due list
  setEnvelopeOps(ops);
  const std::string path = "/api/teams/keys/member";
  expectRefusal(k.post(path, {{"member_ref", kKeysRef}, {"action", "show"}}), 403, "not_owner");
  // Owning a team moves the refusal from not_owner to no_master: a member key is derived from the
  // master, so nothing can be shown without it.
  env.team().addKnown(keysTeam("O1", "owner", 1));
  expectRefusal(k.post(path, {{"member_ref", kKeysRef}, {"action", "show"}}), 409, "no_master");
  storeKeysMaster(kKeysMaster);
  json row = {{"member_ref", kKeysRef},
              {"email", "m@x.io"},
              {"user_id", "2"},
              {"gen", 1},
              {"check", ""},
              {"env_seq", 0},
              {"due", "new"},
              {"due_rev", 3},
              {"sealed", false},
              {"teams",
               {{{"team_id", "O1"},
                 {"name", "Team O1"},
                 {"role", "member"},
                 {"status", "active"},
                 {"key_version", 1}}}}};
  std::ofstream(stub.dir() + "/envelopes.json")
      << json{{"org_id", kKeysOrg}, {"on_hub", false}, {"members", {row}}}.dump();
  const std::string text = "member_ref (or email) and action \"show\" | \"regen\" required";
  // The action is matched with its case, and either a reference or an e-mail is needed; both
  // faults give the same plain error.
  expectPlain(k.post(path, {{"member_ref", kKeysRef}, {"action", "Show"}}), 400, text);
  expectPlain(k.post(path, {{"action", "show"}}), 400, text);
  expectRefusal(k.post(path, {{"member_ref", std::string(32, 'f')}, {"action", "show"}}), 404,
                "not_found");
  // Blanks around the reference are trimmed before the member is looked up.
  auto shown = k.post(path, {{"member_ref", " " + kKeysRef + " "}, {"action", "show"}});
  ASSERT_EQ(shown.first, 200) << shown.second.dump();
  // The expected key is derived afresh from the master, the organisation, the member reference and
  // the generation. The same four inputs give the same key, so showing it again does not change
  // it.
  EXPECT_EQ(shown.second["key"],
            formatQmvKey('u', deriveMemberKey(kKeysMaster, kKeysOrg, kKeysRef, 1).view()));
  EXPECT_EQ(shown.second["gen"], 1);
  EXPECT_EQ(shown.second["email"], "m@x.io");
  EXPECT_EQ(shown.second["warning"], std::string(kMemberKeyWarning));
  // The member is found by e-mail this time. Regenerating raises the generation from 1 to 2, and
  // that number alone makes the derived key a different one.
  auto regen = k.post(path, {{"email", "m@x.io"}, {"action", "regen"}});
  ASSERT_EQ(regen.first, 200) << regen.second.dump();
  EXPECT_EQ(regen.second["gen"], 2);
  EXPECT_EQ(regen.second["key"],
            formatQmvKey('u', deriveMemberKey(kKeysMaster, kKeysOrg, kKeysRef, 2).view()));
  setTeamServiceTarget(ServiceTarget{});
}

// ---- Personal key paste and reset ----------------------------------------------------------

TEST(KeysPersonal, PasteMatchesStoresAndOpensTheWaitingEnvelope) {
  TeamEnv env("2");
  Keys k(env);
  const std::string path = "/api/teams/keys/personal";
  const std::string p1 = deriveMemberKey(kKeysMaster, kKeysOrg, kKeysRef, 1).copy();
  const std::string good = formatQmvKey('u', p1);
  std::string oneOff = good;
  // Changes one character behind the six-character prefix "qmv-u-". Choosing '3' when a '2' is
  // there, and '2' otherwise, makes sure the text really differs; the result is still well-formed
  // and fails on its checksum alone.
  oneOff[8] = oneOff[8] == '2' ? '3' : '2';
  env.team().addKnown(keysTeam("T1", "member", 1));
  expectPlain(k.post(path, {{"key", "  "}}), 400, "key required");
  // Each kind of wrong text has its own code, so a master key pasted here is named as such and not
  // merely called malformed.
  struct Case {
    std::string key, code;
  } refused[] = {{oneOff, "key_checksum"},
                 {formatQmvKey('m', kKeysMaster), "master_key"},
                 {formatQmvKey('t', kKeysMaster), "team_key_retired"},
                 {"hello", "key_format"}};
  for (const Case& c : refused)
    expectRefusal(k.post(path, {{"key", c.key}}), 400, c.code);
  // No published check matches; then one organisation without a check.
  setEnvelopeInfos({EnvelopeInfo{kKeysOrg, kKeysRef, 1, 0, memberVerifier(kOther), false, false}},
                   0);
  expectRefusal(k.post(path, {{"key", good}}), 400, "key_invalid");
  // Organisation 8 has published no check, so the key might belong to it. The answer turns from a
  // definite "invalid" into "not registered"; naming organisation 5 rules that possibility out and
  // brings the first answer back.
  setEnvelopeInfos({EnvelopeInfo{"8", kKeysRef, 1, 0, "", false, false},
                    EnvelopeInfo{kKeysOrg, kKeysRef, 1, 0, memberVerifier(kOther), false, false}},
                   0);
  expectRefusal(k.post(path, {{"key", good}}), 409, "not_registered");
  expectRefusal(k.post(path, {{"key", good}, {"org_id", kKeysOrg}}), 400, "key_invalid");
  // None of the refused pastes may have left an entry in the store.
  EXPECT_TRUE(keysStoreNow().orgs.empty());

  // Matched, no envelope waiting.
  setEnvelopeInfos({EnvelopeInfo{"8", kKeysRef, 1, 0, "", false, false},
                    EnvelopeInfo{kKeysOrg, kKeysRef, 1, 0, memberVerifier(p1), false, false}},
                   0);
  auto a = k.post(path, {{"key", good}, {"org_id", kKeysOrg}});
  ASSERT_EQ(a.first, 200) << a.second.dump();
  // The key matched organisation 5, but there is no envelope to open yet, so the paste succeeds
  // with no teams and says that it is waiting.
  EXPECT_EQ(a.second["waiting"], true);
  EXPECT_EQ(a.second["teams"], json::array());
  EXPECT_EQ(a.second["org_id"], kKeysOrg);
  ASSERT_EQ(keysStoreNow().orgs.size(), 1u);
  EXPECT_EQ(keysStoreNow().orgs[0].key, p1);
  // The same key again keeps env_seq; another member reference resets it.
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.orgs[0].envSeq = 6;
                return Status::ok();
              }).isOk());
  // Pasting the same key again must not add a second entry or lower env_seq from 6; the number is
  // what later tells an old envelope from a new one.
  ASSERT_EQ(k.post(path, {{"key", good}, {"org_id", kKeysOrg}}).first, 200);
  EXPECT_EQ(keysStoreNow().orgs.size(), 1u);
  EXPECT_EQ(keysStoreNow().orgs[0].envSeq, 6);
  // A different member reference gives a different key for the same organisation. The entry is
  // replaced and its env_seq starts again at 0, since the old count belonged to the earlier
  // reference.
  const std::string ref2(32, 'b');
  const std::string p2 = deriveMemberKey(kKeysMaster, kKeysOrg, ref2, 1).copy();
  setEnvelopeInfos({EnvelopeInfo{kKeysOrg, ref2, 1, 0, memberVerifier(p2), false, false}}, 0);
  ASSERT_EQ(k.post(path, {{"key", formatQmvKey('u', p2)}}).first, 200);
  EXPECT_EQ(keysStoreNow().orgs[0].envSeq, 0);
  EXPECT_EQ(keysStoreNow().orgs[0].memberRef, ref2);

  // A waiting envelope, known through the envelope information, opens at once.
  MemberEnvelope env5;
  env5.orgID = kKeysOrg;
  env5.memberRef = ref2;
  env5.gen = 1;
  // Sequence 5 is above the stored 0, so this envelope counts as new.
  env5.envSeq = 5;
  EnvelopeTeam et;
  et.teamID = "T1";
  et.name = "Team T1";
  et.keys.push_back({1, base64Encode(std::string(32, '\x05'))});
  env5.teams.push_back(et);
  // The envelope is sealed with p2, the key pasted below, which is why the paste alone is enough
  // to open it.
  Result<std::string> sealed5 = sealMemberEnvelope(p2, env5);
  ASSERT_TRUE(sealed5.isOk());
  // The information repeats the envelope's organisation, reference, generation and sequence, and
  // carries the verifier the pasted key is matched against.
  const EnvelopeInfo info5{kKeysOrg, ref2, 1, 5, memberVerifier(p2), true, false};
  setFetchEnvelope([&](const std::string&) { return FetchedEnvelope{*sealed5, info5, {}}; });
  setEnvelopeInfos({info5}, 0);
  auto opened = k.post(path, {{"key", formatQmvKey('u', p2)}});
  ASSERT_EQ(opened.first, 200) << opened.second.dump();
  EXPECT_EQ(opened.second["teams"], json::array({"Team T1"}));
  // Once an envelope has been opened, "waiting" is left out altogether, not set to false.
  EXPECT_FALSE(opened.second.contains("waiting"));
  EXPECT_EQ(keysStoreNow().orgs[0].envSeq, 5);
  // An older envelope is refused and the key kept.
  env5.envSeq = 4;
  Result<std::string> sealed4 = sealMemberEnvelope(p2, env5);
  ASSERT_TRUE(sealed4.isOk());
  const EnvelopeInfo info4{kKeysOrg, ref2, 1, 4, memberVerifier(p2), true, false};
  setFetchEnvelope([&](const std::string&) { return FetchedEnvelope{*sealed4, info4, {}}; });
  setEnvelopeInfos({info4}, 0);
  // Sequence 4 is below the stored 5, so the envelope is refused as a rollback. The paste itself
  // still answers 200, because the key is valid; the problem is given in "error", and both the key
  // and the number 5 stay.
  auto old = k.post(path, {{"key", formatQmvKey('u', p2)}});
  ASSERT_EQ(old.first, 200) << old.second.dump();
  EXPECT_EQ(old.second["waiting"], true);
  EXPECT_EQ(old.second["error"], "envelope_rollback");
  EXPECT_EQ(keysStoreNow().orgs[0].key, p2);
  EXPECT_EQ(keysStoreNow().orgs[0].envSeq, 5);
  // The failure shows on the organisation's personal row.
  json o = k.overview();
  ASSERT_EQ(o["personal"].size(), 1u);
  EXPECT_TRUE(o["personal"][0].contains("error"));

  // Reset.
  const std::string reset = "/api/teams/keys/personal/reset";
  // An organisation id must be a plain decimal number: empty text, twenty digits, a leading zero
  // and a letter are each treated as if no id had been given.
  for (const std::string& bad :
       {std::string(), std::string(20, '1'), std::string("0123"), std::string("4a")})
    expectPlain(k.post(reset, {{"org_id", bad}}), 400, "org_id required");
  // Resetting an organisation that has no stored key succeeds too, so repeating a reset does no
  // harm.
  EXPECT_EQ(k.post(reset, {{"org_id", "42"}}).second, json({{"ok", true}}));
  EXPECT_EQ(k.post(reset, {{"org_id", kKeysOrg}}).second, json({{"ok", true}}));
  EXPECT_TRUE(keysStoreNow().orgs.empty());
  EXPECT_NE(keysStoreNow().team("T1"), nullptr);  // keys the envelopes brought stay
}

}  // namespace
}  // namespace zv::team
