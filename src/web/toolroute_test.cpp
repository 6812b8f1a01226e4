// The tool REST endpoint over a tool layer of the test's own: what the route
// refuses before any tool runs, the arguments and identity it hands on, and
// how it writes the layer's answer. The same route over the MCP pipeline is
// tested where the two meet (entry/toolroute_test.cpp, toolrest_e2e_test.cpp).
#include "web/toolroute.h"
#include "base/testing/agentident.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "base/agentname.h"
#include "base/httprecorder.h"
#include "base/testing/state_env.h"
#include "projects/testing/ownservices.h"
#include "web/projectrouter.h"
#include "web/testing/projectfixture.h"

namespace zv::web {
namespace {

using nlohmann::json;

class ToolRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run = new projects::testing::OwnServices();
    env = new zv::testing::StateEnv();
    root = env->tmp().sub("proj");
    testing::writeFile(root + "/a.go", "package a\n");
    Status indexed = testing::listAndIndexP1(root);
    ASSERT_TRUE(indexed.isOk()) << indexed.message();
  }
  static void TearDownTestSuite() {
    testing::forgetProject(root);
    delete run;
    run = nullptr;
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    calls.clear();
    answer = {};
    layer.has = [](std::string_view t) { return known().count(std::string(t)) > 0; };
    layer.call = [this](const Request&, ToolCallIn in) {
      calls.push_back(std::move(in));
      return answer;
    };
  }
  static const std::set<std::string>& known() {
    static const std::set<std::string> s = {"code_query", "code_help", "code_lock", "session_hook",
                                            "memory_set"};
    return s;
  }

  TestResponse post(const std::string& tool, const std::string& body, const std::string& agent = "",
                    const std::string& method = "POST", const std::string& project = "p1") {
    Request r = Request::make(method, "/api/project/" + project + "/tool/" + tool);
    r.remoteAddr = "127.0.0.1:40000";
    if (!agent.empty()) r.setHeader("X-Zorvane-Agent", agent);
    r.setHeader("Content-Type", "application/json");
    r.setBody(body);
    TestResponse w;
    apiToolCall(w, r, project, tool, layer);
    return w;
  }

  ToolLayer layer;
  std::vector<ToolCallIn> calls;
  ToolCallOut answer;

  static projects::testing::OwnServices* run;
  static zv::testing::StateEnv* env;
  static std::string root;
};
projects::testing::OwnServices* ToolRouteTest::run = nullptr;
zv::testing::StateEnv* ToolRouteTest::env = nullptr;
std::string ToolRouteTest::root;

// Each refusal answers before the layer is asked to run anything.
TEST_F(ToolRouteTest, RefusalsRunNothing) {
  struct Case {
    std::string name, tool, body, agent, method, project;
    int status;
    std::string want;  // the whole body
  };
  const std::string required = json(std::string(kAgentRequiredText)).dump();
  const std::vector<Case> cases = {
      {"method", "code_query", "{}", "me", "GET", "p1", 405,
       R"({"error":"POST the tool's arguments as a JSON object"})"},
      {"project", "code_query", "{}", "me", "POST", "p2", 404, R"({"error":"project not found"})"},
      {"unknown tool", "no_such", "{}", "me", "POST", "p1", 404,
       R"({"error":"unknown tool: no_such. Run code_help for the full tool reference (GET /help)."})"},
      {"lock over REST", "code_lock", "{}", "me", "POST", "p1", 404,
       R"({"error":"unknown tool: code_lock. Run code_help for the full tool reference (GET /help)."})"},
      {"hook over REST", "session_hook", "{}", "me", "POST", "p1", 404,
       R"({"error":"unknown tool: session_hook. Run code_help for the full tool reference (GET /help)."})"},
      {"not an object", "code_query", "[1]", "me", "POST", "p1", 400,
       R"({"error":"the body must be a JSON object with the tool's arguments"})"},
      {"no codename", "code_query", "{}", "", "POST", "p1", 400,
       R"({"error":)" + required + R"(,"code":"agent_required"})"},
      {"misused field", "memory_set", R"({"owner":"kim"})", "", "POST", "p1", 400,
       R"({"error":)" + json(agentWrongFieldText("memory_set", "owner")).dump() +
           R"(,"code":"agent_required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse w = post(c.tool, c.body, c.agent, c.method, c.project);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(json::parse(w.body, nullptr, false), json::parse(c.want)) << w.body;
    EXPECT_TRUE(calls.empty());
  }
  // An empty layer knows no tool.
  layer = {};
  EXPECT_EQ(post("code_query", "{}", "me").status(), 404);
}

TEST_F(ToolRouteTest, ArgumentsAndIdentityHandedOn) {
  answer.text = "found it";
  TestResponse w = post(" code_query ", R"({"query":"F","ROOT":"/elsewhere","root":"/x"})", "me");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, R"({"tool":"code_query","result":"found it"})"
                    "\n");
  ASSERT_EQ(calls.size(), 1u);
  // Every spelling of "root" gives way to the path's project; the header's
  // codename is added as "agent".
  EXPECT_EQ(calls[0].tool, "code_query");
  EXPECT_EQ(json::parse(calls[0].args),
            json::parse(json({{"query", "F"}, {"root", root}, {"agent", "me"}}).dump()));
  EXPECT_EQ(calls[0].declared, "me");
  EXPECT_EQ(calls[0].session, "");
  EXPECT_TRUE(calls[0].store != nullptr);
  EXPECT_FALSE(calls[0].wait);  // no connection

  // A body that names its agent keeps it, and that codename comes before the
  // header's.
  calls.clear();
  ASSERT_EQ(post("code_query", R"({"agent":"own"})", "me").status(), 200);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0].args).value("agent", ""), "own");
  EXPECT_EQ(calls[0].declared, "own");

  // A tool exempt from the identity runs without a codename; so does every
  // tool while the switch is off.
  calls.clear();
  EXPECT_EQ(post("code_help", "", "").status(), 200);
  setAgentIdentRequired(false);
  EXPECT_EQ(post("code_query", "{}", "").status(), 200);
  setAgentIdentRequired(true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, json({{"root", root}}).dump());
  EXPECT_EQ(calls[1].declared, "");
}

TEST_F(ToolRouteTest, TheLayersAnswer) {
  answer.error = ToolCallError{-32602, "missing query"};
  TestResponse w = post("code_query", "{}", "me");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(json::parse(w.body), json::parse(R"({"error":"missing query","code":-32602})"));

  // The caller left while the tool waited: the connection is dropped.
  answer = {};
  answer.noReply = true;
  w = post("code_query", "{}", "me");
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace zv::web
