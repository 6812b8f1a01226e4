#include "agents/hookstatus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "agents/testing/env.h"
#include "agents/testing/hookstatus.h"
#include "agents/testing/sessions.h"
#include "base/files.h"
#include "base/statedir.h"
#include "projects/movedroots.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class HookStatus : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    setHooksProgramVersion("4.17.0");
  }
  void TearDown() override {
    restartedIn_.reset();
    restarted_.reset();
  }
  // A restart of the daemon: a run of its own (nothing in memory) on the same
  // state folder and the same program version.
  void restart() {
    restartedIn_.reset();
    restarted_.emplace();
    restartedIn_.emplace(*restarted_);
    setHooksProgramVersion("4.17.0");
    setAgentHostname([] { return std::string("devbox"); });
  }
  Json file() {
    auto t = readFile(stateFile(kHooksStatusFile));
    if (!t) return Json();
    auto v = parseJSON(*t);
    return v ? *v : Json();
  }

  std::optional<projects::Services> restarted_;
  std::optional<projects::Services::Install> restartedIn_;
};

TEST_F(HookStatus, MarksPerToolPerRootAndPerSession) {
  hooksStatusMark("", "pre", "s1", now_);
  hooksStatusMarkRoot(root_, " ", now_);
  hooksStatusMark(" my-tool ", "post", "", now_ + 1s);
  hooksStatusMarkRoot(root_, "my-tool", now_ + 1s);
  hooksStatusMarkRoot(root_ + "/", "Gemini-CLI", now_ + 2s);
  hooksStatusMarkRoot("", "codex", now_);

  HooksStatus s = hooksStatusSnapshot(now_ + 3s);
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers["claude-code"].count, 1);
  EXPECT_EQ(s.providers["claude-code"].session, "s1");
  EXPECT_EQ(s.providers["my-tool"].event, "post");
  EXPECT_EQ(*s.last, now_ + 1s);
  EXPECT_EQ(s.lastEvent, "post");
  EXPECT_TRUE(s.active);
  std::map<std::string, SysTime> want = {{"claude-code", now_}, {"gemini", now_ + 2s}};
  EXPECT_EQ(hooksStatusRootLast(root_), want);
  EXPECT_EQ(hooksStatusSessionLast("s1"), now_);
  EXPECT_EQ(hooksStatusSessionLast("s2"), SysTime{});

  // The session tool's arguments: event, agent_type and hook.session_id.
  hooksStatusMarkSessionHook(R"({"event":"stop","agent_type":"codex","hook":{"session_id":"x9"}})",
                             root_, now_ + 4s);
  hooksStatusMarkSessionHook("{not json", root_, now_ + 5s);
  s = hooksStatusSnapshot(now_ + 6s);
  EXPECT_EQ(s.providers["codex"].session, "x9");
  EXPECT_EQ(s.lastEvent, "stop");
  EXPECT_EQ(hooksStatusRootLast(root_)["codex"], now_ + 4s);
  EXPECT_EQ(hooksStatusSessionLast("x9"), now_ + 4s);
}

TEST_F(HookStatus, SavesAtMostEvery30sAndARestartKeepsToolAndRootMarks) {
  hooksStatusMarkRoot(root_, "claude-code", now_);
  hooksStatusMark("claude-code", "pre", "s1", now_);
  EXPECT_EQ(file()["providers"]["claude-code"]["count"], 1);
  hooksStatusMark("claude-code", "post", "s1", now_ + 10s);
  EXPECT_EQ(file()["providers"]["claude-code"]["count"], 1);
  hooksStatusMark("claude-code", "stop", "s1", now_ + 40s);
  Json f = file();
  EXPECT_EQ(f["providers"]["claude-code"]["count"], 3);
  EXPECT_EQ(f["providers"]["claude-code"]["event"], "stop");
  EXPECT_FALSE(f["providers"]["claude-code"].contains("session")) << f;
  EXPECT_TRUE(f["roots"].contains(projects::agentRootKey(root_))) << f;

  // A restart: what was saved comes back, the sessions do not.
  restart();
  HooksStatus s = hooksStatusSnapshot(now_ + 41s);
  EXPECT_EQ(s.providers["claude-code"].count, 3);
  EXPECT_EQ(s.providers["claude-code"].at, now_ + 40s);
  EXPECT_EQ(s.providers["claude-code"].session, "");
  EXPECT_EQ(hooksStatusSessionLast("s1"), SysTime{});
  EXPECT_EQ(hooksStatusRootLast(root_)["claude-code"], now_);

  // The first hook after a restart loads the file before it counts.
  restart();
  hooksStatusMark("claude-code", "pre", "", now_ + 100s);
  s = hooksStatusSnapshot(now_ + 101s);
  EXPECT_EQ(s.providers["claude-code"].count, 4);
  EXPECT_EQ(s.providers["claude-code"].event, "pre");
}

TEST_F(HookStatus, McpOnlySessionsDecideActiveAndFix) {
  ASSERT_TRUE(
      agentSessionEnsure(root_, sdb_, "claude-code", "mcp:conn1", "mcp-connection", now_ - 1min));
  struct Case {
    std::chrono::minutes hookAge;
    bool active;
  } cases[] = {{20min, false}, {10min, true}};
  for (const Case& c : cases) {
    // Each case after a restart, with the session known again.
    restart();
    ASSERT_TRUE(
        agentSessionEnsure(root_, sdb_, "claude-code", "mcp:conn1", "mcp-connection", now_ - 1min));
    hooksStatusMark("claude-code", "pre", "", now_ - c.hookAge);
    HooksStatus s = hooksStatusSnapshot(now_);
    EXPECT_EQ(s.mcpOnlySessions, 1);
    EXPECT_EQ(*s.mcpOnlyLast, now_ - 1min);
    EXPECT_EQ(s.active, c.active) << c.hookAge.count();
    EXPECT_EQ(s.fix.empty(), c.active) << c.hookAge.count();
  }
  // Seen three hours ago: not counted.
  HooksStatus s = hooksStatusSnapshot(now_ + 3h);
  EXPECT_EQ(s.mcpOnlySessions, 0);
}

TEST_F(HookStatus, PluginReportsAndTheOldToolName) {
  EXPECT_TRUE(splitMajorMinor("4.17").ok);
  EXPECT_FALSE(splitMajorMinor("4").ok);
  EXPECT_FALSE(splitMajorMinor("a.b").ok);
  EXPECT_TRUE(pluginOlderThan("v4.16.2", "4.17.0"));
  EXPECT_TRUE(pluginOlderThan("3.99", "4.17.0"));
  EXPECT_FALSE(pluginOlderThan("4.17.9", "4.17.0"));
  EXPECT_FALSE(pluginOlderThan("junk", "4.17.0"));

  EXPECT_EQ(hooksStatusPlugin("  ", now_), "");
  EXPECT_EQ(
      hooksStatusPlugin("4.16.2", now_),
      "\xE2\x9A\xA0 Zorvane: this session also runs the Zorvane plugin 4.16.2. " + kHooksFixText);
  hooksStatusMark("claude-code", "pre", "", now_);
  HooksStatus s = hooksStatusSnapshot(now_ + 48h);
  EXPECT_EQ(s.oldPluginVersion, "4.16.2");
  EXPECT_FALSE(s.pluginSeen);
  EXPECT_EQ(s.fix, kHooksFixText);  // until the daemon restarts

  restart();
  hooksStatusMark("claude-code", "pre", "", now_);
  hooksStatusPlugin("4.17.0", now_);
  s = hooksStatusSnapshot(now_ + 23h);
  EXPECT_EQ(s.pluginVersion, "4.17.0");
  EXPECT_EQ(s.oldPluginVersion, "");
  EXPECT_EQ(*s.pluginSeen, now_);
  EXPECT_EQ(s.fix, kHooksFixText);
  s = hooksStatusSnapshot(now_ + 25h);
  EXPECT_FALSE(s.pluginSeen);
  EXPECT_EQ(s.fix, "");

  // A code_memory call is the newest sign; the line names it.
  hooksStatusOldPlugin(now_ + 26h);
  EXPECT_EQ(hooksPluginSeen(), std::make_pair(now_ + 26h, std::string("3.5.1")));
  s = hooksStatusSnapshot(now_ + 27h);
  EXPECT_EQ(*s.oldPluginSeen, now_ + 26h);
  EXPECT_EQ(s.fix, kHooksFixText);
  EXPECT_NE(hooksStatusLine(s).find(" \xE2\x80\x94 the old account plugin 3.5.1 is loaded"),
            std::string::npos);
  EXPECT_EQ(hooksStatusJson(s)["old_plugin_seen"], formatRFC3339Nano(now_ + 26h));
}

TEST_F(HookStatus, LateAnswersLineAndJson) {
  HooksStatus s = hooksStatusSnapshot(now_);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(hooksStatusLine(s), "hooks active: no, none since Zorvane started");
  EXPECT_EQ(encodeJSON(hooksStatusJson(s)), R"({"active":false,"mcp_only_sessions":0})");

  hooksStatusLate("brief", 1500ms + 700us);
  hooksStatusLate("brief", 200ms);
  hooksStatusMark("gemini", "post", "g1", now_);
  s = hooksStatusSnapshot(now_);
  EXPECT_EQ(s.late["brief"], 2);
  EXPECT_EQ(s.lateMaxMS["brief"], 1500);
  EXPECT_EQ(hooksStatusLine(s), "hooks active: yes, last " + formatLocal(now_, "%H:%M"));
  Json j = hooksStatusJson(s);
  EXPECT_EQ(j["late_max_ms"]["brief"], 1500);
  EXPECT_EQ(j["providers"]["gemini"]["session"], "g1");
  EXPECT_EQ(j["last_event"], "post");
}

}  // namespace
}  // namespace zv::agents
