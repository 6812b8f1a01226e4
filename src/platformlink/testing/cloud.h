// Test peers of the platform link at run time: a test CA, nats-server with
// TLS that knows the device key as an nkey user (its configuration rewritten
// and reloaded to admit or refuse a key), the python stub of the cloud's
// HTTPS side (pairing, rotation) and the node stand-in of its NATS side
// (testing/cloud_nats.js: answers, pushes, records).
//
// Thread-safety: test-only; use from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/callctx.h"
#include "base/testing/state_env.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "platformlink/pflink.h"

namespace zv::platformlink::testing {

namespace pt = zv::peerwire::testing;

class CloudPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nats-server", "openssl", "python3", "node"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "a peer of the platform link";
    modules = std::string(ZV_SOURCE_DIR) + "/tests/npm/node_modules";
    if (!std::filesystem::exists(modules + "/nats"))
      ZV_SKIP_MISSING("npm nats") << "scripts/setup installs tests/npm";
    ::setenv("NODE_PATH", modules.c_str(), 1);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    for (const char* d : {"ca", "nats", "stub", "cloud"})
      std::filesystem::create_directories(env.tmp().sub(d));
    ASSERT_TRUE(ca.make(env.tmp().sub("ca")));
    trust.emplace("SSL_CERT_FILE", ca.caCert);
    ASSERT_TRUE(stub.start(env.tmp().sub("stub")));
    dir = env.tmp().sub("state");
    link = std::make_shared<pfLink>(dir, "4.17.0");
    link->hostName = [] { return std::string("build box"); };
    link->hbEvery = std::chrono::milliseconds(60000);
    ASSERT_TRUE(link->open().isOk());
    nats.dir = env.tmp().sub("nats");
    admit({link->key().Public()});
    ASSERT_TRUE(nats.start()) << nats.log();
    nlohmann::json reply = {{"status", "authorized"}, {"device_id", "d-123"}, {"org_id", 42},
                            {"account_id", 7},        {"name", "box"},        {"ns", "zv"},
                            {"rt_urls", {natsURL()}}};
    stub.setPairReply(reply.dump());
    answers(defaultAnswers());
  }
  void TearDown() override { stopRun(); }

  std::string natsURL() const { return "tls://localhost:" + std::to_string(nats.port); }
  std::string prefix() const { return "zv.42.d-123"; }

  // The nkey users the server admits, besides the stand-in's own.
  void admit(const std::vector<std::string>& keys) {
    std::string users = "{user: \"cloud\", password: \"cloud-pw\"}";
    for (const std::string& k : keys)
      users += ", {nkey: \"" + k + "\"}";
    nats.extra = "authorization { users = [ " + users + " ] }\ntls { cert_file: \"" + ca.cert +
                 "\"\n key_file: \"" + ca.key + "\" }\n";
  }
  bool readmit(const std::vector<std::string>& keys) {
    admit(keys);
    return nats.reload();
  }

  static nlohmann::json defaultAnswers() {
    nlohmann::json ok = {{"ok", true}, {"error", ""}};
    nlohmann::json a;
    a["hb"] = {{"ok", true}, {"error", ""}, {"persons", nlohmann::json::array()}};
    for (const char* op :
         {"team_ack", "presence", "project_path", "pubkey_put", "key_deliver", "key_version"})
      a[op] = ok;
    return a;
  }
  void answers(const nlohmann::json& a) {
    pt::writeText(env.tmp().sub("cloud/answers.json"), a.dump());
  }
  void answer(const std::string& op, const nlohmann::json& reply) {
    nlohmann::json a = nlohmann::json::parse(pt::readAll(env.tmp().sub("cloud/answers.json")));
    a[op] = reply;
    answers(a);
  }

  void pair() {
    Status st = link->Pair(CallContext::background().withTimeout(std::chrono::seconds(30)),
                           stub.base, "CODE", "");
    ASSERT_TRUE(st.isOk()) << st.message();
  }
  void startCloud() {
    ASSERT_TRUE(cloud.start(
        {"node", std::string(ZV_SOURCE_DIR) + "/src/platformlink/testing/cloud_nats.js", natsURL(),
         prefix(), env.tmp().sub("cloud/answers.json"), env.tmp().sub("cloud/got.jsonl"),
         env.tmp().sub("cloud/push.jsonl"), ca.caCert},
        env.tmp().sub("cloud/out.log")));
    ASSERT_FALSE(cloud.waitFor("(ready)").empty()) << cloud.log();
  }
  // Publishes one message from the cloud and waits until it went out.
  void push(const std::string& subject, const std::string& data) {
    ++pushed;
    nlohmann::json m = {{"subject", subject}, {"data", data}};
    std::ofstream(env.tmp().sub("cloud/push.jsonl"), std::ios::app) << m.dump() << "\n";
    ASSERT_FALSE(cloud.waitFor("(sent " + std::to_string(pushed) + "\n)").empty()) << cloud.log();
  }
  void command(const std::string& data) { push(prefix() + ".cmd", data); }

  // What the stand-in received: {subject, data} per request. The stand-in
  // appends while this reads, so a last line without its newline is still
  // being written and is left for the next look.
  std::vector<nlohmann::json> got() const {
    std::vector<nlohmann::json> out;
    std::string all = pt::readAll(env.tmp().sub("cloud/got.jsonl"));
    const size_t lastEnd = all.rfind('\n');
    all.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    std::stringstream ss(all);
    for (std::string line; std::getline(ss, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int count(const std::string& subject) const {
    int n = 0;
    for (const nlohmann::json& g : got())
      if (g["subject"] == subject) ++n;
    return n;
  }
  int heartbeats() const { return count(prefix() + ".hb"); }

  void startRun() {
    runner = std::thread(
        [l = link, tok = stopper.get_token()] { l->Run(CallContext::background().withStop(tok)); });
  }
  void stopRun() {
    stopper.request_stop();
    if (runner.joinable()) runner.join();
  }
  template <class F>
  static bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }
  bool online() {
    return eventually([&] { return link->State() == "online"; });
  }

  zv::testing::StateEnv env;
  pt::TestCA ca;
  std::optional<zv::testing::ScopedEnv> trust;
  pt::CloudStub stub;
  pt::NatsServer nats;
  pt::Child cloud;
  std::string modules, dir;
  std::shared_ptr<pfLink> link;
  std::stop_source stopper;
  std::thread runner;
  int pushed = 0;
  // What the link's callbacks saw (members, so that they outlive the run).
  std::atomic<int> ups{0}, personChanges{0};
  std::mutex teamsMu;
  std::vector<std::string> teams;
};

}  // namespace zv::platformlink::testing
