// The member envelope engine: owner to member over HTTP through the
// loopback stand-in of the team service (tests/account/stub.py keeping the
// envelopes of its team file), the envelope opened by python3-cryptography;
// the member side, the rotation close, the owner side and the owner's
// member-key view with their edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/testing/logcapture.h"
#include "base/testing/poll.h"
#include "entry/testing/accountstub.h"
#include "projects/services.h"
#include "team/envelopeengine.h"
#include "team/hierarchy.h"
#include "team/install.h"
#include "team/keychecks.h"
#include "team/keystore.h"
#include "team/keytext.h"
#include "team/labels.h"
#include "team/pull.h"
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

// Waits up to 30 s until no background loop is running. A timeout is recorded as a test failure
// but does not stop the caller. Tests use it before they read what a loop wrote, and at their end,
// so that no loop still runs while their local objects go away.
void waitLoops() {
  EXPECT_TRUE(pollUntil([] { return projects::services().runningLoops() == 0; }, 30s));
}

// The 32-byte root from which the tests derive team keys and personal keys, so the expected keys
// and verifiers can be computed on either side instead of being written out.
const std::string kMaster(32, '\x11');
// 32 lower-case hex characters. The form matters: MalformedRowsSendNothing shows that the same
// reference in upper case, or one character shorter, is refused. The letters in it make the
// upper-case variant really differ.
const std::string kRef = std::string(16, 'a') + std::string(16, '7');
// The value also stands literally in expected texts, for example in "|5|" of the associated data,
// in the route "?org=5" and in "organization 5" of the log lines, so a change here has to be made
// there too.
const std::string kOrg = "5";

// Changes only a to z and leaves digits alone. The tests need it for two opposite rules: a
// verifier is compared without regard to case, while a member reference in upper case is
// malformed.
std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The verifier that a team's record would hold for version v. The derived key is a temporary that
// lives until the end of the full expression, so the view into it is still valid while keyVerifier
// reads it.
std::string teamVerifier(const std::string& team, int v) {
  return keyVerifier(deriveTeamKey(kMaster, team, v).view());
}
// The personal key of one member reference at one generation, as a plain string. A higher
// generation gives another key, which is what the regeneration test relies on.
std::string personalOf(const std::string& org, const std::string& ref, int64_t gen) {
  return deriveMemberKey(kMaster, org, ref, gen).copy();
}

// Puts the master key into the store of the current account, which makes that account's machine an
// owner's machine. A failing ASSERT in a helper leaves only the helper; the calling test goes on.
void storeMaster() {
  ASSERT_TRUE(updateTeamKeys([](KeyStore& s) {
                s.master = kMaster;
                s.masterAt = 1;
                return Status::ok();
              }).isOk());
}

// Replaces the organization's whole entry or adds a new one. The default envSeq of 0 means that no
// envelope has been opened yet, so an envelope with env_seq 1 already counts as newer.
void storePersonal(const std::string& org, const std::string& ref, int64_t gen,
                   const std::string& key, int64_t envSeq = 0) {
  ASSERT_TRUE(updateTeamKeys([&](KeyStore& s) {
                KeyStoreOrg* o = s.org(org);
                if (!o) {
                  s.orgs.push_back({});
                  // The pointer is taken after the insertion, because push_back may move the
                  // elements. It is used at once, before the vector can grow again.
                  o = &s.orgs.back();
                }
                *o = KeyStoreOrg{org, ref, gen, key, envSeq, 1};
                return Status::ok();
              }).isOk());
}

// Reads the store under its mutex, so a background pass cannot write halfway through the read.
// After a failed read it records the failure and returns an empty store, and the test can go on to
// its other checks.
KeyStore storeNow() {
  std::lock_guard lk(teamKeysMu());
  Result<KeyStore> s = readTeamKeys();
  EXPECT_TRUE(s.isOk()) << s.message();
  return s.isOk() ? std::move(*s) : KeyStore{};
}

// The checks are pairs of key version and verifier. The organization is kOrg for each team made
// here; a test that needs another one, or none, overwrites orgID afterwards.
projects::TeamInfo team(const std::string& id, const std::string& role, int version,
                        std::vector<projects::TeamKeyCheck> checks = {}) {
  projects::TeamInfo t;
  t.teamID = id;
  t.name = "Team " + id;
  t.role = role;
  t.keyVersion = version;
  t.keyChecks = std::move(checks);
  t.orgID = kOrg;
  return t;
}

// A member that has never been sealed: no check, so the owner must register a verifier first, and
// env_seq 0, so the next envelope gets number 1. dueRev 3 is the value the tests expect back as
// "due_rev" in the store request.
DueMember dueRow(std::vector<DueTeam> teams = {}) {
  DueMember m;
  m.memberRef = kRef;
  m.email = "m@x.io";
  m.userID = "2";
  m.gen = 1;
  m.envSeq = 0;
  m.due = "new";
  m.dueRev = 3;
  m.teams = std::move(teams);
  return m;
}

// Fills ops with the real engine functions. Tests call it before they replace single hooks; in the
// other order the real functions would overwrite the replacements.
void engineHooks(EnvelopeOps& ops) {
  installEnvelopeEngine(ops);
}

// The first check needs the hooks to be empty after the environment is built; otherwise the checks
// after the install would prove nothing.
TEST(EngineHooks, TheTeamInstallFillsTheEngineHooks) {
  TeamEnv env("1");
  EXPECT_FALSE(envelopeOps().memberEnvelopeTick);
  installTeamEnvelopes();
  const EnvelopeOps ops = envelopeOps();
  EXPECT_TRUE(ops.ownerEnvelopeTickWait);
  EXPECT_TRUE(ops.memberEnvelopeTick);
  EXPECT_TRUE(ops.teamEnvelopeTick);
  EXPECT_TRUE(ops.kickOwnerAfter);
}

// ---- Owner to member over HTTP -----------------------------------------------------------

TEST(OwnerToMember, TheOwnerSealsAtTheServiceAndTheMemberOpensAndStoresTheKeys) {
  TeamEnv env("1");
  AccountStub stub;
  ASSERT_TRUE(stub.running());
  // The account id is part of the target. The test switches it to "2" later, when the same machine
  // plays the member.
  setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "1"});
  std::atomic<int> syncs{0};
  {
    projects::TeamServices ts = projects::teamServicesTable();
    // Counts the team syncs that the engine asks for. The member pass requests one after it has
    // opened an envelope, and the test waits for that count to reach 1.
    ts.teamSyncNow = [&] { ++syncs; };
    projects::setTeamServices(ts);
    env.team().install();
  }
  EnvelopeOps ops;
  engineHooks(ops);
  setEnvelopeOps(ops);

  // The owner: a master key and a team at version 2 with both verifiers.
  storeMaster();
  // Verifiers for both versions are on record, so the envelope may carry both keys. A version
  // without a matching verifier would be left out.
  env.team().addKnown(
      team("T1", "owner", 2, {{1, teamVerifier("T1", 1)}, {2, teamVerifier("T1", 2)}}));
  // The member as the service lists it. The empty check leads to a registration before the
  // envelope, and env_seq 0 leads to an envelope with number 1.
  json row = {{"member_ref", kRef},
              {"email", "m@x.io"},
              {"user_id", "2"},
              {"gen", 1},
              {"check", ""},
              {"env_seq", 0},
              {"due", "new"},
              {"due_rev", 3},
              {"sealed", false},
              {"teams",
               {{{"team_id", "T1"},
                 {"name", "Team T1"},
                 {"role", "member"},
                 {"status", "active"},
                 {"key_version", 2},
                 {"projects", {{{"project_id", "P1"}, {"name", "Proj"}}}}}}}};
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tick makes the service read it.
    std::ofstream(stub.dir() + "/envelopes.json")
        << json{{"org_id", kOrg}, {"on_hub", false}, {"members", {row}}}.dump();
  }
  LogCapture log;
  // This variant returns after the run is finished, so the log and the requests can be checked
  // right away without polling. The argument true makes the run urgent.
  ownerEnvelopeTickWait(true);
  EXPECT_TRUE(log.has("envelopes: 1 sealed for the members of your teams")) << log.lines().size();
  // Sealing leaves one request for an account sync. The first take() consumes it, so the second
  // finds nothing; two true answers would mean that a kick is not cleared.
  EXPECT_TRUE(accountSyncKick().take());
  EXPECT_FALSE(accountSyncKick().take());
  // The verifier was registered first, then the envelope stored.
  std::vector<std::string> order;
  // Only the two requests whose order matters are kept. Others, such as the read of the member
  // list, are skipped so that they do not disturb the comparison.
  for (const json& r : stub.received())
    if (r["path"] == "/team/member-key" || r["path"] == "/team/envelope")
      order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"POST /team/member-key", "PUT /team/envelope"}));
  // With exceptions turned off, damaged JSON gives a discarded value instead of a throw, and the
  // is_object check after it reports the failure.
  json stored = json::parse(std::ifstream(stub.dir() + "/envelopes.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const json& m = stored["members"][0];
  EXPECT_EQ(m["env_seq"], 1);
  EXPECT_EQ(m["sealed"], true);
  EXPECT_EQ(m["check"], memberVerifier(personalOf(kOrg, kRef, 1)));
  json put = json::parse(stub.received("PUT", "/team/envelope")[0]["body"].get<std::string>());
  EXPECT_EQ(put["due_rev"], 3);
  EXPECT_EQ(put["gen"], 1);

  // python3-cryptography opens it with the personal key it derives itself.
  const std::string info = kOrg + ":" + kRef + ":1";
  json personal = oracle({{"op", "hkdf"},
                          {"secret_hex", hexEncode(kMaster)},
                          {"salt", std::string(kMemberKeySalt)},
                          {"info", info}});
  Result<std::string> blob = base64Decode(m["blob_b64"].get<std::string>());
  ASSERT_TRUE(blob.isOk());
  // The associated data is authenticated together with the ciphertext, so the oracle has to repeat
  // the engine's string exactly. One differing character makes the opening fail.
  json opened = oracle({{"op", "open_envelope"},
                        {"personal_hex", personal["hex"]},
                        {"blob_hex", hexEncode(*blob)},
                        {"aad", std::string(kEnvelopeLabel) + "|5|" + kRef + "|1|1"}});
  // If the oracle could not open the envelope, "plain" is missing and the empty default is parsed.
  // That gives a discarded value, and the assertion prints the oracle's whole answer.
  json plain = json::parse(opened.value("plain", ""), nullptr, false);
  ASSERT_TRUE(plain.is_object()) << opened.dump();
  EXPECT_EQ(plain["format"], "zorvane-envelope");
  EXPECT_EQ(plain["org_id"], kOrg);
  EXPECT_EQ(plain["env_seq"], 1);
  EXPECT_EQ(plain["email"], "m@x.io");
  const json& t1 = plain["teams"][0];
  EXPECT_EQ(t1["team_id"], "T1");
  EXPECT_EQ(t1["current_v"], 2);
  EXPECT_EQ(t1["projects"], json::parse(R"([{"project_id":"P1","name":"Proj"}])"));
  ASSERT_EQ(t1["keys"].size(), 2u);
  // Entry v - 1 must hold version v, so this also fixes the order of the keys: version 1 at index
  // 0 and version 2 at index 1.
  for (int v = 1; v <= 2; ++v) {
    EXPECT_EQ(t1["keys"][v - 1]["v"], v);
    EXPECT_EQ(t1["keys"][v - 1]["key_b64"], base64Encode(deriveTeamKey(kMaster, "T1", v).view()));
  }

  // The member: another account, the team as a member, the personal key pasted.
  env.setUser("2");
  setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "2"});
  projects::TeamInfo asMember =
      team("T1", "member", 2, {{1, teamVerifier("T1", 1)}, {2, teamVerifier("T1", 2)}});
  // Recorded on the member's team so that orgIDLabel can name the organization by its owner's
  // address at the end of the test.
  asMember.ownerEmail = "owner@x.io";
  env.team().updateKnown(asMember);
  // The personal key is present but no envelope has been opened with it, since envSeq is 0. That
  // is why the state is "waiting" and not "missing" or "ok".
  storePersonal(kOrg, kRef, 1, personalOf(kOrg, kRef, 1));
  EXPECT_EQ(teamEnvelopeState(asMember), "waiting");
  // The feed reads the stored envelope's information, and its store starts
  // the engine, whose member pass opens the envelope.
  refreshEnvelopeInfos();
  ASSERT_TRUE(envelopeInfoFor(kOrg));
  EXPECT_EQ(envelopeInfoFor(kOrg)->envSeq, 1);
  // The pass runs in a background loop, so its effect has to be polled for. The wait for the loops
  // after it makes sure that the pass has ended before the store is read.
  ASSERT_TRUE(pollUntil([&] { return syncs.load() == 1; }, 30s));
  waitLoops();
  EXPECT_TRUE(log.has("envelope of organization 5 opened (env_seq 1): Team T1"));
  KeyStore s = storeNow();
  ASSERT_NE(s.team("T1"), nullptr);
  ASSERT_EQ(s.team("T1")->keys.size(), 2u);
  // Each key is compared by its own version number, so this check does not depend on the order in
  // which the store keeps them.
  for (const KeyStoreKey& k : s.team("T1")->keys)
    EXPECT_EQ(k.key, deriveTeamKey(kMaster, "T1", k.version).copy());
  EXPECT_EQ(s.org(kOrg)->envSeq, 1);
  EXPECT_EQ(teamEnvelopeState(asMember), "ok");
  EXPECT_EQ(orgIDLabel(kOrg), "owner@x.io");
  // The target is global state and points to a stub that stops with this test, so it is cleared
  // before the next test could use it.
  setTeamServiceTarget(std::nullopt);
}

// Walks one fetch through its answers: bytes from the hub, bytes from the service, and refusals.
// Besides the error, the test checks which env_seq the result still reports, because the member
// pass bases its retry pause on that number.
TEST(MemberSide, TheFetchReadsTheServiceOrItsCompanyHub) {
  TeamEnv env("2");
  AccountStub stub;
  ASSERT_TRUE(stub.running());
  setTeamServiceTarget(ServiceTarget{stub.url(), stub.publicKey(), "2"});
  const std::string blob = "sealed bytes of the hub";
  EnvelopeInfo hubInfo{kOrg, kRef, 1, 4, "c", true, true};
  EnvelopeOps ops;
  // Only the hub read is filled in, and it hands out the same envelope with env_seq 4 each time.
  // The service's answer alone decides whether that envelope is current enough.
  ops.hubEnvelopeGet = [&](const std::string&) -> Result<EnvelopeOps::HubEnvelope> {
    return EnvelopeOps::HubEnvelope{blob, hubInfo};
  };
  setEnvelopeOps(ops);
  // Replaces the answer of the one route the fetch uses. The number passed in is the site's
  // recorded env_seq, which can differ from the 4 that the hub reports.
  auto answer = [&](int64_t seq, bool onHub, std::string b64) {
    stub.route("GET /team/envelope?org=5", {{"payload",
                                             {{"ok", true},
                                              {"org_id", kOrg},
                                              {"member_ref", kRef},
                                              {"gen", 1},
                                              {"check", "c"},
                                              {"env_seq", seq},
                                              {"on_hub", onHub},
                                              {"blob_b64", b64}}}});
  };
  // The site records 4 and the hub holds 4, so the hub's bytes are accepted. The service's own
  // blob is empty here, which is normal for an envelope kept on a hub.
  answer(4, true, "");
  FetchedEnvelope f = fetchEnvelope(kOrg);
  ASSERT_FALSE(f.error) << f.error->msg;
  EXPECT_EQ(f.sealed, blob);
  EXPECT_TRUE(f.info.onHub);
  // The hub holds an older one than the site recorded.
  answer(5, true, "");
  f = fetchEnvelope(kOrg);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->msg, "the hub's envelope is older than the one the site recorded");
  // The result keeps the site's number 5, not the hub's 4, so a failure can be remembered for the
  // envelope that was wanted.
  EXPECT_EQ(f.info.envSeq, 5);
  // At the service: the bytes, or the refusal with its code.
  answer(6, false, base64Encode("at the service"));
  f = fetchEnvelope(kOrg);
  ASSERT_FALSE(f.error) << f.error->msg;
  EXPECT_EQ(f.sealed, "at the service");
  EXPECT_EQ(f.info.envSeq, 6);
  EXPECT_TRUE(f.info.sealed);
  // A successful answer that has no bytes and does not point to a hub counts as an error. The
  // information was still read, so env_seq 6 is kept.
  answer(6, false, "");
  f = fetchEnvelope(kOrg);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->msg, "the server sent an empty envelope");
  EXPECT_EQ(f.info.envSeq, 6);
  // The refusal body supplies both code and message. There is no envelope information in it, so
  // env_seq stays 0.
  stub.route(
      "GET /team/envelope?org=5",
      {{"status", 404}, {"raw", R"({"ok":false,"error":"no_envelope","message":"none yet"})"}});
  f = fetchEnvelope(kOrg);
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->code, "no_envelope");
  EXPECT_EQ(f.error->msg, "none yet");
  EXPECT_EQ(f.info.envSeq, 0);
  // A body that is not JSON has no message to show, so the error falls back to the HTTP status.
  stub.route("GET /team/envelope?org=5", {{"status", 500}, {"raw", "down"}});
  EXPECT_EQ(fetchEnvelope(kOrg).error->msg, "HTTP 500");
  setTeamServiceTarget(std::nullopt);
}

// ---- Member side ----------------------------------------------------------------------

// A member's machine with its personal key and a fetch that hands out the
// envelopes a test seals.
class Member {
 public:
  Member() : personal_(personalOf(kOrg, kRef, 1)) {
    EnvelopeOps ops;
    engineHooks(ops);
    // Publishing new information starts the engine through this hook. With an empty function no
    // pass runs by itself, so the number of fetches depends only on the ticks a test calls.
    ops.teamEnvelopeTick = [] {};
    setEnvelopeOps(ops);
    // Replaces the transport but not the opening, so the passes work on really sealed bytes.
    // Direct calls of fetchEnvelope in a test go through here too and raise the counter.
    setFetchEnvelope([this](const std::string& org) {
      std::lock_guard lk(mu_);
      ++fetches_;
      FetchedEnvelope f = next_;
      f.info.orgID = org;
      return f;
    });
    storePersonal(kOrg, kRef, 1, personal_);
  }
  // The envelope of env_seq seq with these teams (version → key).
  void offer(int64_t seq,
             const std::vector<std::pair<std::string, std::map<int64_t, std::string>>>& teams) {
    // Seals a real envelope with the member's personal key at generation 1, the same key and
    // generation the constructor stored. The map hands over the versions of a team in ascending
    // order.
    MemberEnvelope e;
    e.orgID = kOrg;
    e.memberRef = kRef;
    e.gen = 1;
    e.envSeq = seq;
    for (const auto& [id, keys] : teams) {
      EnvelopeTeam t;
      t.teamID = id;
      t.name = "Team " + id;
      for (const auto& [v, k] : keys)
        t.keys.push_back({v, base64Encode(k)});
      e.teams.push_back(t);
    }
    Result<std::string> sealed = sealMemberEnvelope(personal_, e);
    ASSERT_TRUE(sealed.isOk()) << sealed.message();
    // The lock is taken only after the sealing, and it covers the replacement of the whole answer,
    // so a fetch sees either the old envelope or the new one.
    std::lock_guard lk(mu_);
    next_ = FetchedEnvelope{*sealed, infoAt(seq), std::nullopt};
  }
  // A fetch that fails but still names an envelope number. With seq 0 it stands for a request that
  // brought no information at all, which the engine treats differently when it decides on a pause.
  void failWith(int64_t seq, std::string msg) {
    std::lock_guard lk(mu_);
    next_ = FetchedEnvelope{"", infoAt(seq), EnvelopeError{"", std::move(msg)}};
  }
  // Generation and verifier match the stored personal key, so the information passes the key
  // checks. Tests copy it and change one field to provoke a particular refusal.
  EnvelopeInfo infoAt(int64_t seq) const {
    return EnvelopeInfo{kOrg, kRef, 1, seq, memberVerifier(personal_), true, false};
  }
  // Announces this one organization's envelope. The 0 is the number of envelopes due on the owner
  // side, so publishing gives the owner pass no reason to run.
  void publish(int64_t seq) { setEnvelopeInfos({infoAt(seq)}, 0); }
  int fetches() {
    std::lock_guard lk(mu_);
    return fetches_;
  }
  const std::string& personal() const { return personal_; }

 private:
  std::string personal_;
  // Guards next_ and fetches_, which the test changes or reads while the fetch hook may be called
  // from another thread.
  std::mutex mu_;
  FetchedEnvelope next_;
  int fetches_ = 0;
};

// A fetch happens only when the published env_seq is higher than the one stored with the personal
// key: 3 against 0 fetches, 3 against 3 does not, and 4 against 3 fetches again.
TEST(MemberSide, FetchesOnlyANewerEnvelopeAndOpeningItAgainChangesOnlyTheTimes) {
  TeamEnv env("2");
  Member member;
  member.offer(3, {{"T1", {{1, std::string(32, '\x01')}}}});
  member.publish(3);
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 1);
  EXPECT_EQ(storeNow().org(kOrg)->envSeq, 3);
  // The same env_seq: nothing is fetched.
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 1);
  // The same envelope applied again: only the keys' times may move.
  const KeyStore before = storeNow();
  // Applying env_seq 3 when 3 is already stored is allowed; only a lower number is refused.
  // Repeating an interrupted step therefore does no harm, and the returned team names are the same
  // as for a first opening.
  Result<std::vector<std::string>> again = applyMemberEnvelope(
      [&] {
        FetchedEnvelope f = fetchEnvelope(kOrg);
        return f.sealed;
      }(),
      member.infoAt(3));
  ASSERT_TRUE(again.isOk()) << again.message();
  EXPECT_EQ(*again, std::vector<std::string>{"Team T1"});
  const KeyStore after = storeNow();
  ASSERT_EQ(after.teams.size(), before.teams.size());
  EXPECT_EQ(after.teams[0].keys.size(), 1u);
  EXPECT_EQ(after.teams[0].keys[0].key, before.teams[0].keys[0].key);
  EXPECT_EQ(after.teams[0].current, before.teams[0].current);
  EXPECT_EQ(after.org(kOrg)->envSeq, 3);
  EXPECT_EQ(after.org(kOrg)->key, member.personal());
  // One higher: fetched once.
  member.offer(4, {{"T1", {{1, std::string(32, '\x01')}, {2, std::string(32, '\x02')}}}});
  member.publish(4);
  memberEnvelopeTick();
  // Three fetches, not two: the first pass, the direct call used for the second application, and
  // this pass.
  EXPECT_EQ(member.fetches(), 3);
  EXPECT_EQ(storeNow().team("T1")->keys.size(), 2u);
  waitLoops();
}

TEST(MemberSide, AFailedEnvelopeWaits120SecondsUnlessANewerOneIsPublished) {
  TeamEnv env("2");
  auto clock = std::make_shared<ManualClock>();
  // The clock is replaced before the first pass, so the pause is measured on the manual clock from
  // the start and the test needs no real waiting.
  projects::services().clock = clock;
  Member member;
  LogCapture log;
  member.failWith(7, "the envelope did not open");
  member.publish(7);
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 1);
  EXPECT_TRUE(log.has("envelope of organization 5 not opened: the envelope did not open"));
  {
    // The failed try is stored with the envelope's number as well as its text. The number lets a
    // later pass tell a newer envelope from the one that failed.
    EnvelopeInfoState& s = envelopeInfoState();
    std::lock_guard lk(s.envelopeInfoMu);
    EXPECT_EQ(s.envelopeTries[kOrg].seq, 7);
    EXPECT_EQ(s.envelopeErrors[kOrg], "the envelope did not open");
  }
  // One second short of the 120 s pause, so the pass leaves envelope 7 alone and the counter stays
  // at 1.
  clock->advance(119s);
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 1);
  // The clock still stands at 119 s. Number 8 is higher than the failed 7, so the pause does not
  // apply to it.
  member.offer(8, {{"T1", {{1, std::string(32, '\x01')}}}});
  member.publish(8);
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 2);
  {
    EnvelopeInfoState& s = envelopeInfoState();
    std::lock_guard lk(s.envelopeInfoMu);
    // A successful opening removes both the remembered try and the error text, so neither a pause
    // nor an old message stays behind.
    EXPECT_EQ(s.envelopeTries.count(kOrg), 0u);
    EXPECT_EQ(s.envelopeErrors.count(kOrg), 0u);
  }
  // A request that got no information is tried at the next pass.
  member.failWith(0, "connection refused");
  member.publish(9);
  memberEnvelopeTick();
  memberEnvelopeTick();
  EXPECT_EQ(member.fetches(), 4);
  waitLoops();
}

// Shows first which keys an accepted envelope leaves in the store, then which information makes
// the same envelope be refused before anything is stored.
TEST(MemberSide, RefusalsAndTheKeysThatAreStored) {
  TeamEnv env("2");
  Member member;
  LogCapture log;
  // T1 is known with verifiers; v1 disagrees, v2 matches. T9 is unknown here.
  const std::string k1(32, '\x01'), k2(32, '\x02'), k9(32, '\x09');
  // The recorded verifier of v1 does not belong to k1, so that key must be dropped, while k2
  // matches its own. One bad version does not reject the rest of the envelope.
  env.team().addKnown(
      team("T1", "member", 2, {{1, "00112233445566778899aabbccddeeff"}, {2, keyVerifier(k2)}}));
  member.offer(5, {{"T1", {{1, k1}, {2, k2}}}, {"T9", {{1, k9}}}});
  std::string sealed = fetchEnvelope(kOrg).sealed;
  Result<std::vector<std::string>> got = applyMemberEnvelope(sealed, member.infoAt(5));
  ASSERT_TRUE(got.isOk()) << got.message();
  // The result names the teams of the envelope, not the keys that were stored: Team T1 is listed
  // although one of its two keys was left out.
  EXPECT_EQ(*got, (std::vector<std::string>{"Team T1", "Team T9"}));
  EXPECT_TRUE(
      log.has("team T1: key v1 in the envelope does not match the team's verifier — not stored"));
  KeyStore s = storeNow();
  ASSERT_EQ(s.team("T1")->keys.size(), 1u);
  EXPECT_EQ(s.team("T1")->keys[0].version, 2);
  // There is no team record for T9 and so no verifier to compare with. Its key is stored as it
  // came, protected by the envelope itself.
  ASSERT_EQ(s.team("T9")->keys.size(), 1u);
  EXPECT_EQ(s.team("T9")->keys[0].key, k9);

  struct Case {
    const char* name;
    EnvelopeInfo info;
    const char* want;
  };
  // The store is at env_seq 5 after the opening above, so 4 is a step back. Each of the other
  // three variants keeps number 5 and differs in one other field.
  EnvelopeInfo older = member.infoAt(4);
  EnvelopeInfo otherGen = member.infoAt(5);
  otherGen.gen = 2;
  EnvelopeInfo otherCheck = member.infoAt(5);
  otherCheck.check = std::string(32, 'f');
  EnvelopeInfo otherOrg = member.infoAt(5);
  otherOrg.orgID = "6";
  const std::vector<Case> cases = {
      {"older", older,
       "the server handed over an envelope OLDER than the last one opened here: refused (it "
       "would take a newer key version away)"},
      {"another generation", otherGen,
       "the personal key on this computer is not the current one: paste the new key the team "
       "owner gives you"},
      {"another verifier", otherCheck,
       "the personal key on this computer is not the current one: paste the new key the team "
       "owner gives you"},
      {"no key", otherOrg, "no personal key for this organization on this computer"},
  };
  // The sealed bytes are the same in each round, so a refusal can only come from comparing the
  // information with the store.
  for (const Case& c : cases) {
    Result<std::vector<std::string>> r = applyMemberEnvelope(sealed, c.info);
    ASSERT_FALSE(r.isOk()) << c.name;
    EXPECT_EQ(r.message(), c.want) << c.name;
  }
  // None of the refusals moved the stored number, so envelope 5 remains the last one opened.
  EXPECT_EQ(storeNow().org(kOrg)->envSeq, 5);
  waitLoops();
}

// Builds an old store by encoding a current one and patching its bytes, then lets a member pass
// convert it. No envelope is published, so the conversion does not depend on one.
TEST(MemberSide, AFormatOneStoreIsWrittenBackWithItsLogLine) {
  TeamEnv env("2");
  KeyStore old;
  old.account = "2";
  old.teams.push_back({"T1", "Team T1", 2, {{1, std::string(32, '\x01'), 1}}});
  Result<SecretBytes> bytes = encodeKeyStore(old);
  ASSERT_TRUE(bytes.isOk());
  std::string v1 = bytes->copy();
  // The byte at offset 4 holds the format number. It has to be set together with the shortening
  // below, because a reader of format 1 does not expect the organization section.
  v1[4] = 1;
  // The store was encoded without organizations, so the section is only two bytes at the very end.
  // With an organization in it this cut would leave a damaged store.
  v1.resize(v1.size() - 2);  // format 1 has no organisation section
  Result<std::string> sealed = sealToMachine(kKeyStoreSalt, v1);
  ASSERT_TRUE(sealed.isOk());
  ASSERT_TRUE(writeFileAtomic(env.storePath(), *sealed, 0600).isOk());
  // Reading alone recognizes the old format but does not rewrite the file; the tick below does
  // that.
  ASSERT_TRUE(storeNow().fromV1);
  LogCapture log;
  memberEnvelopeTick();
  EXPECT_TRUE(log.has(kKeyStoreConvertedLog));
  KeyStore now = storeNow();
  EXPECT_FALSE(now.fromV1);
  ASSERT_NE(now.team("T1"), nullptr);
  // The team's entry survives the conversion, but its keys do not: version 1 was in the old store
  // and is gone from the new one.
  EXPECT_TRUE(now.team("T1")->keys.empty());
  waitLoops();
}

TEST(EnvelopeStates, PersonalAndTeamStatesAndOrganisationLabels) {
  TeamEnv env("2");
  const std::string key = personalOf(kOrg, kRef, 1);
  const EnvelopeInfo info{kOrg, kRef, 1, 3, memberVerifier(key), true, false};
  // Builds a store with one organization entry whose key is the same in each case. Only the
  // generation and the last opened env_seq vary, so each expected state follows from these two and
  // the information.
  auto with = [&](int64_t gen, int64_t envSeq) {
    KeyStore s;
    s.orgs.push_back(KeyStoreOrg{kOrg, kRef, gen, key, envSeq, 1});
    return s;
  };
  EnvelopeInfo noCheck = info;
  noCheck.check = "";
  EnvelopeInfo upper = info;
  upper.check = asciiUpper(info.check);
  struct Case {
    const char* name;
    KeyStore store;
    EnvelopeInfo info;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"no entry", KeyStore{}, info, "missing"});
  cases.push_back({"another generation", with(2, 3), info, "invalid"});
  // Without a registered verifier the service gives nothing to judge the local key by, so a
  // generation that differs is not called invalid yet.
  cases.push_back({"another generation, no check", with(2, 3), noCheck, "waiting"});
  cases.push_back({"not yet opened", with(1, 0), info, "waiting"});
  // Envelope 2 was opened and 3 is published, so one is still to come. The entry below with 3
  // against 3 is up to date.
  cases.push_back({"an older one opened", with(1, 2), info, "waiting"});
  cases.push_back({"opened", with(1, 3), info, "ok"});
  cases.push_back({"opened, check in upper case", with(1, 3), upper, "ok"});
  for (const Case& c : cases)
    EXPECT_EQ(personalStateOf(c.store, c.info), c.want) << c.name;

  projects::TeamInfo member = team("T1", "member", 1);
  projects::TeamInfo owner = team("T2", "owner", 1);
  projects::TeamInfo noOrg = team("T3", "member", 1);
  // A team without an organization has no envelope to wait for, so its state is empty, just like
  // that of a team one owns.
  noOrg.orgID = "";
  EXPECT_EQ(teamEnvelopeState(owner), "");
  EXPECT_EQ(teamEnvelopeState(noOrg), "");
  EXPECT_EQ(teamEnvelopeState(member), "waiting");  // no information
  setEnvelopeInfos({info}, 0);
  EXPECT_EQ(teamEnvelopeState(member), "missing");  // no key here
  storePersonal(kOrg, kRef, 1, key, 3);
  EXPECT_EQ(teamEnvelopeState(member), "ok");
  // Bytes that do not open as a store lead to "missing" instead of an error, so a view that shows
  // the state still gets an answer.
  ASSERT_TRUE(writeFileAtomic(env.storePath(), "not a store", 0600).isOk());
  EXPECT_EQ(teamEnvelopeState(member), "missing");  // unreadable

  projects::TeamInvite inv;
  // No known team belongs to organization 77, only this invitation, so the label has to come from
  // the invitation. Organization 88 has neither and gets the plain number.
  inv.teamID = "T7";
  inv.orgID = "77";
  inv.ownerEmail = "boss@x.io";
  env.team().addInvite(inv);
  EXPECT_EQ(orgIDLabel("77"), "boss@x.io");
  EXPECT_EQ(orgIDLabel("88"), "organization 88");
  waitLoops();
}

// ---- Rotation close -----------------------------------------------------------------------

class Rotation {
 public:
  // Puts a manual clock and recording hooks in place of timers, pulls and requests. A rotation
  // step then leaves its trace in the lists below, and the test decides when time passes.
  explicit Rotation(TeamEnv& env) : clock(std::make_shared<ManualClock>()) {
    projects::services().clock = clock;
    EnvelopeOps ops;
    engineHooks(ops);
    // The requested delay is only noted and no timer runs. The test moves the clock and calls the
    // next pass itself.
    ops.kickOwnerAfter = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      timers.push_back(d);
    };
    // Answers with an empty list and counts the questions, so dueAsks tells how often a sealing
    // run really took place.
    ops.dueMembers = [this](bool) -> Result<DueList> {
      std::lock_guard lk(mu);
      ++dueAsks;
      return DueList{kOrg, false, {}};
    };
    setEnvelopeOps(ops);
    TeamPullHooks hooks;
    // Returns whatever the test has put into report. The default report has no projects and counts
    // as a complete pull, so by default a rotation goes on to the verifier.
    hooks.rotationPull = [this](const std::string& id, int v) {
      std::lock_guard lk(mu);
      pulls.push_back(id + "@" + std::to_string(v));
      return report;
    };
    setTeamPullHooks(hooks);
    TeamTransport t;
    t.keyStoreUser = [] { return std::string("1"); };
    // Records each verifier as "team@version=verifier" and answers with the configured status. The
    // default 409 refuses the close, which keeps the rotation pending and starts the pauses.
    t.keyCheckPost = [this](const std::string& id, int v,
                            const std::string& c) -> Result<KeyCheckAnswer> {
      std::lock_guard lk(mu);
      posts.push_back(id + "@" + std::to_string(v) + "=" + c);
      return KeyCheckAnswer{status, json{{"message", "not yet"}}};
    };
    setTeamTransport(t);
  }
  // The pull hook holds a pointer to this object, so it is taken out before the object is gone.
  ~Rotation() { setTeamPullHooks({}); }
  std::shared_ptr<ManualClock> clock;
  // Guards the lists and counters below, since the hooks can be called from engine threads as well
  // as from the test.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> timers;
  std::vector<std::string> pulls;
  std::vector<std::string> posts;
  TeamSyncReport report;
  int status = 409;
  int dueAsks = 0;
};

// Three teams, each failing one condition: A is not owned, Z has key version 0, and N has no
// rotation pending. For none of them may a pull or a request go out.
TEST(RotationClose, OnlyOwnedPendingTeamsAboveVersionZero) {
  TeamEnv env("1");
  Rotation rot(env);
  storeMaster();
  projects::TeamInfo admin = team("A", "admin", 2);
  admin.rotationPending = true;
  projects::TeamInfo zero = team("Z", "owner", 0);
  zero.rotationPending = true;
  env.team().addKnown(admin);
  env.team().addKnown(zero);
  env.team().addKnown(team("N", "owner", 2));  // nothing pending
  EXPECT_EQ(ownerRotationsTick(kMaster), 0);
  EXPECT_TRUE(rot.pulls.empty());
  EXPECT_TRUE(rot.posts.empty());
}

// The pause is counted per refused close: 15, 30, 60, 120 and then 120 again.
TEST(RotationClose, RefusedClosesBackOffFifteenSecondsDoublingToTwoMinutes) {
  TeamEnv env("1");
  Rotation rot(env);
  storeMaster();
  projects::TeamInfo t = team("R", "owner", 3);
  t.rotationPending = true;
  env.team().addKnown(t);
  LogCapture log;
  EXPECT_EQ(ownerRotationsTick(kMaster), 0);
  EXPECT_TRUE(log.has("team Team R: key rotation to v3 not closed (HTTP 409 not yet)"));
  const std::vector<int> pauses = {15, 30, 60, 120, 120};
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The timer is set one second longer than the pause, 16 s for a pause of 15 s, so that the
    // pass it starts finds the pause already over.
    EXPECT_EQ(rot.timers.back(), std::chrono::seconds(pauses[i] + 1)) << i;
    // In the first round one close has been sent. After 14 s the count is still 1; one second
    // later the pause of 15 s is over and it becomes 2. That refused close starts the next, longer
    // pause.
    rot.clock->advance(std::chrono::seconds(pauses[i] - 1));
    ownerRotationsTick(kMaster);
    EXPECT_EQ(rot.posts.size(), i + 1) << "too early after " << pauses[i] - 1 << " s";
    rot.clock->advance(1s);
    ownerRotationsTick(kMaster);
    EXPECT_EQ(rot.posts.size(), i + 2) << "due after " << pauses[i] << " s";
  }
  EXPECT_EQ(rotationBackoff(0), 15s);
  // Nine doublings of 15 s would be 7680 s, so this shows the upper limit of 120 s.
  EXPECT_EQ(rotationBackoff(9), 120s);
}

TEST(RotationClose, ThePullMustBeCompleteBeforeTheVerifierIsSent) {
  TeamEnv env("1");
  Rotation rot(env);
  storeMaster();
  projects::TeamInfo t = team("R", "owner", 2);
  t.rotationPending = true;
  env.team().addKnown(t);
  LogCapture log;
  // Synced, but one project failed: not complete.
  rot.report.synced = true;
  rot.report.missing = 4;
  rot.report.projects = {{"P1", 0, 0, 0, 0, ""}, {"P2", 0, 0, 0, 0, "offline"}};
  ownerRotationsTick(kMaster);
  EXPECT_TRUE(rot.posts.empty());
  EXPECT_TRUE(
      log.has("team Team R: key rotation waits — 4 event(s) sealed below v2 not applied "
              "here yet; P2: offline; next attempt in 15s"));
  EXPECT_EQ(rot.timers.back(), 16s);
  rot.clock->advance(15s);
  ownerRotationsTick(kMaster);
  EXPECT_TRUE(log.has("next attempt in 30s"));
  rot.clock->advance(30s);
  ownerRotationsTick(kMaster);
  // An incomplete pull uses the same growing pause as a refused close: 15 s, then 30 s, then one
  // minute, which the log writes as "1m0s".
  EXPECT_TRUE(log.has("next attempt in 1m0s"));
  // Not synced, but no project at all: complete, and the close is sent.
  rot.report = TeamSyncReport{};
  rot.clock->advance(60s);
  ownerRotationsTick(kMaster);
  EXPECT_EQ(rot.posts, std::vector<std::string>{"R@2=" + teamVerifier("R", 2)});
}

TEST(RotationClose, AnAcceptedCloseUpdatesTheRecordTheMarksAndTheStoreAndSealsAtOnce) {
  TeamEnv env("1");
  Rotation rot(env);
  storeMaster();
  // Only the verifier of version 1 is on record. Version 2 has to be added by the accepted close,
  // which is checked at the end.
  projects::TeamInfo t = team("R", "owner", 2, {{1, teamVerifier("R", 1)}});
  t.rotationPending = true;
  env.team().addKnown(t);
  projects::markTeamNeedsRotation("R", true);
  // The last full run was just now.
  ownerEnvelopeTickWait(true);
  EXPECT_EQ(rot.dueAsks, 1);
  rot.status = 204;
  // 16 s are enough for the pause of the close but far from the 600 s of the sealing rhythm, so a
  // second read of the due list can only come from the closed rotation.
  rot.clock->advance(16s);
  LogCapture log;
  ownerEnvelopeTick(false);
  EXPECT_TRUE(log.has("team Team R: key turned to v2 after the full pull (automatic rotation, "));
  EXPECT_EQ(rot.dueAsks, 2);  // sealed at once, though 600 s have not passed
  projects::TeamInfo now = *projects::teamByID("R");
  EXPECT_FALSE(now.rotationPending);
  // Four places must agree after the close: the pending flag, the recorded verifier, the team's
  // rotation mark and the current version in the key store.
  EXPECT_EQ(now.checkFor(2), teamVerifier("R", 2));
  EXPECT_FALSE(env.team().needsRotation("R"));
  EXPECT_EQ(storeNow().team("R")->current, 2);
  // Nothing pending any more: no further pull.
  const size_t pulls = rot.pulls.size();
  ownerEnvelopeTick(false);
  EXPECT_EQ(rot.pulls.size(), pulls);
  waitLoops();
}

// ---- Owner side ---------------------------------------------------------------------------

// The owner's machine with a recorded team service.
class Owner {
 public:
  // Keeps the engine's real functions and replaces what talks to the outside. Each hook notes its
  // call in order, so a test can compare the whole sequence of requests.
  explicit Owner(TeamEnv& env) : clock(std::make_shared<ManualClock>()) {
    projects::services().clock = clock;
    EnvelopeOps ops;
    engineHooks(ops);
    ops.teamEnvelopeTick = [] {};  // a test calls the entry point itself
    ops.dueMembers = [this](bool all) -> Result<DueList> {
      std::lock_guard lk(mu);
      // The two forms keep the questions apart: sealing runs ask for the due members only, while
      // the member-key view asks for all of them.
      calls.push_back(all ? "due all" : "due");
      if (!dueError.empty()) return Status::error(dueError);
      return due;
    };
    ops.teamServiceCall = [this](const std::string& method, const std::string& path,
                                 const json& body) -> Result<ServiceAnswer> {
      std::lock_guard lk(mu);
      calls.push_back(method + " " + path);
      bodies.push_back(body);
      // Statuses are looked up by method and path, as in "PUT /team/envelope", and a request
      // without an entry succeeds with 200. From 400 on the answer carries an error code, which
      // shows up in the engine's messages.
      auto it = statuses.find(method + " " + path);
      ServiceAnswer a;
      a.status = it == statuses.end() ? 200 : it->second;
      if (a.status >= 400) a.answer = json{{"error", "refused_here"}};
      return a;
    };
    ops.hubEnvelopePut = [this](const std::string&, const std::string&, int64_t, int64_t,
                                const std::string&) -> Status {
      std::lock_guard lk(mu);
      calls.push_back("hub put");
      return hubError.empty() ? Status::ok() : Status::error(hubError);
    };
    setEnvelopeOps(ops);
    // The account comes before the master key, because the transport names the user whose key
    // store is written.
    setUser("1");
    storeMaster();
  }
  void setUser(std::string user) {
    TeamTransport t;
    // The name is captured by value, since the parameter is gone when the hook is called later.
    t.keyStoreUser = [user] { return user; };
    t.keyCheckPost = [](const std::string&, int, const std::string&) -> Result<KeyCheckAnswer> {
      return KeyCheckAnswer{200, json::object()};
    };
    setTeamTransport(t);
  }
  // Returns the calls since the last take and empties the list in one step under the lock. bodies
  // is not emptied, so an index into it counts from the construction of the object, and later
  // checks use back().
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::shared_ptr<ManualClock> clock;
  std::mutex mu;
  DueList due{kOrg, false, {}};
  std::string dueError;
  std::string hubError;
  std::map<std::string, int> statuses;
  std::vector<std::string> calls;
  std::vector<json> bodies;
};

// A sealing run starts for one of three reasons: 600 s have passed, the caller says it is urgent,
// or envelopes are known to be due. The recorded reads of the list show which ticks really ran.
TEST(OwnerSide, RunsOnItsRhythmUnlessUrgentOrDue) {
  TeamEnv env("1");
  Owner owner(env);
  env.team().addKnown(team("T1", "owner", 1, {{1, teamVerifier("T1", 1)}}));
  ownerEnvelopeTick(false);  // the first run is a full one
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due"});
  // 599 s are one second too few and nothing is read. With the next second the 600 s are complete
  // and the list is read again.
  owner.clock->advance(599s);
  ownerEnvelopeTick(false);
  EXPECT_TRUE(owner.takeCalls().empty());
  owner.clock->advance(1s);
  ownerEnvelopeTick(false);
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due"});
  ownerEnvelopeTick(true);
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due"});
  // Two envelopes are reported as due, so the next tick runs although it is not urgent and the
  // clock has not moved.
  setEnvelopeInfos({}, 2);  // envelopes due
  waitLoops();
  ownerEnvelopeTick(false);
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due"});
  // The entry point of an account refresh runs the owner side of an owner.
  setEnvelopeInfos({}, 0);
  waitLoops();
  owner.clock->advance(600s);
  teamEnvelopeTick();
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due"});
  // A machine without the master key asks nothing.
  owner.setUser("3");
  ownerEnvelopeTickWait(true);
  EXPECT_TRUE(owner.takeCalls().empty());
  waitLoops();
}

// The row is checked before a key is derived from it or a request is made. The reference and the
// organization go into the derivation and the associated data, so only one spelling of each may
// pass.
TEST(OwnerSide, MalformedRowsSendNothing) {
  TeamEnv env("1");
  Owner owner(env);
  struct Case {
    const char* name;
    std::string org;
    std::string ref;
    int64_t gen;
  };
  // Each case breaks one field and keeps the others valid, so the refusal can be traced to that
  // field.
  const std::vector<Case> cases = {
      {"organisation starting with 0", "0123", kRef, 1},
      {"empty organisation", "", kRef, 1},
      {"20-digit organisation", std::string(20, '9'), kRef, 1},
      {"upper-case reference", kOrg, asciiUpper(kRef), 1},
      {"short reference", kOrg, kRef.substr(1), 1},
      {"generation 0", kOrg, kRef, 0},
  };
  for (const Case& c : cases) {
    DueMember m = dueRow();
    m.memberRef = c.ref;
    m.gen = c.gen;
    Status st = ownerSealMember(kMaster, c.org, false, m);
    EXPECT_EQ(st.message(), "malformed member row") << c.name;
  }
  EXPECT_TRUE(owner.takeCalls().empty());
}

TEST(OwnerSide, VerifierRegistrationCheckAndStoreRequests) {
  TeamEnv env("1");
  Owner owner(env);
  const std::string verifier = memberVerifier(personalOf(kOrg, kRef, 1));
  // An empty check registers first.
  ASSERT_TRUE(ownerSealMember(kMaster, kOrg, false, dueRow()).isOk());
  EXPECT_EQ(owner.takeCalls(),
            (std::vector<std::string>{"POST /team/member-key", "PUT /team/envelope"}));
  // The whole body is compared, so a further field sent by mistake would fail the test too.
  EXPECT_EQ(owner.bodies[0], (json{{"member_ref", kRef}, {"gen", 1}, {"check", verifier}}));
  // The row had env_seq 0, so the first envelope is number 1. due_rev is passed back as it was
  // read, which tells the service which state of the row was sealed.
  EXPECT_EQ(owner.bodies[1]["env_seq"], 1);
  EXPECT_EQ(owner.bodies[1]["due_rev"], 3);
  EXPECT_FALSE(owner.bodies[1].contains("on_hub"));
  // A member without teams: "teams" is an empty list in the plaintext.
  Result<std::string> blob = base64Decode(owner.bodies[1]["blob_b64"].get<std::string>());
  ASSERT_TRUE(blob.isOk());
  // The plaintext is checked after opening it with the oracle, because the list has to be there as
  // "[]" and not be left out when the member has no teams.
  json opened = oracle({{"op", "open_envelope"},
                        {"personal_hex", hexEncode(personalOf(kOrg, kRef, 1))},
                        {"blob_hex", hexEncode(*blob)},
                        {"aad", std::string(kEnvelopeLabel) + "|5|" + kRef + "|1|1"}});
  EXPECT_NE(opened.value("plain", "").find(R"("teams":[])"), std::string::npos) << opened.dump();

  // A check in upper case passes; one of another master is refused.
  DueMember m = dueRow();
  m.check = asciiUpper(verifier);
  m.envSeq = 4;
  ASSERT_TRUE(ownerSealMember(kMaster, kOrg, false, m).isOk());
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"PUT /team/envelope"});
  // A verifier that does not fit the derived key stops the work before any request. An envelope
  // sealed anyway could not be opened with the key the member holds.
  m.check = std::string(32, '0');
  EXPECT_EQ(ownerSealMember(kMaster, kOrg, false, m).message(),
            "the server's personal-key verifier was made with another master key: regenerate "
            "this member's key");
  EXPECT_TRUE(owner.takeCalls().empty());

  // Refusals of the service.
  m.check = verifier;
  owner.statuses["PUT /team/envelope"] = 409;
  EXPECT_EQ(ownerSealMember(kMaster, kOrg, false, m).message(),
            "envelope not stored (HTTP 409 refused_here)");
  // dueRow() has no check, so the registration comes first and its 403 is what is reported. The
  // 409 set for the envelope is not reached.
  owner.statuses["POST /team/member-key"] = 403;
  EXPECT_EQ(ownerSealMember(kMaster, kOrg, false, dueRow()).message(),
            "member key not registered (HTTP 403 refused_here)");
  owner.statuses.clear();
  // Drops the calls that the refused attempts left behind, so that the next comparison starts
  // empty.
  owner.takeCalls();

  // On a company hub: the bytes go to the hub, the service gets the mark;
  // a hub refusal sends nothing to the service.
  ASSERT_TRUE(ownerSealMember(kMaster, kOrg, true, m).isOk());
  EXPECT_EQ(owner.takeCalls(), (std::vector<std::string>{"hub put", "PUT /team/envelope"}));
  EXPECT_EQ(owner.bodies.back()["on_hub"], true);
  EXPECT_FALSE(owner.bodies.back().contains("blob_b64"));
  owner.hubError = "hub down";
  EXPECT_EQ(ownerSealMember(kMaster, kOrg, true, m).message(),
            "the hub did not take the envelope: hub down");
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"hub put"});
}

TEST(OwnerSide, TheEnvelopeCarriesOnlyVersionsWhoseVerifiersMatch) {
  TeamEnv env("1");
  // There are verifiers for versions 1 and 3 but none for 2, so the envelope has a gap: keys 1 and
  // 3, with 3 as the current version.
  env.team().addKnown(
      team("T1", "owner", 3, {{1, teamVerifier("T1", 1)}, {3, teamVerifier("T1", 3)}}));
  // The verifier of version 1 does not fit the derived key. That version is left out and only
  // version 2 goes into the envelope.
  env.team().addKnown(
      team("T2", "owner", 2, {{1, std::string(32, 'e')}, {2, teamVerifier("T2", 2)}}));
  // The row names version 2 while the owner's own record is at 3. The envelope follows the record,
  // as the check of currentV below shows.
  DueTeam t1{"T1", "Team T1", "member", "active", 2, false, {{"P", "Proj"}}};
  DueTeam t2{"T2", "Team T2", "admin", "active", 2, false, {}};
  // The owner has no record of T9 and so no verifiers. The team is still listed, but without keys
  // and with current version 0.
  DueTeam unknown{"T9", "Team T9", "member", "active", 4, false, {}};
  MemberEnvelope e = ownerEnvelopeFor(kMaster, kOrg, 7, dueRow({t1, t2, unknown}));
  EXPECT_EQ(e.envSeq, 7);
  EXPECT_EQ(e.issuedAt.size(), 20u) << e.issuedAt;  // seconds, UTC, "Z"
  ASSERT_EQ(e.teams.size(), 3u);
  auto versions = [](const EnvelopeTeam& t) {
    std::vector<int64_t> out;
    for (const EnvelopeKeyVersion& k : t.keys)
      out.push_back(k.v);
    return out;
  };
  EXPECT_EQ(versions(e.teams[0]), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(e.teams[0].currentV, 3);
  EXPECT_EQ(e.teams[0].projects.size(), 1u);
  EXPECT_EQ(versions(e.teams[1]), (std::vector<int64_t>{2}));
  EXPECT_EQ(e.teams[1].role, "admin");
  EXPECT_TRUE(e.teams[2].keys.empty());
  EXPECT_EQ(e.teams[2].currentV, 0);
}

// A list that cannot be read ends only that run, and a member that cannot be sealed ends only that
// member.
TEST(OwnerSide, FailuresAreLoggedAndTheRunGoesOn) {
  TeamEnv env("1");
  Owner owner(env);
  LogCapture log;
  owner.dueError = "connection refused";
  ownerEnvelopeTickWait(true);
  EXPECT_TRUE(
      log.has("envelopes: the list of members to seal could not be read: connection refused"));
  owner.dueError.clear();
  DueMember bad = dueRow();
  bad.email = "bad@x.io";
  bad.gen = 0;
  // The bad row comes first on purpose: the count of one sealed member shows that the loop went on
  // past it.
  owner.due.members = {bad, dueRow()};
  ownerEnvelopeTickWait(true);
  EXPECT_TRUE(log.has("envelope of bad@x.io not sealed: malformed member row"));
  EXPECT_TRUE(log.has("envelopes: 1 sealed for the members of your teams"));
  EXPECT_TRUE(accountSyncKick().take());
  // A send while one is pending is dropped and never blocks.
  accountSyncKick().send();
  accountSyncKick().send();
  // Waiting consumes the kick as well, so two sends followed by one successful wait leave nothing
  // to take.
  EXPECT_TRUE(accountSyncKick().waitFor(1s));
  EXPECT_FALSE(accountSyncKick().take());
  waitLoops();
}

// ---- Owner's member-key view ------------------------------------------------------------------

TEST(MemberKeys, StatesOfTheMemberList) {
  TeamEnv env("1");
  Owner owner(env);
  const std::string v1 = memberVerifier(personalOf(kOrg, kRef, 1));
  auto row = [&](std::string email, std::string ref, std::string check, std::string due,
                 bool sealed) {
    DueMember m = dueRow({{"T1", "Team T1", "member", "invited", 1, false, {}}});
    m.email = std::move(email);
    m.memberRef = std::move(ref);
    m.check = std::move(check);
    m.due = std::move(due);
    m.sealed = sealed;
    return m;
  };
  const std::string ref2(32, 'b'), ref3(32, 'c'), ref4(32, 'd');
  // The four rows arrive in the order e, a, c, b. Row c has no due reason but also no check, so
  // there is no registered key yet and it is still due.
  owner.due.members = {
      row("e@x.io", kRef, asciiUpper(v1), "", true),        // ok once shown
      row("a@x.io", ref2, std::string(32, '1'), "", true),  // another master
      row("c@x.io", ref3, "", "", true),                    // no check: due
      row("b@x.io", ref4, memberVerifier(personalOf(kOrg, ref4, 1)), "rekey", true),  // due
  };
  auto states = [](const std::vector<OwnerMemberRow>& rows) {
    std::vector<std::string> out;
    for (const OwnerMemberRow& r : rows)
      out.push_back(r.email + " " + r.state);
    return out;
  };
  Result<std::vector<OwnerMemberRow>> rows = ownerMembers(kMaster);
  ASSERT_TRUE(rows.isOk());
  EXPECT_EQ(states(*rows), (std::vector<std::string>{"a@x.io mismatch", "b@x.io due", "c@x.io due",
                                                     "e@x.io deliver"}));
  // The text is compared as a whole, so the order of the fields is part of what is tested.
  EXPECT_EQ(
      ownerMemberRowToJson((*rows)[3]).dump(),
      R"({"member_ref":")" + kRef +
          R"(","email":"e@x.io","gen":1,"env_seq":0,"state":"deliver","teams":["Team T1"],"statuses":["invited"]})");
  // Without a master no row is "mismatch".
  rows = ownerMembers("");
  EXPECT_EQ((*rows)[0].state, "deliver");
  // Noting that generation 1 was shown is what moves the row from "deliver" to "ok"; the member
  // list itself has not changed.
  personalShownNote(kRef, 1);
  rows = ownerMembers(kMaster);
  EXPECT_EQ((*rows)[3].state, "ok");
}

TEST(MemberKeys, ShowingAKeyRecordsItsGenerationOnce) {
  TeamEnv env("1");
  Owner owner(env);
  const std::string v1 = memberVerifier(personalOf(kOrg, kRef, 1));
  // Registered, sealed and without a due reason, so showing the key needs no request beyond
  // reading the list.
  DueMember m = dueRow();
  m.check = v1;
  m.due = "";
  m.sealed = true;
  m.envSeq = 2;
  DueMember other = dueRow();
  other.memberRef = std::string(32, 'b');
  other.email = "Other@X.io";
  other.due = "";
  other.sealed = true;
  other.check = memberVerifier(personalOf(kOrg, other.memberRef, 1));
  // The wanted member is second in the list, so the lookup has to go by reference and cannot
  // simply take the first row.
  owner.due.members = {other, m};
  LogCapture log;
  EngineResult<OwnerMemberKey> shown = ownerMemberKey(kMaster, kRef, "", false);
  ASSERT_TRUE(shown.ok()) << shown.error.msg;
  EXPECT_EQ(shown.value->keyText, formatQmvKey('u', personalOf(kOrg, kRef, 1)));
  EXPECT_EQ(shown.value->keyText.rfind("qmv-u-", 0), 0u);
  EXPECT_TRUE(log.has("personal key of m@x.io shown (gen 1) at "));
  // Sealed and up to date: nothing is sealed now.
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"due all"});
  struct stat first {};
  ASSERT_EQ(::stat(personalShownPath().c_str(), &first), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type. Only the owner
  // of the file may read or write it.
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  ASSERT_TRUE(ownerMemberKey(kMaster, kRef, "", false).ok());
  struct stat second {};
  ASSERT_EQ(::stat(personalShownPath().c_str(), &second), 0);
  // A rewrite that puts a new file in place of the old one would give another inode. The same
  // number means that showing the same generation again left the file alone.
  EXPECT_EQ(first.st_ino, second.st_ino);  // not written again
  Result<std::string> text = readFile(personalShownPath());
  EXPECT_EQ(*text, "{\n  \"" + kRef + "\": 1\n}\n");
  personalShownNote(kRef, 3);
  // The lower generation is ignored. The record keeps the highest one shown, so a late note for an
  // old key cannot take it back from 3 to 2.
  personalShownNote(kRef, 2);
  EXPECT_EQ(personalShownRead()[kRef], 3);

  // By e-mail in another letter case; a reference wins over an e-mail.
  EngineResult<OwnerMemberKey> byMail = ownerMemberKey(kMaster, "", "other@x.IO", false);
  ASSERT_TRUE(byMail.ok());
  EXPECT_EQ(byMail.value->member.memberRef, other.memberRef);
  // The reference belongs to one member and the e-mail to the other. The result is the member with
  // the reference.
  EngineResult<OwnerMemberKey> both = ownerMemberKey(kMaster, kRef, "other@x.io", false);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value->member.memberRef, kRef);
  EngineResult<OwnerMemberKey> none = ownerMemberKey(kMaster, std::string(32, 'f'), "", false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error.code, "not_found");
  EXPECT_EQ(none.error.msg, kNotAMember);

  // A member whose envelope is due is sealed before the key is shown.
  owner.takeCalls();
  // Index 1 is the member m. Its row has env_seq 2, so the envelope sealed before the key is shown
  // gets number 3.
  owner.due.members[1].due = "rekey";
  ASSERT_TRUE(ownerMemberKey(kMaster, kRef, "", false).ok());
  EXPECT_EQ(owner.takeCalls(), (std::vector<std::string>{"due all", "PUT /team/envelope"}));
  EXPECT_EQ(owner.bodies.back()["env_seq"], 3);

  // A damaged file reads as empty.
  ASSERT_TRUE(writeFileAtomic(personalShownPath(), "{oops", 0600).isOk());
  EXPECT_TRUE(personalShownRead().empty());
}

// Regeneration registers the next generation, reads the member list again, seals for what that
// second read names, and then shows the key. The test stops it after the first step and after the
// second, and then lets it finish.
TEST(MemberKeys, Regeneration) {
  TeamEnv env("1");
  Owner owner(env);
  DueMember m = dueRow();
  m.check = memberVerifier(personalOf(kOrg, kRef, 1));
  m.due = "";
  m.sealed = true;
  owner.due.members = {m};
  LogCapture log;
  // Refused: no key, nothing logged as regenerated.
  owner.statuses["POST /team/member-key"] = 409;
  EngineResult<OwnerMemberKey> refused = ownerMemberKey(kMaster, kRef, "", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.code, "refused_here");
  EXPECT_EQ(refused.error.msg, "the new key was not registered (HTTP 409)");
  EXPECT_FALSE(log.has("regenerated"));
  EXPECT_FALSE(log.has("shown"));
  EXPECT_EQ(owner.bodies.back()["gen"], 2);
  EXPECT_EQ(owner.bodies.back()["check"], memberVerifier(personalOf(kOrg, kRef, 2)));
  owner.statuses.clear();

  // The second read fails: the service holds generation 2, so nothing of
  // generation 1 is sealed or shown.
  int reads = 0;
  // Starts from the installed hooks and replaces only the list read. Service calls are still
  // recorded in owner, but reads no longer are, so the expected sequences below contain no "due
  // all".
  EnvelopeOps ops = envelopeOps();
  ops.dueMembers = [&](bool) -> Result<DueList> {
    // The first read finds the member and its generation; the second comes after the registration
    // and is the one that fails.
    if (++reads == 2) return Status::error("connection reset");
    return owner.due;
  };
  setEnvelopeOps(ops);
  owner.takeCalls();
  EngineResult<OwnerMemberKey> lost = ownerMemberKey(kMaster, kRef, "", true);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error.msg,
            "the new key of m@x.io was registered, but the member list could not be read again: "
            "show the key once more");
  EXPECT_TRUE(log.has("personal key of m@x.io regenerated (gen 2) at "));
  EXPECT_FALSE(log.has("shown"));
  // No envelope request follows the registration, and the record of shown keys stays empty. The
  // owner can simply show the key again later.
  EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"POST /team/member-key"});
  EXPECT_TRUE(personalShownRead().empty());

  // The second read names generation 2: that envelope is sealed and its key shown.
  DueMember renewed = m;
  renewed.gen = 2;
  renewed.check = memberVerifier(personalOf(kOrg, kRef, 2));
  renewed.due = "key";
  // The counter is shared with the new hook by reference and has to start at 0 again; otherwise
  // the first read would already return the renewed row.
  reads = 0;
  ops.dueMembers = [&](bool) -> Result<DueList> {
    DueList l = owner.due;
    if (++reads >= 2) l.members = {renewed};
    return l;
  };
  setEnvelopeOps(ops);
  EngineResult<OwnerMemberKey> fresh = ownerMemberKey(kMaster, kRef, "", true);
  ASSERT_TRUE(fresh.ok()) << fresh.error.msg;
  // The shown key belongs to generation 2 from the second read, matching the envelope that was
  // just sealed. A key taken from the first read would not open it.
  EXPECT_EQ(fresh.value->keyText, formatQmvKey('u', personalOf(kOrg, kRef, 2)));
  EXPECT_EQ(fresh.value->member.gen, 2);
  EXPECT_EQ(owner.takeCalls(),
            (std::vector<std::string>{"POST /team/member-key", "PUT /team/envelope"}));
  EXPECT_EQ(personalShownRead()[kRef], 2);
}

}  // namespace
}  // namespace zv::team
