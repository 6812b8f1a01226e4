// Two daemons paired with one stand-in cloud (nats-server with both device
// keys, the node stand-in with its team log), one person signed in on each,
// one team project mapped on both. The admin's machine holds the team key
// and delivers it to the member's machine, which checks it against the
// team's verifier; a note written on the admin's machine is then applied on
// the member's.
//
// The harness (TwoDaemons: machines, pairing, persons, the key store, the
// cloud over both devices) is meant for more tests of team sharing between
// two daemons.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/machinestate.h"
#include "entry/testing/daemonproc.h"
#include "platformlink/testing/cloud.h"
#include "projects/testing/ownservices.h"
#include "team/hierarchy.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace zv::pfteam {
namespace {

using nlohmann::json;
namespace dt = zv::entry::daemontest;
namespace pt = zv::peerwire::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One machine of the pair: its folders, its paired device, its person.
struct Side {
  std::unique_ptr<dt::Machine> m = std::make_unique<dt::Machine>();
  std::string root, device;
  long long account = 0;
  std::string publicKey;
  std::unique_ptr<dt::Daemon> d;
  std::string base() const { return "http://127.0.0.1:" + m->port(); }
};

class TwoDaemons : public platformlink::testing::CloudPeers {
 protected:
  // Pairs the machine as `device` of organisation 42, signs `account` in,
  // maps the team project "p-t" to its project folder.
  void prepare(Side& s, const std::string& device, long long account) {
    s.device = device;
    s.account = account;
    s.root = s.m->addProject();
    s.m->addEnv("SSL_CERT_FILE", ca.caCert);
    std::ofstream(s.m->stateDir() + "/zorvane.teampaths") << json{{"p-t", s.root}}.dump(2);
    platformlink::pfLink own(s.m->stateDir(), "4.17.0");
    ASSERT_TRUE(own.open().isOk());
    s.publicKey = own.key().Public();
    stub.setPairReply(json{
        {"status", "authorized"},
        {"device_id", device},
        {"org_id", 42},
        {"account_id", account},
        {"name", device},
        {"ns", "zv"},
        {"rt_urls",
         {natsURL()}}}.dump());
    ASSERT_TRUE(own.Pair(CallContext::background().withTimeout(30s), stub.base, "CODE", "").isOk());
    own.persons().put({account, "P" + std::to_string(account), "tok-" + device, ""});
    ASSERT_TRUE(own.persons().save().isOk());
  }
  // Stores a team key in the machine's key store, as that machine would.
  void holdKey(Side& s, const std::string& team, int v, const std::string& key) {
    std::vector<std::unique_ptr<zv::testing::ScopedEnv>> env;
    for (const auto& [k, val] : s.m->env())
      env.push_back(std::make_unique<zv::testing::ScopedEnv>(k.c_str(), val));
    MachineState machine;
    MachineState::Install machineInstalled(machine);
    projects::testing::OwnServices own;
    team::TeamTransport t;
    const std::string user = std::to_string(s.account);
    t.keyStoreUser = [user] { return user; };
    team::setTeamTransport(std::move(t));
    ASSERT_TRUE(team::storeTeamKeyPolicy(team, v, key, "test", false).isOk());
  }
  void startCloudFor(const std::vector<Side*>& sides) {
    std::string prefixes;
    std::vector<std::string> keys = {link->key().Public()};
    for (Side* s : sides) {
      if (!prefixes.empty()) prefixes += ",";
      prefixes += "zv.42." + s->device;
      keys.push_back(s->publicKey);
    }
    ASSERT_TRUE(readmit(keys));
    ASSERT_TRUE(cloud.start(
        {"node", std::string(ZV_SOURCE_DIR) + "/src/platformlink/testing/cloud_nats.js", natsURL(),
         prefixes, env.tmp().sub("cloud/answers.json"), env.tmp().sub("cloud/got.jsonl"),
         env.tmp().sub("cloud/push.jsonl"), ca.caCert},
        env.tmp().sub("cloud/out.log")));
    ASSERT_FALSE(cloud.waitFor("(ready)").empty()) << cloud.log();
  }
  void start(Side& s) {
    s.d = std::make_unique<dt::Daemon>(*s.m);
    ASSERT_TRUE(s.d->waitReady()) << s.d->out() << s.d->err();
  }
  // What the stand-in received, one request a line.
  std::string cloudLog() const { return pt::readAll(env.tmp().sub("cloud/got.jsonl")); }
  // The bodies of one device's requests of one operation, in arrival order.
  std::vector<json> requests(const std::string& prefix, const std::string& op) const {
    std::vector<json> out;
    for (const json& g : got())
      if (g["subject"] == prefix + ".req." + op)
        out.push_back(json::parse(g["data"].get<std::string>()));
    return out;
  }
};

TEST_F(TwoDaemons, KeysTravelAndANoteWrittenOnOneIsAppliedOnTheOther) {
  Side a, b;
  prepare(a, "d-a", 5);
  prepare(b, "d-b", 6);
  const std::string key(32, 'k');
  holdKey(a, "t", 1, key);
  const json checks = json::array({{{"v", 1}, {"check", team::keyVerifier(key)}}});
  auto record = [&](const std::string& role) {
    return json{{"team_id", "t"},   {"name", "Team"},       {"project_id", "p-t"}, {"role", role},
                {"key_version", 1}, {"share_mode", "push"}, {"key_checks", checks}};
  };
  answers(
      {{"hb", {{"ok", true}, {"error", ""}, {"persons", json::array()}}},
       {"team_list:5", {{"ok", true}, {"error", ""}, {"teams", json::array({record("admin")})}}},
       {"team_list:6", {{"ok", true}, {"error", ""}, {"teams", json::array({record("member")})}}}});
  startCloudFor({&a, &b});
  start(a);
  start(b);

  // The member's machine asks; the admin's delivers, sealed for the member's
  // device; the member's machine takes it (the note below opens with it).
  ASSERT_TRUE(dt::pollUntil([&] { return !requests("zv.42.d-a", "key_deliver").empty(); }, 60s))
      << cloudLog();
  const json asked = requests("zv.42.d-b", "key_request").front();
  EXPECT_EQ(asked["account_id"], 6);
  EXPECT_EQ(asked["key_version"], 1);
  const json delivered = requests("zv.42.d-a", "key_deliver").front();
  EXPECT_EQ(delivered["account_id"], 5);
  EXPECT_EQ(delivered["device_id"], "d-b");
  EXPECT_EQ(json::parse(delivered["envelope"].get<std::string>())["recipients"][0]["user_id"], "6");

  // A note written on the admin's machine is shared and applied on the member's.
  dt::CurlAnswer made =
      dt::curlRequest("POST", a.base() + "/api/project/p1/note?op=create",
                      R"({"title":"Shared across machines"})", {"X-Zorvane-Agent: ann"});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::parse(made.body).value("shared", false), true) << made.body;
  ASSERT_TRUE(dt::pollUntil(
      [&] {
        dt::CurlAnswer n = dt::curlRequest("GET", b.base() + "/api/project/p1/notes", "",
                                           {"X-Zorvane-Agent: bob"});
        return n.body.find("Shared across machines") != std::string::npos;
      },
      60s))
      << cloudLog();
}

}  // namespace
}  // namespace zv::pfteam
