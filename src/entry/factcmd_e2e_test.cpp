// Fact cards on a running daemon: the fact routes with curl, and the commands
// "fact" and "facts" as processes (the request they build, usage, a bad
// anchor, the daemon stopped).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json.h"
#include "entry/factcmd.h"
#include "entry/testing/daemonproc.h"
#include "platform/process.h"
#include "platform/testing/require.h"

namespace zv::entry {
namespace {

using daemontest::curlGet;
using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;

// Checks the request builders directly, without a daemon or a process.
TEST(FactWords, RequestsOfTheWords) {
  // Text words may stand on both sides of options. "--anchor" takes the word after it, "--tag=t1"
  // carries its own value, and the last "--symbol" has none and so ends up in the text.
  FactRequest r = factRequest({"a/b", "Retry", "gives", "up", "--anchor", "src/a.go:12", "after",
                               "--tag=t1", "three", "tries", "--symbol"});
  ASSERT_TRUE(r.refusal.empty()) << r.refusal;
  EXPECT_EQ(r.path, "/api/project/a%2Fb/fact");
  // Compared as a string, so the order of the keys and null for an empty list are part of the
  // check.
  EXPECT_EQ(r.body,
            R"({"text":"Retry gives up after three tries --symbol","symbols":null,"keywords":null,)"
            R"("anchors":[{"file":"src/a.go","line":12}],"tags":["t1"]})");
  EXPECT_TRUE(factRequest({"p1"}).usage);
  // Three words pass the usage check, but the tag uses up two of them and no text remains.
  EXPECT_EQ(factRequest({"p1", "--tag", "x"}).refusal, "fact text is required");
  EXPECT_EQ(factRequest({"p1", "x", "--anchor=src/a.go"}).refusal,
            "invalid anchor \"src/a.go\" \xE2\x80\x94 use file:line or file:line:Symbol");
  EXPECT_FALSE(factsRequest({}));
  auto q = factsRequest({"p1", "retry", "loop"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->path, "/api/project/p1/facts");
  EXPECT_EQ(q->query, (QueryValues{{"q", {"retry loop"}}}));
  EXPECT_TRUE(factsRequest({"p1"})->query.empty());
}

// Runs the routes first, then the commands, on one machine and project. Facts stored early are
// still there for the later counts, so the order of the steps matters.
TEST(FactWords, RoutesAndCommandsAgainstTheDaemon) {
  if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
  Machine m;
  const std::string root = m.addProject();
  std::string src = "package main\n\n";
  for (int i = 3; i < 10; ++i)
    src += "// line " + std::to_string(i) + "\n";
  src += "func Retry(n int) int {\n";  // line 10
  for (int i = 11; i < 15; ++i)
    src += "\tn++\n";
  src += "\treturn n\n}\n";
  std::ofstream(root + "/src/a.go") << src;
  {
    // The inner block limits the daemon's life. It is gone at the closing brace while the machine
    // and project remain, which the last check needs.
    Daemon d(m);
    ASSERT_TRUE(d.waitReady()) << d.out() << d.err();
    const std::string base = "http://127.0.0.1:" + m.port() + "/api/project/";
    struct Case {
      std::string project, query, body;
      int status;
      std::string error;
    };
    // The rows that expect a 400 name an agent in the query, so it is the body that gets refused
    // and not the sender. A single string for "symbols" makes the whole body invalid; it has to be
    // a list.
    const Case cases[] = {
        {"nope", "?agent=t", R"({"text":"x"})", 404, "project not found"},
        {"p1", "?agent=t", "not json", 400, "invalid JSON body"},
        {"p1", "?agent=t", R"({"text":"x","symbols":"one"})", 400, "invalid JSON body"},
        {"p1", "?agent=t", R"({"text":"  "})", 400, "fact text is required"},
        {"p1", "?agent=t", R"({"text":"x","anchors":[{"file":"src/a.go","line":1}]})", 400,
         "anchor src/a.go:1 is not inside a symbol: name the symbol (symbols:[\"Name\"]) and "
         "describe it with keywords \xE2\x80\x94 Zorvane stores names, not lines"},
    };
    for (const Case& c : cases) {
      auto a = curlRequest("POST", base + c.project + "/fact" + c.query, c.body);
      EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
      auto j = parseJSON(a.body);
      ASSERT_TRUE(j) << a.body;
      EXPECT_EQ(getStringCI(*j, "error"), c.error) << a.body;
    }
    auto noAgent = curlRequest("POST", base + "p1/fact", R"({"text":"x"})");
    EXPECT_EQ(noAgent.status, 400) << noAgent.body;
    EXPECT_NE(noAgent.body.find("agent_required"), std::string::npos) << noAgent.body;

    // No anchor or symbol is given; text and a keyword are enough to store a fact.
    auto ok = curlRequest("POST", base + "p1/fact?agent=t",
                          R"({"text":"the loop counts up","keywords":["counting"]})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    Json note = parseJSON(ok.body).value();
    EXPECT_EQ(note["kind"], "fact");
    EXPECT_EQ(note["src"], "t");
    EXPECT_EQ(note["title"], "the loop counts up");

    auto list = curlGet(base + "p1/facts");
    ASSERT_EQ(list.status, 200) << list.body;
    Json l = parseJSON(list.body).value();
    EXPECT_EQ(l["q"], "");
    // A count of one also shows that none of the refused requests above stored anything.
    EXPECT_EQ(l["count"], 1);
    EXPECT_EQ(l["facts"][0]["title"], "the loop counts up");
    auto empty = curlGet(base + "p1/facts?q=zzzz");
    // Parsing and encoding again removes differences in spacing, while an empty result must still
    // be a list and not null.
    EXPECT_EQ(encodeJSON(parseJSON(empty.body).value()), R"({"q":"zzzz","count":0,"facts":[]})");

    // The command line: the text around the option, one anchor; the route
    // needs a codename, and the sender rule names the agent before the CLI.
    auto add = m.runSync({"fact", "p1", "Retry", "gives", "up", "--anchor", "src/a.go:12", "after",
                          "three", "tries", "--agent", "t"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    Json made = parseJSON(add.out).value();
    // The words "--agent t" are not in the stored text, so they were taken out before the fact's
    // words were read.
    EXPECT_EQ(made["content"], "Retry gives up after three tries");
    EXPECT_EQ(made["src"], "t");
    EXPECT_EQ(encodeJSON(made["symbols"]), R"(["Retry"])");
    auto found = m.runSync({"facts", "p1", "retry"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    Json fl = parseJSON(found.out).value();
    // The earlier fact about the loop does not match "retry", so one of the two stored facts is
    // found.
    ASSERT_EQ(fl["count"], 1) << found.out;
    EXPECT_EQ(fl["facts"][0]["id"], made["id"]);
    EXPECT_EQ(fl["facts"][0]["where"][0]["file"], "src/a.go");

    auto usage = m.runSync({"fact", "p1"});
    EXPECT_EQ(usage.exitCode, 1);
    // Compared with the function and then with the literal text, so a change to the wording has to
    // be made here as well.
    EXPECT_EQ(usage.out, factUsage() + "\n");
    EXPECT_EQ(usage.out,
              "usage: zorvane fact <projectid> \"<testo>\" [--symbol Name] [--keyword word] "
              "[--anchor file:riga[:Symbol]] [--tag t]\n");
    auto usage2 = m.runSync({"facts"});
    EXPECT_EQ(usage2.exitCode, 1);
    EXPECT_EQ(usage2.out, "usage: zorvane facts <projectid> [query]\n");
    auto bad = m.runSync({"fact", "p1", "x", "--anchor", "src/a.go:0", "--agent", "t"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err,
              "[zorvane] invalid anchor \"src/a.go:0\" \xE2\x80\x94 line must be a positive number "
              "(file:line[:Symbol])\n");
    // This anchor is well formed, so the request is sent and the refusal is the daemon's. The user
    // still sees it on standard error with the same prefix and exit code 1.
    auto refused = m.runSync({"fact", "p1", "x", "--anchor", "src/a.go:1", "--agent", "t"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err.rfind("[zorvane] anchor src/a.go:1 is not inside a symbol", 0), 0u)
        << refused.err;
  }
  // With the daemon down the fact is not lost: it waits in the outbox and the
  // answer says so.
  auto down = m.runSync({"fact", "p1", "x", "--agent", "t"});
  // A queued fact counts as success, so the exit code is 0 although nothing was stored yet.
  EXPECT_EQ(down.exitCode, 0) << down.err;
  EXPECT_EQ(down.out.rfind("{\"note\":\"NOT lost: ", 0), 0u) << down.out;
  EXPECT_NE(down.out.find("\"queued\":true,\"reason\":\"daemon not reachable\""), std::string::npos)
      << down.out;
}

}  // namespace
}  // namespace zv::entry
