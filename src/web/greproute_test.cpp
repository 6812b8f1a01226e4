/*
 * Checks the grep route from outside, by the JSON it answers. One fixture builds a project with
 * two git worktrees once per suite, indexes it, and sends requests straight into the per-project
 * router, so no socket is needed. A derived fixture starts a real web server on the same data and
 * lets curl send the queries. The expected totals come from the files written at set-up, so
 * changing a line there changes numbers in several tests. The time budget and the code-map
 * services are shared by the tests of a suite, so a test that changes them puts them back.
 */
#include "web/greproute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "base/testing/state_env.h"
#include "index/indexer.h"
#include "index/install.h"
#include "platform/testing/require.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/testing/ownservices.h"
#include "web/codesearch.h"
#include "web/guards.h"
#include "web/projectrouter.h"
#include "web/recorder.h"
#include "web/router.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/testing/grepbudget.h"
#include "web/testing/projectfixture.h"

namespace zv::web {
namespace {

using nlohmann::json;

using testing::git;
using testing::writeFile;
// Keeps the shell from acting on "|", ";", "&" and "#", so that they reach curl as part of the URL
// or the value.
std::string sq(const std::string& s) {
  return testing::shellQuote(s);
}

// One indexed project "p1" with two real git worktrees: "otter" at the root
// and "heron" in the repository of the sub-folder "web".
class GrepRoute : public ::testing::Test {
 protected:
  // The order matters: a commit must exist before "worktree add" has something to check out, and
  // indexing comes last so that it sees the finished files and the saved settings.
  static void SetUpTestSuite() {
    run = new projects::testing::OwnServices();
    env = new zv::testing::StateEnv();
    root = env->tmp().sub("proj");
    writeFile(root + "/src/auth/login.go",
              "package auth\n"
              "\n"
              "// Login checks a password.\n"
              "func Login(user, password string) bool {\n"
              "\tif password == \"\" {\n"
              "\t\treturn false\n"
              "\t}\n"
              "\treturn check(password)\n"
              "}\n");
    // Three near variants that tell literal from regex apart: "foo.bar" as literal text matches
    // one line, as a regex it would match all three.
    writeFile(root + "/src/util/strings.go",
              "package util\n\n// foo|bar and baz\nvar a = \"foo.bar\"\nvar b = \"fooXbar\"\n");
    writeFile(root + "/docs/guide.md", "# Guide\n\nThe password rules.\n");
    std::string hits, many;
    for (int i = 0; i < 5000; ++i)
      hits += "hitline " + std::to_string(i) + "\n";
    // More than the default page of 200 but less than the largest page of 1000, so both a cut page
    // and a complete one can be tested.
    for (int i = 0; i < 450; ++i)
      many += "manyline\n";
    writeFile(root + "/data/hits.txt", hits);
    writeFile(root + "/data/many.txt", many);
    ASSERT_TRUE(git(root, "init -q"));
    ASSERT_TRUE(git(root, "add -A"));
    ASSERT_TRUE(git(root, "commit -q -m init"));
    ASSERT_TRUE(git(root, "worktree add -q -b otter .claude/worktrees/otter"));
    // Written after the root's commit and its worktree, so the otter copy has no "web" folder. The
    // folder then becomes a repository of its own with its own worktree.
    writeFile(root + "/web/app.go", "package web\n\nfunc Serve() {}\n");
    ASSERT_TRUE(git(root + "/web", "init -q"));
    ASSERT_TRUE(git(root + "/web", "add -A"));
    ASSERT_TRUE(git(root + "/web", "commit -q -m init"));
    ASSERT_TRUE(git(root + "/web", "worktree add -q -b heron .claude/worktrees/heron"));
    // The word "wtonly" is in this copy alone and is not committed, so a hit on it shows that the
    // worktree's files on disk were searched. "otterword" below does the same for the other
    // worktree.
    writeFile(root + "/web/.claude/worktrees/heron/app.go",
              "package web\n\nfunc Serve() { wtonly() }\n");
    writeFile(root + "/.claude/worktrees/otter/src/auth/login.go", "package auth\n// otterword\n");

    // The worktree copies stay out of the index (the full run has no dot rule).
    Settings s = defaultSettings();
    s.Exclude.push_back(".claude");
    ASSERT_TRUE(saveConfig(root, s).isOk());
    // Lists the project as "p1", the id that the requests below use by default, and builds the
    // index that the symbol lookups need.
    Status indexed = testing::listAndIndexP1(root);
    ASSERT_TRUE(indexed.isOk()) << indexed.message();
  }
  // The project is forgotten while the services still exist, and the services go before the state
  // folder they work in. Resetting the pointers matters because a derived suite runs this pair of
  // functions again on the same statics.
  static void TearDownTestSuite() {
    testing::forgetProject(root);
    delete run;
    run = nullptr;
    delete env;
    env = nullptr;
  }
  // The slot is filled before each test, as get() reaches the route only through the router.
  void SetUp() override { ASSERT_TRUE(installGrepRoute().isOk()); }

  // GET /api/project/p1/grep?<query> through the per-project router.
  static TestResponse get(const std::string& query, const std::string& agentHeader = "me",
                          const std::string& project = "p1") {
    // The query goes in exactly as written, with no encoding added, so tests can send broken or
    // raw text on purpose.
    Request r = Request::make("GET", "/api/project/" + project + "/grep?" + query);
    r.remoteAddr = "127.0.0.1:40000";
    // An empty agentHeader sends no header at all, so such a test must name the agent in the query
    // string or expect the refusal.
    if (!agentHeader.empty()) r.setHeader("X-Zorvane-Agent", agentHeader);
    TestResponse w;
    routeProject(w, r, project, "grep");
    return w;
  }
  // Parsing is told not to throw: a body that is no JSON comes back as a discarded value and fails
  // the test with the raw text shown.
  static json body(const TestResponse& w) {
    auto j = json::parse(w.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body;
    return j;
  }

  // The suite's own services: its routes, registries and data-folder state.
  static projects::testing::OwnServices* run;
  static zv::testing::StateEnv* env;
  static std::string root;
};
projects::testing::OwnServices* GrepRoute::run = nullptr;
zv::testing::StateEnv* GrepRoute::env = nullptr;
std::string GrepRoute::root;

// Either source will do: the same search fails with neither header nor parameter and succeeds with
// "agent=me" alone.
TEST_F(GrepRoute, AnAgentIsRequired) {
  TestResponse w = get("q=password", "");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(body(w)["code"], "agent_required");
  EXPECT_EQ(get("q=password&agent=me", "").status(), 200);
}

// A context of 9 is asked for throughout, to show that it is lowered to 5 and not refused.
TEST_F(GrepRoute, LiteralSearchWithSymbolsAndNotes) {
  TestResponse w = get("q=password&context=9");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  json j = body(w);
  EXPECT_EQ(j["pattern"], "password");
  EXPECT_EQ(j["mode"], "literal");
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["count"], 5);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["limit"], 200) << "limit 0 or absent is 200";
  EXPECT_EQ(j["truncated"], false);
  EXPECT_FALSE(j.contains("next_offset"));
  EXPECT_FALSE(j.contains("note"));
  EXPECT_TRUE(j.contains("tokens"));
  const json& first = j["results"][0];
  EXPECT_EQ(first["file"], "docs/guide.md");
  const json& login = j["results"][2];
  EXPECT_EQ(login["file"], "src/auth/login.go");
  EXPECT_EQ(login["line"], 4);
  EXPECT_EQ(login["in_symbol"], "Login");
  EXPECT_EQ(login["in_kind"], "function");
  EXPECT_LE(login["before"].size(), 5u);
  EXPECT_EQ(login["before"].size(), 3u);
  EXPECT_EQ(first["after"], json::array({""})) << "the last line; context clamped, not refused";
  EXPECT_EQ(j["results"][1]["after"].size(), 5u);
  json wideHit = body(get("q=hitline+2500&context=9"))["results"][0];
  EXPECT_EQ(wideHit["line"], 2501);
  EXPECT_EQ(wideHit["before"].size(), 5u) << "context above 5 is used as 5";
  EXPECT_EQ(wideHit["after"].size(), 5u);
  EXPECT_EQ(wideHit["before"][0], "hitline 2495");
  json plain = body(get("q=manyline&limit=1"));
  EXPECT_FALSE(plain["results"][0].contains("in_symbol")) << "no enclosing symbol: left out";

  // "+" decodes to a space. No line holds "foo bar", and the hint explains that the space is part
  // of the text and does not separate two words.
  json sp = body(get("q=foo+bar"));
  EXPECT_EQ(sp["mode"], "literal");
  EXPECT_EQ(sp["total"], 0);
  EXPECT_EQ(sp["hint"],
            "no match for 'foo bar' — pattern is literal text including its spaces: it matches "
            "only that exact sequence on one line (use '|' for alternatives, or re=1 for a "
            "regex)");
  json dot = body(get("q=foo.bar"));
  EXPECT_EQ(dot["mode"], "literal");
  EXPECT_EQ(dot["total"], 1) << "a dot alone is no expression";
}

TEST_F(GrepRoute, RegexAlternationAndCleanUp) {
  // One bar is sent raw and one encoded with spaces around it; both arrive as alternation.
  // "pattern" shows what was searched and "asked" what was sent, so a caller can see the change.
  json j = body(get("q=login|serve+%7C+manyline&kind=code&limit=5"));
  EXPECT_EQ(j["pattern"], "login|serve|manyline");
  EXPECT_EQ(j["asked"], "login|serve | manyline");
  EXPECT_EQ(j["mode"], "regex");
  EXPECT_EQ(j["note"],
            "pattern read as a case-insensitive regex because it contains metacharacters (| is "
            "alternation, not a literal bar); pass re=0 to search it as literal text; spaces "
            "around | dropped");
  EXPECT_EQ(j["filters"], json::parse(R"({"path":null,"exclude":null,"kind":"code"})"));
  // login and serve give only 3 hits in this project, so more than 5 means that data/many.txt also
  // counts as kind "code".
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["next_offset"], 5);

  // re=0 overrides the metacharacter check: only the comment line in strings.go holds the text
  // "foo|bar" as it stands.
  json lit = body(get("q=foo%7Cbar&re=0"));
  EXPECT_EQ(lit["mode"], "literal");
  EXPECT_EQ(lit["total"], 1);
  EXPECT_EQ(lit["note"],
            "pattern searched as literal text (re=0): metacharacters match themselves");

  // The open bracket makes the pattern a regex, which then fails to compile. The message therefore
  // also names re=0 as the way to search the text itself.
  TestResponse bad = get("q=foo(");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(body(bad)["error"],
            "invalid regex pattern — e.g.: grep login  or  grep login|register (the pattern is "
            "read as a regex because it holds metacharacters — re=0 searches it as literal text)");
  // The value is quoted back with its leading blank and capital letter, unlike the counts and kind
  // in the table test below.
  TestResponse badRe = get("q=x&re=%20Maybe");
  EXPECT_EQ(badRe.status(), 400);
  EXPECT_EQ(body(badRe)["error"], "re must be 1 (regex) or 0 (literal text), got ' Maybe'");
}

// The agent is passed in the query string in most of these cases, to show that it is still found
// when another part of the same query is broken.
TEST_F(GrepRoute, CutAndUnencodedQueryStrings) {
  // The rest of a pattern cut by "&" arrives as a name without value.
  TestResponse flag = get("q=foo&bar&agent=me", "");
  EXPECT_EQ(flag.status(), 400);
  std::string msg = body(flag)["error"];
  EXPECT_EQ(msg.rfind("the query string holds 'bar' with no value: grep does not know it, so q "
                      "was most likely cut by an unencoded '&' (or ';', '#'). ",
                      0),
            0u)
      << msg;
  // With a value the name is ignored and the search runs on the first part.
  json stray = body(get("q=foo&Zeta=1&bar=baz"));
  EXPECT_EQ(stray["pattern"], "foo");
  EXPECT_EQ(stray["ignored_params"], json::array({"Zeta", "bar"}));
  // A raw ";": the decoding message; the agent is still read from the other pairs.
  TestResponse semi = get("q=a;b&agent=me", "");
  EXPECT_EQ(semi.status(), 400);
  EXPECT_EQ(body(semi)["error"],
            "the query string cannot be decoded (invalid semicolon separator in query): "
            "URL-encode the parameters — '|' → %7C, ';' → %3B, '&' → %26, '#' → %23, '+' → "
            "%2B, space → %20 (or let your client do it: curl -G --data-urlencode 'q=a|b')");
  // "%zz" has the form of an escape without hex digits. The message names the offending piece, so
  // only that part is checked here.
  TestResponse esc = get("q=100%zz&agent=me", "");
  EXPECT_EQ(esc.status(), 400);
  EXPECT_NE(std::string(body(esc)["error"]).find("invalid URL escape \"%zz\""), std::string::npos);
  // A raw "|" decodes: the pattern is a regex.
  json bar = body(get("q=hitline 1|login&agent=me", ""));
  EXPECT_EQ(bar["mode"], "regex");
  // Blank q.
  TestResponse blank = get("q=+++");
  EXPECT_EQ(blank.status(), 400);
  EXPECT_EQ(body(blank)["error"],
            "q is required and must not be empty (URL-encode it: curl -G --data-urlencode "
            "'q=a|b' …). '|' inside q is a regex alternation; a space is part of the literal "
            "text.");
}

// Each row is a query with its status and, when not empty, the exact error text.
TEST_F(GrepRoute, CountsKindAndProject) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // The twenty-digit limit does not fit into 64 bits and gets the same refusal as a negative
  // number. Blanks are trimmed (" 1x " is quoted as '1x') and kind is lower-cased before it is
  // judged. In the last row a blank offset and an empty limit count as absent.
  const std::vector<Case> cases = {
      {"q=x&context=-1", 400, "context must be a non-negative integer, got '-1'"},
      {"q=x&limit=-5", 400, "limit must be a non-negative integer, got '-5'"},
      {"q=x&limit=99999999999999999999", 400,
       "limit must be a non-negative integer, got '99999999999999999999'"},
      {"q=x&offset=-1", 400, "offset must be a non-negative integer, got '-1'"},
      {"q=x&offset=%201x%20", 400, "offset must be a non-negative integer, got '1x'"},
      {"q=x&kind=Tests", 400, "kind must be code, docs or all, got 'tests'"},
      {"q=x&offset=+&limit=&context=0", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    TestResponse w = get(c.query);
    EXPECT_EQ(w.status(), c.status) << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(w)["error"], c.error);
    }
  }
  // The query is valid, so the 404 comes from the project id alone.
  TestResponse unknown = get("q=x", "me", "nope");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(body(unknown)["error"], "project not found");
}

// A connection whose peer is gone (or not).
struct FakeConn : Connection {
  // Set by the test before the request is routed; both checks answer from it at once, so no real
  // socket or waiting is involved.
  bool gone = false;
  void clearDeadlines() override {}
  bool closed() override { return gone; }
  bool waitClosed(std::chrono::milliseconds) override { return gone; }
};

// Covers the two ways a search can end early: out of time, which still gives an answer, and a
// caller that has left, which gives none.
TEST_F(GrepRoute, BudgetAndClosedConnection) {
  // A spent budget answers the hits found so far and says so.
  setGrepTimeBudget(std::chrono::nanoseconds(1));
  TestResponse w = get("q=hitline&limit=10");
  // Put back before the first assertion, as a fatal failure leaves the test at once and the tests
  // after it share this budget.
  setGrepTimeBudget(index::kGrepBudget);
  ASSERT_EQ(w.status(), 200) << w.body;
  json j = body(w);
  ASSERT_TRUE(j.contains("stopped")) << w.body;
  // The budget was one nanosecond, yet the text says 1 s: a fraction of a second is not shown as
  // 0.
  EXPECT_EQ(j["stopped"].get<std::string>().rfind("search stopped after 1 s: ", 0), 0u);
  EXPECT_LT(j["total"].get<int>(), 5000);
  // The same search under the normal budget finishes, so "stopped" above came from the budget and
  // not from the query.
  EXPECT_FALSE(body(get("q=hitline&limit=10")).contains("stopped"));

  // A caller that closed its connection gets no answer.
  for (bool gone : {true, false}) {
    FakeConn conn;
    conn.gone = gone;
    Request r = Request::make("GET", "/api/project/p1/grep?q=hitline&agent=me");
    r.remoteAddr = "127.0.0.1:40000";
    // The request holds only a pointer, so conn is declared before it and outlives the call.
    r.conn = &conn;
    TestResponse tw;
    routeProject(tw, r, "p1", "grep");
    EXPECT_EQ(tw.aborted, gone) << tw.status() << " " << tw.body.substr(0, 300);
    // No limit is given, so the page holds 200 hits, but "total" counts what was collected.
    if (!gone) EXPECT_EQ(body(tw)["total"], 5000);
  }
}

// The budget is the run's: a second services object in the process starts
// with the default, and the first keeps the one its test set.
TEST(GrepBudget, OwnPerServicesObject) {
  // The objects nest: while "second" lives it is the one in use, and when its block ends "first"
  // is in use again with its 7 ms untouched.
  projects::testing::OwnServices first;
  setGrepTimeBudget(std::chrono::milliseconds(7));
  Request r = Request::make("GET", "/api/project/p1/grep?q=x");
  {
    projects::testing::OwnServices second;
    // 7 ms here would mean that the budget belongs to the process and leaks from one run into the
    // next.
    EXPECT_EQ(grepControlFor(r)->budget(), index::kGrepBudget);
    setGrepTimeBudget(std::chrono::milliseconds(9));
    EXPECT_EQ(grepControlFor(r)->budget(), std::chrono::milliseconds(9));
  }
  EXPECT_EQ(grepControlFor(r)->budget(), std::chrono::milliseconds(7));
}

// Uses both data files: 450 hits for pages that end by themselves, and 5000 for the point where
// collecting stops.
TEST_F(GrepRoute, Paging) {
  json big = body(get("q=manyline&limit=5000"));
  EXPECT_EQ(big["limit"], 1000);
  EXPECT_EQ(big["count"], 450);
  EXPECT_EQ(big["total"], 450);

  // An offset beyond the end is no error: it is lowered to the total, 450, the page is empty, and
  // the hint keeps the number that was asked for.
  json past = body(get("q=manyline&offset=999"));
  EXPECT_EQ(past["offset"], 450);
  EXPECT_EQ(past["count"], 0);
  EXPECT_EQ(past["hint"], "offset 999 is past the last of 450 hits");
  EXPECT_EQ(past["truncated"], false);

  // 400 plus a page of 200 would pass the end, so the page holds the remaining 50 and offers no
  // next one.
  json page = body(get("q=manyline&offset=400"));
  EXPECT_EQ(page["count"], 50);
  EXPECT_EQ(page["truncated"], false);

  // The page ends at hit 5000, the last one collected. Because the cap was reached, the answer
  // still says "truncated" and gives a next offset, together with "total_capped".
  json capped = body(get("q=hitline&offset=4900&limit=100"));
  EXPECT_EQ(capped["total"], 5000);
  EXPECT_EQ(capped["count"], 100);
  EXPECT_EQ(capped["truncated"], true);
  EXPECT_EQ(capped["next_offset"], 5000);
  EXPECT_EQ(capped["total_capped"], true);
  EXPECT_EQ(capped["results"][99]["text"], "hitline 4999");
}

// A request is refused when none of its path filters names something, and only warned when at
// least one can still match.
TEST_F(GrepRoute, PathChecks) {
  // One comma-separated value counts as two filters. "auth" exists only below src, so it gets a
  // suggestion, while "nowhere" gets null.
  TestResponse none = get("q=password&path=auth,nowhere");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.header("Content-Type"), "application/json; charset=utf-8");
  json j = body(none);
  EXPECT_EQ(j["code"], "path_not_found");
  EXPECT_EQ(j["path"], json::array({"auth", "nowhere"}));
  EXPECT_EQ(j["did_you_mean"], json::parse(R"({"auth":["src/auth/"],"nowhere":null})"));
  EXPECT_EQ(j["error"],
            "path not found: 'auth' (paths are relative to the project root) — did you mean "
            "src/auth/?; path not found: 'nowhere' (paths are relative to the project root)");

  // Repeating the parameter works like the comma form. The 4 hits are those in login.go, as
  // docs/guide.md lies outside src.
  json some = body(get("q=password&path=src&path=nowhere"));
  EXPECT_EQ(some["total"], 4);
  EXPECT_EQ(some["warning"], "path not found: 'nowhere' (paths are relative to the project root)");
  EXPECT_EQ(some["filters"]["path"], json::array({"src", "nowhere"}));

  json glob = body(get("q=password&path=nowhere,*.md"));
  EXPECT_EQ(glob["total"], 1) << "a glob spec turns the refusal into a warning";
  EXPECT_TRUE(glob.contains("warning"));

  // With a filter set, the hint for an empty result points at the filters, since the text may well
  // exist outside them.
  json filtered = body(get("q=nomatchatall&glob=*.go"));
  EXPECT_EQ(filtered["hint"],
            "no match for 'nomatchatall' under the given path/exclude/kind/glob filters");
}

TEST_F(GrepRoute, Worktrees) {
  // The caller is named like a worktree: the main tree is searched, with a hint.
  json hint = body(get("q=password", "otter"));
  EXPECT_EQ(hint["total"], 5);
  EXPECT_EQ(hint["worktree_hint"],
            "results are the MAIN tree's; a worktree named 'otter' exists — pass worktree=otter "
            "to grep its files");
  EXPECT_FALSE(body(get("q=password", "someone")).contains("worktree_hint"));

  json wt = body(get("q=otterword&worktree=otter"));
  EXPECT_EQ(wt["worktree"], "otter");
  EXPECT_EQ(wt["worktree_dir"], root + "/.claude/worktrees/otter");
  EXPECT_EQ(wt["paths"],
            "file is relative to worktree_dir; project_file is the project-relative path (both "
            "work in outline/context with worktree=)");
  ASSERT_EQ(wt["count"], 1);
  EXPECT_EQ(wt["results"][0]["file"], "src/auth/login.go");
  EXPECT_FALSE(wt["results"][0].contains("in_symbol")) << "worktree hits are not annotated";

  // The filter is written relative to the project although heron belongs to the repository in
  // "web". The hit shows both forms: "app.go" inside the worktree and "web/app.go" in the project.
  json heron = body(get("q=wtonly&worktree=heron&path=web"));
  ASSERT_EQ(heron["count"], 1) << heron.dump();
  EXPECT_EQ(heron["results"][0]["file"], "app.go");
  EXPECT_EQ(heron["results"][0]["project_file"], "web/app.go");

  // The names offered come from the root's worktrees and those of the sub-folder together.
  TestResponse missing = get("q=x&worktree=kite");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(body(missing)["error"],
            "worktree 'kite' not found under .claude/worktrees/ of the project (or of a direct "
            "sub-folder) — existing: heron, otter");
}

// A search leaves an entry in the project's savings store. The sender "scribe" is used in no other
// test, so an entry of an earlier "manyline" search cannot satisfy the check.
TEST_F(GrepRoute, SavingsRecord) {
  ASSERT_EQ(get("q=manyline&agent=scribe", "").status(), 200);
  projects::SessionsDBPtr sdb = projectHandles().sdb("p1");
  ASSERT_TRUE(sdb);
  bool found = false;
  for (const auto& rec : projects::SavingsStore(sdb).List())
    if (rec.Tool == "code_grep" && rec.Query == "manyline" && rec.Sender == "scribe") found = true;
  EXPECT_TRUE(found);
}

// The code maps the pattern matches come from the code-map services the
// code search reads: the pattern and the project's root reach the matcher,
// and a project without a code-map store answers no "codemap_hits".
TEST_F(GrepRoute, CodeMapHitsFromTheCodeMapServices) {
  CodeMapEntry auth;
  auth.Key = "$auth";
  auth.Label = "Auth";
  auth.Status = "done";
  auth.Files = {"src/auth/login.go"};
  auth.Symbols = {"Login"};
  bool store = true;
  std::vector<std::pair<std::string, std::string>> asked;
  CodeMapServices svc;
  // Returning nullopt means that the project has no store, which differs from a store with no
  // entries: in the first case the matcher is not called.
  svc.list = [&](const std::string& project) -> std::optional<std::vector<CodeMapEntry>> {
    if (!store || project != "p1") return std::nullopt;
    return std::vector<CodeMapEntry>{auth};
  };
  // Notes each call, so the test can tell "asked and found nothing" from "not asked".
  svc.matchCodeMaps = [&](const std::vector<CodeMapEntry>& maps, const std::string& q,
                          const std::string& r) {
    asked.emplace_back(q, r);
    return q == "password" ? maps : std::vector<CodeMapEntry>{};
  };
  setCodeMapServices(svc);

  json j = body(get("q=password"));
  EXPECT_EQ(j["codemap_hits"], json::parse(R"([{"key":"$auth","label":"Auth",
    "files":["src/auth/login.go"],"symbols":["Login"]}])"));
  // One search asks the matcher once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "password");
  EXPECT_EQ(asked[0].second, root);
  // No match, and no store: no field.
  EXPECT_FALSE(body(get("q=manyline")).contains("codemap_hits"));
  store = false;
  EXPECT_FALSE(body(get("q=password")).contains("codemap_hits"));
  // The count went from 1 to 2 with the "manyline" search, which was asked and matched nothing,
  // and the search without a store left it there.
  EXPECT_EQ(asked.size(), 2u) << "no store: nothing to match";
  // The functions refer to local variables of this test, so they are taken out before those
  // variables end.
  setCodeMapServices({});
}

// ---- Over the wire with curl --------------------------------------------------

class GrepRouteLive : public GrepRoute {
 protected:
  // Adds the project router and a listening server to the base set-up. The suite functions are
  // inherited, so this suite builds its own project after the first suite has removed its one.
  void SetUp() override {
    GrepRoute::SetUp();
    ASSERT_TRUE(installProjectRouter().isOk());
    WebConfig cfg;
    // Port 0 lets the system choose a free one; the real number is known only after start() and is
    // kept for base().
    cfg.port = "0";
    cfg.asService = true;
    cfg.signinFile = "";
    server = std::make_unique<WebServer>(cfg);
    WebStart s = server->start();
    ASSERT_EQ(s.outcome, WebStartOutcome::Bound) << s.error;
    port = s.port;
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the server may not have been made yet.
    if (server) server->stop();
    server.reset();
    GrepRoute::TearDown();
  }
  // Runs curl with the arguments; the answer body.
  std::string curl(const std::string& args) {
    // The time limit keeps a hanging server from blocking the test. Error text of curl is joined
    // to the output, where it fails to parse as JSON and so shows up in the check.
    std::string cmd = "curl -sS --max-time 20 " + args + " 2>&1";
    std::string out;
    // If no process can be started the answer is empty, which the callers' JSON parsing reports as
    // discarded.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + port + "/api/project/p1/grep"; }

  std::unique_ptr<WebServer> server;
  std::string port;
};

TEST_F(GrepRouteLive, CurlClients) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) ZV_SKIP_MISSING("curl") << "no curl";
  // --data-urlencode carries blanks and bars.
  json enc =
      json::parse(curl("-G " + sq(base()) + " --data-urlencode " + sq("q=hitline 12|manyline") +
                       " --data-urlencode 'agent=me' --data-urlencode 'limit=3'"),
                  nullptr, false);
  ASSERT_FALSE(enc.is_discarded());
  EXPECT_EQ(enc["pattern"], "hitline 12|manyline");
  EXPECT_EQ(enc["mode"], "regex");
  // "hitline 12" matches the numbers 12, 120 to 129 and 1200 to 1299, which is 1 + 10 + 100 = 111
  // lines; the other 450 are the "manyline" lines.
  EXPECT_EQ(enc["total"], 450 + 111);
  EXPECT_TRUE(enc.contains("tokens"));
  EXPECT_EQ(enc["next"], 3);

  // curl never sends the fragment: the search runs on the part before "#".
  json cut = json::parse(curl(sq(base() + "?agent=me&q=manyline#tail")), nullptr, false);
  ASSERT_FALSE(cut.is_discarded());
  EXPECT_EQ(cut["pattern"], "manyline");
  EXPECT_EQ(cut["total"], 450);

  // Raw ";" and "|" as curl sends them.
  json semi = json::parse(curl(sq(base() + "?q=a;b&agent=me")), nullptr, false);
  EXPECT_NE(std::string(semi.value("error", "")).find("invalid semicolon separator"),
            std::string::npos)
      << semi.dump();
  json bar = json::parse(curl(sq(base() + "?q=login|serve&agent=me")), nullptr, false);
  EXPECT_EQ(bar["mode"], "regex") << bar.dump();
  EXPECT_EQ(bar["total"], 3);
}

}  // namespace
}  // namespace zv::web
