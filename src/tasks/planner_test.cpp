/*
 * Exercises the planner store, the personal task routes, the team workflow and the manager's
 * planner view by calling the route functions directly with made-up requests. The Planner fixture
 * registers project p1, supplies identity and clock from its own members and records what would
 * have been shared with the team. Tests switch the person through me_ and the team through
 * installTeam, even midway, while the stored tasks stay. Each request moves the clock on before
 * its handler runs, so stamps of successive requests differ. The Workflow fixture adds the
 * installed team from the start.
 */
#include "tasks/planner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "projects/managermeta.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/mytaskroutes.h"
#include "tasks/mytasks.h"
#include "tasks/taskroutes.h"
#include "tasks/testing/clock.h"
#include "tasks/testing/fixtures.h"
#include "tasks/views.h"
#include "tasks/workflow.h"

namespace zv::tasks {
namespace {

using nlohmann::json;
using testing::at;
using testing::kAdmin;
using testing::kAnn;
using testing::kBob;
using testing::kOwner;
using testing::task;

// Both the default identity of the fixture and the assignee that putMine writes.
constexpr const char* kPlanMe = "me@x.io";

// raw is kept beside body because json sorts its keys; a test of the key order has to parse the
// text again with ordered_json.
struct PlanAnswer {
  int status = 0;
  json body;
  std::string raw;
  // Some refusals put a code in "error" and the sentence in "message", others put the sentence in
  // "error". The message wins, so "already_done" yields "T-1 is already done ...". The body must
  // be a JSON object, as value() throws on anything else.
  std::string error() const {
    if (body.contains("message")) return body["message"];
    return body.value("error", "");
  }
};

// Project "p1" at root_; the identity is me_ (the signed-in person), the
// clock stands still at now_; with a team, "p1" is team "team1"'s project.
class Planner : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    // Tests start as a personal project; those that need the team install it themselves.
    installTeam(false);
    projects::TimelineServices tl;
    // Reads me_ at each call, so assigning me_ changes the acting person at once, without
    // installing the services again.
    tl.teamAuthorIdentity = [this] { return me_; };
    // shared_ collects the actions of timeline events sent to the team. It is separate from
    // published_, which installTeam fills through the team services.
    tl.publishTeamEvent = [this](const std::string&, const std::string&,
                                 const projects::Event& ev) { shared_.push_back(ev.Action); };
    projects::setTimelineServices(tl);
    // Also read at each call, so a test can set now_ to a later moment midway.
    setTaskClock([this] { return now_; });
  }
  void TearDown() override {
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    // The clock function captures this fixture, so it is taken out before the fixture is
    // destroyed.
    setTaskClock({});
  }

  // Replaces the whole set of team services and may be called repeatedly in one test. Without a
  // team, teamProjectForRoot stays unset and p1 counts as a personal project; the recording of
  // published_ is installed either way.
  void installTeam(bool withTeam) {
    projects::TeamServices ts;
    if (withTeam) {
      ts.teamProjectForRoot =
          [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
        if (r == root_) return projects::TeamProjectRef{"team1", "tp1"};
        return std::nullopt;
      };
      ts.teamByID = [](const std::string& id) -> std::optional<projects::TeamInfo> {
        if (id != "team1") return std::nullopt;
        projects::TeamInfo t;
        t.teamID = "team1";
        // One address is in capitals and one member is removed, so tests can see addresses
        // lower-cased and the removed member left out of the roster.
        t.members = {{"u-own", kOwner, "owner", "active"},
                     {"u-adm", "ADM@x.io", "admin", "active"},
                     {"u-ann", kAnn, "member", "active"},
                     {"u-bob", kBob, "member", "active"},
                     {"u-old", "old@x.io", "member", "removed"}};
        return t;
      };
    }
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json&) {
      published_.push_back(kind);
      return projects::TeamShareResult{true, false, "", ""};
    };
    projects::setTeamServices(ts);
  }

  // Passes rest twice, in the URL and as the argument the route dispatches on; the query travels
  // in the URL only. The project is p1 in every call, so a test of another project builds its own
  // request.
  PlanAnswer run(void (*route)(web::Response&, web::Request&, const std::string&,
                               const std::string&),
                 const std::string& word, const std::string& method, const std::string& rest,
                 const std::string& body, const std::string& query) {
    web::Request r = web::Request::make(
        method, "/api/project/p1/" + word + "/" + rest + (query.empty() ? "" : "?" + query));
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body);
    web::TestResponse w;
    // Advanced before the call and not after it, so once run returns now_ is still the moment the
    // handler saw. That is what lets tests compare stored stamps with now_ exactly.
    now_.time += std::chrono::milliseconds(1);
    route(w, r, "p1", rest);
    // With exceptions turned off, a body that is no JSON becomes a discarded value instead of
    // ending the test; raw still shows it.
    return PlanAnswer{w.status(), json::parse(w.body, nullptr, false), w.body};
  }
  PlanAnswer my(const std::string& method, const std::string& rest, const std::string& body = "",
                const std::string& query = "") {
    return run(routeMyTasks, "mytasks", method, rest, body, query);
  }
  // me_ keeps this person after the call, so a later my() or direct store call acts as them too.
  PlanAnswer team(const std::string& as, const std::string& method, const std::string& rest,
                  const std::string& body = "") {
    me_ = as;
    return run(routeTasks, "tasks", method, rest, body, "");
  }
  PlanAnswer manager(const std::string& as, const std::string& rest) {
    me_ = as;
    return run(routeManager, "manager", "GET", rest, "", "");
  }

  // Writes straight to the store: no validation, no history row and no event, so tests that count
  // those start from zero.
  void put(const Task& t) { ASSERT_TRUE(putTaskRaw(sdb_, t).isOk()); }
  // Gives the task the marks of a personal one. The fixture's "tk_" prefix is exchanged, so
  // "tk_3p" is stored as "pt_3p"; other ids stay.
  void putMine(Task t) {
    t.Source = "personal";
    t.AssigneeEmail = kPlanMe;
    if (t.ID.rfind("tk_", 0) == 0) t.ID = "pt_" + t.ID.substr(3);
    ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  }
  // Newest first: tests read the latest event with front() and the earliest with back().
  std::vector<projects::Event> events(const std::string& kind = "task") {
    projects::EventFilter f;
    f.Kind = kind;
    return projects::listEvents(sdb_, f);
  }
  // Stores an event with an explicit time, independent of now_, which lets tests place activity in
  // the past. The running number keeps the ids distinct.
  void event(const std::string& author, const std::string& kind, const std::string& action,
             const std::string& object, SysTime ts) {
    projects::Event ev;
    ev.ID = "ev" + std::to_string(++eventSeq_);
    ev.TS = ts;
    ev.Author = author;
    ev.Kind = kind;
    ev.Action = action;
    ev.ObjectID = object;
    ev.Summary = "x";
    ASSERT_TRUE(projects::putEventRaw(sdb_, ev).isOk());
  }

  std::string me_ = kPlanMe;
  OffsetTime now_ = at(1000);
  std::vector<std::string> published_;
  std::vector<std::string> shared_;
  int eventSeq_ = 0;
};

// ---- Planner store -------------------------------------------------------------------

TEST_F(Planner, StoreFindsTeamTasksFirstAndPersonalOnes) {
  // P-9 exists in both buckets, P-3 only among the personal tasks and T-3 only among the team's,
  // so the id that comes back tells which bucket was searched and in which order.
  put(task("T-3", "tk_3"));
  put(task("T-7", "tk_7"));
  put(task("P-9", "tk_p9"));  // a team task holding a personal key
  putMine(task("P-2", "tk_2"));
  putMine(task("P-3", "tk_3p"));
  putMine(task("P-9", "tk_9"));
  struct Case {
    bool team;
    std::string ref, wantID;  // "" = nothing found
  } cases[] = {
      {false, " #P-3 ", "pt_3p"}, {false, "p-3", "pt_3p"}, {false, "T-3", ""},
      {false, "#", ""},           {false, "", ""},         {true, "T-7", "tk_7"},
      {true, "#t-7", "tk_7"},     {true, "P-2", "pt_2"},   {true, "P-9", "tk_p9"},
      {true, "pt_9", "pt_9"},     {true, "#", ""},         {true, "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.team ? "team " : "personal ") + c.ref);
    // The same records serve both kinds of store. T-3 is invisible to the personal one; in the
    // team store the key P-9 gives the team task, while the id "pt_9" still reaches the personal
    // one.
    installTeam(c.team);
    PlannerStore s = plannerStoreFor(root_, sdb_);
    EXPECT_EQ(s.team, c.team);
    std::optional<Task> t = s.find(c.ref);
    EXPECT_EQ(t ? t->ID : "", c.wantID);
  }
}

// The first half works in a team store, the second in a personal one over the same data, to show
// that the store kind and the task's source together decide where records and events go.
TEST_F(Planner, StorePutEventAndOpen) {
  installTeam(true);
  // Capitals and a trailing blank: the team store has to lower-case and trim the identity, the
  // personal store below only loses the blank.
  me_ = "ANN@x.io ";
  PlannerStore s = plannerStoreFor(root_, sdb_);
  EXPECT_EQ(s.identity, kAnn);
  Task mine = task("P-1", "pt_1");
  mine.Source = "personal";
  ASSERT_TRUE(s.put(mine).isOk());
  EXPECT_TRUE(getMyTask(sdb_, "pt_1"));
  EXPECT_FALSE(getTask(sdb_, "pt_1"));
  projects::Event ev;
  ev.Kind = "task";
  ev.Action = "progress";
  ev.Summary = "local";
  // The task's source keeps this event local although the store is a team store.
  s.event(ev, mine);
  EXPECT_TRUE(shared_.empty());
  Task t1 = task("T-1", "tk_1");
  // Spelled unlike the identity, so open() has to match without regard to case.
  t1.AssigneeEmail = "Ann@X.io";
  Task t2 = task("T-2", "tk_2");
  t2.AssigneeEmail = kAnn;
  t2.Status = "done";
  Task t3 = task("T-3", "tk_3");
  t3.AssigneeEmail = kBob;
  for (const Task& t : {t1, t2, t3})
    ASSERT_TRUE(s.put(t).isOk());
  // The same event about a team task is shared. Both calls also leave a local record, hence two
  // events below but one entry in shared_.
  s.event(ev, t1);
  EXPECT_EQ(shared_, std::vector<std::string>{"progress"});
  EXPECT_EQ(events().size(), 2u);
  std::vector<Task> open = s.open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, "tk_1");

  installTeam(false);
  Task done = task("P-2", "pt_2");
  done.Source = "personal";
  done.Status = "done";
  // Another creator on purpose: the personal store returns open tasks whoever created them, and
  // drops this one only because it is done.
  done.CreatedBy = "somebody@else.io";
  ASSERT_TRUE(putMyTaskRaw(sdb_, done).isOk());
  Task other = task("P-3", "pt_3");
  other.CreatedBy = "somebody@else.io";
  ASSERT_TRUE(putMyTaskRaw(sdb_, other).isOk());
  PlannerStore personal = plannerStoreFor(root_, sdb_);
  EXPECT_EQ(personal.identity, "ANN@x.io");
  std::vector<std::string> keys;
  for (const Task& t : personal.open())
    keys.push_back(t.Key);
  // P-1 is the task put through the team store above; it landed among the personal tasks and is
  // found here.
  EXPECT_EQ(keys, (std::vector<std::string>{"P-1", "P-3"}));
}

// The events differ in author, action, path and age, so that each filter of plannerFilesSince has
// something to reject.
TEST_F(Planner, FilesSinceTakesTheMembersOwnEdits) {
  const SysTime base = at(0).time;
  auto ts = [&](int s) { return base + std::chrono::seconds(s); };
  event(kAnn, "file", "edited", "old.cpp", ts(-100));
  event("ANN@x.io", "file", "edited", "a.cpp", ts(1));
  event(kBob, "file", "edited", "b.cpp", ts(2));
  event("local", "file", "edited", "c.cpp", ts(3));
  event("", "file", "edited", "d.cpp", ts(4));
  event(kAnn, "file", "edited", "a.cpp", ts(5));
  event(kAnn, "file", "deleted", "e.cpp", ts(6));
  event(kAnn, "file", "edited", "", ts(7));
  event(kAnn, "file", "edited", "f.cpp", ts(8));
  event(kBob, "file", "edited", "f.cpp", ts(9));
  // Traced from the newest: Bob's f.cpp is passed over, Ann's own f.cpp counts, the empty path and
  // the deletion drop out, a.cpp at 5 counts, then d.cpp without an author and c.cpp by "local".
  // b.cpp is Bob's, a.cpp at 1 is a repeat and old.cpp lies before the moment.
  EXPECT_EQ(plannerFilesSince(sdb_, "Ann@x.io", ts(0), 20),
            (std::vector<std::string>{"f.cpp", "a.cpp", "d.cpp", "c.cpp"}));
  // The limit cuts the older end of the list.
  EXPECT_EQ(plannerFilesSince(sdb_, kAnn, ts(0), 2), (std::vector<std::string>{"f.cpp", "a.cpp"}));
  // Without an identity everyone's edits count, so Bob's b.cpp joins at the end and f.cpp is taken
  // from his newer edit.
  EXPECT_EQ(plannerFilesSince(sdb_, "", ts(0), 20),
            (std::vector<std::string>{"f.cpp", "a.cpp", "d.cpp", "c.cpp", "b.cpp"}));
  // Thirty newer files against a limit of twenty.
  for (int i = 0; i < 30; ++i)
    event(kAnn, "file", "edited", "n" + std::to_string(i), ts(100 + i));
  EXPECT_EQ(plannerFilesSince(sdb_, kAnn, ts(0), 20).size(), 20u);
}

// Twelve tasks with the first one done leave eleven open, enough to pass the limit of eight.
TEST_F(Planner, PersonalBlockShowsEightTasksAndTheRules) {
  EXPECT_EQ(renderMyPersonalTasks(sdb_), "");
  for (int i = 1; i <= 12; ++i) {
    Task t = task("P-" + std::to_string(i), "pt_" + std::to_string(100 + i));
    if (i == 1) t.Status = "done";
    putMine(t);
  }
  const std::string text = renderMyPersonalTasks(sdb_);
  std::vector<std::string> lines;
  size_t at = 0;
  // Every line, the last included, must end in a line break; otherwise find gives npos and the
  // assertion stops the test.
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // One heading, eight tasks, the line counting the rest and two closing lines make twelve;
  // without dependencies no lines are added for them.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "your own open tasks (personal plan, kept on this computer):");
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(lines[i], plannerTaskLine(*getMyTask(sdb_, "pt_" + std::to_string(100 + i + 1))));
  EXPECT_EQ(lines[9], "  \xE2\x80\xA6 and 3 more (dashboard: Tasks)");
  EXPECT_EQ(lines[10].rfind("rule: on task_take set YOUR plan", 0), 0u);
  EXPECT_EQ(lines[11],
            "tools: task_take, task_progress, task_subtask_add, task_propose_done, task_create, "
            "task_update (task = the key); put the key in memory_set (\"task\":\"P-2\").");
}

// ---- Personal tasks REST ------------------------------------------------------------

TEST_F(Planner, MyTasksKeysAndCreate) {
  // The body asks for another assignee and source; both are overridden by the route.
  PlanAnswer a = my("POST", "", R"({"title":"First","assignee_email":"bob@x.io","source":"jira"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["key"], "P-1");
  EXPECT_EQ(a.body["task"]["assignee_email"], kPlanMe);
  EXPECT_EQ(a.body["task"]["source"], "personal");
  EXPECT_EQ(a.body["task"]["project_id"], "p1");
  EXPECT_EQ(a.body["task"]["id"].get<std::string>().rfind("pt_", 0), 0u);
  // X-20 has the larger number but another prefix, so the next free key follows P-7 and becomes
  // P-8.
  for (const char* k : {"P-7", "X-20", "P-3"})
    ASSERT_EQ(my("POST", "", json{{"title", "t"}, {"key", k}}.dump()).status, 200) << k;
  a = my("POST", "", R"({"title":"next"})");
  EXPECT_EQ(a.body["task"]["key"], "P-8");
  // Keys collide without regard to case, and the message repeats the spelling of the request.
  a = my("POST", "", R"({"title":"dup","key":"p-3"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "a task with key p-3 already exists in your plan");
  const std::string p3 = myTaskByKey(sdb_, "P-3")->ID;
  // The same spelling that was refused to a new task is allowed as a rename of the task that holds
  // it.
  a = my("PATCH", p3, R"({"key":"p-3"})");
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["key"], "p-3");
  EXPECT_EQ(nextMyTaskKey(sdb_), "P-9");  // "p-3" does not count

  // Compared again after three refused creates, to show that none of them stored anything.
  const size_t stored = listMyTasks(sdb_).size();
  a = my("POST", "", R"({"title":)");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error().rfind("invalid JSON body: ", 0), 0u);
  a = my("POST", "", R"({"title":""})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "title is required");
  // Without a signed-in person the assignee the route sets is no e-mail address, so validation
  // refuses the task although the body is sound.
  me_ = "";
  a = my("POST", "", R"({"title":"nobody signed in"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "assignee_email must be an email address");
  EXPECT_EQ(listMyTasks(sdb_).size(), stored);
  EXPECT_TRUE(shared_.empty());
  EXPECT_TRUE(published_.empty());
  // The last entry is the oldest event, that of the first create.
  projects::Event created = events().back();
  EXPECT_EQ(created.Action, "created");
  EXPECT_EQ(created.Summary, "P-1 First (personal)");
}

// Follows one task through no change, closing, reopening and a stale edit, then deletes a second
// one, checking answer, event and history along the way.
TEST_F(Planner, MyTasksUpdateAndDelete) {
  PlanAnswer a = my("POST", "", R"({"title":"Write docs","due_date":"2024-06-01"})");
  ASSERT_EQ(a.status, 200);
  const std::string id = a.body["task"]["id"];
  EXPECT_EQ(events().front().Summary, "P-1 Write docs (personal) (due 2024-06-01)");
  // Keeps the first updated_at, which serves as the outdated stamp further down.
  const json firstView = a.body["task"];

  const size_t eventsBefore = events().size();
  // Sending the current title changes nothing: no event is added and the history keeps only its
  // "created" row.
  a = my("PUT", id, R"({"title":"Write docs"})");
  EXPECT_EQ(a.body["unchanged"], true);
  EXPECT_EQ(events().size(), eventsBefore);
  EXPECT_EQ(listTaskHistory(sdb_, id).size(), 1u);

  now_ = at(5000);
  // Closing a personal task confirms it in the same step; the assignee in the body is ignored.
  a = my("POST", id, R"({"status":"done","assignee_email":"bob@x.io"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["confirmed"], true);
  EXPECT_EQ(a.body["task"]["assignee_email"], kPlanMe);
  EXPECT_EQ(events().front().Action, "closed");

  // The same instant written with another offset is not stale; an older one is.
  const std::string sameInstant = formatOffsetTime(OffsetTime{now_.time, 3600});
  a = my("PATCH", id, json{{"status", "open"}, {"updated_at", sameInstant}}.dump());
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Read with a default, as the view may omit a field that is unset.
  EXPECT_EQ(a.body["task"].value("confirmed", false), false);
  EXPECT_EQ(a.body["task"].value("confirmed_by", ""), "");
  EXPECT_EQ(events().front().Action, "reopened");
  EXPECT_EQ(events().front().Summary, "P-1 Write docs (personal): reopened (open)");
  // The stamp from the create is older than the stored one. The refusal carries the current task,
  // still with its old title.
  a = my("PATCH", id, json{{"title", "x"}, {"updated_at", firstView["updated_at"]}}.dump());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "stale");
  EXPECT_EQ(a.body["task"]["title"], "Write docs");

  a = my("POST", "", R"({"title":"second"})");
  const std::string id2 = a.body["task"]["id"];
  // Reading accepts the key in any case; the delete and the edit by key further down are refused,
  // because those take an id.
  a = my("GET", "p-2");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["task"]["id"], id2);
  a = my("GET", id);
  // A lower bound, since a status move may record further fields. The two "status" rows counted
  // below are the closing and the reopening.
  ASSERT_GE(a.body["history"].size(), 3u);
  EXPECT_EQ(a.body["history"][0]["field"], "created");
  std::vector<std::string> fields;
  for (const json& h : a.body["history"])
    fields.push_back(h["field"]);
  EXPECT_EQ(std::count(fields.begin(), fields.end(), "status"), 2);
  EXPECT_EQ(my("DELETE", "P-2").error(), "task not found");
  EXPECT_EQ(my("PATCH", "P-2", "{}").error(), "task not found");
  a = my("DELETE", id2);
  EXPECT_EQ(a.body["deleted"], id2);
  // The record is gone, yet its history remains and ends with the "deleted" row.
  EXPECT_FALSE(getMyTask(sdb_, id2));
  EXPECT_EQ(events().front().Action, "deleted");
  EXPECT_EQ(listTaskHistory(sdb_, id2).back().Field, "deleted");
  EXPECT_TRUE(shared_.empty());
}

TEST_F(Planner, MyTasksListAndRoutes) {
  Task a1 = task("P-1", "pt_1");
  a1.Status = "done";
  putMine(a1);
  putMine(task("P-2", "pt_2"));
  // The filter word is in capitals and still matches; count is the number after filtering, one of
  // two.
  PlanAnswer a = my("GET", "", "", "status=DONE");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["count"], 1);
  EXPECT_EQ(a.body["tasks"][0]["key"], "P-1");
  EXPECT_EQ(a.body["team"], false);
  // Present as an empty list, not missing, when the project has no team.
  EXPECT_EQ(a.body["assigned"], json::array());
  EXPECT_EQ(a.body["me"], kPlanMe);
  EXPECT_EQ(my("GET", "").body["count"], 2);

  installTeam(true);
  me_ = kAnn;
  Task t1 = task("T-1", "tk_1");
  t1.AssigneeEmail = "ANN@x.io";
  Task t2 = task("T-2", "tk_2");
  t2.AssigneeEmail = kAnn;
  t2.Status = "done";
  Task t3 = task("T-3", "tk_3");
  t3.AssigneeEmail = kBob;
  // The done task is stored first, yet the answer must put the open one ahead of it. Bob's task
  // does not appear for Ann.
  for (const Task& t : {t2, t1, t3})
    put(t);
  a = my("GET", "");
  EXPECT_EQ(a.body["team"], true);
  ASSERT_EQ(a.body["assigned"].size(), 2u);
  EXPECT_EQ(a.body["assigned"][0]["key"], "T-1");
  EXPECT_EQ(a.body["assigned"][1]["key"], "T-2");

  struct Case {
    std::string method, rest;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "live", 501, "not implemented yet: GET mytasks/live"},
      {"POST", "pt_2/proposal", 409, "P-2 is not a proposal"},
      {"GET", "a/b/c", 404, "unknown mytasks endpoint"},
      {"GET", "pt_2/progress", 404, "unknown mytasks endpoint"},
      {"HEAD", "", 404, "unknown mytasks endpoint"},
      {"DELETE", "live", 404, "task not found"},
      {"POST", "nope/progress", 404, "task not found"},
      {"POST", "pt_2/link", 400, "unknown link kind \"\""},
  };
  // Every case sends "{}" as its body, so a refusal comes from the path, the task or the missing
  // fields, not from broken JSON. "DELETE live" shows that the word is reserved for GET only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest);
    PlanAnswer r = my(c.method, c.rest, "{}");
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    // For a 400 only the status is compared.
    if (c.status != 400) EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_NE(my("GET", "code").status, 501);

  // Built by hand, since the helpers address p1; an unregistered project is refused before any
  // task is read.
  web::Request r = web::Request::make("GET", "/api/project/nope/mytasks");
  web::TestResponse w;
  routeMyTasks(w, r, "nope", "");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(json::parse(w.body)["error"], "project not found");
}

// ---- The person's workflow --------------------------------------------------------------

class Workflow : public Planner {
 protected:
  // The base set-up runs first, because it installs the services without a team and would undo
  // this call.
  void SetUp() override {
    Planner::SetUp();
    installTeam(true);
  }
  // A task the owner planned but has not sent yet. It is stored under the id "tk_" plus the key,
  // such as "tk_T-2".
  Task pending(const std::string& key, const std::string& assignee,
               const std::string& status = "open") {
    Task t = task(key);
    t.AssigneeEmail = assignee;
    t.CreatedBy = kOwner;
    t.Status = status;
    t.PendingSend = true;
    t.UpdatedAt = at(0);
    put(t);
    return t;
  }
};

TEST_F(Workflow, SendThePlan) {
  // Sending with nothing waiting is a success with zero tasks, not an error.
  PlanAnswer a = team(kOwner, "POST", "send");
  EXPECT_EQ(a.body, json::parse(R"({"ok":true,"sent":0,"members":[]})"));
  pending("T-1", kBob);
  // Differs from T-3 in the case of the address and in status, to show that both tasks fall under
  // one member and that sending reopens a task that was sent back.
  pending("T-2", "ANN@x.io", "sent_back");
  pending("T-3", kAnn);
  pending("T-4", "");
  // Assigned to Ann but not waiting, so it must be absent from the sent keys.
  Task notPending = task("T-5");
  notPending.AssigneeEmail = kAnn;
  put(notPending);

  EXPECT_EQ(team(kAnn, "POST", "send").status, 403);
  // The assignee in the body is matched after trimming and without regard to case, and limits the
  // send to that member.
  a = team(kAdmin, "POST", "send", R"({"assignee":" Ann@X.io "})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["sent"], 2);
  EXPECT_EQ(a.body["members"],
            json::parse(R"([{"member":"ann@x.io","n":2,"keys":["T-2","T-3"]}])"));
  EXPECT_EQ(a.body["shared"], true);
  Task t2 = *getTask(sdb_, "tk_T-2");
  EXPECT_FALSE(t2.PendingSend);
  EXPECT_EQ(t2.Status, "open");
  EXPECT_EQ(t2.StatusBy, kAdmin);
  EXPECT_EQ(t2.AssignedBy, kAdmin);
  // Equal to now_ because the clock has not moved since the request.
  EXPECT_EQ(t2.AssignedAt, now_);
  // Bob's task still waits, as the send named only Ann.
  EXPECT_TRUE(getTask(sdb_, "tk_T-1")->PendingSend);

  published_.clear();
  // A body that cannot be read does not refuse the send; it goes to everyone still waiting: Bob's
  // T-1 and the unassigned T-4.
  a = team(kOwner, "POST", "send", "not json");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["sent"], 2);
  // The group without an address comes first in the answer, but it gets no event of its own, as
  // the count of events below shows.
  EXPECT_EQ(a.body["members"][0]["member"], "");
  EXPECT_EQ(a.body["members"][1]["member"], kBob);
  EXPECT_EQ(published_.size(), 2u);
  // Covers both sends, newest first: Bob's from the second and Ann's from the first. The
  // unassigned group added none.
  std::vector<projects::Event> sent = events();
  ASSERT_EQ(sent.size(), 2u);  // one per member with an address
  EXPECT_EQ(sent[0].ObjectID, "plan:bob@x.io");
  EXPECT_EQ(sent[0].Summary, "The manager sent the plan: 1 task(s) \xE2\x86\x92 bob@x.io (T-1)");
  EXPECT_EQ(sent[1].ObjectID, "plan:ann@x.io");
  EXPECT_EQ(shared_.size(), 2u);
}

// Runs every refusal of the three workflow routes against the same two tasks, then proves that
// nothing was changed or recorded.
TEST_F(Workflow, ConfirmSendBackAndProgressRefusals) {
  Task t1 = task("T-1", "tk_1");
  t1.AssigneeEmail = kAnn;
  t1.CreatedBy = kOwner;
  t1.AssignedBy = kOwner;
  // The stale cases send at(50), which lies before this stamp.
  t1.UpdatedAt = at(100);
  put(t1);
  Task jira = task("T-2", "tk_2");
  // A task from an outside tracker: its status may not be moved here, although its progress may.
  jira.Source = "jira";
  jira.AssigneeEmail = kAnn;
  put(jira);
  const std::string forbiddenMove =
      "only the assignee or the manager can confirm or send back this task";
  struct Case {
    std::string as, rest, body;
    int status;
    std::string error;
  } cases[] = {
      {kBob, "tk_1/send-back", R"({"reason":"  "})", 400,
       "a reason is required to send a task back"},
      {kBob, "nope/send-back", R"({"reason":""})", 400, "a reason is required to send a task back"},
      {kBob, "tk_1/send-back", R"({"reason":"no"})", 403, forbiddenMove},
      {kBob, "tk_1/confirm-done", "", 403, forbiddenMove},
      {kBob, "tk_1/progress", R"({"pct":10})", 403,
       "only the assignee or the manager can update this task's progress"},
      {"zed@x.io", "tk_1/progress", R"({"pct":10})", 403, "not a member of this project's team"},
      {kAnn, "nope/confirm-done", "", 404, "task not found"},
      {kAnn, "T-2/confirm-done", "", 409,
       "this task comes from jira: confirm, close or reopen it there, the next sync follows"},
      {kAnn, "tk_2/send-back", R"({"reason":"r"})", 409,
       "this task comes from jira: confirm, close or reopen it there, the next sync follows"},
      {kAnn, "tk_2/progress", R"({"status":"done"})", 409,
       "this task comes from jira: its status is moved there; the % and the health are "
       "recorded here"},
      {kAnn, "tk_1/progress", R"({"pct":150})", 400, "pct must be 0-100"},
      {kAnn, "tk_1/progress", R"({"pct":-1})", 400, "pct must be 0-100"},
      {kAnn, "tk_1/progress", R"({"status":"sent_back"})", 400,
       "status: open, in_progress, proposed_done or done (to send a task back use Send back, with "
       "a reason)"},
      {kAnn, "tk_1/progress", R"({"status":"later"})", 400,
       "status: open, in_progress, proposed_done or done (to send a task back use Send back, with "
       "a reason)"},
      {kAnn, "tk_1/progress", R"({"health":"issue"})", 400,
       "health issue needs a note: what went wrong / what changed"},
      {kAnn, "tk_1/progress", R"({"pct":"10"})", 400, "invalid JSON body: pct is no integer"},
      {kAnn, "tk_1/progress", "{", 400, "*"},
      {kAnn, "tk_1/confirm-done", json{{"updated_at", formatOffsetTime(at(50))}}.dump(), 409,
       "this task changed since you opened it \xE2\x80\x94 reload and try again"},
      {kAnn, "tk_1/send-back",
       json{{"reason", "r"}, {"updated_at", formatOffsetTime(at(50))}}.dump(), 409,
       "this task changed since you opened it \xE2\x80\x94 reload and try again"},
      {kAnn, "tk_1/progress", json{{"pct", 5}, {"updated_at", formatOffsetTime(at(50))}}.dump(),
       409, "this task changed since you opened it \xE2\x80\x94 reload and try again"},
  };
  // The cases also fix the order of the checks: a blank reason is refused before the task is
  // looked up, so "nope/send-back" with an empty reason gives 400 and not 404.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as + " " + c.rest + " " + c.body);
    PlanAnswer a = team(c.as, "POST", c.rest, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    // "*" accepts any text, used where the message comes from the JSON parser.
    if (c.error != "*") EXPECT_EQ(a.error(), c.error);
    // Only the stale answers carry the task; the refusals for the outside task are 409 as well but
    // hold none to compare.
    if (c.status == 409 && a.body.value("error", "") == "stale")
      EXPECT_EQ(a.body["task"]["id"], "tk_1");
  }
  // Comparing the encoded records covers every stored field at once, not just those the cases
  // touch.
  EXPECT_EQ(encodeTask(*getTask(sdb_, "tk_1")), encodeTask(t1));
  EXPECT_TRUE(events().empty());

  // Naming the status the task already has is no move, so it passes. The task stays "open" at 40
  // percent, whereas a task of the team's own goes to "in_progress" on its first progress.
  PlanAnswer a = team(kAnn, "POST", "tk_2/progress", R"({"pct":40,"status":"open"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["status"], "open");
  EXPECT_EQ(a.body["task"]["progress_agent"], 40);

  installTeam(false);
  // The tasks are still stored; the missing team alone makes each route refuse.
  for (const char* rest : {"send", "tk_1/confirm-done", "tk_1/send-back", "tk_1/progress"}) {
    a = team(kOwner, "POST", rest, R"({"reason":"r"})");
    EXPECT_EQ(a.status, 409) << rest;
    EXPECT_EQ(a.body["error"], "not_team_project") << rest;
  }
}

// Takes one task through progress, an issue, a send-back and its completion, then confirms a
// second one that was never sent to its assignee.
TEST_F(Workflow, ConfirmSendBackAndProgressMoves) {
  Task t1 = task("T-1", "tk_1");
  t1.AssigneeEmail = kAnn;
  t1.CreatedBy = kOwner;
  t1.UpdatedAt = at(100);
  put(t1);

  // The path uses the key and the stamp is the stored instant written two hours ahead, so neither
  // may count as a mismatch.
  PlanAnswer a = team(
      kAnn, "POST", "T-1/progress",
      json{{"pct", 30}, {"updated_at", formatOffsetTime(OffsetTime{at(100).time, 7200})}}.dump());
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // A percentage without a status starts an open task, and the start takes the time of the
  // request.
  EXPECT_EQ(a.body["task"]["status"], "in_progress");
  EXPECT_EQ(a.body["task"]["started_at"], formatOffsetTime(now_));
  EXPECT_EQ(a.body["shared"], true);
  EXPECT_EQ(events().front().Summary, "ann@x.io moved T-1 to 30%");

  // The note is what makes the health "issue" acceptable; it shows in the event text and stays on
  // the task.
  a = team(kAnn, "POST", "tk_1/progress", R"({"pct":50,"health":"issue","note":"API slow"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(events().front().Summary, "ann@x.io moved T-1 to 50% [issue: API slow]");
  EXPECT_EQ(a.body["task"]["progress_note"], "API slow");

  // The reason is trimmed before it is stored and quoted.
  a = team(kOwner, "POST", "tk_1/send-back", R"({"reason":" tests missing "})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["status"], "sent_back");
  EXPECT_EQ(a.body["task"]["sent_back_reason"], "tests missing");
  EXPECT_EQ(a.body["task"]["sent_back_by"], kOwner);
  EXPECT_EQ(events().front().Action, "sent_back");
  EXPECT_EQ(events().front().Summary,
            "own@x.io sent back T-1 Task T-1 \xE2\x86\x92 own@x.io: tests missing");

  // An assignee who reports "done" confirms the task in the same step: progress goes to 100 and
  // the event is "confirmed", not "progress".
  a = team(kAnn, "POST", "tk_1/progress", R"({"status":"done"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["status"], "done");
  EXPECT_EQ(a.body["task"]["progress_agent"], 100);
  EXPECT_EQ(a.body["task"]["confirmed_by"], kAnn);
  EXPECT_EQ(events().front().Action, "confirmed");
  // A second confirmation is refused even for an admin, and the message names who confirmed first.
  a = team(kAdmin, "POST", "tk_1/confirm-done");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "already_done");
  EXPECT_EQ(a.body["message"], "T-1 is already done (confirmed by ann@x.io)");

  Task t2 = task("T-2", "tk_2");
  t2.AssigneeEmail = kBob;
  t2.PendingSend = true;
  put(t2);
  published_.clear();
  const size_t sharedBefore = shared_.size();
  // The broken body is tolerated here, because confirming needs nothing from it.
  a = team(kAdmin, "POST", "tk_2/confirm-done", "{bad json");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["pending_send"], true);
  EXPECT_EQ(a.body["task"]["confirmed_by"], kAdmin);
  EXPECT_EQ(a.body["task"]["updates"].back()["pct"], 100);
  // While the task waits for the plan to be sent, nothing about it goes to the team. The event and
  // the history are still written locally.
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(shared_.size(), sharedBefore);
  EXPECT_EQ(events().front().Summary, "adm@x.io confirmed T-2 Task T-2");
  EXPECT_FALSE(listTaskHistory(sdb_, "tk_2").empty());
}

// The personal form of the progress route needs no team and follows the same rules, but its events
// stay local.
TEST_F(Workflow, PersonalProgress) {
  installTeam(false);
  PlanAnswer c = my("POST", "", R"({"title":"Mine"})");
  const std::string id = c.body["task"]["id"];
  // Unlike edit and delete, this route finds the task by key, in any case.
  PlanAnswer a = my("POST", "p-1/progress", R"({"pct":20,"note":"started"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["status"], "in_progress");
  EXPECT_EQ(a.body["task"]["progress_note"], "started");
  EXPECT_EQ(events().front().Action, "progress");
  EXPECT_TRUE(shared_.empty());
  a = my("POST", id + "/progress", R"({"pct":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "invalid JSON body: pct is no integer");
  PersonProgressBody b;
  b.pct = 70;
  // Applies the report to a copy and returns either the changed task or a refusal. Storing is left
  // to the caller, which is why the record below still shows 20.
  auto applied = personProgressApply(kPlanMe, now_, *getMyTask(sdb_, id), b);
  ASSERT_TRUE(std::holds_alternative<Task>(applied));
  EXPECT_EQ(std::get<Task>(applied).ProgressAgent, 70);
  EXPECT_EQ(getMyTask(sdb_, id)->ProgressAgent, 20);  // nothing stored
}

// ---- The manager's planner view ------------------------------------------------------------

TEST_F(Workflow, ManagerPlannerRows) {
  // Asked before any task or event exists: each member on the roster has a row all the same, with
  // empty lists and the zero time as last activity.
  PlanAnswer a = manager(kOwner, "planner");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  ASSERT_EQ(a.body["members"].size(), 4u);  // the removed member has no row
  EXPECT_EQ(a.body["members"][1]["email"], "adm@x.io");
  EXPECT_EQ(a.body["members"][1]["role"], "admin");
  EXPECT_EQ(a.body["members"][0]["last_activity"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(a.body["members"][0]["files"], json::array());
  EXPECT_EQ(a.body["members"][0]["tasks"], json::array());
  EXPECT_EQ(a.body["me"], kOwner);

  Task t1 = task("T-1", "tk_1");
  t1.AssigneeEmail = "ANN@x.io";
  // The empty name must be dropped, and src/b.cpp returns as an edit below to show that a file is
  // listed once.
  t1.ProgressFiles = {"src/a.cpp", "", "src/b.cpp"};
  t1.PendingSend = true;
  Task t2 = task("T-2", "tk_2");
  t2.AssigneeEmail = kAnn;
  t2.Status = "proposed_done";
  Task t3 = task("T-3", "tk_3");
  // No longer on the roster, but the task still needs a row; it comes after the members and before
  // the unassigned tasks.
  t3.AssigneeEmail = "old@x.io";
  t3.Status = "done";
  Task t4 = task("T-4", "tk_4");
  t4.Status = "sent_back";
  Task t5 = task("T-5", "tk_5");
  t5.AssigneeEmail = kBob;
  t5.ProgressFiles = {"bob-first.cpp"};
  for (const Task& t : {t1, t2, t3, t4, t5})
    put(t);
  const SysTime now = now_.time;
  // Eight days back: too old to show among Ann's files, while her edit of an hour ago sets the
  // last activity.
  event(kAnn, "file", "edited", "src/old.cpp", now - std::chrono::hours(24 * 8));
  event(kAnn, "file", "edited", "src/b.cpp", now - std::chrono::hours(1));
  // Written with a capital and a trailing blank. A task event adds no file, so "tk_9" must not
  // show up in Bob's list.
  event("Bob@x.io ", "task", "progress", "tk_9", now - std::chrono::hours(2));
  // An edit by "local" belongs to no member here, unlike in plannerFilesSince; the owner's last
  // activity stays at the zero time.
  event("local", "file", "edited", "src/local.cpp", now - std::chrono::hours(1));
  // Thirty edits one minute apart, from sixty to thirty-one minutes ago. Together with the file of
  // his task Bob has thirty-one.
  for (int i = 0; i < 30; ++i)
    event(kBob, "file", "edited", "f" + std::to_string(i), now - std::chrono::minutes(60 - i));

  a = manager(kAdmin, "planner");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const json& rows = a.body["members"];
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> emails;
  for (const json& r : rows)
    emails.push_back(r["email"]);
  EXPECT_EQ(emails, (std::vector<std::string>{kOwner, "adm@x.io", kAnn, kBob, "old@x.io", ""}));
  const json& ann = rows[2];
  EXPECT_EQ(ann["tasks"].size(), 2u);
  EXPECT_EQ(ann["open"], 1);
  EXPECT_EQ(ann["proposed"], 1);
  EXPECT_EQ(ann["pending"], 1);
  EXPECT_EQ(ann["files"], (json{"src/a.cpp", "src/b.cpp"}));
  EXPECT_EQ(ann["last_activity"], formatOffsetTime(OffsetTime{now - std::chrono::hours(1), 0}));
  EXPECT_FALSE(ann.contains("name"));
  const json& bob = rows[3];
  // The list keeps thirty, and the first entry gives way: "bob-first.cpp" is gone and "f0" leads.
  EXPECT_EQ(bob["files"].size(), 30u);
  EXPECT_EQ(bob["files"][0], "f0");
  EXPECT_EQ(rows[4]["done"], 1);
  // Someone off the roster has no role, so the key is left out instead of being sent empty.
  EXPECT_FALSE(rows[4].contains("role"));
  EXPECT_EQ(rows[5]["sent_back"], 1);
  EXPECT_EQ(a.body["pending"], 1);
  EXPECT_EQ(rows[0]["last_activity"], "0001-01-01T00:00:00Z");

  // Key order of a row.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(a.raw);
  // Compared in the order of the raw text; an empty name is left out here too.
  std::vector<std::string> keys;
  for (auto it = ordered["members"][2].begin(); it != ordered["members"][2].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "role", "last_activity", "files", "tasks",
                                            "open", "proposed", "sent_back", "done", "pending"}));
  a = manager(kAnn, "planner");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "The Manager is for the team owner and admins.");
  a = manager(kOwner, "reports/weekly");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "unknown manager endpoint");
  installTeam(false);
  EXPECT_EQ(manager(kOwner, "planner").body["error"], "not_team_project");
}

// Installs a recording handler on each configurable route, then checks for every path which
// handler ran and with what arguments.
TEST_F(Workflow, ManagerRouterTable) {
  // Each installed handler records the route it was given.
  std::vector<std::string> got;
  // The inner function copies name, since the argument is gone when the handler runs, but refers
  // to got, which lives as long as the test.
  auto rec = [&got](std::string name) {
    return [&got, name](web::Response& w, web::Request&, const std::string& p) {
      got.push_back(name + " " + p);
      writeJSON(w, json{{"ok", true}});
    };
  };
  // For the handlers that get the remaining path. Method and rest are recorded too, as these
  // routes accept any method: "connections" arrives as "/", and a trailing slash is dropped.
  auto recRest = [&got](std::string name) {
    return [&got, name](web::Response& w, web::Request& r, const std::string&,
                        const std::string& rest) {
      got.push_back(name + " " + r.method + " " + rest);
      writeJSON(w, json{{"ok", true}});
    };
  };
  ManagerViewRoutes views;
  views.summary = rec("summary");
  views.overview = rec("overview");
  views.members = rec("members");
  views.memberExport = rec("member-export");
  views.ci = rec("ci");
  views.connections = recRest("connections");
  setManagerViewRoutes(views);
  setManagerCostsRoute(recRest("costs"));
  ManagerReportRoutes reports;
  reports.list = rec("reports");
  reports.generate = rec("generate");
  reports.reshare = rec("reshare");
  reports.confirm = [&got](web::Response& w, web::Request&, const std::string&,
                           const std::string& id) {
    got.push_back("confirm " + id);
    writeJSON(w, json{{"ok", true}});
  };
  setManagerReportRoutes(reports);
  me_ = kOwner;
  struct Case {
    std::string method, rest, handled;  // "" for 404
  } cases[] = {
      {"GET", "", "summary p1"},
      {"GET", "/", "summary p1"},
      {"GET", "overview/", "overview p1"},
      {"GET", "members", "members p1"},
      {"GET", "member-export", "member-export p1"},
      {"GET", "ci", "ci p1"},
      {"POST", "connections", "connections POST /"},
      {"PUT", "connections/mapping", "connections PUT /mapping"},
      {"GET", "connections/providers/jira/projects/", "connections GET /providers/jira/projects"},
      {"GET", "costs", "costs GET /"},
      {"POST", "costs/budget", "costs POST /budget"},
      {"GET", "reports", "reports p1"},
      {"POST", "reports/generate", "generate p1"},
      {"POST", "reports/reshare", "reshare p1"},
      {"POST", "reports/r-1/confirm", "confirm r-1"},
      {"POST", "reports/a/b/confirm", ""},
      {"POST", "reports//confirm", ""},
      {"GET", "reports/r-1/confirm", ""},
      {"POST", "", ""},
      {"POST", "ci", ""},
      {"DELETE", "planner", ""},
      {"GET", "connectionsx", ""},
      {"GET", "nothing", ""},
  };
  // The refused cases mark the limits of the table: a report id is exactly one non-empty segment,
  // "connectionsx" is not below "connections", and a known path with the wrong method gives 404.
  for (const Case& c : cases) {
    got.clear();
    PlanAnswer a = run(routeManager, "manager", c.method, c.rest, "", "");
    if (c.handled.empty()) {
      EXPECT_EQ(a.status, 404) << c.method << " " << c.rest;
      EXPECT_EQ(a.error(), "unknown manager endpoint") << c.method << " " << c.rest;
      // A refusal must not have called a handler on the way.
      EXPECT_TRUE(got.empty()) << c.method << " " << c.rest;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.handled}) << c.method << " " << c.rest;
    }
  }
  // A view not installed names its handler.
  setManagerViewRoutes({});
  PlanAnswer a = run(routeManager, "manager", "GET", "members", "", "");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.error(), "not implemented yet: /api/project/{id}/manager (apiManagerMembers)");
  // The installed handlers refer to got, a local of this test, so they are removed before it ends.
  setManagerCostsRoute({});
  setManagerReportRoutes({});
}

// The planning setting decides when it names a source; otherwise the tasks are searched in order.
TEST_F(Workflow, TaskSourceAndPlanning) {
  EXPECT_EQ(managerPlanningFor(sdb_), "zorvane");
  EXPECT_EQ(managerTaskSource(sdb_), "zorvane");
  int n = 0;
  // The rising start dates put the tasks in this order. The first three sources do not count as
  // outside ones, so "linear" is found before "jira".
  for (const char* src : {"personal", "zorvane", "", "linear", "jira"}) {
    Task t = task("T-" + std::to_string(++n));
    t.Source = src;
    t.StartDate = "2025-03-0" + std::to_string(n);
    put(t);
  }
  EXPECT_EQ(managerTaskSource(sdb_), "linear");
  // The setting is trimmed and lower-cased, and it outranks the tasks, whose first outside source
  // is still "linear".
  ASSERT_TRUE(projects::putManagerMeta(sdb_, "settings", json{{"planning", " JIRA "}}).isOk());
  EXPECT_EQ(managerPlanningFor(sdb_), "jira");
  EXPECT_EQ(managerTaskSource(sdb_), "jira");
  // An empty setting counts as none, so the search through the tasks decides again.
  ASSERT_TRUE(projects::putManagerMeta(sdb_, "settings", json{{"planning", ""}}).isOk());
  EXPECT_EQ(managerTaskSource(sdb_), "linear");
}

}  // namespace
}  // namespace zv::tasks
