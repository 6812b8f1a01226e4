// Message decoding, JSON-RPC dispatch, client names and the client table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/httpreq.h"
#include "mcp/install.h"
#include "mcp/jsonrpc.h"
#include "mcp/testing/fixture.h"
#include "mcp/types.h"
#include "projects/services.h"

namespace zv::mcp {
namespace {

using testing::callReq;
using testing::LogCapture;
using testing::McpEnv;

// Only the first JSON value in the body counts: "null{" decodes as null with an empty method,
// while a value that is cut short or has a trailing comma fails. A method or jsonrpc member of the
// wrong type also makes the whole message fail.
TEST(Decode, OneValueObjectOrNull) {
  struct Case {
    std::string body;
    bool ok;
    std::string method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "ping"},
      {R"({"method":"ping"} trailing garbage {)", true, "ping"},  // bytes after the value
      {"  null  ", true, ""},
      {"null{", true, ""},
      {R"({"Method":"ping"})", true, "ping"},                        // keys match ignoring case
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false, ""},  // a batch
      {R"("ping")", false, ""},
      {"42", false, ""},
      {"true", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"pi)", false, ""},  // truncated
      {R"({"method":5})", false, ""},
      {R"({"jsonrpc":2})", false, ""},
      {"nul", false, ""},
      {"{\"method\":\"ping\",}", false, ""},
  };
  for (const Case& c : cases) {
    auto r = decodeMcpReq(c.body);
    EXPECT_EQ(r.isOk(), c.ok) << c.body;
    if (r.isOk()) {
      EXPECT_EQ(r->method, c.method) << c.body;
    }
  }
  auto r = decodeMcpReq(
      R"({"id":3,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,2]}}})");
  ASSERT_TRUE(r.isOk());
  // The params come back as the text that was sent, which is what decodeCallParams later splits.
  EXPECT_EQ(r->params, R"({"name":"x","arguments":{"a":[1,2]}})");
}

TEST(Dispatch, IdsKeepTheirJSONType) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so an id passed through floating
  // point would come back changed. The quoted "7" must likewise stay distinct from the number 7.
  for (const char* id : {"7", "\"7\"", "1.5", "9007199254740993", "-3", "null"}) {
    auto req = decodeMcpReq(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}");
    ASSERT_TRUE(req.isOk()) << id;
    // Null stores are enough here because ping is answered without touching them.
    McpResp r = dispatchProfile(nullptr, nullptr, "", "core", *req);
    EXPECT_EQ(encodeMcpResp(r), std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})")
        << id;
  }
}

TEST(Dispatch, MethodsAndNotifications) {
  LogCapture log;
  // A run of its own with the MCP install's tools: the core profile lists
  // those and the own tools in it.
  projects::Services svc;
  projects::Services::Install in(svc);
  ASSERT_TRUE(installMCP().isOk());
  auto run = [](const std::string& body) {
    auto req = decodeMcpReq(body);
    EXPECT_TRUE(req.isOk()) << body;
    return dispatchProfile(nullptr, nullptr, "", "core", *req);
  };
  // The client asks for 2099-01-01 and still gets 2024-11-05: the version in the reply is fixed,
  // not negotiated.
  McpResp init = run(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  EXPECT_EQ(
      encodeJSON(*init.result),
      R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"zorvane","version":"2.0"}})");
  McpResp list = run(R"({"id":null,"method":"tools/list"})");
  EXPECT_TRUE(list.id.is_null());
  // The tool list is inserted as raw JSON text, so it is encoded and parsed again before counting.
  // This also proves that the inserted text is valid JSON. The expected 8 must change when the
  // core profile gains or loses a tool.
  auto listed = parseJSON(encodeMcpResp(list));
  ASSERT_TRUE(listed.isOk());
  EXPECT_EQ((*listed)["result"]["tools"].size(), 8u);
  EXPECT_TRUE(run(R"({"id":5,"method":"notifications/initialized"})").noReply);
  McpResp unknown = run(R"({"id":7,"method":"resources/list"})");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, -32601);
  EXPECT_EQ(unknown.error->message, "method not found: resources/list");
  EXPECT_TRUE(run(R"({"method":"notifications/cancelled"})").noReply);
  EXPECT_EQ(log.count("unhandled notification ignored: notifications/cancelled"), 1);
  // A ping without an id is answered all the same, with a null id; only unknown methods and
  // notifications/initialized stay silent.
  McpResp pingNoId = run(R"({"method":"ping"})");
  EXPECT_FALSE(pingNoId.noReply);
  EXPECT_EQ(encodeMcpResp(pingNoId), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  // The last case, an empty string, stands for a message with no params member at all, so its body
  // is just {"id":2,"method":"tools/call"}.
  for (const char* params : {R"("x")", "5", "[]", R"({"name":5})", ""}) {
    std::string body = R"({"id":2,"method":"tools/call")";
    if (*params) body += std::string(",\"params\":") + params;
    McpResp r = run(body + "}");
    ASSERT_TRUE(r.error) << params;
    EXPECT_EQ(r.error->code, -32602) << params;
    EXPECT_EQ(r.error->message, "invalid params") << params;
  }
}

// A missing name passes decodeCallParams and is refused by the tool call itself. The code is
// -32602 in both cases, so the message is what tells this path from "invalid params"; the gap
// before its full stop is the empty name.
TEST(Dispatch, ToolCallWithoutNameIsAnUnknownTool) {
  McpEnv env;
  std::string root = env.makeFolder("p");
  McpEnv::write(root + "/a.go", "package a\n\nfunc A() {}\n");
  StorePtr st = env.indexProject(root);
  auto req = decodeMcpReq(R"({"id":"x","method":"tools/call","params":{"arguments":{}}})");
  McpResp r = dispatchProfile(st, nullptr, root, "core", *req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32602);
  EXPECT_EQ(r.error->message, "unknown tool: . Run code_help for the full tool reference.");
  EXPECT_EQ(r.id, "x");
}

// Covers both name sources. The 60-letter name is cut to 40, the Japanese one loses every
// character and ends up empty, and differently cased keys are still found. One case needs the raw
// string delimiter x because its text contains a bracket followed by a quote, which would end a
// plain raw string.
TEST(Clients, Names) {
  struct Case {
    std::string params;
    std::string name;
  } cases[] = {
      {R"({"clientInfo":{"name":"Claude Code"}})", "claude-code"},
      {R"x({"clientInfo":{"name":"Visual Studio Code (Insiders)"}})x",
       "visual-studio-code-insiders"},
      {R"({"clientInfo":{"name":"--Zed--"}})", "zed"},
      {R"({"clientInfo":{"name":"日本"}})", ""},
      {R"({"clientInfo":{"name":")" + std::string(60, 'a') + R"("}})", std::string(40, 'a')},
      {R"({"clientinfo":{"NAME":"  Cursor  "}})", "cursor"},
      {R"({"clientInfo":{}})", ""},
      {R"({"clientInfo":"x"})", ""},
      {R"({})", ""},
      {"[1]", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mcpClientName(c.params), c.name) << c.params;
  EXPECT_EQ(mcpClientNameFromUA("claude-cli/1.0.51 (external, cli)"), "claude-cli");
  EXPECT_EQ(mcpClientNameFromUA("Mozilla/5.0 (Windows NT 10.0)"), "");
  // No separator to cut at, so the whole text is the token, and it is not a known agent.
  EXPECT_EQ(mcpClientNameFromUA("node"), "");
  EXPECT_EQ(mcpClientNameFromUA("  Codex_CLI 2"), "codex_cli");
}

// Traces the logical clock: k0 to k511 are stored at 1 to 512, and looking up k0 moves it to 513.
// Storing k512 therefore evicts k1, which has 2. After that k2, with 3, is the oldest and goes
// next.
TEST(Clients, TableEvictsTheEntrySeenLeast) {
  // The table of a run of its own starts empty.
  projects::Services run;
  projects::Services::Install installed(run);
  ASSERT_EQ(mcpClientCount(), 0u);
  auto client = [](int i) {
    return McpClient{"c" + std::to_string(i), "", "sid:" + std::to_string(i), "", ""};
  };
  for (int i = 0; i < 512; ++i)
    mcpClientRemember("k" + std::to_string(i), client(i));
  EXPECT_EQ(mcpClientCount(), 512u);
  // A lookup refreshes k0, so k1 is now the oldest.
  EXPECT_EQ(mcpClientLookup("k0").Name, "c0");
  mcpClientRemember("k512", client(512));
  EXPECT_EQ(mcpClientCount(), 512u);
  EXPECT_EQ(mcpClientLookup("k1").Name, "");
  EXPECT_EQ(mcpClientLookup("k0").Name, "c0");
  // Re-storing a present key in a full table still evicts the oldest (k2).
  mcpClientRemember("k100", client(100));
  // One entry was evicted and k100 was overwritten in place, so 512 drops to 511.
  EXPECT_EQ(mcpClientCount(), 511u);
  EXPECT_EQ(mcpClientLookup("k2").Name, "");
  // Empty keys and nameless clients are never stored.
  mcpClientRemember("", client(1));
  mcpClientRemember("nameless", McpClient{});
  EXPECT_EQ(mcpClientCount(), 511u);
  EXPECT_EQ(mcpClientLookup("").Name, "");
}

TEST(Clients, StreamableBinding) {
  projects::Services run;
  projects::Services::Install installed(run);
  auto req = [](const std::string& method, const std::string& params = {}) {
    McpReq r;
    r.method = method;
    r.params = params;
    return r;
  };
  web::Request http = web::Request::make("POST", "/mcp");
  http.remoteAddr = "127.0.0.1:4000";

  // initialize without clientInfo: answered, but no session id, nothing kept.
  std::string header;
  // The header string starts empty and must stay so, since only a named initialize writes to it.
  auto c = bindStreamableClient(http, req("initialize", "{}"), &header);
  ASSERT_TRUE(c.isOk());
  EXPECT_TRUE(header.empty());
  EXPECT_EQ(mcpClientCount(), 0u);

  // With a name: 32 hex digits, kept under the id and the connection.
  c = bindStreamableClient(http, req("initialize", R"({"clientInfo":{"name":"Claude Code"}})"),
                           &header);
  ASSERT_TRUE(c.isOk());
  ASSERT_EQ(header.size(), 32u);
  EXPECT_EQ(c->Name, "claude-code");
  // The request has no Mcp-Session-Id header, so the returned client was found through its
  // connection key. That shows the entry under the connection carries the session's Conn.
  EXPECT_EQ(c->Conn, "sid:" + header);
  EXPECT_EQ(c->Tag, clientTag(header));
  EXPECT_EQ(c->Tag.size(), 4u);

  // Unknown session ids: 128 characters are recognised by the User-Agent, 129 are not.
  web::Request other = web::Request::make("POST", "/mcp?agent=%20otter%20");
  // A new port gives a new connection key, so the client stored for port 4000 cannot be found
  // here.
  other.remoteAddr = "127.0.0.1:4001";
  other.setHeader("User-Agent", "claude-cli/1.0.51 (external, cli)");
  other.setHeader("Mcp-Session-Id", std::string(128, 'a'));
  // A null header pointer is fine, because it is used only for initialize.
  c = bindStreamableClient(other, req("tools/list"), nullptr);
  ASSERT_TRUE(c.isOk());
  EXPECT_EQ(c->Conn, "sid:" + std::string(128, 'a'));
  EXPECT_EQ(c->Tag, clientTag(std::string(128, 'a')));
  EXPECT_EQ(c->Name, "claude-cli");
  // The query value arrives as "%20otter%20" and comes out decoded and trimmed.
  EXPECT_EQ(c->Declared, "otter");
  other.setHeader("Mcp-Session-Id", std::string(129, 'b'));
  // The previous call stored its client under the session id only, so this connection is still
  // unknown. With 129 characters the User-Agent fallback is skipped too, although the header is
  // still set, and only the declared agent remains.
  c = bindStreamableClient(other, req("tools/list"), nullptr);
  ASSERT_TRUE(c.isOk());
  EXPECT_EQ(*c, (McpClient{"", "", "", "", "otter"}));

  // The declared agent: the query value first, else the header.
  web::Request h = web::Request::make("POST", "/mcp");
  h.remoteAddr = "127.0.0.1:4002";
  h.setHeader("X-Zorvane-Agent", " heron ");
  // No session id and an unknown connection: the client has no name, yet the declared agent is
  // still filled in.
  c = bindStreamableClient(h, req("ping"), nullptr);
  EXPECT_EQ(c->Declared, "heron");
  EXPECT_FALSE(c->Replay);
  // A replay of the offline outbox is marked per request, never remembered.
  h.setHeader("X-Zorvane-Replay", " Outbox ");
  // Blanks and case in the header value are ignored, so " Outbox " counts as "outbox".
  c = bindStreamableClient(h, req("ping"), nullptr);
  EXPECT_TRUE(c->Replay);
  h.setHeader("X-Zorvane-Replay", "other");
  EXPECT_FALSE(bindStreamableClient(h, req("ping"), nullptr)->Replay);
}

TEST(Clients, SessionIds) {
  auto a = newSSESessionID();
  auto b = newSSESessionID();
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(b.isOk());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal ids from 32 random bytes are practically impossible, so this check will not fail by
  // chance.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zv::mcp

namespace zv::mcp {
namespace {

// An id of the wrong type does not fail decoding; it is flagged and refused at dispatch. The
// message must not count as a notification either, or the sender would get no answer.
TEST(Dispatch, IdsOfTheWrongTypeAreInvalidRequestsAndNumbersComeBackAsSent) {
  for (const char* id : {"{}", "{\"a\":1}", "[1]", "true"}) {
    auto req = decodeMcpReq(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}");
    ASSERT_TRUE(req.isOk()) << id;
    EXPECT_FALSE(req->isNotification()) << id;
    McpResp r = dispatchProfile(nullptr, nullptr, "", "full", *req);
    ASSERT_TRUE(r.error.has_value()) << id;
    EXPECT_EQ(r.error->code, -32600);
    EXPECT_EQ(encodeMcpResp(r).find("\"id\":null") != std::string::npos, true) << encodeMcpResp(r);
  }
  // Thirty digits overflow any 64-bit integer, and -1.50 would lose its last zero if it were
  // parsed and printed again. The body has blanks around the id, which must not show up in the
  // reply.
  for (const char* id : {"123456789012345678901234567890", "-1.50", "7"}) {
    auto req = decodeMcpReq(std::string(R"({"jsonrpc":"2.0","method":"ping","id": )") + id + " }");
    ASSERT_TRUE(req.isOk()) << id;
    std::string out = encodeMcpResp(dispatchProfile(nullptr, nullptr, "", "full", *req));
    // The comma after the id makes the match cover the whole number, not just its beginning.
    EXPECT_NE(out.find(std::string("\"id\":") + id + ","), std::string::npos) << out;
  }
  // A batch fails with a status kind and text of its own, so callers can tell it from malformed
  // JSON.
  auto batch = decodeMcpReq(R"([{"jsonrpc":"2.0","method":"ping","id":1}])");
  ASSERT_FALSE(batch.isOk());
  EXPECT_EQ(batch.message(), kBatchRefusal);
  EXPECT_TRUE(batch.isNotSupported());
}

}  // namespace
}  // namespace zv::mcp
