#include "agents/sessionhook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agents/hookdupe.h"
#include "agents/hookstatus.h"
#include "agents/subagents.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "agents/testing/sessionhook.h"
#include "base/settings.h"
#include "mcp/types.h"
#include "platform/tasks.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SessionHook : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "proj", root_, false}};
    });
    // The tracker starts once per process; its own test starts it.
    SessionHookServices hs;
    hs.startTracker = [] {};
    setSessionHookServices(hs);
    code = agentSessionCode("claude-code", "sess-1");
  }
  void TearDown() override {
    EXPECT_TRUE(testing::waitHookTasks(30s));
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  // One event of the conversation sess-1 (hook members added to the input).
  std::string ev(const std::string& event, json hook = json::object(), SysTime at = {},
                 const std::string& agentType = "claude-code") {
    if (!hook.contains("session_id")) hook["session_id"] = "sess-1";
    json args = {{"root", root_}, {"event", event}, {"agent_type", agentType}, {"hook", hook}};
    return sessionHookTool(args.dump(), sdb_, root_, at == SysTime{} ? now_ : at);
  }
  AgentSession session(const std::string& c) {
    auto s = agentSessionGet(c, root_, sdb_);
    EXPECT_TRUE(s) << c;
    return s ? *s : AgentSession{};
  }
  std::string code;
};

TEST_F(SessionHook, RefusalsAndTheAnswerOfEachEvent) {
  json longID = std::string(201, 'x');
  struct Case {
    std::string args;
    std::string want;
  } refusals[] = {
      {"{bad", "error: bad arguments"},
      {R"({"event":7})", "error: bad arguments"},
      {R"({"event":"stop","hook":"text"})", "error: hook input is not JSON"},
      {R"({"event":"stop","hook":{"session_id":5}})", "error: hook input is not JSON"},
      {R"({"event":"stop"})", "skip: no session id"},
      {R"({"event":"stop","hook":{"session_id":"a b"}})", "skip: no session id"},
      {json({{"event", "stop"}, {"hook", {{"session_id", longID}}}}).dump(), "skip: no session id"},
      {R"({"event":"later","hook":{"session_id":"sess-1"}})", "skip: unknown event"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(sessionHookTool(c.args, sdb_, root_, now_), c.want) << c.args;
  EXPECT_EQ(sessionHookTool(R"({"event":"stop","hook":{"session_id":"s"}})", sdb_,
                            env_.makeRoot("stray"), now_),
            "skip: not a registered project");
  EXPECT_EQ(sessionHookTool(R"({"event":"stop","hook":{"session_id":"s"}})", nullptr, root_, now_),
            "skip: not a registered project");

  // An empty host type is claude-code; the event is trimmed and lower-cased.
  const std::string task = "t-" + code;
  EXPECT_EQ(ev(" START ", {{"source", "startup"}}, now_, ""), "ok " + code + " " + task);
  EXPECT_EQ(session(code).AgentType, "claude-code");
  EXPECT_EQ(ev("prompt"), "ok " + code);
  EXPECT_EQ(ev("pre", {{"tool_name", "Grep"}, {"tool_input", {{"pattern", "x"}}}}), "ok " + code);
  EXPECT_EQ(ev("post", {{"tool_name", "Grep"}}), "ok traced " + code);
  EXPECT_EQ(ev("stop"), "ok " + code);
  EXPECT_EQ(ev("notify", {{"message", "waiting\n  for   you " + std::string(300, 'z')}}),
            "ok " + code);
  AgentSession s = session(code);
  EXPECT_EQ(s.Notice.rfind("waiting for you zzz", 0), 0u) << s.Notice;
  EXPECT_EQ(s.NoticeAt, now_);
  auto t = agentTaskGet(task, root_, sdb_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Prompts, 1);
  EXPECT_EQ(t->Status, "running");
}

TEST_F(SessionHook, StartCountsResumesAndCompactions) {
  ev("start", {{"source", "startup"}});
  ev("start", {{"source", "Resume"}});
  EXPECT_EQ(session(code).Resumes, 1);
  ev("start", {{"source", "compact"}});
  EXPECT_EQ(session(code).Resumes, 1);
  EXPECT_EQ(session(code).Compactions, 1);
  agentSessionUpdate(sdb_, code, [](AgentSession& s) { s.Status = "ended"; });
  agentTaskUpdate(sdb_, "t-" + code, [](AgentTask& t) { t.Status = "done"; });
  ev("start", {{"source", "startup"}}, now_ + 1s);
  AgentSession s = session(code);
  EXPECT_EQ(s.Resumes, 2);
  EXPECT_EQ(s.Status, "active");
  auto t = agentTaskGet("t-" + code, root_, sdb_);
  EXPECT_EQ(t->Status, "running");
  EXPECT_EQ(t->StatusNote, "resumed");
  EXPECT_EQ(t->Updated, now_ + 1s);
}

TEST_F(SessionHook, SubAgentsActAndStopOnlyThemselves) {
  ev("start");
  // A stop for a sub-agent never seen creates no child.
  EXPECT_EQ(ev("subagent-stop", {{"agent_id", "a1"}, {"agent_type", "Explore"}}), "ok " + code);
  EXPECT_FALSE(agentSubKnown("a1", session(code)));

  // Its first tool call makes it: announcements, reads and notices are its.
  std::string ans = ev("pre", {{"agent_id", "a1"},
                               {"agent_type", "Explore"},
                               {"tool_name", "mcp__zorvane__code_query"},
                               {"tool_input", {{"q", "x"}}}});
  ASSERT_EQ(ans.rfind("ok announced ", 0), 0u) << ans;
  const std::string child = ans.substr(std::string("ok announced ").size());
  EXPECT_NE(child, code);
  EXPECT_EQ(session(child).Parent, code);
  const std::string file = root_ + "/a.txt";
  std::ofstream(file) << "one\ntwo\nthree\n";
  EXPECT_EQ(ev("pre", {{"agent_id", "a1"},
                       {"tool_name", "Read"},
                       {"tool_input", {{"file_path", ""}, {"path", file}}}}),
            "ok read " + code);
  auto reads = agentReadsOf(sdb_, "t-" + code);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].Thread, "agent-a1");
  EXPECT_EQ(ev("pre", {{"tool_name", "Read"}, {"tool_input", {{"file_path", root_ + "/none"}}}}),
            "skip: read not recorded");
  EXPECT_EQ(ev("notify", {{"agent_id", "a1"}, {"message", "help"}}), "ok " + child);
  EXPECT_EQ(session(child).Notice, "help");
  EXPECT_EQ(session(code).Notice, "");
  EXPECT_EQ(ev("post", {{"agent_id", "a1"}, {"tool_name", "Read"}}), "ok traced " + child);

  EXPECT_EQ(ev("subagent-stop", {{"agent_id", "a1"}}), "ok " + code);
  EXPECT_EQ(session(child).Status, "ended");
  EXPECT_EQ(session(child).EndReason, "subagent-stop");
  EXPECT_EQ(session(code).Status, "active");

  // A second sub-agent whose stop never came ends with its session; the one
  // already stopped keeps its own end.
  ans = ev("pre", {{"agent_id", "a2"}, {"tool_name", "mcp__zorvane__code_query"}});
  ASSERT_EQ(ans.rfind("ok announced ", 0), 0u) << ans;
  const std::string second = ans.substr(std::string("ok announced ").size());
  ev("end", {{"reason", "logout"}}, now_ + 5s);
  EXPECT_EQ(session(code).Status, "ended");
  EXPECT_EQ(session(second).Status, "ended");
  EXPECT_EQ(session(second).EndReason, "logout");
  EXPECT_EQ(session(second).Ended, now_ + 5s);
  EXPECT_EQ(session(child).EndReason, "subagent-stop");
}

TEST_F(SessionHook, ActivityDetachAndEnd) {
  ev("start");
  ev("pre", {{"tool_name", "Bash"}}, now_ + 100s);
  EXPECT_EQ(session(code).LastActivity, now_ + 100s);
  ev("pre", {{"tool_name", "Bash"}}, now_ + 130s);  // throttled
  EXPECT_EQ(session(code).LastActivity, now_ + 100s);
  ev("stop", {}, now_ + 131s);
  EXPECT_EQ(session(code).LastActivity, now_ + 131s);

  // A shell command that names the agent declares it.
  EXPECT_EQ(ev("pre", {{"tool_name", "Bash"},
                       {"tool_input", {{"command", "zorvane memory --agent=otter"}}}}),
            "ok named " + code + " otter");

  EXPECT_EQ(ev("end", {{"reason", "clear"}}, now_ + 140s), "ok detached " + code + " clear");
  AgentSession s = session(code);
  EXPECT_EQ(s.DetachReason, "clear");
  EXPECT_EQ(s.Status, "active");
  ev("prompt", {}, now_ + 150s);
  EXPECT_EQ(session(code).DetachReason, "");
  EXPECT_EQ(session(code).DetachedAt, SysTime{});

  // A final end: the finished task's turns, or pending after the wait.
  EXPECT_EQ(ev("end", {{"reason", ""}}, now_ + 160s), "ok report t-" + code + " 0 turns");
  s = session(code);
  EXPECT_EQ(s.Status, "ended");
  EXPECT_EQ(s.EndReason, "");
  EXPECT_EQ(agentTaskGet("t-" + code, root_, sdb_)->Status, "done");
}

TEST_F(SessionHook, FinalEndsFinishTheTaskEvenWhenLate) {
  struct Call {
    std::string id, status, note;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool release = false;
  SessionHookServices hs = sessionHookServices();
  hs.endWait = 20ms;
  hs.finish = [&](std::string_view id, std::string_view status, std::string_view note, SysTime) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release || note != "logout"; });
    calls.push_back({std::string(id), std::string(status), std::string(note)});
    cv.notify_all();
    return AgentFinish{note != "error", std::nullopt};
  };
  setSessionHookServices(hs);
  ev("start");
  EXPECT_EQ(ev("end", {{"reason", "logout"}}), "ok report pending t-" + code);
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !calls.empty(); });
  }
  EXPECT_EQ(calls[0].status, "done");
  // The finishes below answer at once: a wait long enough for a loaded
  // machine, so only the held one above is ever late.
  hs.endWait = 10s;
  setSessionHookServices(hs);
  const struct {
    const char* reason;
    const char* status;
    std::string answer;
  } kinds[] = {{"error", "error", "ok " + code},
               {"Error", "done", "ok report t-" + code + " 0 turns"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(ev("end", {{"reason", k.reason}}), k.answer) << k.reason;
    std::lock_guard lk(mu);
    EXPECT_EQ(calls.back().status, k.status) << k.reason;
  }
}

TEST_F(SessionHook, TheMcpDoorDropsRepeatsAndMarksTheStatus) {
  json args = {{"root", root_},
               {"event", "stop"},
               {"agent_type", "codex"},
               {"hook", {{"session_id", "cx-host"}}}};
  auto text = [&](int id) {
    mcp::McpResp r = sessionHookCall(
        mcp::ToolCall{id, "session_hook", args.dump(), root_, nullptr, sdb_, "MCP", {}, nullptr});
    return mcp::firstText(r).value_or("");
  };
  std::string first = text(1);
  EXPECT_EQ(first, "ok " + agentSessionCode("codex", "cx-host"));
  EXPECT_EQ(text(2), "ok duplicate");
  HooksStatus st = hooksStatusSnapshot(nowTime());
  EXPECT_EQ(st.providers["codex"].count, 1);
  EXPECT_EQ(hooksStatusRootLast(root_).count("codex"), 1u);
}

}  // namespace
}  // namespace zv::agents
