// The connect routes and the automatic connect of the built daemon, asked
// with curl: a machine of its own (temporary home and state folder) with fake
// `claude` and `codex` programs on the search path and one registered
// project; the AI tools' files are read back from the temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>

#include "base/json.h"
#include "entry/testing/daemonproc.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using daemontest::pollUntil;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

struct ConnectMachine {
  Machine m;
  std::string home = m.dir() + "/home";
  std::string root;
  std::optional<Daemon> d;
  ConnectMachine() {
    std::string bin = m.dir() + "/bin";
    fs::create_directories(bin);
    for (const char* name : {"claude", "codex"}) {
      std::ofstream(bin + "/" + name) << "#!/bin/sh\nexit 0\n";
      ::chmod((bin + "/" + name).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    m.addEnv("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    root = m.addProject();
  }
  void start() {
    d.emplace(m);
    ASSERT_TRUE(d->waitReady(std::chrono::seconds(60))) << d->out() << d->err();
  }
  void stop() { d.reset(); }
  std::string base() const { return "http://127.0.0.1:" + m.port(); }
  std::pair<int, Json> call(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    auto a = curlRequest(method, base() + target, body);
    Json j = Json::parse(a.body, nullptr, false);
    return {a.status, j};
  }
  std::string providerStatus(const Json& st, const std::string& id) {
    for (const auto& p : st["providers"])
      if (p["provider"] == id) return p["status"].get<std::string>();
    return "";
  }
};

TEST(ConnectRest, RoutesAnswersAndWrites) {
  ConnectMachine c;
  c.start();
  const std::string other = c.m.dir() + "/elsewhere";
  fs::create_directories(other);
  const std::string big = "{\"provider\":\"" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" when the answer is not an error
  };
  const Case cases[] = {
      {"GET", "/api/connect?project=nope&root=" + other, "", 404, "project not found"},
      {"GET", "/api/connect/auto", "", 404, "unknown connect route"},
      {"PUT", "/api/connect", "{}", 404, "unknown connect route"},
      {"GET", "/api/connect/history", "", 404, "unknown connect route"},
      {"GET", "/api/project/nope/connect", "", 404, "project not found"},
      {"POST", "/api/connect", R"({"scope":"team","root":"/x"})", 400, "scope is user or project"},
      {"POST", "/api/connect", "{", 400, "invalid JSON"},
      {"POST", "/api/connect", big, 400, "invalid JSON"},
      {"POST", "/api/connect", R"({"provider":"vim"})", 400, ""},
      {"POST", "/api/connect", R"({"scope":"project","root":")" + other + "\"}", 404,
       "project not found"},
      {"POST", "/api/connect/auto", R"({"consent":1})", 400, "invalid JSON"},
  };
  for (const Case& k : cases) {
    auto [status, j] = c.call(k.method, k.target, k.body);
    EXPECT_EQ(status, k.status) << k.method << " " << k.target << " " << j.dump();
    if (!k.error.empty()) {
      EXPECT_EQ(j["error"], k.error) << k.target;
    }
  }
  EXPECT_FALSE(fs::exists(other + "/.mcp.json"));
  EXPECT_FALSE(fs::exists(c.home + "/.claude.json"));

  // The status of the machine itself, with the mode and an empty history.
  auto [s0, st0] = c.call("GET", "/api/connect");
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(st0["status"].value("root", ""), "");
  EXPECT_EQ(st0["auto"], "ask");
  EXPECT_EQ(st0["home_problem"], "");
  EXPECT_EQ(st0["history"], Json::array());
  EXPECT_EQ(c.providerStatus(st0["status"], "claude-code"), "to_connect");
  for (const auto& p : st0["status"]["providers"])
    EXPECT_EQ(p["badge"], "not_connected") << p.dump();

  // Sightings of an unregistered folder: none, and the command says "no".
  auto [s1, seen] = c.call("GET", "/api/connect/seen?root=" + other);
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(seen, Json::parse(R"({"root":")" + other + R"(","seen":{}})"));
  auto cmd = c.m.runSync({"connect", "--project", other});
  EXPECT_EQ(cmd.exitCode, 0);
  EXPECT_EQ(cmd.out.find("usage unknown"), std::string::npos) << cmd.out;
  EXPECT_NE(cmd.out.find("Claude Code  yes        no "), std::string::npos) << cmd.out;

  // A dry run writes nothing; an empty body connects every fitting tool.
  auto [s2, dry] = c.call("POST", "/api/connect", R"({"dry_run":true})");
  ASSERT_EQ(s2, 200) << dry.dump();
  ASSERT_EQ(dry["results"].size(), 2u);
  EXPECT_FALSE(fs::exists(c.home + "/.claude.json"));
  EXPECT_FALSE(fs::exists(c.home + "/.zorvane/connect.json"));
  auto [s3, all] = c.call("POST", "/api/connect", "");
  ASSERT_EQ(s3, 200) << all.dump();
  ASSERT_EQ(all["results"].size(), 2u);
  EXPECT_EQ(all["auto"], "ask");
  EXPECT_EQ(c.providerStatus(all["status"], "claude-code"), "connected");
  EXPECT_NE(readAll(c.home + "/.claude.json").find("\"zorvane\""), std::string::npos);
  for (const auto& p : all["status"]["providers"])
    if (p["provider"] == "claude-code") {
      EXPECT_EQ(p["badge"], "waiting");
    }

  // Project scope into the registered project, by its id in the path.
  auto [s4, proj] =
      c.call("POST", "/api/project/p1/connect", R"({"provider":"claude","scope":"project"})");
  ASSERT_EQ(s4, 200) << proj.dump();
  EXPECT_TRUE(fs::exists(c.root + "/.mcp.json"));
  auto [s5, byRoot] = c.call("GET", "/api/connect?root=" + c.root);
  ASSERT_EQ(s5, 200);
  EXPECT_FALSE(byRoot["history"].empty());

  // Removal gives the user file back.
  auto [s9, gone] = c.call("POST", "/api/connect", R"({"provider":"claude","remove":true})");
  ASSERT_EQ(s9, 200) << gone.dump();
  EXPECT_EQ(c.providerStatus(gone["status"], "claude-code"), "to_connect");
  EXPECT_FALSE(fs::exists(c.home + "/.claude.json"));
}

TEST(ConnectRest, FailedRunCarriesItsError) {
  ConnectMachine c;
  c.start();
  std::ofstream(c.home + "/.codex") << "a file where the folder should be";
  auto [status, j] = c.call("POST", "/api/connect", R"({"provider":"codex"})");
  ASSERT_EQ(status, 200) << j.dump();
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_FALSE(j["results"][0].value("error", "").empty()) << j.dump();
  auto [s2, st] = c.call("GET", "/api/connect");
  ASSERT_EQ(s2, 200);
  ASSERT_FALSE(st["history"].empty());
  EXPECT_EQ(st["history"][0]["action"], "failed");
}

TEST(ConnectRest, AutomaticConnect) {
  ConnectMachine c;
  // The project uses Codex (its folder is there).
  fs::create_directories(c.root + "/.codex");
  // Claude Code is connected at user scope before the daemon starts.
  auto first = c.m.runSync({"connect", "claude"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  c.start();
  auto [s0, st0] = c.call("GET", "/api/connect");
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(st0["auto"], "ask");
  EXPECT_EQ(c.providerStatus(st0["status"], "codex"), "to_connect");

  // A new port reaches the recorded installation at the next start, whatever
  // the mode.
  c.stop();
  const std::string port = daemontest::freePort();
  std::ofstream(c.m.stateDir() + "/zorvane.cfg") << "{\"port\": \"" << port << "\"}";
  Daemon d2(c.m);
  ASSERT_TRUE(d2.waitReady(std::chrono::seconds(60))) << d2.out();
  const std::string base2 = "http://127.0.0.1:" + port;
  ASSERT_TRUE(pollUntil(
      [&] { return readAll(c.home + "/.claude.json").find(":" + port + "/") != std::string::npos; },
      std::chrono::seconds(60)))
      << readAll(c.home + "/.claude.json");
  auto st1 = daemontest::curlRequest("GET", base2 + "/api/connect");
  Json j1 = Json::parse(st1.body, nullptr, false);
  EXPECT_EQ(c.providerStatus(j1["status"], "claude-code"), "connected") << st1.body;
  EXPECT_EQ(j1["auto"], "ask");
  EXPECT_EQ(c.providerStatus(j1["status"], "codex"), "to_connect") << "nothing connects on ask";

  // The command's words ask the daemon.
  auto ask = c.m.runSync({"connect", "auto"});
  EXPECT_EQ(ask.exitCode, 0);
  EXPECT_EQ(ask.out, "automatic connect: ask (not chosen yet: zorvane connect auto on|off)\n");

  // Declining writes "off" and runs nothing.
  auto no = daemontest::curlRequest("POST", base2 + "/api/connect/auto", R"({"consent":false})");
  ASSERT_EQ(no.status, 200) << no.body;
  EXPECT_EQ(Json::parse(no.body)["results"], Json::array());
  EXPECT_EQ(Json::parse(no.body)["auto"], "off");
  EXPECT_EQ(c.m.runSync({"connect", "auto"}).out, "automatic connect: off\n");

  // Consent: the mode file, and Codex connected at user scope, automatically.
  auto yes = c.m.runSync({"connect", "auto", "on", "--json"});
  ASSERT_EQ(yes.exitCode, 0) << yes.out << yes.err;
  Json y = Json::parse(yes.out);
  EXPECT_EQ(y["auto"], "on");
  ASSERT_EQ(y["results"].size(), 1u) << yes.out;
  EXPECT_EQ(y["results"][0]["provider"], "codex");
  EXPECT_EQ(y["results"][0]["scope"], "user");
  const std::string mode = readAll(c.m.stateDir() + "/zorvane.connect.json");
  EXPECT_TRUE(std::regex_match(
      mode,
      std::regex(
          R"re(\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","connect_auto":true\})re")))
      << mode;
  struct stat sb {};
  ASSERT_EQ(::stat((c.m.stateDir() + "/zorvane.connect.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto st2 = daemontest::curlRequest("GET", base2 + "/api/connect");
  Json j2 = Json::parse(st2.body);
  EXPECT_EQ(c.providerStatus(j2["status"], "codex"), "connected");
  ASSERT_FALSE(j2["history"].empty());
  EXPECT_EQ(j2["history"][0]["provider"], "codex");
  EXPECT_EQ(j2["history"][0]["auto"], true);
  ASSERT_TRUE(j2["history"][0].contains("timelines")) << j2["history"][0].dump();
  EXPECT_EQ(j2["history"][0]["timelines"][0]["id"], "p1");
  // The connection is an event in the timeline of the project that uses it.
  const std::string events = base2 + "/api/project/p1/events?kind=connect";
  EXPECT_TRUE(
      pollUntil([&] { return daemontest::curlGet(events).body.find("Codex") != std::string::npos; },
                std::chrono::seconds(30)))
      << daemontest::curlGet(events).body;
}

}  // namespace
}  // namespace zv::entry
