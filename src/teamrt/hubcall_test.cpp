/*
 * Runs the hub calls against a local hub stub and checks both sides: what the caller gets back and
 * what the stub was asked. The fixture starts the stub, writes two server records and installs a
 * token source with fixed tokens. A test queues answers, makes the call and reads the requests
 * with asked(). Failures are also passed through hubFail to check the status and JSON that a
 * client would see.
 */
#include "teamrt/hubcall.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/httprecorder.h"
#include "peerwire/testing/peers.h"
#include "platform/testing/require.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/hubapi.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::TeamEnv;
namespace pt = peerwire::testing;

// Team "t1" on the hub stand-in; the token is "tok1", "tok2" when fresh.
class HubCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "openssl"})
      if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "runs the hub stand-in";
    ASSERT_TRUE(stub.start(env.projects().tmp().sub("hubcall")));
    // The slash at the end of t1's address makes the calls depend on its removal; the path is
    // checked below. t2 is in hub mode but has no web_url, which must count as having no hub.
    testing::HubAPIStub::servers(json::array(
        {{{"team_id", "t1"}, {"mode", "hub"}, {"web_url", stub.web() + "/"}, {"hub_id", "h1"}},
         {{"team_id", "t2"}, {"mode", "hub"}, {"hub_id", "h2"}}}));
    HubCallSources s;
    // Different tokens make the retry visible in the Authorization header.
    s.token = [](bool fresh, const TeamServerConf&) { return fresh ? "tok2" : "tok1"; };
    setHubCallSources(std::move(s));
  }
  // Empty members bring the default token and client back, so nothing scripted here outlives the
  // test.
  void TearDown() override { setHubCallSources({}); }
  void answers(const json& list) { stub.answers(list); }
  std::vector<json> asked() { return stub.asked(); }

  // Declared before stub and so destroyed after it: the stub was started in a folder of this
  // environment.
  TeamEnv env;
  testing::HubAPIStub stub;
};

TEST_F(HubCalls, RetryOnceOnAnExpiredToken) {
  answers({{{"status", 401}, {"body", R"({"code":"token_expired"})"}},
           {{"status", 200}, {"body", R"({"providers":[]})"}}});
  HubCallResult r = hubCallFull("t1", "GET", "/api/teams/t1/providers", "");
  ASSERT_TRUE(r.ok()) << r.err->Msg;
  EXPECT_EQ(r.body, R"({"providers":[]})");
  std::vector<json> a = asked();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["auth"], "Bearer tok1");
  EXPECT_EQ(a[1]["auth"], "Bearer tok2");
  EXPECT_EQ(a[1]["path"], "/api/teams/t1/providers");
  // An empty body argument sends no body at all, and therefore no content type either.
  EXPECT_TRUE(a[1]["body"].is_null());
  EXPECT_EQ(a[1]["content_type"], "");

  // Two in a row: the hub's 401 is the failure, and the answer is a 502.
  answers({{{"status", 401}, {"body", R"({"code":"token_expired","message":"expired"})"}}});
  // One answer is queued but two requests are counted below: the stub repeats it, and the second
  // 401 arrives with fresh set, which ends the loop.
  r = hubCallFull("t1", "GET", "/api/x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Status, 401);
  EXPECT_EQ(r.err->Code, "token_expired");
  EXPECT_EQ(asked().size(), 2u);
  web::TestResponse w;
  hubFail(w, *r.err);
  // The hub's 401 is not handed on as the status; it remains readable in hub_status.
  EXPECT_EQ(w.status(), 502);
  json got = json::parse(w.body);
  EXPECT_EQ(got, json({{"ok", false},
                       {"error", "hub_error"},
                       {"code", "hub_error"},
                       {"hub_code", "token_expired"},
                       {"message", "expired"},
                       {"hub_status", 401}}));
}

TEST_F(HubCalls, FailureTexts) {
  const std::string long1000(1000, 'x');
  // status is what the hub sent and answered what hubFail makes of it. They differ only for the
  // 302, which lies outside 400 to 599 and becomes 502.
  struct Case {
    json answer;
    int status;
    std::string code, msg;
    int answered;  // hubFail's status
  } cases[] = {
      {{{"status", 404}, {"body", ""}},
       404,
       "",
       "this company hub is older than Zorvane 4.1: ask your admin to update it",
       404},
      {{{"status", 404}, {"body", R"({"message":"no such thing"})"}},
       404,
       "",
       "this company hub is older than Zorvane 4.1: ask your admin to update it",
       404},
      {{{"status", 404}, {"body", R"({"code":"unknown_provider","message":"no such provider"})"}},
       404,
       "unknown_provider",
       "no such provider",
       404},
      {{{"status", 500}, {"body", "  " + long1000 + "\n"}}, 500, "", std::string(300, 'x'), 500},
      {{{"status", 403}, {"body", R"({"error":"not yours"})"}}, 403, "", "not yours", 403},
      {{{"status", 503}, {"body", ""}}, 503, "", "the hub answered 503", 503},
      {{{"status", 302}, {"body", ""}, {"location", "https://localhost:1/api/elsewhere"}},
       302,
       "",
       "the hub answered 302",
       502},
  };
  for (const Case& c : cases) {
    answers(json::array({c.answer}));
    // A PUT with a body, so that each failure also checks that body and content type were sent.
    HubCallResult r = hubCallFull("t1", "PUT", "/api/y", R"({"a":1})");
    ASSERT_FALSE(r.ok()) << c.answer.dump();
    EXPECT_EQ(r.err->Status, c.status) << c.answer.dump();
    EXPECT_EQ(r.err->Code, c.code) << c.answer.dump();
    EXPECT_EQ(r.err->Msg, c.msg) << c.answer.dump();
    std::vector<json> a = asked();
    // A single request also shows that none of these failures is retried.
    ASSERT_EQ(a.size(), 1u) << "a redirect is never followed: " << c.answer.dump();
    EXPECT_EQ(a[0]["body"], R"({"a":1})");
    EXPECT_EQ(a[0]["content_type"], "application/json");
    web::TestResponse w;
    hubFail(w, *r.err);
    EXPECT_EQ(w.status(), c.answered) << c.answer.dump();
  }
  // A cut inside a character still gives a valid JSON answer.
  answers({{{"status", 500}, {"body", std::string(299, 'a') + "\xC3\xA9"}}});
  // 299 letters and a two-byte character make 301 bytes; the cut to 300 leaves the first byte of
  // the character alone at the end.
  HubCallResult cut = hubCallFull("t1", "GET", "/api/z", "");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.err->Msg.size(), 300u);
  web::TestResponse w;
  hubFail(w, *cut.err);
  EXPECT_NO_THROW((void)json::parse(w.body));
}

TEST_F(HubCalls, NoHubAndNoToken) {
  HubCallResult r = hubCallFull("t2", "GET", "/api/x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Status, 404);
  EXPECT_EQ(r.err->Code, "connectors_need_hub");
  EXPECT_EQ(r.err->Msg, "this team is not on a company hub");
  // t9 has no server record at all and fails the same way as t2, whose record lacks the address.
  EXPECT_EQ(hubCallFull("t9", "GET", "/api/x", "").err->Code, "connectors_need_hub");
  // The team services' form carries the text.
  Result<projects::HubAnswer> viaTable = hubCall("t2", "GET", "/api/x", "");
  ASSERT_FALSE(viaTable.isOk());
  // hubCall keeps the kind of failure and its text, but the code "connectors_need_hub" has no
  // place in a Status.
  EXPECT_TRUE(viaTable.status().isNotFound());
  EXPECT_EQ(viaTable.status().message(), "this team is not on a company hub");

  HubCallSources s;
  // An empty token ends the call with a 502 before a request is sent.
  s.token = [](bool, const TeamServerConf&) { return std::string(); };
  setHubCallSources(std::move(s));
  r = hubCallFull("t1", "GET", "/api/x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Status, 502);
  EXPECT_EQ(r.err->Msg,
            "the hub did not accept our sign-in yet \xE2\x80\x94 try again in a moment");
  web::TestResponse w;
  // A plain text picks the string_view form, whose JSON has neither hub_code nor hub_status.
  hubFail(w, "plain");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(
      json::parse(w.body),
      json({{"ok", false}, {"error", "hub_error"}, {"code", "hub_error"}, {"message", "plain"}}));
}

}  // namespace
}  // namespace zv::teamrt
