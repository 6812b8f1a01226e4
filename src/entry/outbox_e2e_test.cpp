// The offline outbox against the real program: hook files of failed memory
// writes replayed to the session that made them, command-line writes queued
// while the daemon is down and sent once it answers (also for a command line
// whose account sees another state folder, as under the root service), the
// outbox command, and flushes asked for while others run. (That a replay
// takes no agent messages is tested on the tool endpoint and the pipeline.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "entry/testing/daemonproc.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool haveTools() {
  for (const char* t : {"curl", "mdb_dump"})
    if (platform::findExecutable(t).empty()) return false;
  return true;
}

// The values of a bucket of a project database (mdb_dump -p), as one text.
std::string dumpBucket(const std::string& db, const std::string& bucket) {
  platform::ProcessSpec s;
  s.argv = {"mdb_dump", "-n", "-p", "-s", bucket, db};
  auto r = platform::runProcess(s);
  return r.isOk() ? r.value().out : std::string();
}

// A Claude Code PostToolUseFailure input of an MCP tool of ours.
json failureHook(const std::string& tool, json input, const std::string& session) {
  json h = json::parse(readText(std::string(ZV_SOURCE_DIR) +
                                "/tests/fixtures/hooks/claude-code/post-fail-bash.json"));
  h["tool_name"] = "mcp__zorvane__" + tool;
  h["tool_input"] = std::move(input);
  h["error"] = "fetch failed: connect ECONNREFUSED 127.0.0.1";
  if (session.empty())
    h.erase("session_id");
  else
    h["session_id"] = session;
  return h;
}

TEST(OutboxEndToEnd, HookFilesReachTheirSession) {
  if (!haveTools()) ZV_SKIP_MISSING("curl and mdb_dump") << "curl or mdb_dump missing";
  Machine m;
  const std::string root = m.addProject();
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  ASSERT_TRUE(
      daemontest::pollUntil([&] { return fs::exists(root + "/.zorvane/sessions.db"); }, 30s));
  const std::string box = root + "/.zorvane/outbox";
  fs::create_directories(box);
  const std::string session = "7a0c1e2d-3b4f-4a5e-8d6c-9f0e1a2b3c4d";
  std::ofstream(box + "/1.hook.json")
      << failureHook("notes_set", {{"title", "Queued while down"}, {"content", "c"}}, session)
             .dump(2);
  json sub = failureHook("memory_set", {{"summary", "sub-agent work"}}, session);
  sub["agent_id"] = "a1b2c3";
  sub["agent_type"] = "Explore";
  std::ofstream(box + "/2.hook.json") << sub.dump(2);
  std::ofstream(box + "/3.hook.json")
      << failureHook("notes_set", {{"title", "Nobody's"}}, "").dump(2);
  std::ofstream(box + "/4.hook.json")
      << failureHook("code_query", {{"query", "x"}}, session).dump();

  auto flushed = curlRequest("POST", base + "/api/outbox");
  ASSERT_EQ(flushed.status, 200) << flushed.body;
  json r = json::parse(flushed.body);
  EXPECT_EQ(r["sent"], 2) << r;
  EXPECT_EQ(r["failed"], 2) << r;
  ASSERT_EQ(r["errors"].size(), 2u) << r;
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("3.hook.json: HTTP 400 agent required: ", 0),
            0u)
      << r;
  EXPECT_EQ(r["errors"][1], "4.hook.json: tool \"mcp__zorvane__code_query\" is not queued");
  EXPECT_EQ(namesIn(box), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(readText(box + "/failed/3.hook.json.why.txt").rfind("HTTP 400: agent required: ", 0),
            0u);
  EXPECT_TRUE(fs::exists(box + "/failed/3.hook.json"));

  // The note is the session's; the sub-agent's memory went to the child session.
  auto sessions = curlRequest("GET", base + "/api/agents/sessions?project=p1");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  json sj = json::parse(sessions.body);
  std::string code, child;
  for (const json& s : sj["sessions"]) {
    if (s.value("parent", "").empty())
      code = s["id"];
    else
      child = s["id"];
  }
  ASSERT_FALSE(code.empty()) << sessions.body;
  EXPECT_FALSE(child.empty()) << sessions.body;
  std::string notes = dumpBucket(root + "/.zorvane/knowledge.db", "notes") +
                      dumpBucket(root + "/.zorvane/sessions.db", "notes");
  EXPECT_NE(notes.find("Queued while down"), std::string::npos) << notes;
  EXPECT_NE(notes.find("\"src\":\"" + code + "\""), std::string::npos) << notes;

  // The listing and its refusal of other methods.
  auto listed = curlRequest("GET", base + "/api/outbox");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body)["failed"], 2);
  auto del = curlRequest("DELETE", base + "/api/outbox");
  EXPECT_EQ(del.status, 405);
  EXPECT_NE(del.body.find("GET lists the queue, POST flushes it"), std::string::npos);
}

TEST(OutboxEndToEnd, CommandLineWritesWaitForTheDaemon) {
  if (!haveTools()) ZV_SKIP_MISSING("curl and mdb_dump") << "curl or mdb_dump missing";
  Machine m;
  const std::string root = m.addProject();
  fs::create_directories(root + "/.zorvane");
  // The command line of another account: its own state folder with an empty
  // list, the same port (as beside a daemon run as the root service).
  Machine other;
  std::ofstream(other.stateDir() + "/zorvane.cfg") << "{\"port\": \"" << m.port() << "\"}";
  auto inProject = [&](const Machine& who, const std::vector<std::string>& args) {
    platform::ProcessSpec s = who.spec(args);
    s.workDir = root;
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  };

  // No daemon: both writes are queued, each where its account can send it.
  auto mine = inProject(m, {"fact", "p1", "queued by me", "--agent=otter"});
  EXPECT_EQ(mine.exitCode, 0) << mine.err;
  json line = json::parse(mine.out.substr(0, mine.out.find('\n')), nullptr, false);
  ASSERT_TRUE(line.is_object()) << mine.out;
  // One compact line, keys in the order note, outbox, queued, reason.
  EXPECT_EQ(mine.out.rfind("{\"note\":\"NOT lost: saved in the outbox", 0), 0u) << mine.out;
  EXPECT_LT(mine.out.find("\"outbox\":"), mine.out.find("\"queued\":true,\"reason\":"));
  EXPECT_EQ(line["queued"], true);
  EXPECT_EQ(line["reason"], "daemon not reachable");
  const std::string projectBox = root + "/.zorvane/outbox";
  EXPECT_EQ(line["outbox"].get<std::string>().rfind(projectBox + "/", 0), 0u) << line;
  const std::string itemText = readText(line["outbox"]);
  EXPECT_NE(itemText.find("\n  \"path\": \"/api/project/p1/fact\""), std::string::npos) << itemText;
  EXPECT_NE(itemText.find("\"X-Zorvane-Agent\": \"otter\""), std::string::npos) << itemText;

  auto theirs = inProject(other, {"fact", "p1", "queued by the other account", "--agent=wren"});
  EXPECT_EQ(theirs.exitCode, 0) << theirs.err;
  const std::string otherBox = other.dir() + "/home/.config/zorvane/outbox";
  EXPECT_EQ(namesIn(otherBox).size(), 1u) << theirs.out;

  // The outbox command without a daemon: the local listing; a bad word.
  auto list = inProject(m, {"outbox"});
  EXPECT_EQ(list.exitCode, 0);
  json lj = json::parse(list.out, nullptr, false);
  EXPECT_EQ(lj.value("count", -1), 1) << list.out;
  auto bad = inProject(m, {"outbox", "purge"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out,
            "usage: zorvane outbox [list|flush]   (memory writes queued while the daemon was "
            "down)\n");

  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  ASSERT_TRUE(
      daemontest::pollUntil([&] { return fs::exists(root + "/.zorvane/sessions.db"); }, 30s));
  // An answer that is not retryable is never queued.
  auto nosuch = inProject(m, {"fact", "nosuch", "x", "--agent=otter"});
  EXPECT_EQ(nosuch.exitCode, 1);
  EXPECT_EQ(nosuch.out.find("NOT lost"), std::string::npos);

  // FLUSH (any case) sends this account's queue; the other account's waits.
  auto flush = inProject(m, {"outbox", "FLUSH"});
  EXPECT_EQ(flush.exitCode, 0);
  EXPECT_NE(flush.out.find("\"sent\":"), std::string::npos) << flush.out;
  EXPECT_TRUE(namesIn(projectBox).empty());
  EXPECT_EQ(namesIn(otherBox).size(), 1u);
  auto facts = [&] { return curlRequest("GET", base + "/api/project/p1/facts").body; };
  EXPECT_NE(facts().find("queued by me"), std::string::npos);
  EXPECT_EQ(facts().find("queued by the other account"), std::string::npos);

  // The other account's next client command sends its queue first.
  auto next = inProject(other, {"facts", "p1"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_TRUE(namesIn(otherBox).empty());
  EXPECT_NE(facts().find("queued by the other account"), std::string::npos) << facts();
}

TEST(OutboxEndToEnd, FlushesAskedAtOnceAllEnd) {
  if (!haveTools()) ZV_SKIP_MISSING("curl and mdb_dump") << "curl or mdb_dump missing";
  Machine m;
  const std::string root = m.addProject();
  Daemon d(m);
  ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
  const std::string base = "http://127.0.0.1:" + m.port();
  ASSERT_TRUE(
      daemontest::pollUntil([&] { return fs::exists(root + "/.zorvane/sessions.db"); }, 30s));
  const std::string box = root + "/.zorvane/outbox";
  fs::create_directories(box);
  for (int i = 0; i < 6; ++i)
    std::ofstream(box + "/" + std::to_string(i) + ".json") << json{
        {"v", 1},
        {"method", "POST"},
        {"path", "/api/project/p1/fact"},
        {"headers", {{"X-Zorvane-Agent", "otter"}}},
        {"body", {{"text", "fact " + std::to_string(i)}}}}.dump(2);
  // Four flushes at once: each waits for the one running, whose replays reach
  // the daemon on other workers.
  std::vector<std::thread> th;
  std::vector<int> status(4), sent(4);
  for (int i = 0; i < 4; ++i)
    th.emplace_back([&, i] {
      auto a = curlRequest("POST", base + "/api/outbox/flush?root=" + root);
      status[i] = a.status;
      json j = json::parse(a.body, nullptr, false);
      sent[i] = j.is_object() ? j.value("sent", 0) : -1;
    });
  for (auto& t : th)
    t.join();
  int total = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status[i], 200);
    total += sent[i];
  }
  // The background flusher may have sent some of them meanwhile.
  EXPECT_LE(total, 6);
  EXPECT_TRUE(namesIn(box).empty());
  const std::string facts = curlRequest("GET", base + "/api/project/p1/facts").body;
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(facts.find("fact " + std::to_string(i)), std::string::npos) << facts;
}

}  // namespace
}  // namespace zv::entry
