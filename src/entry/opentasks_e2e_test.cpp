// The agents' open-tasks block end to end: the test-only program with a team
// installed from a fixture and a person signed in; a team task assigned to
// that person, waiting for a dependency, shows in the resume text an agent
// reads through memory_get (the `tool` command), with its dependency line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::CurlAnswer;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

TEST(OpenTasksBlock, ResumeTextOfASignedInPersonsAgent) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  m.addEnv("ZVTEST_SIGNED_IN", "ann@x.io");
  const std::string root = m.addProject();
  const std::string fixture = root + "/../team.json";
  std::ofstream(fixture) << json{
      {"team", {{"id", "team1"}, {"name", "Team"}}},
      {"members",
       {{{"user_id", "u-ann"}, {"email", "ann@x.io"}, {"role", "owner"}},
        {{"user_id", "u-bob"}, {"email", "bob@x.io"}, {"role", "member"}}}},
      {"folders", {{root, "tp1"}}},
      {"me", "ann@x.io"}}.dump();
  m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  CurlAnswer dep = daemontest::curlRequest("POST", base + "tasks",
                                           R"({"title":"API schema","assignee_email":"bob@x.io"})");
  ASSERT_EQ(dep.status, 200) << dep.body;
  CurlAnswer mine = daemontest::curlRequest(
      "POST", base + "tasks",
      R"({"title":"Client for the API","assignee_email":"ann@x.io","depends_on":["T-1"]})");
  ASSERT_EQ(mine.status, 200) << mine.body;

  platform::ProcessSpec s = m.spec({"tool", "p1", "memory_get", "{}", "--agent=rex"});
  s.workDir = root;
  s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "ZORVANE_SESSION", "http_proxy",
                                       "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r.value().exitCode, 0) << r.value().err;
  json line = json::parse(r.value().out, nullptr, false);
  const std::string text = line.value("result", "");
  EXPECT_NE(
      text.find("your open tasks (Planner, assigned to you):\n  T-2 [open] Client for the API"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("dependencies (SPEC-UI-5):\n  T-2 is blocked by T-1 (Bob, 0 %)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("put the key in memory_set (\"task\":\"T-2\")."), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::entry
