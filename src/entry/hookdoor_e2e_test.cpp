// The hook doors against the daemon program on a machine of its own: the
// host fixtures posted to POST /hook by the posting script (as the installed
// tracking script does) and sent to the hidden session_hook tool through the
// npm MCP SDK client, one whole captured conversation replayed in order, and
// the door's replies that only the real server gives (a body over the limit,
// a caller from another address).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agents/hookstatus.h"
#include "agents/sessions.h"
#include "base/testing/state_env.h"
#include "entry/testing/daemonproc.h"
#include "entry/wiring.h"
#include "mcp/pipeline.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/hooks";
const std::string kFixtureRoot = "/home/dev/proj";

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HookDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    npm = std::string(ZV_SOURCE_DIR) + "/tests/npm";
    if (!fs::exists(npm + "/node_modules/@modelcontextprotocol/sdk"))
      ZV_SKIP_MISSING("the MCP client SDK (tests/npm)")
          << "the MCP SDK is not installed in tests/npm";
    for (const char* tool : {"node", "curl", "mdb_dump", "bash"})
      if (platform::findExecutable(tool).empty()) ZV_SKIP_MISSING(tool) << "no " << tool;
    root = m.dir() + "/proj";
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/main.go")
        << "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(greet(\"dev\"))\n}\n";
    std::ofstream util(root + "/src/util.go");
    for (int i = 1; i <= 30; ++i)
      util << "// line " << i << "\n";
    util.close();
    m.registerRoot(root);
    d = std::make_unique<daemontest::Daemon>(m);
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port();
    ASSERT_TRUE(daemontest::pollUntil([&] { return fs::exists(root + "/.zorvane"); }, 30s));
  }

  struct Posted {
    std::string status, reply, hint;
  };
  // One fixture through the posting script.
  Posted post(const std::string& event, const std::string& agentType, const std::string& file) {
    platform::ProcessSpec s;
    s.argv = {"bash", kFixtures + "/post-hook.sh", base, root, event, agentType, file};
    s.timeout = 30s;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    Posted p;
    if (!r.isOk()) return p;
    std::istringstream lines(r.value().out);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("status=", 0) == 0) p.status = l.substr(7);
      if (l.rfind("reply=", 0) == 0) p.reply = l.substr(6);
      if (l.rfind("hint=", 0) == 0) p.hint = l.substr(5);
    }
    EXPECT_EQ(p.status, "200") << file << " " << r.value().out << r.value().err;
    return p;
  }
  // One session event through the MCP SDK client.
  std::string mcpEvent(const std::string& event, const std::string& agentType,
                       const std::string& file) {
    std::string text = readText(file);
    for (size_t at; (at = text.find(kFixtureRoot)) != std::string::npos;)
      text.replace(at, kFixtureRoot.size(), root);
    json steps = json::array({{{"name", "session_hook"},
                               {"arguments",
                                {{"root", root},
                                 {"event", event},
                                 {"agent_type", agentType},
                                 {"hook", json::parse(text)}}}}});
    platform::ProcessSpec s;
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/tasks_client.mjs", base, npm,
              steps.dump()};
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    if (!r.isOk()) return "";
    EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
    std::string line = r.value().out.substr(0, r.value().out.find('\n'));
    json got = json::parse(line, nullptr, false);
    EXPECT_TRUE(got.is_object()) << r.value().out << r.value().err;
    return got.is_object() ? got.value("text", got.value("error", "")) : "";
  }
  // Keys and values of one bucket of the project's sessions database.
  std::vector<std::pair<std::string, std::string>> bucket(const std::string& name) {
    return daemontest::mdbBucket(root + "/.zorvane/sessions.db", name);
  }

  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string npm, root, base;
};

TEST_F(HookDoors, AWholeConversationReplayed) {
  const std::string code =
      agents::agentSessionCode("claude-code", "5d1c0c3e-8f1a-4b5e-9a2b-0c7d3e4f5a6b");
  const std::string task = "t-" + code;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kFixtures + "/claude-code/conversation"))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 11u);
  std::vector<std::string> answers;
  for (const fs::path& f : files) {
    std::string name = f.filename().string();  // NN.<event>.json
    std::string event = name.substr(3, name.size() - 3 - 5);
    if (event == "pre" || event == "post" || event == "post-fail")
      answers.push_back(post(event, "claude-code", f.string()).reply);
    else
      answers.push_back(mcpEvent(event, "claude-code", f.string()));
  }
  ASSERT_EQ(answers.size(), 11u);
  EXPECT_EQ(answers[0], "ok " + code + " " + task);
  EXPECT_EQ(answers[1], "ok " + code);
  EXPECT_EQ(answers[2], "ok read " + code);
  EXPECT_EQ(answers[3], "ok traced " + code);
  EXPECT_EQ(answers[4], "ok " + code);
  EXPECT_EQ(answers[5], "ok traced " + code);
  EXPECT_EQ(answers[6], "ok read " + code);
  ASSERT_EQ(answers[7].rfind("ok traced ", 0), 0u) << answers[7];
  const std::string child = answers[7].substr(10);
  EXPECT_NE(child, code);
  EXPECT_EQ(answers[8], "ok " + code);
  EXPECT_EQ(answers[9], "ok " + code);
  EXPECT_TRUE(std::regex_match(answers[10], std::regex("ok report " + task + " [0-9]+ turns")))
      << answers[10];

  // One session with its child, both ended; one task, finished.
  auto sessions = curlRequest("GET", base + "/api/agents/sessions?project=p1");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  json sj = json::parse(sessions.body);
  ASSERT_EQ(sj["sessions"].size(), 2u) << sessions.body;
  for (const json& s : sj["sessions"]) {
    EXPECT_EQ(s["status"], "ended") << s;
    if (s["id"] == child) {
      EXPECT_EQ(s["parent"], code);
      EXPECT_EQ(s["end_reason"], "subagent-stop");
    } else {
      EXPECT_EQ(s["id"], code);
      EXPECT_EQ(s["end_reason"], "logout");
    }
  }
  auto tasks = bucket("agent_tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, task);
  EXPECT_NE(tasks[0].second.find("\"status\":\"done\""), std::string::npos) << tasks[0].second;
  // The sub-agent's read under its own thread.
  auto reads = bucket("agent_reads");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_NE(reads[0].second.find("\"path\":\"src/main.go\""), std::string::npos) << reads[0].second;
  EXPECT_NE(reads[1].second.find("\"th\":\"agent-a3f9c2e1\""), std::string::npos)
      << reads[1].second;
  // The trace rows in order, once the buffer is written.
  std::vector<std::pair<std::string, std::string>> rows;
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        rows = bucket("trace");
        return rows.size() >= 3;
      },
      20s));
  ASSERT_EQ(rows.size(), 3u);
  const char* tools[] = {"Read", "Edit", "Read"};
  for (size_t i = 0; i < 3; ++i) {
    json row = json::parse(rows[i].second);
    EXPECT_EQ(row.value("tool", ""), tools[i]) << rows[i].second;
  }
  EXPECT_NE(rows[2].second.find(child), std::string::npos) << rows[2].second;
}

TEST_F(HookDoors, EveryHostsFixturesAndTheServersOwnReplies) {
  // The tool is callable but listed in no profile.
  {
    platform::ProcessSpec s;
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/tasks_client.mjs", base, npm,
              R"([{"list":"core"},{"list":"full"}])"};
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk());
    std::istringstream lines(r.value().out);
    int lists = 0;
    for (std::string l; std::getline(lines, l); ++lists) {
      json tools = json::parse(l)["tools"];
      EXPECT_FALSE(tools.empty());
      EXPECT_EQ(std::find(tools.begin(), tools.end(), "session_hook"), tools.end()) << l;
    }
    EXPECT_EQ(lists, 2) << r.value().out << r.value().err;
  }
  struct Case {
    std::string host, event, file, want;  // want: the reply's beginning
  } cases[] = {
      {"gemini", "start", "gemini/session-start.json", "ok gm-"},
      {"gemini", "prompt", "gemini/before-agent.json", "ok gm-"},
      {"gemini", "pre", "gemini/before-tool-read-file.json", "ok read gm-"},
      {"gemini", "post", "gemini/after-tool-read-file.json", "ok traced gm-"},
      {"gemini", "pre", "gemini/before-tool-read-many-files.json", "ok gm-"},
      {"gemini", "post", "gemini/after-tool-read-many-files.json", "ok traced gm-"},
      {"gemini", "pre", "gemini/before-tool-shell.json", "ok gm-"},
      {"gemini", "stop", "gemini/after-agent.json", "ok gm-"},
      {"codex", "start", "codex/session-start.json", "ok cx-"},
      {"codex", "pre", "codex/pre-shell.json", "ok cx-"},
      {"codex", "post", "codex/post-shell.json", "ok traced cx-"},
      {"codex", "pre", "codex/pre-apply-patch.json", "ok cx-"},
      {"codex", "post", "codex/post-apply-patch.json", "ok traced cx-"},
      {"claude-code", "pre", "claude-code/pre-mcp-code-context.json", "ok announced cc-"},
      {"claude-code", "post", "claude-code/post-mcp-code-context.json", "ok traced cc-"},
      {"claude-code", "post-fail", "claude-code/post-fail-interrupt.json", "ok traced cc-"},
      {"claude-code", "post-fail", "claude-code/post-fail-interrupt.json", "ok duplicate"},
      {"claude-code", "notify", "claude-code/notification.json", "ok cc-"},
      {"claude-code", "end", "claude-code/session-end-clear.json", "ok detached cc-"},
  };
  for (const Case& c : cases) {
    const std::string file = kFixtures + "/" + c.file;
    std::string got = (c.event == "pre" || c.event == "post" || c.event == "post-fail")
                          ? post(c.event, c.host, file).reply
                          : mcpEvent(c.event, c.host, file);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.file << ": " << got;
  }

  // The server's own: a wrong method, a body over the limit, another address.
  auto get = curlRequest("GET", base + "/hook");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(json::parse(get.body, nullptr, false).value("error", ""), "POST the hook input");
  const std::string big = m.dir() + "/big.json";
  {
    std::ofstream f(big, std::ios::binary);
    f << '{';
    f << std::string((size_t{64} << 20), ' ');
  }
  platform::ProcessSpec s;
  s.argv = {"curl",
            "-s",
            "-m",
            "60",
            "-X",
            "POST",
            "-H",
            "X-Zorvane-Root: " + root,
            "-H",
            "X-Zorvane-Event: post",
            "--data-binary",
            "@" + big,
            "-w",
            "\n%{http_code}",
            base + "/hook"};
  s.timeout = 90s;
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value().out, "skip: input too big\n200");
  s.argv = {"curl",          "-s",        "-m", "10",
            "--interface",   "127.0.0.2", "-X", "POST",
            "--data-binary", "{}",        "-w", "\n%{http_code}",
            base + "/hook"};
  r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk());
  if (r.value().out.empty())
    ZV_SKIP_MISSING("a second loopback address") << "no second loopback address here";
  EXPECT_NE(r.value().out.find("forbidden"), std::string::npos) << r.value().out;
  EXPECT_EQ(r.value().out.substr(r.value().out.rfind('\n') + 1), "403");
}

// The old tool name is answered by whoever owns its text and counted in the
// hooks status.
TEST(HookStatusWiring, CodeMemoryCallsAreCounted) {
  zv::testing::StateEnv env;
  ASSERT_TRUE(wireServices().isOk());
  const SysTime before = nowTime();
  mcp::McpResp r = mcp::callToolAs(Json(1), "code_memory", "{}", nullptr, nullptr, "", {});
  ASSERT_FALSE(r.isError());
  EXPECT_FALSE(mcp::firstText(r).value_or("").empty());
  agents::HooksStatus s = agents::hooksStatusSnapshot(nowTime());
  ASSERT_TRUE(s.oldPluginSeen);
  EXPECT_GE(*s.oldPluginSeen, before);
  EXPECT_NE(agents::hooksStatusLine(s).find("the old account plugin 3.5.1 is loaded"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::entry
