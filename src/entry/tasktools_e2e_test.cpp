// The agents' task tools through the `tool` command, as a process beside the
// test-only program with a person signed in: the answer line of a progress
// report on a personal task, and a refusal printed as the endpoint answers it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using daemontest::CurlAnswer;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;

TEST(TaskToolsCommand, ProgressOnAPersonalTask) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  m.addEnv("ZVTEST_SIGNED_IN", "me@x.io");
  const std::string root = m.addProject();
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/p1/";
  CurlAnswer made = daemontest::curlRequest("POST", base + "mytasks", R"({"title":"Docs"})");
  ASSERT_EQ(made.status, 200) << made.body;

  auto tool = [&](const std::string& args) {
    platform::ProcessSpec s = m.spec({"tool", "p1", "task_progress", args, "--agent=rex"});
    s.workDir = root;
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "ZORVANE_SESSION", "http_proxy",
                                         "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  };
  platform::ProcessResult ok = tool(R"({"task":"P-1","percent":40})");
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  json line = json::parse(ok.out, nullptr, false);
  EXPECT_EQ(line, json({{"result", "P-1 at 40% (0 file(s) recorded)."}, {"tool", "task_progress"}}))
      << ok.out;
  // A refusal is the endpoint's result, answered with 200.
  platform::ProcessResult refused = tool(R"({"task":"P-1","percent":140})");
  EXPECT_EQ(refused.exitCode, 0) << refused.err;
  line = json::parse(refused.out, nullptr, false);
  EXPECT_EQ(line["result"], "error: percent is required, 0-100") << refused.out;

  CurlAnswer got = daemontest::curlGet(base + "mytasks/P-1");
  ASSERT_EQ(got.status, 200) << got.body;
  json j = json::parse(got.body);
  EXPECT_EQ(j["task"]["progress_agent"], 40);
  EXPECT_EQ(j["task"]["progress_by"], "rex");
  EXPECT_EQ(j["task"]["status"], "in_progress");
}

}  // namespace
}  // namespace zv::entry
