/*
 * Exercises the outbox on real folders, with stub HTTP servers on loopback standing in for the
 * daemon. The fixture registers one project, p1, and creates its outbox folder; tests put files
 * there, flush at a time they choose, and compare the returned counts with what the stub received
 * and what is left on disk. As the folders are the whole state, a second flush of the same folder
 * simply continues from the files the first one left. Hook conversion, refusal rules and the
 * judging of MCP answers are checked as plain calls without a server, and the last test ends in
 * the REST handler.
 */
#include "agents/outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/outboxrest.h"
#include "agents/testing/env.h"
#include "agents/testing/httpstub.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/files.h"
#include "base/text.h"
#include "platform/testing/require.h"

namespace zv::agents {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;
using testing::StubAnswer;
using testing::StubRequest;

using zv::testing::slurp;

// Directory order is unspecified, so the names are sorted before a test compares them with a
// literal list. Dot files and subfolders are included: a lock file left behind would show up
// beside "failed". A folder that cannot be opened gives an empty list, as the error code form does
// not throw.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the outbox folder of the project at root_. Clock values are passed in by the tests, so
// expiry and lock age do not depend on when the tests run.
class Outbox : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // Without this registration the folder would serve an unknown project, and every
    // /api/project/p1/ item in it would be refused instead of sent.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "proj", root_, false}};
    });
    box_ = outboxProjectDir(root_);
    // The tests write items with plain file streams, which create no parent folders, so the folder
    // has to exist first.
    fs::create_directories(box_);
  }
  // An item file of our own writer with that path (and optional extras).
  std::string item(const std::string& name, const std::string& method, const std::string& path,
                   nlohmann::json extra = nlohmann::json::object()) {
    // A complete item that may be sent as it stands: queued at now_, so not expired at a flush at
    // now_, and without headers.
    nlohmann::json j = {{"v", 1},
                        {"method", method},
                        {"path", path},
                        {"body", {{"topic", "T"}}},
                        {"queued", formatRFC3339Nano(now_)}};
    // Top-level keys of extra replace those above or are added: {"queued": …} changes the age,
    // {"headers": …} adds headers, and the rest of the item stays as it was.
    j.update(extra);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a flush reads it.
    std::ofstream(box_ + "/" + name) << j.dump(2);
    return box_ + "/" + name;
  }
  // Starts from an empty result each time, so the counts belong to this flush alone;
  // outboxFlushDir itself adds to the result it is given.
  OutboxResult flush(const HttpStub& stub, SysTime at) {
    OutboxResult r;
    outboxFlushDir(stub.port(), box_, root_, r, at);
    return r;
  }
  std::string box_;
};

TEST_F(Outbox, HookFilesBecomeBoundMCPCalls) {
  // A PostToolUseFailure input as Claude Code writes it.
  const std::string hook = R"({"session_id":"abc-123","transcript_path":"/t.jsonl","cwd":"/x",
    "hook_event_name":"PostToolUseFailure","tool_name":"mcp__zorvane__notes_set",
    "tool_input":{"title":"Check","content":"c"},"error":"fetch failed"})";
  // The hook input names no root, so the project root is filled in with its backslash turned into
  // a slash: /a\b/proj is sent as /a/b/proj. The tool name loses its mcp__zorvane__ prefix.
  auto it = outboxHookToItem(hook, "/a\\b/proj", now_);
  ASSERT_TRUE(it.isOk()) << it.message();
  EXPECT_EQ(it->method, "POST");
  EXPECT_EQ(it->path, "/mcp");
  EXPECT_EQ(it->reason, "MCP notes_set failed: daemon not reachable (plugin hook)");
  EXPECT_EQ(it->queued, now_);
  const Json& p = (*it->body)["params"];
  EXPECT_EQ((*it->body)["method"], "tools/call");
  EXPECT_EQ(p["name"], "notes_set");
  EXPECT_EQ(p["arguments"]["root"], "/a/b/proj");
  EXPECT_EQ(p["arguments"]["zv_session"], "abc-123");
  // Without an agent_id in the hook input the argument is left out altogether, not sent empty.
  EXPECT_FALSE(p["arguments"].contains("zv_subagent"));

  // A sub-agent's call: bound to the child.
  auto sub = outboxHookToItem(
      R"({"session_id":"s","agent_id":"a7","agent_type":"Explore","tool_name":"memory_set",
          "tool_input":{"root":"/r","payload":{}}})",
      "/other", now_);
  ASSERT_TRUE(sub.isOk());
  const Json& a = (*sub->body)["params"]["arguments"];
  EXPECT_EQ(a["root"], "/r");  // kept as given
  EXPECT_EQ(a["zv_subagent"], "a7");
  EXPECT_EQ(a["zv_subagent_type"], "Explore");

  struct Bad {
    const char* content;
    const char* error;
  } bad[] = {
      {R"({"tool_name":"mcp__zorvane__code_query","tool_input":{}})",
       "tool \"mcp__zorvane__code_query\" is not queued"},
      {"not json", "hook input is not JSON: "},
  };
  // Compared as a prefix, because the parser's own message may follow "not JSON: ".
  for (const Bad& b : bad) {
    auto r = outboxHookToItem(b.content, "/p", now_);
    ASSERT_FALSE(r.isOk());
    EXPECT_TRUE(hasPrefix(r.message(), b.error)) << r.message();
  }
}

TEST_F(Outbox, OnlyOurOwnWritesAreReplayed) {
  struct Case {
    const char* method;
    const char* path;
    std::map<std::string, std::string> headers;
    bool project;  // served by p1's project outbox
    bool ok;
  } cases[] = {
      {"POST", "/api/project/p1/set", {{"X-Zorvane-Agent", "otter"}}, true, true},
      {"PUT", "/api/project/p1/tool/memory_set?x=1", {{"x-zorvane-session", "s"}}, true, true},
      {"POST", "/api/project/other/fact", {}, false, true},  // user outbox: any project
      {"DELETE", "/api/project/p1/set", {}, true, false},
      {"POST", "/api/project/p1/file-edit", {}, true, false},
      {"POST", "@127.0.0.2/x", {}, false, false},
      {"POST", "//127.0.0.2/x", {}, false, false},
      {"POST", "/api/project/../x/set", {}, false, false},
      {"POST", "/api/project/%2e%2E/set", {}, false, false},
      {"POST", "/api/project/a%2Fb/set", {}, false, false},
      {"POST", "/api/project/a%5Cb/set", {}, false, false},
      {"POST", "/api/project/p1/set#x", {}, true, false},
      {"POST", "/api/project/p1/set x", {}, true, false},
      {"POST", "/api/project/p1/set", {{"Host", "127.0.0.2"}}, true, false},
      {"POST", "/api/project/p1/set", {{"Cookie", "_zvs=1"}}, true, false},
      {"POST", "/api/project/p1/set", {{"X-Zorvane-Agent", "a\r\nHost: evil"}}, true, false},
      {"POST", "/api/project/p2/set", {}, true, false},  // another project in p1's outbox
  };
  for (const Case& c : cases) {
    OutboxItem it;
    it.method = c.method;
    it.path = c.path;
    it.headers = c.headers;
    std::string why = outboxItemRefusal(it, c.project, c.project ? "p1" : "");
    EXPECT_EQ(why.empty(), c.ok) << c.method << " " << c.path << ": " << why;
  }
  // A project outbox whose folder is no registered project serves nothing.
  OutboxItem it{1, "POST", "/api/project/p1/set", {}, std::nullopt, {}, ""};
  // An empty id means "any project" only together with servesProject false, as in the user outbox
  // row above. With true it means the project is unknown, so the path that passed for p1 is
  // refused here.
  EXPECT_FALSE(outboxItemRefusal(it, true, "").empty());
}

// The code decides before the text does: "error: disk full …" with store_failed gives 400, while
// "error: a note about errors" without a code gives 200. Valid JSON with neither result nor error
// is treated like the HTML body: 400, with the whole body as text.
TEST_F(Outbox, MCPAnswersAreJudged) {
  // The refusal is the answer's code (its refusal header), never its text: a
  // text that reads like a refusal without the code is an answer.
  struct Case {
    std::string body;
    std::string code;
    int status;
    std::string text;
  } cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"ok, saved"}]}})", "", 200, "ok, saved"},
      {R"({"result":{"isError":true,"content":[{"text":"bad"}]}})", "", 400, "bad"},
      {R"({"error":{"code":-32602,"message":"no such"}})", "", 400, "no such"},
      {R"({"result":{"content":[{"text":"agent required: pass agent=<codename> …"}]}})",
       "agent_required", 400, "agent required: pass agent=<codename> …"},
      {R"({"result":{"content":[{"text":"memory_set: you passed 'owner' — …"}]}})",
       "agent_wrong_field", 400, "memory_set: you passed 'owner' — …"},
      {R"({"result":{"content":[{"text":"root \"/x\" is not indexed"}]}})", "unknown_root", 400,
       "root \"/x\" is not indexed"},
      {R"({"result":{"content":[{"text":"error: disk full — nothing was changed"}]}})",
       "store_failed", 400, "error: disk full — nothing was changed"},
      {R"({"result":{"content":[{"text":"error: a note about errors"}]}})", "", 200,
       "error: a note about errors"},
      {"<html>", "", 400, "<html>"},
      {R"({"jsonrpc":"2.0"})", "", 400, R"({"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    OutboxOutcome o = outboxMCPOutcome(c.body, c.code);
    EXPECT_EQ(o.status, c.status) << c.body;
    EXPECT_EQ(o.text, c.text) << c.body;
  }
}

TEST_F(Outbox, FlushSendsKeepsAndFails) {
  // One kind of answer for each outcome: 503 keeps the item for a later flush, 400 fails it, and
  // /mcp answers HTTP 200 with a tool error inside, which must still count as a failure.
  HttpStub stub("127.0.0.1", [](const StubRequest& r) {
    if (r.target.find("/busy") != std::string::npos ||
        r.target.find("p1/note") != std::string::npos)
      return StubAnswer{503, "busy now"};
    if (r.target.find("fact") != std::string::npos) return StubAnswer{400, R"({"error":"no"})"};
    if (r.target == "/mcp")
      return StubAnswer{200, R"({"result":{"isError":true,"content":[{"text":"tool said no"}]}})"};
    return StubAnswer{200, "{}"};
  });
  ASSERT_TRUE(stub.listening());
  item("001.json", "POST", "/api/project/p1/set", {{"headers", {{"X-Zorvane-Agent", "otter"}}}});
  item("002.json", "POST", "/api/project/p1/note");
  item("003.json", "POST", "/api/project/p1/fact");
  // 24 * 15 hours is 15 days before the flush time, old enough to expire; it is moved to failed/
  // without a request.
  item("004.json", "POST", "/api/project/p1/set",
       {{"queued", formatRFC3339Nano(now_ - std::chrono::hours(24 * 15))}});
  std::ofstream(box_ + "/005.hook.json")
      << R"({"session_id":"s1","tool_name":"mcp__zorvane__memory_set","tool_input":{}})";
  // Neither this file nor the next can be turned into a request, so both fail before anything is
  // sent.
  std::ofstream(box_ + "/006.hook.json") << R"({"tool_name":"Bash","tool_input":{}})";
  std::ofstream(box_ + "/007.json") << R"({"v":1})";
  std::ofstream(box_ + "/note.txt") << "not an item";

  OutboxResult r = flush(stub, now_);
  // The seven ".json" files split into 1 sent (001), 1 kept (002) and 5 failed (003 to 007);
  // note.txt is no item and is not counted. The 503 for 002 does not stop the flush, as 003 and
  // 005 are still sent.
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.kept, 1);
  EXPECT_EQ(r.failed, 5);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0], "002.json: busy now");
  // Four errors for five failures: the expired 004 is counted in failed, but its reason appears
  // only in its .why.txt file.
  EXPECT_EQ(r.errors, (std::vector<std::string>{
                          "003.json: HTTP 400 {\"error\":\"no\"}",
                          "005.hook.json: HTTP 400 tool said no",
                          "006.hook.json: tool \"Bash\" is not queued",
                          "007.json: envelope without method/path",
                      }));
  EXPECT_EQ(namesIn(box_), (std::vector<std::string>{"002.json", "failed", "note.txt"}));
  const std::string failed = box_ + "/failed/";
  // The reason file has a colon after the status and a closing line feed, unlike the entry in
  // errors.
  EXPECT_EQ(slurp(failed + "003.json.why.txt"), "HTTP 400: {\"error\":\"no\"}\n");
  EXPECT_EQ(slurp(failed + "005.hook.json.why.txt"), "HTTP 400: tool said no\n");
  EXPECT_TRUE(hasPrefix(slurp(failed + "004.json.why.txt"), "expired: queued "));
  EXPECT_TRUE(fs::exists(failed + "004.json"));

  // What the daemon received: our headers, the item's, the replay mark.
  auto got = stub.received();
  // Requests arrive in file name order: 001, 002, 003 and 005. That makes got[3] the hook file's
  // MCP call.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target, "/api/project/p1/set");
  EXPECT_EQ(got[0].header("X-Zorvane-Agent"), "otter");
  EXPECT_EQ(got[0].header("X-Zorvane-Replay"), "outbox");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(hasPrefix(got[0].header("User-Agent"), "zorvane-outbox/"));
  // The body is the item's "body" value alone, without the envelope of method, path and queued
  // time around it.
  EXPECT_EQ(nlohmann::json::parse(got[0].body), (nlohmann::json{{"topic", "T"}}));
  auto mcp = nlohmann::json::parse(got[3].body);
  // tool_input was empty, so the root comes from the flushed folder's project.
  EXPECT_EQ(mcp["params"]["arguments"]["root"], root_);
  EXPECT_EQ(mcp["params"]["arguments"]["zv_session"], "s1");
  EXPECT_FALSE(fs::exists(box_ + "/.flushing"));
}

TEST_F(Outbox, RefusedItemsSendNothingAnywhere) {
  HttpStub local("127.0.0.1");
  HttpStub elsewhere("127.0.0.2");
  ASSERT_TRUE(local.listening());
  if (!elsewhere.listening())
    ZV_SKIP_MISSING("a second loopback address") << "no 127.0.0.2 on this machine";
  const std::string other = env_.makeRoot("other");
  const std::string hostPort = "127.0.0.2:" + elsewhere.port();
  item("01.json", "DELETE", "/api/project/p1/set");
  item("02.json", "POST", "/api/project/p1/file-edit");
  item("03.json", "POST", "@" + hostPort + "/api/project/p1/set");
  item("04.json", "POST", "//" + hostPort + "/api/project/p1/set");
  item("05.json", "POST", "/api/project/../x/set");
  item("06.json", "POST", "/api/project/a%2Fb/set");
  item("07.json", "POST", "/api/project/p1/set", {{"headers", {{"Host", hostPort}}}});
  item("08.json", "POST", "/api/project/p1/set", {{"headers", {{"Cookie", "a=b"}}}});
  item("09.json", "POST", "/api/project/p1/set",
       {{"headers", {{"X-Zorvane-Agent", "x\r\nHost: " + hostPort}}}});
  // dump() writes the line break as \r\n escapes, so the file is valid JSON and the real control
  // characters appear only once the item is decoded.
  item("10.json", "POST", "/api/project/p2/set");
  // The root argument names a folder other than the project this outbox serves, which refuses the
  // call although the tool itself may be queued.
  std::ofstream(box_ + "/11.hook.json")
      << R"({"session_id":"s","tool_name":"notes_set","tool_input":{"root":")" + other + R"("}})";
  OutboxResult r = flush(local, now_);
  // Unlike an expired item, a refused one is also reported in errors, so both numbers are 11.
  EXPECT_EQ(r.failed, 11);
  EXPECT_EQ(r.sent + r.kept, 0);
  EXPECT_EQ(r.errors.size(), 11u);
  for (const std::string& e : r.errors)
    EXPECT_NE(e.find("refused: "), std::string::npos) << e;
  EXPECT_TRUE(local.received().empty());
  EXPECT_TRUE(elsewhere.received().empty());
  EXPECT_TRUE(namesIn(other).empty());
}

TEST_F(Outbox, LinksAndOddFilesAreLeftAlone) {
  HttpStub stub("127.0.0.1");
  const std::string outside = env_.makeRoot("outside");
  // A linked item and a FIFO are no items: left in place, never opened.
  item("real.json", "POST", "/api/project/p1/set");
  fs::create_symlink(box_ + "/real.json", box_ + "/link.json");
  // Opening a FIFO for reading blocks until a writer appears, so a flush that opened this one
  // would hang.
  ASSERT_EQ(::mkfifo((box_ + "/x.json").c_str(), 0644), 0);
  // failed/ linked elsewhere: a failing item stays where it is.
  fs::create_symlink(outside, box_ + "/failed");
  // Sorts before real.json, so the flush must get past an item it cannot move and still send the
  // next one.
  item("bad.json", "DELETE", "/api/project/p1/set");
  OutboxResult r = flush(stub, now_);
  EXPECT_EQ(r.sent, 1);
  // real.json is gone because it was sent, and link.json stays although its target no longer
  // exists.
  EXPECT_EQ(namesIn(box_), (std::vector<std::string>{"bad.json", "failed", "link.json", "x.json"}));
  EXPECT_TRUE(namesIn(outside).empty());

  // An outbox folder linked out of the project: nothing is sent from it.
  const std::string root2 = env_.makeRoot("second");
  fs::create_directories(root2 + "/.zorvane");
  const std::string away = env_.makeRoot("away");
  fs::create_symlink(away, root2 + "/.zorvane/outbox");
  std::ofstream(away + "/a.json") << nlohmann::json{
      {"method", "POST"},
      {"path", "/api/project/p1/set"}}.dump();
  OutboxResult r2;
  outboxFlushDir(stub.port(), outboxProjectDir(root2), root2, r2, now_);
  // Zero failed as well as zero sent: the linked folder's item is not judged at all, and the file
  // stays in place.
  EXPECT_EQ(r2.sent + r2.failed, 0);
  EXPECT_EQ(namesIn(away), (std::vector<std::string>{"a.json"}));
  // The single request is real.json's from the first flush.
  EXPECT_EQ(stub.received().size(), 1u);
}

TEST_F(Outbox, AStubThatGoesAwayKeepsTheRest) {
  HttpStub stub("127.0.0.1");
  stub.closeAfter(2);
  for (const char* n : {"1.json", "2.json", "3.json", "4.json"})
    item(n, "POST", "/api/project/p1/set");
  OutboxResult r = flush(stub, now_);
  EXPECT_EQ(r.sent, 2);
  // Items are taken in name order, so 1 and 2 get through. Once the server stops answering, 3 and
  // 4 are counted as kept and stay in the folder for a later flush.
  EXPECT_EQ(r.kept, 2);
  EXPECT_EQ(namesIn(box_), (std::vector<std::string>{"3.json", "4.json"}));
}

TEST_F(Outbox, LockFilesOfOthersAreHonouredUntilAbandoned) {
  HttpStub stub("127.0.0.1");
  std::ofstream(box_ + "/.flushing") << "999\n";
  struct stat st {};
  ASSERT_EQ(::stat((box_ + "/.flushing").c_str(), &st), 0);
  // Lock age is measured against the file's modification time, which comes from the system clock
  // and not from now_. Both flush times are therefore derived from it, and the items are queued at
  // the same moment so that they are not expired at either flush.
  const SysTime made = fromUnixSeconds(st.st_mtim.tv_sec);
  item("1.json", "POST", "/api/project/p1/set", {{"queued", formatRFC3339Nano(made)}});
  item("2.json", "POST", "/api/project/p1/set", {{"queued", formatRFC3339Nano(made)}});
  // 60 s is below the 120 s limit: the lock holds, nothing is sent, and both waiting items are
  // reported as kept.
  OutboxResult young = flush(stub, made + std::chrono::seconds(60));
  EXPECT_EQ(young.kept, 2);
  EXPECT_EQ(young.sent, 0);
  // 180 s is past the limit, so the lock is taken over, and removed again at the end of the flush.
  OutboxResult old = flush(stub, made + std::chrono::minutes(3));
  EXPECT_EQ(old.sent, 2);
  EXPECT_FALSE(fs::exists(box_ + "/.flushing"));
}

TEST_F(Outbox, WrittenItemsReadBackAndList) {
  OutboxItem it;
  it.method = "POST";
  it.path = "/api/project/p1/fact";
  it.headers["X-Zorvane-Agent"] = "otter";
  it.body = Json{{"text", "t"}};
  it.reason = "daemon not reachable";
  auto path = outboxWrite(box_, it);
  ASSERT_TRUE(path.isOk()) << path.message();
  const std::string name = fs::path(*path).filename().string();
  // 19 digits of nanoseconds, a dash, 8 hex digits and ".json" make 33 characters. The fixed width
  // makes sorting by name the same as sorting by time.
  ASSERT_EQ(name.size(), 19u + 1 + 8 + 5);
  EXPECT_EQ(name[19], '-');
  EXPECT_TRUE(hasSuffix(name, ".json"));
  const std::string text = slurp(*path);
  EXPECT_NE(text.find("\n  \"method\": \"POST\""), std::string::npos) << text;
  auto back = outboxItemDecode(text);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back->headers, it.headers);
  EXPECT_EQ(*back->body, *it.body);
  // The item was written with queued unset, so the time read back was filled in by outboxWrite.
  EXPECT_NE(back->queued, SysTime{});
  // outboxUserDir gives "" when there is no configuration folder, so an empty folder must be an
  // error and not a path relative to the working directory.
  EXPECT_FALSE(outboxWrite("", it).isOk());

  // The REST listing with root= of a folder that is no project, and 405.
  const std::string loose = env_.makeRoot("loose");
  fs::create_directories(outboxProjectDir(loose) + "/failed");
  std::ofstream(outboxProjectDir(loose) + "/failed/x.json") << "{}";
  std::ofstream(outboxProjectDir(loose) + "/failed/x.json.why.txt") << "HTTP 400: bad key\n";
  std::ofstream(outboxProjectDir(loose) + "/h.hook.json")
      << R"({"tool_name":"notes_set","tool_input":{}})";
  web::TestResponse w;
  // The loose folder is not registered, so only the root parameter brings its outbox into the
  // listing.
  web::Request r = web::Request::make("GET", "/api/outbox?root=" + loose);
  apiOutboxFlush(w, r);
  ASSERT_EQ(w.status(), 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  // One item written above in p1's outbox and one hook file in the loose one.
  EXPECT_EQ(j["count"], 2);
  // x.json.why.txt belongs to x.json and is not counted as a second failed item.
  EXPECT_EQ(j["failed"], 1);
  ASSERT_EQ(j["failed_items"].size(), 1u) << j;
  EXPECT_EQ(j["failed_items"][0]["file"], outboxProjectDir(loose) + "/failed/x.json");
  // The line feed that ends the reason file is not part of the answer.
  EXPECT_EQ(j["failed_items"][0]["why"], "HTTP 400: bad key");
  // Sorted by file: the folder "loose" before "proj".
  EXPECT_EQ(j["queued"][0]["path"], "/mcp");
  EXPECT_EQ(j["queued"][0]["file"], outboxProjectDir(loose) + "/h.hook.json");
  EXPECT_EQ(j["queued"][1]["path"], "/api/project/p1/fact");
  EXPECT_EQ(j["queued"][1]["reason"], "daemon not reachable");

  web::TestResponse del;
  web::Request d = web::Request::make("DELETE", "/api/outbox");
  apiOutboxFlush(del, d);
  EXPECT_EQ(del.status(), 405);
  EXPECT_NE(del.body.find("GET lists the queue, POST flushes it"), std::string::npos);
}

}  // namespace
}  // namespace zv::agents
