// The task brief against the daemon program: GET /api/project/{id}/brief?q=
// with curl (the answer, its language, the savings row, an unknown project)
// and the command "brief" as a process (usage, the task brief, the agent
// form through --session in both spellings, ZORVANE_SESSION alone, --text).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "entry/briefcmd.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::curlRequest;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the translation of words into a request on its own; no daemon is started.
TEST(BriefWords, RequestsOfTheWords) {
  struct Case {
    std::vector<std::string> words;
    std::string session;
    bool usage;
    QueryValues query;
  };
  // Among the less obvious rows, a repeated --topic keeps the last value, the dispatcher's session
  // B wins over A from the words, and a bare --session without a value is treated as task text.
  const Case cases[] = {
      {{}, "", true, {}},
      {{"p1"}, "", true, {}},
      {{"p1", "fix", "the", "login"}, "", false, {{"q", {"fix the login"}}}},
      {{"p1"}, "S", false, {{"session", {"S"}}, {"agent_brief", {"1"}}}},
      {{"p1", "--topic=a", "--topic=auth", "--files=a.go,b.go", "--text", "--history", "why"},
       "",
       false,
       {{"topic", {"auth"}},
        {"files", {"a.go,b.go"}},
        {"format", {"text"}},
        {"history", {"1"}},
        {"q", {"why"}}}},
      {{"p1", "--session=A", "--agent-brief"},
       "B",
       false,
       {{"session", {"B"}}, {"agent_brief", {"1"}}}},
      {{"p1", "--session"}, "", false, {{"q", {"--session"}}}},
  };
  for (const Case& c : cases) {
    BriefRequest r = briefRequest(c.words, c.session);
    EXPECT_EQ(r.usage, c.usage) << c.words.size();
    // A usage answer returns before path and query are filled, so there is nothing more to
    // compare.
    if (c.usage) continue;
    EXPECT_EQ(r.path, "/api/project/p1/brief");
    EXPECT_EQ(r.query, c.query) << c.words.size();
  }
  // The id is escaped as one path segment: the slash becomes %2F and the space %20, so it cannot
  // add a path level.
  EXPECT_EQ(briefRequest({"a/b c", "x"}, "").path, "/api/project/a%2Fb%20c/brief");
}

// Gives each test its own machine with one small Go project, a running daemon and one stored fact
// about the symbol Login, so that a brief has a fact, a symbol and source code to show.
class TaskBriefDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "mdb_dump"})
      if (platform::findExecutable(tool).empty()) ZV_SKIP_MISSING(tool) << "no " << tool;
    root = m.dir() + "/proj";
    fs::create_directories(root + "/src/auth");
    std::ofstream(root + "/src/auth/login.go")
        << "package auth\n\n// Login checks the password.\nfunc Login(user, pass string) bool {\n"
           "\treturn user != \"\" && pass != \"\"\n}\n";
    // The project is registered before the daemon starts, and the requests below reach it as p1.
    m.registerRoot(root);
    d = std::make_unique<daemontest::Daemon>(m);
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    base = "http://127.0.0.1:" + m.port() + "/api/project/";
    // A ready daemon may not have indexed the file yet. Waiting until the outline names Login
    // keeps the symbol and code sections from depending on timing.
    ASSERT_TRUE(daemontest::pollUntil(
        [&] {
          auto a = curlGet(base + "p1/outline?file=src/auth/login.go&agent=tester");
          return a.status == 200 && a.body.find("Login") != std::string::npos;
        },
        30s));
    // The fact names Login as its symbol and comes back in the facts section of the brief for "fix
    // the login".
    auto f = curlRequest("POST", base + "p1/fact?agent=otter",
                         R"({"text":"Login compares the password in constant time",)"
                         R"("symbols":["Login"]})");
    ASSERT_EQ(f.status, 200) << f.body;
  }
  // The savings rows of the project's sessions database.
  std::vector<json> savings() {
    std::vector<json> out;
    for (auto& [k, v] : daemontest::mdbBucket(root + "/.zorvane/sessions.db", "savings")) {
      // Parsing without exceptions turns a bad value into a discarded one, which is not an object
      // and so is left out of the result.
      json j = json::parse(v, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  platform::ProcessResult run(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    platform::ProcessSpec s = m.spec(args);
    s.env.insert(s.env.end(), env.begin(), env.end());
    auto r = platform::runProcess(s);
    // ASSERT macros cannot be used in a function that returns a value, so a failed start is
    // recorded with EXPECT and an empty result goes back to the caller.
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }

  // Declared before the daemon, so it is destroyed after it: members go in reverse order, and the
  // daemon was started from this machine.
  daemontest::Machine m;
  std::unique_ptr<daemontest::Daemon> d;
  std::string root, base;
};

TEST_F(TaskBriefDoor, RouteLanguageSavingsAndUnknownProject) {
  // With lang given twice the first value counts: the headings checked below are Italian, not
  // English. The plus signs in q arrive as spaces.
  auto a = curlGet(base + "p1/brief?q=fix+the+login&lang=it&lang=en");
  ASSERT_EQ(a.status, 200) << a.body;
  json j = json::parse(a.body);
  // The three fields are q, text and chars.
  ASSERT_EQ(j.size(), 3u) << a.body;
  EXPECT_EQ(j["q"], "fix the login");
  const std::string text = j["text"].get<std::string>();
  // The length is in bytes, not characters; the long dash in the title alone takes three bytes in
  // UTF-8.
  EXPECT_EQ(j["chars"], text.size());
  // rfind with position 0 is a prefix test: it can match only at the very start.
  EXPECT_EQ(text.rfind("=== BRIEF: fix the login — ", 0), 0u) << text;
  EXPECT_NE(text.find("## FATTI (schede verificabili)\n• Login compares the password"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("## SIMBOLI (dall'indice)\n• Login (function) src/auth/login.go:4"),
            std::string::npos)
      << text;
  // The CODE heading is in English even in an Italian brief.
  EXPECT_NE(text.find("## CODE (current source of the places above)\n--- src/auth/login.go:"),
            std::string::npos)
      << text;

  // The language code is matched in lower case only, so IT gets the English headings.
  auto upper = curlGet(base + "p1/brief?q=fix+the+login&lang=IT");
  ASSERT_EQ(upper.status, 200);
  EXPECT_NE(json::parse(upper.body)["text"].get<std::string>().find("## FACTS (verifiable cards)"),
            std::string::npos);

  // One savings row per brief: tool "brief", the task as request, length / 4.
  const size_t tokens = text.size() / 4;
  // Integer division drops the remainder, so a text of 1003 bytes must be recorded as 250 tokens.
  // The row may appear after the answer, so the database is read again until it is found or 10
  // seconds pass.
  EXPECT_TRUE(daemontest::pollUntil(
      [&] {
        for (const json& r : savings())
          if (r.value("tool", "") == "brief" && r.value("query", "") == "fix the login" &&
              r.value("comp_tokens", -1) == static_cast<int>(tokens))
            return true;
        return false;
      },
      10s));

  auto none = curlGet(base + "nope/brief?q=x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["error"], "project not found");
}

TEST_F(TaskBriefDoor, TheCommand) {
  auto usage = run({"brief", "p1"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.out, briefUsage() + "\n");
  // Compared with the literal text as well, since a comparison with briefUsage() alone would
  // follow any change made there.
  EXPECT_EQ(usage.out,
            "usage: zorvane brief <projectid> \"<compito>\"\n"
            "       zorvane brief <projectid> --topic=T --files=a,b [--session=S] [--text] "
            "[--history] [\"<compito>\"]   (agent brief)\n");

  // The task is passed as two arguments and must arrive as one text, "fix login".
  auto task = run({"brief", "p1", "fix", "login"});
  ASSERT_EQ(task.exitCode, 0) << task.err;
  EXPECT_EQ(json::parse(task.out)["text"].get<std::string>().rfind("=== BRIEF: fix login — ", 0),
            0u)
      << task.out;
  // The environment's session alone keeps the task brief.
  auto envTask = run({"brief", "p1", "fix login"}, {{"ZORVANE_SESSION", "abc"}});
  ASSERT_EQ(envTask.exitCode, 0) << envTask.err;
  EXPECT_EQ(json::parse(envTask.out)["q"], "fix login") << envTask.out;

  // --session, both spellings: the agent brief.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"brief", "p1", "--session=abc"},
        std::vector<std::string>{"brief", "p1", "--session", "abc"}}) {
    // The second spelling works only because the dispatcher takes the flag and its value off the
    // list; briefRequest itself knows just the form with an equals sign.
    auto agent = run(args);
    ASSERT_EQ(agent.exitCode, 0) << agent.err;
    json a = json::parse(agent.out, nullptr, false);
    ASSERT_TRUE(a.is_object()) << agent.out;
    // The two kinds of brief are told apart by their fields: the agent brief has "flow", the task
    // brief has "q".
    EXPECT_TRUE(a.contains("flow")) << agent.out;
    EXPECT_FALSE(a.contains("q")) << agent.out;
  }
  // A topic is enough to get the agent brief, with no session given. With --text the output is
  // still a JSON object, and the readable brief is its "text" field.
  auto text = run({"brief", "p1", "--topic=auth", "--text"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  json t = json::parse(text.out);
  EXPECT_EQ(t["format"], "text");
  EXPECT_EQ(t["text"].get<std::string>().rfind("=== AGENT BRIEF: auth", 0), 0u) << text.out;

  // An error from the daemon must reach the shell as exit code 1, with the message on standard
  // error.
  auto unknown = run({"brief", "nope", "x"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("project not found"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace zv::entry
