/*
 * Sends requests to the procedure route of a registered demo project and checks paging, the
 * Markdown report, the hints switch and the error answers. The fixture registers the project and
 * installs the reports before each test and empties the project list afterwards; tests that need
 * data first seed shell rows into the project's database. The number and Markdown formatting is
 * tested directly, on hand-built values and without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/trace.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "reports/install.h"
#include "reports/reports.h"
#include "reports/testing/rows.h"
#include "web/projectrouter.h"

namespace zv::reports {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::ReportsTest;
using testing::row;

class EndpointTest : public ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    // The process-wide list keeps the file it was first given, in the first
    // test's state folder, which went with that test: the folders made again
    // for it here outside this test's own go at its end.
    fs::path dir = fs::path(projectList().file()).parent_path();
    // Climbs to the highest folder that does not exist yet: if /a exists but /a/b/c does not,
    // madeOutside_ ends as /a/b. It has to run before create_directories, after which nothing
    // would be missing. Removing that folder later takes away what was made here and leaves its
    // existing parents.
    for (fs::path at = dir; !at.empty() && !fs::exists(at); at = at.parent_path())
      madeOutside_ = at;
    // A folder inside this test's own temporary directory needs no separate removal, so it is
    // forgotten here.
    if (madeOutside_.string().rfind(env_.tmp().path(), 0) == 0) madeOutside_.clear();
    fs::create_directories(dir);
    AppProject p;
    p.ID = "p1";
    p.Name = "Demo";
    p.Path = root_;
    // The callback ignores the old list and returns the complete new one, so p1 is the only
    // project.
    projectsUpdate([&](const std::vector<AppProject>&) { return std::vector<AppProject>{p}; });
    // Runs for each test, so it has to succeed again when several tests share one process.
    ASSERT_TRUE(installReports().isOk());
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    if (!madeOutside_.empty()) fs::remove_all(madeOutside_, ec);
    ReportsTest::TearDown();
  }

  // Empty when SetUp made nothing that has to be removed separately.
  fs::path madeOutside_;

  // Appends n shell rows of one agent at at(0) to at(n - 1). The flush comes before the request so
  // that the rows are in the database when it reads.
  void seed(int n) {
    SessionsDBPtr sdb = web::projectHandles().sdb("p1");
    ASSERT_TRUE(sdb);
    for (int i = 0; i < n; ++i)
      agents::traceAppend(sdb, row(at(i), "cc-0000000a", "Bash", "shell"), nowTime());
    agents::traceFlush(sdb, nowTime());
  }

  web::TestResponse call(const std::string& method, const std::string& query,
                         const std::string& body = "", const std::string& project = "p1") {
    web::Request r = web::Request::make(method, "/api/project/" + project + "/procedure?" + query);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    web::callProjectRoute("apiProcedure", w, r, {project, "procedure", ""});
    return w;
  }

  // A body that does not parse fails the test but returns a null value, so the remaining checks
  // still run.
  Json json(const web::TestResponse& w) {
    Result<Json> j = parseJSON(w.body);
    EXPECT_TRUE(j.isOk()) << w.body;
    return j.isOk() ? j.value() : Json();
  }

  // The local day of the seeded rows, not of the clock, so the requested range covers them.
  std::string today() const { return formatLocal(at(0), "%Y-%m-%d"); }
};

TEST_F(EndpointTest, PagesTheSteps) {
  seed(700);
  struct Case {
    std::string query;
    size_t steps;
    int64_t next, offset, limit;
  };
  const std::string d = "from=" + today() + "&";
  // Each case lists the query, the steps returned, then next, offset and limit. Offset 700 lies
  // exactly at the end and gives an empty page, limit=9000 is cut to 5000, and of two limits the
  // first one counts.
  for (const Case& c :
       {Case{d + "offset=600", 100, 0, 600, 300}, Case{d + "offset=0", 300, 300, 0, 300},
        Case{d + "offset=700", 0, 0, 700, 300}, Case{d + "limit=0&offset=-5", 300, 300, 0, 300},
        Case{d + "limit=9000", 700, 0, 0, 5000}, Case{d + "limit=50&limit=9000", 50, 50, 0, 50}}) {
    SCOPED_TRACE(c.query);
    web::TestResponse w = call("GET", c.query);
    ASSERT_EQ(w.status(), 200) << w.body;
    Json j = json(w);
    EXPECT_EQ(j["steps"].size(), c.steps);
    EXPECT_EQ(j["total"], 700);
    EXPECT_EQ(j["offset"], c.offset);
    EXPECT_EQ(j["limit"], c.limit);
    // The key is absent on the last page, which the case table writes as 0.
    EXPECT_EQ(j.value("next", int64_t{0}), c.next);
    EXPECT_EQ(j["hints"], "on");
    EXPECT_EQ(j["from"], today());
  }
}

// 401 steps are one more than the report shows, so the row of at(0) must be missing and that of
// at(1) present. The capital MD checks that the format is matched without regard to case.
TEST_F(EndpointTest, MarkdownReportOfAllSteps) {
  seed(401);
  web::TestResponse w = call("GET", "from=" + today() + "&format=MD");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_NE(w.body.find("# Procedure — Demo — " + today() + "\n"), std::string::npos);
  EXPECT_NE(w.body.find("\n## Sequence (last 400 of 401)\n"), std::string::npos);
  EXPECT_EQ(w.body.find("| " + formatLocal(at(0), "%H:%M:%S") + " |"), std::string::npos);
  EXPECT_NE(w.body.find("| " + formatLocal(at(1), "%H:%M:%S") + " |"), std::string::npos);
}

TEST_F(EndpointTest, SettingsHintsAndErrors) {
  // The unusable date must not matter, because settings are answered before the range is parsed.
  web::TestResponse s = call("GET", "op=settings&from=nonsense");
  ASSERT_EQ(s.status(), 200);
  EXPECT_EQ(json(s)["hints"], "on");

  web::TestResponse off = call("POST", "", R"({"hints":"off"})");
  ASSERT_EQ(off.status(), 200) << off.body;
  EXPECT_EQ(json(off)["hints"], "off");
  EXPECT_EQ(json(call("GET", "op=settings"))["hints"], "off");
  EXPECT_EQ(json(call("POST", "", R"({"hints":"on"})"))["hints"], "on");
  EXPECT_EQ(json(call("GET", "op=settings"))["hints"], "on");

  const std::string bodyText = "body: {\"hints\":\"on\"} or {\"hints\":\"off\"}";
  // Valid JSON with an accepted hints value; only the padding, which takes it past 4096 bytes,
  // makes it fail.
  std::string big = R"({"hints":"on","pad":")" + std::string(4097, 'x') + "\"}";
  for (const std::string& body :
       {big, std::string("{}"), std::string("nope"), std::string(R"({"hints":"maybe"})")}) {
    web::TestResponse w = call("POST", "", body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json(w)["error"], bodyText);
  }
  // 1 January to 1 March 2024 is 61 days counting both ends, well over the 31 allowed.
  web::TestResponse bad = call("GET", "from=2024-01-01&to=2024-03-01");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(json(bad)["error"], "at most 31 days per request");
  EXPECT_EQ(call("GET", "op=activity&from=x").status(), 400);
  web::TestResponse gone = call("GET", "", "", "nope");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(json(gone)["error"], "project not found");
  web::TestResponse del = call("DELETE", "");
  EXPECT_EQ(del.status(), 405);
  EXPECT_EQ(json(del)["error"], "GET the procedure, POST {\"hints\":\"on|off\"}");
}

// Three shell rows of one agent come back as a single group with three commands.
TEST_F(EndpointTest, ActivityAnswer) {
  seed(3);
  Json j = json(call("GET", "op=activity&from=" + today()));
  EXPECT_EQ(j["hook_rows"], 3);
  ASSERT_EQ(j["groups"].size(), 1u);
  EXPECT_EQ(j["groups"][0]["commands"], 3);
}

TEST(ProcNum, Grouping) {
  // Covers both sides of the 10000 threshold, a number with two commas, and a negative one, which
  // stays ungrouped.
  for (auto [n, s] : std::vector<std::pair<int64_t, std::string>>{
           {9999, "9999"}, {10000, "10,000"}, {1000000, "1,000,000"}, {-12345, "-12345"}})
    EXPECT_EQ(procNum(n), s);
}

// The summary is left without hook rows, so the notice about them must appear. The pipe in the
// agent's name checks the escaping of table cells.
TEST(ProcMarkdown, NotesAndNotices) {
  ProcView v;
  v.From = v.To = "2024-01-01";
  v.Big = 300;
  ProcStep s;
  s.TS = at(0);
  s.Who = "a|b";
  s.Tool = "mcp__zorvane__code_search";
  s.What = "x";
  s.Outcome = "ok";
  s.Flags = {"repeat", "delivered"};
  s.Hint = "already read";
  // The same step without flags: its note must be the bare hint, with no colon in front.
  ProcStep h = s;
  h.Flags.clear();
  v.Steps = {s, h};
  const std::string md = procMarkdown("P", v);
  EXPECT_NE(md.find("\nNo hook rows: the provider app is not sending its tool calls (Zorvane hooks "
                    "missing or an older plugin). Only the Zorvane calls are listed.\n"),
            std::string::npos);
  const std::string t = formatLocal(at(0), "%H:%M:%S");
  EXPECT_NE(md.find("| " + t +
                    " |  | a\\|b | code_search | x | 0 | ok | repeat,delivered: already read |\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("| " + t + " |  | a\\|b | code_search | x | 0 | ok | already read |\n"),
            std::string::npos);
  // Sixty rounds against a cap of fifty: the rows are counted by their "repeat f" cell.
  for (int i = 0; i < 60; ++i)
    v.Rounds.push_back({at(i), "w", "repeat", "f", 1, 1, "s"});
  const std::string many = procMarkdown("P", v);
  size_t rows = 0;
  for (size_t p = many.find("| repeat f |"); p != std::string::npos;
       p = many.find("| repeat f |", p + 1))
    ++rows;
  EXPECT_EQ(rows, 50u);
}

}  // namespace
}  // namespace zv::reports
