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

#include "base/hash.h"
#include "entry/testing/accountstub.h"
#include "entry/testing/daemonproc.h"
#include "peerwire/testing/peers.h"
#include "platform/process.h"
#include "platform/testing/require.h"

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

// An agent's edit in the team project's folder, with the team reached,
// passes the team write gate and takes the team lock; its timeline event
// carries the team author identity.
TEST(TeamState, AnAgentsEditInTheTeamFolderIsATeamEvent) {
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  const std::string root = m.addProject();
  const std::string fixture = m.dir() + "/team.json";
  std::ofstream(fixture) << json{
      {"team", {{"id", "team1"}, {"name", "Team"}}},
      {"members", {{{"user_id", "42"}, {"email", "ann@x.io"}, {"role", "owner"}}}},
      {"folders", {{root, "tp1"}}},
      {"online", true},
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

// The agent doors of a team project whose team is out of reach (no team
// transport in the daemon): code_edit, a file delete and code_lock are
// refused with the team-lock refusal object and a retry after 30 s, and
// nothing is written. A file whose team lock another member holds is
// refused with the holder and the lapse clause. The collaboration status of
// a shared, an unshared and an unknown project over curl.
struct TeamMachine {
  Machine m;
  std::string shared, plain;
  explicit TeamMachine(bool online) {
    m.setProgram(ZV_TEST_PROGRAM);
    shared = m.dir() + "/shared";
    plain = m.dir() + "/plain";
    for (const std::string& r : {shared, plain}) {
      std::filesystem::create_directories(r + "/src");
      std::ofstream(r + "/keep.txt") << "keep\n";
    }
    std::ofstream(m.stateDir() + "/zorvane.projects.json") << json{
        {"projects",
         {{{"id", "p1"}, {"name", "shared"}, {"path", shared}},
          {{"id", "p2"}, {"name", "plain"}, {"path", plain}}}}}.dump();
    const std::string fixture = m.dir() + "/team.json";
    json f = {{"team", {{"id", "team1"}, {"name", "Team"}}},
              {"members", {{{"user_id", "42"}, {"email", "ann@x.io"}, {"role", "owner"}}}},
              {"me", "ann@x.io"},
              {"folders", {{shared, "tp1"}}},
              {"account", {{"user_id", "42"}, {"email", "ann@x.io"}}}};
    if (online) {
      f["online"] = true;
      f["held_locks"] = {{"src/busy.go", 7}};
    }
    std::ofstream(fixture) << f.dump();
    m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  }
  // One tool call through the npm MCP SDK client: its answer text.
  std::string call(const std::string& tool, json args) {
    daemontest::McpAnswer r = daemontest::mcpCall(m.port(), {{tool, args.dump()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  std::string url(const std::string& tail) { return "http://127.0.0.1:" + m.port() + tail; }
};

TEST(TeamWriteDoors, RefusedWhileTheTeamIsOutOfReach) {
  TeamMachine tm(false);
  Daemon d(tm.m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string refusal =
      R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync is )"
      R"(offline: the write lock cannot be taken. Retry when the connection is back; read-only )"
      R"(tools keep working.","retry_after_seconds":30})";

  const std::string edit = tm.call("code_edit", {{"root", tm.shared},
                                                 {"agent", "otter"},
                                                 {"file", "src/new.go"},
                                                 {"content", "package x\n"}});
  EXPECT_NE(edit.find(refusal), std::string::npos) << edit;
  EXPECT_FALSE(std::filesystem::exists(tm.shared + "/src/new.go"));

  // (A codename belongs to the MCP session that used it first.)
  const std::string lock =
      tm.call("code_lock",
              {{"root", tm.shared}, {"agent", "heron"}, {"op", "acquire"}, {"path", "keep.txt"}});
  EXPECT_NE(lock.find(refusal), std::string::npos) << lock;

  daemontest::CurlAnswer del = daemontest::curlRequest(
      "POST", tm.url("/api/project/p1/file-delete"), R"({"path":"keep.txt","agent":"otter"})");
  json dj = json::parse(del.body, nullptr, false);
  EXPECT_EQ(dj["code"], "team_lock_unavailable") << del.body;
  EXPECT_EQ(dj["retry_after_seconds"], 30) << del.body;
  EXPECT_EQ(dj["ok"], false) << del.body;
  EXPECT_TRUE(std::filesystem::exists(tm.shared + "/keep.txt"));

  // The folder of no team is not touched by the gate.
  const std::string plain = tm.call(
      "code_edit",
      {{"root", tm.plain}, {"agent", "otter"}, {"file", "src/new.go"}, {"content", "package x\n"}});
  EXPECT_EQ(plain.find("team_lock_unavailable"), std::string::npos) << plain;
  EXPECT_TRUE(std::filesystem::exists(tm.plain + "/src/new.go"));

  // Collaboration status: shared but not reached; unshared; unknown.
  daemontest::CurlAnswer c1 = daemontest::curlRequest("GET", tm.url("/api/project/p1/collab"));
  ASSERT_EQ(c1.status, 200) << c1.body;
  json s1 = json::parse(c1.body);
  EXPECT_EQ(s1["shared"], true);
  EXPECT_EQ(s1["team_id"], "team1");
  EXPECT_EQ(s1["project_id"], "tp1");
  EXPECT_EQ(s1["role"], "owner");
  EXPECT_EQ(s1["connected"], false);
  EXPECT_EQ(s1["locking"], false);
  EXPECT_EQ(s1["channel"], "zorvane");
  EXPECT_EQ(s1["drive"], "local");
  daemontest::CurlAnswer c2 = daemontest::curlRequest("GET", tm.url("/api/project/p2/collab"));
  ASSERT_EQ(c2.status, 200) << c2.body;
  json s2 = json::parse(c2.body);
  EXPECT_EQ(s2["shared"], false);
  EXPECT_EQ(s2["team_id"], "");
  EXPECT_EQ(s2["has_key"], false);
  EXPECT_EQ(s2["connected"], false);
  EXPECT_EQ(s2["channel"], "");
  EXPECT_TRUE(s2["local_locks"].is_object());
  daemontest::CurlAnswer c3 = daemontest::curlRequest("GET", tm.url("/api/project/nope/collab"));
  EXPECT_EQ(c3.status, 404) << c3.body;
  EXPECT_EQ(json::parse(c3.body, nullptr, false)["error"], "project not found") << c3.body;
}

TEST(TeamWriteDoors, AFileAnotherMemberHoldsIsRefused) {
  TeamMachine tm(true);
  Daemon d(tm.m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string busy = tm.call("code_edit", {{"root", tm.shared},
                                                 {"agent", "otter"},
                                                 {"file", "src/busy.go"},
                                                 {"content", "package x\n"}});
  EXPECT_NE(busy.find("\xE2\x9B\x94 7 is editing src/busy.go right now \xE2\x80\x94 wait until "
                      "they release the lock \xE2\x80\x94 if their machine has gone quiet the "
                      "lock lapses by 08:15:00 UTC (cooperative team lock)."),
            std::string::npos)
      << busy;
  EXPECT_FALSE(std::filesystem::exists(tm.shared + "/src/busy.go"));
  const std::string free = tm.call("code_edit", {{"root", tm.shared},
                                                 {"agent", "otter"},
                                                 {"file", "src/free.go"},
                                                 {"content", "package x\n"}});
  EXPECT_TRUE(std::filesystem::exists(tm.shared + "/src/free.go")) << free;
  daemontest::CurlAnswer c1 = daemontest::curlRequest("GET", tm.url("/api/project/p1/collab"));
  json s1 = json::parse(c1.body, nullptr, false);
  EXPECT_EQ(s1["connected"], true) << c1.body;
  EXPECT_EQ(s1["locking"], true) << c1.body;
}

// The realtime link alone (no platform transport): the fixture's account
// carries a realtime address and token, and the daemon dials nats-server
// over TLS. The team project "a.b" cannot name a subject, so it is not
// wired, and with none of its events able to flow a write into its folder
// is refused as while the link is down.
TEST(TeamWriteDoors, AProjectIdThatCannotNameASubjectIsNotWiredAndRefusesWrites) {
  namespace pt = peerwire::testing;
  for (const char* p : {"nats-server", "openssl"})
    if (!pt::haveProgram(p)) ZV_SKIP_MISSING(p) << "a peer of the realtime link";
  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  const std::string root = m.addProject();
  pt::TestCA ca;
  std::filesystem::create_directories(m.dir() + "/ca");
  std::filesystem::create_directories(m.dir() + "/nats");
  ASSERT_TRUE(ca.make(m.dir() + "/ca"));
  pt::NatsServer nats;
  nats.dir = m.dir() + "/nats";
  nats.extra = "tls { cert_file: \"" + ca.cert + "\", key_file: \"" + ca.key +
               "\" }\ntrace: true\nauthorization { users: [ { user: \"42\", password: "
               "\"acct-secret\" } ] }\n";
  ASSERT_TRUE(nats.start()) << nats.log();
  m.addEnv("SSL_CERT_FILE", ca.caCert);
  const json claims = {
      {"user_id", "42"},
      {"teams", {{{"team_id", "team1"}, {"role", "member"}, {"projects", {"a.b"}}}}}};
  const std::string fixture = m.dir() + "/team.json";
  std::ofstream(fixture) << json{{"team", {{"id", "team1"}, {"name", "Team"}}},
                                 {"members",
                                  {{{"user_id", "42"}, {"email", "ann@x.io"}, {"role", "member"}}}},
                                 {"folders", {{root, "a.b"}}},
                                 {"account",
                                  {{"user_id", "42"},
                                   {"token", "acct-secret"},
                                   {"email", "ann@x.io"},
                                   {"realtime_url", "tls://localhost:" + std::to_string(nats.port)},
                                   {"rt_token", base64Encode(claims.dump()) + ".sig"}}}}
                                .dump();
  m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  // The link is up and wired (its inbox subscribed, as the server's trace
  // shows), yet no subject of the team project was subscribed.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] { return nats.log().find("[SUB user.42.inbox ") != std::string::npos; }, 60s))
      << d.out() << d.err() << nats.log();
  EXPECT_EQ(nats.log().find("[SUB team."), std::string::npos) << nats.log();

  const std::string before = readText(root + "/src/main.go");
  daemontest::McpAnswer r =
      daemontest::mcpCall(m.port(), {{"code_edit", json{{"root", root},
                                                        {"agent", "otter"},
                                                        {"file", "src/main.go"},
                                                        {"content", "package main\n"}}
                                                       .dump()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"code":"team_lock_unavailable","error":"realtime_unreachable",)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readText(root + "/src/main.go"), before);
}

}  // namespace
}  // namespace zv::entry
