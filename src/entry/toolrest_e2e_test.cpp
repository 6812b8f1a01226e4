// The tool endpoint POST /api/project/{id}/tool/{name} and the `tool` command
// against the real program: curl asks the daemon (one table of cases), the
// command runs as a process beside it, and memory writes made while the
// daemon was down are replayed to the endpoint by the offline outbox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/agentname.h"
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
using namespace std::chrono_literals;

// 64 MiB (64 * 1024 * 1024), the largest body the endpoint still reads; the text of the 413 answer
// checked below repeats the number.
constexpr size_t kLimit = 67108864;

// One request with curl whose body is read from a file (bodies far larger than
// a command-line argument may be).
CurlAnswer curlFile(const std::string& method, const std::string& url, const std::string& file,
                    const std::vector<std::string>& headers = {}) {
  platform::ProcessSpec s;
  // The -w format puts a line break and the status code behind the body, so both come back through
  // one output stream.
  s.argv = {"curl", "-s", "-m", "60", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  for (const auto& h : headers) {
    s.argv.push_back("-H");
    s.argv.push_back(h);
  }
  // --data-binary sends the file byte for byte, where plain --data would drop line breaks; the
  // body limit check depends on the exact size.
  s.argv.insert(s.argv.end(),
                {"-H", "Content-Type: application/json", "--data-binary", "@" + file, url});
  // Longer than curl's own limit of 60 seconds, so a slow request is normally ended by curl and
  // not by killing the process.
  s.timeout = 90s;
  auto r = platform::runProcess(s);
  CurlAnswer a;
  if (!r.isOk()) return a;
  const std::string& out = r.value().out;
  // The search runs from the end because the body may hold line breaks itself: "{}\n\n200" gives
  // the body "{}\n" and the status 200.
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.substr(0, nl);
  a.status = std::atoi(out.c_str() + nl + 1);
  return a;
}

// A project folder with one Go file.
std::string writeProject(const std::string& dir, const std::string& file, const std::string& text) {
  fs::create_directories(fs::path(dir + "/" + file).parent_path());
  std::ofstream(dir + "/" + file) << text;
  return dir;
}

// Sets up three project folders and the registry that lists them, but starts no daemon: each test
// does that itself, because one of them needs the command to run first with nobody answering.
class ToolRest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    p1 = writeProject(m.dir() + "/one", "auth/login.go",
                      "package auth\n\n// Login checks a user.\nfunc Login(u string) bool {\n"
                      "\treturn u != \"\"\n}\n");
    // The command's offline writes wait in the first project's own outbox.
    fs::create_directories(p1 + "/.zorvane");
    p2 = writeProject(m.dir() + "/two", "other/other.go",
                      "package other\n\nfunc Elsewhere() int { return 2 }\n");
    // The third project's index database is a folder: its store cannot open.
    p3 = writeProject(m.dir() + "/three", "x.go", "package x\n");
    fs::create_directories(p3 + "/.zorvane/index.db");
    // The registry has to be on disk before a test constructs its Daemon, which then finds p1, p2
    // and p3 by these ids.
    std::ofstream(m.stateDir() + "/zorvane.projects.json")
        << "{\"projects\":[{\"id\":\"p1\",\"name\":\"one\",\"path\":\"" << p1
        << "\"},{\"id\":\"p2\",\"name\":\"two\",\"path\":\"" << p2
        << "\"},{\"id\":\"p3\",\"name\":\"three\",\"path\":\"" << p3 << "\"}]}";
  }

  std::string url(const std::string& id, const std::string& tool) const {
    return "http://127.0.0.1:" + m.port() + "/api/project/" + id + "/tool/" + tool;
  }
  CurlAnswer post(const std::string& id, const std::string& tool, const std::string& body,
                  const std::vector<std::string>& headers = {}) const {
    std::string file = m.dir() + "/body.json";
    // Every call overwrites the same file, so requests must follow one another and can't overlap.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    return curlFile("POST", url(id, tool), file, headers);
  }
  // The command as a process in the first project's folder.
  platform::ProcessResult tool(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {"tool"};
    args.insert(args.end(), words.begin(), words.end());
    platform::ProcessSpec s = m.spec(args);
    // Relative @file arguments are resolved from here, which is why args.json is written into p1.
    s.workDir = p1;
    // A codename inherited from the developer's shell would make the rows that expect a refusal
    // for a missing one succeed, and a proxy setting could divert the loopback requests.
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "ZORVANE_SESSION", "http_proxy",
                                         "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }
  // Waits until the first project answers a code query for Login.
  void waitIndexed() const {
    // A ready daemon may not have indexed the folder yet, so this polls for up to 60 seconds. A
    // status of 200 alone is not enough: the answer must also name login.go.
    ASSERT_TRUE(daemontest::pollUntil(
        [&] {
          CurlAnswer a = post("p1", "code_query", R"({"query":"Login","agent":"otter"})");
          return a.status == 200 && a.body.find("login.go") != std::string::npos;
        },
        60s));
  }

  Machine m;
  std::string p1, p2, p3;
};

// One daemon serves the whole test: first the table of single requests, then the body limit, then
// a note written and read back. The rows with code_query rely on the index wait before them.
TEST_F(ToolRest, CurlTable) {
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  waitIndexed();

  const std::string unknownTail = ". Run code_help for the full tool reference (GET /help).";
  // The defaults describe a successful POST to p1, so a row names only what differs. A row without
  // expect or result leaves that part of the answer unchecked.
  struct Row {
    std::string what;
    std::string method = "POST";
    std::string project = "p1";
    std::string tool;
    std::string body;
    std::vector<std::string> headers = {};
    int status = 200;
    json expect = nullptr;    // every member given must be in the answer as given
    std::string result = "";  // a part the "result" must hold
  } rows[] = {
      {.what = "GET",
       .method = "GET",
       .tool = "code_help",
       .status = 405,
       .expect = {{"error", "POST the tool's arguments as a JSON object"}}},
      {.what = "PUT",
       .method = "PUT",
       .tool = "code_help",
       .body = "{}",
       .status = 405,
       .expect = {{"error", "POST the tool's arguments as a JSON object"}}},
      {.what = "unknown project",
       .project = "nosuch",
       .tool = "code_help",
       .status = 404,
       .expect = {{"error", "project not found"}}},
      {.what = "code_lock",
       .tool = "code_lock",
       .body = R"({"agent":"otter"})",
       .status = 404,
       .expect = {{"error", "unknown tool: code_lock" + unknownTail}}},
      {.what = "session_hook",
       .tool = "session_hook",
       .status = 404,
       .expect = {{"error", "unknown tool: session_hook" + unknownTail}}},
      {.what = "foo",
       .tool = "foo",
       .status = 404,
       .expect = {{"error", "unknown tool: foo" + unknownTail}}},
      {.what = "null",
       .tool = "code_help",
       .body = "null",
       .status = 400,
       .expect = {{"error", "the body must be a JSON object with the tool's arguments"}}},
      {.what = "array",
       .tool = "code_help",
       .body = "[{}]",
       .status = 400,
       .expect = {{"error", "the body must be a JSON object with the tool's arguments"}}},
      {.what = "cut JSON",
       .tool = "code_help",
       .body = R"({"tool":)",
       .status = 400,
       .expect = {{"error", "the body must be a JSON object with the tool's arguments"}}},
      {.what = "code_help without a codename",
       .tool = "code_help",
       .body = "  \n",
       .expect = {{"tool", "code_help"}}},
      {.what = "tasks_get without a codename",
       .tool = "tasks_get",
       .expect = {{"tool", "tasks_get"}}},
      {.what = "code_query without a codename",
       .tool = "code_query",
       .body = R"({"query":"Login"})",
       .status = 400,
       .expect = {{"error", std::string(kAgentRequiredText)}, {"code", "agent_required"}}},
      {.what = "memory_get without a codename",
       .tool = "memory_get",
       .status = 400,
       .expect = {{"code", "agent_required"}}},
      {.what = "owner instead of agent",
       .tool = "code_query",
       .body = R"({"query":"Login","owner":"otter"})",
       .status = 400,
       .expect = {{"error", agentWrongFieldText("code_query", "owner")},
                  {"code", "agent_required"}}},
      {.what = "a codename in the header",
       .tool = "code_query",
       .body = R"({"query":"Login","agent":"  "})",
       .headers = {"X-Zorvane-Agent: otter"},
       .expect = {{"tool", "code_query"}},
       .result = "Login"},
      {.what = "another project's root",
       .tool = "code_query",
       .body = R"({"query":"Login","agent":"otter","root":")" + p2 + R"("})",
       .expect = {{"tool", "code_query"}},
       .result = "auth/login.go"},
      {.what = "a store that cannot open",
       .project = "p3",
       .tool = "code_query",
       .body = R"({"query":"x","agent":"otter"})",
       .status = 503},
      {.what = "a JSON-RPC error",
       .tool = "code_query",
       .body = R"({"agent":"otter"})",
       .status = 400,
       .expect = {{"error", "query is required. Run code_help for usage examples."},
                  {"code", -32602}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string file = m.dir() + "/body.json";
    // Written for the GET row too, where it is empty, so curl always finds the file it is told to
    // send.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << r.body;
    CurlAnswer a = curlFile(r.method, url(r.project, r.tool), file, r.headers);
    EXPECT_EQ(a.status, r.status) << a.body;
    // Parsing without exceptions turns text that isn't JSON into a discarded value, so the next
    // line fails with the body shown instead of the test ending in a throw.
    json j = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << a.body;
    if (r.expect.is_object()) {
      // Only the listed members are compared, so an answer may hold more. A missing member reads
      // as null and therefore fails against the expected value.
      for (const auto& [k, v] : r.expect.items())
        EXPECT_EQ(j.value(k, json()), v) << k << " in " << a.body;
    }
    if (!r.result.empty()) {
      EXPECT_NE(j.value("result", "").find(r.result), std::string::npos) << a.body;
    }
    // The reason after the prefix depends on the system, so only the beginning is fixed. The size
    // check makes sure that the error stands alone, without a code or a result.
    if (r.status == 503) {
      EXPECT_EQ(j.value("error", "").rfind("cannot open index: ", 0), 0u) << a.body;
      EXPECT_EQ(j.size(), 1u) << a.body;
    }
  }

  // The body limit: exactly 64 MiB is read, one byte more is refused. (The
  // padding is white space, which the endpoint drops: a long text argument
  // would time the pipeline's own work on it instead.)
  {
    std::string file = m.dir() + "/big.json";
    const std::string head = R"({"agent":"otter"})";
    // The object takes 17 bytes, so 67108847 blanks follow and the total is exactly kLimit.
    std::string big = head + std::string(kLimit - head.size(), ' ');
    ASSERT_EQ(big.size(), kLimit);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << big;
    CurlAnswer ok = curlFile("POST", url("p1", "code_help"), file);
    // The message is cut to 300 bytes to keep a failure readable when the answer is long.
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
    EXPECT_EQ(json::parse(ok.body, nullptr, false).value("tool", ""), "code_help");
    // Append mode keeps the 67108864 bytes already there and adds one, giving 67108865, the
    // smallest size that must be refused.
    std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
    CurlAnswer over = curlFile("POST", url("p1", "code_help"), file);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(json::parse(over.body, nullptr, false),
              json({{"error", "request body too large (max 67108864 bytes)"}}));
  }

  // A note written with notes_set is read back with notes_get.
  CurlAnswer created = post(
      "p1", "notes_set",
      R"({"op":"create","kind":"decision","title":"Use REST tools","content":"through the endpoint"})",
      {"X-Zorvane-Agent: otter"});
  // Stops here on failure, since the list below would say nothing about reading without a note to
  // find.
  ASSERT_EQ(created.status, 200) << created.body;
  CurlAnswer listed = post("p1", "notes_get", R"({"op":"list"})", {"X-Zorvane-Agent: otter"});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(json::parse(listed.body).value("result", "").find("Use REST tools"), std::string::npos)
      << listed.body;
  // Other projects keep their own notes.
  CurlAnswer elsewhere = post("p2", "notes_get", R"({"op":"list"})", {"X-Zorvane-Agent: otter"});
  EXPECT_EQ(json::parse(elsewhere.body).value("result", "").find("Use REST tools"),
            std::string::npos)
      << elsewhere.body;
}

// The order is the point: two writes are made with no daemon, then the daemon starts, then the
// table of commands runs, and only at the end are the two writes looked for. Moving the Daemon up
// would send them directly and leave the outbox untested.
TEST_F(ToolRest, CommandAgainstTheDaemon) {
  // Written while no daemon answers: queued in the outbox.
  auto queuedMemory =
      tool({"p1", "memory_set", R"({"summary":"kept through the outbox"})", "--agent=otter"});
  // Exit 0 although nothing answered: a write that was queued counts as a success for the caller,
  // and the text on standard output says that it is kept.
  EXPECT_EQ(queuedMemory.exitCode, 0) << queuedMemory.err;
  EXPECT_NE(queuedMemory.out.find("NOT lost"), std::string::npos) << queuedMemory.out;
  auto queuedNote = tool({"p1", "notes_set",
                          R"({"op":"create","kind":"fact","title":"Queued note","content":"x"})",
                          "--agent=otter"});
  // A second tool is queued so that the replay has to carry different tool names to the endpoint,
  // not just memory writes.
  EXPECT_EQ(queuedNote.exitCode, 0) << queuedNote.err;
  EXPECT_NE(queuedNote.out.find("NOT lost"), std::string::npos) << queuedNote.out;

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  waitIndexed();
  // Holds no agent, so the same file serves both the row that passes the codename as an option and
  // the row that must be refused for lacking one.
  std::ofstream(p1 + "/args.json") << R"({"query":"Login"})";

  // Compared in full further down, so a change to the usage text in toolCLIPlan has to be repeated
  // here.
  const std::string usage =
      "usage: zorvane tool <projectid> <name> ['{\"query\":\"x\"}' | @args.json] "
      "--agent=<codename>\n"
      "  <name>: any MCP tool (memory_get, memory_set, notes_set, notes_get, code_query, "
      "code_context, code_edit, agents_msg, \u2026)\n"
      "  the arguments are the tool's own (see zorvane help <name>); root is the project\n";
  // Rows fill these members by position: words, exit, out, err. In the row whose JSON is split in
  // two, the command joins the words with a blank, and {"query": "Login"} is still valid JSON.
  struct Row {
    std::vector<std::string> words;
    int exit = 0;
    std::string out = "";  // a part of standard output ("" with a failure: nothing)
    std::string err = "";  // the beginning of the console text
  } rows[] = {
      {{}, 1, usage},
      {{"p1"}, 1, usage},
      {{"p1", "code_help"}, 0, "\"tool\":\"code_help\""},
      {{"p1", "code_query", R"({"query":)", R"("Login"})", "--agent=otter"}, 0, "auth/login.go"},
      {{"p1", "code_query", "@args.json", "--agent", "otter"}, 0, "auth/login.go"},
      {{"p1", "code_query", "@nosuch.json", "--agent=otter"},
       1,
       "",
       "[zorvane] cannot read file: "},
      {{"p1", "code_query", "{}", "--agent=otter"},
       1,
       "",
       "[zorvane] query is required. Run code_help for usage examples.\n"},
      {{"p1", "code_query", "@args.json"}, 1, "", "[zorvane] " + std::string(kAgentRequiredText)},
      {{"p1", "nosuch_tool"}, 1, "", "[zorvane] unknown tool: nosuch_tool. Run code_help"},
      {{"p9", "code_help"}, 1, "", "[zorvane] project not found\n"},
  };
  for (const Row& r : rows) {
    std::string what;
    // Joined only to name the row in a failure message; the command itself gets the words as
    // separate arguments.
    for (const auto& w : r.words)
      what += w + " ";
    SCOPED_TRACE(what);
    auto p = tool(r.words);
    EXPECT_EQ(p.exitCode, r.exit) << p.out << p.err;
    // The usage rows exit 1 and still print to standard output, so the exit code alone can't
    // decide. Only a failing row without an expected text demands that standard output be empty.
    if (r.exit == 0 || !r.out.empty()) {
      EXPECT_NE(p.out.find(r.out), std::string::npos) << p.out;
      // The search above would accept extra text around the usage; this also rules that out.
      if (r.out == usage) EXPECT_EQ(p.out, usage);
    } else {
      EXPECT_EQ(p.out, "");
    }
    // Matches only at position 0, so err is a required beginning. An empty err matches everything,
    // which leaves the console text of the successful rows unchecked.
    EXPECT_EQ(p.err.rfind(r.err, 0), 0u) << p.err;
    if (r.exit == 0) {
      // Only the first line has to be a JSON object. Without a line break find returns npos and
      // substr takes the whole output.
      std::string line = p.out.substr(0, p.out.find('\n'));
      EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << p.out;
    }
  }

  // The outbox sent both writes to the endpoint with the first command above.
  auto memories = tool({"p1", "memory_get", R"({"query":"outbox"})", "--agent=otter"});
  // Finding the text through an ordinary read shows that the write reached the project's memory
  // and did not merely leave the outbox.
  EXPECT_NE(memories.out.find("kept through the outbox"), std::string::npos) << memories.out;
  auto notes = tool({"p1", "notes_get", R"({"op":"list"})", "--agent=otter"});
  EXPECT_NE(notes.out.find("Queued note"), std::string::npos) << notes.out;
  // An emptied folder and a missing one both pass. With the error code, is_empty returns false for
  // a missing folder instead of throwing, and the exists check then decides.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(p1 + "/.zorvane/outbox", ec) || !fs::exists(p1 + "/.zorvane/outbox"));
}

}  // namespace
}  // namespace zv::entry
