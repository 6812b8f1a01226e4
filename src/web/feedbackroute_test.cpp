/*
 * Checks the feedback code without contacting the account service. Two tables run
 * buildFeedbackReport and feedbackRelayOf directly, since both work on plain values, and the last
 * test calls the handlers without a session, where they stop before doing any work.
 */
#include "web/feedbackroute.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/recorder.h"

namespace zv::web {
namespace {

using nlohmann::json;

TEST(FeedbackReport, BodiesAndTheReportsTheyGive) {
  // The status decides how want is read: as JSON for 200, as the exact error text otherwise. The
  // name appears in failure messages to tell the rows apart.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the report (as JSON) or the refusal's text
  };
  // Longer than the limit of 2000, so the row that uses it must come back cut to exactly 2000.
  const std::string big(2100, 'x');
  const std::vector<Case> cases = {
      {"unknown type", R"({"type":" Bug ","message":" it broke "})", 200,
       R"({"type":"other","message":"it broke"})"},
      {"known type, score, diagnostics",
       R"({"type":"IDEA","message":"m","score":0,"diagnostics":true})", 200,
       R"({"type":"idea","message":"m","score":0,"diagnostics":"DIAG"})"},
      {"score 10", R"({"type":"moment","message":"m","score":10,"diagnostics":false})", 200,
       R"({"type":"moment","message":"m","score":10})"},
      {"review without consent",
       R"({"type":"problem","message":"m","review":{"consent":false,"quote":"q"}})", 200,
       R"({"type":"problem","message":"m"})"},
      {"review with consent",
       R"({"message":"m","review":{"consent":true,"display_name":" Ann ","role":" dev","quote":"q "}})",
       200,
       R"({"type":"other","message":"m","review":{"consent":true,"display_name":"Ann","role":"dev","company":"","quote":"q"}})"},
      {"long message", R"({"message":")" + big + R"("})", 200,
       R"({"type":"other","message":")" + std::string(2000, 'x') + R"("})"},
      {"score -1", R"({"message":"m","score":-1})", 400, "the score must be between 0 and 10"},
      {"score 11", R"({"message":"m","score":11})", 400, "the score must be between 0 and 10"},
      {"empty message", R"({"type":"idea","message":"  \n "})", 400, "the message is empty"},
      {"no message", R"({"type":"idea"})", 400, "the message is empty"},
      {"not JSON", "type=idea", 400, "invalid body"},
      {"not an object", R"(["m"])", 400, "invalid body"},
      {"score not an integer", R"({"message":"m","score":3.5})", 400, "invalid body"},
      {"message not a text", R"({"message":5})", 400, "invalid body"},
      {"review not an object", R"({"message":"m","review":true})", 400, "invalid body"},
  };
  for (const Case& c : cases) {
    // Set by the callback and fresh for each case, so it shows whether this body alone caused
    // diagnostics to be gathered.
    bool asked = false;
    FeedbackReport r = buildFeedbackReport(c.body, [&] {
      asked = true;
      return std::string("DIAG");
    });
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    if (c.status == 200) {
      // Both sides are parsed before comparing, so member order and spacing in the encoded report
      // do not matter.
      EXPECT_EQ(json::parse(r.report), json::parse(c.want)) << c.name;
      // The callback must have run exactly when the expected report contains its text. This also
      // catches a report that leaves the text out but gathers it anyway.
      EXPECT_EQ(asked, c.want.find("DIAG") != std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.error, c.want) << c.name;
    }
  }
  // Characters, not bytes, are counted.
  std::string accents;
  // Each character takes two bytes, so 2001 of them are 4002 bytes. Cut to 2000 characters, 4000
  // bytes remain; a cut by bytes would leave 2000.
  for (int i = 0; i < 2001; ++i)
    accents += "\xC3\xA9";
  // A null callback is fine here because the body does not ask for diagnostics.
  FeedbackReport r = buildFeedbackReport(json{{"message", accents}}.dump(), nullptr);
  // Stops the test on a refusal, whose empty report would make the parse below throw.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.report)["message"].get<std::string>().size(), 4000u);
}

TEST(FeedbackRelay, MapsTheServiceReply) {
  struct Case {
    long status;
    std::string body;
    int want;
    std::string msg;
  };
  // The rows cover codes that are kept and codes that become 502, "message" winning over "error",
  // an empty "message" giving way, a blank body falling back to the fixed text, and a plain body
  // whose inner line break survives the trim.
  const Case cases[] = {
      {429, R"({"error":"slow down"})", 429, "slow down"},
      {400, R"({"message":"too long","error":"x"})", 400, "too long"},
      {403, R"({"message":"","error":"banned"})", 403, "banned"},
      {401, "  \n", 401, "the server refused the feedback"},
      {404, "gone", 502, "gone"},
      {500, " line one\nline two\n", 502, "line one\nline two"},
      {200, "", 200, ""},
  };
  for (const Case& c : cases) {
    // The rejection keeps its default, which has to count as ok for the 200 row to pass.
    ServiceReply reply;
    reply.status = c.status;
    reply.rawBody = c.body;
    FeedbackRelay r = feedbackRelayOf(reply);
    EXPECT_EQ(r.status, c.want) << c.status << " " << c.body;
    EXPECT_EQ(r.message, c.msg) << c.status << " " << c.body;
  }
  // A request that never got an answer, and an answer whose signature fails.
  FeedbackRelay lost = feedbackRelayOf(errorStatus("POST /feedback: connection refused"));
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.message, "the server refused the feedback: POST /feedback: connection refused");
  // The status is 200 so that only the rejection can cause the refusal.
  ServiceReply forged;
  forged.status = 200;
  forged.rejection = errorStatus("bad signature");
  FeedbackRelay bad = feedbackRelayOf(forged);
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.message,
            "the server refused the feedback: config response rejected: bad signature");
}

TEST(FeedbackRoutes, NeedTheDashboardSession) {
  // The handlers are called directly, not through the router, so the 401 has to come from their
  // own session check.
  Request get = Request::make("GET", "/api/feedback/diagnostics");
  TestResponse w1;
  apiFeedbackDiagnostics(w1, get);
  EXPECT_EQ(w1.status(), 401);
  Request post = Request::make("POST", "/api/feedback");
  // A valid body, so that the missing session is the only ground for refusing it.
  post.setBody(R"({"message":"m"})");
  TestResponse w2;
  apiFeedback(w2, post);
  EXPECT_EQ(w2.status(), 401);
}

}  // namespace
}  // namespace zv::web
