// The usage notice on a running daemon, over the npm MCP client: the
// test-only program feeds an account usage policy at start, a refresh reads
// a Claude Code log of today past the daily maximum, and memory_get's start
// and resume answers begin with the notice while other answers do not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/timefmt.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::Daemon;
using daemontest::Machine;
using daemontest::McpAnswer;
using daemontest::mcpCall;
using namespace std::chrono_literals;

// The outcome of one tool call; exit starts at -1, so an unfilled value cannot pass for success.
struct Called {
  int exit = -1;
  std::string text, err;
};

// Sends a single tool call, its arguments encoded as JSON text, to the daemon on the machine's
// port.
Called callTool(const Machine& m, const std::string& tool, const Json& args) {
  McpAnswer r = mcpCall(m.port(), {{tool, encodeJSON(args)}});
  return {r.exitCode, r.out, r.err};
}

TEST(UsageNoticeEndToEnd, StartAndResumeAnswersCarryTheNotice) {
  if (platform::findExecutable("node").empty()) ZV_SKIP_MISSING("node") << "node not installed";
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  const std::string root = m.addProject();
  const std::string policy = m.dir() + "/policy.json";
  // The log below adds up to 1500 tokens, past both the warning at 500 and the maximum at 1000, so
  // the notice has to name the maximum.
  std::ofstream(policy) << R"({"caps":[{"tool":"claude_code","warn_tokens":500,"max_tokens":1000}],
      "updated_by":"boss@x.io"})";
  // Has to be set before the daemon starts, because the policy file is read once, while the usage
  // area is installed.
  m.addEnv("ZVTEST_ACCOUNT_USAGE_POLICY", policy);
  const std::string logDir = m.dir() + "/home/.claude/projects/p";
  std::filesystem::create_directories(logDir);
  Json rec = Json::object();
  rec["type"] = "assistant";
  rec["sessionId"] = "s1";
  rec["cwd"] = root;
  rec["timestamp"] = formatRFC3339UTC(nowTime() - std::chrono::minutes(1));
  rec["requestId"] = "r1";
  // 1200 input and 300 output tokens make the 1500 that the notice shows as 1.5k.
  rec["message"] = {{"id", "m1"},
                    {"model", "claude-sonnet-4-5"},
                    {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}};
  std::ofstream(logDir + "/s.jsonl") << encodeJSON(rec) << "\n";

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  daemontest::CurlAnswer refresh =
      daemontest::curlRequest("POST", base + "/api/usage/refresh", "{}");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  // Shows that the log record was counted before any answer is asked for; without it a missing
  // notice could simply mean that no tokens were known.
  ASSERT_NE(refresh.body.find("\"records\":1"), std::string::npos) << refresh.body;

  const std::string notice =
      "Usage notice: today Claude Code has used 1.5k tokens on this machine, at or past the daily "
      "MAXIMUM of 1.0k set in the organisation's web console.";
  // The start_source field makes this call a session start.
  Json start = Json::object();
  start["root"] = root;
  start["agent"] = "ada";
  start["start_source"] = "startup";
  Called c = callTool(m, "memory_get", start);
  // Exit code 77 means that the client is not installed; it is tested before the check for 0,
  // which would turn the skip into a failure.
  if (c.exit == 77)
    ZV_SKIP_MISSING("the MCP client SDK (tests/npm)") << "the npm MCP client is not installed";
  ASSERT_EQ(c.exit, 0) << c.err;
  // rfind with position 0 matches at the very beginning only, so a notice further down in the
  // answer fails.
  EXPECT_EQ(c.text.rfind(notice, 0), 0u) << c.text;
  EXPECT_NE(c.text.find("\n\n"), std::string::npos);

  // Another agent, with neither start_source nor query: the resume case.
  Json resume = Json::object();
  resume["root"] = root;
  resume["agent"] = "bea";
  Called r = callTool(m, "memory_get", resume);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.text.rfind(notice, 0), 0u) << r.text;

  // The same agent as in the start call, now with a query, which makes it an ordinary search.
  Json query = Json::object();
  query["root"] = root;
  query["agent"] = "ada";
  query["query"] = "helper";
  Called q = callTool(m, "memory_get", query);
  ASSERT_EQ(q.exit, 0) << q.err;
  // Searched for in the whole text, since the notice may not stand anywhere in this answer.
  EXPECT_EQ(q.text.find("Usage notice:"), std::string::npos) << q.text;

  // The account policy is served with today's tokens against its caps.
  daemontest::CurlAnswer own = daemontest::curlGet(base + "/api/usage?days=1");
  ASSERT_EQ(own.status, 200);
  Json j = Json::parse(own.body);
  EXPECT_EQ(j["policy"]["scope"], "account");
  // The number is the plain sum of 1200 and 300, not the rounded form of the notice.
  EXPECT_EQ(j["policy"]["today_tokens"]["claude_code"], 1500);
  EXPECT_EQ(j["policy"]["in_force"]["claude_code"]["max_tokens"], 1000);
}

}  // namespace
}  // namespace zv::entry
