// The Organisation cloud page in Chromium against the real daemon and the
// stand-in cloud: a PC with a pairing package whose pairing at start was
// refused pairs through the browser, comes online, signs a person in, goes
// offline when the cloud's server stops, and reads "revoked" once the server,
// back again, refuses its key three times. Each state is set up here; the browser's
// checks are the cloud suite's steps, run by tests/ui_e2e/cloudlink.mjs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platformlink/testing/cloud.h"

namespace zv::platformlink {
namespace {

using nlohmann::json;
namespace dt = zv::entry::daemontest;
namespace pt = zv::peerwire::testing;

class CloudPageInTheBrowser : public testing::CloudPeers {
 protected:
  void SetUp() override {
    CloudPeers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
      if (std::filesystem::exists(p)) chromium = p;
    if (const char* c = std::getenv("CHROMIUM"); c != nullptr && std::filesystem::exists(c))
      chromium = c;
    if (chromium.empty()) ZV_SKIP_MISSING("chromium") << "the browser of the dashboard tests";
    if (!std::filesystem::exists(modules + "/puppeteer-core"))
      ZV_SKIP_MISSING("npm puppeteer-core") << "scripts/setup installs tests/npm";
  }

  // Runs one step of the cloud suite; its output on a failure.
  ::testing::AssertionResult step(const dt::Machine& m, const std::string& name) {
    platform::ProcessSpec s;
    s.argv = {"node",
              std::string(ZV_SOURCE_DIR) + "/tests/ui_e2e/cloudlink.mjs",
              name,
              "http://127.0.0.1:" + m.port(),
              m.stateDir(),
              stub.base,
              std::string(ZV_BINARY_DIR) + "/ui_screens"};
    s.env = {{"CHROMIUM", chromium}};
    s.timeout = std::chrono::seconds(180);
    Result<platform::ProcessResult> r = platform::runProcess(s);
    if (!r.isOk()) return ::testing::AssertionFailure() << name << ": " << r.message();
    if (r->exitCode != 0)
      return ::testing::AssertionFailure() << name << " (exit " << r->exitCode << "):\n"
                                           << r->out << r->err;
    return ::testing::AssertionSuccess();
  }

  std::string state(const std::string& base) {
    dt::CurlAnswer s = dt::curlGet(base + "/api/pf/status");
    return s.status == 200 ? json::parse(s.body, nullptr, false).value("state", "") : "";
  }

  std::string chromium;
};

TEST_F(CloudPageInTheBrowser, PairsOnlineSignedInOfflineAndRevoked) {
  dt::Machine m;
  // The program and its package in a folder of their own.
  const std::string bin = m.dir() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string programDir = std::filesystem::path(ZV_PROGRAM).parent_path().string();
  for (const char* name : {"zorvane", "zorvane-daemon"})
    if (std::filesystem::exists(programDir + "/" + name))
      std::filesystem::create_hard_link(programDir + "/" + name, bin + "/" + name);
  m.setProgram(bin + "/zorvane");
  m.addEnv("SSL_CERT_FILE", ca.caCert);
  pt::writeText(
      bin + "/zorvane.json",
      json({{"v", 1}, {"base_url", stub.base}, {"enroll_code", "PKG-1"}, {"name", "pkg box"}})
          .dump());
  pfLink own(m.stateDir(), "4.17.0");
  ASSERT_TRUE(own.open().isOk());
  ASSERT_TRUE(readmit({own.key().Public()}));
  startCloud();
  answer("person_start", {{"ok", true}, {"error", ""}, {"url", stub.base + "/signin?r=9"}});
  answer("person_finish", {{"ok", true},
                           {"error", ""},
                           {"account_id", 11},
                           {"name", "D<b>ee"},
                           {"token", "tok-11"},
                           {"expires_at", ""}});
  const json authorized = json::parse(pt::readAll(stub.dir + "/stub.log.pair"));
  // The package's pairing at start is refused: the PC stays unpaired.
  stub.setPairReply(json({{"_code", 403}, {"error", "code_used"}, {"message", "used"}}).dump());
  const std::string base = "http://127.0.0.1:" + m.port();
  dt::Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  ASSERT_TRUE(dt::pollUntil([&] { return !stub.requests().empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(state(base), "unpaired");
  // A refused pairing leaves a fresh device key: the server is to know that one.
  pfLink current(m.stateDir(), "4.17.0");
  ASSERT_TRUE(current.open().isOk());
  ASSERT_TRUE(readmit({current.key().Public()}));

  stub.setPairReply(authorized.dump());
  ASSERT_TRUE(step(m, "package"));
  json pairing = json::parse(json::parse(stub.requests().back())["body"].get<std::string>());
  EXPECT_EQ(pairing["code"], "PC-7");
  ASSERT_TRUE(dt::pollUntil([&] { return state(base) == "online"; }, std::chrono::seconds(20)))
      << state(base) << d.err();
  ASSERT_TRUE(step(m, "online"));

  nats.stop();
  ASSERT_TRUE(dt::pollUntil([&] { return state(base) == "offline"; }, std::chrono::seconds(20)))
      << state(base);
  ASSERT_TRUE(step(m, "offline"));

  // The server back: online again; then it no longer knows the device's key.
  admit({current.key().Public()});
  ASSERT_TRUE(nats.start()) << nats.log();
  ASSERT_TRUE(dt::pollUntil([&] { return state(base) == "online"; }, std::chrono::seconds(30)))
      << state(base) << d.err();
  ASSERT_TRUE(readmit({}));
  ASSERT_TRUE(dt::pollUntil([&] { return state(base) == "revoked"; }, std::chrono::seconds(90)))
      << state(base) << d.err();
  ASSERT_TRUE(step(m, "revoked"));
}

}  // namespace
}  // namespace zv::platformlink
