// The team state in the daemon: the test-only program with a team list from
// its fixture (two team project folders, one of them not yet a project) and
// an account, against the stand-in of the account service. At start the
// team list is installed, the folder map saved, the new folder registered
// with default settings, and this machine's public key registered under the
// account's user id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "entry/testing/accountstub.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"

namespace zv::entry {
namespace {

using accounttest::AccountStub;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readText(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TeamState, TheFixturesListReachesTheDaemon) {
  AccountStub stub(true);
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  m.addEnv("ZVTEST_SERVICE_URL", stub.url());
  const std::string root = m.addProject();
  const std::string other = m.dir() + "/shared";
  std::filesystem::create_directories(other);
  const std::string fixture = m.dir() + "/team.json";
  std::ofstream(fixture) << json{
      {"team", {{"id", "team1"}, {"name", "Team"}}},
      {"members", {{{"user_id", "42"}, {"email", "ann@x.io"}, {"role", "owner"}}}},
      {"folders", {{root, "tp1"}, {other, "tp2"}}},
      {"account",
       {{"user_id", "42"},
        {"token", "tok"},
        {"email", "ann@x.io"}}}}.dump();
  m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();

  // The public key, under the account's user id.
  ASSERT_TRUE(
      daemontest::pollUntil([&] { return !stub.received("POST", "/device/pubkey").empty(); }, 60s))
      << d.out() << d.err();
  json key = stub.received("POST", "/device/pubkey").front();
  EXPECT_EQ(key["headers"]["X-User-ID"], "42");
  EXPECT_FALSE(
      json::parse(key["body"].get<std::string>())["pubkey_x25519_b64"].get<std::string>().empty());

  // The folder map, saved private and sorted.
  const std::string map = m.stateDir() + "/zorvane.teampaths";
  ASSERT_TRUE(daemontest::pollUntil([&] { return std::filesystem::exists(map); }, 60s));
  struct stat st {};
  ASSERT_EQ(::stat(map.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json saved = json::parse(readText(map), nullptr, false);
  EXPECT_EQ(saved, (json{{"tp1", root}, {"tp2", other}}));

  // The folder that was no project yet is one now, with default settings.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        return readText(m.stateDir() + "/zorvane.projects.json").find("tp2") != std::string::npos;
      },
      60s))
      << readText(m.stateDir() + "/zorvane.projects.json");
  json settings = json::parse(readText(other + "/.zorvane/settings.json"), nullptr, false);
  EXPECT_EQ(settings["include"], json::array({"*"}));
  // The project already registered keeps its own id.
  EXPECT_NE(readText(m.stateDir() + "/zorvane.projects.json").find("\"p1\""), std::string::npos);
}

// An agent's edit in the team project's folder passes the team write gate
// and its timeline event carries the team author identity.
TEST(TeamState, AnAgentsEditInTheTeamFolderIsATeamEvent) {
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  const std::string root = m.addProject();
  const std::string fixture = m.dir() + "/team.json";
  std::ofstream(fixture) << json{
      {"team", {{"id", "team1"}, {"name", "Team"}}},
      {"members", {{{"user_id", "42"}, {"email", "ann@x.io"}, {"role", "owner"}}}},
      {"folders", {{root, "tp1"}}},
      {"account",
       {{"user_id", "42"},
        {"email", "ann@x.io"}}}}.dump();
  m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  platform::ProcessSpec s = m.spec(
      {"tool", "p1", "code_edit", R"({"file":"notes.txt","content":"hello\n"})", "--agent=otter"});
  s.workDir = root;
  s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "ZORVANE_SESSION", "http_proxy",
                                       "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
  EXPECT_EQ(r->out.find("\u26d4"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("⛔"), std::string::npos) << r->out;
  std::string events;
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        daemontest::CurlAnswer a = daemontest::curlRequest(
            "GET", "http://127.0.0.1:" + m.port() + "/api/project/p1/events", "");
        events = a.body;
        return a.status == 200 && events.find("\"author\":\"ann@x.io\"") != std::string::npos;
      },
      60s))
      << events;
}

}  // namespace
}  // namespace zv::entry
