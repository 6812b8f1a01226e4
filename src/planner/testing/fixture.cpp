/*
 * Gives a planner test its working project: SetUp opens the database of a fresh root and ties the
 * timeline author, the planner clock and the agent host name to values the test controls. The
 * builders then put sessions, trace rows, tasks and settings straight into that project's stores,
 * and got and events read back what the tested code left there. SetUp has to succeed first,
 * because the helpers work on the root_ and sdb_ it fills.
 */
#include "planner/testing/fixture.h"

#include <filesystem>
#include <fstream>

#include "agents/testing/sessions.h"
#include "agents/trace.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "planner/testing/links.h"
#include "projects/registry.h"
#include "tasks/mytasks.h"
#include "tasks/planner.h"

namespace zv::planner::testing {

SysTime utcAt(int h, int m, int s) {
  // Plain addition with no range check: utcAt(10) is 1714608000 + 36000 = 1714644000, and an hour
  // of 24 lands on the next midnight.
  return fromUnixSeconds(1714608000 + h * 3600 + m * 60 + s);  // 2024-05-02T00:00:00Z
}

plannerLiveLink linkOf(const std::string& session, const std::string& taskID,
                       const std::string& how, SysTime at, int64_t tries) {
  plannerLiveLink l;
  l.session = session;
  l.taskID = taskID;
  // Every bound link gets the same key whatever its task ID, so tell links apart by taskID.
  l.taskKey = taskID.empty() ? "" : "P-1";
  l.how = how;
  l.at = at;
  l.tries = tries;
  return l;
}

void PlannerTest::SetUp() {
  root_ = env_.makeRoot("proj");
  auto h = projects::sdbRegistryGet(root_);
  // Stops the setup here on failure, since value() below is only meaningful for an ok result.
  ASSERT_TRUE(h.isOk()) << h.message();
  sdb_ = h.value();
  projects::TimelineServices tl;
  tl.teamAuthorIdentity = [this] { return me_; };
  projects::setTimelineServices(tl);
  // The hook reads now_ at each call, so a test moves the planner's time just by assigning now_.
  setPlannerClock([this] { return now_; });
  agents::setAgentHostname([] { return std::string("devbox"); });
}

void PlannerTest::TearDown() {
  // The installed identity function captures this fixture, so it is replaced before the fixture
  // goes away.
  projects::setTimelineServices({});
}

AgentSession PlannerTest::addSession(const std::string& code, const std::string& name,
                                     const std::string& parent, const std::string& declared,
                                     SysTime start) {
  AgentSession s;
  s.ID = code;
  s.Name = name;
  s.Parent = parent;
  s.Declared = declared;
  s.Root = root_;
  s.Status = "active";
  s.Started = start;
  s.LastSeen = start;
  (void)agents::agentSessionsFor(root_, sdb_);  // the root is loaded first
  agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
    // A code already present is replaced. The entry holds its own copy, so the returned session
    // does not follow later updateSession calls.
    st.sessions.insert_or_assign(code, agents::AgentEntry{s, agents::agentRootKeyOf(root_)});
  });
  return s;
}

void PlannerTest::updateSession(const std::string& code,
                                const std::function<void(AgentSession&)>& fn) {
  agents::agentSessionUpdate(sdb_, code, fn);
}

void PlannerTest::trace(const std::string& session, SysTime ts, const std::string& sub,
                        const std::string& outcome) {
  agents::TraceRec r;
  r.TS = ts;
  r.Session = session;
  r.Sub = sub;
  r.Provider = "claude-code";
  r.Tool = "Read";
  r.Kind = "read";
  r.Outcome = outcome;
  agents::traceAppend(sdb_, r, ts);
  // Flushed with the row's own time, not now_, so that no row waits for a later call.
  agents::traceFlush(sdb_, ts);
}

tasks::Task PlannerTest::mine(const std::string& key, const std::string& title,
                              const std::string& status) {
  tasks::Task t;
  t.ID = "pt_" + key;
  t.Key = key;
  t.Title = title;
  t.Status = status;
  t.Source = "personal";
  t.AssigneeEmail = me_;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(tasks::putMyTaskRaw(sdb_, t).isOk());
  return t;
}

tasks::Task PlannerTest::got(const std::string& ref) {
  std::optional<tasks::Task> t = tasks::plannerStoreFor(root_, sdb_).find(ref);
  // An unknown ref gives a default Task, so a test sees empty fields instead of a failure.
  return t ? *t : tasks::Task{};
}

std::vector<projects::Event> PlannerTest::events(const std::string& action) {
  projects::EventFilter f;
  f.Kind = "task";
  // The limit counts task events before the action filter below is applied.
  f.Limit = 1000;
  std::vector<projects::Event> out;
  // Inserting at the front reverses the listing: e3, e2, e1 comes out as e1, e2, e3.
  for (projects::Event& e : projects::listEvents(sdb_, f))
    if (action.empty() || e.Action == action) out.insert(out.begin(), std::move(e));
  return out;
}

void PlannerTest::writeSettings(const std::string& json) {
  std::filesystem::create_directories(settingsDir(root_));
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // method returns.
  std::ofstream(settingsPath(root_)) << json;
}

}  // namespace zv::planner::testing
