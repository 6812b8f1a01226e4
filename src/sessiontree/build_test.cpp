#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/civildate.h"
#include "base/testing/localzone.h"
#include "sessiontree/sessiontree.h"

namespace zv::sessiontree {
namespace {

using agents::AgentSession;
using agents::TraceRec;
using projects::Event;

// Times of 2026-05-02 (UTC) and of the days around it.
SysTime at(const char* hms, int dayOffset = 0) {
  int h = 0, m = 0, s = 0;
  std::sscanf(hms, "%d:%d:%d", &h, &m, &s);
  CivilDate d = civilFromDays(daysFromCivil({2026, 5, 2}) + dayOffset);
  return localInstant({d, h, m, s});
}

AgentSession sess(const std::string& code, SysTime started, SysTime lastSeen) {
  AgentSession s;
  s.ID = code;
  s.Started = started;
  s.LastSeen = lastSeen;
  s.Status = "active";
  s.Transcript = "/t/" + code + ".jsonl";
  return s;
}

TraceRec tr(const std::string& code, const std::string& kind, SysTime ts,
            const std::string& file = "", int64_t from = 0, int64_t to = 0) {
  TraceRec r;
  r.TS = ts;
  r.Session = code;
  r.Kind = kind;
  r.File = file;
  r.From = from;
  r.To = to;
  r.Outcome = "ok";
  r.Provider = "claude-code";
  r.Tool = kind == "read" ? "Read" : kind == "edit" ? "Edit" : kind == "search" ? "Grep" : "Bash";
  return r;
}

Event ev(const std::string& kind, const std::string& action, SysTime ts, const std::string& agent,
         const std::string& session = "", const std::string& object = "") {
  Event e;
  e.ID = "e_" + std::to_string(unixNano(ts));
  e.TS = ts;
  e.Kind = kind;
  e.Action = action;
  e.Agent = agent;
  e.Session = session;
  e.ObjectID = object;
  e.Summary = kind + " " + action;
  return e;
}

const STSession* findIn(const std::vector<STSession>& v, const std::string& id) {
  for (const STSession& s : v) {
    if (s.ID == id) return &s;
    if (const STSession* c = findIn(s.Children, id)) return c;
  }
  return nullptr;
}

std::vector<const STNode*> kindOf(const STSession& s, const std::string& kind) {
  std::vector<const STNode*> out;
  for (const STNode& n : s.Nodes)
    if (n.Kind == kind) out.push_back(&n);
  return out;
}

class Tree : public ::testing::Test {
 protected:
  zv::testing::ScopedLocalZone zone_{"UTC"};
  stInputs in;
  void SetUp() override {
    in.project = "p1";
    in.root = "/w/proj";
    in.day = "2026-05-02";
    in.now = at("23:00:00");
    in.me = "ann@x";
  }
  STView build() { return buildSessionTree(in); }
  const STDay& day(const STView& v) { return v.Days->at(0); }
  const STSession& row(const STView& v, const std::string& id) {
    const STSession* s = findIn(day(v).Sessions, id);
    static const STSession none;
    EXPECT_TRUE(s) << "no row " << id;
    return s ? *s : none;
  }
};

TEST_F(Tree, LimitsCountBeforeTheCut) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  for (int i = 0; i < 3100; ++i)
    in.trace.push_back(tr("cc-00000001", "search", at("09:00:00") + std::chrono::seconds(i)));
  struct Case {
    int64_t limit;
    std::string filter;
    size_t want;
  };
  for (const Case& c : {Case{0, "", 200}, Case{-1, "", 200}, Case{5000, "", 3000},
                        Case{0, "cc-00000001", 3000}, Case{7, "CC-00000001", 7}}) {
    in.limit = c.limit;
    in.session = c.filter;
    STView v = build();
    const STSession& s = row(v, "cc-00000001");
    EXPECT_EQ(s.Nodes.size(), c.want) << c.limit << " " << c.filter;
    EXPECT_EQ(s.NodesTotal, 3101);
    EXPECT_TRUE(s.More);
    EXPECT_EQ(s.Counts.at("grep"), 3100);
    EXPECT_EQ(s.Counts.at("session_start"), 1);
    if (!c.filter.empty()) {
      ASSERT_TRUE(day(v).System);
      EXPECT_TRUE(day(v).System->empty());
    }
  }
}

TEST_F(Tree, OnlySessionsOfTheDayTakePart) {
  AgentSession gone = sess("cc-0000000a", at("10:00:00", -1), at("12:00:00", -1));
  gone.Declared = "Ada";
  gone.Status = "ended";
  gone.Ended = at("12:00:00", -1);
  AgentSession later = sess("cc-0000000b", at("01:00:00", 1), at("02:00:00", 1));
  later.Declared = "Bea";
  AgentSession live = sess("cc-0000000c", at("08:00:00"), at("20:00:00"));
  live.Declared = "Cy";
  // A stale close shown before the day starts, although recorded inside it.
  AgentSession stale = sess("cc-0000000d", at("20:00:00", -1), at("22:00:00", -1));
  stale.Declared = "Dee";
  stale.Status = "ended";
  stale.EndReason = "stale";
  stale.Ended = at("01:00:00");
  in.sessions = {gone, later, live, stale};
  for (const char* who : {"Ada", "Bea", "Cy", "Dee"})
    in.events.push_back(ev("memory", "saved", at("10:00:00"), who));
  STView v = build();
  EXPECT_EQ(row(v, "Ada").Agent, "Ada");
  EXPECT_FALSE(row(v, "Ada").Open);
  EXPECT_EQ(row(v, "Bea").Agent, "Bea");
  EXPECT_EQ(kindOf(row(v, "cc-0000000c"), "diary").size(), 1u);
  EXPECT_EQ(row(v, "Dee").ID, "Dee");
  EXPECT_FALSE(findIn(day(v).Sessions, "cc-0000000a"));
  EXPECT_FALSE(findIn(day(v).Sessions, "cc-0000000b"));
  EXPECT_FALSE(findIn(day(v).Sessions, "cc-0000000d"));
}

TEST_F(Tree, RowsMadeFromTraceRows) {
  AgentSession merged = sess("cc-00000002", at("08:00:00"), at("09:00:00"));
  merged.MergedInto = "cc-00000003";
  in.sessions = {merged, sess("cc-00000003", at("08:00:00"), at("20:00:00"))};
  in.trace = {tr("cc-00000002", "search", at("10:00:00"))};
  TraceRec sub = tr("cc-0000000e", "read", at("11:00:00"), "src/a.go", 1, 9);
  sub.Sub = "cc-0000000f";
  sub.SubType = "Explore";
  in.trace.push_back(sub);
  STView v = build();
  // The merged code is no registered session here: a bare, unknown row.
  const STSession& m = row(v, "cc-00000002");
  EXPECT_FALSE(m.Open);
  EXPECT_EQ(m.Provider, "claude-code");
  EXPECT_TRUE(kindOf(m, "session_start").empty());
  // A sub-agent of an unknown session: both bare, the sub-agent nested.
  const STSession& parent = row(v, "cc-0000000e");
  ASSERT_EQ(parent.Children.size(), 1u);
  const STSession& child = parent.Children[0];
  EXPECT_EQ(child.ID, "cc-0000000f");
  EXPECT_TRUE(child.Sub);
  EXPECT_EQ(child.Parent, "cc-0000000e");
  EXPECT_EQ(child.SubType, "Explore");
  EXPECT_EQ(parent.NodesTotal, 0);
  ASSERT_TRUE(child.Report);
  EXPECT_EQ(child.Report->Steps, 1);
  EXPECT_FALSE(parent.Report);  // unknown and no step of its own
}

TEST_F(Tree, SavingsRowsOfTracedCallsAreSkipped) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  TraceRec call = tr("cc-00000001", "zorvane", at("10:00:00"));
  call.Tool = "mcp__zorvane__code_search";
  call.Desc = "find x";
  in.trace = {call};
  for (const char* t : {"10:00:10", "10:00:40", "09:59:57"}) {
    projects::SavedRecord s;
    s.Sender = "cc-00000001";
    s.Tool = "code_search";
    s.Query = std::string("q at ") + t;
    s.Timestamp = at(t);
    s.CompTokens = 50;
    in.saved.push_back(s);
  }
  projects::SavedRecord hook;
  hook.Sender = "cc-00000001";
  hook.Tool = "session_hook";
  hook.Timestamp = at("12:00:00");
  in.saved.push_back(hook);
  projects::SavedRecord brief;
  brief.Sender = "cc-00000001";
  brief.Tool = "memory_get";
  brief.Timestamp = at("13:00:00");
  in.saved.push_back(brief);
  STView v = build();
  const STSession& s = row(v, "cc-00000001");
  std::vector<std::string> titles;
  for (const STNode* n : kindOf(s, "zorvane_call"))
    titles.push_back(n->Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"code_search \xC2\xB7 q at 09:59:57",
                                              "code_search \xC2\xB7 find x",
                                              "code_search \xC2\xB7 q at 10:00:40"}));
  ASSERT_EQ(kindOf(s, "brief").size(), 1u);
  EXPECT_EQ(kindOf(s, "brief")[0]->Title, "memory_get");
}

TEST_F(Tree, TraceRowsBecomeSteps) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  TraceRec doc = tr("cc-00000001", "edit", at("09:00:00"), "/w/proj/notes/Plan.MD");
  doc.Tool = "Write";
  TraceRec noext = tr("cc-00000001", "edit", at("09:01:00"), "Makefile");
  noext.Tool = "Write";
  TraceRec shellRead = tr("cc-00000001", "shell", at("09:02:00"));
  shellRead.Cmd = "cd src && sed -n '1,40p' main.go";
  shellRead.OutLines = 40;
  TraceRec gitc = tr("cc-00000001", "shell", at("09:03:00"));
  gitc.Cmd = "git -c user.name=x commit -m message";
  TraceRec status = tr("cc-00000001", "shell", at("09:04:00"));
  status.Cmd = "git status";
  TraceRec failed = tr("cc-00000001", "read", at("09:05:00"), "src/x.go", 1, 5);
  failed.Outcome = "error";
  TraceRec noFile = tr("cc-00000001", "read", at("09:06:00"));
  noFile.Desc = "notebook cell";
  in.trace = {doc, noext, shellRead, gitc, status, failed, noFile};
  STView v = build();
  const STSession& s = row(v, "cc-00000001");
  ASSERT_EQ(kindOf(s, "document").size(), 1u);
  EXPECT_EQ(kindOf(s, "document")[0]->Title, "document released: notes/Plan.MD");
  ASSERT_EQ(kindOf(s, "edit").size(), 1u);
  EXPECT_EQ(kindOf(s, "edit")[0]->Range, "");
  auto reads = kindOf(s, "read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]->File, "src/main.go");
  EXPECT_EQ(reads[0]->Range, "lines 1-40");
  EXPECT_EQ(reads[0]->Detail, "cd src && sed -n '1,40p' main.go");
  EXPECT_EQ(reads[1]->Title, "notebook cell");
  EXPECT_FALSE(reads[1]->Link);
  EXPECT_EQ(reads[1]->Refs, (std::vector<std::string>{"0:0"}));
  ASSERT_EQ(kindOf(s, "git").size(), 1u);
  EXPECT_EQ(kindOf(s, "git")[0]->Link->Tab, "git");
  ASSERT_EQ(kindOf(s, "command").size(), 1u);
  EXPECT_EQ(kindOf(s, "command")[0]->Title, "git status");
  ASSERT_EQ(kindOf(s, "error").size(), 1u);
  EXPECT_EQ(kindOf(s, "error")[0]->Title, "Read error: src/x.go");
  EXPECT_EQ(kindOf(s, "error")[0]->Detail, "read \xC2\xB7 src/x.go");
  EXPECT_EQ(kindOf(s, "error")[0]->Severity, "error");
}

TEST_F(Tree, FileEventsNextToTracedEdits) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  in.trace = {tr("cc-00000001", "edit", at("10:00:00"), "src/a.go", 3, 4),
              tr("cc-00000001", "edit", at("10:10:00"), "src/b.go", 3, 4)};
  in.events = {ev("file", "written", at("10:10:15"), "", "cc-00000001", "src/b.go"),
               ev("file", "written", at("10:00:05"), "", "cc-00000001", "src/a.go")};
  STView v = build();
  auto edits = kindOf(row(v, "cc-00000001"), "edit");
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[2]->Tool, "code_edit");
  EXPECT_EQ(edits[2]->File, "src/b.go");
  ASSERT_TRUE(edits[2]->Ev);
  EXPECT_EQ(edits[2]->Link->File, "src/b.go");
}

TEST_F(Tree, PersonAndTeamRows) {
  Event mine = ev("memory", "saved", at("11:00:00"), "");
  mine.Author = "ann@x";
  Event theirs = ev("note", "added", at("11:30:00"), "");
  theirs.Author = "bob@y";
  Event index = ev("index", "done", at("12:00:00"), "");
  index.Author = "ann@x";
  Event usage = ev("usage", "restart", at("12:30:00"), std::string(kSelfWord), "", "t-cc-00000001");
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  in.events = {usage, index, theirs, mine};
  STView v = build();
  const STSession& me = row(v, "user:ann@x");
  EXPECT_TRUE(me.Person);
  EXPECT_FALSE(me.Team);
  EXPECT_EQ(me.Agent, "ann@x");
  EXPECT_FALSE(me.Report);
  const STSession& bob = row(v, "user:bob@y");
  EXPECT_TRUE(bob.Person);
  EXPECT_TRUE(bob.Team);
  EXPECT_TRUE(kindOf(bob, "diary")[0]->Team);
  ASSERT_TRUE(day(v).System);
  ASSERT_EQ(day(v).System->size(), 1u);
  EXPECT_EQ(day(v).System->at(0).Kind, "system");
  auto prov = kindOf(row(v, "cc-00000001"), "provider");
  ASSERT_EQ(prov.size(), 1u);
  EXPECT_EQ(prov[0]->Severity, "warn");
  EXPECT_EQ(prov[0]->Link->Tab, "usage");
}

TEST_F(Tree, LockEventsAndClaimStatus) {
  AgentSession ada = sess("cc-00000001", at("08:00:00"), at("20:00:00"));
  ada.Declared = "Ada";
  in.sessions = {ada};
  Event acq = ev("lock", "acquired", at("10:00:00"), "Bea", "cc-00000002", "c_1");
  acq.DiffJSON = R"({"paths":["src/a.go"],"until":"2026-05-02T12:00:00Z"})";
  Event rel = ev("lock", "released", at("11:00:00"), "Bea", "cc-00000002", "c_1");
  Event refused = ev("lock", "refused", at("11:10:00"), "Ada", "", "src/a.go");
  Event other = ev("lock", "acquired", at("11:20:00"), "Ada", "", "l_9");
  in.events = {other, refused, rel, acq};
  in.trace = {tr("cc-00000001", "edit", at("10:30:00"), "src/a.go", 1, 2),
              tr("cc-00000001", "edit", at("11:30:00"), "src/a.go", 1, 2),
              tr("cc-00000001", "edit", at("11:40:00"), "/abs/elsewhere.go", 1, 2)};
  STView v = build();
  const STSession& s = row(v, "cc-00000001");
  auto edits = kindOf(s, "edit");
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0]->Claim, "other");
  EXPECT_EQ(edits[0]->ClaimBy, "Bea");
  EXPECT_EQ(edits[0]->Severity, "warn");
  EXPECT_EQ(edits[1]->Claim, "none");
  EXPECT_EQ(edits[2]->Claim, "");
  auto conflicts = kindOf(s, "conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]->Severity, "warn");
  EXPECT_EQ(conflicts[0]->Link->Tab, "claims");
  EXPECT_EQ(kindOf(row(v, "Bea"), "claim").size(), 2u);
  EXPECT_TRUE(kindOf(s, "claim").empty());
}

TEST_F(Tree, BestReportByVote) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  reports::AgentReport newer, older;
  newer.ID = "rep_2";
  newer.TS = at("15:00:00");
  newer.Session = "cc-00000001";
  newer.Notes = "later";
  newer.Source = std::string(kSelfWord);
  older.ID = "rep_1";
  older.TS = at("12:00:00");
  older.Session = "cc-00000001";
  older.Vote = 8;
  older.Note = "good";
  in.reports = {newer, older};
  STView v = build();
  const STSession& s = row(v, "cc-00000001");
  ASSERT_TRUE(s.Report);
  EXPECT_EQ(s.Report->ID, "rep_1");
  EXPECT_EQ(s.Report->Vote, 8);
  EXPECT_EQ(s.Report->Notes, "good");
  auto steps = kindOf(s, "report");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]->Title, "report \xC2\xB7 vote 8/10");
  EXPECT_EQ(steps[1]->Title, "report written by Zorvane");
  EXPECT_EQ(steps[1]->Link->ID, "cc-00000001");
}

TEST_F(Tree, CommitsGoToTheSessionThatMadeThem) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00")),
                 sess("cc-00000002", at("08:00:00"), at("20:00:00"))};
  TraceRec gitc = tr("cc-00000001", "shell", at("14:00:00"));
  gitc.Cmd = "git commit -m fix";
  in.trace = {gitc, tr("cc-00000002", "edit", at("12:00:30"), "src/C.go", 1, 2)};
  in.commits = {
      stCommit{"abcdef1234567890", "abcdef1", "fix", "ann", "main", at("14:00:30"), {"M src/C.go"}},
      stCommit{"1234567890abcdef", "1234567", "more", "ann", "", at("16:00:00"), {"M src/c.go"}},
      stCommit{"feedfacefeedface", "feedfac", "other", "ann", "", at("16:30:00"), {"A doc/x.md"}}};
  STView v = build();
  auto a = kindOf(row(v, "cc-00000001"), "git");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]->Title, "commit abcdef1 \xC2\xB7 fix");
  EXPECT_EQ(a[1]->Refs, (std::vector<std::string>{"abcdef1234567890", "M src/C.go"}));
  EXPECT_EQ(a[1]->Detail, "ann  main\nM src/C.go");
  EXPECT_EQ(a[1]->Link->ID, "abcdef1234567890");
  auto b = kindOf(row(v, "cc-00000002"), "git");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->Title, "commit 1234567 \xC2\xB7 more");
  ASSERT_TRUE(day(v).System);
  ASSERT_EQ(day(v).System->size(), 1u);
  EXPECT_EQ(day(v).System->at(0).Title, "commit feedfac \xC2\xB7 other");
}

TEST_F(Tree, DaemonStarts) {
  in.starts = {
      {at("12:00:00"), "1.1", 30}, {at("21:00:00", -1), "1.0", 10}, {at("10:00:00"), "1.1", 20}};
  STView v = build();
  ASSERT_TRUE(day(v).System);
  const std::vector<STNode>& sys = *day(v).System;
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_EQ(sys[0].Title, "Zorvane restarted \xC2\xB7 updated 1.0 \xE2\x86\x92 1.1");
  EXPECT_EQ(sys[0].Detail, "pid 20\nprevious start 21:00 (pid 10), 13h00m before");
  EXPECT_EQ(sys[1].Title, "Zorvane restarted \xC2\xB7 1.1");
  EXPECT_EQ(sys[1].Detail, "pid 30\nprevious start 10:00 (pid 20), 2h00m before");
  EXPECT_EQ(sys[1].Link->Tab, "logs");
  in.starts = {{at("09:00:00"), "", 7}};
  STView first = build();
  EXPECT_EQ(day(first).System->at(0).Title, "Zorvane started");
  EXPECT_EQ(day(first).SystemTotal, 1);
}

TEST_F(Tree, ReadsOfOneFileMergeWithinAMinute) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  for (const char* t : {"10:00:00", "10:00:50", "10:01:45", "10:03:00"}) {
    TraceRec r = tr("cc-00000001", "read", at(t), "src/m.go", 1, 10);
    r.OutBytes = 40;
    r.DurMS = 5;
    in.trace.push_back(r);
  }
  STView v = build();
  const STSession& s = row(v, "cc-00000001");
  auto reads = kindOf(s, "read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]->Count, 3);
  EXPECT_EQ(reads[0]->Range, "3 reads");
  EXPECT_EQ(reads[0]->Last, at("10:01:45"));
  EXPECT_EQ(reads[0]->Items.size(), 3u);
  EXPECT_EQ(reads[0]->Tokens, 30);
  EXPECT_EQ(reads[0]->DurMS, 15);
  EXPECT_TRUE(reads[0]->Reread);
  EXPECT_FALSE(reads[0]->Items[0].Reread);
  EXPECT_EQ(reads[1]->Count, 0);
  EXPECT_EQ(reads[1]->Last, SysTime{});
  EXPECT_EQ(s.Counts.at("read"), 2);
}

TEST_F(Tree, Rereads) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  in.trace = {
      tr("cc-00000001", "read", at("09:00:00"), "a.go", 1, 50),
      tr("cc-00000001", "read", at("09:00:00"), "b.go", 1, 50),
      tr("cc-00000001", "read", at("09:00:00"), "c.go", 100, 120),
      tr("cc-00000001", "edit", at("09:05:00"), "b.go", 3, 4),
      tr("cc-00000001", "read", at("09:10:00"), "a.go", 10, 20),  // reread
      tr("cc-00000001", "read", at("09:10:00"), "b.go", 10, 20),  // edited since
      tr("cc-00000001", "read", at("09:10:00"), "c.go", 0, 0),    // open range
      tr("cc-00000001", "read", at("09:20:00"), "a.go", 60, 80),  // other lines
  };
  STView v = build();
  std::vector<std::pair<std::string, bool>> got;
  for (const STNode* n : kindOf(row(v, "cc-00000001"), "read")) {
    got.emplace_back(n->File + "@" + formatLocal(n->At, "%H:%M"), n->Reread);
    EXPECT_TRUE(n->Refs.empty());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a.go@09:00", false},
                                                            {"b.go@09:00", false},
                                                            {"c.go@09:00", false},
                                                            {"a.go@09:10", true},
                                                            {"b.go@09:10", false},
                                                            {"c.go@09:10", true},
                                                            {"a.go@09:20", false}}));
}

TEST_F(Tree, HollowRowsFindTheirParentByName) {
  struct Case {
    std::vector<const char*> tops;
    const char* want;
  };
  const Case cases[] = {
      {{"09:00:00", "09:30:00", "10:05:00"}, "09:30:00"},
      {{"10:05:00", "10:30:00"}, "10:05:00"},
      {{"09:00:00", "10:00:45", "10:30:00"}, "10:00:45"},
  };
  for (const Case& c : cases) {
    in.sessions.clear();
    int n = 0;
    for (const char* t : c.tops) {
      AgentSession s = sess("cc-0000010" + std::to_string(n++), at(t), at("20:00:00"));
      s.Name = "Claude Code 3";
      in.sessions.push_back(s);
    }
    AgentSession hollow = sess("cc-000001ff", at("10:00:00"), at("10:01:00"));
    hollow.Name = "Claude Code 3 \xC2\xB7 Explore";
    hollow.Transcript.clear();
    in.sessions.push_back(hollow);
    // A step of its own keeps the nested row visible.
    in.events = {ev("memory", "saved", at("10:00:30"), "cc-000001ff")};
    STView v = build();
    const STSession* h = findIn(day(v).Sessions, "cc-000001ff");
    ASSERT_TRUE(h) << c.want;
    EXPECT_TRUE(h->Sub);
    const STSession* parent = findIn(day(v).Sessions, h->Parent);
    ASSERT_TRUE(parent) << c.want;
    EXPECT_EQ(formatLocal(parent->Start, "%H:%M:%S"), c.want);
    ASSERT_EQ(parent->Children.size(), 1u);
    EXPECT_EQ(parent->Children[0].ID, "cc-000001ff");
  }
}

TEST_F(Tree, HollowRowsWithoutParentMoveTheirStepsToSystem) {
  AgentSession hollow = sess("cc-000001ee", at("10:00:00"), at("11:00:00"));
  hollow.Name = "Lonely \xC2\xB7 x";
  hollow.Transcript.clear();
  hollow.Status = "ended";
  hollow.Ended = at("11:00:00");
  AgentSession turned = sess("cc-000001ef", at("10:00:00"), at("11:00:00"));
  turned.Transcript.clear();
  turned.TaskID = "t-1";
  in.sessions = {hollow, turned};
  in.events = {ev("memory", "saved", at("10:30:00"), "cc-000001ee")};
  in.turnsOf = [&](const std::string& id) {
    std::vector<agents::AgentTurn> out;
    if (id == "t-1") {
      agents::AgentTurn t;
      t.Thread = "main";
      t.TS = at("10:10:00");
      t.Model = "m-1";
      out.push_back(t);
    }
    return out;
  };
  STView v = build();
  EXPECT_FALSE(findIn(day(v).Sessions, "cc-000001ee"));
  ASSERT_TRUE(day(v).System);
  ASSERT_EQ(day(v).System->size(), 1u);
  EXPECT_EQ(day(v).System->at(0).Kind, "diary");
  // One model turn keeps a row that has no other work.
  const STSession& t = row(v, "cc-000001ef");
  EXPECT_EQ(t.Model, "m-1");
}

TEST_F(Tree, HollowRowFollowsAMergedParent) {
  AgentSession merged = sess("cc-00000020", at("08:00:00"), at("09:00:00"));
  merged.MergedInto = "cc-00000021";
  AgentSession live = sess("cc-00000021", at("08:30:00"), at("20:00:00"));
  AgentSession hollow = sess("cc-00000022", at("10:00:00"), at("10:30:00"));
  hollow.Parent = "cc-00000020";
  hollow.Transcript.clear();
  in.sessions = {merged, live, hollow};
  in.events = {ev("memory", "saved", at("10:10:00"), "cc-00000022")};
  STView v = build();
  const STSession& p = row(v, "cc-00000021");
  ASSERT_EQ(p.Children.size(), 1u);
  EXPECT_EQ(p.Children[0].ID, "cc-00000022");
  EXPECT_EQ(p.Children[0].Parent, "cc-00000021");
}

TEST_F(Tree, SameInputSameView) {
  // Many rows, so that the builder's threads share the work.
  for (int i = 0; i < 60; ++i) {
    AgentSession s = sess("cc-" + std::to_string(10000000 + i), at("08:00:00"), at("20:00:00"));
    s.Declared = i % 2 ? "agent" + std::to_string(i % 7) : "";
    in.sessions.push_back(s);
  }
  for (int i = 0; i < 6000; ++i) {
    const std::string code = "cc-" + std::to_string(10000000 + i % 60);
    static const char* kinds[] = {"read", "edit", "search", "shell"};
    TraceRec r = tr(code, kinds[i % 4], at("09:00:00") + std::chrono::seconds(i * 3),
                    "src/f" + std::to_string(i % 9) + ".go", 1 + i % 5, 20);
    r.Cmd = i % 8 == 3 ? "git commit -m x" : "go test ./...";
    in.trace.push_back(r);
    if (i % 3 == 0)
      in.events.push_back(ev(i % 2 ? "file" : "memory", "saved",
                             at("09:00:01") + std::chrono::seconds(i * 3),
                             i % 5 ? code : "agent" + std::to_string(i % 7), "",
                             "src/f" + std::to_string(i % 9) + ".go"));
  }
  std::reverse(in.events.begin(), in.events.end());
  const std::string first = encodeJSON(stViewToJson(build()));
  EXPECT_EQ(encodeJSON(stViewToJson(build())), first);
  EXPECT_GT(first.size(), 100000u);
}

TEST_F(Tree, SecretsAreMaskedInTitleAndDetail) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  TraceRec r = tr("cc-00000001", "shell", at("10:00:00"));
  r.Cmd = "curl -H 'Authorization: token " + secret + "' https://api.example.com";
  r.Outcome = "error";
  in.trace = {r};
  Event e = ev("memory", "saved", at("11:00:00"), "cc-00000001");
  e.Summary = "stored password=" + secret + " " + std::string(200, 'x');
  in.events = {e};
  STView v = build();
  for (const STNode& n : row(v, "cc-00000001").Nodes) {
    EXPECT_EQ(n.Title.find(secret), std::string::npos) << n.Title;
    EXPECT_EQ(n.Detail.find(secret), std::string::npos) << n.Detail;
  }
  EXPECT_EQ(kindOf(row(v, "cc-00000001"), "error").size(), 1u);
  ASSERT_EQ(kindOf(row(v, "cc-00000001"), "diary").size(), 1u);
  EXPECT_FALSE(kindOf(row(v, "cc-00000001"), "diary")[0]->Detail.empty());
}

TEST_F(Tree, SessionFilterKeepsTheSubtree) {
  in.sessions = {sess("cc-00000001", at("08:00:00"), at("20:00:00"))};
  TraceRec sub = tr("cc-00000001", "read", at("11:00:00"), "src/a.go", 1, 9);
  sub.Sub = "cc-00000009";
  TraceRec subsub = tr("cc-00000009", "read", at("11:05:00"), "src/b.go", 1, 9);
  subsub.Sub = "cc-0000000a";
  in.trace = {sub, subsub};
  in.starts = {{at("09:00:00"), "", 1}};
  in.session = "cc-00000009";
  STView v = build();
  ASSERT_EQ(day(v).Sessions.size(), 1u);
  EXPECT_EQ(day(v).Sessions[0].ID, "cc-00000009");
  ASSERT_EQ(day(v).Sessions[0].Children.size(), 1u);
  EXPECT_EQ(day(v).Sessions[0].Children[0].ID, "cc-0000000a");
  EXPECT_TRUE(day(v).System->empty());
  EXPECT_EQ(encodeJSON(stDayToJson(day(v))).find("\"system\":[]") != std::string::npos, true);
}

TEST_F(Tree, DayThatIsNoDate) {
  in.day = "2026-02-30";
  STView v = build();
  EXPECT_FALSE(v.Days);
  const Json j = stViewToJson(v);
  EXPECT_TRUE(j["days"].is_null());
  EXPECT_EQ(j["kinds"].size(), 24u);
  EXPECT_EQ(j["project"], "p1");
  EXPECT_EQ(j["day"], "2026-02-30");
}

TEST(STJson, EmptyShapes) {
  STSession s;
  s.ID = "cc-1";
  s.Placeholder = true;
  const std::string js = encodeJSON(stSessionToJson(s));
  EXPECT_NE(js.find("\"counts\":{}"), std::string::npos) << js;
  EXPECT_NE(js.find("\"nodes\":[]"), std::string::npos) << js;
  EXPECT_NE(js.find("\"start\":\"0001-01-01T00:00:00Z\""), std::string::npos) << js;
  EXPECT_EQ(js.find("placeholder"), std::string::npos) << js;
  STNode n;
  n.Kind = "read";
  EXPECT_EQ(
      encodeJSON(stNodeToJson(n)),
      R"({"at":"0001-01-01T00:00:00Z","last":"0001-01-01T00:00:00Z","kind":"read","title":""})");
  STDay d;
  d.Date = "2026-05-02";
  EXPECT_EQ(encodeJSON(stDayToJson(d)), R"({"date":"2026-05-02","sessions":[],"system":null})");
}

}  // namespace
}  // namespace zv::sessiontree
