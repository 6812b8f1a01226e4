// Sharing agent work end to end: the test-only program with a team fixture
// that turns agent sharing on and sends team events to the service, a person
// signed in, and the local stand-in of the account service answering the
// team's report keys. A session starts, reads a file and ends; its sealed
// report reaches the stand-in, and Python's cryptography opens it with the
// reader's private key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "entry/testing/accountstub.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using accounttest::AccountStub;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFixtures = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/hooks";
// A reader's device key pair (X25519): the private half stays with the test.
constexpr const char* kReaderPrivHex =
    "b81f384886938d322a7c87799eb708fbe3a8d980efa47239c2ea4c8c6f2c9f68";
constexpr const char* kReaderPubB64 = "H7qp26BntiOnISerpDhRuvpaDpM0uC0ptGciqL/2YCk=";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReportSharing, AnEndedSessionsSealedReportReachesTheServiceAndOpens) {
  const std::string npm = std::string(ZV_SOURCE_DIR) + "/tests/npm";
  if (!fs::exists(npm + "/node_modules/@modelcontextprotocol/sdk"))
    ZV_SKIP_MISSING("the MCP client SDK (tests/npm)")
        << "the MCP SDK is not installed in tests/npm";
  for (const char* tool : {"node", "curl", "bash"})
    if (platform::findExecutable(tool).empty()) ZV_SKIP_MISSING(tool) << "no " << tool;
  AccountStub stub(true);
  ASSERT_TRUE(stub.running()) << "the python3 stub did not start";
  stub.route("GET /team/report-keys",
             {{"payload",
               {{"keys",
                 {{{"user_id", "u-bob"},
                   {"email", "bob@x.io"},
                   {"role", "admin"},
                   {"hardware_id", "hw-bob"},
                   {"pubkey", kReaderPubB64}},
                  {{"user_id", "u-cy"},
                   {"email", "cy@x.io"},
                   {"role", "member"},
                   {"pubkey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}}}}}});

  Machine m;
  m.setProgram(ZV_TEST_PROGRAM);
  m.addEnv("ZVTEST_SERVICE_URL", stub.url());
  m.addEnv("ZVTEST_SIGNED_IN", "ann@x.io");
  const std::string root = m.addProject();
  const std::string fixture = root + "/../team.json";
  std::ofstream(fixture) << json{
      {"team", {{"id", "team1"}, {"name", "Team"}}},
      {"members",
       {{{"user_id", "u-ann"}, {"email", "ann@x.io"}, {"role", "member"}},
        {{"user_id", "u-bob"}, {"email", "bob@x.io"}, {"role", "admin"}}}},
      {"folders", {{root, "tp1"}}},
      {"me", "ann@x.io"},
      {"share_agents", "on"},
      {"publish", "service"}}.dump();
  m.addEnv("ZVTEST_TEAM_FIXTURE", fixture);
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();

  // The host's session events through the session tool (the npm MCP
  // client), a read through the posting script.
  auto sessionEvent = [&](const std::string& event, const std::string& file) {
    std::string text = readText(kFixtures + "/claude-code/" + file);
    for (size_t at; (at = text.find("/home/dev/proj")) != std::string::npos;)
      text.replace(at, 14, root);
    json steps = json::array({{{"name", "session_hook"},
                               {"arguments",
                                {{"root", root},
                                 {"event", event},
                                 {"agent_type", "claude-code"},
                                 {"hook", json::parse(text)}}}}});
    platform::ProcessSpec s;
    s.argv = {"node", std::string(ZV_SOURCE_DIR) + "/tests/mcp_e2e/tasks_client.mjs", base, npm,
              steps.dump()};
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(r.value().exitCode, 0) << r.value().out << r.value().err;
    EXPECT_NE(r.value().out.find("ok"), std::string::npos) << r.value().out;
  };
  sessionEvent("start", "session-start-startup.json");
  {
    platform::ProcessSpec s;
    s.argv = {"bash",
              kFixtures + "/post-hook.sh",
              base,
              root,
              "post",
              "claude-code",
              kFixtures + "/claude-code/post-read.json"};
    s.timeout = 30s;
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_NE(r.value().out.find("status=200"), std::string::npos) << r.value().out;
  }
  sessionEvent("end", "session-end-prompt_input_exit.json");

  // The session's report, sealed, published as a team event to the service.
  std::vector<json> sealed;
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        sealed.clear();
        for (const json& req : stub.received("POST", "/team/events")) {
          json body = json::parse(req["body"].get<std::string>(), nullptr, false);
          if (body.is_object() && body["kind"] == "report_sealed") sealed.push_back(body);
        }
        for (const json& b : sealed)
          if (b["payload"]["id"].get<std::string>().rfind("as_", 0) == 0) return true;
        return false;
      },
      60s))
      <<
      [&] {
        std::string all;
        for (const json& req : stub.received())
          all += req["method"].get<std::string>() + " " + req["path"].get<std::string>() + " " +
                 req["body"].get<std::string>().substr(0, 300) + "\n";
        return all + daemontest::curlRequest("GET", base + "/api/project/p1/reports?days=2").body;
      }()
      << d.err();
  bool keysAsked = false;
  for (const json& req : stub.received())
    keysAsked |= req["method"] == "GET" && req["path"] == "/team/report-keys?team_id=team1";
  EXPECT_TRUE(keysAsked) << "the readers' keys come from the service";

  bool session = false;
  for (const json& b : sealed) {
    EXPECT_EQ(b["team_id"], "team1");
    EXPECT_EQ(b["project_id"], "tp1");
    const json& env = b["payload"];
    EXPECT_EQ(env["project_id"], "tp1");
    ASSERT_EQ(env["recipients"].size(), 1u) << "only the admin's key reads a member's report";
    EXPECT_EQ(env["recipients"][0]["pub_b64"], kReaderPubB64) << env.dump();
    EXPECT_EQ(env.dump().find("agent_work"), std::string::npos) << "the record travels sealed";

    const std::string path = m.dir() + "/envelope.json";
    std::ofstream(path) << env.dump();
    platform::ProcessSpec s;
    s.argv = {"/usr/bin/python3",
              std::string(ZV_SOURCE_DIR) + "/src/reports/testing/sealref.py",
              "open",
              "team1",
              kReaderPrivHex,
              kReaderPubB64,
              path};
    s.timeout = 60s;
    auto r = platform::runProcess(s);
    ASSERT_TRUE(r.isOk()) << r.message();
    ASSERT_EQ(r.value().exitCode, 0) << r.value().err;
    json rec = json::parse(r.value().out, nullptr, false);
    ASSERT_TRUE(rec.is_object()) << r.value().out;
    EXPECT_EQ(rec["id"], env["id"]);
    EXPECT_EQ(rec["member_email"], "ann@x.io");
    if (rec["kind"] != "agent_session") continue;
    session = true;
    const json& work = rec["agent_work"]["session"];
    EXPECT_EQ(work["kind"], "session") << rec.dump();
    EXPECT_EQ(work["ended"], true) << rec.dump();
    EXPECT_GE(work["steps"].get<int>(), 1) << rec.dump();
  }
  EXPECT_TRUE(session);
}

}  // namespace
}  // namespace zv::entry
