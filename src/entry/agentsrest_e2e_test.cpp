// The Agents REST API with curl and the agent task tools with the npm MCP SDK
// client, against the daemon program on a machine of its own with two
// registered projects. Sessions come from MCP calls that name their host
// session (as the hook scripts make them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "agents/agentsrest.h"
#include "agents/sessions.h"
#include "agents/taskstools.h"
#include "entry/testing/daemonproc.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

class AgentsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    npm = std::string(ZV_SOURCE_DIR) + "/tests/npm";
    if (!fs::exists(npm + "/node_modules/@modelcontextprotocol/sdk"))
      ZV_SKIP_MISSING("the MCP client SDK (tests/npm)")
          << "the MCP SDK is not installed in tests/npm";
    if (platform::findExecutable("node").empty()) ZV_SKIP_MISSING("node") << "no node";
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "no curl";
    p1 = m.dir() + "/proj";
    p2 = m.dir() + "/other";
    for (const std::string& root : {p1, p2}) {
      fs::create_directories(root + "/src");
      std::ofstream(root + "/src/main.go") << "package main\n\nfunc main() {}\n";
    }
    std::ofstream(m.stateDir() + "/zorvane.projects.json")
        << R"({"projects":[{"id":"p1","name":"proj","path":")" << p1
        << R"("},{"id":"p2","name":"other","path":")" << p2 << R"("}]})";
    d = std::make_unique<daemontest::Daemon>(m);
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port();
  }

  // The MCP client with these steps; one answer per step.
  std::vector<nlohmann::json> mcp(const nlohmann::json& steps) {
    platform::ProcessSpec s;
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/tasks_client.mjs", base, npm,
              steps.dump()};
    s.timeout = std::chrono::seconds(60);
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    if (!r.isOk()) return {};
    EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.value().out);
    for (std::string l; std::getline(lines, l);)
      out.push_back(nlohmann::json::parse(l));
    EXPECT_EQ(out.size(), steps.size()) << r.value().out << r.value().err;
    out.resize(steps.size());
    return out;
  }
  // The text of one bare tasks_get or tasks_report call.
  std::string tool(const std::string& name, nlohmann::json args) {
    auto got = mcp(
        nlohmann::json::array({{{"name", name}, {"arguments", std::move(args)}, {"bare", true}}}));
    return got.empty() ? "" : got[0].value("text", "");
  }
  daemontest::CurlAnswer api(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    return curlRequest(method, base + "/api/agents" + path, body);
  }
  static nlohmann::json json(const daemontest::CurlAnswer& a) {
    return nlohmann::json::parse(a.body, nullptr, false);
  }

  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string npm, p1, p2, base;
};

TEST_F(AgentsDaemon, RestAndTaskTools) {
  // Listed in the full profile only; an empty project.
  auto lists = mcp(nlohmann::json::array({{{"list", "core"}}, {{"list", "full"}}}));
  auto has = [](const nlohmann::json& tools, const std::string& name) {
    return std::find(tools.begin(), tools.end(), name) != tools.end();
  };
  EXPECT_FALSE(has(lists[0]["tools"], "tasks_get"));
  EXPECT_FALSE(has(lists[0]["tools"], "tasks_report"));
  EXPECT_TRUE(has(lists[1]["tools"], "tasks_get"));
  EXPECT_TRUE(has(lists[1]["tools"], "tasks_report"));
  EXPECT_EQ(tool("tasks_get", {{"root", p1}}),
            "No agent session or task recorded yet for this project (they appear when an agent "
            "with the Zorvane hooks works here).");

  // Three host sessions of p1, each with its task, from calls that name them.
  std::vector<std::string> codes;
  for (const char* host : {"host-a", "host-b", "host-c"}) {
    tool("tasks_get", {{"root", p1}, {"zv_session", host}, {"zv_agent", "claude-code"}});
    codes.push_back(agents::agentSessionCode("claude-code", host));
  }
  auto sessions = api("GET", "/sessions?project=p1");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  nlohmann::json sj = json(sessions);
  ASSERT_EQ(sj["sessions"].size(), 3u) << sessions.body;
  for (const auto& s : sj["sessions"])
    EXPECT_EQ(s["status"], "active") << s;
  EXPECT_EQ(api("GET", "/sessions?all=yes").status, 404);
  EXPECT_EQ(json(api("GET", "/sessions?all=true"))["sessions"].size(), 3u);

  // Creation: an unknown project beside a valid root, the three refusals, a
  // task of p2.
  const std::string user = R"("started_by":"user","description":"tidy the parser")";
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"project":"p9","root":")" + p1 + "\"," + user + "}", 404, "unknown project"},
      {R"({"project":"p1","started_by":"bot","description":"x"})", 400,
       "started_by must be user, coordinator or mcp-agent"},
      {R"({"project":"p1","started_by":"user"})", 400, "description is required"},
      {R"({"project":"p1","provider_session":"a b",)" + user + "}", 400,
       "provider_session is not a valid id"},
      {R"({"project":"p1",)", 400, "invalid JSON"},
  };
  for (const Bad& b : bad) {
    auto a = api("POST", "/tasks", b.body);
    EXPECT_EQ(a.status, b.status) << b.body;
    EXPECT_EQ(json(a).value("error", ""), b.error) << b.body;
  }
  auto made = api("POST", "/tasks", R"({"project":"p2",)" + user + "}");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agentic = json(made)["task"]["id"];

  // Tasks: running only, by code and by id without "t-"; never "files".
  auto tasks = api("GET", "/tasks?project=p1");
  ASSERT_EQ(tasks.status, 200);
  EXPECT_EQ(json(tasks)["tasks"].size(), 3u);
  EXPECT_EQ(tasks.body.find("\"files\""), std::string::npos);
  auto byCode = api("GET", "/tasks/" + codes[0]);
  ASSERT_EQ(byCode.status, 200) << byCode.body;
  EXPECT_EQ(json(byCode)["task"]["id"], "t-" + codes[0]);
  EXPECT_EQ(json(byCode)["session"]["id"], codes[0]);
  EXPECT_TRUE(json(byCode)["turns"].is_null());
  auto bare = api("GET", "/tasks/" + agentic.substr(2));
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(json(bare)["task"]["root"], p2);

  // Finish: "running" refused, {} finishes as done; the other two stopped.
  auto refused = api("POST", "/tasks/" + codes[0] + "/finish", R"({"status":"running"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"], "status must be done, stopped or error");
  auto done = api("POST", "/tasks/" + codes[0] + "/finish", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json(done), nlohmann::json::parse(R"({"ok": true, "report": null, "note": ")" +
                                              std::string(agents::kFinishNote) + "\"}"));
  EXPECT_EQ(json(api("GET", "/tasks/t-" + codes[0]))["task"]["status"], "done");
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(api("POST", "/tasks/t-" + codes[i] + "/finish", R"({"status":"stopped"})").status,
              200);
  auto all = api("GET", "/tasks?project=p1&status=all");
  EXPECT_EQ(json(all)["tasks"].size(), 3u);
  EXPECT_EQ(all.body.find("\"files\""), std::string::npos);

  // The routes whose owners come later, and the rest.
  struct Row {
    std::string method, path;
    int status;
    std::string error;
  } rows[] = {
      {"GET", "/reports?project=p1", 501, "not implemented yet: GET /api/agents/reports"},
      {"GET", "/tasks/" + codes[0] + "/report", 501,
       "not implemented yet: GET /api/agents/tasks/{id}/report"},
      {"DELETE", "/sessions/" + codes[0], 501,
       "not implemented yet: DELETE /api/agents/sessions/{code}"},
      {"GET", "/tasks/t-none", 404, "unknown task"},
      {"GET", "/nothing", 404, "unknown agents endpoint"},
  };
  for (const Row& r : rows) {
    auto a = api(r.method, r.path);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << ": " << a.body;
    EXPECT_TRUE(json(a).value("error", "").starts_with(r.error)) << a.body;
  }

  // The tools over the same registry.
  EXPECT_EQ(tool("tasks_get", {{"root", p1}}),
            "No running task (3 recorded: status=all lists them).");
  EXPECT_EQ(tool("tasks_get", {{"root", p1}, {"status", "ALL"}}),
            "No running task (3 recorded: status=all lists them).");
  std::string listed = tool("tasks_get", {{"root", p1}, {"status", "all"}, {"format", "json"}});
  ordered_json lj = ordered_json::parse(listed, nullptr, false);
  ASSERT_TRUE(lj.is_object()) << listed;
  std::vector<std::string> keys;
  for (const auto& [k, v] : lj.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "tasks", "total"}));
  EXPECT_EQ(lj["total"], 3);
  EXPECT_EQ(lj["running"], 0);
  EXPECT_EQ(listed.find("\"files\""), std::string::npos);
  std::string one = tool("tasks_get", {{"root", p1}, {"id", codes[1]}, {"format", "json"}});
  ordered_json oj = ordered_json::parse(one, nullptr, false);
  ASSERT_TRUE(oj.is_object()) << one;
  keys.clear();
  for (const auto& [k, v] : oj.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "task"}));
  EXPECT_EQ(oj["task"].begin().key(), "id");
  EXPECT_EQ(oj["task"]["status"], "stopped");
  EXPECT_TRUE(one.starts_with("{\n \"session\": {\n  \"id\": ")) << one;
  EXPECT_TRUE(
      tool("tasks_get", {{"root", p1}, {"id", codes[2]}}).starts_with("t-" + codes[2] + " | "));
  // The task of p2 by its id from p1 with all; the session reports.
  EXPECT_TRUE(tool("tasks_get", {{"root", p1}, {"id", agentic}, {"all", true}})
                  .starts_with(agentic + " | "));
  auto reported = mcp(nlohmann::json::array(
      {{{"name", "tasks_report"}, {"arguments", {{"root", p1}, {"id", codes[0]}}}},
       {{"name", "tasks_report"}, {"arguments", {{"root", p1}}}}}));
  const std::string head = "# Session report (measured by Zorvane)\n";
  const std::string named = reported[0]["text"].get<std::string>();
  EXPECT_TRUE(named.starts_with(head)) << named;
  EXPECT_NE(named.find("| Session | " + codes[0] + " |"), std::string::npos) << named;
  // With no id the caller's own (connection) session is reported.
  const std::string own = reported[1]["text"].get<std::string>();
  EXPECT_TRUE(own.starts_with(head)) << own;
  EXPECT_NE(own.find("| Session | ag-"), std::string::npos) << own;
}

}  // namespace
}  // namespace zv::entry
