// The procedure view against the daemon program on a machine of its own: the
// host's hook inputs posted to POST /hook by the posting script, then the
// endpoint over curl (its statuses and bodies) and the `procedure` command as
// a process, in markdown and in JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "entry/testing/daemonproc.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/hooks";

// Each test starts with a fresh machine, one registered project and its own running daemon, so the
// counts checked in a test come only from what that test posts.
class ProcedureDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    root = m.dir() + "/proj";
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/main.go") << "package main\n\nfunc main() {}\n";
    // The project is registered before the daemon is constructed, so the daemon finds it from its
    // first moment.
    m.registerRoot(root);
    d = std::make_unique<daemontest::Daemon>(m);
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port();
    // Being ready to answer is not enough here: the steps also wait, for up to 30 seconds, until
    // the .zorvane entry appears in the project folder.
    ASSERT_TRUE(daemontest::pollUntil([&] { return fs::exists(root + "/.zorvane"); }, 30s));
  }

  // Runs the posting script as a separate process and looks for status=200 in its output. The
  // ASSERT inside ends only this helper, not the calling test, which goes on to its own checks
  // after a failed post.
  void post(const std::string& event, const std::string& file) {
    platform::ProcessSpec s;
    s.argv = {"bash", kFixtures + "/post-hook.sh", base, root, event, "claude-code", file};
    s.timeout = 30s;
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_NE(r.value().out.find("status=200"), std::string::npos) << r.value().out;
  }

  // Members are destroyed in reverse order, so the daemon goes before the machine it runs on. Keep
  // m declared above d.
  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string root, base;
};

TEST_F(ProcedureDaemon, HookStepsThroughTheEndpointAndTheCommand) {
  // These two posts are the 2 that hook_rows and total must show below.
  post("post", kFixtures + "/claude-code/post-bash-auth.json");
  post("post", kFixtures + "/claude-code/post-read.json");

  auto view = curlRequest("GET", base + "/api/project/p1/procedure");
  ASSERT_EQ(view.status, 200) << view.body;
  json v = json::parse(view.body);
  EXPECT_EQ(v["summary"]["hook_rows"], 2);
  EXPECT_EQ(v["total"], 2);
  EXPECT_EQ(v["hints"], "on");
  // Stays empty when no Bash step is listed, and the search for the redaction mark then fails, so
  // a missing step can't pass unnoticed.
  std::string what;
  for (const json& s : v["steps"])
    if (s["tool"] == "Bash") what = s["what"];
  EXPECT_NE(what.find("[redacted]"), std::string::npos) << what;
  EXPECT_EQ(what.find("sk-live-51HxQwErTyUiOpAsDfGhJkL"), std::string::npos) << what;
  // Searches the whole body as well, since the key could also appear in a field other than what.
  EXPECT_EQ(view.body.find("sk-live-51HxQwErTyUiOpAsDfGhJkL"), std::string::npos);

  auto md = m.runSync({"procedure", "p1"});
  EXPECT_EQ(md.exitCode, 0) << md.err;
  // rfind with position 0 matches only at the very start, so this is a prefix check.
  EXPECT_EQ(md.out.rfind("# Procedure — proj — ", 0), 0u) << md.out;
  EXPECT_NE(md.out.find("\n## Sequence\n"), std::string::npos) << md.out;
  EXPECT_NE(md.out.find("[redacted]"), std::string::npos);
  auto js = m.runSync({"procedure", "p1", "--format=json"});
  EXPECT_EQ(js.exitCode, 0) << js.err;
  // With exceptions off, malformed output gives a discarded value that is not an object, so the
  // next check fails and prints the text instead of throwing.
  json parsed = json::parse(js.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << js.out;
  EXPECT_EQ(parsed["total"], 2);

  auto missing = curlRequest("GET", base + "/api/project/nope/procedure");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "project not found");
  // The JSON is well formed and its hints value is a valid one, so the 400 comes from the extra
  // key with its 4097 characters.
  auto big = curlRequest("POST", base + "/api/project/p1/procedure",
                         R"({"hints":"off","x":")" + std::string(4097, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json::parse(big.body)["error"], "body: {\"hints\":\"on\"} or {\"hints\":\"off\"}");
  auto off = curlRequest("POST", base + "/api/project/p1/procedure", R"({"hints":"off"})");
  EXPECT_EQ(off.status, 200) << off.body;
  // from=x is no date, yet the settings answer still has to carry the hints value stored by the
  // POST before it.
  auto settings = curlRequest("GET", base + "/api/project/p1/procedure?op=settings&from=x");
  EXPECT_EQ(json::parse(settings.body)["hints"], "off");
  // The two dates lie 60 days apart in a leap year, well over the limit of 31.
  auto range = curlRequest("GET", base + "/api/project/p1/procedure?from=2024-01-01&to=2024-03-01");
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(json::parse(range.body)["error"], "at most 31 days per request");
}

}  // namespace
}  // namespace zv::entry
