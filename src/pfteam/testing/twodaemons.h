// Two daemons of one team on one stand-in cloud, for tests of team sharing
// between machines: nats-server admitting both device keys, the node
// stand-in (platformlink/testing/cloud_nats.js) serving both devices with its
// team log, and per machine (Side) its folders and project "p1" mapped to the
// team project "p-t", its paired device of organisation 42, its signed-in
// person and, when asked, a team key in its key store. The test binary
// defines ZV_PROGRAM (the program the daemons run) and links the peers of
// platformlink/testing/cloud.h.
//
// Use: prepare(a, "d-a", 5); prepare(b, "d-b", 6); holdKey(a, "t", 1, key);
// answers({... "team_list:5" ..., "team_list:6" ...}); startCloudFor({&a, &b});
// start(a); start(b); then curl each side's base() and read requests().
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/machinestate.h"
#include "entry/testing/daemonproc.h"
#include "platformlink/testing/cloud.h"
#include "projects/testing/ownservices.h"
#include "team/lookup.h"
#include "team/runtime.h"

namespace zv::pfteam::testing {

namespace dt = zv::entry::daemontest;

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
    std::ofstream(s.m->stateDir() + "/zorvane.teampaths")
        << nlohmann::json{{"p-t", s.root}}.dump(2);
    platformlink::pfLink own(s.m->stateDir(), "4.17.0");
    ASSERT_TRUE(own.open().isOk());
    s.publicKey = own.key().Public();
    stub.setPairReply(nlohmann::json{
        {"status", "authorized"},
        {"device_id", device},
        {"org_id", 42},
        {"account_id", account},
        {"name", device},
        {"ns", "zv"},
        {"rt_urls",
         {natsURL()}}}.dump());
    ASSERT_TRUE(own.Pair(CallContext::background().withTimeout(std::chrono::seconds(30)), stub.base,
                         "CODE", "")
                    .isOk());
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
  // The stand-in cloud for both sides, then both daemons, until each answers
  // its project "p1" with team locking on.
  void startBothLocking(Side& a, Side& b) {
    startCloudFor({&a, &b});
    start(a);
    start(b);
    for (Side* s : {&a, &b})
      ASSERT_TRUE(dt::pollUntil(
          [&] {
            dt::CurlAnswer c = dt::curlRequest("GET", s->base() + "/api/project/p1/collab");
            nlohmann::json j = nlohmann::json::parse(c.body, nullptr, false);
            return j.is_object() && j.value("locking", false);
          },
          std::chrono::seconds(60)))
          << s->d->out() << s->d->err() << cloudLog();
  }
  // What the stand-in received, one request a line.
  std::string cloudLog() const {
    return peerwire::testing::readAll(env.tmp().sub("cloud/got.jsonl"));
  }
  // The bodies of one device's requests of one operation, in arrival order.
  std::vector<nlohmann::json> requests(const std::string& prefix, const std::string& op) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& g : got())
      if (g["subject"] == prefix + ".req." + op)
        out.push_back(nlohmann::json::parse(g["data"].get<std::string>()));
    return out;
  }
};

}  // namespace zv::pfteam::testing
