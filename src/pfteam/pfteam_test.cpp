// The platform team transport against nats-server and the node stand-in of
// the cloud with its team log: acting accounts, the installed operations,
// locks and their renewal, the link going down, and the team keys between
// devices, one delivery opened by the independent Python sealer.
#include "pfteam/pfteam.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/hash.h"
#include "base/servicerequest.h"
#include "base/testing/poll.h"
#include "base/text.h"
#include "platform/process.h"
#include "platformlink/testing/cloud.h"
#include "projects/testing/helpers.h"
#include "projects/testing/ownservices.h"
#include "reports/seal.h"
#include "team/hierarchy.h"
#include "team/labels.h"
#include "team/lookup.h"
#include "team/outbox.h"
#include "teamrt/install.h"
#include "teamrt/state.h"

namespace zv::pfteam {
namespace {

using nlohmann::json;
namespace pt = zv::peerwire::testing;

// Gives the upper-case form of a hex verifier. The cast to unsigned char is needed because
// std::toupper has undefined behaviour for a negative char.
std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A key of 32 equal bytes, so that stored and delivered keys can be told apart by letter. The
// length matters: openDelivery answers a shorter key with "malformed".
std::string key32(char c) {
  return std::string(32, c);
}

// One team as it appears in the team_list answer. The project id is derived from the team id, so
// team "t" comes with project "p-t", the name the tests use throughout. Without `checks` the team
// has no verifiers.
json teamRecord(const std::string& id, const std::string& role, int kv,
                const json& checks = json::array()) {
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
  // arrays.
  return {{"team_id", id},     {"name", "Team " + id}, {"project_id", "p-" + id}, {"role", role},
          {"key_version", kv}, {"share_mode", "push"}, {"key_checks", checks}};
}

json listAnswer(const json& teams) {
  return {{"ok", true}, {"error", ""}, {"teams", teams}};
}

class PlatformTeam : public platformlink::testing::CloudPeers {
 protected:
  void SetUp() override {
    CloudPeers::SetUp();
    // A fatal failure or a skip in the base only returns from the base's SetUp, so it has to be
    // checked here before the rest builds on it.
    if (HasFatalFailure() || IsSkipped()) return;
    own = std::make_unique<projects::testing::OwnServices>();
    // "pf-team-ticks" runs on the run's timer clock: the tests advance it.
    clock = std::make_shared<ManualClock>();
    // Has to be in place before install() starts the tick loop, so that the loop waits on the
    // manual clock and not on real time.
    own->services.clock = clock;
    ASSERT_TRUE(teamrt::installTeamRuntime(projects::services()).isOk());
    // Only the heartbeat is canned: every team operation goes to the team log.
    answers({{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
             {"team_list", listAnswer(json::array())}});
    pair();
    startCloud();
    rt = std::make_shared<pfTeamRT>(link);
    rt->install();
    // The tests call refresh and the key sync themselves; the resync of the
    // link's start (which the two-daemon test sees) would race with them.
    link->onUp = nullptr;
    // Cleared after install(), which sets the link's callbacks, and before goOnline() lets the
    // link run.
    link->onPerson = nullptr;
  }
  // The run is stopped first, so that the tick loop and the link are finished before the transport
  // and then the services they use go away.
  void TearDown() override {
    stopRun();
    rt.reset();
    own.reset();
  }
  // Adds a signed-in person. The acting accounts do not change by this alone: with onPerson
  // cleared they follow at the next refresh().
  void signIn(long long account) {
    link->persons().put({account, "P" + std::to_string(account), "tok", ""});
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails at
  // its next request.
  void goOnline() {
    startRun();
    ASSERT_TRUE(online()) << link->lastErr();
  }
  // The bodies of the requests of one operation, in arrival order.
  std::vector<json> bodies(const std::string& op) const {
    // Built anew from the cloud's record on each call, so a result is a snapshot and a size taken
    // earlier serves as a baseline for later requests.
    std::vector<json> out;
    for (const json& g : got())
      if (g["subject"] == prefix() + ".req." + op)
        out.push_back(json::parse(g["data"].get<std::string>()));
    return out;
  }
  // Those of them whose `key` is `value`.
  std::vector<json> bodies(const std::string& op, const char* key, const json& value) const {
    // The bodies are private copies, so moving them out is fine. A body without `key` compares as
    // null and so does not match a non-null value.
    std::vector<json> out;
    for (json& b : bodies(op))
      if (b.value(key, json()) == value) out.push_back(std::move(b));
    return out;
  }

  std::unique_ptr<projects::testing::OwnServices> own;
  // The same object as in own->services: advancing it drives the tick loop without waiting for
  // real time.
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<pfTeamRT> rt;
};

TEST_F(PlatformTeam, TheLowestSignedInAccountActsAndNobodyMeansNoTeams) {
  // The higher account signs in first, so that the order of signing in cannot pass for the rule of
  // the lowest id.
  signIn(9);
  signIn(5);
  // An answer under "team_list:5" is for account 5 alone. Team "t" is in both lists with different
  // roles, which later shows whose record was taken.
  answer("team_list:5", listAnswer(json::array({teamRecord("t", "member", 1)})));
  answer("team_list:9",
         listAnswer(json::array({teamRecord("t", "owner", 1),
                                 teamRecord("u", "admin", 0),
                                 {{"team_id", "c"}, {"name", "closed"}, {"closed", true}}})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  EXPECT_EQ(rt->account("t"), 5);
  EXPECT_EQ(rt->account("u"), 9);
  // A closed team gets no acting account, which account() reports as 0.
  EXPECT_EQ(rt->account("c"), 0);
  EXPECT_EQ(rt->sealAuthor("t"), "5");
  // The key store belongs to one user for the whole machine, here the lowest signed-in account,
  // although team "u" is acted for by 9.
  EXPECT_EQ(rt->keyStoreUser(), "5");
  EXPECT_EQ(team::teamTransport().sealAuthor("u"), "9");
  // The acting person's copy of the record: role member, the organisation of the device.
  std::optional<projects::TeamInfo> t = teamrt::teamByID("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->role, "member");
  EXPECT_EQ(t->orgID, "42");
  ASSERT_EQ(t->projects.size(), 1u);
  EXPECT_EQ(t->projects[0].projectID, "p-t");
  EXPECT_TRUE(team::teamTransport().online());
  EXPECT_TRUE(team::teamTransport().onlineFor("t"));
  // The link is up, yet a team without an acting account does not count as online.
  EXPECT_FALSE(team::teamTransport().onlineFor("c"));
  for (const json& b : bodies("team_list"))
    EXPECT_TRUE(b["account_id"] == 5 || b["account_id"] == 9) << b;

  // The lower account leaves: the other one acts after the next refresh.
  link->persons().update(5, false, "");
  ASSERT_TRUE(rt->refresh().isOk());
  // Team "t" passes from 5 to 9 and its record is replaced as well: the role changes from "member"
  // to "owner" because 9's list says so.
  EXPECT_EQ(rt->account("t"), 9);
  EXPECT_EQ(teamrt::teamByID("t")->role, "owner");

  // Nobody signed in: no teams, nothing online, no author, no key store.
  link->persons().update(9, false, "");
  ASSERT_TRUE(rt->refresh().isOk());
  EXPECT_TRUE(teamrt::knownTeams().empty());
  EXPECT_FALSE(team::teamTransport().online());
  EXPECT_EQ(team::teamTransport().sealAuthor("t"), "");
  EXPECT_EQ(team::teamTransport().keyStoreUser(), "");
  Status pub = team::teamTransport().publish("t", "p-t", "e1", 1, "blob");
  EXPECT_EQ(pub.message(), kNoTeamMember);
  EXPECT_EQ(team::teamTransport().page("t", "p-t", 0, 10).message(), kNoTeamMember);
  EXPECT_EQ(rt->lock("t", "a.go", "acquire").message(), kNoTeamMember);
  EXPECT_EQ(team::teamTransport().lockSnapshot("t", "p-t").message(), kNoTeamMember);
  EXPECT_EQ(rt->projectPath("p-t", "/x").message(), kNoTeamMember);
  // A refresh with nobody signed in is a success with an empty result, not an error.
  EXPECT_EQ(team::pfActiveTeam()->refreshTeams().isOk(), true);
}

TEST_F(PlatformTeam, PublishPageLocksAndTheLinkGoingDown) {
  signIn(5);
  answer("team_list", listAnswer(json::array({teamRecord("t", "member", 1)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  // Fills the team log with sequences 1 to 3, on which the pages below are based.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(team::teamTransport()
                    .publish("t", "p-t", "e" + std::to_string(i), 1, "sealed-" + std::to_string(i))
                    .isOk());
  // Page sizes: 0 and 1000 ask for 200, 500 for 500, 2 for 2.
  struct Case {
    // `limit` is what the caller passes and `asked` what the request carries. A limit above
    // kPageMax falls back to kPageDefault and is not cut to the maximum: 1000 becomes 200, not
    // 500.
    int limit, asked;
  } cases[] = {{0, 200}, {1000, 200}, {500, 500}, {2, 2}};
  for (const Case& c : cases) {
    // Reading after sequence 1 leaves events 2 and 3, so the first one is "e2" and even a page of
    // two reaches the highest sequence, 3.
    Result<team::PageResult> p = team::teamTransport().page("t", "p-t", 1, c.limit);
    ASSERT_TRUE(p.isOk()) << p.message();
    EXPECT_EQ(bodies("team_replay").back()["limit"], c.asked) << c.limit;
    EXPECT_EQ(bodies("team_replay").back()["after_seq"], 1);
    ASSERT_FALSE(p->events.empty());
    EXPECT_EQ(p->events[0].seq, 2);
    EXPECT_EQ(p->events[0].eventID, "e2");
    EXPECT_EQ(p->events[0].authorUserID, "5");
    EXPECT_EQ(p->events[0].blobB64, base64Encode("sealed-2"));
    EXPECT_FALSE(p->events[0].holdCursor);
    EXPECT_EQ(p->highestSeq, c.asked == 2 ? 3 : 3);
  }
  // Sequence 7 lies beyond the three events, so the page is empty. Answering 7 and not 3 keeps a
  // cursor taken from the answer from moving back.
  Result<team::PageResult> none = team::teamTransport().page("t", "p-t", 7, 10);
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(none->highestSeq, 7);  // never below the after-sequence
  // Copied, not bound by reference: the vector that bodies() returns is gone after this statement.
  const json ev = bodies("team_event").front();
  EXPECT_EQ(ev["account_id"], 5);
  EXPECT_EQ(ev["project_id"], "p-t");

  // Locks: a held one is recorded and renewed by the tick; a release drops it.
  Result<team::PfLockAnswer> a = team::pfActiveTeam()->lock("t", "src/a.go", "acquire");
  // Taken through the installed transport, yet it shows in rt->mine(), because pfActiveTeam()
  // leads to the same object.
  ASSERT_TRUE(a.isOk()) << a.message();
  EXPECT_TRUE(a->held);
  EXPECT_EQ(a->holderAccount, 5);
  EXPECT_FALSE(a->expiresAt.empty());
  EXPECT_EQ(bodies("lock").back()["ttl_s"], 120);
  // The length is given because the constructor from a plain literal would stop at the NUL: 1 byte
  // for "t", 1 for the NUL and 8 for "src/a.go" make 10.
  EXPECT_EQ(rt->mine(), (std::set<std::string>{std::string("t\0src/a.go", 10)}));
  Result<std::vector<team::LockSnapshotRow>> rows = team::teamTransport().lockSnapshot("t", "p-t");
  ASSERT_TRUE(rows.isOk()) << rows.message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, "src/a.go");
  EXPECT_EQ((*rows)[0].holderUserID, "5");
  EXPECT_EQ((*rows)[0].holderEmail, "");
  EXPECT_FALSE((*rows)[0].since.empty());
  // A direct call renews at once, without the manual clock moving. The renewal goes out as the
  // same "lock" request with another op.
  rt->tick(std::chrono::steady_clock::now());
  EXPECT_EQ(bodies("lock").back()["op"], "renew");
  EXPECT_EQ(rt->mine().size(), 1u);
  ASSERT_TRUE(rt->lock("t", "src/a.go", "release").isOk());
  EXPECT_TRUE(rt->mine().empty());
  // A lock held by another account is not recorded; its holder is named.
  answer("lock", {{"ok", true},
                  {"error", ""},
                  {"held", false},
                  {"expires_at", "2026-01-01T10:00:00Z"},
                  {"by_account", 8}});
  // A lock refused by its holder is still a successful request: the result is ok and the caller
  // has to look at `held`.
  Result<team::PfLockAnswer> other = rt->lock("t", "src/b.go", "acquire");
  ASSERT_TRUE(other.isOk());
  EXPECT_FALSE(other->held);
  EXPECT_EQ(other->holderAccount, 8);
  EXPECT_TRUE(rt->mine().empty());

  // The link goes down: publish and the lock say so with the code closed,
  // and the event log keeps a change of the shared folder as "link_down".
  const std::string folder = env.tmp().sub("shared");
  std::filesystem::create_directories(folder);
  // The folder mapping leads publishTeamEvent from the folder to the team project, and the key of
  // version 1 lets it seal the event. With both in place, the missing link is the only reason left
  // for not sending.
  teamrt::setTeamProjectPath("p-t", folder);
  ASSERT_TRUE(team::storeTeamKeyPolicy("t", 1, key32('a'), "test", false).isOk());
  nats.stop();
  // The link notices the stopped server only after a while, so a publish before this wait could
  // still meet the state "online".
  ASSERT_TRUE(eventually([&] { return link->State() != "online"; }));
  Status down = team::teamTransport().publish("t", "p-t", "e9", 1, "x");
  EXPECT_EQ(down.message(), "realtime link is down");
  EXPECT_EQ(down.code(), StatusCode::closed);
  Result<team::PfLockAnswer> l = rt->lock("t", "src/c.go", "acquire");
  EXPECT_EQ(l.message(), "realtime link is down");
  EXPECT_EQ(l.code(), StatusCode::closed);
  EXPECT_FALSE(team::teamTransport().onlineFor("t"));
  // The change is not lost: it counts as not shared but is queued, and the reason names the link.
  projects::TeamShareResult kept = team::publishTeamEvent(
      folder, "note", nlohmann::ordered_json{{"id", "n1"}, {"title", "while down"}});
  EXPECT_FALSE(kept.shared);
  EXPECT_TRUE(kept.queued);
  EXPECT_EQ(kept.reason, "link_down") << kept.message;
}

TEST_F(PlatformTeam, HeldLocksAreRenewedEveryFortySeconds) {
  signIn(5);
  answer("team_list", listAnswer(json::array({teamRecord("t", "member", 1)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  ASSERT_TRUE(rt->lock("t", "src/a.go", "acquire").isOk());
  // Counts only renewals of this path with the full time to live, so the acquire itself and other
  // requests do not disturb the numbers.
  auto renewals = [&] {
    int n = 0;
    for (const json& b : bodies("lock"))
      if (b["op"] == "renew" && b["path"] == "src/a.go" && b["ttl_s"] == 120) ++n;
    return n;
  };
  const size_t presences = bodies("presence").size();
  // Waiting for the loop to be idle before each advance makes the periods count from a known
  // point. An advance during a running tick would blur which tick sent what.
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(std::chrono::seconds(39));
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(renewals(), 0);
  clock->advance(std::chrono::seconds(1));
  // Polled in real time, since the tick runs on its own thread and its request has to travel to
  // the cloud first.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return renewals() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(bodies("presence").size(), presences);  // 40 s: not yet a minute
  ASSERT_TRUE(clock->waitIdle());
  // Presence is sent only from a tick. Ticks fall at 40 s and 80 s, so the 60 s period is first
  // found expired at 80 s, together with the second renewal.
  clock->advance(std::chrono::seconds(40));
  ASSERT_TRUE(zv::testing::pollUntil([&] { return renewals() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(zv::testing::pollUntil([&] { return bodies("presence").size() > presences; },
                                     std::chrono::seconds(10)));
  // Another holder took it meanwhile: the renewal says not held and the
  // lock is no longer renewed.
  answer("lock", {{"ok", true}, {"error", ""}, {"held", false}, {"by_account", 8}});
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(std::chrono::seconds(40));
  ASSERT_TRUE(zv::testing::pollUntil([&] { return renewals() == 3; }, std::chrono::seconds(10)));
  // Polled separately from the request count: the cloud records the request before the transport
  // has read the answer and dropped the lock.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return rt->mine().empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(std::chrono::seconds(40));
  // Lets the tick at 160 s finish before the count is read. With no lock held it sends no renewal,
  // so the number stays at 3.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(renewals(), 3);
}

TEST_F(PlatformTeam, PresenceBothWays) {
  signIn(5);
  answer("team_list", listAnswer(json::array({teamRecord("t", "member", 1)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  rt->presenceAll("online");
  ASSERT_FALSE(bodies("presence").empty());
  EXPECT_EQ(bodies("presence").back()["status"], "online");
  EXPECT_EQ(bodies("presence").back()["account_id"], 5);
  // Of these three only the last one counts: "away" is not online, and team "x" is not a known
  // team. Account 79 appears as the author id "79".
  rt->onPresence("t", 77, "away");
  rt->onPresence("x", 78, "online");
  rt->onPresence("t", 79, "online");
  std::set<std::string> seen = teamrt::teamOnlineAuthors("t");
  EXPECT_EQ(seen.count("79"), 1u);
  EXPECT_EQ(seen.count("77"), 0u);
  EXPECT_TRUE(teamrt::teamOnlineAuthors("x").empty());
}

TEST_F(PlatformTeam, PushedEventsCatchUpOncePerBurst) {
  signIn(5);
  answer("team_list", listAnswer(json::array({teamRecord("t", "member", 1)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  const std::string folder = env.tmp().sub("shared");
  std::filesystem::create_directories(folder);
  teamrt::setTeamProjectPath("p-t", folder);
  // Without this mapping the pushes would be ignored and the catch-up count would never move.
  ASSERT_EQ(teamrt::teamProjectRootsFor("t").count("p-t"), 1u);
  const int before = rt->catchUpRuns();
  // Ten pushes without a blob while the first catch-up waits: one more run.
  platformlink::pfTeamEvent e;
  e.TeamID = "t";
  e.ProjectID = "p-t";
  e.Author = 6;
  e.KeyVersion = 1;
  for (int i = 1; i <= 10; ++i) {
    e.Seq = i;
    e.EventID = "e" + std::to_string(i);
    rt->onEvent(e);
  }
  // The first push starts a run, which waits 200 ms. The other nine arrive during that wait and
  // together cost one further run, which makes two for ten pushes.
  ASSERT_TRUE(zv::testing::pollUntil([&] { return rt->catchUpRuns() >= before + 2; },
                                     std::chrono::seconds(20)));
  // Settled: no third run follows.
  ASSERT_TRUE(eventually([&] { return !bodies("team_replay").empty(); }));
  // Three times kCatchUpPause, long enough for a third run to have started if one had been due.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(rt->catchUpRuns(), before + 2);
  // A push whose key version is not held starts no catch-up; an unmapped
  // project and a team without an acting account are ignored.
  e.Seq = 11;
  e.EventID = "e11";
  e.KeyVersion = 9;
  e.Blob = "sealed bytes";
  rt->onEvent(e);
  // Copied from the event above, then stripped of its blob, so that it resembles the ten pushes
  // that did cause a catch-up. What differs is the project, and after that the team.
  platformlink::pfTeamEvent other = e;
  other.ProjectID = "p-elsewhere";
  other.Blob.clear();
  rt->onEvent(other);
  other.TeamID = "nobody";
  rt->onEvent(other);
  // Nothing signals that a run did not start, so the pause has to pass before the count means
  // anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(rt->catchUpRuns(), before + 2);
  // The replay of an unmapped project says so.
  EXPECT_EQ(rt->replayN("t", "p-elsewhere", 0).message(),
            "project p-elsewhere has no folder on this machine");
}

// ---- Team keys between devices ----------------------------------------------

class TeamKeys : public PlatformTeam {
 protected:
  // The labels that set team key envelopes apart from other sealed content. Sealing and opening
  // must use the same ones, or the envelope does not open.
  reports::SealTags tags() const {
    return {team::kTeamKeySealVersion, team::kTeamKeyContentLabel, team::kTeamKeyWrapLabel,
            team::kTeamKeyWrapInfo, team::kTeamKeySealKind};
  }
  // An envelope of the keys for this device, as a giver seals it.
  std::string envelopeFor(const std::string& id, const std::string& project, const json& plain) {
    // Sealed to this machine's real key whatever `id` says. An envelope for "d-999" could thus be
    // decrypted here, and its refusal comes from the id check alone.
    Result<team::DeviceKeyPair> kp = team::loadOrCreateDeviceKP();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(kp.isOk());
    reports::TeamReportKey to;
    to.userID = "5";
    to.hardwareID = id;
    to.pubkey = base64Encode(kp->publicKey);
    Result<reports::SealedReport> env = reports::sealEnvelopeFor(
        reports::systemRandom, "t", id, project, tags(), plain.dump(), {to});
    EXPECT_TRUE(env.isOk()) << env.message();
    return reports::sealedReportToJson(*env).dump();
  }
  // The content names its team and device a second time, inside the seal, so that the receiver can
  // compare it with the envelope around it. "d-123" is this machine's device id.
  json keysPlain(const std::vector<std::pair<int, std::string>>& keys,
                 const std::string& device = "d-123") {
    json list = json::array();
    for (const auto& [v, k] : keys)
      list.push_back({{"v", v}, {"key", base64Encode(k)}});
    return {{"team_id", "t"}, {"device_id", device}, {"keys", list}};
  }
};

TEST_F(TeamKeys, DeliveriesAreCheckedAgainstTheVerifiers) {
  signIn(5);
  // v1's verifier registered in upper case; v2's is of another key.
  json checks = {{{"v", 1}, {"check", upper(team::keyVerifier(key32('a')))}},
                 {{"v", 2}, {"check", team::keyVerifier(key32('z'))}},
                 {{"v", 3}, {"check", team::keyVerifier(key32('c'))}}};
  answer("team_list", listAnswer(json::array({teamRecord("t", "member", 3, checks)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  struct Case {
    const char* what;
    std::string env;
    std::string error;
  } cases[] = {
      {"another device", envelopeFor("d-999", "keys", keysPlain({{1, key32('a')}})),
       "the envelope is not for this PC"},
      {"another project", envelopeFor("d-123", "reports", keysPlain({{1, key32('a')}})),
       "the envelope is not for this PC"},
      {"not json", "{", "not an envelope"},
      {"content for another device",
       envelopeFor("d-123", "keys", keysPlain({{1, key32('a')}}, "d-999")),
       "the content does not match its envelope"},
      {"v2 fails its verifier",
       envelopeFor("d-123", "keys", keysPlain({{1, key32('a')}, {2, key32('b')}, {3, key32('c')}})),
       "key v2 does not match its verifier"},
      {"no verifier", envelopeFor("d-123", "keys", keysPlain({{4, key32('d')}})),
       "key v4: the product has no verifier for it"},
      {"short key", envelopeFor("d-123", "keys", keysPlain({{1, "short"}})), "key v1 malformed"},
  };
  // The cases share one key store and run in order. Only the one in which v2 fails stores
  // anything, namely v1.
  for (const Case& c : cases) {
    pfTeamRT::Opened o = rt->openDelivery("t", 6, 3, c.env);
    EXPECT_EQ(o.st.message(), c.error) << c.what;
  }
  projects::testing::LogCapture log;
  // A pushed delivery has no caller to hand a status to, so the refusal shows in the log.
  rt->onKeyDelivery("t", 6, 1, cases[0].env);
  EXPECT_TRUE(log.contains("team t: key delivery refused: the envelope is not for this PC"));
  // v1 (its upper-case verifier matched) was stored before v2 failed; v3 was not.
  std::optional<SecretBytes> v1 = team::teamKeyFor("t", 1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(std::string(v1->view()), key32('a'));
  EXPECT_FALSE(team::teamKeyFor("t", 2));
  EXPECT_FALSE(team::teamKeyFor("t", 3));
  // A delivery pushed by the cloud stores what matches.
  answer("team_list", listAnswer(json::array(
                          {teamRecord("t", "member", 2,
                                      {{{"v", 1}, {"check", team::keyVerifier(key32('a'))}},
                                       {{"v", 2}, {"check", team::keyVerifier(key32('b'))}}})})));
  // The verifiers arrive with the team list, so the new ones apply only after this refresh. Until
  // then the key of letter b would still fail as v2.
  ASSERT_TRUE(rt->refresh().isOk());
  pfTeamRT::Opened ok = rt->openDelivery(
      "t", 6, 2, envelopeFor("d-123", "keys", keysPlain({{1, key32('a')}, {2, key32('b')}})));
  EXPECT_TRUE(ok.st.isOk()) << ok.st.message();
  // v1 is already stored with the same bytes and is counted again, so the number is that of the
  // accepted keys and not of the new ones.
  EXPECT_EQ(ok.stored, 2);
  // The announced version is 2 but the envelope holds only v1. The log counts what was in the
  // envelope, hence 1.
  rt->takeDelivery("t", 6, 2, envelopeFor("d-123", "keys", keysPlain({{1, key32('a')}})));
  EXPECT_TRUE(log.contains("team t: 1 key version(s) received from account 6"));
  EXPECT_EQ(std::string(team::teamKeyFor("t", 2)->view()), key32('b'));
}

TEST_F(TeamKeys, AGiverSealsForTheAskingDeviceAndPythonOpensIt) {
  signIn(5);
  answer("team_list",
         listAnswer(json::array({teamRecord("t", "owner", 2), teamRecord("z", "owner", 0)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  // Both versions are stored because a delivery covers the versions from 1 up to the one asked
  // for.
  ASSERT_TRUE(team::storeTeamKeyPolicy("t", 1, key32('a'), "test", false).isOk());
  ASSERT_TRUE(team::storeTeamKeyPolicy("t", 2, key32('b'), "test", false).isOk());
  // Plays the asking device: the private half stays here, so that the envelope can be opened
  // afterwards.
  const std::string priv = randomBytes(32);
  Result<std::string> pub = x25519Public(priv);
  ASSERT_TRUE(pub.isOk());
  // A request naming no account is refused; one of account 6 is delivered.
  projects::testing::LogCapture log;
  rt->deliver("t", 0, "d-2", 2, base64Encode(*pub));
  EXPECT_TRUE(bodies("key_deliver", "device_id", "d-2").empty());
  // The request names version 2 and the answer carries v1 and v2, so that the device can also read
  // events sealed with the older key.
  rt->onKeyRequest("t", 6, "d-2", 2, base64Encode(*pub));
  ASSERT_EQ(bodies("key_deliver", "device_id", "d-2").size(), 1u);
  EXPECT_TRUE(log.contains("team t: key v1..v2 delivered to a PC of account 6"));
  const json sent = bodies("key_deliver", "device_id", "d-2").front();
  // The request is sent as the giver's acting account, 5. The asking account, 6, appears only as
  // the recipient inside the envelope.
  EXPECT_EQ(sent["account_id"], 5);
  EXPECT_EQ(sent["device_id"], "d-2");
  const std::string envFile = env.tmp().sub("envelope.json");
  pt::writeText(envFile, sent["envelope"].get<std::string>());
  // Opens the envelope with a separate implementation, since a mistake shared by this program's
  // sealing and opening would go unnoticed between them. SEALREF_LABELS selects the team key
  // labels, and the arguments are passed without a shell.
  platform::ProcessSpec s;
  s.argv = {"/usr/bin/python3",
            std::string(ZV_SOURCE_DIR) + "/src/reports/testing/sealref.py",
            "open",
            "t",
            hexEncode(priv),
            base64Encode(*pub),
            envFile};
  s.env = {{"SEALREF_LABELS", "teamkey"}};
  s.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  ASSERT_EQ(r->exitCode, 0) << r->err;
  json plain = json::parse(r->out);
  EXPECT_EQ(plain["team_id"], "t");
  EXPECT_EQ(plain["device_id"], "d-2");
  EXPECT_EQ(plain["keys"],
            json::parse("[{\"v\":1,\"key\":\"" + base64Encode(key32('a')) +
                        "\"},{\"v\":2,\"key\":\"" + base64Encode(key32('b')) + "\"}]"));
  // The envelope travels as JSON text inside the request, so it is parsed a second time. Its id
  // and project are the two values openDelivery checks on the receiving side.
  json envelope = json::parse(sent["envelope"].get<std::string>());
  EXPECT_EQ(envelope["id"], "d-2");
  EXPECT_EQ(envelope["project_id"], "keys");
  ASSERT_EQ(envelope["recipients"].size(), 1u);
  EXPECT_EQ(envelope["recipients"][0]["user_id"], "6");
  EXPECT_EQ(envelope["recipients"][0]["hardware_id"], "d-2");
  // A version the giver lacks: nothing is delivered.
  rt->deliver("t", 6, "d-2", 3, base64Encode(*pub));
  // The giver holds v1 and v2 but was asked for v3. It sends no partial set, so the count stays at
  // the one earlier delivery.
  EXPECT_EQ(bodies("key_deliver", "device_id", "d-2").size(), 1u);
}

TEST_F(TeamKeys, SyncRegistersTheDeviceKeyAsksAndAnswers) {
  signIn(5);
  answer("team_list",
         listAnswer(json::array({teamRecord("t", "member", 1), teamRecord("z", "member", 0)})));
  goOnline();
  ASSERT_TRUE(rt->refresh().isOk());
  // This store holds no key for "t", whose current version is 1, so the sync has one key to ask
  // for.
  rt->syncKeys();
  ASSERT_FALSE(bodies("pubkey_put").empty());
  Result<team::DeviceKeyPair> kp = team::loadOrCreateDeviceKP();
  ASSERT_TRUE(kp.isOk());
  EXPECT_EQ(bodies("pubkey_put").back()["pubkey"], base64Encode(kp->publicKey));
  const size_t puts = bodies("pubkey_put").size();
  rt->syncKeys();
  EXPECT_EQ(bodies("pubkey_put").size(), puts);  // sent once while it stays the same
  // The missing key is asked for; the team of key version 0 is skipped.
  std::vector<json> asked = bodies("key_request");
  ASSERT_FALSE(asked.empty());
  for (const json& a : asked)
    EXPECT_EQ(a["team_id"], "t");
  EXPECT_EQ(asked.back()["key_version"], 1);
  EXPECT_TRUE(bodies("key_pending").empty());  // a member answers no requests

  // keyCheckPost: no acting account, a refusal by the cloud, success.
  EXPECT_EQ(team::teamTransport().keyCheckPost("nope", 1, "c").message(), kNoTeamMember);
  Result<team::KeyCheckAnswer> good = team::teamTransport().keyCheckPost("t", 1, "c1");
  ASSERT_TRUE(good.isOk()) << good.message();
  // A refusal by the cloud is not a failed result either: it comes back ok with status 409 and the
  // cloud's error text as the message. A caller has to read `status`, where 200 means accepted.
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(bodies("key_version").back()["verifier"], "c1");
  answer("key_version", {{"ok", false}, {"error", "not_owner"}});
  Result<team::KeyCheckAnswer> refused = team::teamTransport().keyCheckPost("t", 1, "c1");
  ASSERT_TRUE(refused.isOk()) << refused.message();
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->answer["message"], "not_owner");
}

}  // namespace
}  // namespace zv::pfteam
