// The agents' task operations in process, at a fixed instant: the argument
// decoding and the normalisers, the common checks, the four moves, creation,
// update and links, and their record trail (history rows, the team
// publication, the timeline events and the session they are filed under).
#include "tasks/agentops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/idtext.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/agentlive.h"
#include "tasks/mytasks.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using nlohmann::json;
using testing::at;
using testing::task;

// The signed-in person in most of these tests: me_ starts with this address, mine() assigns its
// tasks to it, and team() does so unless a test names someone else.
constexpr const char* kMe = "me@x.io";
constexpr const char* kBoss = "boss@x.io";

// Runs the operations against the fixture's store, with the team, timeline and live-session
// services replaced by stubs. The stubs append to published_ (kinds sent to the team) and shared_
// (actions of team events), so a test can assert that something was sent, or that nothing was.
// Both lists grow through a test and are not cleared between calls.
class AgentOps : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    // Registers root_ as project p1. Operations are resolved through the project of their root,
    // and p1 is the ProjectID that a personal task created here is expected to carry.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    projects::TimelineServices tl;
    // Reads me_ at the time of the call, not a copy taken here, so a test can sign the person out
    // after SetUp by emptying me_.
    tl.teamAuthorIdentity = [this] { return me_; };
    tl.publishTeamEvent = [this](const std::string&, const std::string&,
                                 const projects::Event& ev) { shared_.push_back(ev.Action); };
    projects::setTimelineServices(tl);
    installTeam(false);
    LiveSessionSource src;
    // Events of agent "rex" are expected under s-rex. The first entry has the exact spelling but
    // its last field is true, and it must lose to the second, whose name differs in case. Changing
    // either entry changes what the take test proves.
    src.sessions = [](const std::string&, const SessionsDBPtr&) {
      return std::vector<LiveSession>{{"s-old", "rex", "", true}, {"s-rex", "Rex", "", false}};
    };
    setLiveSessionSource(src);
  }
  // The team and timeline stubs capture this fixture through this and are held outside it, so they
  // are replaced with empty ones before the object goes away. The registered project and the
  // session source are cleared as well, so that the next test starts without them.
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    setLiveSessionSource({});
    projects::setTeamServices({});
    projects::setTimelineServices({});
  }
  // Calling it again replaces the earlier services, which is how a test turns the project into a
  // team project after SetUp. The publication stub is installed in both modes; only the lookup of
  // the team project depends on withTeam. An empty published_ without a team therefore means that
  // nothing was published, not that nothing was listening.
  void installTeam(bool withTeam) {
    projects::TeamServices ts;
    if (withTeam)
      ts.teamProjectForRoot =
          [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
        // Only root_ belongs to the team. Its second value, tp1, becomes the ProjectID of tasks
        // created there, in place of p1.
        if (r == root_) return projects::TeamProjectRef{"team1", "tp1"};
        return std::nullopt;
      };
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json&) {
      // Keeps the kind alone and reports success, so the payload of a publication is not checked
      // by these tests.
      published_.push_back(kind);
      return projects::TeamShareResult{true, false, "", ""};
    };
    projects::setTeamServices(ts);
  }

  // Fills in "rex" only when the agent is absent, so a test can still send a blank name. An args
  // of {} arrives as a JSON null: contains() is false on it and the assignment turns it into an
  // object, so a call without arguments is sent as an object holding just the agent.
  Result<std::string> op(const std::string& word, json args) {
    if (!args.contains("agent")) args["agent"] = "rex";
    return plannerAgentOpAt(word, args.dump(), sdb_, root_, now_);
  }
  // The answer, or "error: " and the refusal, as the tools show them.
  std::string say(const std::string& word, json args) {
    Result<std::string> r = op(word, std::move(args));
    return r ? *r : "error: " + r.message();
  }
  // Looks the task up through a newly obtained store, by key, for personal and team tasks alike. A
  // missing task comes back as a default Task, so an expectation of an empty field also holds when
  // the key does not exist; pair it with a check on a field that is set.
  Task got(const std::string& ref) {
    std::optional<Task> t = plannerStoreFor(root_, sdb_).find(ref);
    return t ? *t : Task{};
  }
  // A personal task of the signed-in person.
  Task mine(const std::string& key, const std::string& status = "open") {
    // The id is the key behind "pt_", e.g. pt_P-1, while tasks made by the operations carry a
    // time-based id after the same prefix.
    Task t = task(key, "pt_" + key);
    t.Source = "personal";
    t.AssigneeEmail = kMe;
    t.Status = status;
    EXPECT_TRUE(putMyTaskRaw(sdb_, t).isOk());
    return t;
  }
  // A team task assigned by the manager.
  Task team(const std::string& key, const std::string& assignee = kMe) {
    // The id comes from the fixture's task(), e.g. tk_T-1 for T-1. CreatedBy and AssignedBy are
    // both set to the manager because the update test tells the manager's plan from the person's
    // own by them.
    Task t = task(key);
    t.AssigneeEmail = assignee;
    t.CreatedBy = t.AssignedBy = kBoss;
    EXPECT_TRUE(putTaskRaw(sdb_, t).isOk());
    return t;
  }
  // The filter on kind "task" keeps out the "file" events that the progress test emits into the
  // same timeline.
  std::vector<projects::Event> events() {
    projects::EventFilter f;
    f.Kind = "task";
    return projects::listEvents(sdb_, f);
  }
  // The newest event stands first in the list, so front() is the one the latest operation left.
  // Without events it gives a default Event, whose texts are empty.
  projects::Event lastEvent() {
    std::vector<projects::Event> ev = events();
    return ev.empty() ? projects::Event{} : ev.front();
  }
  // With exceptions switched off, text that is not JSON gives a discarded value instead of
  // throwing out of the helper.
  json diffOf(const projects::Event& ev) { return json::parse(ev.DiffJSON, nullptr, false); }

  std::string me_ = kMe;
  // The one clock of the tests. Its date is 2024-05-02, which the creation tests expect as the
  // default start of the agent's plan; moving it breaks those texts.
  OffsetTime now_ = at(1000);
  std::vector<std::string> published_, shared_;
};

// ---- Arguments and normalisers --------------------------------------------------

TEST_F(AgentOps, WronglyTypedArgumentsFailBeforeAnyTaskIsRead) {
  // T-404 is stored nowhere. If the lookup ran before the decoding, these cases would answer that
  // there is no such task, so the expected texts also fix the order of the two steps.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"task":"T-404","percent":"40"})",
       "bad arguments: percent: expected a whole number, got a string"},
      {R"({"task":"T-404","percent":4.5})",
       "bad arguments: percent: expected a whole number, got a number with a fraction"},
      {R"({"task":"T-404","labels":"a"})",
       "bad arguments: labels: expected a list of strings, got a string"},
      {R"({"task":"T-404","remove":"yes"})",
       "bad arguments: remove: expected a boolean, got a string"},
      {R"({"task":7})", "bad arguments: task: expected a string, got a number"},
      {"[1]", "bad arguments: arguments: expected an object, got a list"},
      {"{oops", "bad arguments: arguments: not valid JSON"},
  };
  // Calls the entry point directly rather than through op(), since two of the texts are not JSON
  // objects and must arrive unaltered.
  for (auto [args, want] : cases) {
    Result<std::string> r = plannerAgentOpAt("progress", args, sdb_, root_, now_);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.message(), want);
  }
  // A null is absent; a whole number written with a fraction point is whole.
  Result<PlannerAgentArgs> a = decodePlannerAgentArgs(R"({"percent":40.0,"title":null})");
  ASSERT_TRUE(a) << a.message();
  EXPECT_EQ(a->percent, 40);
  EXPECT_FALSE(a->title);
}

TEST_F(AgentOps, ChecklistValues) {
  // A leading bullet and a [x] or [ ] mark are stripped, as in "- [x] write tests", which gives
  // "write tests" and done; "[X]done" works without bullet or space. Blank entries are dropped.
  // The empty list, empty text and null all give an empty checklist. A list mixing strings and
  // objects is refused whole, so "a" is not kept from it.
  struct Case {
    const char* raw;
    std::vector<std::pair<std::string, bool>> want;
    bool refused = false;
  } cases[] = {
      {R"("- [x] write tests\n* [ ] ship\nplain")",
       {{"write tests", true}, {"ship", false}, {"plain", false}}},
      {R"(["a", "", "  "])", {{"a", false}}},
      {R"("[X]done")", {{"done", true}}},
      {R"([{"text":" b ","done":true},{"text":"c"}])", {{"b", true}, {"c", false}}},
      {"[]", {}},
      {R"("")", {}},
      {"null", {}},
      {"5", {}, true},
      {R"({"text":"a"})", {}, true},
      {R"(["a", {"text":"b"}])", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // raw is JSON text, so the \n inside a raw string literal becomes a real line break only
    // through this parse.
    Result<std::vector<CheckItem>> r = parseAgentChecklist(json::parse(c.raw));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.message(),
                "checklist: a list of strings, a list of {text, done}, or one text with a line "
                "per item");
      continue;
    }
    ASSERT_TRUE(r) << r.message();
    // Reduced to pairs so that only the text and the done mark take part in the comparison.
    std::vector<std::pair<std::string, bool>> items;
    for (const CheckItem& i : *r)
      items.emplace_back(i.Text, i.Done);
    EXPECT_EQ(items, c.want);
  }
}

TEST_F(AgentOps, StatusWords) {
  // Words are trimmed and matched without regard to case, and synonyms map to the stored status.
  // The two states reserved for the person each have their own refusal; other words, the empty one
  // included, get the general text with the word quoted as given.
  EXPECT_EQ(*agentStatus(" Review "), "proposed_done");
  EXPECT_EQ(*agentStatus("doing"), "in_progress");
  EXPECT_EQ(agentStatus("Done").message(),
            "only the person confirms a task as done: use task_propose_done");
  EXPECT_EQ(agentStatus("sent_back").message(),
            "sending a task back is the person's, with a reason, in the app");
  EXPECT_EQ(agentStatus("closed").message(),
            "status \"closed\": use open, in_progress or proposed_done");
  EXPECT_EQ(agentStatus("").message(), "status \"\": use open, in_progress or proposed_done");
}

TEST_F(AgentOps, OwnPlanEstimateIsCompactedAndAnOverlongOneRefused) {
  mine("P-1");
  // The first 18 characters are just "P-1 is in progress"; the rest of the answer is covered by
  // the take test.
  EXPECT_EQ(say("take", {{"task", "P-1"}, {"estimate", "  3   days "}}).substr(0, 18),
            "P-1 is in progress");
  EXPECT_EQ(got("P-1").Estimate, "3 days");
  EXPECT_EQ(got("P-1").EstimateAt, now_);
  mine("P-2");
  // 41 characters are one over the limit. The status checked below is still open, so an estimate
  // that is too long refuses the whole take and not just the estimate.
  EXPECT_EQ(say("take", {{"task", "P-2"}, {"estimate", std::string(41, 'x')}}),
            "error: estimate (40), reason or note (2000) too long");
  EXPECT_EQ(got("P-2").Status, "open");
}

// ---- Common checks ----------------------------------------------------------------

TEST_F(AgentOps, CommonChecks) {
  // With the team installed, T keys and P keys are both found from the same root, so one table can
  // cover both kinds.
  installTeam(true);
  team("T-12");
  team("T-13", "Other@X.io");
  mine("P-4");
  // ConfirmedBy is set because the refusal for a done task names who confirmed it.
  Task done = team("T-14");
  done.Status = "done";
  done.ConfirmedBy = kBoss;
  ASSERT_TRUE(putTaskRaw(sdb_, done).isOk());
  const std::string doneText =
      "error: T-14 is already done (confirmed by boss@x.io): only the person reopens it";
  // The cases share one store and run in order. The sub-task becomes T-15 because T-14 is the
  // highest T key stored by then; adding a case that creates a task shifts that number. Both calls
  // that a done task still takes, subtask and link, appear next to the three moves it refuses.
  struct Case {
    const char* word;
    json args;
    std::string want;  // the whole answer, or its start when it ends with "…"
  } cases[] = {
      {"take", {}, "error: task is required (the key, e.g. T-12)"},
      {"take", {{"task", "  "}}, "error: task is required (the key, e.g. T-12)"},
      {"take", {{"task", "T-99"}}, "error: no task T-99 in this project's plan"},
      {"take", {{"task", "T-13"}}, "error: T-13 is assigned to Other@X.io, not to you"},
      {"take", {{"task", "P-4"}}, "P-4 is in progress.…"},
      {"take", {{"task", "#T-12"}}, "T-12 is in progress.…"},
      {"take", {{"task", "T-14"}}, doneText},
      {"progress", {{"task", "T-14"}, {"percent", 5}}, doneText},
      {"propose", {{"task", "T-14"}}, doneText},
      {"subtask", {{"task", "T-14"}, {"title", "later"}}, "Sub-task T-15 added under T-14."},
      {"link", {{"task", "T-14"}, {"kind", "branch"}, {"value", "feat/x"}}, "T-14: branch feat/x…"},
      {"jump", {{"task", "T-12"}}, "error: unknown planner move jump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.args.dump());
    const std::string ans = say(c.word, c.args);
    // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves the prefix:
    // "P-4 is in progress.…" compares the answer's start with "P-4 is in progress.". The size test
    // keeps the unsigned subtraction from wrapping on a short text.
    if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "…")
      EXPECT_EQ(ans.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << ans;
    else
      EXPECT_EQ(ans, c.want);
  }
  // The refused take of someone else's task has changed nothing in it.
  EXPECT_EQ(got("T-13").Status, "open");
  // Without a sessions database the call is refused as unregistered, although root_ itself is
  // registered.
  EXPECT_EQ(plannerAgentOpAt("take", R"({"task":"T-12"})", nullptr, root_, now_).message(),
            "not a registered project (pass root)");
}

TEST_F(AgentOps, ImportedTasksTakeOnlyProgress) {
  installTeam(true);
  Task j = team("T-3");
  // Any source outside the project's own counts as imported; setting it on an ordinary team task
  // is enough to switch the rules.
  j.Source = "jira";
  ASSERT_TRUE(putTaskRaw(sdb_, j).isOk());
  const std::string ro =
      "error: T-3 comes from jira: read-only for agents (its status and plan are moved there); "
      "task_progress still records your %";
  // One argument set serves all five words: title satisfies subtask, and kind with value satisfies
  // link. The refusal can then come only from the source, not from a missing argument.
  for (const char* word : {"take", "propose", "subtask", "update", "link"})
    EXPECT_EQ(say(word, {{"task", "T-3"}, {"title", "x"}, {"kind", "pr"}, {"value", "4"}}), ro)
        << word;
  // The report is stored as a percent, a note and an update row, but the status stays open. On a
  // task kept here the same report would move an open task to in_progress.
  EXPECT_EQ(say("progress", {{"task", "T-3"}, {"percent", 30}, {"note", "half"}}),
            "T-3 at 30% (0 file(s) recorded).");
  Task t = got("T-3");
  EXPECT_EQ(t.Status, "open");
  EXPECT_EQ(t.ProgressAgent, 30);
  EXPECT_EQ(t.ProgressNote, "half");
  ASSERT_EQ(t.Updates.size(), 1u);
  EXPECT_EQ(t.Updates[0].Pct, 30);
  // With the parent's source named, sub-tasks of imported tasks are refused.
  EXPECT_EQ(say("create", {{"title", "x"}, {"parent", "T-3"}}),
            "error: parent T-3 comes from jira: sub-tasks of imported tasks are made there");
}

// ---- Progress ---------------------------------------------------------------------

TEST_F(AgentOps, ProgressReports) {
  mine("P-1");
  // Out of range is refused here, not clamped as in propose, and a missing percent gets the same
  // text. Zero is valid and is tested next.
  for (json bad : {json{{"task", "P-1"}, {"percent", 101}}, json{{"task", "P-1"}, {"percent", -1}},
                   json{{"task", "P-1"}}})
    EXPECT_EQ(say("progress", bad), "error: percent is required, 0-100") << bad.dump();
  EXPECT_EQ(say("progress", {{"task", "P-1"}, {"percent", 0}}), "P-1 at 0% (0 file(s) recorded).");
  // Even a report of 0% starts an open task: it becomes in_progress and gets its start stamp.
  Task t = got("P-1");
  EXPECT_EQ(t.Status, "in_progress");
  EXPECT_EQ(t.StartedAt, now_);
  EXPECT_EQ(t.ProgressBy, "rex");
  // The zero must be present in the event's diff; it is not left out as an empty value.
  json d = diffOf(lastEvent());
  EXPECT_EQ(d["pct"], 0);
  EXPECT_EQ(lastEvent().Summary, "rex moved P-1 to 0%");

  // A note, then a report without one clears it.
  say("progress", {{"task", "P-1"}, {"percent", 20}, {"note", "parser"}});
  EXPECT_EQ(got("P-1").ProgressNote, "parser");
  say("progress", {{"task", "P-1"}, {"percent", 25}});
  EXPECT_EQ(got("P-1").ProgressNote, "");

  // replan needs a note: refused, nothing stored.
  EXPECT_EQ(say("progress", {{"task", "P-1"}, {"percent", 50}, {"health", "replan"}}),
            "error: health replan needs a note: what went wrong / what changed");
  // Still the 25 of the previous report: the note is checked before anything is stored.
  EXPECT_EQ(got("P-1").ProgressAgent, 25);
  // "red" is accepted as another word for replan: the event below carries the tag [replan: api
  // moved]. With a note the report succeeds, and the answer then asks the agent to renew its own
  // plan.
  EXPECT_EQ(
      say("progress", {{"task", "P-1"}, {"percent", 50}, {"health", "red"}, {"note", "api moved"}}),
      "P-1 at 50% (0 file(s) recorded). Change of plan recorded: update YOUR plan now with "
      "task_update {task, user_start, user_due, estimate}.");
  EXPECT_EQ(lastEvent().Summary, "rex moved P-1 to 50% [replan: api moved]");

  // proposed_done stays.
  mine("P-2", "proposed_done");
  say("progress", {{"task", "P-2"}, {"percent", 90}});
  EXPECT_EQ(got("P-2").Status, "proposed_done");
}

TEST_F(AgentOps, ProgressFilesKeepTheLastForty) {
  // 25 old files and 20 new ones make 45. The oldest five, old0 to old4, fall off to keep 40, so
  // old5.go comes first.
  Task t = mine("P-1");
  for (int i = 0; i < 25; ++i)
    t.ProgressFiles.push_back("old" + std::to_string(i) + ".go");
  ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  for (int i = 0; i < 20; ++i) {
    projects::Event ev;
    ev.Kind = "file";
    ev.Action = "edited";
    ev.ObjectID = "new" + std::to_string(i) + ".go";
    ev.Summary = "edited";
    // A progress report gathers its files from these timeline events; they are not an argument of
    // the call.
    projects::emitEventLocal(root_, ev);
  }
  // The answer counts the 20 files this report gathered, not the 40 then stored on the task. The
  // event's diff lists the same 20.
  EXPECT_EQ(say("progress", {{"task", "P-1"}, {"percent", 10}}),
            "P-1 at 10% (20 file(s) recorded).");
  Task after = got("P-1");
  ASSERT_EQ(after.ProgressFiles.size(), 40u);
  EXPECT_EQ(after.ProgressFiles.front(), "old5.go");
  EXPECT_EQ(diffOf(lastEvent())["files"].size(), 20u);
}

// ---- Take and propose ----------------------------------------------------------------

TEST_F(AgentOps, TakeAnswersAndMoves) {
  const std::string base =
      " is in progress. Report every step with task_progress (percent), propose it done with "
      "task_propose_done.";
  const std::string hint =
      " Your plan is not set: set it now with task_update {task, user_start, user_due, estimate}";
  // The hint appears while the agent's own plan is empty. The manager's dates are added to it if
  // at least one is set, with a missing start leaving "..2026-03-06". In the last case userStart
  // is filled, so the answer has no hint at all.
  struct Case {
    std::string start, due, userStart;
    std::string tail;
  } cases[] = {
      {"2026-03-02", "2026-03-06", "",
       hint + " (the manager's: 2026-03-02..2026-03-06, they stay the manager's)."},
      {"", "2026-03-06", "", hint + " (the manager's: ..2026-03-06, they stay the manager's)."},
      {"", "", "", hint + "."},
      {"2026-03-02", "", "2026-03-01", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Starting from proposed_done shows that a take also brings a proposed task back to
    // in_progress. Each case uses a new key, P-1 to P-4, so no plan carries over.
    Task t = mine("P-" + std::to_string(++n), "proposed_done");
    t.StartDate = c.start;
    t.DueDate = c.due;
    t.UserStart = c.userStart;
    t.TakenBy = "otter";
    t.StatusBy = "otter";
    ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
    EXPECT_EQ(say("take", {{"task", t.Key}}), t.Key + base + c.tail);
    Task after = got(t.Key);
    EXPECT_EQ(after.Status, "in_progress");
    EXPECT_EQ(after.TakenBy, "rex");
    EXPECT_EQ(after.StatusBy, "rex");
    EXPECT_EQ(after.StatusAt, now_);
  }
  // Already in progress by another agent: stamped again, the caller takes it.
  Task busy = mine("P-9", "in_progress");
  busy.TakenBy = busy.StatusBy = "otter";
  // An old stamp makes the renewal visible: the status itself does not change here, so only
  // StatusAt and the names can show that the take was recorded.
  busy.StatusAt = at(1);
  ASSERT_TRUE(putMyTaskRaw(sdb_, busy).isOk());
  say("take", {{"task", "P-9"}});
  EXPECT_EQ(got("P-9").StatusAt, now_);
  EXPECT_EQ(got("P-9").TakenBy, "rex");
  projects::Event ev = lastEvent();
  EXPECT_EQ(ev.Action, "taken");
  EXPECT_EQ(ev.Summary, "rex took P-9 Task P-9");
  EXPECT_EQ(ev.Session, "s-rex");
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(diffOf(ev), json::parse(R"({"task":"P-9","title":"Task P-9","sub":"activate"})"));
}

TEST_F(AgentOps, ProposeAsDone) {
  mine("P-1");
  // Here 150 is brought down to 100 instead of being refused. The task goes straight from open to
  // proposed_done, and its start stamp is set on the way.
  EXPECT_EQ(say("propose", {{"task", "P-1"}, {"percent", 150}}),
            "P-1 proposed as done: waiting for the person to confirm it (or send it back).");
  Task t = got("P-1");
  EXPECT_EQ(t.Status, "proposed_done");
  EXPECT_EQ(t.StartedAt, now_);
  EXPECT_EQ(t.ProgressAgent, 100);
  Task n = mine("P-2", "in_progress");
  n.ProgressNote = "kept";
  n.ProgressAgent = 30;
  ASSERT_TRUE(putMyTaskRaw(sdb_, n).isOk());
  // Without arguments the percent rises to 100 and the earlier note stays, unlike a progress
  // report, where a missing note clears the old one.
  say("propose", {{"task", "P-2"}});
  EXPECT_EQ(got("P-2").ProgressAgent, 100);
  EXPECT_EQ(got("P-2").ProgressNote, "kept");
  // A task already proposed can be proposed again; the given percent and note then replace the
  // stored ones, even when the percent is lower.
  say("propose", {{"task", "P-2"}, {"percent", 80}, {"note", "docs left"}});
  EXPECT_EQ(got("P-2").ProgressAgent, 80);
  EXPECT_EQ(got("P-2").ProgressNote, "docs left");
  EXPECT_EQ(lastEvent().Summary, "rex proposes P-2 Task P-2 as done");
}

// ---- Create ------------------------------------------------------------------------

TEST_F(AgentOps, CreatePersonal) {
  // This call and the next are refused without using up a key: the first task created afterwards
  // is still P-1.
  EXPECT_EQ(say("create", {{"title", "Cache"}, {"status", "done"}}),
            "error: only the person confirms a task as done: use task_propose_done");
  EXPECT_EQ(say("create", {}), "error: title is required");
  // The percent of 120 neither refuses the creation nor reaches ProgressAgent, which stays 0.
  // Creating with in_progress acts like a take as well: the agent is stamped as taker and the
  // start is set.
  EXPECT_EQ(say("create", {{"title", "Cache"},
                           {"status", "in_progress"},
                           {"percent", 120},
                           {"start_date", "2026-05-04"},
                           {"description", "line one\n  line   two"}}),
            "P-1 created (in your personal plan on this computer, status in_progress). Move it "
            "with task_take / task_progress / task_propose_done; edit it with task_update.");
  Task t = got("P-1");
  EXPECT_EQ(t.ID, "pt_" + formatBase36(unixNano(now_.time)));
  EXPECT_EQ(t.Source, "personal");
  EXPECT_EQ(t.Origin, "agent");
  EXPECT_EQ(t.OriginAgent, "rex");
  EXPECT_EQ(t.TakenBy, "rex");
  EXPECT_EQ(t.StatusBy, "rex");
  EXPECT_EQ(t.StartedAt, now_);
  EXPECT_EQ(t.ProgressAgent, 0);
  EXPECT_EQ(t.AssigneeEmail, kMe);
  EXPECT_EQ(t.ProjectID, "p1");
  EXPECT_EQ(t.UserStart, "");  // the manager date is not copied off a team
  EXPECT_EQ(t.Description, "line one line two");
  // A creation leaves a single row holding key and title, not one row for every field that was
  // filled.
  std::vector<TaskHistoryEntry> h = listTaskHistory(sdb_, t.ID);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Field, "created");
  EXPECT_EQ(h[0].New, "P-1 Cache");
  EXPECT_EQ(lastEvent().Summary, "rex created P-1 Cache (unplanned)");
  EXPECT_TRUE(published_.empty());

  // The same instant again: the id ends in the time plus one.
  say("create", {{"title", "Second"}});
  EXPECT_EQ(got("P-2").ID, "pt_" + formatBase36(unixNano(now_.time) + 1));
  // No start_date was given this time, so the agent's plan starts on the day of now_. The first
  // task had one, and its user_start was left empty.
  EXPECT_EQ(got("P-2").UserStart, "2024-05-02");
  // A personal parent.
  EXPECT_EQ(say("create", {{"title", "Sub"}, {"parent", "P-1"}}).substr(0, 13), "P-3 created (");
  // The link to the parent is stored as its id, although the call named it by key.
  EXPECT_EQ(got("P-3").ParentID, t.ID);
  EXPECT_EQ(lastEvent().Summary, "rex created P-3 Sub under P-1 (unplanned)");
  // A title over 300 bytes is cut, then refused.
  EXPECT_EQ(say("create", {{"title", std::string(301, 'a')}}),
            "error: title (300) or description (20000) too long");
}

TEST_F(AgentOps, CreateRefusedWhenNoIdIsFree) {
  const int64_t ns = unixNano(now_.time);
  // Takes the id of this instant and the 999 after it, ns + 0 to ns + 999, which is the first
  // choice and every replacement that is tried. One id fewer and the creation would succeed.
  for (int i = 0; i <= 999; ++i) {
    Task t = task("P-" + std::to_string(i + 100), "pt_" + formatBase36(ns + i));
    t.Source = "personal";
    t.AssigneeEmail = kMe;
    ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  }
  EXPECT_EQ(say("create", {{"title", "One more"}}),
            "error: could not allocate a task id \xE2\x80\x94 retry");
  // Still 1000 tasks, and the holder of the first id keeps its title: the failed creation neither
  // added a task nor overwrote one.
  EXPECT_EQ(listMyTasks(sdb_).size(), 1000u);
  EXPECT_EQ(getMyTask(sdb_, "pt_" + formatBase36(ns))->Title, "Task P-100");
}

TEST_F(AgentOps, CreateWithoutASignedInPersonIsRefused) {
  // The assignee is taken from the signed-in identity, so the refusal speaks of assignee_email
  // although the caller passed none.
  me_ = "";
  EXPECT_EQ(say("create", {{"title", "x"}}), "error: assignee_email must be an email address");
  EXPECT_TRUE(listMyTasks(sdb_).empty());
}

TEST_F(AgentOps, CreateOnATeam) {
  installTeam(true);
  // Another person's task still counts for the numbering, so the first creation gets T-2. The
  // personal keys have a count of their own, where P-1 is followed by P-2.
  team("T-1", "other@x.io");
  mine("P-1");
  EXPECT_EQ(say("create", {{"title", "Plain"}}),
            "T-2 created (assigned to you, marked unplanned; the manager sees it, status open). "
            "Move it with task_take / task_progress / task_propose_done; edit it with "
            "task_update.");
  Task t = got("T-2");
  EXPECT_EQ(t.ID.substr(0, 3), "tk_");
  EXPECT_EQ(t.ProjectID, "tp1");
  EXPECT_EQ(t.AssigneeEmail, kMe);
  EXPECT_EQ(t.UserStart, "2024-05-02");
  EXPECT_EQ(t.UserDue, "");
  EXPECT_EQ(t.UserPlanBy, "rex");
  // Checked before the later creations, which add to both lists: one creation gives one
  // publication and one shared event.
  EXPECT_EQ(published_, std::vector<std::string>{"task"});
  EXPECT_EQ(shared_, std::vector<std::string>{"created"});

  // On a team the dates given for the manager's plan are also copied to the agent's own plan.
  say("create", {{"title", "Dated"}, {"start_date", "2026-05-04"}, {"due_date", "2026-05-08"}});
  EXPECT_EQ(got("T-3").UserStart, "2026-05-04");
  EXPECT_EQ(got("T-3").UserDue, "2026-05-08");
  // The copy is decided per field: the explicit user_start wins, while user_due, not given, still
  // follows due_date.
  say("create", {{"title", "Mine"},
                 {"start_date", "2026-05-04"},
                 {"due_date", "2026-05-08"},
                 {"user_start", "2026-05-05"}});
  EXPECT_EQ(got("T-4").UserStart, "2026-05-05");
  EXPECT_EQ(got("T-4").UserDue, "2026-05-08");
  // A personal parent makes the task personal; another person's task is no parent.
  EXPECT_EQ(say("create", {{"title", "Sub"}, {"parent", "P-1"}}).substr(0, 6), "P-2 cr");
  EXPECT_EQ(got("P-2").Source, "personal");
  // The parent key is trimmed before the lookup. The refusal does not tell a missing task from one
  // assigned to somebody else.
  EXPECT_EQ(say("create", {{"title", "Sub"}, {"parent", " T-1 "}}),
            "error: parent T-1: no such task assigned to you");
}

TEST_F(AgentOps, SubtaskUnderATeamTask) {
  installTeam(true);
  team("T-1");
  EXPECT_EQ(say("subtask", {{"task", "T-1"}}), "error: title is required");
  // For a sub-task the note becomes the description, with its line break turned into a space, and
  // the title is trimmed.
  EXPECT_EQ(say("subtask", {{"task", "T-1"}, {"title", " Tests "}, {"note", "unit\nand e2e"}}),
            "Sub-task T-2 added under T-1.");
  Task s = got("T-2");
  EXPECT_EQ(s.ParentID, "tk_T-1");
  EXPECT_EQ(s.Source, "zorvane");
  EXPECT_EQ(s.Description, "unit and e2e");
  EXPECT_EQ(s.Origin, "agent");
  projects::Event ev = lastEvent();
  // The event is about the new sub-task, not the parent; the parent's key is found under "keys" in
  // the diff.
  EXPECT_EQ(ev.ObjectID, s.ID);
  EXPECT_EQ(ev.Summary, "rex added sub-task T-2 Tests under T-1");
  EXPECT_EQ(diffOf(ev)["keys"], json::array({"T-1"}));
}

// ---- Update ------------------------------------------------------------------------

TEST_F(AgentOps, UpdateRespectsTheManagersPlan) {
  installTeam(true);
  team("T-1");
  const std::string tail =
      ". With task_update you can set YOUR plan on it (user_start, user_due, estimate); move it "
      "with task_take, task_progress, task_subtask_add, task_propose_done";
  // user_start alone would be allowed. Mixed with fields of the manager's plan it is refused along
  // with them, which the empty UserStart below confirms.
  EXPECT_EQ(say("update", {{"task", "T-1"},
                           {"title", "x"},
                           {"due_date", "2026-05-08"},
                           {"user_start", "2026-05-01"}}),
            "error: T-1 is part of the manager's plan (assigned by boss@x.io): its title, due_date "
            "stay the manager's" +
                tail);
  EXPECT_EQ(got("T-1").UserStart, "");
  Task app = team("T-2");
  // AssignedBy is still the manager, so it is the creator that selects the other wording. Creation
  // by the same person in the app does not make the plan the agent's to change.
  app.CreatedBy = kMe;
  ASSERT_TRUE(putTaskRaw(sdb_, app).isOk());
  EXPECT_EQ(say("update", {{"task", "T-2"}, {"title", "x"}}),
            "error: T-2 was created in the app by me@x.io: its plan (title) is theirs" + tail);
  // The answer lists the changed fields in alphabetical order. user_plan_log is among them because
  // a change of the agent's plan also records a version of it.
  EXPECT_EQ(say("update", {{"task", "T-1"}, {"user_start", "2026-05-01"}, {"estimate", "2d"}}),
            "T-1 updated: estimate, user_plan_log, user_start.");
  EXPECT_EQ(got("T-1").UserStart, "2026-05-01");

  // An agent-made task: the manager's dates are the agent's too.
  say("create", {{"title", "Own"}});
  // Its plan has a first version (user_start today): a change needs a reason.
  now_.time += std::chrono::seconds(1);
  EXPECT_EQ(say("update", {{"task", "T-3"}, {"due_date", "2026-06-01"}}).substr(0, 52),
            "error: T-3: your plan already has a version (2024-05");
  // On an agent-made task the one due_date argument sets both due_date and user_due. That changes
  // the agent's plan, which is why the reason is needed.
  EXPECT_EQ(say("update", {{"task", "T-3"}, {"due_date", "2026-06-01"}, {"reason", "moved"}}),
            "T-3 updated: due_date, user_due, user_plan_log.");
  EXPECT_EQ(got("T-3").DueDate, "2026-06-01");
  EXPECT_EQ(got("T-3").UserDue, "2026-06-01");
  EXPECT_EQ(say("update", {{"task", "T-3"}, {"status", "done"}}),
            "error: only the person confirms a task as done: use task_propose_done");
  // update may propose a task as done by status word, and since T-3 was never started, that also
  // sets its start stamp.
  EXPECT_EQ(say("update", {{"task", "T-3"}, {"status", "review"}}), "T-3 updated: status.");
  EXPECT_EQ(got("T-3").Status, "proposed_done");
  EXPECT_EQ(got("T-3").StartedAt, now_);
}

TEST_F(AgentOps, UpdateMessagesVariationsLinksAndChecklist) {
  Task t = mine("P-1", "in_progress");
  t.ProgressAgent = 20;
  // Seeded so that clearing the list at the end of the test is a real change.
  t.Checklist = {{"a", false}};
  ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  // A message with a percent is recorded as progress: it adds an update row, and the event's
  // action is "progress" instead of a plain update.
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"message", "api done"}, {"pct", 40}}),
            "P-1 updated: progress_agent, updates.");
  EXPECT_EQ(got("P-1").ProgressAgent, 40);
  EXPECT_EQ(got("P-1").Updates.back().Note, "api done");
  projects::Event ev = lastEvent();
  EXPECT_EQ(ev.Action, "progress");
  EXPECT_EQ(ev.Summary, "rex moved P-1 to 40%: api done");

  EXPECT_EQ(say("update", {{"task", "P-1"}, {"pct", 140}}), "error: pct: 0-100");
  // Same range check, but the refusal names the argument that was actually used, percent instead
  // of pct.
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"variation", "sqlite"}, {"percent", 140}}),
            "error: percent: 0-100");
  t = got("P-1");
  // A variation given without a percent takes the stored one, so 60 has to appear in the answer,
  // in the variation and in the event. It adds no update row, which the size saved below checks.
  t.ProgressAgent = 60;
  ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  const size_t updates = t.Updates.size();
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"variation", "sqlite instead of lmdb"}}),
            "P-1: variation recorded (60%), shown with a flag on the task; the manager's plan is "
            "unchanged.");
  EXPECT_EQ(got("P-1").Updates.size(), updates);
  ASSERT_EQ(got("P-1").Variations.size(), 1u);
  EXPECT_EQ(got("P-1").Variations[0].Pct, 60);
  EXPECT_EQ(lastEvent().Summary, "rex variation on P-1 Task P-1: sqlite instead of lmdb (60%)");

  // An unknown argument is passed over without an error, and with nothing else to change the call
  // reports just that.
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"colour", "red"}}), "P-1: nothing changed.");
  // The inner braces hold two plain strings, so nlohmann::json builds a list from them and not an
  // object. The first link is well formed, yet it is not stored either: one bad entry refuses the
  // whole list.
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"links", {"branch:x", "nocolon"}}}),
            "error: link \"nocolon\": write kind:value, e.g. branch:feature/T-12, "
            "commit:3f2a9c1, pr:https://\xE2\x80\xA6");
  EXPECT_TRUE(got("P-1").Links.empty());
  // json::array() sends a real empty list, which clears the checklist. Plain {} would be a null,
  // and a null argument counts as absent.
  EXPECT_EQ(say("update", {{"task", "P-1"}, {"checklist", json::array()}}),
            "P-1 updated: checklist.");
  EXPECT_TRUE(got("P-1").Checklist.empty());
  EXPECT_EQ(lastEvent().Summary, "rex updated P-1 Task P-1: checklist");
}

// ---- Links -------------------------------------------------------------------------

TEST_F(AgentOps, Links) {
  // Starts as done, since a link is one of the two things a done task still takes.
  Task t = mine("P-1", "done");
  t.ConfirmedBy = kMe;
  ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  // The cases build on one another. Kind and commit hash are lowered, so "ABCDEF1234" and
  // "abcdef1234" are one link, and the shorter "abcdef1" matches it as a prefix. Removing a branch
  // that was never linked changes nothing, the second time too.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"kind", "PR"}, {"value", "42"}},
       "P-1: pr 42 linked (shown in the task's Code section and on its REAL lane)."},
      {{{"kind", "tag"}, {"value", "v1"}}, "error: kind \"tag\": branch, commit or pr"},
      {{{"kind", "commit"}, {"value", "ABCDEF1234"}},
       "P-1: commit abcdef1234 linked (shown in the task's Code section and on its REAL lane)."},
      {{{"kind", "commit"}, {"value", "abcdef1234"}}, "P-1: already so, nothing changed."},
      {{{"kind", "commit"}, {"value", "abcdef1"}}, "P-1: already so, nothing changed."},
      {{{"kind", "branch"}, {"value", "gone"}, {"remove", true}},
       "P-1: already so, nothing changed."},
      {{{"kind", "branch"}, {"value", "gone"}, {"remove", true}},
       "P-1: already so, nothing changed."},
      {{{"kind", "pr"}, {"value", "42"}, {"remove", true}}, "P-1: pr 42 unlinked."},
  };
  for (Case& c : cases) {
    c.args["task"] = "P-1";
    // Moves the clock a second for every case, so that the history rows carry different times.
    now_.time += std::chrono::seconds(1);
    EXPECT_EQ(say("link", c.args), c.want) << c.args.dump();
  }
  Task after = got("P-1");
  // Two links were added and one removed, yet two entries remain: an unlinked entry stays stored.
  // The history text below lists only the links still in force, so its new value holds the commit
  // alone.
  ASSERT_EQ(after.Links.size(), 2u);
  projects::Event ev = lastEvent();
  EXPECT_EQ(ev.Action, "linked");
  EXPECT_EQ(ev.Summary, "rex unlinked pr 42 to P-1 Task P-1");
  EXPECT_EQ(ev.Session, "");
  EXPECT_EQ(diffOf(ev)["reason"], "removed");
  std::vector<TaskHistoryEntry> h = listTaskHistory(sdb_, t.ID);
  // Three rows for eight calls: linking the pr, linking the commit and unlinking the pr. The
  // refused call and the four that changed nothing left none.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.back().Field, "links");
  EXPECT_EQ(h.back().Old, "pr:42, commit:abcdef1234");
  EXPECT_EQ(h.back().New, "commit:abcdef1234");
}

// ---- Acting names --------------------------------------------------------------------

TEST_F(AgentOps, BlankAgentActsAsAgent) {
  mine("P-1");
  // The blank name is passed on as it is, because op() fills in only a missing one. Stamps,
  // history rows and the summary then say "agent", while the event's own Agent and Session stay
  // empty, as no real agent is known.
  EXPECT_EQ(say("progress", {{"task", "P-1"}, {"percent", 10}, {"agent", "  "}}),
            "P-1 at 10% (0 file(s) recorded).");
  Task t = got("P-1");
  EXPECT_EQ(t.StatusBy, "agent");
  EXPECT_EQ(t.ProgressBy, "agent");
  for (const TaskHistoryEntry& h : listTaskHistory(sdb_, t.ID))
    EXPECT_EQ(h.Actor, "agent");
  projects::Event ev = lastEvent();
  EXPECT_EQ(ev.Agent, "");
  EXPECT_EQ(ev.Session, "");
  EXPECT_EQ(ev.Summary, "agent moved P-1 to 10%");
}

// The binding takes plannerLiveMu before tasksMu: entering it under tasksMu
// would deadlock, so it ends the process naming the place instead.
TEST(AgentMoveLockOrder, EnteredUnderTasksMuEndsTheProcess) {
  // In this style the child process runs the test binary anew up to the death statement, instead
  // of continuing from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PlannerStore store;
  const Task t = task("T-1");
  // The same call without the lock has to return first. This shows that the death below comes from
  // holding tasksMu and not from the empty store or the task.
  plannerLiveOnAgentMove(store, "Claude", t, "take", OffsetTime{});
  // The lock is taken inside the statement, which runs in the child process, so the test process
  // itself never holds tasksMu here.
  EXPECT_DEATH(
      {
        std::lock_guard lk(tasksMu());
        plannerLiveOnAgentMove(store, "Claude", t, "take", OffsetTime{});
      },
      "lock order: plannerLiveOnAgentMove entered with tasksMu held");
}

}  // namespace
}  // namespace zv::tasks
