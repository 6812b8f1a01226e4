/*
 * Drives the task routes and the replication calls from a table or a short script of requests,
 * then compares the answer with the stored task, its history rows, the timeline events and the
 * captured publications. The TeamTasks fixture swaps the team lookup, the caller's identity, the
 * publisher and the clock for lambdas that read its own fields, so a test steers the next request
 * by setting me_, now_ or shareAnswer_ first. TeamApply reuses that setup but hands received task
 * copies to applyRemoteTask and its siblings instead of going through HTTP. Steps of one test
 * share one store, so the order of table rows matters and later expectations build on earlier
 * writes.
 */
#include "tasks/taskroutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include <re2/re2.h>
#include <set>
#include "base/httprecorder.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/changes.h"
#include "tasks/mytasks.h"
#include "tasks/taskcode.h"
#include "tasks/teamtasks.h"
#include "tasks/testing/clock.h"
#include "tasks/testing/fixtures.h"
#include "vcs/gitagentroute.h"
#include "vcs/gitdir.h"
#include "vcs/testing/gitenv.h"
#include "web/projectrouter.h"

namespace zv::tasks {
namespace {

using nlohmann::json;
using testing::at;
using testing::kAdmin;
using testing::kAnn;
using testing::kBob;
using testing::kOwner;
using testing::task;

// An address missing from the member list in installTeam, so team routes answer it with 403 while
// the personal link route still serves it.
constexpr const char* kStranger = "zed@x.io";

struct Answer {
  int status = 0;
  json body;
};

// One captured call of publishTeamEvent. The team id is dropped; the payload is kept as plain json
// so that tests can index it by key.
struct Published {
  std::string kind;
  json payload;
};

// A team project "p1" (team "team1") with an owner, an admin and two members;
// the caller is whoever `as` names, the clock stands still at now_.
class TeamTasks : public testing::StoreFixture {
 protected:
  // Registers root_ as project "p1" and installs the replaceable services. The lambdas capture the
  // fixture and read its fields when they are called, so changing me_ or now_ later takes effect
  // without installing anything again.
  void SetUp() override {
    StoreFixture::SetUp();
    // The folder of the registry file may not exist yet in a fresh state directory;
    // create_directories also accepts one that is already there.
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    installTeam(true);
    projects::TimelineServices tl;
    tl.teamAuthorIdentity = [this] { return me_; };
    projects::setTimelineServices(tl);
    setTaskClock([this] { return now_; });
  }
  void TearDown() override {
    // Empties the registry, so that a later test does not find "p1" pointing at this test's
    // folder.
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
  }

  // With false, the two lookup functions stay unset, which the routes report as a project without
  // a team (409 not_team_project). The publisher is installed in both cases.
  void installTeam(bool withTeam) {
    projects::TeamServices ts;
    if (withTeam) {
      ts.teamProjectForRoot =
          [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
        // Just the fixture's root belongs to a team; another folder gets nullopt. The team id
        // "team1" and the folder's project id "tp1" differ on purpose of the checks: created tasks
        // must carry "tp1".
        if (r == root_) return projects::TeamProjectRef{"team1", "tp1"};
        return std::nullopt;
      };
      ts.teamByID = [](const std::string& id) -> std::optional<projects::TeamInfo> {
        if (id != "team1") return std::nullopt;
        projects::TeamInfo t;
        t.teamID = "team1";
        // A row holds user id, address, role and state. The user ids count too: RolesAndGroups has
        // an event authored by "u-ann" and expects it to be treated as Ann's.
        t.members = {{"u-own", kOwner, "owner", "active"},
                     {"u-adm", kAdmin, "admin", "active"},
                     {"u-ann", kAnn, "member", "active"},
                     {"u-bob", kBob, "member", "active"},
                     {"u-old", "old@x.io", "admin", "removed"}};
        return t;
      };
    }
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json& payload) {
      // Dumping and parsing turns the ordered json into the plain type the tests compare with. The
      // call is recorded even when shareAnswer_ says that nothing was shared.
      published_.push_back({kind, json::parse(payload.dump())});
      return shareAnswer_;
    };
    projects::setTeamServices(ts);
  }

  // Runs one request as the given person. The query goes into the URL alone, while `rest` is also
  // handed to routeTasks as the path below tasks/. me_ keeps its value afterwards, so a direct
  // call made later runs as the last person named here.
  Answer call(const std::string& as, const std::string& method, const std::string& rest,
              const std::string& body = "", const std::string& query = "") {
    me_ = as;
    web::Request r = web::Request::make(
        method, "/api/project/p1/tasks/" + rest + (query.empty() ? "" : "?" + query));
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body);
    web::TestResponse w;
    routeTasks(w, r, "p1", rest);
    Answer a;
    a.status = w.status();
    // Parses with exceptions off: an answer that is no JSON becomes a discarded value and fails
    // the comparisons instead of throwing out of the test.
    a.body = json::parse(w.body, nullptr, false);
    return a;
  }

  // Writes past the routes and so leaves no history row; the confirm test depends on that when it
  // reads row 0 as its first confirmation. A failed ASSERT here ends this helper, not the calling
  // test.
  void put(const Task& t) { ASSERT_TRUE(putTaskRaw(sdb_, t).isOk()); }
  // A missing task is a non-fatal failure and yields an empty Task, so the caller can go on
  // comparing without dereferencing nothing.
  Task stored(const std::string& id) {
    std::optional<Task> t = getTask(sdb_, id);
    EXPECT_TRUE(t) << id;
    return t.value_or(Task{});
  }
  // The list comes newest first: front() is the latest event, back() the oldest. History rows from
  // listTaskHistory run the other way.
  std::vector<projects::Event> events(const std::string& kind = "task") {
    projects::EventFilter f;
    f.Kind = kind;
    return projects::listEvents(sdb_, f);
  }

  // T-1: the manager's task for Ann (two checklist items); T-2: Ann's own;
  // T-3: imported from an outside tracker, for Ann.
  void seed() {
    Task t1 = task("T-1", "tk_1");
    t1.CreatedBy = kOwner;
    t1.AssigneeEmail = kAnn;
    t1.Checklist = {{"a", false}, {"b", false}};
    // The 7200 seconds are a +02:00 offset, which the stale check needs to write the same instant
    // in two different ways.
    t1.UpdatedAt = at(0, 7200);
    put(t1);
    Task t2 = task("T-2", "tk_2");
    t2.CreatedBy = kAnn;
    t2.AssigneeEmail = kAnn;
    put(t2);
    Task t3 = task("T-3", "tk_3");
    // The outside source is what makes a status change and a deletion answer 409, while
    // planned_pct stays writable.
    t3.Source = "jira";
    t3.CreatedBy = kOwner;
    t3.AssigneeEmail = kAnn;
    put(t3);
  }

  std::string me_;
  // Stands still until a test moves it, so that stamps can be compared for equality. Later steps
  // set larger values to tell their own stamp from an earlier one.
  OffsetTime now_ = at(1000);
  std::vector<Published> published_;
  // The fields are shared, queued, reason and message, in that order. The default is a successful
  // share; a test overwrites it to see a refusal passed on.
  projects::TeamShareResult shareAnswer_{true, false, "", ""};
};

TEST_F(TeamTasks, WhoMayChangeWhat) {
  seed();
  const std::string assigneeOnly =
      "as the assignee you can change the status, the estimate and tick the checklist; the rest "
      "is set by the manager";
  // The checklist rows show what counts as ticking: tk_1 has two items, so a body with one item is
  // a change of the list and is refused, while two items with other texts pass as ticks.
  struct Case {
    std::string as, id, body;
    int status;
    // A trailing * makes the rest a prefix, because the decoder's own text follows it; a lone *
    // accepts whatever text comes.
    std::string message;  // the refusal's message or error text ("" for a success)
  } cases[] = {
      {kOwner, "tk_1", R"({"title":"New title"})", 200, ""},
      {kAdmin, "tk_2", R"({"description":"by the admin"})", 200, ""},
      {kAnn, "tk_1", R"({"title":"x"})", 403, assigneeOnly},
      {kAnn, "tk_1", R"({"planned_pct":40})", 403, assigneeOnly},
      {kAnn, "tk_1", R"({"delivers":["doc"]})", 403, assigneeOnly},
      {kAnn, "tk_1", R"({"key":"T-77"})", 403, assigneeOnly},
      {kAnn, "tk_1", R"({"checklist":[{"text":"a","done":true}]})", 403,
       "the checklist items are set by the manager; you can tick them (or add a sub-task)"},
      {kAnn, "tk_1", R"({"checklist":[{"text":"zz","done":true},{"text":"yy"}]})", 200, ""},
      {kAnn, "tk_1", R"({"estimate":"2d","user_start":"2024-05-03"})", 200, ""},
      {kAnn, "tk_2", R"({"assignee_email":"bob@x.io"})", 403,
       "your own tasks stay assigned to you; the manager assigns to others"},
      {kAnn, "tk_2", R"({"assignee_email":" ANN@x.io ","title":"Mine"})", 200, ""},
      {kBob, "tk_1", R"({"status":"done"})", 403,
       "only the manager or the assignee can change this task"},
      {kStranger, "tk_1", R"({"status":"done"})", 403, "not a member of this project's team"},
      {kOwner, "tk_1", R"({"status":" Sent_Back "})", 400,
       "to send a task back use /send-back with a reason"},
      {kOwner, "tk_3", R"({"planned_pct":40})", 200, ""},
      {kOwner, "tk_3", R"({"status":"done"})", 409,
       "this task comes from jira: title, assignee, dates and status are edited there (one "
       "source of truth); here you set the planned and actual %"},
      {kOwner, "nope", R"({"title":"x"})", 404, "task not found"},
      {kOwner, "tk_1", R"({"title":)", 400, "invalid JSON body: *"},
      {kOwner, "tk_1", R"({"planned_pct":"40"})", 400, "invalid JSON body: *"},
      {kOwner, "tk_1", R"(["x"])", 400, "invalid JSON body: *"},
      {kOwner, "tk_1", std::string(kTaskBodyLimit + 1, ' '), 400, "invalid JSON body: *"},
      {kOwner, "tk_1", R"({"status":"bogus-status","start_date":"2024-13-45"})", 400, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as + " " + c.id + " " + c.body.substr(0, 80));
    // Read anew for each row, since earlier accepted rows have changed the tasks. "nope" has no
    // task, hence the empty default.
    const Task before = getTask(sdb_, c.id).value_or(Task{});
    Answer a = call(c.as, "PATCH", c.id, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(a.body.value("ok", false), true);
      continue;
    }
    // A refusal by rule keeps its text in "message" and a code in "error"; other failures have the
    // text itself in "error". Looking at "message" first covers both forms.
    std::string got =
        a.body.contains("message") ? a.body.value("message", "") : a.body.value("error", "");
    if (hasSuffix(c.message, "*")) {
      EXPECT_TRUE(hasPrefix(got, c.message.substr(0, c.message.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
    // A 403 with a message must also carry the two fixed codes a client can test for. A 403 that
    // has just an error text would skip this check.
    if (c.status == 403 && a.body.contains("message")) {
      EXPECT_EQ(a.body["error"], "forbidden");
      EXPECT_EQ(a.body["code"], "manager_admin_only");
    }
    // The encoded task is compared as a whole, so a refused request that altered a single stamp
    // would show up. "nope" is left out because stored() would report it as missing.
    if (c.id != "nope") {
      EXPECT_EQ(encodeTask(stored(c.id)), encodeTask(before)) << "refused, yet changed";
    }
  }
  // The assignee ticked the items; the texts stay the manager's.
  Task t1 = stored("tk_1");
  // The accepted body was "zz" done and "yy". The ticks go by position, so "zz" ticks the first
  // item, and both sent texts are dropped in favour of the stored "a" and "b".
  ASSERT_EQ(t1.Checklist.size(), 2u);
  EXPECT_EQ(t1.Checklist[0].Text, "a");
  EXPECT_TRUE(t1.Checklist[0].Done);
  EXPECT_EQ(t1.Checklist[1].Text, "b");
  // The imported task kept the planned percent from its own row, although the status change in the
  // row after it was refused.
  EXPECT_EQ(stored("tk_3").PlannedPct, 40);
  EXPECT_EQ(stored("tk_2").Title, "Mine");
}

// The check must compare moments and not strings: the same moment in UTC passes, and a difference
// of one nanosecond is stale.
TEST_F(TeamTasks, StaleCheckComparesInstants) {
  seed();
  // Kept as the state to go back to; the first three cases put it into the store again before they
  // run.
  const Task t = stored("tk_1");
  const std::string seen = formatOffsetTime(t.UpdatedAt);  // "+02:00"
  OffsetTime utc = t.UpdatedAt;
  // `time` holds the instant and `offset` just how it is written, so clearing the offset gives
  // different text for the same moment.
  utc.offset = 0;
  OffsetTime off = t.UpdatedAt;
  // The smallest step of the clock; it is caught only if both the text form and the comparison
  // keep full nanoseconds.
  off.time += std::chrono::nanoseconds(1);
  // The row with year 0001 is the zero time, which counts as no updated_at given, so the write
  // goes through without a stale check.
  struct Case {
    std::string updatedAt;
    int status;
  } cases[] = {{formatOffsetTime(off), 409},
               {"0001-01-01T00:00:00Z", 200},
               {formatOffsetTime(utc), 200},
               {seen, 409}};  // by then the task has changed
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updatedAt);
    // Comparing addresses works because the loop binds c by reference to the array element.
    // Without the reset, the second and third case would meet the stamp of an earlier write.
    if (&c != &cases[3]) put(t);  // the last case follows a change
    // The counter gives each case a new title (v0, v1, ...), so a passing request is a real change
    // and not an unchanged one.
    std::string body =
        json{{"title", "v" + std::to_string(n++)}, {"updated_at", c.updatedAt}}.dump();
    Answer a = call(kOwner, "PUT", "tk_1", body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 409) {
      EXPECT_EQ(a.body["error"], "stale");
      EXPECT_EQ(a.body["message"], "this task changed since you opened it — reload and try again");
      // A stale answer brings the current task along, so the client can show it without a second
      // request.
      EXPECT_EQ(a.body["task"]["id"], "tk_1");
      EXPECT_EQ(a.body["task"]["title"], stored("tk_1").Title);
    }
  }
  // The copied updated_at of the last answer passes.
  Answer last = call(kOwner, "GET", "tk_1");
  // The stamp goes back exactly as the GET answer wrote it, which proves that the text form loses
  // nothing a client would need to return.
  Answer a = call(kOwner, "PATCH", "tk_1",
                  json{{"title", "fresh"}, {"updated_at", last.body["task"]["updated_at"]}}.dump());
  EXPECT_EQ(a.status, 200) << a.body.dump();
}

// One long script on the seeded tasks: an edit held back, a body without effect, closing,
// reopening, an own plan, a key clash and a failed share. The clock moves ahead where a step's
// stamp is checked.
TEST_F(TeamTasks, UpdateActionsHistoryAndPublication) {
  seed();
  // The owner moves Ann's due date: a plan to send, kept local.
  Answer a = call(kOwner, "PATCH", "tk_1", R"({"due_date":"2024-06-01"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The manager's edit of a member's task waits for sending. The publication keys must be absent
  // and not false, since false would mean that sharing was tried.
  EXPECT_EQ(a.body["pending_send"], true);
  EXPECT_FALSE(a.body.contains("shared"));
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(events().front().Action, "plan_edited");
  EXPECT_EQ(events().front().Summary, "T-1 Task T-1 → ann@x.io: plan changed (to send): due_date");
  EXPECT_TRUE(stored("tk_1").PendingSend);

  // A body that repeats the stored values changes nothing.
  const size_t rows = listTaskHistory(sdb_, "tk_2").size();
  // The three fields are sent but equal the stored ones, so the answer says unchanged and the
  // history keeps its length.
  a = call(kAnn, "PATCH", "tk_2", R"({"title":"Task T-2","status":"open","key":"T-2"})");
  EXPECT_EQ(a.body["unchanged"], true);
  EXPECT_EQ(listTaskHistory(sdb_, "tk_2").size(), rows);

  // Ann closes her own task: confirmed by her, "closed", published.
  now_ = at(2000);
  // Ann made this task and is its assignee, so closing it also confirms it in her name; no
  // manager's step is needed.
  a = call(kAnn, "PATCH", "tk_2", R"({"status":"done"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["shared"], true);
  EXPECT_EQ(a.body["changed"][0], "status");
  Task t2 = stored("tk_2");
  EXPECT_TRUE(t2.Confirmed);
  EXPECT_EQ(t2.ConfirmedBy, kAnn);
  // The write took its stamp from the replaced clock; at(1000) here would mean an earlier reading
  // was reused.
  EXPECT_EQ(t2.UpdatedAt, at(2000));
  EXPECT_EQ(events().front().Action, "closed");
  EXPECT_EQ(events().front().Summary, "T-2 Task T-2 → ann@x.io: status open → done");
  ASSERT_FALSE(published_.empty());
  EXPECT_EQ(published_.back().kind, "task");
  EXPECT_EQ(published_.back().payload["status"], "done");
  // History runs oldest first, so back() is the row just written.
  std::vector<TaskHistoryEntry> h = listTaskHistory(sdb_, "tk_2");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().Actor, kAnn);

  // Reopening.
  now_ = at(3000);
  // Leaving "done" gets its own action and wording; without that it would read as a status change
  // like the one from open to done.
  a = call(kAnn, "PATCH", "tk_2", R"({"status":"in_progress"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(events().front().Action, "reopened");
  EXPECT_EQ(events().front().Summary, "T-2 Task T-2 → ann@x.io: reopened (in_progress)");

  // Ann's own plan only.
  a = call(kAnn, "PATCH", "tk_1", R"({"estimate":"3h"})");
  // tk_1 is the manager's task, so an estimate from its assignee is logged as her own plan and not
  // as an edit of the manager's plan.
  EXPECT_EQ(events().front().Action, "user_plan");

  // A key another task has.
  a = call(kOwner, "PATCH", "tk_1", R"({"key":"T-2"})");
  // The clash is answered with the text in "error" and no rule code, since it concerns the key and
  // not the person's rights.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "a task with key T-2 already exists in this project");

  // A reason for not sharing passes through.
  shareAnswer_ = {false, true, "link_down", "the team link is down"};
  // The write itself succeeds though sharing does not; the four publication fields reach the
  // answer unchanged, so the client can explain the delay.
  a = call(kAnn, "PATCH", "tk_2", R"({"title":"queued"})");
  EXPECT_EQ(a.body["shared"], false);
  EXPECT_EQ(a.body["queued"], true);
  EXPECT_EQ(a.body["queued_reason"], "link_down");
  EXPECT_EQ(a.body["queued_message"], "the team link is down");
}

// On creation, a member's wish to assign somebody else is overridden silently, whereas an update
// with such an assignee is refused with 403.
TEST_F(TeamTasks, Create) {
  seed();
  // A member creates for somebody else: the task is theirs, open, not pending.
  Answer a = call(kAnn, "POST", "",
                  R"({"title":" Login ","assignee_email":"bob@x.io","status":"in_progress"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["assignee_email"], kAnn);
  // The requested in_progress is ignored here: the new task starts as open.
  EXPECT_EQ(a.body["task"]["status"], "open");
  // The next free number after the seeded T-1, T-2 and T-3.
  EXPECT_EQ(a.body["task"]["key"], "T-4");
  EXPECT_EQ(a.body["task"]["title"], "Login");
  EXPECT_EQ(a.body["task"]["assigned_by"], kAnn);
  EXPECT_EQ(a.body["task"]["project_id"], "tp1");
  EXPECT_FALSE(a.body["task"].contains("pending_send"));
  EXPECT_EQ(a.body["shared"], true);
  EXPECT_EQ(events().front().Action, "created");
  EXPECT_EQ(events().front().Summary, "T-4 Login → ann@x.io");

  // The owner creates without an assignee: pending, nobody assigned it, local.
  published_.clear();
  // The parent is named by key and no assignee is given, so both the id lookup and the inheritance
  // from the parent are exercised.
  a = call(kOwner, "POST", "", R"({"title":"Plan","due_date":"2024-07-01","parent_id":"T-1"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["pending_send"], true);
  // Taking the assignee from the parent is no act of assigning, so assigned_by stays out of the
  // answer.
  EXPECT_FALSE(a.body["task"].contains("assigned_by"));
  EXPECT_EQ(a.body["task"]["parent_id"], "tk_1");     // the key became the id
  EXPECT_EQ(a.body["task"]["assignee_email"], kAnn);  // taken from the parent
  EXPECT_FALSE(a.body.contains("shared"));
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(events().front().Summary, "T-5 Plan → ann@x.io (due 2024-07-01)");

  // "t-2" clashes with T-2, so keys are compared without regard to case. Bob naming Ann's T-1 as
  // parent gets the same text as an unknown key, so the answer does not tell him that the task
  // exists.
  struct Refusal {
    std::string as, body;
    int status;
    std::string error;
  } refusals[] = {
      {kOwner, R"({"title":"x","key":"t-2"})", 409,
       "a task with key t-2 already exists in this project"},
      {kOwner, R"({"title":"x","source":"jira"})", 400,
       "tasks created here have source=zorvane; imported tasks come from a connector"},
      {kBob, R"({"title":"x","parent_id":"T-1"})", 400, "parent_id: no such task assigned to you"},
      {kOwner, R"({"title":"x","parent_id":"T-99"})", 400,
       "parent_id: no such task assigned to you"},
      {kOwner, R"({"title":"x","depends_on":["T-99"]})", 400, "*"},
      {kStranger, R"({"title":"x"})", 403, "not a member of this project's team"},
  };
  // Counted after the two creations above; a refused request must leave this number as it is.
  const size_t count = listTasks(sdb_).size();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    Answer x = call(r.as, "POST", "", r.body);
    EXPECT_EQ(x.status, r.status) << x.body.dump();
    std::string got =
        x.body.contains("message") ? x.body.value("message", "") : x.body.value("error", "");
    if (r.error != "*") {
      EXPECT_EQ(got, r.error);
    }
  }
  EXPECT_EQ(listTasks(sdb_).size(), count);
}

// Ids are made from the clock, which stands still here. The second task must move on to another
// id, or it would overwrite the first.
TEST_F(TeamTasks, CreatesInOneClockReadingKeepEveryTask) {
  Answer a = call(kAnn, "POST", "", R"({"title":"one"})");
  Answer b = call(kAnn, "POST", "", R"({"title":"two"})");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(a.body["task"]["id"], b.body["task"]["id"]);
  EXPECT_EQ(listTasks(sdb_).size(), 2u);

  // Every id up to 999 nanoseconds on is taken: refused, nothing stored.
  now_ = at(50000);
  // Takes the ids for offsets 0 to 999 ns, a thousand in total, built with the same timeID call
  // and prefix, so that the route finds no free one in its range.
  for (int i = 0; i <= 999; ++i) {
    OffsetTime t = now_;
    t.time += std::chrono::nanoseconds(i);
    // The keys differ from task to task, which leaves the id as the one thing that can collide.
    Task x = task("X-" + std::to_string(i), timeID("tk_", t));
    put(x);
  }
  const size_t count = listTasks(sdb_).size();
  Answer c = call(kAnn, "POST", "", R"({"title":"three"})");
  // Failing is the right end here: storing under a taken id would replace somebody's task.
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body["error"], "task id collision");
  EXPECT_EQ(listTasks(sdb_).size(), count);
}

// Shares one store between listing, opening, confirming and deleting; the deletions come last
// because the earlier parts still need the tasks.
TEST_F(TeamTasks, ListGetDeleteConfirm) {
  seed();
  Task t4 = task("T-4", "tk_4");
  // Bob's task carries a description and a link, to show what the gantt view hides from other
  // members.
  t4.AssigneeEmail = kBob;
  t4.Description = "secret plan";
  t4.Status = "done";
  t4.Links = {{"branch", "feature/x", "", at(), kBob, "", false}};
  put(t4);
  // Collects the keys in answer order, so comparing them checks the sorting as well as the filter.
  auto keys = [](const Answer& a) {
    std::vector<std::string> k;
    for (const json& t : a.body["tasks"])
      k.push_back(t["key"]);
    return k;
  };
  using V = std::vector<std::string>;
  // A member's view=all is still narrowed to their own tasks; view=gantt opens everyone's. The
  // status filter ignores case but keeps blanks ("DONE" finds T-4, "done%20" finds nothing), while
  // the assignee filter trims as well.
  struct ListCase {
    std::string as, query;
    V keys;
  } lists[] = {
      {kOwner, "", {"T-1", "T-2", "T-3", "T-4"}},
      {kOwner, "view=mine", {}},
      {kAnn, "", {"T-1", "T-2", "T-3"}},
      {kAnn, "view=all", {"T-1", "T-2", "T-3"}},
      {kAnn, "view=gantt", {"T-1", "T-2", "T-3", "T-4"}},
      {kOwner, "status=DONE", {"T-4"}},
      {kOwner, "status=done%20", {}},
      {kOwner, "assignee=%20BOB@x.io%20", {"T-4"}},
      {kBob, "view=gantt&status=open", {"T-1", "T-2", "T-3"}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.as + " " + c.query);
    Answer a = call(c.as, "GET", "", "", c.query);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(keys(a), c.keys);
    EXPECT_EQ(a.body["count"], c.keys.size());
    // For the rows without a match this demands an empty array, where null would break a client
    // that loops over it.
    EXPECT_TRUE(a.body["tasks"].is_array());
    EXPECT_EQ(a.body["me"], c.as);
    EXPECT_EQ(a.body["source"], "zorvane");
  }
  Answer g = call(kAnn, "GET", "", "", "view=gantt");
  // Index 3 is T-4, Bob's task seen by Ann: the row is there for the chart, but its description
  // and links are removed.
  const json& other = g.body["tasks"][3];
  EXPECT_FALSE(other.contains("description"));
  EXPECT_FALSE(other.contains("links"));
  EXPECT_EQ(g.body["can_edit"], false);
  EXPECT_EQ(g.body["role"], "member");
  // The same row as Bob sees it, which shows that the removal depends on the viewer and not on the
  // view.
  EXPECT_TRUE(call(kBob, "GET", "", "", "view=gantt").body["tasks"][3].contains("description"));

  // A reference may be an id or a key in either case. Another member's task gives 403, an unknown
  // one 404; "send" has no GET route of its own and falls through to the lookup.
  struct GetCase {
    std::string as, ref;
    int status;
  } gets[] = {{kAnn, "T-1", 200},   {kAnn, "tk_1", 200},   {kAnn, "t-4", 403},
              {kOwner, "t-4", 200}, {kOwner, "send", 404}, {kOwner, "T-9", 404}};
  for (const GetCase& c : gets) {
    Answer a = call(c.as, "GET", c.ref);
    EXPECT_EQ(a.status, c.status) << c.ref << a.body.dump();
    if (c.status == 200) {
      EXPECT_TRUE(a.body["history"].is_array());
    }
  }

  // Confirm: proposed from the checklist, from done, the given percent.
  Task t1 = stored("tk_1");
  // Three of four items done make the proposed percent 75, which differs from anything stored so
  // far.
  t1.Checklist = {{"a", true}, {"b", true}, {"c", true}, {"d", false}};
  put(t1);
  // `stored` is the percent expected after the row, so refused rows repeat the value before them.
  // An empty body takes the proposal, 75 from the checklist. A "pct" that is no number falls back
  // to the proposal too, which is 100 for a done task. A given 0 is a real value and replaces the
  // 75.
  struct ConfirmCase {
    std::string as, ref, body;
    int status;
    int64_t stored;
  } confirms[] = {
      {kOwner, "T-1", "", 200, 75},
      {kOwner, "tk_4", R"({"pct":"x"})", 200, 100},
      {kOwner, "T-1", R"({"pct":-1})", 400, 75},
      {kOwner, "T-1", R"({"pct":101})", 400, 75},
      {kOwner, "T-1", R"({"pct":0})", 200, 0},
      {kAnn, "T-1", R"({"pct":50})", 403, 0},
      {kOwner, "T-9", "", 404, 0},
  };
  for (const ConfirmCase& c : confirms) {
    SCOPED_TRACE(c.ref + " " + c.body);
    Answer a = call(c.as, "POST", c.ref + "/confirm", c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status == 400) {
      EXPECT_EQ(a.body["error"], "pct must be 0-100");
    }
    // T-9 does not exist, so there is nothing to read back.
    if (c.ref != "T-9") {
      EXPECT_EQ(stored(c.ref == "T-1" ? "tk_1" : "tk_4").ActualPct, c.stored);
    }
  }
  std::vector<TaskHistoryEntry> h = listTaskHistory(sdb_, "tk_1");
  ASSERT_GE(h.size(), 2u);
  // Row 0 is the first confirmation. Its old value is a dash and not 0, which keeps "not confirmed
  // yet" apart from a confirmed zero.
  EXPECT_EQ(h[0].Field, "actual_pct");
  EXPECT_EQ(h[0].Old, "—");
  EXPECT_EQ(h[0].New, "75");
  // back() is the oldest manager event, the 75 percent one; the later confirmations stand before
  // it.
  EXPECT_EQ(events("manager").back().Summary,
            "T-1 Task T-1: actual 75% confirmed (planned 0%, proposed 75%)");

  // Delete: owners and admins, by id, not imported tasks.
  published_.clear();
  // Ann made tk_2 and is its assignee, and still may not delete it.
  EXPECT_EQ(call(kAnn, "DELETE", "tk_2").status, 403);
  // Deletion takes the id alone. The key that opens this task with GET is not found here, so a
  // mistyped key cannot remove a task.
  EXPECT_EQ(call(kOwner, "DELETE", "T-2").body["error"], "task not found");
  Answer d = call(kOwner, "DELETE", "tk_3");
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.body["error"], "external_readonly");
  EXPECT_EQ(d.body["message"],
            "this task comes from jira: close or delete it there, the next sync follows");
  EXPECT_TRUE(getTask(sdb_, "tk_3"));
  // Taken before the deletion, because afterwards this text exists just in the history row and in
  // the event.
  const std::string snapshot = encodeTask(stored("tk_2"));
  d = call(kAdmin, "DELETE", "tk_2");
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.body["deleted"], "tk_2");
  EXPECT_EQ(d.body["shared"], true);
  EXPECT_FALSE(getTask(sdb_, "tk_2"));
  // The history outlives the task: its last row holds the full encoded task as the old value.
  h = listTaskHistory(sdb_, "tk_2");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().Field, "deleted");
  EXPECT_EQ(h.back().Old, snapshot);
  // Exactly one, counted from the clear above: the refused deletions must not have told the team
  // anything.
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].kind, "task_delete");
  EXPECT_EQ(published_[0].payload["id"], "tk_2");
  EXPECT_EQ(published_[0].payload["key"], "T-2");
  EXPECT_EQ(published_[0].payload["by"], kAdmin);
  EXPECT_EQ(events().front().Action, "deleted");
  EXPECT_EQ(events().front().DiffJSON, snapshot);
}

// Nothing is seeded, so tk_1 does not exist either. That exposes the order of checks: send-back
// asks for a reason (400) before it looks for the task, and an empty DELETE refuses a member (403)
// before it finds that no id was given (404).
TEST_F(TeamTasks, RouteTable) {
  struct Case {
    std::string as, method, rest;
    int status;
    std::string error;
  } cases[] = {
      {kOwner, "GET", "send", 404, "task not found"},
      {kAnn, "POST", "send", 403, "The Manager is for the team owner and admins."},
      {kOwner, "POST", "nope/confirm-done", 404, "task not found"},
      {kOwner, "POST", "tk_1/send-back", 400, "a reason is required to send a task back"},
      {kOwner, "POST", "nope/progress", 404, "task not found"},
      {kOwner, "GET", "live", 501, "not implemented yet: GET tasks/live"},
      {kOwner, "POST", "tk_1/proposal", 404, "no such task"},
      {kOwner, "PUT", "", 404, "task not found"},
      {kOwner, "PATCH", "/", 404, "task not found"},
      {kAnn, "DELETE", "", 403, "The Manager is for the team owner and admins."},
      {kOwner, "DELETE", "", 404, "task not found"},
      {kOwner, "GET", "a/b/c", 404, "unknown tasks endpoint"},
      {kOwner, "GET", "tk_1/link", 404, "unknown tasks endpoint"},
      {kOwner, "HEAD", "", 404, "unknown tasks endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest);
    // The body is a valid empty object throughout, so no row can fail on decoding instead of on
    // its route.
    Answer a = call(c.as, c.method, c.rest, "{}");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.contains("message") ? a.body["message"] : a.body["error"], c.error);
  }
}

TEST_F(TeamTasks, ContextRefusals) {
  // Replaces the services from SetUp: the project is still registered, but its folder no longer
  // leads to a team.
  installTeam(false);
  Answer a = call(kOwner, "GET", "");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "not_team_project");
  EXPECT_EQ(a.body["message"],
            "The Manager works on team projects: this project does not belong to a team.");
  me_ = kOwner;
  // Built by hand because call() uses "p1" as its project. An unknown project must be refused
  // before its team is looked at.
  web::Request r = web::Request::make("GET", "/api/project/nope/tasks");
  web::TestResponse w;
  routeTasks(w, r, "nope", "");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(json::parse(w.body)["error"], "project not found");
}

// ---- Replication -----------------------------------------------------------------

class TeamApply : public TeamTasks {
 protected:
  // The manager's task for Ann, every clock at 10.
  Task managerTask() {
    Task t = task("T-1", "tk_1");
    t.CreatedBy = kOwner;
    t.AssigneeEmail = kAnn;
    t.Title = "Old";
    // One stamp per group of fields, equal at the start: PlanAt covers the title and the assignee,
    // StatusAt the status. A received group wins with a later stamp, so edits use 20 to win and 5
    // to lose.
    t.PlanAt = t.StatusAt = t.UpdatedAt = at(10);
    return t;
  }
  // Gives the field names of the history rows in stored order with repeats kept, so an unexpected
  // second row is noticed.
  std::vector<std::string> fields(const std::string& id) {
    std::vector<std::string> f;
    for (const TaskHistoryEntry& h : listTaskHistory(sdb_, id))
      f.push_back(h.Field);
    return f;
  }
};

TEST_F(TeamApply, RolesAndGroups) {
  using V = std::vector<std::string>;
  // One received event against one local copy. The received task starts as a copy of the local one
  // after `local` has run, so `edit` states just what the sender changed.
  struct Case {
    std::string name;
    // With false the task is unknown here, and the event has to create it or be dropped.
    bool seedLocal;
    std::function<void(Task&)> local;  // change of the seeded copy
    std::function<void(Task&)> edit;   // the received copy, from the local one
    std::string author;
    bool authed;
    // A null check means that the task must not exist afterwards.
    std::function<void(const Task&)> check;
    V rows;
    // True where the event is ignored with a log line. Dropping a single group the sender may not
    // change leaves no such line.
    bool logged = false;
  } cases[] = {
      {"stranger",
       true,
       nullptr,
       [](Task& r) {
         // Bob is a member, but neither an admin nor the assignee. The later stamp does not help
         // him, because the right to change is judged before the age.
         r.Title = "x";
         r.PlanAt = at(20);
       },
       kBob,
       true,
       [](const Task& t) { EXPECT_EQ(t.Title, "Old"); },
       {},
       true},
      {"unauthenticated admin",
       true,
       nullptr,
       [](Task& r) {
         // The owner's address is worth nothing when the event was not authenticated.
         r.Title = "x";
         r.PlanAt = at(20);
       },
       kOwner,
       false,
       [](const Task& t) { EXPECT_EQ(t.Title, "Old"); },
       {},
       true},
      {"assignee of the manager's task",
       true,
       nullptr,
       [](Task& r) {
         // Both groups are newer, but the plan belongs to the manager: the status is taken, the
         // title stays, and the refusal of one group does not cost the other.
         r.Status = "in_progress";
         r.StatusAt = at(20);
         r.Title = "mine now";
         r.PlanAt = at(20);
       },
       kAnn,
       true,
       [](const Task& t) {
         EXPECT_EQ(t.Status, "in_progress");
         EXPECT_EQ(t.Title, "Old");
       },
       {"status"}},
      {"assignee by user id, own task",
       true,
       [](Task& l) { l.CreatedBy = kAnn; },
       [](Task& r) {
         // The sender is named by user id, which has to be matched to Ann's address through the
         // member list; having created the task, she may change its plan.
         r.Title = "renamed";
         r.PlanAt = at(20);
       },
       "u-ann",
       true,
       [](const Task& t) { EXPECT_EQ(t.Title, "renamed"); },
       {"title"}},
      {"admin with an older plan",
       true,
       nullptr,
       [](Task& r) {
         // Groups are compared separately: the plan stamp 5 is older than 10, so the title stays
         // and leaves a "superseded" row, while the status stamp 20 is newer and is applied.
         r.Title = "late";
         r.PlanAt = at(5);
         r.Status = "in_progress";
         r.StatusAt = at(20);
       },
       kAdmin,
       true,
       [](const Task& t) {
         EXPECT_EQ(t.Title, "Old");
         EXPECT_EQ(t.Status, "in_progress");
       },
       {"superseded", "status"}},
      {"admin confirms an actual percent",
       true,
       nullptr,
       [](Task& r) {
         r.ActualPct = 90;
         r.ActualAt = r.ActualStamp = at(20);
       },
       kAdmin,
       true,
       [](const Task& t) { EXPECT_EQ(t.ActualPct, 90); },
       {"actual_pct"}},
      {"assignee cannot confirm",
       true,
       nullptr,
       [](Task& r) {
         // A confirmation by the assignee is dropped without a history row, although its stamp is
         // newer.
         r.ActualPct = 90;
         r.ActualAt = r.ActualStamp = at(20);
       },
       kAnn,
       true,
       [](const Task& t) { EXPECT_EQ(t.ActualPct, 0); },
       {}},
      {"assignee clears a confirmed percent",
       true,
       [](Task& l) {
         l.ActualPct = 60;
         l.ActualAt = l.ActualStamp = at(10);
       },
       [](Task& r) {
         // Taking a confirmation back is open to the assignee. ActualAt is empty then, so
         // ActualStamp has to carry the time that orders this change after the one at 10.
         r.ActualPct = 0;
         r.ActualAt = {};
         r.ActualStamp = at(20);
       },
       kAnn,
       true,
       [](const Task& t) { EXPECT_EQ(t.ActualPct, 0); },
       {"actual_pct"}},
      {"nothing new",
       true,
       nullptr,
       [](Task&) {},
       kAdmin,
       true,
       [](const Task& t) { EXPECT_EQ(t.Title, "Old"); },
       {}},
      {"pending stays local",
       true,
       [](Task& l) { l.PendingSend = true; },
       [](Task& r) {
         // The received status is applied without touching the local pending mark.
         r.Status = "in_progress";
         r.StatusAt = at(20);
       },
       kAdmin,
       true,
       [](const Task& t) { EXPECT_TRUE(t.PendingSend); },
       {"status"}},
      {"new from an admin",
       false,
       nullptr,
       [](Task& r) {
         // The mark describes the machine that holds it, so on a newly received task it is cleared
         // even if the sender's copy had it set.
         r.PendingSend = true;
         r.Title = "Fresh";
       },
       kAdmin,
       true,
       [](const Task& t) {
         EXPECT_FALSE(t.PendingSend);
         EXPECT_EQ(t.Title, "Fresh");
       },
       {"created"}},
      {"new from the assignee of the manager's task",
       false,
       nullptr,
       [](Task&) {},
       kAnn,
       true,
       nullptr,
       {}},
      {"new from the assignee who made it",
       false,
       nullptr,
       [](Task& r) { r.CreatedBy = kAnn; },
       kAnn,
       true,
       [](const Task& t) { EXPECT_EQ(t.CreatedBy, kAnn); },
       {"created"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id per case (tk_c0, tk_c1, ...) keeps the cases apart in the one store, history rows
    // included.
    const std::string id = "tk_c" + std::to_string(n++);
    Task local = managerTask();
    local.ID = id;
    // Has to run before the copy below, or the received task would also differ in what `local`
    // changed.
    if (c.local) c.local(local);
    Task received = local;
    c.edit(received);
    if (c.seedLocal) put(local);
    std::vector<std::string> log;
    // Catches log lines for this one call; the previous sink is kept to be put back.
    LogSink old = setLogSink([&](std::string_view l) { log.emplace_back(l); });
    Status st = applyRemoteTask(sdb_, "team1", c.author, c.authed, received);
    // Put back before an ASSERT can leave the test: the lambda refers to `log`, which ends with
    // this pass of the loop.
    setLogSink(old);
    // Ignoring an event is a success. An error is left for calls that cannot be carried out, like
    // the two after the loop.
    ASSERT_TRUE(st.isOk()) << st.message();
    std::optional<Task> got = getTask(sdb_, id);
    if (c.check) {
      ASSERT_TRUE(got);
      c.check(*got);
    } else {
      EXPECT_FALSE(got);
    }
    V rows = fields(id), want = c.rows;
    // Both sides are sorted because the test fixes which rows are written, not their order.
    std::sort(rows.begin(), rows.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want);
    EXPECT_EQ(!log.empty(), c.logged);
    if (c.logged) {
      EXPECT_NE(log[0].find("task " + id + " from \"" + c.author +
                            "\" ignored — only an owner/admin or the assignee may change a task"),
                std::string::npos)
          << log[0];
    }
    if (c.name == "new from an admin") EXPECT_EQ(listTaskHistory(sdb_, id).back().New, "T-1 Fresh");
  }
  EXPECT_EQ(applyRemoteTask(nullptr, "team1", kAdmin, true, managerTask()).message(),
            "no project store");
  Task noID = managerTask();
  // An id made of blanks counts as missing; stored as it is, it would become a task that nobody
  // can address.
  noID.ID = "  ";
  EXPECT_EQ(applyRemoteTask(sdb_, "team1", kAdmin, true, noID).message(), "remote task has no id");
}

TEST_F(TeamApply, AssigneeSpeaksOnlyForThemselves) {
  Task local = managerTask();
  put(local);
  // A person named as author who is not the sealer: the sealer is recorded.
  Task r = local;
  r.Status = "in_progress";
  r.StatusAt = r.UpdatedAt = at(20);
  // The event claims the owner as its author while Ann sent it. Believing the field would let a
  // member sign a change with another person's name.
  r.UpdatedBy = kOwner;
  ASSERT_TRUE(applyRemoteTask(sdb_, "team1", kAnn, true, r).isOk());
  EXPECT_EQ(listTaskHistory(sdb_, "tk_1").back().Actor, kAnn);
  EXPECT_EQ(stored("tk_1").UpdatedBy, kAnn);
  // An agent label is kept as sent.
  r.Status = "review";
  // Needs a stamp above the 20 just stored, or the status would not be taken and no new history
  // row would appear.
  r.StatusAt = at(30);
  // "otter" is no team member's address, so it passes as an agent's label and is kept as the
  // actor.
  r.UpdatedBy = "otter";
  ASSERT_TRUE(applyRemoteTask(sdb_, "team1", kAnn, true, r).isOk());
  EXPECT_EQ(listTaskHistory(sdb_, "tk_1").back().Actor, "otter");
}

TEST_F(TeamApply, AssigneeCannotHandTheirTaskToSomebodyElse) {
  Task local = managerTask();
  local.CreatedBy = kAnn;
  put(local);
  Task r = local;
  // The assignee belongs to the plan group together with the title, so refusing the hand-over also
  // refuses the new title in the same event.
  r.AssigneeEmail = kBob;
  r.Title = "for bob";
  r.PlanAt = at(20);
  ASSERT_TRUE(applyRemoteTask(sdb_, "team1", kAnn, true, r).isOk());
  EXPECT_EQ(stored("tk_1").AssigneeEmail, kAnn);
  EXPECT_EQ(stored("tk_1").Title, "Old");  // the whole plan group is refused
  EXPECT_EQ(listTaskHistory(sdb_, "tk_1").back().Field, "superseded");
  // The sender's copy holds r; a later admin change reaches both the same.
  Task admin = stored("tk_1");
  admin.Title = "settled";
  // Later than the stored plan at 10 and the sender's refused one at 20, so the same change wins
  // on both machines.
  admin.PlanAt = at(40);
  ASSERT_TRUE(applyRemoteTask(sdb_, "team1", kAdmin, true, admin).isOk());
  EXPECT_EQ(stored("tk_1").Title, "settled");
  // Replays the admin's change on the sender's side, where r is still held. Equal results mean
  // that the two copies meet again after the refusal.
  Task merged = mergeTaskGroups(true, true, r, admin);
  EXPECT_EQ(merged.Title, stored("tk_1").Title);
  EXPECT_EQ(merged.AssigneeEmail, stored("tk_1").AssigneeEmail);
}

TEST_F(TeamApply, Deletions) {
  put(managerTask());
  // Holds id, key, time and the person who deleted. The time is checked below against the history
  // row.
  TaskDeletePayload p{"tk_1", "T-1", at(50), kAnn};
  ASSERT_TRUE(applyRemoteTaskDelete(sdb_, "team1", kAnn, true, p).isOk());
  EXPECT_TRUE(getTask(sdb_, "tk_1"));
  // An owner's deletion without authentication is ignored, and still reported as handled.
  ASSERT_TRUE(applyRemoteTaskDelete(sdb_, "team1", kOwner, false, p).isOk());
  EXPECT_TRUE(getTask(sdb_, "tk_1"));
  const std::string snapshot = encodeTask(stored("tk_1"));
  p.by = kOwner;
  // Goes through the dispatcher this time, so the encoding and decoding of the payload are covered
  // as well.
  ASSERT_TRUE(applyTeamEventPayload(sdb_, "team1", "task_delete", kOwner, true,
                                    encodeJSON(taskDeletePayloadToJson(p)))
                  .isOk());
  EXPECT_FALSE(getTask(sdb_, "tk_1"));
  TaskHistoryEntry h = listTaskHistory(sdb_, "tk_1").back();
  EXPECT_EQ(h.Field, "deleted");
  EXPECT_EQ(h.Old, snapshot);
  EXPECT_EQ(h.Actor, kOwner);
  // The row carries the time from the payload and not this machine's clock, which stands at 1000.
  EXPECT_EQ(h.TS, at(50));
  // A later task event from an admin makes it again.
  ASSERT_TRUE(
      applyTeamEventPayload(sdb_, "team1", "task", kAdmin, true, encodeTask(managerTask())).isOk());
  // The clocks of the task sent again are at 10, before the deletion at 50, and it still comes
  // back: a deletion does not block the id.
  EXPECT_TRUE(getTask(sdb_, "tk_1"));
  // Unlike a refused change, a payload that cannot be decoded is an error for the caller.
  EXPECT_FALSE(applyTeamEventPayload(sdb_, "team1", "task", kAdmin, true, "{").isOk());
}

TEST(TaskTeamForm, AgentDetailsStayHome) {
  Task t = task("T-1");
  t.ProgressNote = "parser";
  t.TakenBy = "otter";
  t.OriginAgent = "otter";
  t.StatusBy = "otter";
  // The first update comes from an agent, the second from a person; what happens to each depends
  // on its By.
  t.Updates = {{"u1", at(), "otter", 40, "ok", "agent note", ""},
               {"u2", at(), "ann@x.io", 50, "ok", "mine", ""}};
  // A By made of digits is not taken for an agent's label, so the second variation has to survive.
  t.Variations = {{"v1", at(), "otter", "n", 0}, {"v2", at(), "12345", "n", 0}};
  t.Links = {{"commit", "abcdef1", "", at(), "otter", "session", false},
             {"branch", "b", "", at(), "ann@x.io", "", false}};
  Task s = taskForTeam(t, false);
  EXPECT_TRUE(s.ProgressNote.empty());
  EXPECT_TRUE(s.TakenBy.empty());
  // The name is replaced by a general word, so the team still sees that no person set the status.
  EXPECT_EQ(s.StatusBy, "agent");
  EXPECT_EQ(s.Updates[0].By, "agent");
  EXPECT_TRUE(s.Updates[0].Note.empty());
  // The person's note passes untouched; the agent's entry stays in the list but loses its name and
  // its text.
  EXPECT_EQ(s.Updates[1].Note, "mine");
  ASSERT_EQ(s.Variations.size(), 1u);
  EXPECT_EQ(s.Variations[0].By, "12345");
  ASSERT_EQ(s.Links.size(), 1u);
  EXPECT_EQ(s.Links[0].Kind, "branch");
  // With the second argument true the task must come back unchanged, down to its encoding.
  EXPECT_EQ(encodeTask(taskForTeam(t, true)), encodeTask(t));
}

// ---- Links and the commit binding --------------------------------------------------

TEST_F(TeamTasks, LinkRoute) {
  seed();
  // The rows build on each other. Adding the same branch twice and removing one that was not
  // linked change nothing. The long commit hash begins with the linked abc1234 and so counts as
  // the same commit.
  struct Case {
    std::string as, ref, body;
    int status;
    bool unchanged = false;
    std::string error;
  } cases[] = {
      {kAnn, "T-2", R"({"kind":"branch","value":"feature/t-2"})", 200},
      {kAnn, "T-2", R"({"kind":"branch","value":"feature/t-2"})", 200, true},
      {kAnn, "T-2", R"({"kind":"branch","value":"never","remove":true})", 200, true},
      {kAnn, "T-2", R"({"kind":"commit","value":"abc1234"})", 200},
      {kAnn, "T-2", R"({"kind":"commit","value":"abc1234ffffffffffffffffffffffffffffffff0"})", 200,
       true},
      {kBob, "T-2", R"({"kind":"branch","value":"x"})", 403, false,
       "only the assignee or the manager can link code to this task"},
      {kAnn, "T-9", R"({"kind":"branch","value":"x"})", 404, false, "task not found"},
      {kAnn, "T-2", R"({"kind":"commit","value":"zz"})", 400, false, "*"},
      {kAnn, "T-2", R"({"kind":)", 400, false, "invalid JSON body: *"},
      {kAnn, "T-2", R"({"remove":"yes"})", 400, false, "invalid JSON body: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t rows = listTaskHistory(sdb_, "tk_2").size();
    Answer a = call(c.as, "POST", c.ref + "/link", c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (c.status != 200) {
      std::string got =
          a.body.contains("message") ? a.body.value("message", "") : a.body.value("error", "");
      if (hasSuffix(c.error, "*")) {
        EXPECT_TRUE(hasPrefix(got, c.error.substr(0, c.error.size() - 1))) << got;
      } else {
        EXPECT_EQ(got, c.error);
      }
      continue;
    }
    EXPECT_EQ(a.body.value("unchanged", false), c.unchanged);
    // One history row for a real change and none for a repeated one.
    EXPECT_EQ(listTaskHistory(sdb_, "tk_2").size(), rows + (c.unchanged ? 0 : 1));
  }
  EXPECT_EQ(stored("tk_2").Links.size(), 2u);
  // The short form that came first is kept; the longer spelling sent afterwards does not replace
  // it.
  EXPECT_EQ(stored("tk_2").Links[1].Value, "abc1234");

  // A removal: "unlinked", the row's new text lacks the link.
  now_ = at(2000);
  Answer a =
      call(kAnn, "POST", "tk_2/link", R"({"kind":"branch","value":"feature/t-2","remove":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(events().front().Summary.find("unlinked branch feature/t-2"), std::string::npos);
  TaskHistoryEntry h = listTaskHistory(sdb_, "tk_2").back();
  // The row lists the full set of links as kind:value before and after, so a removal shows as one
  // entry less.
  EXPECT_EQ(h.Old, "branch:feature/t-2, commit:abc1234");
  EXPECT_EQ(h.New, "commit:abc1234");

  // A pending task's link stays local.
  Task t1 = stored("tk_1");
  // Set directly, because the case needs a task still waiting to be sent whose link must not reach
  // the team ahead of it.
  t1.PendingSend = true;
  put(t1);
  published_.clear();
  a = call(kOwner, "POST", "tk_1/link", R"({"kind":"branch","value":"b1"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.body.contains("shared"));
  EXPECT_TRUE(published_.empty());

  // Personal tasks: no team check, nothing published.
  Task p = task("P-1", "pt_1");
  p.Source = "personal";
  ASSERT_TRUE(putMyTaskRaw(sdb_, p).isOk());
  // Set by hand since call() goes through the team route. Someone outside the team can still link
  // code to a personal task.
  me_ = kStranger;
  web::Request r = web::Request::make("POST", "/api/project/p1/mytasks/P-1/link");
  r.setBody(R"({"kind":"branch","value":"mine"})");
  web::TestResponse w;
  // The last argument selects the personal tasks, which live apart from the team's and are read
  // back with getMyTask.
  apiTaskLink(w, r, "p1", "P-1", true);
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(getMyTask(sdb_, "pt_1")->Links.size(), 1u);
  EXPECT_TRUE(published_.empty());
}

TEST_F(TeamTasks, CommitBinding) {
  me_ = kAnn;
  // TakenBy is spelled "Otter" while the commits come from " otter ", so names have to match after
  // trimming and without regard to case.
  auto inProgress = [&](const std::string& key, const std::string& assignee) {
    Task t = task(key, "tk_" + key);
    t.Status = "in_progress";
    t.TakenBy = "Otter";
    t.AssigneeEmail = assignee;
    put(t);
  };
  const std::string hash = "ABCDEF1234567890abcdef1234567890abcdef12";
  inProgress("T-1", kAnn);
  inProgress("T-2", kBob);  // somebody else's: no candidate
  plannerLinkAgentCommit(root_, " otter ", hash, "Fix the login");
  Task t = stored("tk_T-1");
  ASSERT_EQ(t.Links.size(), 1u);
  // The hash came in mixed case; storing it in lower case lets later comparisons be plain text
  // ones.
  EXPECT_EQ(t.Links[0].Value, asciiLower(hash));
  EXPECT_EQ(t.Links[0].Auto, "session");
  EXPECT_EQ(t.Links[0].By, "otter");
  // Three fields tell who did it: the link and the history row name the agent, UpdatedBy names the
  // person whose machine it is.
  EXPECT_EQ(t.UpdatedBy, kAnn);
  EXPECT_EQ(listTaskHistory(sdb_, "tk_T-1").back().Actor, "otter");
  EXPECT_EQ(events().front().Summary, "otter linked commit abcdef1 to T-1 Task T-1");
  ASSERT_FALSE(published_.empty());
  // Indexing a missing key of a non-const json yields null, so this holds whether the links are
  // left out or sent as null.
  EXPECT_TRUE(published_.back().payload["links"].is_null());  // session links stay home
  // The same commit again changes nothing.
  const size_t rows = listTaskHistory(sdb_, "tk_T-1").size();
  // Seven characters in the original upper case still mean the commit already linked, so no second
  // link or row appears.
  plannerLinkAgentCommit(root_, "otter", hash.substr(0, 7), "again");
  EXPECT_EQ(listTaskHistory(sdb_, "tk_T-1").size(), rows);
  // Two candidates: nothing.
  inProgress("T-3", kAnn);
  // With T-1 and T-3 both in progress for the agent, a choice would be a guess, so neither gets
  // the commit.
  plannerLinkAgentCommit(root_, "otter", "1111111222", "two tasks");
  EXPECT_EQ(stored("tk_T-1").Links.size(), 1u);
  EXPECT_TRUE(stored("tk_T-3").Links.empty());
  // Empty agent or hash: nothing.
  ASSERT_TRUE(deleteTaskRaw(sdb_, "tk_T-3").isOk());
  plannerLinkAgentCommit(root_, " ", "2222222", "x");
  plannerLinkAgentCommit(root_, "otter", " ", "x");
  EXPECT_EQ(stored("tk_T-1").Links.size(), 1u);
  // A folder whose database is not open: nothing (and nothing opened).
  plannerLinkAgentCommit(env_.makeRoot("closed"), "otter", "3333333", "x");
  EXPECT_EQ(stored("tk_T-1").Links.size(), 1u);
}

TEST_F(TeamTasks, AgentCommitLinksItsTask) {
  ASSERT_TRUE(vcs::testing::initRepo(root_, "base.txt"));
  // Registers the binding that passes a commit on to plannerLinkAgentCommit; CommitBinding calls
  // that function itself and needs no registration.
  ASSERT_TRUE(installTaskRoutes().isOk());
  me_ = kAnn;
  Task t = task("T-1", "tk_1");
  t.Status = "in_progress";
  t.TakenBy = "otter";
  t.AssigneeEmail = kAnn;
  put(t);
  vcs::testing::writeFile(root_ + "/a.txt", "a\n");
  web::Request r = web::Request::make("POST", "/api/project/p1/git-commit");
  r.remoteAddr = "127.0.0.1:5000";
  r.setBody(R"({"message":"T-1: add a\n\nbody","paths":["a.txt"],"agent":"otter"})");
  web::TestResponse w;
  vcs::apiGitCommit(w, r, web::ProjectRouteArgs{"p1", "git-commit", ""});
  ASSERT_EQ(w.status(), 200) << w.body;
  // git ends its output with a line break, which is trimmed before the comparison.
  const std::string head = vcs::testing::git(root_, {"rev-parse", "HEAD"}).out;
  Task got = stored("tk_1");
  ASSERT_EQ(got.Links.size(), 1u) << w.body;
  EXPECT_EQ(got.Links[0].Value, std::string(trimSpace(head)));
  // Just the first line of the message becomes the link's title; the body after the blank line is
  // left out.
  EXPECT_EQ(got.Links[0].Title, "T-1: add a");
}

// ---- The code view ------------------------------------------------------------------

TEST_F(TeamTasks, CodeView) {
  namespace g = vcs::testing;
  ASSERT_TRUE(g::initRepo(root_, "base.txt"));
  // One of these should show up for T-12: the first holds the key as a whole word in lower case.
  // T-123 goes on with a digit, ABT-12 has letters in front, and removed/T-12 matches but is
  // marked below as removed by hand.
  for (const char* b : {"feature/t-12-login", "T-123", "ABT-12", "removed/T-12"})
    ASSERT_TRUE(g::git(root_, {"branch", b}).ok());
  // Commit times are laid out from the system clock and not from now_, which stands still at a
  // fixed instant.
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Commits one new file at the given time and returns the full hash, without git's trailing line
  // break.
  auto commit = [&](const std::string& file, int64_t when, const std::string& msg) {
    g::writeFile(root_ + "/" + file, file + "\n");
    EXPECT_TRUE(g::git(root_, {"add", "-A"}).ok());
    EXPECT_TRUE(g::gitAt(root_, when, {"commit", "-m", msg}).ok());
    return std::string(trimSpace(g::git(root_, {"rev-parse", "HEAD"}).out));
  };
  commit("old.txt", nowSec - 200 * 86400, "T-12 too old");  // beyond 180 days
  const std::string linked = commit("u.txt", nowSec - 10800, "unrelated");
  const std::string byKey = commit("x.txt", nowSec - 7200, "T-12 wire the login");
  // Made before the last two commits, so origin/main stays behind the local branch and those
  // commits are found locally alone.
  ASSERT_TRUE(g::addBareOrigin(root_, env_.tmp().sub("origin.git")));
  ASSERT_TRUE(g::git(root_, {"fetch", "origin"}).ok());
  // Creates the symbolic origin/HEAD on purpose: the branch list has to leave it out, as it is
  // just another name for origin/main.
  g::git(root_, {"remote", "set-head", "origin", "main"});
  const std::vector<std::string> names = plannerGitBranches(root_);
  EXPECT_EQ(std::count(names.begin(), names.end(), "origin/main"), 1);
  for (const std::string& n : names)
    EXPECT_FALSE(hasSuffix(n, "HEAD")) << n;
  commit("w.txt", nowSec - 3600, "T-12 recent work");
  commit("v.txt", nowSec - 1800, "mention t-12 fix");

  Task t = task("T-12", "tk_12");
  t.AssigneeEmail = kAnn;
  // The link has a short hash and a title of its own; the view is expected to answer with git's
  // full hash, subject and time. The last value of a link marks it as removed, which hides the
  // matching branch.
  t.Links = {{"commit", linked.substr(0, 7), "my title", at(), kAnn, "", false},
             {"branch", "removed/T-12", "", at(), kAnn, "", true}};
  put(t);
  Task other = task("T-5", "tk_5");
  other.AssigneeEmail = kBob;
  other.Links = {{"branch", "bob/x", "", at(), kBob, "", false}};
  put(other);
  put(task("T-6", "tk_6"));  // nothing found
  // The two pull requests cover both places of the key: the title in the first, the branch name in
  // the second. The second has no URL, so its object id has to stand in as the value.
  projects::Event pr1;
  pr1.Kind = "pr";
  pr1.Action = "opened";
  pr1.ObjectID = "pr-1";
  pr1.Summary = "x";
  pr1.DiffJSON = R"({"title":"T-12: login","html_url":"https://host/pr/1"})";
  projects::emitEventLocal(root_, pr1);
  projects::Event pr2 = pr1;
  // A copy of the first event; with the id cleared it does not share one with the original.
  pr2.ID.clear();
  pr2.ObjectID = "pr-2";
  pr2.DiffJSON = R"({"title":"other","head":"feature/T-12"})";
  projects::emitEventLocal(root_, pr2);

  Answer a = call(kOwner, "GET", "code");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json& code = a.body["code"];
  // A task without any findings is left out of the object instead of appearing with empty lists.
  EXPECT_FALSE(code.contains("tk_6"));
  ASSERT_TRUE(code.contains("tk_12")) << code.dump();
  const json& v = code["tk_12"];
  EXPECT_EQ(v["branches"], json::array({"feature/t-12-login"}));
  std::vector<std::string> subjects;
  for (const json& c : v["commits"])
    subjects.push_back(c.value("subject", ""));
  // Oldest first: the linked commit (git's time), the key commit, the recent ones.
  EXPECT_EQ(subjects, (std::vector<std::string>{"unrelated", "T-12 wire the login",
                                                "T-12 recent work", "mention t-12 fix"}));
  EXPECT_EQ(v["commits"][0]["hash"], linked);
  EXPECT_EQ(v["commits"][0]["ts"], nowSec - 10800);
  // A link made by hand has no "auto" mark; the mark tells how a commit was found without one.
  EXPECT_FALSE(v["commits"][0].contains("auto"));
  EXPECT_EQ(v["commits"][1]["hash"], byKey);
  EXPECT_EQ(v["commits"][1]["auto"], "key");
  ASSERT_EQ(v["prs"].size(), 2u);
  std::set<std::string> prValues;
  for (const json& p : v["prs"]) {
    prValues.insert(p["value"]);
    EXPECT_EQ(p["auto"], "hub");
  }
  EXPECT_EQ(prValues, (std::set<std::string>{"https://host/pr/1", "pr-2"}));
  // This branch does not exist in the repository. A linked branch is listed because somebody
  // linked it, not because git knows it.
  EXPECT_EQ(code["tk_5"]["branches"], json::array({"bob/x"}));

  // A member sees the code of their own tasks only.
  Answer mine = call(kAnn, "GET", "code");
  EXPECT_TRUE(mine.body["code"].contains("tk_12"));
  EXPECT_FALSE(mine.body["code"].contains("tk_5"));

  // Linked and also found by subject: once, with the link's mark.
  Task t2 = stored("tk_12");
  // The same commit now comes from two sources, this link and its subject "T-12 wire the login".
  t2.Links.push_back({"commit", byKey, "", at(), kAnn, "session", false});
  put(t2);
  a = call(kOwner, "GET", "code");
  int seen = 0;
  for (const json& c : a.body["code"]["tk_12"]["commits"])
    if (c["hash"] == byKey) {
      ++seen;
      // The link's mark wins over "key", so a recorded link is not shown as a mere match of the
      // subject.
      EXPECT_EQ(c["auto"], "session");
    }
  EXPECT_EQ(seen, 1);
}

TEST_F(TeamTasks, CodeViewWithoutGitAndWithAGitFolder) {
  Task t = task("T-1", "tk_1");
  t.Links = {{"commit", "abcdef1", "linked title", at(), kAnn, "", false},
             {"branch", "feature/T-1", "", at(), kAnn, "", false}};
  put(t);
  Answer a = call(kOwner, "GET", "code");
  ASSERT_EQ(a.status, 200);
  const json& v = a.body["code"]["tk_1"];
  EXPECT_EQ(v["branches"], json::array({"feature/T-1"}));
  // Without a repository the view falls back on what the link itself holds: its title, and its
  // time in seconds.
  EXPECT_EQ(v["commits"][0]["subject"], "linked title");
  EXPECT_EQ(v["commits"][0]["ts"],
            std::chrono::duration_cast<std::chrono::seconds>(at().time.time_since_epoch()).count());
  // No tasks: an empty object.
  ASSERT_TRUE(deleteTaskRaw(sdb_, "tk_1").isOk());
  a = call(kOwner, "GET", "code");
  // Must be an empty object and not null, since clients look tasks up in it by id.
  EXPECT_TRUE(a.body["code"].is_object());
  EXPECT_TRUE(a.body["code"].empty());
  // The repository in a folder below the root (the git_dir setting).
  namespace g = vcs::testing;
  ASSERT_TRUE(g::initRepo(root_ + "/repo", "base.txt"));
  ASSERT_TRUE(g::git(root_ + "/repo", {"branch", "T-1-below"}).ok());
  // Asked for the root directly, there is nothing to list; the branch is reached through the
  // setting written next.
  EXPECT_TRUE(plannerGitBranches(root_).empty());  // the root itself has no git
  g::writeFile(settingsPath(root_), json{{"git_dir", "repo"}}.dump());
  // Drops what is remembered for this root, because the earlier request was answered before the
  // setting existed.
  vcs::gitDirForget(root_);
  // The task comes back without links, so the branch found below can only stem from the
  // repository.
  put(task("T-1", "tk_1"));
  a = call(kOwner, "GET", "code");
  EXPECT_EQ(a.body["code"]["tk_1"]["branches"], json::array({"T-1-below"})) << a.body.dump();
}

TEST(TaskKeyPattern, WholeWordAnyCase) {
  struct Case {
    std::string text;
    bool match;
  } cases[] = {{"feature/t-12-login", true}, {"T-123", false}, {"ABT-12", false}, {"T-12", true},
               {"fix(T-12): x", true},       {"T-1.2", false}};
  // The key must stand alone as a word: a further digit or letters in front spoil it, while a
  // slash, a hyphen or brackets around it do not.
  RE2 re(taskKeyWordRe("T-12"));
  for (const Case& c : cases)
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.match) << c.text;
  // The plus sign has to be escaped. Read as a pattern, A+1 would match "aa1", which the last line
  // rules out.
  RE2 meta(taskKeyWordRe("A+1"));
  EXPECT_TRUE(RE2::PartialMatch("x a+1 y", meta));
  EXPECT_FALSE(RE2::PartialMatch("aa1", meta));
}

}  // namespace
}  // namespace zv::tasks
