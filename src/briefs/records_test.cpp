/*
 * Pins what the brief record helpers give back: the JSON spelling of the record types, the path
 * and glob rules, the small text fragments, the token estimate, the query split and the savings
 * rows. The JSON checks compare whole encoded strings, so a changed key order or a newly written
 * empty field fails them. Path and split cases run from tables, with the failing input printed.
 * Tests that need a project root or stored files build a fixture environment of their own; the
 * rest work on plain values.
 */
#include "briefs/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/json.h"
#include "index/testing/env.h"
#include "index/testing/views_fixture.h"
#include "projects/dbs.h"
#include "projects/registry.h"

namespace zv::briefs {
namespace {

using Strings = std::vector<std::string>;

TEST(BriefRecords, EmptyBriefWritesEveryListAndOmitsTheRest) {
  AgentBrief b;
  // Shown and Wt are filled on purpose: neither may leave a trace in the JSON. The top-level lists
  // appear as [] even when empty, while topic, checkout, file_index, named_topics and doc vanish.
  b.Shown.push_back(BriefCodeItem{});  // never written
  b.Wt = index::WorktreeRef{"fix-1", "/x", ""};
  EXPECT_EQ(encodeJSON(agentBriefToJson(b)),
            R"({"flow":{"status":""},"rules":[],"decisions":[],"traps":[],"facts":[],)"
            R"("files":[],"modules":[],"codemaps":[],"claims":[],"memories":[],"text":"",)"
            R"("chars":0,"code":[],"code_budget_tokens":0,"code_delivered":0})");
}

TEST(BriefRecords, RowsInFieldOrderWithTheirOmissions) {
  BriefItem it;
  it.Text = "t";
  // An unset time is still written, as year 1, whereas the empty id, source, files, by and flags
  // and a false stale are left out.
  EXPECT_EQ(encodeJSON(Json(it)), R"({"text":"t","at":"0001-01-01T00:00:00Z"})");
  // Positional initialisation: the order is id, text, source, files, stale, by, at, flags, so
  // inserting a field in BriefItem shifts these values.
  it = BriefItem{"d1", "t", "journal", {"a.go"}, true, "ann", OffsetTime{}, {"da rivedere"}};
  // 1,700,000,000 whole seconds after the epoch, so the expected time has no fraction; the zero
  // offset gives the final Z.
  it.At = OffsetTime{fromUnixNano(1'700'000'000'000'000'000), 0};
  EXPECT_EQ(encodeJSON(Json(it)),
            R"({"id":"d1","text":"t","source":"journal","files":["a.go"],"stale":true,)"
            R"("by":"ann","at":"2023-11-14T22:13:20Z","flags":["da rivedere"]})");

  BriefCodeItem c;
  c.Symbol = "Get";
  c.File = "a.go";
  c.Start = 3;
  c.End = 9;
  c.Score = 12.5;
  c.Tokens = 40;
  // The why list is written even when empty, unlike lines, calls and notes, which follow the
  // omission rule.
  EXPECT_EQ(
      encodeJSON(Json(c)),
      R"({"symbol":"Get","file":"a.go","start":3,"end":9,"why":[],"score":12.5,"tokens":40})");
  c.Kind = "method";
  c.Hash = "0123456789abcdef";
  c.State = "CERTIFIED";
  c.Why = {"named"};
  c.Lines = {"3 func Get() {"};
  c.Calls = {"put"};
  c.Notes = {"n"};
  c.MovedFrom = "b.go";
  c.Ambiguous = 2;
  // Keys keep their fixed places whatever the order of assignment: kind lands between symbol and
  // file although it was set later.
  EXPECT_EQ(encodeJSON(Json(c)),
            R"({"symbol":"Get","kind":"method","file":"a.go","start":3,"end":9,)"
            R"("hash":"0123456789abcdef","state":"CERTIFIED","why":["named"],"score":12.5,)"
            R"("lines":["3 func Get() {"],"calls":["put"],"notes":["n"],"tokens":40,)"
            R"("moved_from":"b.go","ambiguous":2})");

  // The indexed flag is written whether true or false; zero symbols, an unchanged file and an
  // empty why are dropped.
  EXPECT_EQ(encodeJSON(Json(BriefFile{"a.go", true, 0, false, ""})),
            R"({"path":"a.go","indexed":true})");
  EXPECT_EQ(
      encodeJSON(Json(BriefFile{"a.go", false, 3, true, "named"})),
      R"({"path":"a.go","indexed":false,"symbols":3,"changed_since_checkpoint":true,"why":"named"})");
  // Languages go in as ts, go and must come out sorted, which keeps the text stable.
  EXPECT_EQ(encodeJSON(Json(BriefModule{"src/", 4, 1, {"ts", "go"}})),
            R"({"dir":"src/","files":4,"involved":1,"languages":["go","ts"]})");
  EXPECT_EQ(encodeJSON(Json(BriefCodemap{"", "$auth", "Auth", {}, ""})),
            R"({"key":"$auth","label":"Auth"})");
  EXPECT_EQ(encodeJSON(Json(BriefMemory{"m_1", "2024-03-15 12:00", "", "s"})),
            R"({"id":"m_1","at":"2024-03-15 12:00","summary":"s"})");
  BriefFlow f;
  f.Status = "open";
  f.Recent = {"r"};
  EXPECT_EQ(encodeJSON(Json(f)), R"({"status":"open","recent":["r"]})");

  BriefNamedTopic t;
  t.Topic = "auth.login";
  // Inside a named topic an empty list is omitted, in contrast to the same lists at the top level
  // of the brief.
  EXPECT_EQ(encodeJSON(Json(t)), R"({"topic":"auth.login"})");
  t.Traps.push_back(BriefItem{"", "x", "checkpoint ev_1", {}, false, "", {}, {}});
  EXPECT_EQ(encodeJSON(Json(t)),
            R"({"topic":"auth.login","traps":[{"text":"x","source":"checkpoint ev_1",)"
            R"("at":"0001-01-01T00:00:00Z"}]})");

  AgentBrief b;
  b.Topic = "auth";
  b.Index = {"a.go: F@1-3"};
  b.Checkout = "worktree fix-1 (/x)";
  b.Named = {t};
  Json j = agentBriefToJson(b);
  // Checks insertion order: a JSON object that sorted its keys would put checkout before topic.
  EXPECT_EQ(j.begin().key(), "topic");
  EXPECT_EQ(j["file_index"], Json::array({"a.go: F@1-3"}));
  EXPECT_EQ(j["checkout"], "worktree fix-1 (/x)");
  EXPECT_EQ(j["named_topics"][0]["topic"], "auth.login");
  EXPECT_FALSE(j.contains("doc"));
}

TEST(BriefRecords, MinorKindsAreTheMarkupTable) {
  // Compared as a whole set, so both an added and a missing kind fail.
  EXPECT_EQ(minorSymbolKinds(), (std::set<std::string, std::less<>>{"atrule", "element", "heading",
                                                                    "key", "selector"}));
}

TEST(BriefRecords, NormFilesFollowThePathRule) {
  index::testing::IndexEnv env;
  const std::string root = env.root();
  // The folder has to exist on disk: the second case passes src/auth without a slash and expects
  // it back as src/auth/.
  index::testing::makeDirs(root + "/src/auth");
  // The cases cover backslashes turned to slashes, duplicates collapsed after that step, case kept
  // distinct, the root and outside paths dropped, and globs passed through trimmed.
  struct Case {
    Strings in;
    Strings want;
  } cases[] = {
      {{"src/a.go", "src\\a.go", "SRC/a.go"}, {"src/a.go", "SRC/a.go"}},
      {{root + "/src/a.go", "./src/a.go", "src/auth"}, {"src/a.go", "src/auth/"}},
      {{"/", ".", "", root, "/elsewhere/x.go", "../x.go", "b.go"}, {"b.go"}},
      {{"src/*.go", " src/auth/ "}, {"src/*.go", "src/auth/"}},
  };
  // The failure text reads the first input, so each case needs a non-empty input list.
  for (const auto& c : cases)
    EXPECT_EQ(briefNormFiles(root, c.in), c.want) << c.in.front();
}

// A lone slash hits every path, a trailing slash means a folder prefix, and an empty list hits
// nothing. The tested path is trimmed and its backslashes turned, but its case must match.
TEST(BriefRecords, PathHit) {
  struct Case {
    Strings paths;
    std::string path;
    bool want;
  } cases[] = {
      {{"/"}, "x/y.go", true},
      {{"src/"}, " src\\auth\\a.go ", true},
      {{"src/"}, "SRC/a.go", false},
      {{"src/*.go"}, "src/a.go", true},
      {{"src/a.go"}, "src/a.go", true},
      {{"src/a.go", "lib/"}, "src/b.go", false},
      {{}, "a.go", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(briefPathHit(c.paths, c.path), c.want) << c.path;
}

TEST(BriefRecords, MarkFlagsAndProvenance) {
  knowledge::Level1Mark m;
  EXPECT_TRUE(briefMarkFlags(m).empty());
  m.Conflicts = {"d1", "d2", "d3", "d4"};
  m.Review = true;
  // Four conflicts go in and three are named; the review flag follows them.
  EXPECT_EQ(briefMarkFlags(m), (Strings{"in contrasto con d1, d2, d3", "da rivedere"}));
  m.Conflicts = {"d1"};
  m.Review = false;
  EXPECT_EQ(briefMarkFlags(m), (Strings{"in contrasto con d1"}));

  BriefItem it;
  EXPECT_EQ(briefProvenance(it), "");
  it.By = "  " + std::string(50, 'a') + " ";
  // The name is trimmed first and then cut: 50 letters between blanks leave 40 letters.
  EXPECT_EQ(briefProvenance(it), " — " + std::string(40, 'a'));
  // Midday UTC: the same day in every zone within twelve hours.
  it.At = OffsetTime{fromUnixNano(1'710'504'000'000'000'000), 0};  // 2024-03-15 12:00 UTC
  EXPECT_EQ(briefProvenance(it), " — " + std::string(40, 'a') + ", 15/03");
  it.By = "";
  // Without a name the date follows the dash directly, with no comma left over.
  EXPECT_EQ(briefProvenance(it), " — 15/03");
}

TEST(BriefRecords, TokenEstimate) {
  // A line counts at most 240 bytes plus 7; the sum plus 3, divided by 4.
  EXPECT_EQ(briefTokenEstimate({std::string(300, 'x')}), (247 + 3) / 4);
  // An empty line still costs its 7 bytes: 257 / 4 gives 64, against 250 / 4 = 62 for the long
  // line alone.
  EXPECT_EQ(briefTokenEstimate({std::string(300, 'x'), ""}), (247 + 7 + 3) / 4);
  EXPECT_EQ(briefTokenEstimate({"abcd"}), (11 + 3) / 4);
  EXPECT_EQ(briefTokenEstimate({}), 0);
}

TEST(BriefQuerySplit, Cases) {
  index::testing::ViewsProject p;
  using index::testing::record;
  // Two files named util.go make the bare name ambiguous, so it stays in the rest, and the two
  // guide files differ in case alone.
  p.save({record("src/auth/login.go", {}), record("a/util.go", {}), record("b/util.go", {}),
          record("lib/net/http.go", {}), record("README", {}), record("docs/Guide.md", {}),
          record("docs/guide.md", {})});
  const std::string root = p.root();
  std::string upperRoot = root;
  for (auto& ch : upperRoot)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string backRoot = root;
  std::replace(backRoot.begin(), backRoot.end(), '/', '\\');
  struct Case {
    std::string query;
    Strings files;
    std::string rest;
  } cases[] = {
      {"fix src/auth/login.go and README", {"src/auth/login.go"}, "fix and README"},
      {"util.go a/util.go", {"a/util.go"}, "util.go"},
      {"net/", {"lib/net/"}, ""},
      {root + "/src/auth/login.go", {"src/auth/login.go"}, ""},
      {backRoot + "\\src\\auth\\login.go", {"src/auth/login.go"}, ""},
      {root + "\\a\\util.go", {"a/util.go"}, ""},
      // The root as spelled: a differently cased prefix is another folder.
      {upperRoot + "/src/auth/login.go", {}, upperRoot + "/src/auth/login.go"},
      // Word look-ups ignore case...
      {"SRC/Auth/Login.go", {"src/auth/login.go"}, ""},
      // ...but among paths that differ only in case the exact spelling wins.
      {"docs/Guide.md docs/guide.md", {"docs/Guide.md", "docs/guide.md"}, ""},
      {"DOCS/GUIDE.md", {}, "DOCS/GUIDE.md"},
  };
  for (const auto& c : cases) {
    // Words that match no single file stay in the rest, joined by one blank. DOCS/GUIDE.md fits
    // two files without being the exact spelling of either, so it stays too.
    index::QuerySplit s = briefQuerySplit(&p.store(), root, c.query);
    EXPECT_EQ(s.files, c.files) << c.query;
    EXPECT_EQ(s.rest, c.rest) << c.query;
  }
  // Blanks, commas, semicolons, tabs and line feeds all separate, and empty pieces are dropped.
  EXPECT_EQ(splitBriefFiles(" a,b;\tc\n\nd , "), (Strings{"a", "b", "c", "d"}));
}

TEST(BriefServed, RecordsLengthOverFour) {
  index::testing::IndexEnv env;
  auto h = projects::sdbRegistryGet(env.root());
  // Stops the test here on failure, because the value below exists only in a successful result.
  ASSERT_TRUE(h.isOk()) << h.message();
  projects::SessionsDBPtr sdb = h.value();
  briefServed(sdb, "brief", agentBriefServedQuery("auth", {"a.go", "b/"}), "ann", 4000);
  briefServed(sdb, "get", "q", "bob", 3);
  briefServed(sdb, "file_delete", "a.go, b.go", "cy", 0);
  briefServed(nullptr, "brief", "x", "ann", 100);  // nothing without a handle
  std::vector<projects::SavedRecord> rows = projects::SavingsStore(sdb).List();
  ASSERT_EQ(rows.size(), 3u);
  // Keyed by tool so that the checks do not depend on the order in which the store lists its rows.
  std::map<std::string, projects::SavedRecord> byTool;
  for (const auto& r : rows)
    byTool[r.Tool] = r;
  EXPECT_EQ(byTool["brief"].Query, "agent-brief topic=auth files=a.go,b/");
  EXPECT_EQ(byTool["brief"].Sender, "ann");
  EXPECT_EQ(byTool["brief"].CompTokens, 1000);
  // Integer division: 4000 characters count as 1000 tokens, 3 characters as 0.
  EXPECT_EQ(byTool["get"].CompTokens, 0);
  EXPECT_EQ(byTool["file_delete"].CompTokens, 0);
  EXPECT_EQ(byTool["file_delete"].Query, "a.go, b.go");
  EXPECT_TRUE(byTool["file_delete"].RawRequest.empty());
  EXPECT_TRUE(byTool["file_delete"].SessionID.empty());
}

}  // namespace
}  // namespace zv::briefs
