/*
 * Calls handleHook directly with built requests and checks the reply text, together with the
 * status and bindings the event leaves behind. The fixture registers root_ as the one project and
 * gives the tracker an empty start function. Its helpers build on each other: hook supplies a
 * complete input whose members a test can replace, post sends a body with the door's headers, and
 * reply adds the checks of status and content type that hold for every answer to a POST. The tests
 * go from refusals through routing, repeats, call binding and read hints to malformed input.
 */
#include "agents/hookroute.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "agents/callbind.h"
#include "agents/hookdupe.h"
#include "agents/hookstatus.h"
#include "agents/sessionhook.h"
#include "agents/testing/env.h"
#include "agents/testing/sessionhook.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/install.h"
#include "platform/tasks.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HookRoute : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    index::installIndexServices();
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "proj", root_, false}};
    });
    // The tracker starts once per process; its own test starts it.
    SessionHookServices hs;
    hs.startTracker = [] {};
    setSessionHookServices(hs);
  }
  void TearDown() override {
    // Comes before the project list is emptied, so that hook tasks still at work do not lose their
    // project halfway.
    EXPECT_TRUE(testing::waitHookTasks(30s));
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }
  // An empty root stands for the fixture's project, so this helper cannot send a blank root
  // header; the test of that refusal builds its own request.
  web::TestResponse post(const std::string& body, const std::string& event = "post",
                         const std::string& root = "", const std::string& method = "POST") {
    web::Request r = web::Request::make(method, "/hook");
    r.remoteAddr = "127.0.0.1:5000";
    r.setHeader("X-Zorvane-Root", root.empty() ? root_ : root);
    r.setHeader("X-Zorvane-Event", event);
    r.setHeader("X-Zorvane-Agent-Type", "claude-code");
    r.setHeader("X-Zorvane-TS", "");
    r.setBody(body);
    web::TestResponse w;
    handleHook(w, r);
    return w;
  }
  std::string reply(const std::string& body, const std::string& event = "post",
                    const std::string& root = "") {
    web::TestResponse w = post(body, event, root);
    // The body is cut in the failure message because some tests send more than 64 MiB.
    EXPECT_EQ(w.status(), 200) << body.substr(0, 80);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    return w.body;
  }
  std::string hook(json extra = json::object()) {
    json h = {{"session_id", "sess-9"},
              {"cwd", root_},
              {"hook_event_name", "PostToolUse"},
              {"tool_name", "Bash"},
              {"tool_input", {{"command", "ls"}}},
              {"tool_response", {{"stdout", "a\n"}, {"stderr", ""}, {"interrupted", false}}}};
    // update replaces whole top-level members and does not merge below them: an extra tool_input
    // holding only file_path drops "command".
    h.update(extra);
    return h.dump();
  }
};

TEST_F(HookRoute, MethodBodyAndRootRefusals) {
  web::TestResponse get = post("", "post", "", "GET");
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(json::parse(get.body)["error"], "POST the hook input");

  // The door wants '{' as the first character and then decodes the whole text: "{}}" and the
  // trailing word pass the first check and fail the second.
  for (const char* body : {"", " \n\t ", "[1,2]", "\"text\"", "{\"a\":1} trailing", "{bad", "{}}"})
    EXPECT_EQ(reply(body), "skip: input is not one JSON object") << body;

  // One byte over the cap. Size is judged first, or these blanks would get the "not one JSON
  // object" answer.
  EXPECT_EQ(reply(std::string(kHookBodyMax + 1, ' ')), "skip: input too big");
  std::string big = hook();
  // Blanks after the opening brace keep the JSON valid, so only the size can be the reason for the
  // refusal.
  big.insert(1, std::string(kHookBodyMax, ' '));
  EXPECT_EQ(reply(big), "skip: input too big");

  // A blank root is refused even when the body's folder is a project's.
  web::Request r = web::Request::make("POST", "/hook");
  r.setHeader("X-Zorvane-Root", "   ");
  r.setBody(hook());
  web::TestResponse w;
  handleHook(w, r);
  EXPECT_EQ(w.body, "skip: no root");
  EXPECT_EQ(w.status(), 200);

  const std::string stray = env_.makeRoot("stray");
  // The cwd must be moved to stray as well: with root_ in it the event would be routed to the
  // project, as the next test shows.
  EXPECT_EQ(reply(hook({{"cwd", stray}}), "post", stray), "skip: not a registered project");
}

TEST_F(HookRoute, RoutesByFolderAndPathsAndDropsRepeats) {
  const std::string code = agentSessionCode("claude-code", "sess-9");
  const std::string stray = env_.makeRoot("stray");
  // The claimed root is no project, but the body's cwd is root_, and that decides.
  EXPECT_EQ(reply(hook(), "post", stray), "ok traced " + code);
  EXPECT_EQ(reply(hook(), "post", stray), "ok duplicate");
  // Now the cwd is stray too, and only the file path in tool_input leads to the project.
  EXPECT_EQ(reply(hook({{"cwd", stray}, {"tool_input", {{"file_path", root_ + "/a.go"}}}}), "post",
                  stray),
            "ok traced " + code);
  HooksStatus s = hooksStatusSnapshot(nowTime());
  // Three posts but a count of 2: a repeat is answered before the door marks the status.
  EXPECT_EQ(s.providers["claude-code"].count, 2);
  EXPECT_EQ(s.providers["claude-code"].session, "sess-9");
  EXPECT_EQ(hooksStatusRootLast(root_).count("claude-code"), 1u);

  // A body without a session id is handed on, never a repeat.
  EXPECT_EQ(reply(R"({"cwd":"x"})"), "skip: no session id");
  EXPECT_EQ(reply(R"({"cwd":"x"})"), "skip: no session id");
}

TEST_F(HookRoute, APreAnnouncementBindsTheMcpCallThatFollows) {
  const std::string code = agentSessionCode("claude-code", "sess-9");
  json pre = {{"session_id", "sess-9"},
              {"tool_name", "mcp__zorvane__code_query"},
              {"tool_use_id", "toolu_1"},
              {"tool_input", {{"root", root_}, {"q", "greet"}, {"limit", 5}}}};
  EXPECT_EQ(reply(pre.dump(), "pre"), "ok announced " + code);
  mcp::McpClient client;
  client.Name = "claude-code";
  client.Conn = "sid:abc";
  // The call has the announced members with other white space and the tool name without its
  // prefix, over a connection that names no session. The session can therefore only come from the
  // announcement.
  mcp::SessionBinding b = agentSessionForCall(
      "code_query", "{ \"limit\":5, \"q\":\"greet\",  \"root\":\"" + root_ + "\"}", root_, client,
      nowTime());
  EXPECT_EQ(b.client.Session, code);
}

TEST_F(HookRoute, AHintedPreAnswersExactlyTwoLines) {
  const std::string code = agentSessionCode("claude-code", "sess-9");
  const std::string file = root_ + "/a.txt";
  {
    std::ofstream f(file);
    for (int i = 1; i <= 100; ++i)
      f << "line " << i << "\n";
  }
  json in = {{"file_path", file}, {"offset", 10}, {"limit", 51}};
  json pre = {{"session_id", "sess-9"}, {"tool_name", "Read"}, {"tool_input", in}};
  json post = pre;
  post["tool_response"] = {{"type", "text"},
                           {"file",
                            {{"filePath", file},
                             {"content", "x"},
                             {"numLines", 51},
                             {"startLine", 10},
                             {"totalLines", 100}}}};
  // Both events may share the id, because the event name is part of the repeat key.
  pre["tool_use_id"] = post["tool_use_id"] = "toolu_r1";
  EXPECT_EQ(reply(pre.dump(), "pre"), "ok read " + code);
  EXPECT_EQ(reply(post.dump(), "post"), "ok traced " + code);
  // A second pre under the first id would fall in its 600 s window and be answered "ok duplicate"
  // instead of with a hint.
  pre["tool_use_id"] = "toolu_r2";
  std::string hinted = reply(pre.dump(), "pre");
  size_t nl = hinted.find('\n');
  ASSERT_NE(nl, std::string::npos) << hinted;
  EXPECT_EQ(hinted.substr(0, nl), "ok read " + code);
  // No second line break: the hint line ends the reply without one.
  EXPECT_EQ(hinted.find('\n', nl + 1), std::string::npos) << hinted;
  EXPECT_EQ(hinted.substr(nl + 1, 6), "hint: ") << hinted;
  EXPECT_NE(hinted.find("you already read"), std::string::npos) << hinted;
}

TEST_F(HookRoute, BadInputNeverThrowsOrHangs) {
  // Every prefix of a real input, and every key given a value of each other type.
  const std::string whole = hook({{"tool_use_id", "toolu_x"}, {"agent_id", "a1"}, {"model", "m"}});
  // Steps of 7 bytes keep the number of posts down while still cutting inside names, strings and
  // nested objects; n = 0 is the empty body.
  for (size_t n = 0; n <= whole.size(); n += 7) {
    std::string got = reply(whole.substr(0, n), "post");
    EXPECT_TRUE(hasPrefix(got, "ok") || hasPrefix(got, "skip: ") || hasPrefix(got, "error: "))
        << got;
  }
  const json values[] = {json(nullptr), json(7),          json(2.5),
                         json(true),    json::array({1}), json::object({{"x", 1}}),
                         json("text")};
  for (const std::string& key :
       {"session_id", "cwd", "tool_name", "tool_input", "tool_response", "agent_id", "agent_type",
        "tool_use_id", "transcript_path", "model", "message", "reason", "source"}) {
    for (const char* event : {"pre", "post", "post-fail", "start", "end", "notify"}) {
      // 13 keys, 6 events and 7 values make 546 posts. Which answer each one gets is left open;
      // only its opening word is fixed.
      for (const json& v : values) {
        json h = json::parse(hook());
        // Set before the value under test, which must win when the key is tool_use_id itself.
        h["tool_use_id"] = key + event + v.dump();  // no repeats
        h[key] = v;
        std::string got = reply(h.dump(), event);
        EXPECT_TRUE(hasPrefix(got, "ok") || hasPrefix(got, "skip: ") || hasPrefix(got, "error: "))
            << key << " " << event << " " << v.dump() << ": " << got;
      }
    }
  }
}

}  // namespace
}  // namespace zv::agents
