/*
 * Drives the stale sweep and the task finish with chosen times, so two hours of silence take no
 * waiting. The fixture builds a session with a running task and, on request, a transcript file;
 * tests then adjust the stored session or the file's time, act, and read the records back, in
 * places decoding the stored row as well. The last test stands apart from the fixture: it starts
 * the real loop inside its own task group and services object and counts the running loops by
 * name.
 */
#include "agents/tracker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/ingest.h"
#include "agents/taskend.h"
#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/gosafe.h"
#include "base/testing/poll.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "projects/testing/ownservices.h"

namespace zv::agents {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AgentsTest;

class TrackerTest : public AgentsTest {
 protected:
  // A live session with its running task; the transcript (when asked) holds
  // one model call and gets its modification time from `touch -d`.
  struct Live {
    std::string code, task, transcript;
  };
  // Give each call in a test its own hostID: it names the transcript file and goes into the
  // message id as well as the session. The sweep test relies on LastSeen being no later than about
  // now_ for a session made here.
  Live live(const std::string& hostID, bool withTranscript) {
    Live l;
    auto s = agentSessionEnsure(root_, sdb_, "claude-code", hostID, "hook", now_);
    EXPECT_TRUE(s);
    l.code = s->ID;
    if (withTranscript) {
      l.transcript = env_.tmp().path() + "/" + hostID + ".jsonl";
      // The temporary stream closes at the end of the statement, so the line is in the file before
      // anything reads it. The line passes the checks of agentParseClaude (type, usage object, a
      // plain model name) and so yields exactly one turn.
      std::ofstream(l.transcript)
          << R"({"type":"assistant","timestamp":"2025-12-29T09:00:00Z","requestId":"r","message":{"id":"m-)"
          << hostID << R"(","model":"claude-x","usage":{"input_tokens":5,"output_tokens":9}}})"
          << "\n";
      agentSessionUpdate(sdb_, l.code, [&](AgentSession& x) { x.Transcript = l.transcript; });
    }
    // Looks the session up again by its code, because s was obtained before the transcript path
    // was stored.
    l.task = agentTaskEnsureForSession(root_, sdb_, now_, *agentSessionGet(l.code, "", nullptr)).ID;
    return l;
  }
  // Sets the modification time in whole seconds since the epoch ("@" form). A failed ASSERT leaves
  // only this helper; the calling test records the failure and goes on.
  void touch(const std::string& path, SysTime t) {
    platform::ProcessSpec ps;
    ps.argv = {"touch", "-d", "@" + std::to_string(unixSeconds(t)), path};
    auto r = platform::runProcess(ps);
    ASSERT_TRUE(r.isOk() && r.value().exitCode == 0);
  }
  // The code must belong to a stored session, since the result is dereferenced unchecked; the same
  // holds for the task helper.
  AgentSession session(const std::string& code) { return *agentSessionGet(code, "", nullptr); }
  AgentTask task(const std::string& id) { return *agentTaskGet(id, "", nullptr); }
};

TEST_F(TrackerTest, SweepClosesSilentSessionsAndIngestsLiveOnes) {
  // One second past the limit: 7201 s of silence against a limit of 7200 s makes every session
  // silent unless its LastSeen is moved.
  const SysTime sweepAt = now_ + hours(2) + seconds(1);
  Live oldFile = live("old-file", true);
  // Last written 10800 s before the sweep, beyond the 7200 s limit, so the file does not keep its
  // session open; the 600 s of the next one does.
  touch(oldFile.transcript, sweepAt - hours(3));
  Live freshFile = live("fresh-file", true);
  touch(freshFile.transcript, sweepAt - minutes(10));
  // An empty transcript path never counts as recent, so silence alone closes this session.
  Live none = live("no-transcript", false);
  Live ended = live("ended-before", false);
  // As silent as the others, so only the "ended" status keeps it out of the stale list.
  agentSessionUpdate(sdb_, ended.code, [](AgentSession& s) {
    s.Status = "ended";
    s.EndReason = "clear";
  });
  Live active = live("still-active", true);
  // Seen 300 s before the sweep, hence not silent: its task goes to the ingest list, and the
  // file's modification time is not looked at.
  agentSessionUpdate(sdb_, active.code,
                     [&](AgentSession& s) { s.LastSeen = sweepAt - minutes(5); });

  agentTrackSweep(sweepAt);

  for (const Live* l : {&oldFile, &none}) {
    AgentTask t = task(l->task);
    EXPECT_EQ(t.Status, "done") << l->code;
    EXPECT_EQ(t.StatusNote, "closed by Zorvane: no SessionEnd received");
    EXPECT_EQ(t.Ended, sweepAt);
    EXPECT_EQ(t.Reports, 1);
    AgentSession s = session(l->code);
    EXPECT_EQ(s.Status, "ended");
    EXPECT_EQ(s.EndReason, "stale");
    EXPECT_EQ(s.Ended, sweepAt);
    // Decodes the stored row too, so a close that changed only the state in memory would fail
    // here.
    EXPECT_EQ(decodeAgentSession(stored("agent_sessions", l->code))->EndReason, "stale");
  }
  // The finish brought the closed session's turns up to date first.
  EXPECT_EQ(task(oldFile.task).Turns, 1);
  // Still writing its transcript: left alone.
  EXPECT_EQ(task(freshFile.task).Status, "running");
  EXPECT_EQ(session(freshFile.code).Status, "active");
  // Already ended: keeps its reason, its task untouched.
  EXPECT_EQ(session(ended.code).EndReason, "clear");
  EXPECT_EQ(task(ended.task).Status, "running");
  EXPECT_EQ(task(ended.task).Reports, 0);
  // A live session's transcript is ingested.
  EXPECT_EQ(task(active.task).Turns, 1);
  EXPECT_EQ(task(active.task).Status, "running");
}

TEST_F(TrackerTest, FinishCountsReportsAndSetsTheEnd) {
  Live l = live("finish", true);
  AgentFinish f = agentTaskFinish(l.task, "done", "", now_ + minutes(1));
  EXPECT_TRUE(f.done);
  EXPECT_FALSE(f.report.has_value());
  AgentTask t = task(l.task);
  EXPECT_EQ(t.Status, "done");
  EXPECT_EQ(t.Ended, now_ + minutes(1));
  EXPECT_EQ(t.Turns, 1);  // ingested first
  agentTaskUpdate(sdb_, l.task, [](AgentTask& x) { x.StatusNote = "old note"; });
  // A second finish of a task that is already done still counts, and moves its end from minute 1
  // to minute 2.
  ASSERT_TRUE(agentTaskFinish(l.task, "error", "", now_ + minutes(2)).done);
  t = task(l.task);
  EXPECT_EQ(t.Reports, 2);
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.StatusNote, "");  // an empty note clears the old one
  EXPECT_EQ(decodeAgentTask(stored("agent_tasks", l.task))->Reports, 2);
  // "running" sets no end; no status keeps the one there.
  ASSERT_TRUE(agentTaskFinish(l.task, "running", "again", now_ + minutes(3)).done);
  EXPECT_EQ(task(l.task).Ended, now_ + minutes(2));
  // With status and note both empty, the finish still counts a report and moves Updated but keeps
  // the note "again"; the empty note sent with "error" above did clear the old one.
  ASSERT_TRUE(agentTaskFinish(l.task, "", "", now_ + minutes(4)).done);
  t = task(l.task);
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.StatusNote, "again");
  // Four finishes: done, error, running and the empty one. The direct agentTaskUpdate in between
  // adds none.
  EXPECT_EQ(t.Reports, 4);
  EXPECT_EQ(t.Updated, now_ + minutes(4));
  EXPECT_FALSE(agentTaskFinish("t-unknown", "done", "", now_).done);
  // A task without a session is still finished.
  AgentTaskRequest req;
  req.Description = "by hand";
  auto lone = agentTaskCreate(root_, sdb_, now_, req);
  ASSERT_TRUE(lone);
  EXPECT_TRUE(agentTaskFinish(lone->ID, "stopped", "by the person", now_).done);
  EXPECT_EQ(task(lone->ID).Status, "stopped");
}

TEST_F(TrackerTest, FinalReasonsAndReopening) {
  // Matching ignores case and surrounding spaces, and an empty reason counts as final.
  const std::pair<const char*, bool> reasons[] = {{"", true},
                                                  {" Exit ", true},
                                                  {"LOGOUT", true},
                                                  {"error", true},
                                                  {"stale", true},
                                                  {"subagent-stop", true},
                                                  {"Prompt_Input_Exit", true},
                                                  {"clear", false},
                                                  {"compact", false},
                                                  {"other", false}};
  for (auto [r, want] : reasons)
    EXPECT_EQ(sessEndFinal(r), want) << r;

  struct Case {
    const char* reason;
    bool reopens;
  };
  // Reopening is not simply the opposite of a final reason: "stale" is final in the table above
  // and still reopens, while "logout" is final and stays closed.
  const Case cases[] = {{"stale", true}, {"clear", true}, {"logout", false}, {" Exit ", false}};
  int i = 0;
  for (const Case& c : cases) {
    Live l = live("reopen-" + std::to_string(i++), false);
    agentSessionUpdate(sdb_, l.code, [&](AgentSession& s) {
      s.Status = "ended";
      s.EndReason = c.reason;
      s.Ended = now_;
    });
    // Each case finishes its task with the same stale-close note, so the session's end reason is
    // all that can make the outcomes differ.
    agentTaskFinish(l.task, "done", std::string(kAgentStaleCloseNote), now_);
    auto [s, t] = agentReopenStale(sdb_, now_ + minutes(5), session(l.code), task(l.task));
    if (c.reopens) {
      EXPECT_EQ(s.Status, "active") << c.reason;
      EXPECT_EQ(s.EndReason, "");
      EXPECT_EQ(s.Ended, SysTime{});
      EXPECT_EQ(t.Status, "running");
      EXPECT_EQ(t.StatusNote, "reopened: activity after a stale close");
      EXPECT_EQ(t.Ended, SysTime{});
      EXPECT_EQ(t.Updated, now_ + minutes(5));
      // The returned pair was checked above; these two lines check that the reopening was also
      // saved.
      EXPECT_EQ(session(l.code).Status, "active");
      EXPECT_EQ(decodeAgentTask(stored("agent_tasks", l.task))->Status, "running");
    } else {
      EXPECT_EQ(s.Status, "ended") << c.reason;
      EXPECT_EQ(t.Status, "done");
      EXPECT_EQ(task(l.task).Status, "done");
    }
  }
  EXPECT_TRUE(sessionReportText(root_, sdb_, "cc-00000000", now_).empty());
}

TEST(AgentTracker, StartsOncePerRunAndStopsWithItsRunOrGroup) {
  platform::TaskGroup group("tracker-test");
  // Counts by name the loops still running in this group, whichever services object started them.
  auto trackers = [&group] {
    auto names = group.runningNames();
    return std::count(names.begin(), names.end(), "agent-track");
  };
  {
    platform::TaskGroup::Install own(group);
    // Declared after the install, so it is destroyed first: the run ends while the group is still
    // installed.
    projects::testing::OwnServices run;
    startAgentTracker();
    startAgentTracker();
    EXPECT_EQ(trackers(), 1);
    {
      // A second run in the process starts a tracker of its own, which ends
      // with it; the first run's tracker goes on.
      projects::testing::OwnServices second;
      // The once-flag lives in the services object, so the second run has an unused one and this
      // call does start a loop.
      startAgentTracker();
      EXPECT_EQ(trackers(), 2);
    }
    // Five seconds is far below the 30-second wait between sweeps, so the loop has to wake on the
    // stop itself, not at its next pass.
    EXPECT_TRUE(zv::testing::pollUntil([&] { return trackers() == 1; }, std::chrono::seconds(5)));
    group.requestStop();
    EXPECT_TRUE(group.join(std::chrono::seconds(5)).empty());
  }
  EXPECT_EQ(trackers(), 0);
}

}  // namespace
}  // namespace zv::agents
