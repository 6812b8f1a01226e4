/*
 * Checks the identity layer from the cleaning of a name to the refusal of a call, on requests
 * built in memory. Most cases pass a request through withAgentIdent and then look at the three
 * places its result shows: the resolved name, the body a handler would read and the answer of
 * requireAgentIdent. The refusal cases rely on the process-wide enforcement switch being on, so
 * the test that turns it off turns it on again before it ends.
 */
#include "base/testing/agentident.h"
#include "web/agentident.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "projects/registry.h"
#include "web/recorder.h"

namespace zv::web {
namespace {

// An empty ctype leaves the header out altogether, which the identity layer treats like JSON.
Request post(std::string_view target, std::string body,
             std::string_view ctype = "application/json") {
  Request r = Request::make("POST", target);
  if (!ctype.empty()) r.setHeader("Content-Type", ctype);
  r.setBody(std::move(body));
  return r;
}

// The limits of the cleaning: 70 characters are cut to 64, a name made only of control characters
// becomes empty, and a tab inside a name is dropped rather than turned into a space.
TEST(CleanAgentName, Table) {
  EXPECT_EQ(cleanAgentName(" otter "), "otter");
  EXPECT_EQ(cleanAgentName(std::string(70, 'x')), std::string(64, 'x'));
  EXPECT_EQ(cleanAgentName("\x01\x02\x7f"), "");
  EXPECT_EQ(cleanAgentName("ot\ttor"), "ottor");
  EXPECT_EQ(cleanAgentName("a\xc2\x85"
                           "b"),
            "ab");  // U+0085 is a control character
}

TEST(ResolveAgent, Order) {
  // Query first, cleaned.
  Request r = Request::make("GET", "/x?agent=%20otter%20");
  // A competing name in the header, so the result shows which source won and not merely that one
  // was found.
  r.setHeader("X-Zorvane-Agent", "kim");
  EXPECT_EQ(resolveAgent(r).Name, "otter");
  // Body before header for a caller that is not the dashboard.
  Request b = post("/x", "{\"agent\":\"body\"}");
  b.setHeader("X-Zorvane-Agent", "kim");
  EXPECT_EQ(resolveAgent(b).Name, "body");
  // A wrong field is kept when nothing names the agent.
  Request wf = post("/x", "{\"owner\":\"otter\"}");
  AgentResolved a = resolveAgent(wf);
  EXPECT_EQ(a.Name, "");
  EXPECT_EQ(a.WrongField, "owner");
  // A dashboard request's body is not read.
  Request d = post("/x", "{\"agent\":\"x\"}");
  // One fetch-metadata header is enough to make this a dashboard request. With no query and no
  // header name left, the result is empty although the body names "x".
  d.setHeader("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(resolveAgent(d).Name, "");
  // Content types other than JSON are not inspected.
  Request t = post("/x", "{\"agent\":\"x\"}", "text/plain");
  EXPECT_EQ(resolveAgent(t).Name, "");
  // A body over 2 MiB is partial.
  Request big = post("/x", std::string(3u << 20, ' '));
  EXPECT_TRUE(resolveAgent(big).Partial);
}

TEST(WithAgentIdent, KeepsTheIdentityAndCompletesTheBody) {
  Request r = post("/x", "{\"agent\":\"  \",\"x\":1}");
  r.setHeader("X-Zorvane-Agent", "otter");
  // The true length of the body as sent. Completion replaces the two blanks with "otter" and makes
  // it 23 bytes, so keeping the 20 would cut the body short for a reader that trusts it.
  r.setHeader("Content-Length", "20");
  withAgentIdent(r);
  EXPECT_EQ(r.readBody(1 << 20).bytes, "{\"agent\":\"otter\",\"x\":1}");
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  // The lower areas read this key as a plain std::string, so the stored type matters as much as
  // the value.
  const std::string* kept = r.ctxAs<std::string>(projects::kCtxAgent);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, "otter");
  EXPECT_EQ(projects::determineSender(r), "otter");
  // The kept value wins over later changes.
  r.setRawQuery("agent=other");
  EXPECT_EQ(resolveAgent(r).Name, "otter");

  // The body's own name beats the header, and a body that already names its agent stays byte for
  // byte as it came.
  Request keep = post("/x", "{\"agent\":\"kim\"}");
  keep.setHeader("X-Zorvane-Agent", "otter");
  withAgentIdent(keep);
  EXPECT_EQ(keep.readBody(1 << 20).bytes, "{\"agent\":\"kim\"}");
  // An array has no members to complete, so the body stays as it is even though the query names
  // the agent.
  Request arr = post("/x?agent=otter", "[1]");
  withAgentIdent(arr);
  EXPECT_EQ(arr.readBody(1 << 20).bytes, "[1]");
}

TEST(WithAgentIdent, BodyCompletionKeepsMembersAsReceived) {
  // body, header codename -> resolved name, body the handler reads
  struct Case {
    std::string body, header, name, want;
  } cases[] = {
      {R"({"agent":"  ","n":12345678901234567890123,"x":1.0})", "otter", "otter",
       R"({"agent":"otter","n":12345678901234567890123,"x":1.0})"},
      {R"({ "x" : [1.50, {"b":2, "a":1}], "agent": null })", "otter", "otter",
       R"({"x":[1.50, {"b":2, "a":1}],"agent":"otter"})"},
      {R"({"z":-0.0,"a":"\u00e9"})", "otter", "otter",
       R"({"z":-0.0,"a":"\u00e9","agent":"otter"})"},
      {R"({"agent":"kim","x":1.0})", "otter", "kim", R"({"agent":"kim","x":1.0})"},
      {"[1.0]", "otter", "otter", "[1.0]"},
      {"null", "otter", "otter", "null"},
      // The one identity reader: keys ignoring case; a non-text identity
      // member makes both answers empty.
      {R"({"Agent":"kim"})", "", "kim", R"({"Agent":"kim","agent":"kim"})"},
      {R"({"agent":5})", "otter", "otter", R"({"agent":"otter"})"},
      {R"({"agent":5})", "", "", R"({"agent":5})"},
  };
  // The name is read back from the context after completion, and the body through the same
  // readBody a handler uses. Both are checked because they can differ: "[1.0]" resolves to "otter"
  // yet gains no member.
  for (const Case& c : cases) {
    Request r = post("/x", c.body);
    // A case without a header name sends no header at all instead of an empty one.
    if (!c.header.empty()) r.setHeader("X-Zorvane-Agent", c.header);
    withAgentIdent(r);
    EXPECT_EQ(resolveAgent(r).Name, c.name) << c.body;
    EXPECT_EQ(r.readBody(1 << 20).bytes, c.want) << c.body;
  }
  // {"agent":5} names no agent and no wrong field: the base refusal.
  Request five = post("/x", R"({"agent":5,"owner":"otter"})");
  withAgentIdent(five);
  TestResponse w;
  EXPECT_FALSE(requireAgentIdent(w, five, "memory"));
  EXPECT_EQ(nlohmann::json::parse(w.body)["error"], std::string(kAgentRequiredText));
}

TEST(RequireAgentIdent, RefusesRoutesThatNeedAnAgent) {
  struct Case {
    std::string method, word;
    bool refused;
  };
  // Requests without body, query or header name, so the route table alone decides. "memory" is
  // refused for POST but not for GET; "codemap" passes for PATCH because its entry covers POST,
  // PUT and DELETE only.
  const Case cases[] = {
      {"GET", "query", true},    {"GET", "symbol", true},     {"GET", "context", true},
      {"GET", "read", true},     {"GET", "memory", false},    {"POST", "memory", true},
      {"GET", "codemap", false}, {"PATCH", "codemap", false}, {"DELETE", "claim", true},
      {"POST", "archive", true}, {"GET", "archive", false},   {"GET", "stats", false},
  };
  for (const auto& c : cases) {
    Request r = Request::make(c.method, "/x");
    withAgentIdent(r);
    TestResponse w;
    // The route word is passed separately and is not taken from the target, which is why "/x"
    // serves for all rows.
    EXPECT_EQ(requireAgentIdent(w, r, c.word), !c.refused) << c.method << " " << c.word;
    if (c.refused) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
      auto j = nlohmann::json::parse(w.body);
      EXPECT_EQ(j["code"], "agent_required");
      EXPECT_EQ(j["error"], std::string(kAgentRequiredText));
    }
  }
  // The wrong-field text names the route word and the field.
  Request wf = post("/x", "{\"owner\":\"otter\"}");
  withAgentIdent(wf);
  TestResponse w;
  EXPECT_FALSE(requireAgentIdent(w, wf, "memory"));
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["error"],
            "memory: you passed 'owner' — Zorvane reads the caller identity from 'agent' ONLY, "
            "and every other field is ignored. Nothing was written. Resend the same call with "
            "\"agent\": \"<your stable codename>\". " +
                std::string(kAgentRequiredText));
  // A dashboard request, a too-large body, and the switch turned off continue.
  Request d = Request::make("GET", "/x");
  d.setHeader("Sec-Fetch-Mode", "cors");
  // The recorder still holds the refusal above, so from here on only the return value is
  // meaningful.
  EXPECT_TRUE(requireAgentIdent(w, d, "query"));
  Request big = post("/x", std::string(3u << 20, ' '));
  // The body is nothing but spaces and would be refused if it were small; it passes only because
  // it is too large to inspect.
  EXPECT_TRUE(requireAgentIdent(w, big, "query"));
  setAgentIdentRequired(false);
  Request none = Request::make("GET", "/x");
  EXPECT_TRUE(requireAgentIdent(w, none, "query"));
  // Restores the switch for the tests that run later in the same process. The check above is an
  // EXPECT, which does not leave the test on failure, so this line is still reached.
  setAgentIdentRequired(true);
}

TEST(AgentIdentFreeTools, OneSet) {
  // An exact comparison: adding or removing an exempt tool has to be repeated here.
  EXPECT_EQ(agentIdentFreeTools(), (std::set<std::string, std::less<>>{
                                       "code_help", "code_lock", "session_hook", "tasks_get"}));
}

}  // namespace
}  // namespace zv::web
