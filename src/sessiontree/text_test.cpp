#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/civildate.h"
#include "base/testing/files.h"
#include "base/testing/localzone.h"
#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {
namespace {

using agents::AgentSession;
using agents::TraceRec;

TEST(STSessionLine, Parts) {
  zv::testing::ScopedLocalZone zone("UTC");
  STSession s;
  s.ID = "cc-00000001";
  s.Agent = "CC-00000001";
  s.Start = localInstant({{2026, 5, 2}, 9, 5, 0});
  s.End = localInstant({{2026, 5, 2}, 10, 40, 0});
  s.DurationMin = 95;
  EXPECT_EQ(stSessionLine(s),
            "CC-00000001 \xC2\xB7 09:05\xE2\x80\x93"
            "10:40 \xC2\xB7 1h35m");
  s.Agent = "Ada";
  s.Person = true;
  EXPECT_EQ(stSessionLine(s).substr(0, 7), "Ada \xC2\xB7 ");
  s.Person = false;
  s.Sub = true;
  s.SubType = "Explore";
  s.AgentType = "claude-code";
  s.StartedOn = "2026-05-01";
  s.Tokens = 1250;
  s.CostKnown = true;
  s.CostUSD = 0.125;
  s.Report = STReport{};
  s.Report->Steps = 4;
  s.Report->Reads = 2;
  s.Report->Rereads = 1;
  s.Report->Edits = 1;
  s.Report->Vote = 7;
  s.Task = STTask{"tk1", "", "", "", 40, "", "", false, false};
  s.Open = true;
  EXPECT_EQ(
      stSessionLine(s),
      "\xE2\x86\xB3 Ada (cc-00000001) [Explore] \xC2\xB7 claude-code \xC2\xB7 model \xE2\x80\x94 "
      "\xC2\xB7 "
      "09:05\xE2\x80\x93"
      "10:40 \xC2\xB7 1h35m \xC2\xB7 iniziata il 01/05 \xC2\xB7 1.2K tok $0.12 \xC2\xB7 "
      "4 steps, 2 reads (1 re-read), 1 edits, vote 7/10 \xC2\xB7 task tk1 (40%) \xC2\xB7 open");
}

TEST(STNodeLine, KindColumnAndMarks) {
  zv::testing::ScopedLocalZone zone("UTC");
  STNode n;
  n.At = localInstant({{2026, 5, 2}, 9, 5, 7});
  n.Kind = "session_start";
  n.Title = "start";
  EXPECT_EQ(stNodeLine(n), "09:05:07 session_start start");
  n.Kind = "edit";
  n.Title = "a.go";
  n.Range = "lines 1-2";
  n.Claim = "other";
  n.ClaimBy = "Bea";
  EXPECT_EQ(stNodeLine(n),
            "09:05:07 edit          a.go \xC2\xB7 lines 1-2 \xC2\xB7 inside the claim of Bea");
  n.Kind = "git";
  n.Claim = "none";
  n.Reread = true;
  EXPECT_EQ(stNodeLine(n), "09:05:07 git           a.go \xC2\xB7 re-read \xC2\xB7 not claimed");
}

TEST(SessionTreeText, EmptyDayWithSystemAndCutSessions) {
  zv::testing::ScopedLocalZone zone("UTC");
  STNode sys;
  sys.At = localInstant({{2026, 5, 2}, 8, 0, 0});
  sys.Kind = "system";
  sys.Title = "Zorvane started";
  STDay d;
  d.Date = "2026-05-02";
  d.System = std::vector<STNode>{sys};
  EXPECT_EQ(sessionTreeText("P1", "2026-05-02", std::vector<STDay>{d}),
            "P1 \xC2\xB7 2026-05-02\n(no session this day)\n\xE2\x96\xA0 System (Zorvane)\n"
            "\xE2\x94\x82  08:00:00 system        Zorvane started\n");
  STSession s;
  s.ID = "cc-1";
  s.Agent = "cc-1";
  s.More = true;
  s.NodesTotal = 250;
  s.Nodes.resize(200, sys);
  STSession c = s;
  c.ID = c.Agent = "cc-2";
  c.Sub = true;
  c.More = false;
  c.Nodes.resize(1);
  s.Children = {c};
  d.Sessions = {s};
  d.System.reset();
  const std::string text = sessionTreeText("P1", "2026-05-02", std::vector<STDay>{d});
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);)
    got.push_back(l);
  ASSERT_EQ(got.size(), 1u + 1 + 200 + 1 + 1 + 1);
  EXPECT_EQ(got[202], "\xE2\x94\x82  \xE2\x80\xA6 50 more (session=cc-1&limit=3000)");
  EXPECT_EQ(got[203].rfind("\xE2\x94\x82  \xE2\x96\xA0 \xE2\x86\xB3 cc-2 \xC2\xB7 ", 0), 0u)
      << got[203];
  EXPECT_EQ(got[204].substr(0, 10), "\xE2\x94\x82  \xE2\x94\x82  ");
  EXPECT_EQ(sessionTreeText("P1", "x", std::nullopt), "P1 \xC2\xB7 x\n");
}

// ---- Two golden days with a daylight-saving change (Europe/Rome) ------------

SysTime rome(const CivilDate& d, int h, int m, int s = 0) {
  return localInstant({d, h, m, s});
}

stInputs goldenDay(const CivilDate& d) {
  const CivilDate prev = civilFromDays(daysFromCivil(d) - 1);
  const CivilDate next = civilFromDays(daysFromCivil(d) + 1);
  stInputs in;
  in.project = "p1";
  in.root = "/w/proj";
  in.day = formatCivilDate(d);
  in.now = rome(d, 20, 0);
  in.me = "ann@x";
  in.limit = 5;
  // Begun the evening before, still at work.
  AgentSession ada;
  ada.ID = "cc-00000001";
  ada.Name = "Claude Code 1";
  ada.Declared = "Ada";
  ada.AgentType = "claude-code";
  ada.Provider = "anthropic";
  ada.Model = "claude-x";
  ada.Source = "hook";
  ada.Status = "active";
  ada.Transcript = "/t/1.jsonl";
  ada.Started = rome(prev, 23, 0);
  ada.LastSeen = rome(d, 19, 0);
  // Closed by the inactivity sweep two hours after its last sign of life.
  AgentSession bea;
  bea.ID = "cc-00000002";
  bea.Name = "Claude Code 2";
  bea.AgentType = "claude-code";
  bea.Status = "ended";
  bea.EndReason = "stale";
  bea.Transcript = "/t/2.jsonl";
  bea.Started = rome(d, 9, 0);
  bea.LastSeen = rome(d, 10, 0);
  bea.LastActivity = rome(d, 10, 0);
  bea.Ended = rome(d, 12, 0);
  // Open from midnight into the next day: the whole day window.
  AgentSession cy;
  cy.ID = "cc-00000003";
  cy.Name = "Codex 1";
  cy.AgentType = "codex";
  cy.Status = "active";
  cy.Transcript = "/t/3.jsonl";
  cy.Started = rome(d, 0, 0);
  cy.LastSeen = rome(next, 1, 0);
  in.sessions = {ada, bea, cy};
  auto row = [](const char* code, const char* kind, SysTime t, const char* file, int64_t f,
                int64_t to) {
    TraceRec r;
    r.TS = t;
    r.Session = code;
    r.Kind = kind;
    r.File = file;
    r.From = f;
    r.To = to;
    r.Outcome = "ok";
    r.Provider = "claude-code";
    r.Tool = std::string(kind) == "read" ? "Read" : "Edit";
    r.OutBytes = 400;
    r.OutLines = 10;
    return r;
  };
  in.trace = {row("cc-00000001", "read", rome(d, 1, 30), "src/a.go", 1, 40),
              row("cc-00000001", "edit", rome(d, 3, 30), "src/a.go", 5, 6),
              row("cc-00000001", "read", rome(d, 4, 0), "src/a.go", 1, 10),
              row("cc-00000002", "read", rome(d, 9, 10), "src/b.go", 1, 10),
              row("cc-00000002", "read", rome(d, 9, 20), "src/c.go", 1, 10),
              row("cc-00000002", "read", rome(d, 9, 30), "src/d.go", 1, 10)};
  for (int m : {0, 10, 20}) {
    TraceRec g = row("cc-00000001", "search", rome(d, 5, m), "", 0, 0);
    g.Tool = "Grep";
    g.Pattern = "handle" + std::to_string(m);
    g.Path = "src";
    in.trace.push_back(g);
  }
  in.commits = {stCommit{"0123456789abcdef0123",
                         "0123456",
                         "fix a",
                         "Ann",
                         "main",
                         rome(d, 4, 0, 30),
                         {"M src/a.go"}}};
  in.starts = {{rome(prev, 22, 0), "1.0", 100}, {rome(d, 8, 0), "1.0", 200}};
  projects::Event idx;
  idx.ID = "e1";
  idx.TS = rome(d, 6, 0);
  idx.Kind = "index";
  idx.Action = "done";
  idx.Summary = "indexed 10 files";
  in.events = {idx};
  return in;
}

using zv::testing::slurp;

void checkGolden(const CivilDate& d, double hours) {
  zv::testing::ScopedLocalZone zone("Europe/Rome");
  const stInputs in = goldenDay(d);
  const STView v = buildSessionTree(in);
  ASSERT_TRUE(v.Days);
  // The whole-day row spans the day's real length, less its last second.
  const STSession* cy = nullptr;
  for (const STSession& s : v.Days->at(0).Sessions)
    if (s.ID == "cc-00000003") cy = &s;
  ASSERT_TRUE(cy);
  EXPECT_EQ(cy->End - cy->Start, std::chrono::seconds(static_cast<int64_t>(hours * 3600) - 1));
  const std::string json = encodeJSONIndent(stViewToJson(v), 2) + "\n";
  const std::string text = sessionTreeText(v.Project, v.Day, v.Days);
  const std::string base = std::string(ZV_SOURCE_DIR) + "/src/sessiontree/testdata/" + in.day;
  if (std::getenv("ZV_UPDATE_GOLDEN")) {
    std::ofstream(base + ".json") << json;
    std::ofstream(base + ".txt") << text;
  }
  EXPECT_EQ(json, slurp(base + ".json"));
  EXPECT_EQ(text, slurp(base + ".txt"));
}

TEST(SessionTreeGolden, SpringForwardDay) {
  checkGolden({2026, 3, 29}, 23);
}

TEST(SessionTreeGolden, FallBackDay) {
  checkGolden({2026, 10, 25}, 25);
}

}  // namespace
}  // namespace zv::sessiontree
