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

// gtest builds a new object of this class for each test, so each test has its own machine, project
// folders and daemon, and no session or task carries over from one test to the next.
class AgentsDaemon : public ::testing::Test {
 protected:
  // The SDK, node and curl are looked for before any folder is made or the daemon is started.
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
    // The projects are registered by writing this file before the daemon starts; no test registers
    // them by a call. The temporary stream is closed at the end of the statement, so the text is
    // on disk by then.
    std::ofstream(m.stateDir() + "/zorvane.projects.json")
        << R"({"projects":[{"id":"p1","name":"proj","path":")" << p1
        << R"("},{"id":"p2","name":"other","path":")" << p2 << R"("}]})";
    d = std::make_unique<daemontest::Daemon>(m);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // daemon that is not ready.
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port();
  }

  // The MCP client with these steps; one answer per step.
  std::vector<nlohmann::json> mcp(const nlohmann::json& steps) {
    platform::ProcessSpec s;
    // One run of the script takes all steps as a single JSON argument and prints one JSON text per
    // line, in the order of the steps.
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/tasks_client.mjs", base, npm,
              steps.dump()};
    s.timeout = std::chrono::seconds(60);
    auto r = platform::runProcess(s);
    // ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE followed by
    // an explicit return of an empty list.
    EXPECT_TRUE(r.isOk()) << r.message();
    if (!r.isOk()) return {};
    EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.value().out);
    for (std::string l; std::getline(lines, l);)
      out.push_back(nlohmann::json::parse(l));
    EXPECT_EQ(out.size(), steps.size()) << r.value().out << r.value().err;
    // Missing answers become null entries and surplus ones are dropped, so an index by step stays
    // in range even after the count check above has failed.
    out.resize(steps.size());
    return out;
  }
  // The text of one bare tasks_get or tasks_report call.
  std::string tool(const std::string& name, nlohmann::json args) {
    // json::array makes the outer list an array, also with a single step in it; the inner lists of
    // name and value pairs become objects.
    auto got = mcp(
        nlohmann::json::array({{{"name", name}, {"arguments", std::move(args)}, {"bare", true}}}));
    // A run that could not be made gives an empty list, which must not be indexed; it reads as an
    // empty text here.
    return got.empty() ? "" : got[0].value("text", "");
  }
  daemontest::CurlAnswer api(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    // Paths are given relative to /api/agents, with their query already attached:
    // "/tasks?project=p1" asks for /api/agents/tasks?project=p1.
    return curlRequest(method, base + "/api/agents" + path, body);
  }
  static nlohmann::json json(const daemontest::CurlAnswer& a) {
    // With exceptions off, a body that is not JSON gives a discarded value and the parse itself
    // does not throw.
    return nlohmann::json::parse(a.body, nullptr, false);
  }

  // The daemon is built on m, so d is declared after it: members are destroyed in reverse order,
  // and the daemon goes before its machine.
  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string npm, p1, p2, base;
};

// The checks walk one registry through its states and depend on their order: p1 empty, then three
// sessions with a task each, then a further task in p2, then the three tasks of p1 finished. A
// step added in between changes counts that later lines rely on, such as the text "3 recorded".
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
  // This has to run before a host session is named. The call itself must leave no session behind
  // either, since exactly 3 are counted further down.
  EXPECT_EQ(tool("tasks_get", {{"root", p1}}),
            "No agent session or task recorded yet for this project (they appear when an agent "
            "with the Zorvane hooks works here).");

  // Three host sessions of p1, each with its task, from calls that name them.
  std::vector<std::string> codes;
  for (const char* host : {"host-a", "host-b", "host-c"}) {
    tool("tasks_get", {{"root", p1}, {"zv_session", host}, {"zv_agent", "claude-code"}});
    // The code is computed here and not read from an answer, so the later requests by code also
    // show that the daemon derives the same code from the same agent type and host session.
    codes.push_back(agents::agentSessionCode("claude-code", host));
  }
  auto sessions = api("GET", "/sessions?project=p1");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  nlohmann::json sj = json(sessions);
  ASSERT_EQ(sj["sessions"].size(), 3u) << sessions.body;
  for (const auto& s : sj["sessions"])
    EXPECT_EQ(s["status"], "active") << s;
  // "yes" is not taken as a request for all projects, and with no project named the answer is 404.
  // "true" is taken, and still gives 3 because p2 has no session.
  EXPECT_EQ(api("GET", "/sessions?all=yes").status, 404);
  EXPECT_EQ(json(api("GET", "/sessions?all=true"))["sessions"].size(), 3u);

  // Creation: an unknown project beside a valid root, the three refusals, a
  // task of p2.
  const std::string user = R"("started_by":"user","description":"tidy the parser")";
  // The text in user is a run of members without braces, placed before the closing brace so that a
  // row has a single fault. The row with provider_session "a b", for instance, has all that is
  // required and fails on the blank alone.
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
  // The error is compared as a whole text, so rewording a message in the daemon means changing its
  // row.
  for (const Bad& b : bad) {
    auto a = api("POST", "/tasks", b.body);
    EXPECT_EQ(a.status, b.status) << b.body;
    EXPECT_EQ(json(a).value("error", ""), b.error) << b.body;
  }
  auto made = api("POST", "/tasks", R"({"project":"p2",)" + user + "}");
  ASSERT_EQ(made.status, 200) << made.body;
  // This id keeps its "t-"; the lookup without the prefix and the one from the other project below
  // both start from it.
  const std::string agentic = json(made)["task"]["id"];

  // Tasks: running only, by code and by id without "t-"; never "files".
  auto tasks = api("GET", "/tasks?project=p1");
  ASSERT_EQ(tasks.status, 200);
  // Still 3: the refused creations left no task in p1, and the task of p2 is not counted.
  EXPECT_EQ(json(tasks)["tasks"].size(), 3u);
  // The raw text is searched, so the name is found at whatever depth it occurs.
  EXPECT_EQ(tasks.body.find("\"files\""), std::string::npos);
  auto byCode = api("GET", "/tasks/" + codes[0]);
  ASSERT_EQ(byCode.status, 200) << byCode.body;
  // The task of a host session has the session's code behind "t-", so the code alone leads to both
  // the task and its session.
  EXPECT_EQ(json(byCode)["task"]["id"], "t-" + codes[0]);
  EXPECT_EQ(json(byCode)["session"]["id"], codes[0]);
  // Indexing a JSON object that is not const adds a missing name as null, so this holds for an
  // absent "turns" as well as for a null one.
  EXPECT_TRUE(json(byCode)["turns"].is_null());
  // substr(2) drops the "t-". The request names no project, yet the task of p2 is found, as its
  // root shows.
  auto bare = api("GET", "/tasks/" + agentic.substr(2));
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(json(bare)["task"]["root"], p2);

  // Finish: "running" refused, {} finishes as done; the other two stopped.
  auto refused = api("POST", "/tasks/" + codes[0] + "/finish", R"({"status":"running"})");
  // The refusal is tried while the task is still running, so the 400 comes from the status value
  // and not from a task already finished.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"], "status must be done, stopped or error");
  auto done = api("POST", "/tasks/" + codes[0] + "/finish", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  // The final usage report: no turns, so no cost known and no times.
  nlohmann::json fin = json(done);
  EXPECT_EQ(fin["ok"], true);
  EXPECT_FALSE(fin.contains("note")) << done.body;
  EXPECT_EQ(fin["report"]["task_id"], "t-" + codes[0]);
  EXPECT_EQ(fin["report"]["status"], "done");
  EXPECT_EQ(fin["report"]["turns"], 0);
  EXPECT_EQ(fin["report"]["cost_known"], false);
  // Without a turn the time is still present, as a text in the year 1, so a reader has to take
  // that value as "no time" and must not expect null.
  EXPECT_EQ(fin["report"]["first_turn"], "0001-01-01T00:00:00Z");
  // Read back with a request of its own, which shows that the status was stored and not merely
  // repeated in the finish answer.
  EXPECT_EQ(json(api("GET", "/tasks/t-" + codes[0]))["task"]["status"], "done");
  // Starts at 1 because codes[0] is already done. After the loop no task of p1 is running, which
  // the "No running task" texts below depend on.
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(api("POST", "/tasks/t-" + codes[i] + "/finish", R"({"status":"stopped"})").status,
              200);
  // The list without a status holds running tasks only and would be empty by now; status=all
  // brings back the 3 finished ones.
  auto all = api("GET", "/tasks?project=p1&status=all");
  EXPECT_EQ(json(all)["tasks"].size(), 3u);
  EXPECT_EQ(all.body.find("\"files\""), std::string::npos);

  // The reports of the project's three tasks; the one of p2 apart.
  auto reports = api("GET", "/reports?project=p1");
  ASSERT_EQ(reports.status, 200) << reports.body;
  EXPECT_EQ(json(reports)["reports"].size(), 3u);

  // The session deletion asks for its project first; the rest.
  struct Row {
    std::string method, path;
    int status;
    std::string error;
  } rows[] = {
      {"DELETE", "/sessions/" + codes[0], 400, "project is required"},
      {"GET", "/tasks/t-none", 404, "unknown task"},
      {"GET", "/nothing", 404, "unknown agents endpoint"},
  };
  for (const Row& r : rows) {
    auto a = api(r.method, r.path);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << ": " << a.body;
    // Only the beginning is compared, so a message may go on after these words.
    EXPECT_TRUE(json(a).value("error", "").starts_with(r.error)) << a.body;
  }

  // The tools over the same registry.
  EXPECT_EQ(tool("tasks_get", {{"root", p1}}),
            "No running task (3 recorded: status=all lists them).");
  // The status word is case-sensitive: "ALL" is not refused but answered like a call without a
  // status.
  EXPECT_EQ(tool("tasks_get", {{"root", p1}, {"status", "ALL"}}),
            "No running task (3 recorded: status=all lists them).");
  std::string listed = tool("tasks_get", {{"root", p1}, {"status", "all"}, {"format", "json"}});
  // ordered_json keeps the members in the order of the text. The plain json type sorts them by
  // name and would hide a changed order.
  ordered_json lj = ordered_json::parse(listed, nullptr, false);
  ASSERT_TRUE(lj.is_object()) << listed;
  std::vector<std::string> keys;
  for (const auto& [k, v] : lj.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "tasks", "total"}));
  EXPECT_EQ(lj["total"], 3);
  EXPECT_EQ(lj["running"], 0);
  EXPECT_EQ(listed.find("\"files\""), std::string::npos);
  // The tool takes the session code without "t-" as well. Task 1 was finished as stopped, which
  // the status below repeats.
  std::string one = tool("tasks_get", {{"root", p1}, {"id", codes[1]}, {"format", "json"}});
  ordered_json oj = ordered_json::parse(one, nullptr, false);
  ASSERT_TRUE(oj.is_object()) << one;
  keys.clear();
  for (const auto& [k, v] : oj.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "task"}));
  EXPECT_EQ(oj["task"].begin().key(), "id");
  EXPECT_EQ(oj["task"]["status"], "stopped");
  // Checked on the raw text, since parsing loses the layout: one blank of indent per level.
  EXPECT_TRUE(one.starts_with("{\n \"session\": {\n  \"id\": ")) << one;
  EXPECT_TRUE(
      tool("tasks_get", {{"root", p1}, {"id", codes[2]}}).starts_with("t-" + codes[2] + " | "));
  // The task of p2 by its id from p1 with all; the session reports.
  EXPECT_TRUE(tool("tasks_get", {{"root", p1}, {"id", agentic}, {"all", true}})
                  .starts_with(agentic + " | "));
  // Unlike the calls made through tool(), these steps are not marked bare, and the second one
  // reports a session of the connection itself. They stay behind the checks that count exactly 3
  // sessions and tasks.
  auto reported = mcp(nlohmann::json::array(
      {{{"name", "tasks_report"}, {"arguments", {{"root", p1}, {"id", codes[0]}}}},
       {{"name", "tasks_report"}, {"arguments", {{"root", p1}}}}}));
  const std::string head = "# Session report (measured by Zorvane)\n";
  const std::string named = reported[0]["text"].get<std::string>();
  EXPECT_TRUE(named.starts_with(head)) << named;
  // The blanks and bars around the code tie it to the Session row of the table, so the same code
  // elsewhere in the report does not count.
  EXPECT_NE(named.find("| Session | " + codes[0] + " |"), std::string::npos) << named;
  // The usage report's text follows the session's report.
  EXPECT_NE(named.find("\nUsage report t-" + codes[0] + " - "), std::string::npos) << named;
  // With no id the caller's own (connection) session is reported.
  const std::string own = reported[1]["text"].get<std::string>();
  EXPECT_TRUE(own.starts_with(head)) << own;
  EXPECT_NE(own.find("| Session | ag-"), std::string::npos) << own;
}

// A session whose host transcript is the Claude Code fixture: its report
// through curl (JSON, then the CSV download), the project's list, the MCP
// tool through the npm SDK client, and the finish answering the report.
TEST_F(AgentsDaemon, UsageReportsFromATranscript) {
  // The fixture is copied into the machine's own folder, so nothing done to the transcript during
  // the run can change the files of the source tree.
  const std::string dir = m.dir() + "/transcripts";
  fs::copy(std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/claude-code", dir,
           fs::copy_options::recursive);
  // The start event is what ties the session to its transcript; the report requests below name
  // only the code or the task id.
  const std::string started = tool(
      "session_hook",
      {{"root", p1},
       {"event", "start"},
       {"agent_type", "claude-code"},
       {"hook", {{"session_id", "host-usage"}, {"transcript_path", dir + "/conversation.jsonl"}}}});
  const std::string code = agents::agentSessionCode("claude-code", "host-usage");
  // Fatal, because the paths below are built from this code and would all miss if the daemon had
  // chosen another one.
  ASSERT_NE(started.find(code), std::string::npos) << started;
  const std::string task = "t-" + code;

  auto rep = api("GET", "/tasks/" + code + "/report");
  ASSERT_EQ(rep.status, 200) << rep.body;
  ordered_json r = ordered_json::parse(rep.body, nullptr, false)["report"];
  ASSERT_TRUE(r.is_object()) << rep.body;
  EXPECT_EQ(r.begin().key(), "version");
  EXPECT_EQ(r["task_id"], task);
  EXPECT_EQ(r["session_id"], code);
  // Lower bounds instead of exact figures: the fixture must give more than 3 turns, some output
  // and a cost above zero.
  EXPECT_GT(r["turns"].get<int>(), 3);
  EXPECT_GT(r["tokens"]["output"].get<int64_t>(), 0);
  EXPECT_GT(r["cost_usd"].get<double>(), 0);
  // One restart or one invalidation is enough, so the two lists are added up.
  EXPECT_GE(r["restarts"].size() + r["invalidations"].size(), 1u) << r;
  // The size is asserted first because the next line reads element 0.
  ASSERT_EQ(r["children"].size(), 1u) << r;
  EXPECT_EQ(r["children"][0]["id"], "agent-abc");
  // The note is compared whole and contains the day the price table was checked, so an update of
  // the table has to be followed here.
  EXPECT_EQ(r["cost_note"],
            "estimate at list price (usage table, checked 2026-09-28); with a subscription it is "
            "volume, not money");

  auto csv = api("GET", "/tasks/" + code + "/report?format=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_NE(csv.headers.find("Content-Type: text/csv; charset=utf-8"), std::string::npos)
      << csv.headers;
  EXPECT_NE(csv.headers.find("Content-Disposition: attachment; filename=\"" + task + ".csv\""),
            std::string::npos)
      << csv.headers;
  EXPECT_TRUE(csv.body.starts_with("id,agent,models,first_turn,duration_min,turns,input,"))
      << csv.body;
  // Two line breaks mean the header and one row for the task, both ended; the child agent gets no
  // row of its own.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2) << csv.body;

  // The project's list is made from stored reports, so the single report requested above has to
  // come first: it measures the task and stores the result.
  auto list = api("GET", "/reports?project=p1&format=csv");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.headers.find("filename=\"zorvane-usage-reports.csv\""), std::string::npos);
  // The line break before the id and the comma after it pin it to the first column of a row.
  EXPECT_NE(list.body.find("\n" + task + ","), std::string::npos) << list.body;
  auto listed = api("GET", "/reports?project=p1");
  // Exactly one report is expected here, so this comes before the MCP calls below, which add a
  // task of their own connection.
  ASSERT_EQ(json(listed)["reports"].size(), 1u) << listed.body;
  EXPECT_EQ(json(listed)["reports"][0]["task_id"], task);

  // The tool in its three forms through the MCP SDK client.
  auto got = mcp(nlohmann::json::array(
      {{{"name", "tasks_report"}, {"arguments", {{"root", p1}, {"id", code}}}},
       {{"name", "tasks_report"}, {"arguments", {{"root", p1}, {"id", task}, {"format", "csv"}}}},
       {{"name", "tasks_report"},
        {"arguments", {{"root", p1}, {"id", task}, {"format", "json"}}}}}));
  const std::string text = got[0].value("text", "");
  EXPECT_NE(text.find("Usage report " + task + " - "), std::string::npos) << text;
  EXPECT_NE(text.find("\nchildren: 1, "), std::string::npos) << text;
  EXPECT_TRUE(got[1].value("text", "").starts_with("id,agent,")) << got[1];
  EXPECT_TRUE(got[2].value("text", "").starts_with("{\n \"version\": 1,")) << got[2];

  // The command-line words reach the same routes.
  auto word = m.runSync({"agents", "report", code, "--format=csv"});
  EXPECT_EQ(word.exitCode, 0) << word.err;
  EXPECT_TRUE(word.out.starts_with("id,agent,models,")) << word.out;
  EXPECT_NE(word.out.find("\n" + task + ","), std::string::npos) << word.out;
  auto words = m.runSync({"agents", "reports", "p1"});
  EXPECT_EQ(words.exitCode, 0) << words.err;
  nlohmann::json wj = nlohmann::json::parse(words.out, nullptr, false);
  ASSERT_TRUE(wj.is_object()) << words.out;
  // The MCP client's own connection has a task by now too.
  ASSERT_TRUE(wj["reports"].is_array()) << words.out;
  // Searches for the task instead of counting or taking element 0, because the list may hold the
  // connection's task too and its order is not fixed here.
  EXPECT_TRUE(std::any_of(wj["reports"].begin(), wj["reports"].end(), [&](const nlohmann::json& r) {
    return r["task_id"] == task;
  })) << words.out;
  // A report without an id is refused before anything is sent, so the exit code 1 comes from the
  // usage text.
  EXPECT_EQ(m.runSync({"agents", "report"}).exitCode, 1);

  auto done = api("POST", "/tasks/" + task + "/finish", R"({"status":"stopped"})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json(done)["report"]["status"], "stopped");
  // The transcript has not grown since the first report, so measuring it again at the finish must
  // give the same number of turns.
  EXPECT_EQ(json(done)["report"]["turns"], r["turns"]);
}

}  // namespace
}  // namespace zv::entry
