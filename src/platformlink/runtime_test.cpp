#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>

#include "base/log.h"
#include "base/testing/logcapture.h"
#include "base/testing/state_env.h"
#include "platformlink/pflink.h"
#include "platformlink/testing/cloud.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;
namespace pt = zv::peerwire::testing;

using Lines = zv::testing::LogCapture;

class LinkRuntime : public testing::CloudPeers {};

TEST_F(LinkRuntime, ANeverPairedMachineNeitherDialsNorBeatsUntilAPairingElsewhere) {
  startCloud();
  startRun();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(link->State(), "unpaired");
  EXPECT_EQ(heartbeats(), 0);
  // Another process pairs over the same state folder.
  pfLink other(dir, "4.17.0");
  ASSERT_TRUE(other.open().isOk());
  ASSERT_TRUE(other
                  .Pair(CallContext::background().withTimeout(std::chrono::seconds(30)), stub.base,
                        "CODE", "")
                  .isOk());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(online()) << link->lastErr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return heartbeats() == 1; }));
  // The heartbeat's members, in their order, and their kinds.
  auto hb = nlohmann::ordered_json::parse(got().front()["data"].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [k, v] : hb.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "os", "persons", "projects", "ts", "uptime_s",
                                            "version"}));
  EXPECT_EQ(hb["os"], "linux");
  EXPECT_TRUE(hb["persons"].is_array());
  EXPECT_EQ(hb["projects"], json::array());
  EXPECT_TRUE(hb["uptime_s"].is_number_integer());
  EXPECT_EQ(hb["version"], "4.17.0");
  // Local time, whole seconds, with the zone's offset ("Z" where it is UTC).
  std::string ts = hb["ts"];
  EXPECT_TRUE(
      std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << ts;
}

TEST_F(LinkRuntime, CommandsHeartbeatsAndReleases) {
  Lines lines;
  pair();
  startCloud();
  link->onUp = [&] { ++ups; };
  link->onTeams = [&](const std::string& t) {
    std::lock_guard lk(teamsMu);
    teams.push_back(t);
  };
  startRun();
  ASSERT_TRUE(online()) << link->lastErr();
  ASSERT_TRUE(eventually([&] { return heartbeats() == 1 && ups == 1; }));
  // Ten "sync" during one slow heartbeat give exactly one more.
  answer("hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}, {"_delay_ms", 1500}});
  command(R"({"cmd":"sync"})");
  ASSERT_TRUE(eventually([&] { return heartbeats() == 2; }));
  for (int i = 0; i < 10; ++i)
    command(R"({"cmd":"sync"})");
  ASSERT_TRUE(eventually([&] { return heartbeats() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(heartbeats(), 3);
  answer("hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}});
  // Commands that do nothing, and the team change.
  for (const char* c : {R"({"cmd":"dance"})", "not json", R"({"cmd":7})", R"([1,2])"})
    command(c);
  command(R"({"cmd":"team_changed","team_id":"t-9"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(teamsMu);
    return teams.size() == 1;
  }));
  EXPECT_EQ(teams[0], "t-9");
  EXPECT_EQ(heartbeats(), 3);
  EXPECT_EQ(link->State(), "online");
  // Releases: the own version says nothing, a newer one two lines; "update" one.
  push("zv.release.ev",
       R"({"t":"release","target":"daemon","channel":"public","version":"4.17.0"})");
  push("zv.release.ev", "not a release");
  push("zv.release.ev",
       R"({"t":"release","target":"daemon","channel":"public","version":"4.18.1"})");
  ASSERT_TRUE(eventually([&] { return lines.count("release 4.18.1 announced") == 1; }));
  EXPECT_EQ(lines.count("announced"), 1);
  EXPECT_EQ(lines.count("a new version of the program is available"), 1);
  command(R"({"cmd":"update"})");
  ASSERT_TRUE(
      eventually([&] { return lines.count("a new version of the program is available") == 2; }));
  // The heartbeat goes to "hb", a request to "req." + its name.
  ASSERT_TRUE(link->request(CallContext::background().withTimeout(std::chrono::seconds(10)),
                            "team_ack", nullptr, nullptr)
                  .isOk());
  EXPECT_EQ(count(prefix() + ".req.team_ack"), 1);
  // A server restart: offline, online, one more heartbeat and one more onUp.
  nats.stop();
  ASSERT_TRUE(eventually([&] { return link->State() == "offline"; }));
  ASSERT_TRUE(nats.start()) << nats.log();
  ASSERT_TRUE(online()) << link->lastErr();
  ASSERT_TRUE(eventually([&] { return ups == 2; }));
  // The reconnection's own heartbeat may reach the stand-in before it is back
  // itself; one more is asked once it is.
  command(R"({"cmd":"sync"})");
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 4; })) << heartbeats();
  // "halt" closes the link for good.
  command(R"({"cmd":"halt"})");
  ASSERT_TRUE(eventually([&] { return link->State() == "halted"; }));
  // The state turns first; the line follows once the link is closed.
  EXPECT_TRUE(eventually([&] {
    return lines.count("the organisation of this PC was deleted: the link to the cloud stops") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(link->State(), "halted");
  EXPECT_EQ(link->request(CallContext::background().withTimeout(std::chrono::seconds(2)),
                          "team_ack", nullptr, nullptr)
                .message(),
            "nats not connected");
}

TEST_F(LinkRuntime, ThreeCredentialRefusalsInARowRevoke) {
  Lines lines;
  // Shorter waits between refusals, but the one after the second: the test
  // admits the key again during it, before the third dial.
  link->refusalWait = [](int attempt) {
    return attempt == 1 ? std::chrono::nanoseconds(std::chrono::seconds(2))
                        : std::chrono::nanoseconds(std::chrono::milliseconds(200));
  };
  pair();
  ASSERT_TRUE(readmit({}));
  startRun();
  // A success between refusals restarts the count.
  ASSERT_TRUE(eventually([&] { return link->refused() == 2; }, std::chrono::seconds(30)));
  ASSERT_TRUE(readmit({link->key().Public()}));
  ASSERT_TRUE(online()) << link->lastErr();
  EXPECT_EQ(link->refused(), 0);
  // A new run against a server that no longer knows the key: three more.
  stopRun();
  stopper = std::stop_source();
  ASSERT_TRUE(readmit({}));
  startRun();
  ASSERT_TRUE(eventually([&] { return link->State() == "revoked"; }, std::chrono::seconds(40)))
      << link->State() << " " << link->refused();
  EXPECT_EQ(lines.count("this PC was removed from its organisation: pair it again"), 1);
  EXPECT_EQ(link->status()["state"], "revoked");
  // A new pairing dials again, and the count was not reset: one refusal revokes.
  pair();
  EXPECT_EQ(link->State(), "offline");
  ASSERT_TRUE(eventually([&] { return link->State() == "revoked"; }, std::chrono::seconds(20)));
  EXPECT_EQ(lines.count("this PC was removed from its organisation: pair it again"), 2);
}

TEST_F(LinkRuntime, KeyRotationAcceptedAndRefused) {
  Lines lines;
  pair();
  startCloud();
  startRun();
  ASSERT_TRUE(online());
  const std::string oldPub = link->key().Public();
  const std::string oldFile = pt::readAll(dir + "/device.nk");
  // Refused: the key file stays as it was and nothing pending is left.
  stub.setRotateReply(R"({"ok":false})");
  command(R"({"cmd":"rotate_key"})");
  ASSERT_TRUE(eventually([&] {
    return lines.count("key rotation failed, the current key stays: rotation refused") == 1;
  }));
  EXPECT_EQ(pt::readAll(dir + "/device.nk"), oldFile);
  EXPECT_FALSE(std::filesystem::exists(dir + "/device.nk.new"));
  // Accepted: the new key is in the file and in use; the link redials with it.
  stub.setRotateReply(R"({"ok":true,"prev_until":"x"})");
  command(R"({"cmd":"rotate_key"})");
  ASSERT_TRUE(eventually([&] { return lines.count("device key rotated: ") == 1; }));
  const std::string newPub = link->key().Public();
  EXPECT_NE(newPub, oldPub);
  EXPECT_NE(pt::readAll(dir + "/device.nk"), oldFile);
  EXPECT_FALSE(std::filesystem::exists(dir + "/device.nk.new"));
  json req = json::parse(stub.requests().back());
  EXPECT_EQ(req["path"], "/api/devices/agent/rotate");
  json body = json::parse(req["body"].get<std::string>());
  EXPECT_EQ(body["nkey"], newPub);
  EXPECT_TRUE(body["proof"].is_string());
  EXPECT_NE(req["headers"]["authorization"].get<std::string>().find("key=" + oldPub),
            std::string::npos);
  ASSERT_TRUE(readmit({newPub}));
  ASSERT_TRUE(online()) << link->lastErr();
  pfLink again(dir, "4.17.0");
  const Status opened = again.open();
  ASSERT_TRUE(opened.isOk()) << opened.message();
  EXPECT_EQ(again.key().Public(), newPub);
}

// A pending key found at start: promoted when the server knows it, dropped
// when it refuses it, kept when the server cannot be reached.
TEST_F(LinkRuntime, APendingKeyAtStartIsSettled) {
  pair();
  const std::string oldPub = link->key().Public();
  struct Case {
    const char* name;
    bool admitted, serverUp;
    bool promoted, pendingLeft;
  } cases[] = {
      {"refused", false, true, false, false},
      {"unreachable", false, false, false, true},
      {"known", true, true, true, false},
  };
  for (const Case& c : cases) {
    Result<peerwire::Key> pending = link->store().NewPending();
    ASSERT_TRUE(pending.isOk());
    std::vector<std::string> keys = {oldPub};
    if (c.admitted) keys.push_back(pending->Public());
    ASSERT_TRUE(readmit(keys));
    if (!c.serverUp) nats.stop();
    link->finishRotation(CallContext::background().withTimeout(std::chrono::seconds(15)));
    EXPECT_EQ(link->key().Public() == pending->Public(), c.promoted) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir + "/device.nk.new"), c.pendingLeft) << c.name;
    if (!c.serverUp) ASSERT_TRUE(nats.start());
    link->store().DropPending();
  }
}

TEST_F(LinkRuntime, HeartbeatRepliesRenewAndSignOutPersons) {
  pair();
  startCloud();
  link->persons().put({5, "Ann", "tok-5", ""});
  link->persons().put({9, "Bob", "tok-9", ""});
  link->onPerson = [&] { ++personChanges; };
  // Renewal only: no change reported.
  answer("hb", {{"ok", true},
                {"error", ""},
                {"persons",
                 {{{"account_id", 5}, {"valid", true}, {"token", "tok-5b"}},
                  {{"account_id", 9}, {"valid", true}, {"token", ""}}}}});
  startRun();
  ASSERT_TRUE(online());
  ASSERT_TRUE(eventually([&] { return link->persons().get(5)->Token == "tok-5b"; }));
  json hb = json::parse(got().front()["data"].get<std::string>());
  EXPECT_EQ(hb["persons"], json::parse(R"([{"account_id":5,"token":"tok-5"},
                                          {"account_id":9,"token":"tok-9"}])"));
  EXPECT_EQ(link->persons().get(9)->Token, "tok-9");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(personChanges, 0);
  // One no longer valid: removed from the table and the file, onPerson once.
  answer("hb", {{"ok", true},
                {"error", ""},
                {"persons",
                 {{{"account_id", 9}, {"valid", false}, {"token", ""}},
                  {{"account_id", 77}, {"valid", false}, {"token", ""}}}}});
  command(R"({"cmd":"sync"})");
  ASSERT_TRUE(eventually([&] { return !link->persons().get(9).has_value(); }));
  ASSERT_TRUE(eventually([&] { return personChanges == 1; }));
  Result<pfPersons> saved = loadPFPersons(dir);
  ASSERT_TRUE(saved.isOk()) << saved.message();
  ASSERT_EQ(saved->list().size(), 1u);
  EXPECT_EQ(saved->list()[0].AccountID, 5);
  EXPECT_EQ(saved->list()[0].Token, "tok-5b");
  // A failing heartbeat keeps the persons and records the error.
  answer("hb", {{"ok", false}, {"error", "slow_down"}});
  command(R"({"cmd":"sync"})");
  ASSERT_TRUE(eventually([&] { return link->lastErr() == "hb: slow_down"; }));
  EXPECT_TRUE(link->persons().get(5).has_value());
  EXPECT_EQ(personChanges, 1);
}

}  // namespace
}  // namespace zv::platformlink
