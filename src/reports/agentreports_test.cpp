/*
 * Exercises agent reports from the store up to the route: keys and the index, parsing and
 * refusals, merging into a session's report, the automatic refresh, the markdown, the list view
 * and the weekly report. The fixtures build on each other: AgentReportsTest adds stored reports
 * and traced sessions to the shared database fixture, and ReportsRouteTest registers a project on
 * top so that apiReports can be called directly. Times are mostly offsets from a fixed base
 * through at(), while the list test uses the real clock because the route reads it. Expected texts
 * are compared exactly, so a changed word or column in the markdown shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/identity.h"
#include "agents/sessions.h"
#include "agents/trace.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/testing/helpers.h"
#include "reports/agentreports.h"
#include "reports/testing/mdtable.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::ReportsTest;
using testing::row;

class AgentReportsTest : public ReportsTest {
 protected:
  // A report stored as given (its ts and id fix its key).
  AgentReport put(const std::string& id, SysTime ts, const std::string& agent, int64_t vote = 0,
                  const std::string& notes = "") {
    AgentReport r;
    r.ID = id;
    r.TS = r.Updated = ts;
    r.Day = formatLocal(ts, "%Y-%m-%d");
    r.Agent = agent;
    r.Vote = vote;
    r.Notes = notes;
    // upsertAgentReport expects the caller to hold this lock and doesn't take it. The report is
    // passed by reference, so the returned copy carries the time and day the store settled on.
    std::lock_guard lk(reportsMu());
    EXPECT_TRUE(upsertAgentReport(sdb_, r).isOk());
    return r;
  }
  std::string dbFile() const { return sdb_->sessions()->path(); }
  // A hook session with one read traced at `ts`.
  std::string busySession(const std::string& host, SysTime ts) {
    const std::string code = session(host);
    // Started before the row, as the hook's session would have.
    EXPECT_TRUE(agents::agentSessionUpdate(sdb_, code, [&](agents::AgentSession& s) {
                  s.Started = ts - std::chrono::seconds(30);
                }).has_value());
    agents::traceAppend(sdb_, row(ts, code, "Read", "read", "a.go", 1, 10), ts);
    agents::traceFlush(sdb_, ts);
    return code;
  }
};

// ---- store ------------------------------------------------------------------

TEST_F(AgentReportsTest, OneIdKeepsItsFirstTimeDayAndKey) {
  const SysTime t1 = at(100), t2 = at(200);
  put("r_a", t1, "Rex", 3);
  // Same id with a later time and a wrong day: the vote changes from 3 to 9, but time and day come
  // from the stored record and the time is written back into the argument.
  AgentReport again;
  again.ID = "r_a";
  again.TS = t2;
  again.Day = "2000-01-01";
  again.Agent = "Rex";
  again.Vote = 9;
  {
    // The inner block ends the lock before put() below takes it again; reportsMu isn't reentrant,
    // so one thread must not lock it twice.
    std::lock_guard lk(reportsMu());
    ASSERT_TRUE(upsertAgentReport(sdb_, again).isOk());
  }
  EXPECT_EQ(again.TS, t1);
  const std::vector<std::string> keys = projects::testing::mdbKeys(dbFile(), "zorvane_reports");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], agentReportKey(t1, "r_a"));
  // 19 digits, a colon and the three characters of "r_a" make 23. The zero padding gives every
  // time the same width, so the order of the keys is the order of the times.
  EXPECT_EQ(keys[0].size(), 19u + 1 + 3);
  std::optional<AgentReport> got = getAgentReportByID(sdb_, "r_a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Vote, 9);
  EXPECT_EQ(got->TS, t1);
  EXPECT_EQ(got->Day, formatLocal(t1, "%Y-%m-%d"));
  // A new id: its own key, and the index points to it.
  put("r_b", t2, "Ada");
  EXPECT_EQ(projects::testing::mdbKeys(dbFile(), "zorvane_reports_id"),
            (std::vector<std::string>{"r_a", "r_b"}));
  // An unknown id and an empty one both give an empty result, not an error.
  EXPECT_FALSE(getAgentReportByID(sdb_, "r_none"));
  EXPECT_FALSE(getAgentReportByID(sdb_, ""));
  EXPECT_EQ(upsertAgentReport(nullptr, again).message(), "no project store");
}

TEST_F(AgentReportsTest, ListStopsAtTheFirstOlderReportAndLastTimeMatchesNames) {
  // The reports are 96, 48 and 1 hours old. A limit of 72 hours keeps r_3 and r_2 and stops at
  // r_1.
  const SysTime now = at(4 * 86400);
  put("r_1", now - 96h, "rex");
  put("r_2", now - 48h, "Ada");
  put("r_3", now - 1h, "REX");
  std::vector<AgentReport> all = listAgentReports(sdb_, SysTime{});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "r_3");
  std::vector<AgentReport> recent = listAgentReports(sdb_, now - 72h);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].ID, "r_2");
  // The name is trimmed and compared without case, so it matches both "rex" and "REX"; the newer
  // of the two, one hour old, wins.
  EXPECT_EQ(lastReportTimeOf(sdb_, {" Rex ", ""}, now), now - 1h);
  EXPECT_EQ(lastReportTimeOf(sdb_, {"nobody", ""}, now), SysTime{});
  // put() leaves Session empty, so a blank name that took part in the comparison would match each
  // of these reports. It has to be ignored, which gives the zero time.
  EXPECT_EQ(lastReportTimeOf(sdb_, {""}, now), SysTime{});
  EXPECT_TRUE(listAgentReports(nullptr, SysTime{}).empty());
}

// ---- parsing ----------------------------------------------------------------

TEST(ParseAgentReport, AcceptedShapesAndRefusals) {
  // Longer than the 1200 code points that notes may have; the parsed text is the first 1200 and an
  // ellipsis.
  const std::string big(1500, 'a');
  struct Case {
    std::string raw;
    int64_t vote;
    std::string notes;  // or the refusal
    std::vector<std::string> notices;
    bool ok = true;
  };
  const std::string folded =
      " folded into notes (a report is {vote, notes}; Zorvane measures the rest)";
  // A vote may come as a number or a numeric string, and null counts as none. A fraction, 0, 11 or
  // a boolean refuses the whole report, even when notes are present. Older fields still work:
  // useful, note and bugs are folded into the notes with a notice, and saved is dropped with one.
  // In the bugs list "x" repeats "X" and the blank entry is skipped, so one entry remains.
  const std::vector<Case> cases = {
      {R"({"vote":"8"})", 8, "", {}},
      {R"({"vote":7.5})",
       0,
       "report.vote must be a whole number from 1 to 10 (got 7.5)",
       {},
       false},
      {R"({"vote":0,"notes":"x"})",
       0,
       "report.vote must be a whole number from 1 to 10 (got 0)",
       {},
       false},
      {R"({"vote":11})", 0, "report.vote must be a whole number from 1 to 10 (got 11)", {}, false},
      {R"({"vote":true})", 0, "report.vote must be a whole number from 1 to 10", {}, false},
      {R"({"vote":null,"notes":"fine"})", 0, "fine", {}},
      {"{\"notes\":\"two\\n\\nwords\",\"bugs\":[\"X\",\"x\",\"\"]}",
       0,
       "two words \xC2\xB7 bugs: X",
       {"report.bugs" + folded}},
      {R"({"vote":5,"useful":"grep","note":"n","saved":"1h"})",
       5,
       "useful: grep \xC2\xB7 n",
       {"report.useful/note" + folded,
        "report.saved dropped: Zorvane keeps only measured numbers"}},
      {"{\"notes\":\"" + big + "\"}", 0, std::string(1200, 'a') + "\xE2\x80\xA6", {}},
      {R"("vote 8")", 0, "report must be an object {vote 1-10, notes}", {}, false},
      {R"([8])", 0, "report must be an object {vote 1-10, notes}", {}, false},
      {R"({})", 0, "report needs vote (1-10) or notes", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<ParsedReport> p = parseAgentReport(c.raw);
    ASSERT_EQ(p.isOk(), c.ok) << (p ? "" : p.message());
    // A refused result holds no value, so the loop moves on before the fields are read through p.
    if (!c.ok) {
      EXPECT_EQ(p.message(), c.notes);
      continue;
    }
    EXPECT_EQ(p->vote, c.vote);
    EXPECT_EQ(p->notes, c.notes);
    EXPECT_EQ(p->notices, c.notices);
  }
  // Null becomes empty text, a JSON string loses its quotes and outer blanks, and an object stays
  // as raw JSON.
  EXPECT_EQ(rawText(" null "), "");
  EXPECT_EQ(rawText(R"( "a b" )"), "a b");
  EXPECT_EQ(rawText(R"({"a":1})"), R"({"a":1})");
}

// ---- recording --------------------------------------------------------------

TEST_F(AgentReportsTest, RecordingMergesIntoTheSessionAndMeasuresAWindow) {
  const SysTime now = at(3600);
  const std::string code = busySession("host-rec", at(60));

  // A refusal stores nothing and tells the agent to send it again.
  RecordedReport bad = reportRecord(sdb_, root_, "Rex", code, "t", "m1", R"({"vote":0})", now);
  EXPECT_TRUE(bad.lines.empty());
  ASSERT_EQ(bad.notices.size(), 1u);
  EXPECT_TRUE(hasSuffix(bad.notices[0], "send it again with memory_set (op=update, id, report)"));
  EXPECT_FALSE(getAgentReportByID(sdb_, sessionReportID(code)));

  // The agent named by its session code alone is bound to that session.
  RecordedReport ok = reportRecord(sdb_, root_, code, "", "Topic", "m2", R"({"vote":6})", now);
  ASSERT_EQ(ok.lines.size(), 1u);
  EXPECT_TRUE(hasPrefix(ok.lines[0], "report r_" + code + ": vote 6/10; measured by Zorvane: "))
      << ok.lines[0];
  EXPECT_TRUE(hasSuffix(ok.lines[0],
                        " (kept on this machine; the end of the session refreshes the numbers)"));
  // New notes without a vote keep vote 6.
  (void)reportRecord(sdb_, root_, "Rex", code, "", "", R"({"notes":"later"})", now + 1s);
  std::optional<AgentReport> got = getAgentReportByID(sdb_, sessionReportID(code));
  ASSERT_TRUE(got && got->Work);
  EXPECT_EQ(got->Vote, 6);
  EXPECT_EQ(got->Notes, "later");
  // The first accepted call gave the session code as the agent; the later one brings the name, and
  // the merged report takes it.
  EXPECT_EQ(got->Agent, "Rex");
  EXPECT_EQ(got->Work->Reads, 1);

  // Without a session: a report of its own; a second one within 24 hours
  // measures from the first.
  RecordedReport first = reportRecord(sdb_, root_, "Ada", "", "", "", R"({"vote":4})", now);
  ASSERT_EQ(first.lines.size(), 1u);
  // Without a session the id is "r_" and the recording time in Unix nanoseconds, so the report two
  // hours later gets a record of its own and isn't merged into this one.
  const std::string firstID = "r_" + std::to_string(unixNano(now));
  std::optional<AgentReport> f = getAgentReportByID(sdb_, firstID);
  ASSERT_TRUE(f && f->Work);
  // With no earlier report by Ada, the measured window reaches back the full 24 hours.
  EXPECT_EQ(f->Work->Start, now - 24h);
  EXPECT_EQ(f->Work->Kind, "agent");
  (void)reportRecord(sdb_, root_, "ada", "", "", "", R"({"vote":5})", now + 2h);
  std::optional<AgentReport> s =
      getAgentReportByID(sdb_, "r_" + std::to_string(unixNano(now + 2h)));
  ASSERT_TRUE(s && s->Work);
  // "ada" matches "Ada" despite the case, so the window starts at that first report. Without the
  // match it would start at now + 2h - 24h, which is now - 22h, and count work twice.
  EXPECT_EQ(s->Work->Start, now);
}

// ---- automatic report -------------------------------------------------------

TEST_F(AgentReportsTest, RefreshStoresOnlyWorkAndKeepsTheAgentsVote) {
  const SysTime now = at(3600);
  const std::string idle = session("host-idle");
  // A start time but no traced row: the session exists, yet its summary has no step, claim,
  // conflict, token entry or task.
  ASSERT_TRUE(agents::agentSessionUpdate(sdb_, idle, [&](agents::AgentSession& s) {
                s.Started = at(0);
              }).has_value());
  // The flag is true although nothing is stored, since leaving out a new empty summary counts as
  // success. Further down, a code without a session gives false.
  auto [none, okNone] = sessionReportRefresh(root_, sdb_, idle, now);
  EXPECT_TRUE(okNone);
  EXPECT_FALSE(getAgentReportByID(sdb_, sessionReportID(idle)));
  // The text doesn't depend on a stored report: the idle session still gets its section, with
  // zeros in it.
  const std::string idleText = sessionReportText(root_, sdb_, idle, now);
  EXPECT_TRUE(hasPrefix(idleText, "# Session report (measured by Zorvane)\n\n## "));
  EXPECT_NE(idleText.find("| Claims / conflicts | 0 / 0 |"), std::string::npos);
  EXPECT_FALSE(sessionReportRefresh(root_, sdb_, "cc-00000000", now).second);

  const std::string code = busySession("host-busy", at(60));
  auto [r1, ok1] = sessionReportRefresh(root_, sdb_, code, now);
  ASSERT_TRUE(ok1);
  (void)reportRecord(sdb_, root_, "Rex", code, "", "", R"({"vote":7})", now + 1s);
  auto [r2, ok2] = sessionReportRefresh(root_, sdb_, code, now + 1h);
  ASSERT_TRUE(ok2);
  // The report was first stored at now, so TS and the key stay there while Updated moves on by an
  // hour. The vote recorded between the two refreshes survives, because a refresh replaces the
  // measured part and keeps what the agent gave.
  EXPECT_EQ(r2.TS, now);
  EXPECT_EQ(r2.Updated, now + 1h);
  EXPECT_EQ(r2.Vote, 7);
  EXPECT_EQ(projects::testing::mdbKeys(dbFile(), "zorvane_reports"),
            (std::vector<std::string>{agentReportKey(now, sessionReportID(code))}));
  const std::string text = sessionReportText(root_, sdb_, code, now + 1h);
  EXPECT_NE(text.find("| Vote (agent) | 7/10 |"), std::string::npos);
  EXPECT_EQ(text.find("Vote and notes: add them"), std::string::npos);
  // The counterpart of the check above: the idle session has neither vote nor notes, so its text
  // ends with the hint, while the session with vote 7 gets none.
  EXPECT_NE(
      idleText.find("\nVote and notes: add them with memory_set report {vote 1-10, notes}.\n"),
      std::string::npos);
  EXPECT_EQ(sessionReportText(root_, nullptr, code, now), "");
}

TEST_F(AgentReportsTest, TextCarriesSubAgentsAndTheDependencyLine) {
  const SysTime now = at(3600);
  const std::string main = busySession("host-main", at(60));
  const std::string child = session("host-child");
  ASSERT_TRUE(agents::agentSessionUpdate(sdb_, child, [&](agents::AgentSession& s) {
                // The link to the parent is what makes the main session's text list this one and
                // gives its summary the kind "subagent".
                s.Parent = main;
                s.SubagentID = "a1";
                s.Started = at(0);
              }).has_value());
  // The row carries the main session's code but names the child in Sub, so the read counts for the
  // child. That is the single read expected of it below.
  TraceRec r = row(at(70), main, "Read", "read", "b.go", 1, 5);
  r.Sub = child;
  agents::traceAppend(sdb_, r, at(70));
  agents::traceFlush(sdb_, at(70));
  SharingSeams seams;
  seams.depsEarlyLine = [](const std::string&, const SessionsDBPtr&, std::string_view, SysTime) {
    return std::string("Started before the unblock.\n");
  };
  setSharingSeams(seams);
  const std::string text = sessionReportText(root_, sdb_, main, now);
  // Reset before the checks, because an ASSERT that fails leaves the test at once and would keep
  // the fake line installed for the tests that follow.
  setSharingSeams({});
  EXPECT_NE(text.find("Started before the unblock.\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" (subagent of "), std::string::npos) << text;
  EXPECT_NE(text.find("| Subagents | 1: "), std::string::npos) << text;
  // The sub-agent without a report was refreshed for the text, and stored.
  std::optional<AgentReport> c = getAgentReportByID(sdb_, sessionReportID(child));
  ASSERT_TRUE(c && c->Work);
  EXPECT_EQ(c->Work->Kind, "subagent");
  EXPECT_EQ(c->Work->Reads, 1);
  testing::expectWellFormedTables(text);
}

TEST_F(AgentReportsTest, WorkMarkdownAgainstItsGoldenText) {
  AgentReport r;
  r.ID = "r_cc-0000000a";
  r.Vote = 8;
  // A bare bar would end a markdown table cell, so the notes and the file name below both contain
  // one to prove that it is escaped.
  r.Notes = "a|b";
  SessionWork w;
  w.Kind = "subagent";
  w.Session = "cc-0000000b";
  w.Who = "Scout";
  w.Parent = "Rex";
  w.Start = at(3600);
  w.End = at(3600 + 90);
  w.Ended = true;
  // One and a half minutes, shown as "2 min" because the table rounds to whole minutes.
  w.DurationMin = 1.5;
  w.Steps = 5;
  w.Zorvane = 3;
  w.Direct = 2;
  w.Tools = {{"read", 2}, {"grep", 1}};
  w.Reads = 4;
  w.Files = 2;
  w.Shell = 1;
  w.Rereads = 1;
  w.RereadLn = 10;
  w.HookRows = 2;
  w.Commands = 1;
  w.Edits = 1;
  w.Edited = 1;
  // As the expected row shows, the numbers are 2 turns, 1000 input, 200 cache write, 3000 cache
  // read and 400 output tokens. Their sum is 4600, printed as 4.6k, and the cost of 0.012345 is
  // cut to cents as $0.01.
  w.Tokens = {WorkTokens{"anthropic", {"m1"}, 2, 1000, 200, 3000, 400, 4600, 0.012345, true}};
  w.Tasks = {"T-1", "T-2"};
  w.Reread = {WorkFile{"a|b.go", 2, 1, 10}};
  r.Work = w;
  const std::string md = workMarkdown(r);
  // The times go through formatLocal here as well, so the comparison holds in any time zone.
  const std::string want =
      "## Scout (subagent of Rex) \xE2\x80\x94 " + formatLocal(w.Start, "%Y-%m-%d %H:%M") +
      "\n\n"
      "| Item | Value |\n|---|---|\n"
      "| Session | cc-0000000b |\n"
      "| Duration | 2 min (ended " +
      formatLocal(w.End, "%H:%M") +
      ") |\n"
      "| Steps | 5: 3 via Zorvane, 2 direct |\n"
      "| Reads | 4 of 2 files (1 by shell commands); 1 re-reads of the same file "
      "(10 lines) |\n"
      "| Commands / searches / edits | 1 / 0 / 1 (1 files edited) |\n"
      "| Zorvane calls | read 2, grep 1 |\n"
      "| Tokens anthropic | 4.6k (input 1.0k, cache write 200, cache read 3.0k, "
      "output 400; 2 turns) \xC2\xB7 $0.01 at list price |\n"
      "| Plan tasks | T-1, T-2 |\n"
      "| Claims / conflicts | 0 / 0 |\n"
      "| Errors | 0 |\n"
      "| Vote (agent) | 8/10 |\n"
      "| Notes (agent) | a\\|b |\n"
      "\nFiles re-read most:\n\n"
      "| File | Reads | Re-reads | Lines re-read |\n|---|---|---|---|\n"
      "| a\\|b.go | 2 | 1 | 10 |\n";
  EXPECT_EQ(md, want);
  nlohmann::json tables = testing::expectWellFormedTables(md);
  // One table holds the items and one the files re-read most. Counted from 0 below the header, row
  // 11 of the first is the agent's notes.
  ASSERT_EQ(tables.size(), 2u);
  // The escaped bars stay inside their cells.
  EXPECT_EQ(tables[0]["rows"][11][1], "a|b");
  EXPECT_EQ(tables[1]["rows"][0][0], "a|b.go");
  AgentReport none;
  EXPECT_EQ(workMarkdown(none), "");
}

// ---- reports view and route -------------------------------------------------

class ReportsRouteTest : public AgentReportsTest {
 protected:
  void SetUp() override {
    AgentReportsTest::SetUp();
    // The route is given a project id, so the fixture's root has to be registered under "p1"
    // before a request can reach its data. The callback ignores the current list and returns the
    // one that replaces it.
    const AppProject p{"p1", "Proj", root_, false};
    projectsUpdate([&](const std::vector<AppProject>&) { return std::vector<AppProject>{p}; });
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the project leaves the list before the base fixture
    // takes down what its root points to.
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    AgentReportsTest::TearDown();
  }
  web::TestResponse get(const std::string& query, const std::string& project = "p1") {
    // No server runs here. The handler is called directly, so the project id is passed as an
    // argument besides standing in the path.
    web::Request r = web::Request::make("GET", "/api/project/" + project + "/reports?" + query);
    web::TestResponse w;
    apiReports(w, r, project);
    return w;
  }
  // Dereferences the parse result unchecked, so it suits JSON answers only; markdown bodies are
  // read from w.body.
  Json json(const web::TestResponse& w) { return *parseJSON(w.body); }
};

TEST_F(ReportsRouteTest, QueryChecksAndAnEmptyPeriod) {
  struct Case {
    std::string query;
    int status;
    int64_t days;
  };
  // Both ends of the range 1 to 365 are tried from outside, and 365 itself is accepted. Without
  // days the answer covers 30. The operation is trimmed and compared without case, so " list " and
  // "LIST" both pass. The days value of a 400 case isn't looked at.
  const std::vector<Case> cases = {
      {"days=0", 400, 0},         {"days=366", 400, 0}, {"days=abc", 400, 0},
      {"days=365", 200, 365},     {"", 200, 30},        {"op=LIST&days=7", 200, 7},
      {"op=%20list%20", 200, 30}, {"op=month", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    web::TestResponse w = get(c.query);
    EXPECT_EQ(w.status(), c.status) << w.body;
    if (c.status == 200) EXPECT_EQ(json(w)["days"], c.days);
  }
  EXPECT_EQ(json(get("days=0"))["error"], "days must be a whole number from 1 to 365");
  EXPECT_EQ(json(get("op=month"))["error"], "op: list (default) | weekly | session");
  Json empty = json(get(""));
  EXPECT_EQ(empty["count"], 0);
  EXPECT_TRUE(empty["reports"].empty() && empty["notes"].empty() && empty["by_day"].empty());
  const std::string md = empty["markdown"];
  // The text after "Version " differs between builds, so the start and the end are compared and
  // the middle is left open.
  EXPECT_TRUE(hasPrefix(md, "# Zorvane agent reports \xE2\x80\x94 last 30 days\n\nVersion "));
  EXPECT_TRUE(hasSuffix(md, " \xC2\xB7 0 reports\n\nNo report in this period.\n"));
  // With format=md, in either case, the body is the markdown itself and not a JSON object that
  // contains it.
  web::TestResponse mdw = get("format=MD");
  EXPECT_EQ(mdw.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_TRUE(hasSuffix(mdw.body, "No report in this period.\n"));
}

TEST_F(ReportsRouteTest, ListCapsGroupsBugsAndTellsUnmeasuredAgents) {
  const SysTime now = nowTime();
  // The newest report is one minute old and the oldest two hours, so a period of two days holds
  // all 120 even shortly after midnight. The first 60 have notes. The count stays at 120 while the
  // lists are capped: 100 reports, 50 notes, and 15 notes in the markdown.
  for (int i = 0; i < 120; ++i)
    put("r_" + std::to_string(i), now - std::chrono::minutes(i + 1), "A" + std::to_string(i % 3), 0,
        i < 60 ? "note " + std::to_string(i) : "");
  Json v = json(get("days=2"));
  EXPECT_EQ(v["count"], 120);
  EXPECT_EQ(v["reports"].size(), 100u);
  EXPECT_EQ(v["notes"].size(), 50u);
  const std::string md = v["markdown"];
  size_t noteLines = 0;
  const size_t notesAt = md.find("## Notes of the agents");
  ASSERT_NE(notesAt, std::string::npos);
  // Counts each list line from the heading to the end of the text, so the figure is right as long
  // as no other list follows the notes.
  for (size_t p = md.find("\n- ", notesAt); p != std::string::npos; p = md.find("\n- ", p + 1))
    ++noteLines;
  EXPECT_EQ(noteLines, 15u);
  testing::expectWellFormedTables(md);

  AgentReport older, newer;
  older.Bugs = {"Build fails."};
  older.Agent = "Old";
  older.TS = now - 2h;
  newer.Bugs = {"build  fails;"};
  newer.Agent = "New";
  newer.TS = now - 1h;
  SessionWork unmeasured;
  // Four steps through Zorvane and no hook rows. The table must then say that direct steps weren't
  // measured, since a plain 0 would read as a result.
  unmeasured.Zorvane = 4;
  unmeasured.Steps = 4;
  newer.Work = unmeasured;
  older.Work = unmeasured;
  // The reports must be passed newest first. "Build fails." and "build  fails;" share one key
  // because case, repeated blanks and closing punctuation don't count, and the row shows the
  // wording of the newest.
  ReportsView view = buildReportsView({newer, older}, 7, now);
  ASSERT_EQ(view.bugs.size(), 1u);
  EXPECT_EQ(view.bugs[0].count, 2);
  EXPECT_EQ(view.bugs[0].text, "build  fails;");
  EXPECT_EQ(view.bugs[0].agents, (std::vector<std::string>{"New", "Old"}));
  EXPECT_NE(view.markdown.find(
                "| New | 1 | \xE2\x80\x94 | \xE2\x80\x94 | 4 Zorvane (direct not measured) |"),
            std::string::npos)
      << view.markdown;
  EXPECT_NE(
      view.markdown.find("## Bugs reported (reports before Vorurav v2)\n\n- build  fails; (\xC3\x97"
                         "2, "),
      std::string::npos);
  testing::expectWellFormedTables(view.markdown);
}

TEST_F(ReportsRouteTest, SessionByCodeDeclaredNameStoredIdOrNotFound) {
  const std::string code = busySession("host-route", at(60));
  agents::agentSessionDeclareName(code, "Scout");
  put("r_12345", at(10), "Ada", 5);
  struct Case {
    std::string id;
    int status;
    std::string reportID;
  };
  // One session can be asked for by its code, by its report id or by its declared name. Nothing
  // has stored a report for it before the first request, so the route has to produce one.
  // "r_12345" belongs to no session and is found by its stored id; an empty id is a bad request,
  // not a missing session.
  const std::vector<Case> cases = {
      {code, 200, "r_" + code},    {"r_" + code, 200, "r_" + code},
      {"Scout", 200, "r_" + code}, {"r_12345", 200, "r_12345"},
      {"nobody", 404, ""},         {"", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    web::TestResponse w = get("op=session&id=" + c.id);
    EXPECT_EQ(w.status(), c.status) << w.body;
    if (c.status == 200) EXPECT_EQ(json(w)["id"], c.reportID);
  }
  EXPECT_EQ(json(get("op=session&id=nobody"))["error"], "no session nobody on this project");
  // An unknown project is answered with 404 as well, before the session id can matter.
  EXPECT_EQ(get("op=session&id=x", "zz").status(), 404);
  web::TestResponse md = get("op=session&format=md&id=" + code);
  EXPECT_TRUE(hasPrefix(md.body, "## ")) << md.body;
}

// ---- weekly -----------------------------------------------------------------

TEST(WeekBounds, SundayEndsItsWeekMondayStartsTheNext) {
  auto day = [](const char* d) { return *parseDayKey(d) + 20h; };
  auto [s1, e1] = weekBounds(day("20240609"));
  EXPECT_EQ(formatLocal(s1, "%Y-%m-%d"), "2024-06-03");
  // The end bound is the following Monday at 00:00 and is itself outside the week. The report's
  // "to" therefore names the day before it, 2024-06-09.
  EXPECT_EQ(formatLocal(e1, "%Y-%m-%d %H:%M"), "2024-06-10 00:00");
  EXPECT_EQ(formatLocal(weekBounds(day("20240610")).first, "%Y-%m-%d"), "2024-06-10");
  WeeklyReport w = buildWeekly({}, {}, {}, s1, e1, s1);
  EXPECT_EQ(w.from, "2024-06-03");
  EXPECT_EQ(w.to, "2024-06-09");
}

TEST(BuildWeekly, SpansSubAgentsTasksAndCorrections) {
  const SysTime start = *parseDayKey("20240603"), end = *parseDayKey("20240610");
  AgentReport across;  // Sunday evening to Monday morning
  across.Agent = "Rex";
  // Its time lies before the week, yet it counts, because the span of its work from start - 3h to
  // start + 2h reaches into the week.
  across.TS = start - 3h;
  SessionWork w1;
  w1.Kind = "session";
  w1.Session = "cc-0000000a";
  w1.Start = start - 3h;
  w1.End = start + 2h;
  w1.Steps = 10;
  w1.Zorvane = 6;
  w1.Direct = 4;
  w1.HookRows = 3;
  across.Work = w1;
  across.Vote = 8;
  AgentReport sub;
  sub.TS = start + 1h;
  SessionWork w2;
  w2.Kind = "subagent";
  w2.Session = "cc-0000000b";
  w2.Parent = "Rex";
  w2.Start = start + 1h;
  // Start and end are equal, and a span of no length inside the week must still count.
  w2.End = start + 1h;
  w2.Steps = 3;
  w2.Zorvane = 3;
  sub.Work = w2;
  // With no measured work it isn't counted as a report, but its vote is: (8 + 4) / 2 gives the
  // average of 6.0.
  AgentReport voteOnly;
  voteOnly.TS = start + 5h;
  voteOnly.Vote = 4;

  // A due date in the week makes a task planned, whether it stands in DueDate or UserDue. So T-1
  // and T-9 are planned, T-1 and T-10 are done, T-10 is the unplanned one and T-9 is still open.
  tasks::Task planned, unplanned, open, late;
  planned.ID = "1";
  planned.Key = "T-1";
  planned.DueDate = "2024-06-07";
  planned.Status = "done";
  planned.StatusAt = localOffsetTime(start + 50h);
  unplanned.ID = "2";
  unplanned.Key = "T-10";
  unplanned.Origin = "agent";
  unplanned.Status = "done";
  unplanned.StatusAt = localOffsetTime(start + 60h);
  open.ID = "3";
  open.Key = "T-9";
  open.UserDue = "2024-06-04";
  open.Status = "open";
  late = planned;  // the same id again is skipped

  projects::Event corr;
  corr.TS = start + 1h;
  corr.Kind = "fact";
  corr.Action = "corrected";
  corr.Agent = "Rex";
  projects::Event other = corr;
  other.Action = "created";

  WeeklyReport w = buildWeekly({across, sub, voteOnly}, {planned, unplanned, open, late},
                               {corr, other}, start, end, end);
  EXPECT_EQ(w.reports, 2);
  ASSERT_EQ(w.agents.size(), 2u);
  EXPECT_EQ(w.agents[0].agent, "Rex");
  EXPECT_EQ(w.agents[1].agent, "Rex \xE2\x80\xBA subagents");
  EXPECT_EQ(w.agents[1].subagents, 1);
  EXPECT_EQ(w.votes, 2);
  EXPECT_EQ(w.avgVote, 6.0);
  EXPECT_EQ(w.tasks.planned, 2);
  EXPECT_EQ(w.tasks.done, 2);
  EXPECT_EQ(w.tasks.donePlanned, 1);
  EXPECT_EQ(w.tasks.doneUnplanned, 1);
  EXPECT_EQ(w.tasks.openPlanned, 1);
  EXPECT_EQ(w.tasks.doneKeys, (std::vector<std::string>{"T-1", "T-10"}));
  EXPECT_EQ(w.corrections.corrected, 1);
  EXPECT_EQ(w.corrections.byAgent["Rex"], 1);
  // The week before holds the Sunday part of the same session.
  WeeklyReport before = buildWeekly({across}, {}, {}, start - 168h, start, end);
  EXPECT_EQ(before.reports, 1);

  const std::string md = weeklyMarkdown("Proj", w);
  // The totals join both rows: 10 + 3 steps, of which 6 + 3 went via Zorvane. The sessions show 0
  // min despite a span of five hours, because minutes come from DurationMin, which isn't set here.
  const std::string want =
      "# Zorvane weekly report \xE2\x80\x94 2024-06-03 \xE2\x86\x92 2024-06-09 \xC2\xB7 Proj\n\n"
      "## Measured by Zorvane\n\n| Item | Value |\n|---|---|\n"
      "| Sessions | 2 (0 min) |\n"
      "| Steps | 13: 9 via Zorvane, 4 direct |\n"
      "| Sessions without hook rows | 1 (their direct steps are not measured) |\n"
      "| Reads / re-reads of the same file | 0 / 0 (0 lines) |\n"
      "| Commands / edits / errors | 0 / 0 / 0 |\n"
      "| Claims / conflicts | 0 / 0 |\n"
      "| Agents' vote | 6.0/10 (2 votes) |\n"
      "\n## Agents\n\n"
      "| Agent | Sessions | Subagents | Steps (Zorvane / direct) | Re-reads (lines) | Tokens | "
      "List price |\n|---|---|---|---|---|---|---|\n"
      "| Rex | 1 | 0 | 10 (6 / 4) | 0 (0) | 0 | $0.00 |\n"
      "| Rex \xE2\x80\xBA subagents | 0 | 1 | 3 Zorvane (direct not measured) | 0 (0) | 0 | $0.00 "
      "|\n"
      "\n## Project memory\n\n| Item | Value |\n|---|---|\n"
      "| Corrections by the agents | 1 corrected, 0 retracted (by Rex 1) |\n"
      "| Checked by Zorvane | 0 to review, 0 archived, 0 decisions in conflict |\n"
      "\n## Plan\n\n| Item | Value |\n|---|---|\n"
      "| Planned for the week | 2 |\n"
      "| Done in the week | 2 (1 of the planned, 1 unplanned) |\n"
      "| Planned and still open | 1 |\n"
      "| Done | T-1, T-10 |\n"
      "| Open | T-9 |\n";
  EXPECT_EQ(md, want);
  testing::expectWellFormedTables(md);
}

TEST_F(ReportsRouteTest, WeeklyOperation) {
  // This has the right shape but names a 13th month, so checking the pattern alone wouldn't be
  // enough.
  EXPECT_EQ(get("op=weekly&week=2024-13-01").status(), 400);
  EXPECT_EQ(json(get("op=weekly&week=june"))["error"],
            "week must be a day YYYY-MM-DD (any day of the week)");
  EXPECT_EQ(get("op=weekly", "zz").status(), 404);
  // A Sunday, the last day of its week, so the answer must go back to Monday, June 3.
  Json w = json(get("op=weekly&week=2024-06-09"));
  EXPECT_EQ(w["from"], "2024-06-03");
  EXPECT_EQ(w["to"], "2024-06-09");
  // A week without reports still gives an array here and not null, so a reader can loop over it
  // without a check.
  EXPECT_TRUE(w["agents"].is_array());
  const std::string md = w["markdown"];
  EXPECT_NE(md.find(" \xC2\xB7 Proj\n\nNo session report in this week.\n"), std::string::npos);
  EXPECT_TRUE(hasPrefix(get("op=weekly&format=md").body, "# Zorvane weekly report"));
}

}  // namespace
}  // namespace zv::reports
