// The tool endpoint on a live server in this process, where the test can
// leave agent messages in the process's message store and watch a waiting
// tool end: the caller's messages in front of "result", the agent that reads
// them (header codename or the body's own), outbox replays that leave them
// pending, and a notes wait that ends when the caller's connection closes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/httprecorder.h"
#include "entry/mcproutes.h"
#include "entry/testing/daemonproc.h"
#include "entry/testing/livemcp.h"
#include "entry/testing/mcphttp.h"
#include "mcp/install.h"
#include "mcp/services.h"
#include "mcp/testing/fixture.h"
#include "memory/testing/notewait.h"
#include "projects/services.h"
#include "projects/syslog.h"
#include "web/projectrouter.h"
#include "web/toolroute.h"
#include "writes/agentmsg.h"

namespace zv::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::Conn;
using testing::LiveMcp;
using testing::McpEnv;

const std::string kMailbox = "\xF0\x9F\x93\xAC ";

class ToolRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.makeFolder("proj");
    McpEnv::write(
        root + "/lib/util.go",
        "package lib\n\n// Greet says hello.\nfunc Greet() string {\n\treturn \"hi\"\n}\n");
    env.addProject("p1", root);
    env.indexProject(root);
    env.setDefaultRoot(root);
    writes::agentMsgStore().clear();
    // The notes tools as the daemon's wiring installs them.
    ASSERT_TRUE(installMCP().isOk());
    live = std::make_unique<LiveMcp>();
    ASSERT_TRUE(web::installProjectRouter().isOk());
  }
  void TearDown() override {
    live.reset();
    writes::agentMsgStore().clear();
    memory::setNotesWaitTiming({});
  }

  // POST …/tool/<tool>: the answer's "result" ("" when it has none), the
  // status in *status.
  std::string call(const std::string& tool, const std::string& body,
                   const std::vector<std::string>& headers = {}, int* status = nullptr) {
    std::vector<std::string> h = headers;
    h.push_back("Content-Type: application/json");
    Answer a = testing::request(live->port(), "POST", "/api/project/p1/tool/" + tool, h, body);
    if (status) *status = a.status;
    EXPECT_TRUE(a.ok);
    last = a.body;
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("result", "") : std::string();
  }
  void post(const std::string& from, const std::string& to, const std::string& text) {
    writes::agentMsgPostOpt(root, from, to, text, std::chrono::seconds(0), "", nullptr, false);
  }

  McpEnv env;
  std::string root;
  std::unique_ptr<LiveMcp> live;
  std::string last;  // the last answer's body
};

TEST_F(ToolRoute, PendingMessagesComeFirst) {
  post("a", "b", "for b only");
  post("a", "", "for everyone");
  const std::string query = R"({"query":"Greet"})";

  // The header's codename reads its two messages, in front of the answer.
  std::string r = call("code_query", query, {"X-Zorvane-Agent: b"});
  EXPECT_EQ(r.rfind(kMailbox + "2 message(s) from other agents", 0), 0u) << r;
  EXPECT_NE(r.find("\n[a] for b only\n[a] for everyone\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Greet"), std::string::npos) << r;
  EXPECT_EQ(call("code_query", query, {"X-Zorvane-Agent: b"}).find(kMailbox), std::string::npos);

  // A body that names its agent reads as that agent, whatever the header says.
  r = call("code_query", R"({"query":"Greet","agent":"d"})", {"X-Zorvane-Agent: c"});
  EXPECT_EQ(r.rfind(kMailbox + "1 message(s)", 0), 0u) << r;
  EXPECT_EQ(r.find("for b only"), std::string::npos) << r;
  // A blank body agent takes the header's.
  r = call("code_query", R"({"query":"Greet","agent":" "})", {"X-Zorvane-Agent: c"});
  EXPECT_EQ(r.rfind(kMailbox + "1 message(s)", 0), 0u) << r;

  // A replay of the outbox is read by nobody: the message stays pending.
  r = call("code_query", query, {"X-Zorvane-Agent: e", "X-Zorvane-Replay: outbox"});
  EXPECT_EQ(r.find(kMailbox), std::string::npos) << r;
  // Nor does a JSON-RPC error take it.
  int status = 0;
  call("code_query", "{}", {"X-Zorvane-Agent: e"}, &status);
  EXPECT_EQ(status, 400);
  // The sender never reads its own.
  EXPECT_EQ(call("code_query", query, {"X-Zorvane-Agent: a"}).find(kMailbox), std::string::npos);
  r = call("code_query", query, {"X-Zorvane-Agent: e"});
  EXPECT_EQ(r.rfind(kMailbox + "1 message(s)", 0), 0u) << r;
}

// Called without the router in front (which completes the body for agents):
// a null body agent counts as none, so the header's codename reads.
TEST_F(ToolRoute, ANullBodyAgentTakesTheHeaders) {
  post("a", "c", "for c");
  web::Request r = web::Request::make("POST", "/api/project/p1/tool/code_query");
  r.setHeader("X-Zorvane-Agent", "c");
  r.setBody(R"({"query":"Greet","agent":null})");
  web::TestResponse w;
  web::apiToolCall(w, r, "p1", " code_query ", entry::mcpToolLayer());
  ASSERT_EQ(w.status(), 200) << w.body;
  json j = json::parse(w.body, nullptr, false);
  EXPECT_EQ(j.value("tool", ""), "code_query");
  EXPECT_EQ(j.value("result", "").rfind(kMailbox + "1 message(s)", 0), 0u) << w.body;
}

TEST_F(ToolRoute, AWaitEndsWhenTheCallerLeaves) {
  // Long enough that only the caller's leaving can end the wait in time.
  memory::setNotesWaitTiming({std::chrono::milliseconds(60000), std::chrono::milliseconds(20)});
  const std::string form = R"({"fields":[{"name":"a","type":"text"}],"answers":{}})";
  json create = {{"op", "create"}, {"title", "W"}, {"format", "form"}, {"content", form}};
  std::string made = call("notes_set", create.dump(), {"X-Zorvane-Agent: a"});
  size_t at = made.find("id=");
  ASSERT_NE(at, std::string::npos) << last;
  std::string id = made.substr(at + 3);
  id = id.substr(0, id.find(' '));

  auto waitsLogged = [] {
    std::ifstream f(projects::mcpLogPath());
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    int n = 0;
    for (size_t p = text.find("notes_get"); p != std::string::npos;
         p = text.find("notes_get", p + 1))
      ++n;
    return n;
  };
  const int before = waitsLogged();
  {
    Conn c("127.0.0.1", live->port());
    ASSERT_TRUE(c.connected());
    json body = {{"op", "wait"}, {"id", id}, {"agent", "a"}};
    ASSERT_TRUE(c.send(testing::requestText("127.0.0.1", live->port(), "POST",
                                            "/api/project/p1/tool/notes_get",
                                            {"Content-Type: application/json"}, body.dump())));
  }  // the caller goes away without waiting for the answer
  EXPECT_TRUE(entry::daemontest::pollUntil([&] { return waitsLogged() > before; }, 20s));
}

}  // namespace
}  // namespace zv::mcp
