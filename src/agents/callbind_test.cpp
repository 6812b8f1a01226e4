#include "agents/callbind.h"

#include <gtest/gtest.h>

#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/settings.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class CallBinding : public testing::AgentsTest {
 protected:
  void SetUp() override {
    testing::AgentsTest::SetUp();
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root_, false}};
    });
  }
  mcp::McpClient conn(const std::string& key) const { return {"claude-code", "ab12", key, "", ""}; }
  mcp::SessionBinding bindCall(std::string_view tool, const std::string& args,
                               const mcp::McpClient& c, SysTime at) {
    return agentSessionForCall(tool, args, root_, c, at);
  }
  AgentSession get(const std::string& code) {
    auto s = agentSessionGet(code, root_, sdb_);
    EXPECT_TRUE(s.has_value()) << code;
    return s.value_or(AgentSession{});
  }
  std::string hookSession(const std::string& id) {
    auto s = agentSessionEnsure(root_, sdb_, "claude-code", id, "hook", now_);
    EXPECT_TRUE(s.has_value());
    return s ? s->ID : "";
  }
  int64_t checkpoints(const std::string& code) {
    auto t = agentTaskGet("t-" + code, root_, sdb_);
    return t ? t->Checkpoints : -1;
  }
};

TEST_F(CallBinding, ArgumentsNameTheHostSession) {
  mcp::SessionBinding b =
      bindCall("memory_get",
               R"({"q":"x","zv_session":"h1","zv_agent":"","agent":"otter","n":1.0,"zv_ts":5})",
               conn("sid:k1"), now_);
  const std::string code = agentSessionCode("claude-code", "h1");
  EXPECT_EQ(b.client.Session, code);
  EXPECT_EQ(b.args, R"({"q":"x","agent":")" + code + R"(","n":1.0,"zv_ts":5})");
  EXPECT_EQ(get(code).Source, "hook");
  EXPECT_EQ(agentTaskOfSession(code).first, "t-" + code);

  // A sub-agent of it: the child is bound, named after the parent and type.
  b = bindCall("memory_get",
               R"({"zv_session":"h1","zv_subagent":"a7","zv_subagent_type":"Explore"})",
               conn("sid:k1"), now_);
  AgentSession child = get(b.client.Session);
  EXPECT_EQ(child.Parent, code);
  EXPECT_EQ(child.Name, get(code).Name + " \xC2\xB7 Explore");
  EXPECT_EQ(b.args, R"({"agent":")" + child.ID + "\"}");

  // Left alone: session_hook, arguments that are not an object. A root that
  // is no project: the binding arguments go, nothing is bound.
  const std::string hook = R"({"zv_session":"h1","event":"start"})";
  EXPECT_EQ(bindCall("session_hook", hook, conn("sid:k1"), now_).args, hook);
  EXPECT_EQ(bindCall("memory_get", "[1]", conn("sid:k1"), now_).args, "[1]");
  b = bindCall("memory_get", R"({"root":"/nowhere/at/all","zv_session":"h9","q":2})", {}, now_);
  EXPECT_EQ(b.args, R"({"root":"/nowhere/at/all","q":2})");
  EXPECT_EQ(b.client.Session, "");
}

TEST_F(CallBinding, ConnectionSessionThenTheAnnouncedConversation) {
  // The first call of a connection without an announcement: its own session.
  mcp::SessionBinding b = bindCall("code_query", R"({"query":"x"})", conn("sid:k1"), now_);
  const std::string placeholder = b.client.Session;
  AgentSession ph = get(placeholder);
  EXPECT_EQ(ph.ProviderSession, "mcp:sid:k1");
  EXPECT_EQ(ph.Source, "mcp-connection");
  EXPECT_EQ(ph.AgentType, "claude-code");
  EXPECT_EQ(ph.Client, "claude-code");
  EXPECT_EQ(ph.MCPCalls, 1);
  EXPECT_EQ(b.args, R"({"query":"x"})");
  EXPECT_EQ(bindCall("code_query", "{}", conn("sid:k1"), now_ + 1s).client.Session, placeholder);
  EXPECT_EQ(get(placeholder).MCPCalls, 2);

  // A hook announces the call; the call (other spacing) is the hook
  // session's, the connection is bound to it, the placeholder merged.
  const std::string h = hookSession("conv-1");
  agentAnnounceAdd(h, "mcp__zorvane__memory_get", R"({"q":"x","n":[1,2],"agent":"otter"})",
                   now_ + 2s);
  b = bindCall("memory_get", R"({ "n" : [1, 2.0], "q" : "x", "agent":"otter" })", conn("sid:k1"),
               now_ + 3s);
  EXPECT_EQ(b.client.Session, h);
  EXPECT_EQ(get(placeholder).MergedInto, h);
  EXPECT_EQ(get(h).MCPCalls, 1);
  EXPECT_EQ(get(h).Client, "claude-code");
  EXPECT_EQ(get(h).Declared, "otter");
  // Consumed: the same call again goes by the binding.
  EXPECT_EQ(
      bindCall("memory_get", R"({"q":"x","n":[1,2],"agent":"otter"})", conn("sid:k1"), now_ + 4s)
          .client.Session,
      h);
  EXPECT_EQ(get(h).MCPCalls, 2);
  // Later announcements attribute single calls without moving the binding.
  const std::string other = hookSession("conv-2");
  agentAnnounceAdd(other, "code_lock", R"({"path":"a"})", now_ + 5s);
  EXPECT_EQ(bindCall("code_lock", R"({"path":"a"})", conn("sid:k1"), now_ + 6s).client.Session,
            other);
  EXPECT_EQ(bindCall("code_lock", R"({"path":"a"})", conn("sid:k1"), now_ + 7s).client.Session, h);

  // Two sessions announcing the same call: not used.
  agentAnnounceAdd(h, "memory_get", R"({"q":"z"})", now_ + 8s);
  agentAnnounceAdd(other, "memory_get", R"({"q":"z"})", now_ + 8s);
  EXPECT_EQ(bindCall("memory_get", R"({"q":"z"})", conn("sid:k2"), now_ + 9s).client.Session,
            agentSessionCode("claude-code", "mcp:sid:k2"));
}

TEST_F(CallBinding, SubAgentAnnouncementBindsTheParent) {
  const std::string parent = hookSession("conv-3");
  mcp::SessionBinding viaArgs =
      bindCall("memory_get",
               R"({"zv_session":"conv-3","zv_subagent":"x1","zv_subagent_type":"Plan"})", {}, now_);
  const std::string child = viaArgs.client.Session;
  ASSERT_NE(child, parent);
  agentAnnounceAdd(child, "mcp__z__notes_get", R"({"id":"n1"})", now_ + 1s);
  EXPECT_EQ(bindCall("notes_get", R"({"id":"n1"})", conn("sid:k3"), now_ + 2s).client.Session,
            child);
  EXPECT_EQ(bindCall("notes_get", R"({"id":"n1"})", conn("sid:k3"), now_ + 3s).client.Session,
            parent);
  // Older than 30 s: no longer matched (and no connection session either,
  // the connection is bound).
  agentAnnounceAdd(child, "notes_get", R"({"id":"n2"})", now_ + 4s);
  EXPECT_EQ(bindCall("notes_get", R"({"id":"n2"})", conn("sid:k3"), now_ + 34s).client.Session,
            parent);

  // Without a connection (the REST tool route) only an announcement binds;
  // otherwise the session that came in stays.
  mcp::McpClient rest{"", "", "", "cc-0a1b2c3d", "kim"};
  EXPECT_EQ(bindCall("notes_get", "{}", rest, now_ + 40s).client.Session, "cc-0a1b2c3d");
  agentAnnounceAdd(parent, "notes_get", "{}", now_ + 40s);
  EXPECT_EQ(bindCall("notes_get", "", rest, now_ + 41s).client.Session, parent);
}

TEST_F(CallBinding, MemorySetCountsACheckpoint) {
  const std::string code =
      bindCall("memory_set", R"({"zv_session":"h5"})", {}, now_).client.Session;
  ASSERT_FALSE(code.empty());
  mcp::McpClient c{"x", "", "", code, ""};
  mcp::McpResp ok;
  ok.result = Json::object();
  mcp::McpResp failed;
  failed.error = mcp::McpErr{mcp::kInternal, "boom"};
  agentSessionAfterCall("memory_set", c, ok, now_);
  agentSessionAfterCall("memory_set", c, failed, now_);
  agentSessionAfterCall("memory_get", c, ok, now_);
  agentSessionAfterCall("memory_set", mcp::McpClient{}, ok, now_);
  EXPECT_EQ(checkpoints(code), 1);
}

}  // namespace
}  // namespace zv::agents
