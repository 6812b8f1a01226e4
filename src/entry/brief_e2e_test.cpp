// The agent brief against the daemon program: GET /api/project/{id}/brief
// with curl in its forms (agent brief, text object, the task brief),
// its parameters, the served-size and delivery records in the project's
// sessions database, and the road of a delivery: a brief for a host session,
// then a Read of the delivered lines posted to /hook by the hook posting
// script, whose answer hints that those lines are already in the brief.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/sessions.h"
#include "base/testing/state_env.h"
#include "entry/testing/daemonproc.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/hooks";
const std::string kHostSession = "5d1c0c3e-8f1a-4b5e-9a2b-0c7d3e4f5a6b";

class BriefDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "mdb_dump", "bash"})
      if (platform::findExecutable(tool).empty()) ZV_SKIP_MISSING(tool) << "no " << tool;
    root = m.dir() + "/proj";
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/main.go")
        << "package main\n\nimport \"fmt\"\n\n// main greets.\nfunc main() {\n"
           "\tfmt.Println(greet(\"dev\"))\n}\n\nfunc greet(n string) string {\n"
           "\treturn \"hi \" + n\n}\n";
    std::ofstream(root + "/src/util.go") << "package main\n\nfunc util() int {\n\treturn 1\n}\n";
    // The files are older than any brief of the test.
    for (const char* f : {"/src/main.go", "/src/util.go"})
      fs::last_write_time(root + f, fs::file_time_type::clock::now() - 1h);
    m.registerRoot(root);
    d = std::make_unique<daemontest::Daemon>(m);
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port();
    // Indexed once the file index answers.
    ASSERT_TRUE(daemontest::pollUntil(
        [&] {
          auto a = curlGet(base + "/api/project/p1/outline?file=src/main.go&agent=tester");
          return a.status == 200 && a.body.find("greet") != std::string::npos;
        },
        30s));
  }

  json brief(const std::string& query, const std::vector<std::string>& headers = {}) {
    auto a = curlGet(base + "/api/project/p1/brief?" + query, headers);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // The values of one bucket of the project's sessions database.
  std::vector<std::string> bucket(const std::string& name) {
    std::vector<std::string> out;
    for (auto& [k, v] : daemontest::mdbBucket(root + "/.zorvane/sessions.db", name))
      out.push_back(v);
    return out;
  }
  bool savingsHold(const std::string& part) {
    return daemontest::pollUntil(
        [&] {
          for (const std::string& v : bucket("savings"))
            if (v.find(part) != std::string::npos) return true;
          return false;
        },
        10s);
  }

  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string root, base;
};

TEST_F(BriefDoor, FormsAndParameters) {
  // agent_brief alone: the agent form; q alone: the task brief.
  json a = brief("agent_brief=yes");
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["flow"]["status"], "(no topic: the files' records follow)");
  EXPECT_TRUE(a["text"].get<std::string>().find("/api/project/p1/grep?q=") != std::string::npos);
  auto task = curlGet(base + "/api/project/p1/brief?q=fix+the+login");
  EXPECT_EQ(task.status, 200);
  EXPECT_EQ(json::parse(task.body)["text"].get<std::string>().rfind("=== BRIEF: fix the login", 0),
            0u)
      << task.body;
  EXPECT_EQ(curlGet(base + "/api/project/nope/brief?agent_brief=1").status, 404);

  // files (split at ";" — escaped, as a query value — and ",") then file.
  a = brief("files=a.go%3Bb.go,c.go&file=d.go&code=off");
  EXPECT_EQ(a["requested_files"], json::array({"a.go", "b.go", "c.go", "d.go"}));
  EXPECT_EQ(a["code_budget_tokens"], 0);
  EXPECT_EQ(a["code"], json::array());

  // format=TEXT: the text object; the served size recorded.
  json t = brief("files=src/main.go&format=TEXT&code=off");
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t["format"], "text");
  EXPECT_EQ(t["chars"], t["text"].get<std::string>().size());
  EXPECT_NE(t["text"].get<std::string>().find("• src/main.go (requested, 2 symbols)"),
            std::string::npos)
      << t;
  EXPECT_TRUE(savingsHold("agent-brief topic= files=src/main.go"));
}

TEST_F(BriefDoor, DeliveriesByParameterAndHeaderAndDry) {
  const std::string codex = agents::agentSessionCode("codex", "abc");
  // dry: the served size only.
  json a = brief("files=src/main.go&q=fix+greet&dry=1&session=abc&provider=codex");
  ASSERT_GT(a["code_delivered"].get<int>(), 0) << a.dump();
  EXPECT_TRUE(savingsHold("\"tool\":\"brief\""));
  EXPECT_TRUE(bucket("brief_code").empty());
  // The session of the query.
  a = brief("files=src/main.go&q=fix+greet&session=abc&provider=codex");
  std::vector<std::string> got = bucket("brief_code");
  ASSERT_EQ(got.size(), 1u);
  json rec = json::parse(got[0]);
  EXPECT_EQ(rec["session"], codex);
  EXPECT_EQ(rec["status"], "sent");
  EXPECT_EQ(rec["items"][0]["file"], "src/main.go");
  // The session of the headers.
  brief("files=src/main.go&q=fix+greet", {"X-Zorvane-Session: def", "X-Zorvane-Provider: codex"});
  got = bucket("brief_code");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[1])["session"], agents::agentSessionCode("codex", "def"));
  // A budget too small for any code block: neither form records a delivery,
  // and the JSON form's items carry no certified lines.
  json t = brief("files=src/main.go&q=fix+greet&session=abc&provider=codex&format=text&chars=300");
  EXPECT_EQ(t["text"].get<std::string>().find("## CODE"), std::string::npos);
  a = brief("files=src/main.go&q=fix+greet&session=abc&provider=codex&chars=300");
  EXPECT_EQ(a["code_delivered"], 0);
  for (const json& it : a["code"])
    EXPECT_FALSE(it.contains("lines")) << it;
  EXPECT_EQ(bucket("brief_code").size(), 2u);
}

TEST_F(BriefDoor, ADeliveredRangeIsHintedAtTheNextRead) {
  const std::string code = agents::agentSessionCode("claude-code", kHostSession);
  json a = brief("files=src/main.go&q=fix+greet&session=" + kHostSession + "&provider=claude-code");
  ASSERT_GT(a["code_delivered"].get<int>(), 0) << a.dump();
  std::string hash;
  for (const json& it : a["code"])
    if (it.value("state", "") == "CERTIFIED") {
      hash = it["hash"];
      break;
    }
  ASSERT_FALSE(hash.empty());
  // The Read of the whole file: the pre confirms the delivery and hints it.
  platform::ProcessSpec s;
  s.argv = {"bash",
            kFixtures + "/post-hook.sh",
            base,
            root,
            "pre",
            "claude-code",
            kFixtures + "/claude-code/pre-read.json"};
  s.timeout = 30s;
  auto r = platform::runProcess(s);
  ASSERT_TRUE(r.isOk());
  std::string hint;
  std::istringstream lines(r.value().out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("hint=", 0) == 0) hint = l.substr(5);
  EXPECT_EQ(hint.rfind("Zorvane: src/main.go lines ", 0), 0u) << r.value().out;
  EXPECT_NE(hint.find("are already in your brief, CERTIFIED #" + hash), std::string::npos)
      << r.value().out;
  std::vector<std::string> got = bucket("brief_code");
  ASSERT_EQ(got.size(), 1u);
  json rec = json::parse(got[0]);
  EXPECT_EQ(rec["session"], code);
  EXPECT_EQ(rec["status"], "confirmed");
}

}  // namespace
}  // namespace zv::entry
