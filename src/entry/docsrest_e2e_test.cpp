// Code maps, docs and the project map on a running daemon, over REST with
// curl and through the doc, docs, codemap and map words as processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/json.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so each gets its own machine, project and daemon,
// and no map or doc carries over from one test to the next.
class DocsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    root_ = m_.addProject();
    // Gives the index exactly two functions to find, LoginUser and AuthToken. The text file below
    // has no symbol, which the "no symbol found" refusal depends on.
    std::ofstream(root_ + "/src/auth.go")
        << "package main\n\n// LoginUser checks a user.\nfunc LoginUser(u string) bool {\n"
           "\treturn u != \"\"\n}\n\n// AuthToken makes a token.\nfunc AuthToken() string {\n"
           "\treturn \"t\"\n}\n";
    std::ofstream(root_ + "/src/empty.txt") << "nothing here\n";
    d_ = std::make_unique<Daemon>(m_);
    ASSERT_TRUE(d_->waitReady()) << d_->out() << d_->err();
    base_ = "http://127.0.0.1:" + m_.port() + "/api/project/p1/";
    // A daemon that answers may not have indexed the project yet. Waiting until a search finds
    // LoginUser keeps the tests from creating maps over an empty index. A timeout here is fatal,
    // so the test body does not run.
    ASSERT_TRUE(daemontest::pollUntil(
        [&] {
          auto q = curlGet(base_ + "query?q=LoginUser&agent=t");
          auto j = parseJSON(q.body);
          return q.status == 200 && j && getIntCI(*j, "count") > 0;
        },
        30s));
  }
  // Writes need a named agent, so the header is sent by default; agent=false leaves it out to
  // reach the refusal. The status is returned unchecked, so callers that care must compare it.
  daemontest::CurlAnswer call(const std::string& method, const std::string& route,
                              const std::string& body = "", bool agent = true) {
    std::vector<std::string> h;
    if (agent) h.push_back("X-Zorvane-Agent: ann");
    return curlRequest(method, base_ + route, body, h);
  }
  // A body that is not JSON is recorded as a failure without ending the test, and the caller gets
  // a null value.
  Json json(const daemontest::CurlAnswer& a) {
    Result<Json> j = parseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
  // Drops the proxy settings and agent name of the surrounding shell, then runs as "ann", the same
  // agent that call() names in its header. A process that could not be run is a failure here,
  // while a non-zero exit code is left for the caller to judge.
  platform::ProcessResult cli(const Words& args) {
    platform::ProcessSpec s = m_.spec(args);
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "http_proxy", "ALL_PROXY"});
    s.env.emplace_back("ZORVANE_AGENT", "ann");
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }
  Json maps(const std::string& query = "") { return json(call("GET", "codemap" + query)); }
  // Looks through the whole listing for an exact key, so the "$" must be given. Null means the map
  // is not listed. The query is appended as it stands and must bring its own "?".
  Json mapByKey(const std::string& key, const std::string& query = "") {
    for (const Json& m : maps(query))
      if (m.value("key", "") == key) return m;
    return Json();
  }

  // Members are destroyed in reverse order, so the daemon goes before the machine it was built on.
  Machine m_;
  std::string root_;
  std::unique_ptr<Daemon> d_;
  std::string base_;
};

TEST_F(DocsDaemon, CodeMapsAreCreatedUpdatedRevokedAndDeletedOverREST) {
  // Without a named agent the guard refuses a write.
  auto refused = call("POST", "codemap", R"({"key":"auth"})", false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body, "agent_required")) << refused.body;

  // A key only: the label is the key and the key gets its "$"; a second one ".2".
  Json first = json(call("POST", "codemap", R"({"key":"auth","files":["src/auth.go"]})"));
  EXPECT_EQ(first.value("key", ""), "$auth");
  EXPECT_EQ(first.value("label", ""), "auth");
  EXPECT_EQ(first.value("status", ""), "done");
  Json second =
      json(call("POST", "codemap", R"({"key":"auth2","label":"x y","symbols":["AuthToken"]})"));
  EXPECT_EQ(second.value("key", ""), "$auth2");
  Json third =
      json(call("POST", "codemap", R"({"label":"zz","key":"$auth","symbols":["AuthToken"]})"));
  // The key decides here, not the label: "zz" is new, yet "$auth" exists, so the post updates that
  // map instead of adding one.
  EXPECT_EQ(third.value("updated", false), true)
      << third.dump() << " the key names an existing map";

  // Refusals that store nothing.
  const size_t before = maps().size();
  // Each row is one request with the status and a part of the error text it must get. The listing
  // is counted before and after the loop to show that none of them added or removed a map.
  struct Refusal {
    std::string method, body;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"POST", "[1]", 400, "invalid body"},
      {"POST", R"({"label":"  ","key":" "})", 400, "label or key required"},
      {"POST", R"({"label":"nothing","files":["src/empty.txt"]})", 400,
       "no symbol found in the files given"},
      {"PUT", R"({"label":"x"})", 400, "id required"},
      {"PUT", R"({"id":"cm_nope"})", 404, "entry not found"},
      {"DELETE", "{}", 400, "id or key required"},
      {"DELETE", R"({"key":"$nope","id":")" + first.value("id", "") + R"("})", 404,
       "codemap not found: $nope"},
  };
  // In the last row the id is that of a real map but the key is unknown. The answer is 404 about
  // the key, so a delete does not fall back to the id, and the first map survives for the later
  // steps.
  for (const Refusal& r : refusals) {
    auto a = call(r.method, "codemap", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << a.body;
    EXPECT_TRUE(has(json(a).value("error", ""), r.text)) << a.body;
  }
  EXPECT_EQ(maps().size(), before);

  // PUT: empty symbols, empty summary, its own key; another map's key is refused.
  const std::string id2 = second.value("id", "");
  // Sending a map its own key is no clash. Empty values clear the fields: symbols may come back
  // missing, null or as an empty list, while summary must be gone altogether.
  Json put = json(call("PUT", "codemap",
                       R"({"id":")" + id2 + R"(","symbols":[],"summary":"","key":"$auth2"})"));
  EXPECT_TRUE(put["symbols"].is_null() || put["symbols"].empty()) << put.dump();
  EXPECT_FALSE(put.contains("summary"));
  // Both spellings meet the first map's "$auth", so the missing "$" is filled in before the
  // comparison. The error still quotes the key as it was sent, "auth" or "$auth".
  for (const std::string key : {"$auth", "auth"}) {
    auto clash = call("PUT", "codemap", R"({"id":")" + id2 + R"(","key":")" + key + R"("})");
    EXPECT_EQ(clash.status, 409) << clash.body;
    EXPECT_EQ(json(clash).value("error", ""),
              "key " + key + " is already used by code map " + first.value("id", ""));
  }
  EXPECT_EQ(mapByKey("$auth2").value("id", ""), id2) << "the store is unchanged";

  // Label only: answered at once, then resolved in the background.
  Json lab = json(call("POST", "codemap", R"({"label":"login user"})"));
  // An absent status and an empty one both read as "" here.
  EXPECT_EQ(lab.value("status", ""), "");
  const std::string labKey = lab.value("key", "");
  std::string seen;
  // Either end state will do: the point is that the background work finishes, not what it finds
  // for this label.
  ASSERT_TRUE(daemontest::pollUntil(
      [&] {
        seen = mapByKey(labKey).value("status", "");
        return seen == "done" || seen == "error";
      },
      20s))
      << seen;

  // Revoke onto a taken key gets ".2": a map labelled "auth" other than the first.
  Json other = json(call("POST", "codemap", R"({"label":"authx","symbols":["AuthToken"]})"));
  // The label is sent as "auth " and stored trimmed. That sets up the clash: revoking derives the
  // key from the label, "auth" gives "$auth", the first map holds that, and so the result is
  // "$auth.2".
  ASSERT_EQ(
      json(call("PUT", "codemap", R"({"id":")" + other.value("id", "") + R"(","label":"auth "})"))
          .value("label", ""),
      "auth");
  Json revoked =
      json(call("POST", "codemap-revoke", R"({"id":")" + other.value("id", "") + R"("})"));
  // Revoking also sends the map back to "pending".
  EXPECT_EQ(revoked.value("status", ""), "pending");
  EXPECT_EQ(revoked.value("key", ""), "$auth.2");

  // DELETE: the key wins over the id.
  Json del = json(
      call("DELETE", "codemap", R"({"key":"$auth2","id":")" + first.value("id", "") + R"("})"));
  // "ok" is the string "true" in this answer, not a boolean; the doc route below answers with a
  // real boolean.
  EXPECT_EQ(del.value("ok", ""), "true");
  EXPECT_EQ(del.value("id", ""), id2);
  // The id in the request belonged to the first map, so its "$auth" must still be listed.
  EXPECT_FALSE(mapByKey("$auth").is_null());

  // A search naming "$auth" carries "codemap".
  Json q = json(call("GET", "query?q=%24auth%20token"));
  // %24 is "$" and %20 a space, so the search text is "$auth token".
  EXPECT_TRUE(q.contains("codemap")) << q.dump();
  EXPECT_EQ(json(call("GET", "history")).is_array(), true);
}

// Follows one map through three states: listed, retracted (seen just with history=all) and listed
// again after a post with the same label.
TEST_F(DocsDaemon, ARetractedMapIsListedWithHistoryAndRestoredByItsLabel) {
  Json m = json(call("POST", "codemap", R"({"label":"token maker","symbols":["AuthToken"]})"));
  const std::string id = m.value("id", "");
  const std::string key = m.value("key", "");
  // Withdrawn through memory_set's retraction, as an agent does it.
  Json args = {{"root", root_},
               {"agent", "ann"},
               {"op", "retract"},
               {"payload", {{"id", id}, {"reason", "made by mistake"}}}};
  Json rpc = {{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "memory_set"}, {"arguments", args}}}};
  auto r = curlRequest("POST", "http://127.0.0.1:" + m_.port() + "/mcp?profile=full",
                       encodeJSON(rpc), {"Accept: application/json, text/event-stream"});
  // An MCP tool can report an error inside a 200 answer, so the status alone does not show that
  // the retraction worked. The check that the key has left the listing does.
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(mapByKey(key).is_null()) << maps().dump();
  Json hist = mapByKey(key, "?history=all");
  ASSERT_FALSE(hist.is_null()) << r.body;
  EXPECT_TRUE(hist.contains("retracted")) << hist.dump();
  // The label differs in case from "token maker" and still finds the retracted map, so labels are
  // matched without regard to case. The post updates that map under its old key instead of making
  // a second one.
  Json back = json(call("POST", "codemap", R"({"label":"Token Maker"})"));
  EXPECT_EQ(back.value("updated", false), true) << back.dump();
  EXPECT_TRUE(has(back.value("note", ""), "(" + key + "): updated in place")) << back.dump();
  EXPECT_FALSE(mapByKey(key).is_null()) << "restored";
}

TEST_F(DocsDaemon, DocsAreWrittenReadListedAndImported) {
  struct Case {
    std::string method, route, body;
    int status;
    std::string part;
  };
  // These rows must run before any doc is written, since the last one expects the empty listing.
  // In the first row the topic is two encoded spaces, which counts as no topic.
  const Case cases[] = {
      {"GET", "doc?topic=%20%20", "", 400, "topic is required: GET /doc?topic="},
      {"POST", "doc", "", 400, "doc"},
      {"POST", "doc", "[1]", 400, "body must be a JSON object"},
      {"PUT", "doc", "{}", 405, "method not allowed for /doc"},
      {"GET", "docs?format=text", "", 200,
       "no docs yet (memory_set{payload:{doc:{topic, sections}}} or POST /doc/import)\n"},
  };
  for (const Case& c : cases) {
    auto a = call(c.method, c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << a.body;
    EXPECT_TRUE(has(a.body, c.part)) << c.route << a.body;
  }
  // The top-level topic fills the change; a dry run stores nothing.
  Json dry =
      json(call("POST", "doc",
                R"({"topic":"Flow.Login","doc":{"sections":{"summary":"s"}},"dry_run":"YES"})"));
  // The string "YES" is taken as a yes, so nothing is stored and the read that follows gets 404.
  // The loop below sends the number 1, which does not make a dry run: both docs are stored.
  EXPECT_TRUE(has(dry.value("message", ""), "would be created")) << dry.dump();
  EXPECT_EQ(call("GET", "doc?topic=Flow.Login").status, 404);
  for (const std::string t : {"Flow.Login", "Flow.Checkout"}) {
    Json ok =
        json(call("POST", "doc",
                  R"({"topic":")" + t + R"(","doc":{"sections":{"summary":"s"}},"dry_run":1})"));
    EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
  }
  // "Flow" has no doc of its own, so the answer is 404, but it still lists the two docs below it,
  // Flow.Login and Flow.Checkout.
  auto below = call("GET", "doc?topic=Flow");
  EXPECT_EQ(below.status, 404);
  EXPECT_EQ(json(below)["docs"].size(), 2u) << below.body;
  // The topic is found without regard to case and comes back as it was first written. The format
  // is stricter: "TEXT" still gives JSON, and the lower-case "text" in the next request gives
  // plain text.
  EXPECT_EQ(json(call("GET", "doc?topic=flow.login&format=TEXT"))["doc"].value("topic", ""),
            "Flow.Login");
  auto text = call("GET", "doc?topic=flow.login&format=text");
  EXPECT_FALSE(has(text.body, "{\"doc\"")) << text.body;
  EXPECT_EQ(json(call("GET", "docs?prefix=Flow")).value("count", 0), 2);

  // Import: a dry run unless dry_run is false; a blank prefix means "Flow.".
  ASSERT_EQ(
      call("POST", "set", R"({"topic":"Flow.Pay","type":"decision","payload":{"rules":["r"]}})")
          .status,
      200);
  struct Import {
    std::string body;
    bool dry;
    std::string status;
  };
  // The order matters. The first import is dry and leaves Flow.Pay without a doc, so the second
  // still reports "create". The number 1 does not count as dry there, so that import writes, and
  // the third finds the doc "unchanged".
  const Import imports[] = {
      {"{}", true, "create"},
      {R"({"dry_run":1,"prefix":"   "})", false, "create"},
      {R"({"dry_run":false})", false, "unchanged"},
  };
  for (const Import& i : imports) {
    Json rep = json(call("POST", "doc/import", i.body));
    // The fallback is the opposite of the expected value, so an answer without the field fails the
    // check too.
    EXPECT_EQ(rep.value("dry_run", !i.dry), i.dry) << rep.dump();
    // The default "Flow." is reported without its dot, for a missing prefix and a blank one alike.
    EXPECT_EQ(rep.value("prefix", ""), "Flow");
    ASSERT_EQ(rep["rows"].size(), 1u) << rep.dump();
    EXPECT_EQ(rep["rows"][0].value("status", ""), i.status) << i.body;
  }
}

TEST_F(DocsDaemon, TheDocDocsCodemapAndMapWords) {
  const std::string usage =
      "usage: zorvane doc <projectid> <topic> [--history] [--json]\n"
      "       zorvane doc <projectid> <topic> --sections='{\"rules\":[\xE2\x80\xA6]}'|@file.json "
      "[--retract=a,b] [--reason=\xE2\x80\xA6]\n"
      "       zorvane doc <projectid> --import [--prefix=Flow.] [--apply]   (dry run without "
      "--apply)\n";
  // Opening a FIFO for reading blocks until something writes to it. The "@fifo" row below shows
  // that the command refuses such a file instead of hanging.
  ASSERT_EQ(::mkfifo((m_.dir() + "/fifo").c_str(), 0600), 0);
  struct Case {
    Words args;
    int exit;
    std::string out;  // whole standard output when exact, else a part
    bool exact;
  };
  // None of these word lists may reach the daemon. An unknown option gets the usage text, a file
  // that cannot be read is named, and text that is not a JSON object is refused.
  const Case cases[] = {
      {{"doc", "p1"}, 1, usage, true},
      {{"doc", "p1", "--verbose", "T"}, 1, usage, true},
      {{"doc", "p1", "T", "--sections=@missing"}, 1, "cannot read @missing: ", false},
      {{"doc", "p1", "T", "--sections=@fifo"}, 1, "cannot read @fifo: ", false},
      {{"doc", "p1", "T", "--sections=nope"},
       1,
       "--sections must be a JSON object {name: value}\n",
       true},
      {{"docs"}, 1, "usage: zorvane docs <projectid> [prefix] [--json]\n", true},
  };
  for (const Case& c : cases) {
    platform::ProcessResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << c.args[1] << r.out << r.err;
    // The reason after "cannot read @missing: " is left out of the comparison; for those rows the
    // output just has to start with the given text.
    if (c.exact)
      EXPECT_EQ(r.out, c.out);
    else
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
  }

  std::ofstream(m_.dir() + "/sections.json") << R"({"summary":"from a file","rules":["a"]})";
  // The file name is relative and resolves in the machine's directory, where the file was written
  // above.
  platform::ProcessResult w = cli({"doc", "p1", "Arch.Core", "--sections=@sections.json"});
  EXPECT_EQ(w.exitCode, 0) << w.out << w.err;
  // The empty item between the commas and the unknown name "nope" do not fail the command; "rules"
  // is retracted and reported as "-rules".
  platform::ProcessResult rt = cli({"doc", "p1", "Arch.Core", "--retract=rules,,nope"});
  EXPECT_EQ(rt.exitCode, 0) << rt.out << rt.err;
  EXPECT_TRUE(has(rt.out, "-rules")) << rt.out;
  platform::ProcessResult read = cli({"doc", "p1", "arch.core", "--history"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_TRUE(has(read.out, "Arch.Core")) << read.out;

  // Arch.Core already has a doc but no such memory, so Arch.Db is the one topic the imports below
  // can pick up.
  ASSERT_EQ(
      call("POST", "set", R"({"topic":"Arch.Db","type":"decision","payload":{"summary":"s"}})")
          .status,
      200);
  platform::ProcessResult dry = cli({"doc", "p1", "--import", "--prefix=Arch"});
  EXPECT_TRUE(has(dry.out, "would import")) << dry.out;
  EXPECT_EQ(call("GET", "doc?topic=Arch.Db").status, 404) << "the dry run wrote nothing";
  // The same words with --apply added do write, and the read after it turns from 404 to 200.
  platform::ProcessResult apply = cli({"doc", "p1", "--import", "--apply", "--prefix=Arch"});
  EXPECT_TRUE(has(apply.out, "imported 1 topic(s)")) << apply.out;
  EXPECT_EQ(call("GET", "doc?topic=Arch.Db").status, 200);

  // The prefix is still recognised after an option. The two docs are Arch.Core, written from the
  // file, and Arch.Db, just imported.
  platform::ProcessResult list = cli({"docs", "p1", "--json", "Arch"});
  Result<Json> lj = parseJSON(list.out);
  ASSERT_TRUE(lj) << list.out;
  EXPECT_EQ(lj->value("count", 0), 2);
  EXPECT_EQ(lj->value("prefix", ""), "Arch");

  ASSERT_EQ(cli({"codemap", "p1", "create", "auth login", "src/auth.go"}).exitCode, 0);
  platform::ProcessResult map = cli({"map", "p1"});
  EXPECT_EQ(map.exitCode, 0) << map.err;
  EXPECT_EQ(map.out.rfind("ZORVANE MAP \xE2\x80\x94 ", 0), 0u) << map.out;
  // The key was made from the label: "auth login" became "$auth.logi", with a dot for the space
  // and the second word cut to four letters.
  EXPECT_TRUE(has(map.out, "$auth.logi  \"auth login\"  (1 files, ")) << map.out;
  EXPECT_TRUE(has(map.out, "  Arch.Db  [")) << map.out;
}

}  // namespace
}  // namespace zv::entry
