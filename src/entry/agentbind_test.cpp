// Caller identity and session binding against real peers: the npm MCP SDK
// client (and a bare request) against the live MCP routes with the session
// binding installed, and curl against the daemon program for the codename
// guard of the per-project routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "agents/binding.h"
#include "agents/sessions.h"
#include "agents/tasks.h"
#include "base/agentname.h"
#include "entry/testing/daemonproc.h"
#include "entry/testing/livemcp.h"
#include "mcp/catalogue.h"
#include "mcp/install.h"
#include "mcp/testing/fixture.h"
#include "mcp/testing/tooltable.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "web/agentident.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What reached the tools: (tool, arguments).
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  void add(std::string tool, std::string args) {
    std::lock_guard lk(mu);
    calls.emplace_back(std::move(tool), std::move(args));
  }
  nlohmann::json argsOf(size_t i) {
    std::lock_guard lk(mu);
    return nlohmann::json::parse(calls.at(i).second);
  }
};

class McpSdkBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    npm = std::string(ZV_SOURCE_DIR) + "/tests/npm";
    if (!fs::exists(npm + "/node_modules/@modelcontextprotocol/sdk"))
      ZV_SKIP_MISSING("the MCP client SDK (tests/npm)")
          << "the MCP SDK is not installed in tests/npm";
    if (platform::findExecutable("node").empty()) ZV_SKIP_MISSING("node") << "no node";
    prevMcp = mcp::mcpServices();
    prevTimeline = projects::timelineServices();
    root = env.makeFolder("proj");
    mcp::testing::McpEnv::write(root + "/a.go", "package a\n\nfunc Alpha() int { return 1 }\n");
    env.addProject("p1", root);
    env.indexProject(root);
    env.setDefaultRoot(root);
    // The tools answer what they were given.
    prevTools = mcp::testing::toolOverrides();
    mcp::setMcpServices({});
    // Every tool but the code-read ones answers "seen"; session_hook "ok".
    // The memory tools listed (their identity check), and every listed name
    // answered by the test.
    ASSERT_TRUE(mcp::installMCP().isOk());
    mcp::ToolTable tools;
    for (std::string_view name : mcp::toolListOrder()) {
      if (name == "code_query" || name == "code_context" || name == "code_help") continue;
      tools[std::string(name)] = mcp::ToolEntry{"test", [this](const mcp::ToolCall& c) {
                                                  seen.add(c.tool, c.args);
                                                  return mcp::textResp(c.id, "seen");
                                                }};
    }
    tools["session_hook"] = mcp::ToolEntry{"test", [this](const mcp::ToolCall& c) {
                                             seen.add(c.tool, c.args);
                                             return mcp::textResp(c.id, "ok");
                                           }};
    mcp::testing::setToolOverrides(std::move(tools));
    live = std::make_unique<mcp::testing::LiveMcp>();
  }
  void TearDown() override {
    live.reset();
    mcp::setMcpServices(prevMcp);
    mcp::testing::setToolOverrides(prevTools);
    web::setAgentRESTBind({});
    setAgentDisplayName({});
    projects::setTimelineServices(prevTimeline);
  }

  // Runs the client with these calls; one answer per call.
  std::vector<nlohmann::json> run(const nlohmann::json& calls) {
    platform::ProcessSpec s;
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/bind_client.mjs",
              "http://127.0.0.1:" + std::to_string(live->port()), npm, calls.dump()};
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    if (!r.isOk()) return {};
    EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.value().out);
    for (std::string l; std::getline(lines, l);)
      out.push_back(nlohmann::json::parse(l));
    return out;
  }

  mcp::McpServices prevMcp;
  mcp::ToolTable prevTools;
  projects::TimelineServices prevTimeline;
  mcp::testing::McpEnv env;
  std::string root, npm;
  Seen seen;
  std::unique_ptr<mcp::testing::LiveMcp> live;
};

TEST_F(McpSdkBinding, RefusalOfUnnamedCallsAndTheClientName) {
  // Without the session binding: a bare call names nobody and is refused; the
  // initialized client's calls carry its name; the exempt and self-checking
  // tools are not refused here.
  auto got = run(nlohmann::json::array({
      {{"name", "memory_set"}, {"arguments", {{"summary", "s"}}}, {"bare", true}},
      {{"name", "code_edit"}, {"arguments", nlohmann::json::object()}, {"bare", true}},
      {{"name", "code_help"}, {"arguments", nlohmann::json::object()}, {"bare", true}},
      {{"name", "memory_set"}, {"arguments", {{"summary", "s"}}}},
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["text"], std::string(kAgentRequiredText));
  EXPECT_NE(got[1]["text"], std::string(kAgentRequiredText));
  EXPECT_NE(got[2]["text"], std::string(kAgentRequiredText));
  EXPECT_EQ(got[3]["text"], "seen");
  ASSERT_EQ(seen.calls.size(), 2u);  // code_edit and the client's memory_set
  EXPECT_EQ(seen.argsOf(1)["agent"], "bind-e2e");
}

TEST_F(McpSdkBinding, CallsBindToHostAndConnectionSessions) {
  agents::installAgentBinding();
  auto got = run(nlohmann::json::array({
      {{"name", "memory_set"}, {"arguments", {{"summary", "s"}}}, {"bare", true}},
      {{"name", "memory_get"},
       {"arguments",
        {{"q", "x"}, {"zv_session", "host-1"}, {"zv_agent", "codex"}, {"agent", "otter"}}}},
      {{"name", "memory_get"},
       {"arguments",
        {{"zv_session", "host-1"},
         {"zv_agent", "codex"},
         {"zv_subagent", "sa1"},
         {"zv_subagent_type", "Explore"}}}},
      {{"name", "memory_set"}, {"arguments", {{"summary", "s"}}}},
      {{"name", "session_hook"},
       {"arguments", {{"event", "start"}, {"zv_session", "host-1"}, {"root", root}}}},
  }));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["text"], std::string(kAgentRequiredText));
  ASSERT_EQ(seen.calls.size(), 4u);

  // The host session the arguments name: source hook, its code as agent, no
  // binding argument left.
  const std::string host = agents::agentSessionCode("codex", "host-1");
  nlohmann::json a = seen.argsOf(0);
  EXPECT_EQ(a["agent"], host) << a;
  EXPECT_EQ(a["q"], "x") << a;
  for (const auto& [k, v] : a.items())
    EXPECT_FALSE(k.starts_with("zv_")) << a;
  auto hs = agents::agentSessionGet(host, "", nullptr);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Source, "hook");
  EXPECT_EQ(hs->ProviderSession, "host-1");
  // The sub-agent.
  const std::string child = seen.argsOf(1)["agent"];
  auto cs = agents::agentSessionGet(child, "", nullptr);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Parent, host);
  EXPECT_EQ(cs->Name, hs->Name + " \xC2\xB7 Explore");
  // A call that names no session: the connection's own session, which counts
  // the checkpoint of its memory_set; the refused bare call counted none.
  const std::string connCode = seen.argsOf(2)["agent"];
  auto conn = agents::agentSessionGet(connCode, "", nullptr);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Source, "mcp-connection");
  EXPECT_TRUE(conn->ProviderSession.starts_with("mcp:sid:")) << conn->ProviderSession;
  EXPECT_EQ(conn->Client, "bind-e2e");
  EXPECT_EQ(conn->MCPCalls, 1);
  auto task = agents::agentTaskGet("t-" + connCode, "", nullptr);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Checkpoints, 1);
  for (const auto& s : agents::agentSessionsFor("", nullptr)) {
    if (s.ID == connCode) continue;
    auto t = agents::agentTaskGet("t-" + s.ID, "", nullptr);
    EXPECT_TRUE(!t || t->Checkpoints == 0) << s.ID;
  }
  // session_hook keeps its binding arguments.
  EXPECT_EQ(seen.calls[3].first, "session_hook");
  EXPECT_EQ(seen.argsOf(3)["zv_session"], "host-1");
}

// ---- The codename guard with curl against the daemon -------------------------

struct Curl {
  int status = 0;
  std::string body;
};

// curl with exactly these arguments; the status from curl's report.
Curl curl(std::vector<std::string> args) {
  platform::ProcessSpec s;
  s.argv = {"curl", "-s", "-m", "30", "-o", "-", "-w", "\n%{http_code}"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.timeout = 40s;
  auto r = platform::runProcess(s);
  Curl c;
  if (!r.isOk()) return c;
  const std::string& out = r.value().out;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return c;
  c.body = out.substr(0, nl);
  c.status = std::atoi(out.c_str() + nl + 1);
  return c;
}

TEST(CodenameGuard, PerProjectRoutesWithCurl) {
  daemontest::Machine m;
  m.addProject();
  daemontest::Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  const std::string bigFile = m.dir() + "/big.json";
  {
    std::string big = "{\"pad\":\"" + std::string(3u << 20, 'x') + "\"}";
    std::ofstream(bigFile) << big;
  }
  const std::string json = "Content-Type: application/json";
  const std::string wrongField =
      "memory: you passed 'owner' \xE2\x80\x94 Zorvane reads the caller identity from 'agent' "
      "ONLY, and every other field is ignored. Nothing was written. Resend the same call with "
      "\"agent\": \"<your stable codename>\". " +
      std::string(kAgentRequiredText);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string refusal;  // the error text of a 400 agent_required; "" for none
  } cases[] = {
      {"query without a codename", {base + "query?q=main"}, std::string(kAgentRequiredText)},
      {"query with ?agent= blank-padded", {base + "query?q=main&agent=%20otter%20"}, ""},
      {"memory with a misused field",
       {"-X", "POST", "-H", json, "--data-binary", R"({"owner":"otter"})", base + "memory"},
       wrongField},
      {"memory read", {base + "memory"}, ""},
      {"query posted as text/plain",
       {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", R"({"agent":"otter"})",
        base + "query"},
       std::string(kAgentRequiredText)},
      {"a 3 MiB JSON body",
       {"-X", "POST", "-H", json, "--data-binary", "@" + bigFile, base + "memory"},
       ""},
  };
  for (const Case& c : cases) {
    Curl r = curl(c.args);
    ASSERT_NE(r.status, 0) << c.name;
    if (c.refusal.empty()) {
      EXPECT_FALSE(r.status == 400 && r.body.find("agent_required") != std::string::npos)
          << c.name << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.name;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", ""), "agent_required") << c.name;
    EXPECT_EQ(j.value("error", ""), c.refusal) << c.name;
  }
  // A browser with a dashboard session: never refused, its body never read.
  const std::string cookie = daemontest::signInCookie(m.stateDir(), "http://127.0.0.1:" + m.port());
  ASSERT_FALSE(cookie.empty());
  Curl b = curl({"-X", "POST", "-H", json, "-H", cookie, "-H", "Sec-Fetch-Site: same-origin", "-H",
                 "Origin: http://127.0.0.1:" + m.port(), "--data-binary", R"({"agent":"x"})",
                 base + "query"});
  EXPECT_NE(b.status, 0);
  EXPECT_EQ(b.body.find("agent_required"), std::string::npos) << b.body;
}

}  // namespace
}  // namespace zv::entry
