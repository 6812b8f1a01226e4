// The code search REST end to end: the real program started on a free port
// with a temporary state folder and one registered project, asked with curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/poll.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using daemontest::CurlAnswer;
using daemontest::curlGet;
using daemontest::freePort;

TEST(CodeRestEndToEnd, CurlAgainstTheDaemon) {
  // Tested before any folder or process exists, so a skipped run leaves nothing behind.
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  // mkdtemp replaces the six X characters in place, so it needs this writable string.
  std::string tmpl = (fs::temp_directory_path() / "zvrest-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  for (const char* sub : {"programdata/Zorvane", "home/.local/state", "home/.config",
                          "home/.local/share", "proj/auth"})
    fs::create_directories(dir + "/" + sub);
  fs::permissions(dir + "/programdata/Zorvane", fs::perms::owner_all, fs::perm_options::replace);
  const std::string state = dir + "/programdata/Zorvane";
  const std::string port = freePort();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(state + "/zorvane.cfg") << "{\"port\": \"" << port << "\"}";
  std::ofstream(dir + "/proj/auth/login.go")
      << "package auth\n\n// Login checks a user.\nfunc Login(u string) bool {\n"
         "\treturn check(u)\n}\n\nfunc check(u string) bool { return u != \"\" }\n";
  std::ofstream(state + "/zorvane.projects.json")
      << "{\"projects\":[{\"id\":\"p1\",\"name\":\"proj\",\"path\":\"" << dir << "/proj\"}]}";

  platform::ProcessSpec s;
  s.argv = {ZV_PROGRAM, "start"};
  s.workDir = dir;
  // Keeps the child away from the home folder of whoever runs the test.
  s.env = {{"ProgramData", dir + "/programdata"},
           {"HOME", dir + "/home"},
           {"XDG_STATE_HOME", dir + "/home/.local/state"},
           {"XDG_CONFIG_HOME", dir + "/home/.config"},
           {"XDG_DATA_HOME", dir + "/home/.local/share"}};
  // systemd sets INVOCATION_ID and NOTIFY_SOCKET for its services; a test run inside one would
  // otherwise pass them on to the child.
  s.unsetEnv = {"INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID"};
  s.stdoutMode = platform::StreamMode::Null;
  s.stderrMode = platform::StreamMode::Null;
  auto proc = platform::Process::start(s);
  ASSERT_TRUE(proc.isOk()) << proc.message();

  const std::string base = "http://127.0.0.1:" + port + "/api/project/p1/";
  // The index is built in the background: wait for the symbol to appear.
  CurlAnswer q;
  zv::testing::pollUntil(
      [&] {
        // q is captured by reference and keeps the last answer, so the checks after the wait look
        // at that one even when the time ran out. The body is parsed only on status 200.
        q = curlGet(base + "query?q=login&agent=otter");
        return q.status == 200 &&
               nlohmann::json::parse(q.body, nullptr, false).value("count", 0) > 0;
      },
      10s, 50ms);
  ASSERT_EQ(q.status, 200) << q.body;
  auto qj = nlohmann::json::parse(q.body);
  EXPECT_EQ(qj["count"], 1);
  EXPECT_EQ(qj["symbols"][0]["name"], "Login");
  EXPECT_GT(qj["tokens"].get<int>(), 0);

  CurlAnswer noAgent = curlGet(base + "context?name=Login");
  EXPECT_EQ(noAgent.status, 400);
  EXPECT_EQ(nlohmann::json::parse(noAgent.body)["code"], "agent_required");

  CurlAnswer ctx = curlGet(base + "context?name=Login", {"X-Zorvane-Agent: otter"});
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  auto cj = nlohmann::json::parse(ctx.body);
  EXPECT_EQ(cj["source"], "func Login(u string) bool {\n\treturn check(u)\n}");
  EXPECT_EQ(cj["calls"][0]["name"], "check");
  EXPECT_EQ(cj["lines"], 3);

  CurlAnswer rd = curlGet(base + "read?file=auth/login.go&to=2&format=text&agent=otter");
  EXPECT_EQ(rd.status, 200);
  EXPECT_EQ(rd.body,
            "auth/login.go lines 1-2 of 8 (~5 tokens) \u00b7 next: from=3\n1: package auth\n2: \n");

  CurlAnswer none = curlGet(base + "nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  // This build has no account-service address: the guide says so, with the
  // MCP address on this port.
  CurlAnswer guide = curlGet("http://127.0.0.1:" + port + "/first-installation");
  EXPECT_EQ(guide.status, 200);
  auto gj = nlohmann::json::parse(guide.body, nullptr, false);
  EXPECT_EQ(gj.value("account_service", ""), "none") << guide.body;
  EXPECT_EQ(gj.value("mcp", ""), "http://127.0.0.1:" + port + "/mcp");
  EXPECT_EQ(guide.body.find("network"), std::string::npos);

  // The process must have ended before its folder is removed, or it could still write files there.
  proc.value()->terminate();
  (void)proc.value()->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zv::entry
