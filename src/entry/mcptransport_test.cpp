// The transports against the live server: streamable HTTP on /mcp and the
// SSE pair /sse + /messages, over real sockets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <thread>

#include "agents/sessionhook.h"
#include "entry/testing/livemcp.h"
#include "entry/testing/mcphttp.h"
#include "mcp/testing/fixture.h"
#include "mcp/testing/transport.h"
#include "mcp/tooltable.h"
#include "mcp/transport.h"
#include "platform/testing/require.h"
#include "projects/services.h"
#include "tasks/agentops.h"
#include "tasks/agenttools.h"

namespace zv::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Conn;
using testing::LiveMcp;
using testing::McpEnv;
using testing::postMcp;
using testing::request;

constexpr size_t kMiB = 1u << 20;

// Gives each test a fresh environment with one indexed Go project, p1, as the default root and a
// live server in front of it. Tests talk to that server through real connections to its port, and
// change the environment or its services while it runs when a case needs it.
class Transports : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.makeFolder("proj");
    // Greet is the symbol the code_query calls look for; a hit is recognised by its name or by the
    // path lib/util.go. The file has to exist before indexProject runs.
    McpEnv::write(
        root + "/lib/util.go",
        "package lib\n\n// Greet says hello.\nfunc Greet() string {\n\treturn \"hi\"\n}\n");
    env.addProject("p1", root);
    env.indexProject(root);
    env.setDefaultRoot(root);
    live = std::make_unique<LiveMcp>();
    port = live->port();
  }
  // Stops the server while env still exists, since requests are answered from the projects and
  // services env set up.
  void TearDown() override { live.reset(); }

  // Opens /sse and reads the endpoint event; the session id in *sid.
  std::unique_ptr<Conn> openSSE(const std::string& host, std::string* sid,
                                const std::string& query = "") {
    auto c = std::make_unique<Conn>(host, port);
    EXPECT_TRUE(c->connected());
    c->send(testing::requestText(host, port, "GET", "/sse" + query, {}, {}));
    Answer head;
    EXPECT_TRUE(c->readHead(head, 10s));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    // The endpoint event comes first on a stream and has to be consumed here, so that a test's
    // next nextEvent call sees a reply and not the session id.
    auto ev = c->nextEvent(10s);
    EXPECT_TRUE(ev.has_value());
    const std::string prefix = "event: endpoint\ndata: /messages?sessionId=";
    // rfind at position 0 is a prefix test. If the event looks different, *sid keeps the caller's
    // value, so tests that depend on the id may check that it is not empty.
    if (ev && ev->rfind(prefix, 0) == 0) *sid = ev->substr(prefix.size());
    return c;
  }

  // Its services (the /messages wait) are the test's own.
  McpEnv env;
  std::string root;
  std::unique_ptr<LiveMcp> live;
  int port = 0;
};

// Pins how a message is sorted by its shape. Broken JSON, a batch or a bare string gets 400, while
// null and messages without an id get 202 and no body. Two cases mark the edges: an unknown method
// is an error only when it has an id, and a ping without an id is still answered, with id null.
TEST_F(Transports, StreamableHTTPAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // the whole plain-text answer, or a part of a JSON answer
  } cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       "invalid JSON: batches are not supported\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":"pi)", 400, "invalid JSON\n"},
      {"", 400, "invalid JSON\n"},
      {"\"ping\"", 400, "invalid JSON\n"},
      {"null", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"no/such"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"no/such"})", 200,
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: no/such"}})"
       "\n"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
  };
  for (const Case& c : cases) {
    Answer a = postMcp(port, c.body);
    ASSERT_TRUE(a.ok) << c.body;
    EXPECT_EQ(a.status, c.status) << c.body;
    // The body is compared whole, so the trailing newline of the error and JSON answers is part of
    // what is checked.
    EXPECT_EQ(a.body, c.text) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 202) {
      EXPECT_FALSE(a.hasHeader("Content-Type")) << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(Transports, StreamableHTTPMethods) {
  Answer plain = request(port, "GET", "/mcp");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body,
            "{\"name\":\"zorvane\",\"transport\":\"streamable-http\",\"version\":\"2.0\"}\n");
  // The Accept header decides the outcome of a GET: naming text/event-stream asks for a stream and
  // gets 405, while the plain GET above gets the server's description.
  Answer stream = request(port, "GET", "/mcp", {"Accept: application/json, text/event-stream"});
  EXPECT_EQ(stream.status, 405);
  EXPECT_EQ(stream.header("Allow"), "POST");
  EXPECT_EQ(stream.body, "this MCP server has no server-to-client stream: use POST /mcp\n");
  Answer put = request(port, "PUT", "/mcp");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "POST required\n");
  // A client ends its session with DELETE and its session header.
  Answer bare = request(port, "DELETE", "/mcp");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "Mcp-Session-Id required\n");
  // This id was not handed out by an earlier initialize in this test, yet the answer is 200, so
  // ending a session does not depend on the id being known.
  Answer ended = request(port, "DELETE", "/mcp", {"Mcp-Session-Id: 0123456789abcdef"});
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, "");
}

// The two initialize calls differ in clientInfo alone, which ties the session header to a client
// that gives its name.
TEST_F(Transports, SessionHeaderOnlyForANamedClient) {
  Answer noInfo = postMcp(port, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(noInfo.status, 200);
  EXPECT_FALSE(noInfo.hasHeader("Mcp-Session-Id"));
  Answer named = postMcp(
      port,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Claude Code"}}})");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.header("Mcp-Session-Id").size(), 32u);
  auto j = parseJSON(named.body);
  ASSERT_TRUE(j.isOk());
  EXPECT_EQ((*j)["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ((*j)["id"], 1);
}

TEST_F(Transports, RootIsFilledInWithOneEnabledProject) {
  // The call carries no root. With p1 as the single enabled project the root can be filled in, and
  // the hit in lib/util.go shows that the search ran there.
  Answer a = postMcp(
      port,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"code_query","arguments":{"query":"Greet","agent":"otter"}}})");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("lib/util.go"), std::string::npos) << a.body;
  // A look-alike parameter passes the fill-in and is refused by the pipeline.
  Answer look = postMcp(
      port,
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"code_query","arguments":{"query":"Greet","agent":"otter","project":"p1"}}})");
  EXPECT_NE(look.body.find("Retry with root="), std::string::npos) << look.body;
}

TEST_F(Transports, BodyLimits) {
  // Exactly 64 MiB (a valid message padded with blanks) is read; one byte more is refused.
  std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The message is 40 bytes, so 67,108,824 blanks bring it to 67,108,864 bytes, exactly 64 MiB.
  // Trailing blanks are valid JSON whitespace, so size is the one thing under test.
  std::string exact = msg + std::string(64 * kMiB - msg.size(), ' ');
  Answer ok = postMcp(port, exact);
  EXPECT_EQ(ok.status, 200);
  Answer big = postMcp(port, exact + " ");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");

  std::string sid;
  // The stream is held open for its session, because an id whose stream has ended answers 404
  // before the body would matter.
  auto sse = openSSE("127.0.0.1", &sid);
  Answer m = postMcp(port, exact + " ", {}, "/messages?sessionId=" + sid);
  // The same oversized body that /mcp refuses with 413 is reported here as invalid JSON with 400,
  // so the two transports differ on this limit.
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(m.body, "invalid JSON\n");
}

TEST_F(Transports, HtmlCharactersComeBackEscapedOnBothTransports) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"code_query","arguments":{"query":"<b>","agent":"otter"}}})";
  Answer a = postMcp(port, call);
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\\u003cb\\u003e"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("<b>"), std::string::npos);

  std::string sid;
  auto sse = openSSE("127.0.0.1", &sid);
  Answer p = postMcp(port, call, {}, "/messages?sessionId=" + sid);
  // The POST itself is just acknowledged with 202; the result has to be read from the stream.
  EXPECT_EQ(p.status, 202);
  auto ev = sse->nextEvent(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,", 0), 0u) << *ev;
  EXPECT_NE(ev->find("\\u003cb\\u003e"), std::string::npos);
}

// Follows one session from opening to its end: a notification, a tool list, a tool call without
// root, then refusals for wrong ids and methods. The steps build on each other, since p2 is added
// halfway and the session must have been opened before that.
TEST_F(Transports, SSERepliesTravelOverTheStream) {
  // Every listed tool, as the agents' and the tasks' installs register theirs.
  ASSERT_TRUE(agents::installAgentTools().isOk());
  ASSERT_TRUE(
      mcp::registerPlannerTools("tasks", tasks::agentToolDefs(), tasks::plannerAgentOp).isOk());
  std::string sid;
  auto sse = openSSE("127.0.0.1", &sid, "?profile=FULL");
  EXPECT_EQ(sid.size(), 64u);
  EXPECT_EQ(sseSessionCount(), 1u);
  // A notification is acknowledged and the stream carries nothing for it.
  Answer n = postMcp(port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {},
                     "/messages?sessionId=" + sid);
  EXPECT_EQ(n.status, 202);
  EXPECT_EQ(n.body, "");
  Answer l = postMcp(port, R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", {},
                     "/messages?sessionId=" + sid);
  EXPECT_EQ(l.status, 202);
  // This is the first event read since the notification was posted. Finding id "a" on it proves
  // that the notification put nothing on the stream.
  auto ev = sse->nextEvent(10s);
  ASSERT_TRUE(ev.has_value());
  const std::string prefix = "event: message\ndata: ";
  ASSERT_EQ(ev->rfind(prefix, 0), 0u);
  auto j = parseJSON(ev->substr(prefix.size()));
  ASSERT_TRUE(j.isOk());
  EXPECT_EQ((*j)["id"], "a");
  EXPECT_EQ((*j)["result"]["tools"].size(), 19u);  // the profile of the stream

  // A tools/call without root answers from the session's default project.
  env.addProject("p2", env.makeFolder("other", true));
  Answer c = postMcp(
      port,
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"code_query","arguments":{"query":"Greet","agent":"otter"}}})",
      {}, "/messages?sessionId=" + sid);
  EXPECT_EQ(c.status, 202);
  ev = sse->nextEvent(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->find("Greet"), std::string::npos) << *ev;
  // The same call on /mcp with two enabled projects is refused (status 200, -32602).
  Answer refused = postMcp(
      port,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"code_query","arguments":{"query":"Greet","agent":"otter"}}})");
  // The refusal is a JSON-RPC error inside an ordinary HTTP 200 answer, so the status alone would
  // not reveal it.
  EXPECT_EQ(refused.status, 200);
  auto rj = parseJSON(refused.body);
  ASSERT_TRUE(rj.isOk());
  EXPECT_EQ((*rj)["error"]["code"], -32602);
  // The message must list both candidate roots, p1's first, joined by a middle dot. The bytes C2
  // B7 are that character in UTF-8.
  EXPECT_NE((*rj)["error"]["message"].get<std::string>().find(root + " \xC2\xB7 " +
                                                              env.tmp().sub("other")),
            std::string::npos)
      << refused.body;

  // Unknown session, and the wrong methods.
  EXPECT_EQ(postMcp(port, "{}", {}, "/messages?sessionId=nope").status, 404);
  EXPECT_EQ(request(port, "GET", "/messages?sessionId=" + sid).status, 405);

  // The stream's end frees its session.
  sse->close();
  // The server notices the closed connection in its own time, so the count is polled for up to
  // five seconds before the id is tried again.
  EXPECT_TRUE(testing::waitFor([] { return sseSessionCount() == 0; }, 5s));
  EXPECT_EQ(postMcp(port, "{}", {}, "/messages?sessionId=" + sid).status, 404);
}

TEST_F(Transports, MessagesMustComeFromTheStreamsHost) {
  if (!live->ipv6()) ZV_SKIP_MISSING("an IPv6 loopback") << "no IPv6 loopback";
  std::string sid;
  auto sse = openSSE("::1", &sid);
  ASSERT_FALSE(sid.empty());
  Answer a = postMcp(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {},
                     "/messages?sessionId=" + sid);
  // The id is valid and just the host differs, so this 404 comes from the host comparison. The
  // status matches the one for an unknown id.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "session not found\n");
  // Repeats the POST from ::1, the stream's own host, to show that the session was still there and
  // accepts it.
  Answer b = testing::request(port, "POST", "/messages?sessionId=" + sid, {},
                              R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "::1");
  EXPECT_EQ(b.status, 202);
}

TEST_F(Transports, SixtyFourStreamsAtMost) {
  std::vector<std::unique_ptr<Conn>> open;
  for (size_t i = 0; i < kMaxSSESessions; ++i) {
    std::string sid;
    // The connections are kept in the vector because a stream that ends gives its slot back, and
    // the limit would then not be reached.
    open.push_back(openSSE("127.0.0.1", &sid));
  }
  // The literal 64 pins the limit itself; comparing with kMaxSSESessions would pass for any value
  // of it.
  EXPECT_EQ(sseSessionCount(), 64u);
  Answer refused = request(port, "GET", "/sse");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many MCP sessions\n");
  open.front()->close();
  EXPECT_TRUE(testing::waitFor([] { return sseSessionCount() == 63; }, 5s));
  std::string sid;
  open.push_back(openSSE("127.0.0.1", &sid));
  EXPECT_FALSE(sid.empty());
}

TEST_F(Transports, IdleStreamsGiveTheirSlotBack) {
  // The long timeout keeps the stream from expiring while it is being opened, so the drop to zero
  // below acts on an established session.
  setSSEIdleTimeout(std::chrono::hours(1));
  std::string kept;
  auto held = openSSE("127.0.0.1", &kept);
  setSSEIdleTimeout(std::chrono::milliseconds(0));  // every stream is now past its idle time
  EXPECT_TRUE(testing::waitFor([] { return sseSessionCount() == 0; }, 5s));
  // Restored before the next stream opens, because with a timeout of zero that one would count as
  // idle at once.
  setSSEIdleTimeout(std::chrono::seconds(120));
  std::string sid;
  auto fresh = openSSE("127.0.0.1", &sid);
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(sseSessionCount(), 1u);
}

TEST_F(Transports, AStreamThatIsNotReadFillsUpAndRefuses) {
  // Shortens the time a POST waits for room in a full queue, so the refusal comes quickly.
  env.services().messagesWait = 300ms;
  std::string sid;
  auto sse = openSSE("127.0.0.1", &sid);
  // Large replies fill the socket buffers, then the queue of 32.
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})";
  int accepted = 0;
  Answer last;
  // The endpoint event was the last thing read from sse, so replies pile up. The bound of 400 ends
  // the loop even if no refusal comes, and the 503 check below then fails on a 202.
  for (int i = 0; i < 400; ++i) {
    last = postMcp(port, big, {}, "/messages?sessionId=" + sid);
    if (last.status != 202) break;
    ++accepted;
  }
  // The queue alone holds 32 replies, which makes that the lower bound. How many more the socket
  // buffers take varies with the system, so no exact number is expected.
  EXPECT_GE(accepted, 32);
  EXPECT_EQ(last.status, 503);
  EXPECT_EQ(last.body, "MCP session is not consuming its stream\n");
}

}  // namespace
}  // namespace zv::mcp
