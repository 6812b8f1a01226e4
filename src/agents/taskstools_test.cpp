/*
 * Checks the wording and numbers of the two tools' answers, then their registration in the MCP
 * tool table. The fixture registers two projects: hostTask fills root_ with sessions and their
 * tasks, and other_ stays out of view until a call with "all" loads it. Most tests call the tool
 * functions directly with now_, so idle times and cache minutes come out exact. The last test also
 * goes through the tool table, which it has to put back as it was.
 */
#include "agents/taskstools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "agents/ingestusage.h"
#include "agents/sessionhook.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/settings.h"
#include "mcp/testing/tooltable.h"
#include "mcp/tooltable.h"
#include "projects/registry.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class TasksTools : public testing::AgentsTest {
 protected:
  // The base set-up has to come first, since env_ and root_ are used right after it. The update
  // ignores the list it is given and returns a new one, so exactly these two projects are
  // registered.
  void SetUp() override {
    testing::AgentsTest::SetUp();
    other_ = env_.makeRoot("other");
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root_, false}, {"p2", "p2", other_, false}};
    });
  }
  // A host session seen at `seen` with its task.
  AgentTask hostTask(const std::string& host, SysTime seen) {
    auto s = agentSessionEnsure(root_, sdb_, "claude-code", host, "hook", seen);
    EXPECT_TRUE(s);
    // The model is set on the registered session; s is not refreshed. A task that has no model of
    // its own still shows it, because agentTaskLine falls back to the session's.
    agentSessionUpdate(sdb_, s->ID, [](AgentSession& x) { x.Model = "claude-opus-4"; });
    return agentTaskEnsureForSession(root_, sdb_, seen, *s);
  }
  std::string get(const std::string& args) { return tasksGetTool(args, sdb_, root_, now_); }
  std::string other_;
};

TEST_F(TasksTools, ShortFormsOfTokensAndTheCacheShare) {
  // The unit is picked before rounding, so 999999 is still in thousands and shows as 1000.0k, not
  // 1.0M. 1250000 lies exactly between two steps and shows as 1.2M.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},          {999, "999"},      {1000, "1.0k"},         {999999, "1000.0k"},
      {1000000, "1.0M"}, {1250000, "1.2M"}, {999999999, "1000.0M"}, {1000000000, "1.00B"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(usageHumanTokens(n), want) << n;
  // No tokens at all must give 0, not a division by zero.
  EXPECT_EQ(cachePct({}), 0);
  UsageTokens t;
  t.Input = 100;
  t.CacheWrite = 200;
  t.CacheWrite1h = 0;
  t.CacheRead = 700;
  // The share is cache reads over all input: 700 / (100 + 200 + 0 + 700) = 70 %. The second case,
  // 1 / (2 + 1), shows the rounding to one decimal, 33.3.
  EXPECT_DOUBLE_EQ(cachePct(t), 70);
  t.CacheRead = 1;
  t.Input = 2;
  t.CacheWrite = 0;
  EXPECT_DOUBLE_EQ(cachePct(t), 33.3);
}

TEST_F(TasksTools, TaskLines) {
  // 31 minutes is just past the 30-minute window, so the unchanged line says "running/idle".
  AgentTask t = hostTask("h1", now_ - 31min);
  const std::string code = t.SessionID;
  const std::string name = agentSessionGet(code, "", nullptr)->Name;
  // The change is made on a copy of the task, so the cases don't build on each other through it.
  auto line = [&](const std::function<void(AgentTask&)>& change) {
    AgentTask c = t;
    change(c);
    return agentTaskLine(now_, c);
  };
  EXPECT_EQ(line([](AgentTask&) {}),
            t.ID + " | " + name + " " + code +
                " | claude-code claude-opus-4 | running/idle | 0 turns | ctx 0 | 0% cache | - | "
                "$0.0000 est. | 0 restart(s) | 0 checkpoint(s) | 0 read(s)");
  struct Case {
    std::string what;
    std::function<void(AgentTask&)> change;
    std::string part;  // expected somewhere in the line
    std::string absent = "";
  } cases[] = {
      {"seen 29 min ago",
       [&](AgentTask&) {
         // This case changes the registered session, not the copied task, so the session stays
         // active for the cases after it.
         agentSessionUpdate(sdb_, code, [&](AgentSession& s) { s.LastSeen = now_ - 29min; });
       },
       " | running/active | "},
      {"warm", [&](AgentTask& c) { c.LastTurn = now_ - 2min; }, " | warm 3.0 min left | "},
      {"cold", [&](AgentTask& c) { c.LastTurn = now_ - 7min; }, " | cold, idle 7 min | "},
      {"an hour's cache",
       [&](AgentTask& c) {
         // The same 7 idle minutes that are cold with the 5-minute cache leave 60 - 7 = 53 minutes
         // here.
         c.LastTurn = now_ - 7min;
         c.TTL1h = true;
       },
       " | warm 53.0 min left | "},
      {"turns without prices",
       [&](AgentTask& c) {
         // Turns above 0 with CostKnown still false bring out "(partial)". The other figures are
         // 900 / (900 + 100) = 90 % and 123456 / 1000, rounded to 123.5k.
         c.Turns = 4;
         c.LastContext = 123456;
         c.Tokens.CacheRead = 900;
         c.Tokens.Input = 100;
       },
       " | 4 turns | ctx 123.5k | 90% cache | - | $0.0000 est. (partial) | "},
      {"done", [&](AgentTask& c) { c.Status = "done"; }, " | done | ", "running"},
      {"no session", [&](AgentTask& c) { c.SessionID.clear(); }, " | (no session yet) | "},
      {"an agentic task",
       [&](AgentTask& c) {
         c.Kind = "agentic";
         c.StartedBy = "coordinator";
         c.StartedByID = "otter";
         // White space collapses first, so "fix the " takes 8 of the 120 characters and 112 of the
         // 130 x remain before the ellipsis.
         c.Description = "fix\n the   " + std::string(130, 'x');
       },
       " read(s) | started by coordinator otter | work: fix the " + std::string(112, 'x') +
           "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    std::string l = line(c.change);
    EXPECT_NE(l.find(c.part), std::string::npos) << c.what << ": " << l;
    if (!c.absent.empty()) EXPECT_EQ(l.find(c.absent), std::string::npos) << c.what << ": " << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << c.what;
  }
}

TEST_F(TasksTools, ListsAndTheirMessages) {
  EXPECT_EQ(get("{}"),
            "No agent session or task recorded yet for this project (they appear when an agent "
            "with the Zorvane hooks works here).");
  std::vector<std::string> ids;
  for (const char* h : {"a", "b", "c"}) {
    AgentTask t = hostTask(h, now_);
    // A new task starts as running, so it has to be ended here for the messages about no running
    // task to appear.
    agentTaskUpdate(sdb_, t.ID, [](AgentTask& x) { x.Status = "done"; });
    ids.push_back(t.ID);
  }
  EXPECT_EQ(get("{}"), "No running task (3 recorded: status=all lists them).");
  // The status is compared exactly, so "ALL" is not "all" and falls back to running tasks only, as
  // arguments that are not JSON do.
  EXPECT_EQ(get(R"({"status":"ALL"})"), "No running task (3 recorded: status=all lists them).");
  EXPECT_EQ(get("not json"), "No running task (3 recorded: status=all lists them).");
  std::string all = get(R"({"status":"all"})");
  EXPECT_TRUE(
      all.starts_with("Tasks - 0 running of 3 (task | session | agent model | state | "
                      "turns | context | cache | warm/cold | cost | restarts | "
                      "checkpoints | reads)\n"))
      << all;
  for (const std::string& id : ids)
    EXPECT_NE(all.find("\n" + id + " | "), std::string::npos) << all;

  // A running one with reading positions; the json list form.
  AgentTask live = hostTask("d", now_ + 1s);
  // A reading position is stored so that the check for "files" in the JSON answer has something to
  // find if it were not removed.
  agentTaskUpdate(sdb_, live.ID, [](AgentTask& x) { x.Files.push_back({"/t.jsonl", "main"}); });
  std::string text = get("{}");
  EXPECT_TRUE(text.starts_with("Tasks - 1 running of 4 ")) << text;
  EXPECT_NE(text.find("\n" + live.ID + " | "), std::string::npos);
  std::string json = get(R"({"format":"json"})");
  EXPECT_TRUE(json.starts_with(R"({"running":1,"tasks":[{"session":{"id":")")) << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.find("\"files\""), std::string::npos) << json;
  Json j = Json::parse(json);
  // The total counts the three finished tasks too, although the list holds just the running one.
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["tasks"][0]["task"]["id"], live.ID);
}

TEST_F(TasksTools, OneTaskByIdInTextAndJson) {
  AgentTask t = hostTask("h1", now_);
  const std::string code = t.SessionID;
  // Two turns stored for it, one a restart.
  AgentTurn a{"00000000000000aa", "main", now_ - 10min, "claude-opus-4", 3, 40, 1000, 0, 0};
  AgentTurn b{"00000000000000bb",
              "main",
              now_ - 2min,
              "claude-opus-4",
              5,
              60,
              900,
              0,
              0,
              true,
              false,
              "cache expired: pause 8 min > TTL 5m",
              8};
  // The later turn is stored first and an undecodable entry is added below; the answer must still
  // list a before b and leave the bad entry out.
  put(std::string(kAgentTurnsBucket), t.ID + "|main|" + b.Key, encodeJSON(agentTurnToJson(b)));
  put(std::string(kAgentTurnsBucket), t.ID + "|main|" + a.Key, encodeJSON(agentTurnToJson(a)));
  put(std::string(kAgentTurnsBucket), t.ID + "|main|zz", "not json");

  for (const std::string& key : {t.ID, code}) {
    std::string text = get(R"({"id":")" + key + R"("})");
    EXPECT_EQ(text, agentTaskLine(now_, *agentTaskGet(t.ID, "", nullptr)) +
                        "\nlast requests (time thread model: input / cache write 5m+1h / cache "
                        "read / output):\n" +
                        formatLocal(a.TS, "%H:%M:%S") +
                        " main claude-opus-4: 3 / 1000+0 / 0 / 40\n" +
                        formatLocal(b.TS, "%H:%M:%S") +
                        " main claude-opus-4: 5 / 900+0 / 0 / 60 RESTART: cache expired: pause 8 "
                        "min > TTL 5m\n");
  }
  // The blanks around the code are deliberate input: agentResolveID trims them before the lookup.
  std::string json = get(R"({"id":" )" + code + R"( ","format":"json"})");
  EXPECT_TRUE(json.starts_with("{\n \"session\": {\n  \"id\": \"" + code + "\",\n")) << json;
  EXPECT_NE(json.find("\n \"task\": {\n  \"id\": \"" + t.ID + "\",\n  \"kind\": \"session\""),
            std::string::npos)
      << json;
  EXPECT_EQ(get(R"({"id":"cc-00000000"})"), "No task or session cc-00000000 on this project.");
  // The id appears in the message just as it was typed, and an unknown id is answered in plain
  // text before the format is considered.
  EXPECT_EQ(get(R"({"id":"JSON?","format":"JSON"})"), "No task or session JSON? on this project.");
}

TEST_F(TasksTools, AllReachesAnotherProjectAndReportIsNotAvailable) {
  AgentTask t;
  t.ID = "t-20260101-abcdef";
  t.Kind = "agentic";
  t.Root = other_;
  t.Status = "done";
  t.StartedBy = "user";
  // Saving stores the record in other_'s database without making it known to the registry, so the
  // lookup by id below fails until "all" loads that project.
  agentTaskSave(projects::sessionsDBFor(other_), t);
  EXPECT_EQ(get(R"({"id":"t-20260101-abcdef"})"),
            "No task or session t-20260101-abcdef on this project.");
  EXPECT_TRUE(get(R"({"id":"t-20260101-abcdef","all":true})").starts_with(t.ID + " | "));
  EXPECT_EQ(get(R"({"all":true})"), "No running task (1 recorded: status=all lists them).");

  auto report = [&](const std::string& args) { return tasksReportTool(args, sdb_, root_, now_); };
  EXPECT_EQ(report("{}"), "Which task? Pass id (a task id or session code); tasks_get lists them.");
  EXPECT_EQ(report(R"({"id":"nope"})"),
            "No task or session nope on this project (tasks_get lists them).");
  AgentTask own = hostTask("h1", now_);
  EXPECT_EQ(report(R"({"agent":")" + own.SessionID + R"("})"), kTasksReportUnavailable);
  // This finds the other project's task without "all" because the earlier call left its records
  // loaded, and a task id is looked up across every loaded project.
  EXPECT_EQ(report(R"({"id":")" + t.ID + R"(","format":"csv"})"), kTasksReportUnavailable);
  // With no report built, the tool returns before agentReportSave, so the bucket has no entry.
  EXPECT_TRUE(stored("agent_reports", t.ID).empty());

  // The tool table: the task tools once the area registered them, the least
  // answers before.
  auto text = [&](const std::string& tool) {
    mcp::ToolHandler h = mcp::toolHandler(tool);
    if (!h) return std::string("none");
    mcp::McpResp r = h(mcp::ToolCall{1, tool, "{}", root_, nullptr, sdb_, "MCP", {}, nullptr});
    return r.result ? encodeJSON(*r.result) : std::string("none");
  };
  // The table is shared beyond this test, so it is kept here and set again at the end. Emptying it
  // in between shows the answers given before the agents' tools are registered.
  const mcp::ToolTable before = mcp::testing::toolTable();
  mcp::testing::setToolTable({});
  EXPECT_NE(text("tasks_report").find("not tracked yet"), std::string::npos);
  EXPECT_NE(text("session_hook").find("\"ok\""), std::string::npos);
  ASSERT_TRUE(installAgentTools().isOk());
  EXPECT_TRUE(installAgentTools().isOk());  // the area's own names again
  // A name belongs to the area that registered it: repeating installAgentTools is accepted, but
  // another area asking for tasks_get is refused.
  EXPECT_FALSE(mcp::registerTool("other", "tasks_get", tasksGetCall).isOk());
  EXPECT_NE(text("tasks_report").find("Which task?"), std::string::npos);
  // Only the task made by hostTask counts: the one in other_ is loaded as well, but it belongs to
  // another root.
  EXPECT_NE(text("tasks_get").find("Tasks - 1 running of 1"), std::string::npos);
  EXPECT_EQ(text("no_such_tool"), "none");
  mcp::testing::setToolTable(before);
}

}  // namespace
}  // namespace zv::agents
