// The Agents page's view: the conversions of one record and the assembly of a
// window from records fed through the view's sources.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orch/view.h"

namespace zv::orch {
namespace {

using namespace std::chrono_literals;
using agents::AgentSession;

// 2026-03-02T10:00:00Z.
const SysTime T0 = fromUnixSeconds(1772445600);

// Records fed to the builder.
struct Feed {
  // Handed to the builder whole, in the order a test lists them; session() below searches the same
  // list, so both lookups see the same records.
  std::vector<AgentSession> sessions;
  std::vector<projects::Event> events;
  std::vector<agents::TraceRec> trace;
  std::vector<Orch> convs;
  std::vector<tasks::Task> tasks, mine;
  // A code missing from this map reads as a session without a task link, as liveTaskID then
  // answers an empty string.
  std::map<std::string, std::string> live;  // session -> task id
  std::vector<views::OVRequest> requests;
  std::vector<std::string> overlaps;

  // The lambdas hold this and read the lists when they are called, so the Feed must outlive the
  // sources, and a list changed between two builds shows in the second. The window arguments are
  // ignored, which leaves it to the builder to drop records outside the window.
  OrchViewSources sources() {
    OrchViewSources s;
    s.sessions = [this](const std::string&, const projects::SessionsDBPtr&) { return sessions; };
    s.session = [this](const std::string& code, const std::string&,
                       const projects::SessionsDBPtr&) -> std::optional<AgentSession> {
      for (const AgentSession& a : sessions)
        if (a.ID == code) return a;
      return std::nullopt;
    };
    s.events = [this](const projects::SessionsDBPtr&, SysTime, SysTime, int64_t) { return events; };
    s.trace = [this](const projects::SessionsDBPtr&, const std::string&, const std::string&,
                     SysTime) { return trace; };
    s.conversations = [this](const projects::SessionsDBPtr&, SysTime, SysTime) { return convs; };
    s.live = [](const std::string&) { return false; };
    s.pending = [](const std::string&) { return std::vector<OrchPermReq>{}; };
    s.overlaps = [this](const std::string&, SysTime) { return overlaps; };
    s.projectTasks = [this](const projects::SessionsDBPtr&) { return tasks; };
    s.personalTasks = [this](const projects::SessionsDBPtr&) { return mine; };
    s.liveTaskID = [this](const projects::SessionsDBPtr&, const std::string& code) {
      auto it = live.find(code);
      return it == live.end() ? std::string() : it->second;
    };
    // Looks through tasks and not through mine, so a live link in a test has to name one of the
    // project tasks to resolve.
    s.findTask = [this](const std::string&, const projects::SessionsDBPtr&,
                        const std::string& id) -> std::optional<tasks::Task> {
      for (const tasks::Task& t : tasks)
        if (t.ID == id) return t;
      return std::nullopt;
    };
    s.requests = [this](const projects::SessionsDBPtr&, SysTime, SysTime) { return requests; };
    s.reports = [](const projects::SessionsDBPtr&, SysTime) {
      return std::vector<reports::AgentReport>{};
    };
    s.providers = [](const std::string&) { return Json::array(); };
    return s;
  }
  // By default the window is 24 hours long and now lies 2 hours into it, so a record after T0 + 2h
  // is inside the window but still in the future. The null database is enough because no source of
  // the Feed uses it.
  OrchView build(SysTime from = T0, SysTime to = T0 + 24h, SysTime now = T0 + 2h) {
    return orchBuildView(sources(), "/p", nullptr, from, to, now);
  }
};

// The last sign of life is one minute after the start, and Ended and LastActivity stay unset.
// Started at T0 + 1h, such a session was last seen 59 minutes before the default now and counts as
// idle.
AgentSession sess(const std::string& id, SysTime started, const std::string& parent = {},
                  const std::string& subType = {}) {
  AgentSession s;
  s.ID = id;
  s.Name = id + "-name";
  s.AgentType = "claude-code";
  s.Started = started;
  s.LastSeen = started + 1min;
  s.Parent = parent;
  s.SubagentType = subType;
  return s;
}

projects::Event memEvent(const std::string& session, SysTime ts, const std::string& kind) {
  projects::Event e;
  // The ID is made of the time and the kind without the session, so two events of one kind at one
  // instant share an ID; tests that need distinct IDs must vary one of the two.
  e.ID = "ev-" + std::to_string(unixNano(ts)) + kind;
  e.TS = ts;
  e.Kind = kind;
  e.Action = "created";
  e.Summary = "s";
  e.Session = session;
  return e;
}

// The session is the launching one also for a sub-agent's edit, and sub then carries the
// sub-agent's code; an empty sub means the session edited the file itself.
agents::TraceRec edit(const std::string& session, const std::string& sub, SysTime ts,
                      const std::string& file) {
  agents::TraceRec r;
  r.TS = ts;
  r.Session = session;
  r.Sub = sub;
  r.Kind = "edit";
  r.File = file;
  return r;
}

// Name stays empty, so the tab of such a conversation falls back to its title. LastAt, ten minutes
// after the start, is what the minutes test overrides.
Orch conv(const std::string& id, SysTime started, const std::string& session,
          const std::string& provider = "claude-code") {
  Orch o;
  o.ID = id;
  o.Provider = provider;
  o.Title = "title of " + id;
  o.Status = "idle";
  o.Started = started;
  o.LastAt = started + 10min;
  o.Session = session;
  return o;
}

// Finished after one minute and without a parent; a test that needs nesting sets Parent itself.
OrchBranch branch(const std::string& id, SysTime at, const std::string& type) {
  OrchBranch b;
  b.ID = id;
  b.Type = type;
  b.At = at;
  b.Status = "done";
  b.Ended = at + 1min;
  return b;
}

// The pointer leads into v.Tabs and is good until the view is assigned again, so tests that build
// twice look the tab up after the second build.
const AVTab* tabOf(const OrchView& v, const std::string& id) {
  for (const AVTab& t : v.Tabs)
    if (t.ID == id) return &t;
  return nullptr;
}

TEST(OrchViewConvert, PointsKindsFirstTextTasksBranchesAndStates) {
  for (auto [kind, shown] : std::vector<std::pair<const char*, bool>>{
           {"edit", false}, {"session", false}, {"", false}, {"task", true}, {"decision", true}})
    EXPECT_EQ(avShownKind(kind), shown) << kind;
  // Blank texts are passed over and the chosen one comes back trimmed.
  EXPECT_EQ(avFirst({"  ", "", " x "}), "x");
  EXPECT_EQ(avFirst({" ", ""}), "");

  tasks::Task t;
  t.ID = "t1";
  t.Title = "T";
  EXPECT_EQ(avTaskToJson(avTaskOfRecord(t))["checklist"], Json::array());

  // With neither a type nor any other text the name falls back to "agent". The "b:" prefix goes on
  // the parent as well as on the branch, so that the two can still be matched.
  OrchBranch plain;
  plain.ID = "c2";
  plain.Parent = "c1";
  plain.At = T0;
  AVAgent a = avAgentOfBranch(plain);
  EXPECT_EQ(a.Name, "agent");
  EXPECT_EQ(a.ID, "b:c2");
  EXPECT_EQ(a.Parent, "b:c1");

  AgentSession s = sess("cc-1", T0);
  // Moved back from the helper's T0 + 1min so that the next two checks sit exactly on the 30
  // minute limit and one second past it.
  s.LastSeen = T0;
  EXPECT_EQ(avSessionState(s, T0 + 30min), "active");
  EXPECT_EQ(avSessionState(s, T0 + 30min + 1s), "idle");
  // An ended status wins over the times: at T0 the session was seen zero minutes ago and would
  // otherwise be active.
  s.Status = "ended";
  EXPECT_EQ(avSessionState(s, T0), "ended");

  AgentSession w = sess("cc-2", T0);
  w.LastSeen = T0 + 1h;
  EXPECT_FALSE(avIn(T0 - 1h, T0, w));      // started exactly at `to`
  EXPECT_TRUE(avIn(T0 + 1h, T0 + 2h, w));  // last sign of life exactly at `from`
  // Both signs of life now lie before the window that starts at T0 + 2h, which leaves the end at
  // T0 + 3h as the one time that can bring the session in.
  w.LastActivity = T0 + 10min;
  w.LastSeen = T0 + 10min;
  w.Ended = T0 + 3h;
  EXPECT_TRUE(avIn(T0 + 2h, T0 + 4h, w));  // the end lies inside the window

  tasks::Task done;
  done.ID = "d";
  done.Key = "K-1";
  done.Status = "done";
  done.CreatedAt = localOffsetTime(T0);
  done.StatusAt = localOffsetTime(T0 + 1h);
  AVAgent bar = avAgentOfTask(done);
  EXPECT_EQ(bar.ID, "t:d");
  EXPECT_EQ(bar.Name, "K-1");
  EXPECT_EQ(bar.Status, "done");
  EXPECT_EQ(bar.Ended, T0 + 1h);
  // StatusAt is still set here; it counts as the bar's end for a done task, not for one in
  // progress.
  done.Status = "in_progress";
  bar = avAgentOfTask(done);
  EXPECT_EQ(bar.Status, "running");
  EXPECT_EQ(bar.Ended, SysTime{});
}

TEST(OrchViewConvert, LanesReuseFreedLanesOnly) {
  auto agent = [](const char* id, SysTime at, SysTime end, const char* status) {
    AVAgent a;
    a.ID = id;
    a.At = at;
    a.Ended = end;
    a.Status = status;
    return a;
  };
  // Given out of order to show the sorting. A takes lane 1 from minute 0 to 5 and B takes lane 2
  // and, still running, keeps it. C starts at minute 5, just as A ends, and reuses lane 1 until 7.
  // D starts at 6, finds both lanes taken and opens lane 3.
  std::vector<AVAgent> v = {agent("D", T0 + 6min, {}, "done"), agent("A", T0, T0 + 5min, "done"),
                            agent("C", T0 + 5min, T0 + 7min, "done"),
                            agent("B", T0 + 2min, {}, "running")};
  avLanes(v);
  // Keyed by ID because avLanes reorders the vector, so positions no longer match the list above.
  std::map<std::string, int> lanes;
  for (const AVAgent& a : v)
    lanes[a.ID] = a.Lane;
  EXPECT_EQ(lanes, (std::map<std::string, int>{{"A", 1}, {"B", 2}, {"C", 1}, {"D", 3}}));
}

TEST(OrchViewBuild, EmptyWindowAnswersEmptyListsAndZeros) {
  Feed f;
  Json j = orchViewToJson(f.build());
  EXPECT_EQ(j["tabs"], Json::array());
  EXPECT_EQ(j["shared"], Json::array());
  EXPECT_EQ(j["overlaps"], Json::array());
  EXPECT_EQ(j["providers"], Json::array());
  // With nothing recorded the figures are still written as zeros and the memory counts as an empty
  // object, so a reader of the JSON finds the same keys as in a full window.
  EXPECT_EQ(j["summary"], Json::parse(R"({"sessions":0,"agents":0,"tasks_closed":0,
                                          "memory":{},"minutes":0})"));
}

TEST(OrchViewBuild, HookTabsNeedActivityAndNeverRepeatAConversationOrAMergedSession) {
  Feed f;
  // Three sessions that each miss a hook tab for another reason: one has no activity, one belongs
  // to a conversation and one was merged into another session.
  f.sessions = {sess("cc-quiet", T0 + 1h), sess("cc-conv", T0 + 1h), sess("cc-merged", T0 + 1h)};
  f.sessions[2].MergedInto = "cc-quiet";
  f.events = {memEvent("cc-conv", T0 + 1h, "decision"), memEvent("cc-merged", T0 + 1h, "fact"),
              memEvent("cc-conv", T0 + 1h, "edit")};
  f.convs = {conv("o-0000000001", T0 + 1h, "cc-conv")};
  OrchView v = f.build();
  ASSERT_EQ(v.Tabs.size(), 1u);
  EXPECT_EQ(v.Tabs[0].Kind, "page");
  ASSERT_EQ(v.Tabs[0].Points.size(), 1u);  // the edit is never a point
  // The fact of the merged session is on no tab but still counts in the window's figures, while
  // the edit is left out of both.
  EXPECT_EQ(v.Summary.Memory, (std::map<std::string, int64_t>{{"decision", 1}, {"fact", 1}}));

  // One memory event is activity enough to give the quiet session a tab of its own; the merged
  // session's event had not done that for it.
  f.events.push_back(memEvent("cc-quiet", T0 + 1h + 1s, "decision"));
  v = f.build();
  const AVTab* t = tabOf(v, "cc-quiet");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kind, "hook");
  EXPECT_EQ(t->Status, "idle");  // last seen 59 minutes before now
  EXPECT_EQ(t->Name, "cc-quiet-name");
  EXPECT_EQ(v.Tabs.size(), 2u);
}

// Each tab and agent carries its session's points, also where two
// conversations continue one session, where a conversation continues a
// sub-agent that its parent's tab lists too, and a hook tab its own.
TEST(OrchViewBuild, EveryTabOfASessionCarriesItsPoints) {
  Feed f;
  const SysTime at = T0 + 1h;
  f.sessions = {sess("cc-main", at), sess("cc-sub", at + 30s, "cc-main"), sess("cc-solo", at),
                sess("cc-solo-sub", at + 40s, "cc-solo")};
  f.events = {memEvent("cc-main", at + 1min, "decision"), memEvent("cc-sub", at + 2min, "fact"),
              memEvent("cc-main", at + 3min, "todo"), memEvent("cc-solo", at + 4min, "fact"),
              memEvent("cc-solo-sub", at + 5min, "decision")};
  // The first two continue the same session ten minutes apart, and the third continues a sub-agent
  // of cc-solo, a session that no conversation runs.
  f.convs = {conv("o-0000000011", at, "cc-main"), conv("o-0000000012", at + 10min, "cc-main"),
             conv("o-0000000013", at + 20min, "cc-solo-sub")};
  OrchView v = f.build();
  auto kindsOf = [](const std::vector<AVPoint>& ps) {
    std::vector<std::string> k;
    for (const AVPoint& p : ps)
      k.push_back(p.Kind);
    return k;
  };
  // Points must be copied to both tabs: if the first one took them away, the second would come out
  // empty. The sub-agent's fact stays with the agent and does not mix into the tab's own points.
  for (const char* id : {"o-0000000011", "o-0000000012"}) {
    const AVTab* t = tabOf(v, id);
    ASSERT_NE(t, nullptr) << id;
    EXPECT_EQ(kindsOf(t->Points), (std::vector<std::string>{"decision", "todo"})) << id;
    ASSERT_EQ(t->Agents.size(), 1u) << id;
    EXPECT_EQ(kindsOf(t->Agents[0].Points), std::vector<std::string>{"fact"}) << id;
  }
  const AVTab* solo = tabOf(v, "cc-solo");
  ASSERT_NE(solo, nullptr);
  EXPECT_EQ(kindsOf(solo->Points), std::vector<std::string>{"fact"});
  ASSERT_EQ(solo->Agents.size(), 1u);
  EXPECT_EQ(kindsOf(solo->Agents[0].Points), std::vector<std::string>{"decision"});
  const AVTab* subTab = tabOf(v, "o-0000000013");
  ASSERT_NE(subTab, nullptr);
  EXPECT_EQ(kindsOf(subTab->Points), std::vector<std::string>{"decision"});
  // Three conversations and the hook tab of cc-solo. The sub-agents get no hook tab, and neither
  // does cc-main, which its conversations already show.
  EXPECT_EQ(v.Tabs.size(), 4u);
}

TEST(OrchViewBuild, BranchesPairWithChildrenByTimeAndType) {
  Feed f;
  SysTime at = T0 + 1h;
  // Branch x1 starts at `at`, so it accepts children from 5 s before to 120 s after: cc-late
  // misses by one second, cc-early by one second on the other side, and cc-near fits. The type
  // matches although the branch writes "Explore" and the session "explore".
  f.sessions = {sess("cc-main", at),
                sess("cc-late", at + 121s, "cc-main", "explore"),
                sess("cc-early", at - 6s, "cc-main", "explore"),
                sess("cc-near", at + 100s, "cc-main", "explore"),
                sess("cc-p1", at + 200s, "cc-main", "plan"),
                sess("cc-p2", at + 201s, "cc-main", "plan")};
  Orch o = conv("o-0000000002", at - 10min, "cc-main");
  // y1 and y2 start together and both accept cc-p1 and cc-p2, at 10 and 11 seconds after them. y1
  // takes the earlier child, and as that one is then paired, y2 must move on to cc-p2.
  o.Branches = {branch("x1", at, "Explore"), branch("y1", at + 190s, "plan"),
                branch("y2", at + 190s, "plan")};
  o.Branches[1].Parent = "x1";
  f.convs = {o};
  OrchView v = f.build();
  ASSERT_EQ(v.Tabs.size(), 1u);
  // A paired agent goes by its session code rather than by "b:" and the branch ID, so the lookups
  // below use the codes.
  std::map<std::string, const AVAgent*> by;
  for (const AVAgent& a : v.Tabs[0].Agents)
    by[a.ID] = &a;
  ASSERT_TRUE(by.count("cc-near"));
  EXPECT_EQ(by["cc-near"]->Branch, "x1");
  EXPECT_EQ(by["cc-near"]->Session, "cc-near");
  ASSERT_TRUE(by.count("cc-p1") && by.count("cc-p2"));
  EXPECT_EQ(by["cc-p1"]->Branch, "y1");
  EXPECT_EQ(by["cc-p1"]->Parent, "b:x1");  // the parent keeps its branch form
  EXPECT_EQ(by["cc-p2"]->Branch, "y2");
  // Not paired, shown as agents of their own.
  ASSERT_TRUE(by.count("cc-late") && by.count("cc-early"));
  EXPECT_EQ(by["cc-late"]->Branch, "");
  EXPECT_EQ(by["cc-early"]->Branch, "");
  // Three pairs and two children without a branch: a pair is one agent, so the three branches add
  // nothing to the five sessions.
  EXPECT_EQ(v.Tabs[0].Agents.size(), 5u);
  EXPECT_EQ(v.Summary.Agents, 5);
}

TEST(OrchViewBuild, TaskBranchesOnlyForOtherProvidersAndUnshownTasks) {
  Feed f;
  SysTime at = T0 + 1h;
  f.sessions = {sess("cx-main", at), sess("cx-sub", at + 1min, "cx-main", "worker")};
  f.sessions[0].AgentType = "codex";
  // Gives the session a second name under which its tasks can be recognised, next to its code; the
  // tasks below use both, in other letter case.
  f.sessions[0].Declared = "Builder";
  auto task = [&](const char* id, const char* by, SysTime created) {
    tasks::Task t;
    t.ID = id;
    t.Title = std::string("task ") + id;
    t.CreatedBy = by;
    t.CreatedAt = localOffsetTime(created);
    t.Status = "open";
    return t;
  };
  // t1 matches by declared name and is shown. t2 matches by session code but is already shown by
  // the sub-agent, t3 has a stranger as its creator, and t4 was created an hour before the window
  // opens.
  f.tasks = {task("t1", "builder", at + 5min), task("t2", "CX-MAIN", at + 6min),
             task("t3", "someone", at + 7min), task("t4", "builder", T0 - 1h)};
  f.live["cx-sub"] = "t2";  // the sub-agent already shows t2
  f.convs = {conv("o-0000000003", at, "cx-main", "codex")};
  OrchView v = f.build();
  ASSERT_EQ(v.Tabs.size(), 1u);
  std::vector<std::string> ids;
  for (const AVAgent& a : v.Tabs[0].Agents)
    ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cx-sub", "t:t1"}));

  // The records stay the same and the provider alone changes, which takes the bar of t1 away and
  // leaves the sub-agent.
  f.convs[0].Provider = "claude-code";
  v = f.build();
  ASSERT_EQ(v.Tabs[0].Agents.size(), 1u);
  EXPECT_EQ(v.Tabs[0].Agents[0].ID, "cx-sub");
}

TEST(OrchViewBuild, SharedFilesAreThoseOfSeveralAgents) {
  Feed f;
  SysTime at = T0 + 1h;
  f.sessions = {sess("cc-main", at), sess("cc-sub", at + 1min, "cc-main", "explore")};
  f.sessions[1].Declared = "Scout";
  // a.go is edited by the session and by its sub-agent, so it is shared. b.go is edited twice by
  // the same agent and is not. c.go falls an hour after the window's end and appears nowhere.
  f.trace = {edit("cc-main", "", at + 2min, "a.go"), edit("cc-main", "cc-sub", at + 3min, "a.go"),
             edit("cc-main", "", at + 4min, "b.go"), edit("cc-main", "", at + 5min, "b.go"),
             edit("cc-main", "", T0 + 25h, "c.go")};
  OrchView v = f.build();
  ASSERT_EQ(v.Shared.size(), 1u);
  EXPECT_EQ(v.Shared[0].Path, "a.go");
  std::vector<std::string> who = v.Shared[0].Who;
  // Sorted because the test does not fix the order of the names. The sub-agent appears under its
  // declared name, the session under its plain one.
  std::sort(who.begin(), who.end());
  EXPECT_EQ(who, (std::vector<std::string>{"Scout", "cc-main-name"}));
  const AVTab* t = tabOf(v, "cc-main");
  ASSERT_NE(t, nullptr);
  // Two edits of b.go give one entry in the list.
  EXPECT_EQ(t->Files, (std::vector<std::string>{"a.go", "b.go"}));
  ASSERT_EQ(t->Agents.size(), 1u);
  EXPECT_EQ(t->Agents[0].Files, (std::vector<std::string>{"a.go"}));
}

TEST(OrchViewBuild, MinutesCountInsideTheWindowAndBeforeNow) {
  Feed f;
  // Starts before the window, so its first 30 minutes must not count; with the 30 minutes of the
  // later conversation up to now the sum is 50.
  Orch early = conv("o-0000000004", T0 - 30min, "");
  early.LastAt = T0 + 20min;  // 20 minutes inside the window
  Orch late = conv("o-0000000005", T0 + 1h, "");
  late.LastAt = T0 + 5h;  // after now: counts to now, 30 minutes
  f.convs = {early, late};
  OrchView v = f.build(T0, T0 + 24h, T0 + 90min);
  EXPECT_EQ(v.Summary.Minutes, 50);
  // Neither conversation names an agent session, yet both count.
  EXPECT_EQ(v.Summary.Sessions, 2);
  ASSERT_EQ(v.Tabs.size(), 2u);
  EXPECT_EQ(v.Tabs[0].Name, "title of o-0000000004");  // no name: the title
}

TEST(OrchViewBuild, HookTurnsFromRequestsAndWaitingNotice) {
  Feed f;
  SysTime at = T0 + 1h;
  f.sessions = {sess("cc-h", at)};
  // The notice comes one minute after the last activity, and the tab then shows as waiting with
  // the notice's text in Err.
  f.sessions[0].LastActivity = at + 1min;
  f.sessions[0].NoticeAt = at + 2min;
  f.sessions[0].Notice = "needs your permission";
  // The last value is the end of the request: r1 has one and becomes a done turn, r2 has the unset
  // time and becomes a running one. Numbering starts at 1.
  views::OVRequest r1{"r1", at, "", "first", "cc-h", "", "", at + 1min};
  views::OVRequest r2{"r2", at + 1min, "", "second", "cc-h", "", "", {}};
  f.requests = {r1, r2};
  OrchView v = f.build(T0, T0 + 24h, at + 3min);
  ASSERT_EQ(v.Tabs.size(), 1u);
  const AVTab& t = v.Tabs[0];
  EXPECT_EQ(t.Status, "waiting");
  EXPECT_EQ(t.Err, "needs your permission");
  ASSERT_EQ(t.Turns.size(), 2u);
  EXPECT_EQ(t.Turns[0].N, 1);
  EXPECT_EQ(t.Turns[0].Status, "done");
  EXPECT_EQ(t.Turns[1].N, 2);
  EXPECT_EQ(t.Turns[1].Status, "running");
  EXPECT_EQ(t.Turns[1].Text, "second");
}

}  // namespace
}  // namespace zv::orch
