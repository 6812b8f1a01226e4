// The person's feedback end to end: the test-only program (test key compiled
// in, service address from its environment) against the local stand-in of the
// account service, and the shipped program, which talks to no service; asked
// with curl and the session cookie of the local sign-in link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "entry/testing/accountstub.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using namespace std::chrono_literals;
using accounttest::AccountStub;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

const std::string kNotHere =
    "not available in this build: it talks to platform, and this "
    "function is not on the new cloud yet";

struct Reply {
  int status = 0;
  std::string raw;
  json body;
  std::string headers;
};

Reply curl(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& cookie = "") {
  std::vector<std::string> headers;
  if (!cookie.empty()) headers.push_back(cookie);
  daemontest::CurlAnswer c = daemontest::curlRequest(method, url, body, headers);
  Reply a;
  a.status = c.status;
  a.raw = c.body;
  a.body = c.status ? json::parse(c.body, nullptr, false) : json();
  a.headers = c.headers;
  return a;
}

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    base_ = "http://127.0.0.1:" + m_.port();
  }
  void start() {
    m_.addProject();
    d_ = std::make_unique<Daemon>(m_);
    ASSERT_TRUE(d_->waitReady()) << d_->out() << d_->err();
    cookie_ = signIn();
    ASSERT_FALSE(cookie_.empty());
  }
  std::string signIn() { return daemontest::signInCookie(m_.stateDir(), base_); }
  Reply feedback(const json& body) {
    return curl("POST", base_ + "/api/feedback", body.dump(), cookie_);
  }

  Machine m_;
  std::unique_ptr<Daemon> d_;
  std::string base_, cookie_;
};

TEST_F(AccountE2E, FeedbackReachesTheServiceOfTheTestProgram) {
  AccountStub stub(true);
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  m_.setProgram(ZV_TEST_PROGRAM);
  m_.addEnv("ZVTEST_SERVICE_URL", stub.url());
  start();

  // The diagnostics text: the daemon's own log, paths removed.
  Reply diag;
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        diag = curl("GET", base_ + "/api/feedback/diagnostics", "", cookie_);
        if (!diag.body.is_object() || !diag.body["diagnostics"].is_string()) return false;
        std::string t = diag.body["diagnostics"];
        return t.find("auto-bootstrap: <path>") != std::string::npos;
      },
      10s))
      << diag.raw;
  ASSERT_EQ(diag.status, 200);
  EXPECT_EQ(diag.body["ok"], true);
  std::string text = diag.body["diagnostics"];
  EXPECT_EQ(text.rfind("version: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nos: linux/amd64\nstderr (last "), std::string::npos) << text;
  EXPECT_EQ(text.find(m_.dir()), std::string::npos) << "no path of the machine is shown";

  Reply sent = feedback({{"type", "Bug"},
                         {"message", " it broke "},
                         {"score", 3},
                         {"diagnostics", true},
                         {"review", {{"consent", false}, {"quote", "q"}}}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body, json::parse(R"({"ok":true})"));
  auto got = stub.received("POST", "/feedback");
  ASSERT_EQ(got.size(), 1u);
  json report = json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(report["type"], "other");
  EXPECT_EQ(report["message"], "it broke");
  EXPECT_EQ(report["score"], 3);
  EXPECT_FALSE(report.contains("review"));
  EXPECT_EQ(report["diagnostics"].get<std::string>().rfind("version: ", 0), 0u);
  EXPECT_EQ(got[0]["headers"]["X-User-ID"], "0");
  EXPECT_EQ(got[0]["headers"]["X-Nonce"].get<std::string>().size(), 32u);

  // With a service address and nothing published yet, the guide's text stands.
  Reply guide = curl("GET", base_ + "/first-installation");
  EXPECT_EQ(guide.raw,
            "The installation guide could not be fetched from the account service yet; check the "
            "network connection and try again shortly.");

  struct Case {
    const char* name;
    json body;
    json route;  // the stub's answer; null: the default
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"score -1",
       {{"message", "m"}, {"score", -1}},
       nullptr,
       400,
       "the score must be between 0 and 10"},
      {"score 11",
       {{"message", "m"}, {"score", 11}},
       nullptr,
       400,
       "the score must be between 0 and 10"},
      {"empty message", {{"message", "  "}}, nullptr, 400, "the message is empty"},
      {"refused, JSON detail",
       {{"message", "m"}},
       {{"status", 429}, {"raw", R"({"error":"slow down"})"}},
       429,
       "slow down"},
      {"refused, plain word", {{"message", "m"}}, {{"status", 404}, {"raw", "gone"}}, 502, "gone"},
      {"answer that does not verify",
       {{"message", "m"}},
       {{"badsig", true}},
       502,
       "the server refused the feedback: config response rejected: signature verification "
       "failed \xE2\x80\x94 fake server"},
  };
  for (const Case& c : cases) {
    if (!c.route.is_null()) stub.route("POST /feedback", c.route);
    Reply r = feedback(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body, json({{"error", c.error}})) << c.name;
  }
  EXPECT_EQ(curl("POST", base_ + "/api/feedback", "not json", cookie_).body,
            json({{"error", "invalid body"}}));
  EXPECT_EQ(stub.received("POST", "/feedback").size(), 4u) << "refused bodies are never sent";

  // Without the session both routes answer 401.
  EXPECT_EQ(curl("GET", base_ + "/api/feedback/diagnostics").status, 401);
  EXPECT_EQ(curl("POST", base_ + "/api/feedback", R"({"message":"m"})").status, 401);
}

TEST_F(AccountE2E, TheShippedProgramTalksToNoService) {
  AccountStub stub(true);
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  // The shipped program never reads the test program's variable.
  m_.addEnv("ZVTEST_SERVICE_URL", stub.url());
  start();
  Reply r = feedback({{"type", "idea"}, {"message", "hello"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            json({{"error", "the server refused the feedback: POST /feedback: " + kNotHere}}));
  EXPECT_EQ(curl("GET", base_ + "/api/feedback/diagnostics", "", cookie_).status, 200);
  // No service address: the guide and the reference help say so instead of
  // asking to check the network.
  Reply guide = curl("GET", base_ + "/first-installation");
  EXPECT_EQ(guide.status, 200);
  EXPECT_EQ(guide.body.value("account_service", ""), "none") << guide.raw;
  EXPECT_EQ(guide.raw.find("network"), std::string::npos);
  Reply help = curl("GET", base_ + "/help");
  EXPECT_EQ(help.raw.rfind("This build has no account service configured", 0), 0u) << help.raw;
  EXPECT_TRUE(stub.received().empty());
}

}  // namespace
}  // namespace zv::entry
