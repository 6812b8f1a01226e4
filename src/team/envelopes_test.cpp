// The envelope services: the key-service requests and the verifier
// registration, the report recipients (checked against python3-cryptography),
// the envelope information and its feed, the kick loops and the company-hub
// envelopes; the requests go over HTTP to the loopback stand-in of the team
// service (tests/account/stub.py).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "base/loopbackhttp.h"
#include "base/servicerequest.h"
#include "base/testing/logcapture.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "projects/services.h"
#include "team/envelopeinfo.h"
#include "team/hierarchy.h"
#include "team/hubenvelope.h"
#include "team/keychecks.h"
#include "team/keystore.h"
#include "team/kickloop.h"
#include "team/labels.h"
#include "team/recipients.h"
#include "team/service.h"
#include "team/testing/seams.h"
#include "team/testing/teamenv.h"

namespace zv::team {
namespace {

using entry::accounttest::AccountStub;
using nlohmann::json;
using testing::oracle;
using testing::TeamEnv;
using zv::testing::pollUntil;
using namespace std::chrono_literals;

using zv::testing::LogCapture;

// The stub as the team service of this test's run.
class Service {
 public:
  Service() {
    EXPECT_TRUE(stub_.running());
    setTeamServiceTarget(ServiceTarget{stub_.url(), stub_.publicKey(), "42"});
  }
  // Runs before stub_ is destroyed, so the target is taken back while the stub is still there and
  // later tests start without a service.
  ~Service() { setTeamServiceTarget(std::nullopt); }
  AccountStub& stub() { return stub_; }
  // Keeps the order in which the requests arrived, on which several tests rely.
  std::vector<std::string> bodies(const std::string& m, const std::string& p) {
    std::vector<std::string> out;
    for (auto& r : stub_.received(m, p))
      out.push_back(r["body"].get<std::string>());
    return out;
  }
  size_t count(const std::string& m, const std::string& p) { return stub_.received(m, p).size(); }

 private:
  AccountStub stub_;
};

// Waits until the run's loops (the tasks these services start) are done.
void waitLoops() {
  // Loops may still use objects of the test by reference, so tests wait here before those go out
  // of scope, and before counting requests sent in the background.
  EXPECT_TRUE(pollUntil([] { return projects::services().runningLoops() == 0; }, 20s));
}

// A failing ASSERT leaves only this helper, not the test that called it.
void storeMaster(const std::string& master) {
  ASSERT_TRUE(updateTeamKeys([&](KeyStore& s) {
                s.master = master;
                s.masterAt = 1;
                return Status::ok();
              }).isOk());
}

projects::TeamInfo ownedTeam(const std::string& id, int version,
                             std::vector<projects::TeamKeyCheck> checks = {}) {
  projects::TeamInfo t;
  t.teamID = id;
  t.name = "Team " + id;
  t.role = "owner";
  t.keyVersion = version;
  t.keyChecks = std::move(checks);
  return t;
}

// A fixed master makes every derived key and verifier repeatable within the tests.
const std::string kMaster(32, '\x11');

std::string verifierOf(const std::string& team, int v) {
  return keyVerifier(deriveTeamKey(kMaster, team, v).view());
}

// ---- Key-service requests --------------------------------------------------------------

TEST(KeyService, RequestsOverHttpKeepTheirBodyOrderAndRefusals) {
  TeamEnv env;
  Service svc;
  Result<KeyCheckAnswer> ok = teamTransport().keyCheckPost("T1", 2, "abc");
  ASSERT_TRUE(ok.isOk()) << ok.message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->answer.value("ok", false), true);
  // The whole text is compared, so the keys' alphabetical order is part of the expectation, not
  // only their values.
  EXPECT_EQ(svc.bodies("POST", "/team/key-check"),
            std::vector<std::string>{R"({"check":"abc","key_version":2,"team_id":"T1"})"});

  Result<ServiceAnswer> kv = envelopeOps().keyVersionPost("T1", 3, "def");
  ASSERT_TRUE(kv.isOk()) << kv.message();
  EXPECT_EQ(svc.bodies("POST", "/team/key-version"),
            std::vector<std::string>{R"({"check":"def","key_version":3,"team_id":"T1"})"});

  // A refusal comes back as it came; deciding is the caller's.
  svc.stub().route("POST /team/key-check", {{"status", 409}, {"raw", R"({"message":"taken"})"}});
  Result<KeyCheckAnswer> refused = teamTransport().keyCheckPost("T1", 2, "abc");
  ASSERT_TRUE(refused.isOk()) << refused.message();
  // The call itself counts as successful although the status is 409; the owner engine therefore
  // has to look at the status as well.
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->answer.value("message", ""), "taken");

  // An answer whose signature does not verify is an error.
  svc.stub().route("POST /team/key-check", {{"badsig", true}, {"payload", {{"ok", true}}}});
  // The payload says ok and the status is 200, so only the signature can make this call fail.
  Result<KeyCheckAnswer> bad = teamTransport().keyCheckPost("T1", 2, "abc");
  ASSERT_FALSE(bad.isOk());
  // Only the beginning is compared, because the text in the brackets is the verifier's own reason.
  EXPECT_EQ(bad.message().rfind("HTTP 200: the server's answer did not verify (", 0), 0u)
      << bad.message();
  svc.stub().route("POST /team/key-version", {{"badsig", true}, {"payload", {{"ok", true}}}});
  EXPECT_FALSE(envelopeOps().keyVersionPost("T1", 3, "def").isOk());

  // The keys export lists every member (all=1).
  svc.stub().route(
      "GET /team/envelopes/due?all=1",
      {{"payload",
        {{"ok", true},
         {"org_id", "5"},
         {"members",
          {{{"member_ref", std::string(32, 'a')}, {"email", "a@x.io"}, {"gen", 2}},
           {{"member_ref", std::string(32, 'b')}, {"email", "b@x.io"}, {"gen", 1}}}}}}});
  Result<std::vector<KeysExportMember>> ex = envelopeOps().keysExportMembers();
  ASSERT_TRUE(ex.isOk()) << ex.message();
  ASSERT_EQ(ex->size(), 2u);
  EXPECT_EQ((*ex)[0].email, "a@x.io");
  EXPECT_EQ((*ex)[0].gen, 2);
  EXPECT_EQ((*ex)[1].memberRef, std::string(32, 'b'));
  EXPECT_EQ(svc.count("GET", "/team/envelopes/due?all=1"), 1u);
  // Signed and delivered with status 200, but "ok" is false, which the due list reports as a
  // malformed answer.
  svc.stub().route("GET /team/envelopes/due", {{"payload", {{"ok", false}}}});
  Result<DueList> due = envelopeOps().dueMembers(false);
  ASSERT_FALSE(due.isOk());
  EXPECT_EQ(due.message(), "envelopes/due: malformed answer");
}

TEST(KeyService, WithoutAServiceEveryRequestFailsBeforeAnyAnswer) {
  // No Service object is made here, so no service target is set.
  TeamEnv env;
  Result<KeyCheckAnswer> r = teamTransport().keyCheckPost("T1", 1, "abc");
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message(), "POST /team/key-check: " + std::string(kNotOnNewCloud));
  EXPECT_FALSE(envelopeOps().teamServiceCall("GET", "/team/x", nullptr).isOk());
  EXPECT_FALSE(envelopeOps().dueMembers(false).isOk());
}

// ---- Verifier registration -------------------------------------------------------------

TEST(OwnerKeyChecks, RegistersEveryMissingVerifierAndRecordsTheOwnedTeams) {
  TeamEnv env;
  Service svc;
  storeMaster(kMaster);
  // Version 3 with verifiers of 1 and 3: only 2 is missing.
  env.team().addKnown(ownedTeam("A", 3, {{1, verifierOf("A", 1)}, {3, verifierOf("A", 3)}}));
  // Version 4 in rotation: 4 is the rotation's own.
  projects::TeamInfo b = ownedTeam("B", 4);
  b.rotationPending = true;
  env.team().addKnown(b);
  // A dormant owned team is covered; version 0 sends nothing.
  env.team().addDormant(ownedTeam("C", 1));
  env.team().addKnown(ownedTeam("Z", 0));
  // A team the user does not own is left alone.
  projects::TeamInfo m = ownedTeam("M", 2);
  m.role = "member";
  env.team().addKnown(m);
  LogCapture log;

  ensureOwnerKeyChecks();
  std::vector<std::string> sent;
  for (const std::string& body : svc.bodies("POST", "/team/key-check")) {
    json j = json::parse(body);
    // Joins team and version into one word, so version 2 of team A reads "A2".
    sent.push_back(j["team_id"].get<std::string>() + std::to_string(j["key_version"].get<int>()));
    // Recomputes the verifier from the master, which shows that each one belongs to the team and
    // version it was sent for.
    EXPECT_EQ(j["check"], verifierOf(j["team_id"], j["key_version"]));
  }
  // The vector fixes the order as well as the set. A lacks only 2, B sends 1 to 3 because 4 is
  // left to its rotation, C sends 1, and Z and M add nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"A2", "B1", "B2", "B3", "C1"}));
  EXPECT_TRUE(log.has("team Team A: verifier of key v2 registered"));

  // The records carry what was registered.
  std::optional<projects::TeamInfo> a = projects::teamByID("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->checkFor(2), verifierOf("A", 2));
  EXPECT_EQ(projects::teamByID("B")->checkFor(3), verifierOf("B", 3));
  // The verifier of a pending version is recorded when ownerRotationsTick closes the rotation, not
  // here.
  EXPECT_FALSE(projects::teamByID("B")->checkFor(4));
  EXPECT_EQ(env.team().dormantRecords()[0].checkFor(1), verifierOf("C", 1));

  // The key store knows every owned team, with its name and version.
  {
    std::lock_guard lk(teamKeysMu());
    Result<KeyStore> s = readTeamKeys();
    ASSERT_TRUE(s.isOk()) << s.message();
    std::map<std::string, int64_t> current;
    for (const KeyStoreTeam& t : s->teams)
      current[t.teamID] = t.current;
    // Z is recorded with 0 although nothing was sent for it, while M is absent because it is not
    // owned.
    EXPECT_EQ(current, (std::map<std::string, int64_t>{{"A", 3}, {"B", 4}, {"C", 1}, {"Z", 0}}));
    EXPECT_EQ(s->team("A")->name, "Team A");
  }

  // A second run has nothing left to send; the master recipient went once.
  ensureOwnerKeyChecks();
  // The count covers both runs, so 5 means that the second one sent nothing.
  EXPECT_EQ(svc.count("POST", "/team/key-check"), 5u);
  // The recipient is registered by a background task, which must have ended before its request can
  // be counted.
  waitLoops();
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 1u);
}

TEST(OwnerKeyChecks, AFailureWaitsTenMinutesOnTheRunsClock) {
  TeamEnv env;
  auto clock = std::make_shared<ManualClock>();
  // Set before the first run, so that the recorded failure time and the later comparisons use the
  // same clock.
  projects::services().clock = clock;
  storeMaster(kMaster);
  env.team().addKnown(ownedTeam("A", 3, {{1, verifierOf("A", 1)}}));
  std::vector<int> tried;
  std::mutex mu;
  TeamTransport t;
  t.keyStoreUser = [] { return std::string("42"); };
  // Version 2 always fails and every other version succeeds, so the list of tries shows which
  // versions each run picked.
  t.keyCheckPost = [&](const std::string&, int v, const std::string&) -> Result<KeyCheckAnswer> {
    std::lock_guard lk(mu);
    tried.push_back(v);
    if (v == 2) return Status::error("connection refused");
    return KeyCheckAnswer{200, json::object()};
  };
  setTeamTransport(t);
  LogCapture log;
  setEnvelopeOps(EnvelopeOps{});

  ensureOwnerKeyChecks();
  // The failure of 2 does not keep 3 from being tried in the same run.
  EXPECT_EQ(tried, (std::vector<int>{2, 3}));
  EXPECT_TRUE(
      log.has("team Team A: verifier of key v2 not registered (HTTP 0 connection refused)"));
  // The failed version is skipped within 10 minutes; a new missing one is tried.
  projects::TeamInfo now = *projects::teamByID("A");
  now.keyVersion = 4;
  env.team().updateKnown(now);
  // One second short of ten minutes: 2 is still held back, and only the new version 4 joins the
  // list.
  clock->advance(9min + 59s);
  ensureOwnerKeyChecks();
  EXPECT_EQ(tried, (std::vector<int>{2, 3, 4}));
  // At exactly ten minutes the wait is over, so the limit itself already allows a new try.
  clock->advance(1s);
  ensureOwnerKeyChecks();
  EXPECT_EQ(tried, (std::vector<int>{2, 3, 4, 2}));
  waitLoops();
  // A restart (a new run's services) forgets the failure at once.
  {
    // The failure times belong to the services. The new ones start without them, but also without
    // the team records and the transport, which is why both are installed again.
    projects::testing::OwnServices restarted;
    env.team().install();
    setTeamTransport(t);
    ensureOwnerKeyChecks();
    EXPECT_EQ(tried, (std::vector<int>{2, 3, 4, 2, 2}));
    waitLoops();
  }
}

TEST(OwnerKeyChecks, ARefusalWithAMessageIsAFailureAndAMemberSendsNothing) {
  TeamEnv env;
  Service svc;
  svc.stub().route("POST /team/key-check",
                   {{"status", 409}, {"raw", R"({"message":"version already registered"})"}});
  env.team().addKnown(ownedTeam("A", 1));
  LogCapture log;
  // No master on this machine: nothing is sent and the key store stays untouched.
  ensureOwnerKeyChecks();
  EXPECT_EQ(svc.count("POST", "/team/key-check"), 0u);
  // Checks that a run without a master does not even create the key store file.
  EXPECT_FALSE(std::filesystem::exists(env.storePath()));

  storeMaster(kMaster);
  ensureOwnerKeyChecks();
  EXPECT_TRUE(log.has(
      "team Team A: verifier of key v1 not registered (HTTP 409 version already registered)"));
  // A refused verifier must not reach the team record, or the version would no longer count as
  // missing.
  EXPECT_FALSE(projects::teamByID("A")->checkFor(1));
  waitLoops();
}

TEST(SetTeamKeyModel, RaisesVersionsAndAddsOnlyNewVerifiers) {
  struct Case {
    const char* name;
    int64_t k, v;
    int wantVersion;
    std::vector<std::pair<int, std::string>> wantChecks;
  };
  // Every case starts at version 3 with a verifier for 1. K 5 raises the version to 5, K 1 leaves
  // it at 3, and V 1 keeps "old1" although "new" was handed in.
  const std::vector<Case> cases = {
      {"V 0 adds no verifier", 5, 0, 5, {{1, "old1"}}},
      {"a lower K keeps the version", 1, 2, 3, {{1, "old1"}, {2, "new"}}},
      {"an existing V keeps its verifier", 0, 1, 3, {{1, "old1"}}},
  };
  for (const Case& c : cases) {
    TeamEnv env;
    env.team().addKnown(ownedTeam("A", 3, {{1, "old1"}}));
    // The same id sits in both lists, since setTeamKeyModel has to change the known and the
    // dormant record alike.
    env.team().addDormant(ownedTeam("A", 3, {{1, "old1"}}));
    setTeamKeyModel("A", c.k, c.v, "new");
    for (const projects::TeamInfo& t : {*projects::teamByID("A"), env.team().dormantRecords()[0]}) {
      EXPECT_EQ(t.keyVersion, c.wantVersion) << c.name;
      std::vector<std::pair<int, std::string>> got;
      for (const projects::TeamKeyCheck& e : t.keyChecks)
        got.emplace_back(e.v, e.check);
      EXPECT_EQ(got, c.wantChecks) << c.name;
    }
  }
}

// ---- Report recipients -----------------------------------------------------------------

TEST(Recipients, DeriveTheSamePairsAsAnIndependentImplementation) {
  Result<RecipientPair> m = masterRecipient(kMaster);
  ASSERT_TRUE(m.isOk()) << m.message();
  // The oracle gets only the secret and the label and derives the pair by itself, so an error
  // shared by the code and its test would still show.
  json want = oracle({{"op", "recipient"},
                      {"secret_hex", hexEncode(kMaster)},
                      {"label", std::string(kMasterRecipientLabel)}});
  EXPECT_EQ(hexEncode(m->priv.view()), want["priv_hex"]);
  EXPECT_EQ(hexEncode(m->pub), want["pub_hex"]);
  EXPECT_EQ(m->hardwareID, want["hardware_id"]);
  EXPECT_EQ(m->hardwareID.size(), 7u + 16u);

  const std::string personal(32, '\x22');
  // A short id and the largest signed 64-bit value, so the id's length and size are both covered.
  for (const char* org : {"5", "9223372036854775807"}) {
    Result<RecipientPair> p = memberRecipient(personal, org);
    ASSERT_TRUE(p.isOk()) << p.message();
    json w = oracle({{"op", "recipient"},
                     {"secret_hex", hexEncode(personal)},
                     {"label", std::string(kMemberRecipientLabel)},
                     {"org", org}});
    EXPECT_EQ(hexEncode(p->priv.view()), w["priv_hex"]) << org;
    EXPECT_EQ(hexEncode(p->pub), w["pub_hex"]) << org;
    EXPECT_EQ(p->hardwareID, w["hardware_id"]) << org;
    // The body is compared as text, which fixes the field names and their order.
    EXPECT_EQ(recipientBody(p->hardwareID, p->pub),
              R"({"hardware_id":")" + w["hardware_id"].get<std::string>() +
                  R"(","pubkey_x25519_b64":")" + w["pub_b64"].get<std::string>() + R"("})");
  }
  // The hardware id depends on the organisation only.
  EXPECT_EQ(memberRecipient(std::string(32, '\x33'), "5")->hardwareID,
            memberRecipient(personal, "5")->hardwareID);
  // A secret of the wrong length is refused with its size named, not padded or cut.
  Result<RecipientPair> shortKey = memberRecipient(std::string(16, '\x01'), "5");
  ASSERT_FALSE(shortKey.isOk());
  EXPECT_EQ(shortKey.message(), "personal key of 16 bytes");
}

TEST(Recipients, TheMasterRecipientRegistersOncePerProcessAndAgainAfterAFailure) {
  TeamEnv env("0");  // no account signed in
  Service svc;
  // Signed out, the call sends nothing. It must not count as the one registration either, since
  // the call after the sign-in still has to post.
  ensureMasterRecipient(kMaster);
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 0u);

  env.setUser("42");
  svc.stub().route("POST /device/pubkey", {{"status", 503}, {"raw", "down"}});
  LogCapture log;
  ensureMasterRecipient(kMaster);
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 1u);
  EXPECT_TRUE(log.has("could not register the master key's report recipient: HTTP 503: down"));
  svc.stub().route("POST /device/pubkey", {{"payload", {{"ok", true}}}});
  ensureMasterRecipient(kMaster);
  ensureMasterRecipient(kMaster);
  // One failed and one successful post; the last call adds none because the registration is
  // remembered.
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 2u);
  Result<RecipientPair> m = masterRecipient(kMaster);
  // Index 1 is the post after the failure, the one that was accepted.
  EXPECT_EQ(svc.bodies("POST", "/device/pubkey")[1], recipientBody(m->hardwareID, m->pub));
}

TEST(Recipients, MemberRecipientsOfCurrentPersonalKeysOnly) {
  TeamEnv env;
  Service svc;
  // Two different keys, so that a body made with the wrong organization's key would be noticed.
  const std::string k5(32, '\x05'), k7(32, '\x07');
  KeyStore store;
  auto org = [](std::string id, int64_t gen, std::string key) {
    KeyStoreOrg o;
    o.orgID = std::move(id);
    o.memberRef = std::string(32, 'c');
    o.gen = gen;
    o.key = std::move(key);
    return o;
  };
  // Only the last two may register. The others fail in turn on a leading zero, an id beyond the
  // signed 64-bit range, a key of 31 bytes, an old generation and missing information.
  store.orgs = {org("0123", 1, k5),
                org("12345678901234567890", 1, k5),
                org("6", 1, std::string(31, '\x06')),
                org("8", 1, k5),   // an older generation than listed
                org("10", 1, k5),  // no envelope information
                org("5", 2, k5),
                org("7", 1, k7)};
  // The fields are organization, member reference, generation, sequence and verifier. Organization
  // 5 has a verifier that must match; 7 has none, which does not stop its key from being current.
  setEnvelopeInfos({{"0123", "", 1},
                    {"12345678901234567890", "", 1},
                    {"6", "", 1},
                    {"8", "", 2},
                    {"5", "", 2, 0, memberVerifier(k5)},
                    {"7", "", 1}},
                   0);
  // Without an account nothing is sent.
  env.setUser("0");
  ensureMemberRecipients(store);
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 0u);
  env.setUser("42");
  LogCapture log;
  ensureMemberRecipients(store);
  std::vector<std::string> bodies = svc.bodies("POST", "/device/pubkey");
  // The two bodies follow the order of the entries in the store: 5 before 7.
  ASSERT_EQ(bodies.size(), 2u);
  Result<RecipientPair> r5 = memberRecipient(k5, "5"), r7 = memberRecipient(k7, "7");
  EXPECT_EQ(bodies[0], recipientBody(r5->hardwareID, r5->pub));
  EXPECT_EQ(bodies[1], recipientBody(r7->hardwareID, r7->pub));
  EXPECT_NE(r5->hardwareID, r7->hardwareID);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  EXPECT_NE(lines[0].find("organization 5: personal key's report recipient registered (" +
                          r5->hardwareID + ")"),
            std::string::npos);
  EXPECT_NE(lines[1].find("organization 7: personal key's report recipient registered"),
            std::string::npos);

  // Once per process; a verifier that disagrees makes the key not current.
  ensureMemberRecipients(store);
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 2u);
  setEnvelopeInfos({{"5", "", 2, 0, memberVerifier(k7)}}, 0);
  // Entry 5 is organization 5. Its generation 2 still matches, so the foreign verifier alone makes
  // the key not current.
  EXPECT_FALSE(personalKeyCurrentDefault(store.orgs[5]));
  // A failed registration is logged and tried again at the next run.
  KeyStore one;
  one.orgs = {org("11", 1, k7)};
  setEnvelopeInfos({{"11", "", 1}}, 0);
  svc.stub().route("POST /device/pubkey", {{"status", 500}, {"raw", "busy"}});
  ensureMemberRecipients(one);
  EXPECT_TRUE(log.has(
      "organization 11: could not register the personal key's report recipient: HTTP 500: busy"));
  svc.stub().route("POST /device/pubkey", {{"payload", {{"ok", true}}}});
  ensureMemberRecipients(one);
  ensureMemberRecipients(one);
  // Two from the first run, one failed and one successful for organization 11; the last call sends
  // nothing.
  EXPECT_EQ(svc.count("POST", "/device/pubkey"), 4u);
  EXPECT_TRUE(log.has("organization 11: personal key's report recipient registered"));
  waitLoops();
}

TEST(Recipients, TheAsyncRunStartsOnceWhileOneIsGoing) {
  TeamEnv env;
  const std::string k5(32, '\x05');
  ASSERT_TRUE(updateTeamKeys([&](KeyStore& s) {
                KeyStoreOrg o;
                o.orgID = "5";
                o.memberRef = std::string(32, 'c');
                o.gen = 1;
                o.key = k5;
                s.orgs.push_back(o);
                return Status::ok();
              }).isOk());
  setEnvelopeInfos({{"5", "", 1}}, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int posts = 0;
  EnvelopeOps ops;
  // Holds the run inside its request until release is set. The wait gives up mu, so the test can
  // read posts meanwhile.
  ops.recipientPost = [&](const std::string&) {
    std::unique_lock lk(mu);
    ++posts;
    cv.wait(lk, [&] { return release; });
    return Status::ok();
  };
  setEnvelopeOps(ops);
  KeyStore store;
  {
    std::lock_guard lk(teamKeysMu());
    store = *readTeamKeys();
  }
  // No personal key: nothing starts.
  ensureMemberRecipientsAsync(KeyStore{});
  EXPECT_EQ(projects::services().runningLoops(), 0);
  ensureMemberRecipientsAsync(store);
  // Waits until the first run is surely inside its request; otherwise the second call might come
  // too early to meet a running one.
  ASSERT_TRUE(pollUntil(
      [&] {
        std::lock_guard lk(mu);
        return posts == 1;
      },
      20s));
  ensureMemberRecipientsAsync(store);
  // Still one loop: the second call found a run going and started nothing.
  EXPECT_EQ(projects::services().runningLoops(), 1);
  {
    std::lock_guard lk(mu);
    // Changed under the mutex before the notify, so the waiting request cannot miss it.
    release = true;
  }
  cv.notify_all();
  waitLoops();
  EXPECT_EQ(posts, 1);
  // Once the run has ended a new one may start (and finds nothing new).
  ensureMemberRecipientsAsync(store);
  waitLoops();
  // The second run starts but posts nothing, because the recipient was registered by the first.
  EXPECT_EQ(posts, 1);
}

// ---- Kick loops ------------------------------------------------------------------------

TEST(KickLoop, KicksDuringARunGiveExactlyOneMoreRun) {
  projects::testing::OwnServices own;
  KickLoop loop;
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0, inside = 0, most = 0;
  bool open = false;
  // Counts the runs and the highest number inside at once, then blocks until open is set. open
  // stays true, so later runs pass straight through.
  auto job = [&] {
    std::unique_lock lk(mu);
    ++runs;
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
  };
  loop.run("test-kick", job);
  {
    std::unique_lock lk(mu);
    // The kicks below must arrive during a run, so the test first waits until the job has been
    // entered.
    ASSERT_TRUE(cv.wait_for(lk, zv::testing::waitBound(20s), [&] { return runs == 1; }));
  }
  loop.run("test-kick", job);
  loop.run("test-kick", job);
  loop.run("test-kick", job);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pollUntil([&] { return !loop.running(); }, 20s));
  // The first run plus one for the three kicks together. most stays 1 because the runs never
  // overlap, and the same task did both.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(loop.tasksStarted(), 1);
  // A kick after the run ended starts a new task.
  loop.run("test-kick", job);
  ASSERT_TRUE(pollUntil([&] { return !loop.running(); }, 20s));
  EXPECT_EQ(runs, 3);
  // The first task had ended, so this kick needed a second one.
  EXPECT_EQ(loop.tasksStarted(), 2);
  waitLoops();
}

TEST(KickLoop, TheOwnerAndMemberKicksRefreshThenCallTheirHooks) {
  TeamEnv env;
  std::mutex mu;
  std::vector<std::string> calls;
  EnvelopeOps ops;
  // The refresh fails on purpose: the expected calls show that the hooks still run after it.
  ops.refreshTeams = [&] {
    std::lock_guard lk(mu);
    calls.push_back("refresh");
    return Status::error("offline");
  };
  ops.ownerEnvelopeTickWait = [&](bool urgent) {
    std::lock_guard lk(mu);
    calls.push_back(urgent ? "owner urgent" : "owner");
  };
  ops.memberEnvelopeTick = [&] {
    std::lock_guard lk(mu);
    calls.push_back("member");
  };
  setEnvelopeOps(ops);
  rtKickOwnerEngine();
  // The owner kick is finished before the member kick starts, since the two loops could otherwise
  // mix their calls.
  ASSERT_TRUE(pollUntil([&] { return !ownerKick().running(); }, 20s));
  rtKickMemberEnvelope();
  ASSERT_TRUE(pollUntil([&] { return !memberKick().running(); }, 20s));
  waitLoops();
  EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "owner urgent", "refresh", "member"}));
}

TEST(KickLoop, TheTimerHookKicksTheOwnerEngineAfterItsDelay) {
  TeamEnv env;
  auto clock = std::make_shared<ManualClock>();
  projects::services().clock = clock;
  std::atomic<int> owner{0};
  EnvelopeOps ops;
  ops.refreshTeams = [] { return Status::ok(); };
  ops.ownerEnvelopeTickWait = [&](bool) { ++owner; };
  setEnvelopeOps(ops);
  // The same delay as after a first rotation failure: 15 seconds of backoff plus one.
  envelopeOps().kickOwnerAfter(16s);
  // The clock is moved only after waitIdle, so that the timer task is already waiting and its 16
  // seconds count from the start.
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(15s);
  ASSERT_TRUE(clock->waitIdle());
  // 15 of 16 seconds have passed, so the hook must not have run yet.
  EXPECT_EQ(owner.load(), 0);
  clock->advance(1s);
  ASSERT_TRUE(pollUntil([&] { return owner.load() == 1; }, 20s));
  waitLoops();
}

// ---- Envelope information ----------------------------------------------------------------

json envelopeAnswer(const std::string& ref, int gen, int seq) {
  // Carries only what the feed reads; the blob is empty because the feed stores information and
  // opens nothing. A seq of 0 stands for a member whose envelope is not sealed yet.
  return {{"payload",
           {{"ok", true},
            {"member_ref", ref},
            {"gen", gen},
            {"check", ""},
            {"env_seq", seq},
            {"on_hub", false},
            {"blob_b64", ""}}}};
}

TEST(EnvelopeInfos, StoredCopiesAndTheFirstEntryOfAnOrganisation) {
  TeamEnv env;
  EnvelopeInfosNow none = envelopeInfosNow();
  EXPECT_TRUE(none.infos.empty());
  EXPECT_EQ(none.due, 0);
  EXPECT_FALSE(envelopeInfoFor("5"));
  EXPECT_TRUE(knownTeamsLeft().empty());
  std::atomic<int> ticks{0};
  EnvelopeOps ops;
  ops.teamEnvelopeTick = [&] { ++ticks; };
  setEnvelopeOps(ops);
  // Organization 5 appears twice with different references, so the lookup below shows which entry
  // wins. The last argument is the due count.
  setEnvelopeInfos({{"5", "first", 1}, {"7", "x", 1}, {"5", "second", 2}}, 3);
  EXPECT_EQ(envelopeInfoFor("5")->memberRef, "first");
  EXPECT_EQ(envelopeInfosNow().due, 3);
  {
    // received is read under the shared lock because the state may be used by other threads, such
    // as the loop that was just started.
    std::shared_lock lk(projects::teamStateLock().mu);
    EXPECT_TRUE(projects::teamStateLock().received);
  }
  // Each store starts the engine's entry point as "team-envelopes".
  ASSERT_TRUE(pollUntil([&] { return ticks.load() == 1; }, 20s));
  waitLoops();
}

TEST(EnvelopeInfos, TheFeedAsksOncePerOrganisationAndKeepsWhatFailed) {
  TeamEnv env;
  Service svc;
  projects::TeamInfo a = ownedTeam("A", 1);
  // The role matters: with an owned team the feed would ask for the due list as well.
  a.role = "member";
  a.orgID = "5";
  projects::TeamInfo b = a;
  b.teamID = "B";
  b.orgID = "7";
  env.team().addKnown(a);
  env.team().addKnown(b);
  projects::TeamInfo c = a;
  c.teamID = "C";
  env.team().addDormant(c);  // organisation 5 again
  projects::TeamInvite inv;
  inv.teamID = "D";
  inv.orgID = "9";
  // An invite alone is enough for its organization to be asked, although no team record names it.
  env.team().addInvite(inv);
  svc.stub().route("GET /team/envelope?org=5", envelopeAnswer(std::string(32, 'a'), 1, 4));
  svc.stub().route("GET /team/envelope?org=7", envelopeAnswer(std::string(32, 'b'), 2, 1));
  svc.stub().route("GET /team/envelope?org=9", envelopeAnswer(std::string(32, 'c'), 1, 0));
  // Four records name three organizations. Organization 5 is listed once, although a known and a
  // dormant team share it.
  EXPECT_EQ(envelopeInfoOrgs(), (std::vector<std::string>{"5", "7", "9"}));

  refreshEnvelopeInfos();
  EXPECT_EQ(svc.count("GET", "/team/envelope?org=5"), 1u);
  EXPECT_EQ(svc.count("GET", "/team/envelope?org=7"), 1u);
  EXPECT_EQ(svc.count("GET", "/team/envelope?org=9"), 1u);
  // Not an owner: the due list is not asked.
  EXPECT_EQ(svc.count("GET", "/team/envelopes/due"), 0u);
  EnvelopeInfosNow now = envelopeInfosNow();
  ASSERT_EQ(now.infos.size(), 3u);
  EXPECT_EQ(now.infos[0].orgID, "5");
  EXPECT_EQ(now.infos[0].envSeq, 4);
  EXPECT_TRUE(now.infos[0].sealed);
  EXPECT_EQ(now.infos[1].gen, 2);
  // Its env_seq is 0, so nothing is sealed for organization 9 yet.
  EXPECT_FALSE(now.infos[2].sealed);

  // Organisation 7 fails now: its previous information stays; 5 moves on.
  svc.stub().route("GET /team/envelope?org=7", {{"status", 500}, {"raw", "oops"}});
  svc.stub().route("GET /team/envelope?org=5", envelopeAnswer(std::string(32, 'a'), 1, 5));
  LogCapture log;
  // The second refresh meets one failure and one newer envelope, which shows that the
  // organizations are updated separately.
  refreshEnvelopeInfos();
  now = envelopeInfosNow();
  // Still three entries: a failed request does not remove an organization from the list.
  ASSERT_EQ(now.infos.size(), 3u);
  EXPECT_EQ(now.infos[0].envSeq, 5);
  EXPECT_EQ(now.infos[1].memberRef, std::string(32, 'b'));
  EXPECT_TRUE(log.has("organization 7: envelope information not refreshed: HTTP 500: oops"));
  waitLoops();
}

TEST(EnvelopeInfos, AnOwnersMachineStoresTheDueCountAndNothingIsStoredForNothing) {
  TeamEnv env;
  Service svc;
  // No organisation and not an owner: nothing is asked and nothing stored.
  refreshEnvelopeInfos();
  // Without a filter this counts every request the stub got, so no path at all was asked.
  EXPECT_EQ(svc.stub().received().size(), 0u);
  {
    std::shared_lock lk(projects::teamStateLock().mu);
    EXPECT_FALSE(projects::teamStateLock().received);
  }
  // An owner with nothing due: still nothing stored.
  env.team().addKnown(ownedTeam("A", 1));
  svc.stub().route("GET /team/envelopes/due",
                   {{"payload", {{"ok", true}, {"org_id", "5"}, {"members", json::array()}}}});
  refreshEnvelopeInfos();
  // The list was asked for, so the unset received flag below comes from the empty result and not
  // from a skipped request.
  EXPECT_EQ(svc.count("GET", "/team/envelopes/due"), 1u);
  {
    std::shared_lock lk(projects::teamStateLock().mu);
    EXPECT_FALSE(projects::teamStateLock().received);
  }
  svc.stub().route(
      "GET /team/envelopes/due",
      {{"payload",
        {{"ok", true},
         {"org_id", "5"},
         {"members",
          {{{"member_ref", std::string(32, 'a')}, {"gen", 1}, {"due", "new"}},
           {{"member_ref", std::string(32, 'b')}, {"gen", 1}, {"due", "rotated"}}}}}}});
  refreshEnvelopeInfos();
  // Two members in the answer give a count of 2. infos stays empty because the owned team names no
  // organization.
  EXPECT_EQ(envelopeInfosNow().due, 2);
  EXPECT_TRUE(envelopeInfosNow().infos.empty());
  waitLoops();
}

TEST(EnvelopeInfos, AMemberKickRunsTheFeedBeforeTheMemberPass) {
  TeamEnv env;
  Service svc;
  projects::TeamInfo a = ownedTeam("A", 1);
  a.role = "member";
  a.orgID = "5";
  env.team().addKnown(a);
  svc.stub().route("GET /team/envelope?org=5", envelopeAnswer(std::string(32, 'a'), 1, 3));
  std::mutex mu;
  // Empty until the hook has run; -1 then tells that it ran without finding information, which 0
  // could not tell apart from an unsealed envelope.
  std::optional<int64_t> seen;
  EnvelopeOps ops;
  ops.memberEnvelopeTick = [&] {
    // Looked up before mu is locked, so the test's mutex is never held together with the engine's
    // locks.
    std::optional<EnvelopeInfo> i = envelopeInfoFor("5");
    std::lock_guard lk(mu);
    seen = i ? i->envSeq : -1;
  };
  setEnvelopeOps(ops);
  rtKickMemberEnvelope();
  ASSERT_TRUE(pollUntil(
      [&] {
        std::lock_guard lk(mu);
        return seen.has_value();
      },
      20s));
  waitLoops();
  // The 3 comes from the service's answer, so the feed had stored it before the member pass began.
  EXPECT_EQ(*seen, 3);
}

// ---- Company-hub envelopes -----------------------------------------------------------------

// hubCall as a plain HTTP call to the stub, for teams with a hub record.
class Hub {
 public:
  // Takes the team services already installed and replaces just two entries, so that everything
  // else from TeamEnv keeps working.
  explicit Hub(std::map<std::string, std::string> webURLs) {
    EXPECT_TRUE(stub_.running());
    const std::string url = stub_.url();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    projects::TeamServices ts = projects::teamServicesTable();
    // The map is captured by value, because this function outlives the constructor's argument.
    ts.teamServerOf = [webURLs](const std::string& id) -> std::optional<projects::TeamServer> {
      auto it = webURLs.find(id);
      if (it == webURLs.end()) return std::nullopt;
      projects::TeamServer s;
      s.web_url = it->second;
      return s;
    };
    // Captures this, so the Hub object has to live as long as calls can be made.
    ts.hubCall = [this](const std::string& team, const std::string& method, const std::string& path,
                        const std::string& body) -> Result<projects::HubAnswer> {
      LoopbackRequest req;
      req.port = port_;
      req.method = method;
      req.target = path;
      // Names the calling team in a header, so that a test can see which team was chosen for the
      // organization.
      req.headers = {{"X-Team", team}};
      // The body stays unset when it is empty, so a GET goes out without one.
      if (!body.empty()) req.body = body;
      req.timeoutSeconds = 30;
      LoopbackAnswer a = loopbackExchange(req);
      // Any status outside 200 to 299 becomes an error, so callers see either a good answer or a
      // message with the status.
      if (a.status < 200 || a.status > 299)
        return Status::error("hub answered HTTP " + std::to_string(a.status));
      return projects::HubAnswer{a.body};
    };
    projects::setTeamServices(std::move(ts));
  }
  AccountStub& stub() { return stub_; }

 private:
  AccountStub stub_;
  int port_ = 0;
};

projects::TeamInfo orgTeam(const std::string& id, const std::string& org) {
  projects::TeamInfo t;
  t.teamID = id;
  t.role = "member";
  t.orgID = org;
  return t;
}

TEST(HubEnvelopes, TheHubOfAnOrganisationAndItsAnswers) {
  TeamEnv env;
  env.team().addKnown(orgTeam("other", "6"));
  env.team().addKnown(orgTeam("noweb", "5"));
  env.team().addDormant(orgTeam("parked", "5"));
  // Each of the others fails on one point: "other" has an address but belongs to organization 6,
  // and "noweb" belongs to 5 but has an empty address.
  Hub hub({{"other", "https://hub6.test"}, {"noweb", ""}, {"parked", "https://hub5.test"}});
  // The only team of the organisation with a hub address is dormant.
  EXPECT_EQ(hubTeamOfOrg("5"), "parked");
  EXPECT_FALSE(hubTeamOfOrg("8"));

  const std::string sealed(40, '\x5a');
  // The hub's answer is given as a raw body and not as a signed payload like the team service's
  // answers.
  hub.stub().route("GET /api/me/team/envelope", {{"raw", json{{"member_ref", std::string(32, 'a')},
                                                              {"gen", 2},
                                                              {"check", "abcd"},
                                                              {"env_seq", 7},
                                                              {"blob_b64", base64Encode(sealed)}}
                                                             .dump()}});
  Result<EnvelopeOps::HubEnvelope> got = hubEnvelopeGet("5");
  ASSERT_TRUE(got.isOk()) << got.message();
  // Compared with the bytes before base64, so the decoding is covered too.
  EXPECT_EQ(got->sealed, sealed);
  EXPECT_EQ(got->info.orgID, "5");
  EXPECT_EQ(got->info.gen, 2);
  EXPECT_EQ(got->info.envSeq, 7);
  EXPECT_EQ(got->info.check, "abcd");
  // Neither flag is in the answer; hubEnvelopeGet sets both itself.
  EXPECT_TRUE(got->info.sealed && got->info.onHub);
  auto asked = hub.stub().received("GET", "/api/me/team/envelope");
  ASSERT_EQ(asked.size(), 1u);
  // The request goes out in the name of the team that hubTeamOfOrg chose.
  EXPECT_EQ(asked[0]["headers"]["X-Team"], "parked");

  struct Case {
    const char* raw;
    const char* want;
  };
  // An empty blob and one that does not decode share a message. Text that is not JSON and a
  // generation of the wrong type count as malformed, the latter even though its blob is valid.
  for (const Case& c : std::vector<Case>{
           {R"({"member_ref":"a","gen":1,"env_seq":1,"blob_b64":""})",
            "the hub sent an empty envelope"},
           {R"({"gen":1,"blob_b64":"not base64!"})", "the hub sent an empty envelope"},
           {"<html>", "the hub's envelope answer is malformed"},
           {R"({"gen":"two","blob_b64":"AAAA"})", "the hub's envelope answer is malformed"},
       }) {
    hub.stub().route("GET /api/me/team/envelope", {{"raw", c.raw}});
    Result<EnvelopeOps::HubEnvelope> r = hubEnvelopeGet("5");
    ASSERT_FALSE(r.isOk()) << c.raw;
    EXPECT_EQ(r.message(), c.want) << c.raw;
  }
  hub.stub().route("GET /api/me/team/envelope", {{"status", 502}, {"raw", "bad gateway"}});
  // The error of the hub call comes through unchanged, without a prefix.
  EXPECT_EQ(hubEnvelopeGet("5").message(), "hub answered HTTP 502");

  ASSERT_TRUE(hubEnvelopePut("5", std::string(32, 'a'), 2, 8, sealed).isOk());
  auto put = hub.stub().received("PUT", "/api/me/team/envelope");
  ASSERT_EQ(put.size(), 1u);
  // Here the fields keep the order in which they were written, not the alphabetical order of the
  // key-service bodies, so a change of the JSON type would show.
  EXPECT_EQ(put[0]["body"], R"({"member_ref":")" + std::string(32, 'a') +
                                R"(","gen":2,"env_seq":8,"blob_b64":")" + base64Encode(sealed) +
                                R"("})");

  // No hub team: the fetch and the store say so, each in its own words.
  EXPECT_EQ(hubEnvelopeGet("8").message(),
            "no team of this organization is set to its company hub on this computer");
  EXPECT_EQ(hubEnvelopePut("8", std::string(32, 'a'), 1, 1, sealed).message(),
            "no team of your organization is set to its company hub on this computer");
}

}  // namespace
}  // namespace zv::team
