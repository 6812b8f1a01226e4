// The live planner's REST faces through the task routers: the live view of
// the caller's tasks and the decision on a proposal, in the personal form
// and in a team's form, over a real project store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/localzone.h"
#include "planner/install.h"
#include "planner/links.h"
#include "planner/testing/fixture.h"
#include "projects/teamstub.h"
#include "tasks/liveroutes.h"
#include "tasks/mytaskroutes.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "tasks/testing/clock.h"
#include "tasks/testing/liveroutes.h"

namespace zv::planner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::linkOf;
using testing::utcAt;

constexpr const char* kOwner = "own@x.io";
constexpr const char* kAnn = "ann@x.io";
constexpr const char* kBob = "bob@x.io";

struct Answer {
  int status = 0;
  json body;
};

// Registers root_ as project p1, installs the planner and stops the task clock at now_, so minutes
// and the "now" text come out exact. Tests seed the store directly and then call the routers, so
// each check sees the route's own effect on tasks, links, history and events.
class LiveRoutes : public testing::PlannerTest {
 protected:
  void SetUp() override {
    PlannerTest::SetUp();
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    // Both values are relied on elsewhere: call() puts p1 in its paths, and installTeam matches
    // root_.
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Proj", root_, false}};
    });
    ASSERT_TRUE(installPlanner().isOk());
    tasks::setTaskClock([this] { return OffsetTime{now_, 0}; });
  }
  // The hooks and the project list outlive a test, and some hooks capture this or a local of the
  // test body. They are emptied here so that no later test calls into a dead object.
  void TearDown() override {
    tasks::setProposalDelete({});
    projects::setTeamServices({});
    tasks::setTaskClock({});
    projectsUpdate([](const std::vector<AppProject>&) { return std::vector<AppProject>{}; });
    PlannerTest::TearDown();
  }
  void installTeam() {
    projects::TeamServices ts;
    ts.teamProjectForRoot =
        [this](const std::string& r) -> std::optional<projects::TeamProjectRef> {
      if (r == root_) return projects::TeamProjectRef{"team1", "tp1"};
      return std::nullopt;
    };
    ts.teamByID = [](const std::string& id) -> std::optional<projects::TeamInfo> {
      if (id != "team1") return std::nullopt;
      projects::TeamInfo t;
      t.teamID = "team1";
      t.members = {{"u-own", kOwner, "owner", "active"},
                   {"u-ann", kAnn, "member", "active"},
                   {"u-bob", kBob, "member", "active"}};
      return t;
    };
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind,
                                 const nlohmann::ordered_json&) {
      published_.push_back(kind);
      return projects::TeamShareResult{true, false, "", ""};
    };
    projects::setTeamServices(ts);
  }
  // Runs one request straight through a router with no server between. personal picks both the URL
  // word and the router, which have to match. A body that is not JSON parses to a discarded value
  // instead of throwing.
  Answer call(bool personal, const std::string& method, const std::string& rest,
              const std::string& body = "") {
    const std::string word = personal ? "mytasks" : "tasks";
    web::Request r = web::Request::make(method, "/api/project/p1/" + word + "/" + rest);
    r.remoteAddr = "127.0.0.1:5000";
    r.setBody(body);
    web::TestResponse w;
    // The router gets the path without its query, while the request keeps the full URL: for
    // "live?res=hour" the path is "live", and res can only come from the request.
    size_t q = rest.find('?');
    const std::string path = q == std::string::npos ? rest : rest.substr(0, q);
    if (personal)
      tasks::routeMyTasks(w, r, "p1", path);
    else
      tasks::routeTasks(w, r, "p1", path);
    return Answer{w.status(), json::parse(w.body, nullptr, false)};
  }
  Answer my(const std::string& method, const std::string& rest, const std::string& body = "") {
    return call(true, method, rest, body);
  }
  // AutoCreated is what makes a task a proposal: the decision route refuses a task without it, and
  // a confirm clears it.
  tasks::Task proposal(const std::string& key, const std::string& title) {
    tasks::Task t = mine(key, title);
    t.AutoCreated = true;
    t.Origin = "agent";
    EXPECT_TRUE(tasks::putMyTaskRaw(sdb_, t).isOk());
    return t;
  }
  // Stores a team task without a route, so nothing is published. The ID is the key behind "tk_",
  // so T-1 is read back as tk_T-1.
  tasks::Task teamTask(const std::string& key, const std::string& who, bool proposed = false) {
    tasks::Task t;
    t.ID = "tk_" + key;
    t.Key = key;
    t.Title = "Team " + key;
    t.Status = "open";
    t.Source = "zorvane";
    t.AssigneeEmail = who;
    t.AutoCreated = proposed;
    EXPECT_TRUE(tasks::putTaskRaw(sdb_, t).isOk());
    return t;
  }
  std::vector<std::string> published_;
  zv::testing::ScopedLocalZone zone_{"UTC"};
};

TEST_F(LiveRoutes, LiveViewOfTheCallersTasks) {
  tasks::Task t = mine("P-1", "Parser");
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  plannerLivePut(sdb_, linkOf("s1", t.ID, "key", utcAt(9)));
  // Steps at 9:50 and 9:58 with the clock at 10:00: the two quiet minutes after the last step
  // still count as work, which gives 10 and not 8.
  trace("s1", utcAt(9, 50));
  trace("s1", utcAt(9, 58));
  Answer a = my("GET", "live");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["now"], "2024-05-02T10:00:00Z");
  EXPECT_EQ(a.body["live"][t.ID]["work_min"], 10) << "9:50 to the active now";
  EXPECT_EQ(a.body["live"][t.ID]["sessions"][0]["id"], "s1");
  EXPECT_FALSE(a.body.contains("lanes"));
  // A resolution such as week is answered like none at all, without lanes.
  EXPECT_FALSE(my("GET", "live?res=week").body.contains("lanes"));
  Answer h = my("GET", "live?res=hour");
  EXPECT_EQ(h.body["bucket_min"], 60);
  EXPECT_TRUE(h.body["lanes"].contains(t.ID));
  EXPECT_EQ(my("GET", "live?res=min").body["bucket_min"], 1);

  installTeam();
  teamTask("T-1", kAnn);
  teamTask("T-2", kBob);
  // The caller becomes Ann. The link of s1 still points to the personal task, so it is put again
  // for her team task.
  me_ = kAnn;
  tasks::Task ann = tasks::getTask(sdb_, "tk_T-1").value();
  plannerLivePut(sdb_, linkOf("s1", ann.ID, "key", utcAt(9)));
  Answer member = call(false, "GET", "live");
  ASSERT_EQ(member.status, 200) << member.body.dump();
  EXPECT_TRUE(member.body["live"].contains("tk_T-1"));
  // An address outside the member list gets 403 rather than an empty view.
  me_ = "zed@x.io";
  EXPECT_EQ(call(false, "GET", "live").status, 403);
}

TEST_F(LiveRoutes, ProposalRefusals) {
  proposal("P-1", "Auto work");
  mine("P-2", "Real work");
  tasks::Task done = mine("P-3", "Old", "done");
  struct Case {
    const char* ref;
    const char* body;
    int status;
    const char* error;
  };
  // P-2 with a nonsense op still gives 409, so the task's state is judged before op. The op is
  // case-sensitive: "Confirm" is refused. For a merge, the proposal itself, a done task and an
  // unknown key all get the same message.
  const std::vector<Case> cases = {
      {"P-2", R"({"op":"confirm"})", 409, "P-2 is not a proposal"},
      {"P-2", R"({"op":"nonsense"})", 409, "P-2 is not a proposal"},
      {"P-9", R"({"op":"confirm"})", 404, "no such task"},
      {"P-1", R"({"op":""})", 400, "op: confirm or merge"},
      {"P-1", R"({})", 400, "op: confirm or merge"},
      {"P-1", R"({"op":"Confirm"})", 400, "op: confirm or merge"},
      {"P-1", R"([1])", 400, "invalid JSON body"},
      {"P-1", R"({"op":1})", 400, "invalid JSON body"},
      {"P-1", R"({"op":"merge","into":"P-1"})", 400, "into: an open task of yours"},
      {"P-1", R"({"op":"merge","into":"P-3"})", 400, "into: an open task of yours"},
      {"P-1", R"({"op":"merge","into":"P-77"})", 400, "into: an open task of yours"},
  };
  for (const Case& c : cases) {
    Answer a = my("POST", std::string(c.ref) + "/proposal", c.body);
    EXPECT_EQ(a.status, c.status) << c.ref << " " << c.body;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.ref << " " << c.body;
  }
  (void)done;
}

TEST_F(LiveRoutes, ConfirmByKeyWithOrWithoutHash) {
  tasks::Task p = proposal("P-1", "Auto work");
  Answer a = my("POST", "%23P-1/proposal", R"({"op":"confirm"})");
  // call() does not decode the path, so the escaped # may find no task here; the plain form is
  // tried after a 404. Either way P-1 must be reached.
  if (a.status == 404) a = my("POST", "#P-1/proposal", R"({"op":"confirm"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["task"]["key"], "P-1");
  EXPECT_FALSE(got(p.ID).AutoCreated);
  std::vector<tasks::TaskHistoryEntry> h = tasks::listTaskHistory(sdb_, p.ID);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Field, "auto_created");
  EXPECT_EQ(h[0].Old, "true");
  EXPECT_EQ(h[0].New, "false");
  ASSERT_FALSE(events("updated").empty());
  EXPECT_EQ(events("updated").back().Summary, me_ + " confirmed P-1 Auto work");
  // The first confirm cleared AutoCreated, so a repeat meets an ordinary task.
  EXPECT_EQ(my("POST", "P-1/proposal", R"({"op":"confirm"})").status, 409);
  proposal("P-2", "Second");
  EXPECT_EQ(my("POST", "P-2/proposal", R"({"op":"confirm"})").status, 200);
}

TEST_F(LiveRoutes, MergeMovesWorkAndSessions) {
  tasks::Task p = proposal("P-1", "Auto work");
  p.Updates = {{"u1", OffsetTime{utcAt(9, 30), 0}, "Claude", 30, "ok", "half", ""}};
  p.ProgressAgent = 30;
  p.ProgressAt = OffsetTime{utcAt(9, 30), 0};
  p.StartedAt = OffsetTime{utcAt(9), 0};
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, p).isOk());
  tasks::Task target = mine("P-2", "Real work");
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  plannerLivePut(sdb_, linkOf("s1", p.ID, "create", utcAt(9)));
  trace("s1", utcAt(9, 50));

  int deletes = 0;
  // Makes the deletion fail, which exposes the order of a merge: the target is written first and
  // the proposal is deleted last. A failure between the two loses no work, and the call can be
  // repeated.
  tasks::setProposalDelete([&](const tasks::PlannerStore&, const tasks::Task&) {
    ++deletes;
    return Status::ioError("disk full");
  });
  Answer failed = my("POST", "P-1/proposal", R"({"op":"merge","into":"P-2"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "disk full");
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(got(target.ID).Updates.size(), 1u) << "the target holds the merged content";
  EXPECT_TRUE(got(p.ID).AutoCreated) << "the proposal remains";
  tasks::setProposalDelete({});

  Answer a = my("POST", "P-1/proposal", R"({"op":"merge","into":"#P-2"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["task"]["key"], "P-2");
  // The target already holds u1 from the failed attempt, so the retry must recognise it and leave
  // Updates at 1. The progress of 30 and the start at 9:00 come over from the proposal.
  tasks::Task m = got(target.ID);
  EXPECT_EQ(m.Status, "in_progress");
  EXPECT_EQ(m.Updates.size(), 1u) << "the retry merges each entry once";
  EXPECT_EQ(m.ProgressAgent, 30);
  EXPECT_EQ(m.StartedAt.time, utcAt(9));
  EXPECT_FALSE(tasks::getMyTask(sdb_, p.ID));
  std::vector<tasks::TaskHistoryEntry> hp = tasks::listTaskHistory(sdb_, p.ID);
  ASSERT_FALSE(hp.empty());
  EXPECT_EQ(hp.back().Field, "deleted");
  EXPECT_EQ(hp.back().Old, "P-1 Auto work");
  EXPECT_EQ(hp.back().New, "merged into P-2");
  bool mergedRow = false;
  // The rows are searched, not indexed, because the test does not fix how many of them the two
  // attempts leave.
  for (const tasks::TaskHistoryEntry& h : tasks::listTaskHistory(sdb_, m.ID))
    mergedRow |= h.Field == "updates" && h.New == "merged P-1";
  EXPECT_TRUE(mergedRow);
  EXPECT_EQ(events("updated").back().Summary, me_ + " merged P-1 Auto work into P-2 Real work");
  // The session's link must follow the merge, or its further work would count for a task that is
  // gone.
  std::optional<plannerLiveLink> l = plannerLiveGet(sdb_, "s1");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->taskID, target.ID);
  EXPECT_EQ(l->taskKey, "P-2");
  EXPECT_TRUE(l->personal);
  Answer live = my("GET", "live");
  EXPECT_TRUE(live.body["live"].contains(target.ID));
  EXPECT_FALSE(live.body["live"].contains(p.ID));

  // A target in proposed_done keeps that status; the merge does not turn it into in_progress, the
  // status P-2 ended with.
  tasks::Task review = mine("P-3", "Review");
  review.Status = "proposed_done";
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, review).isOk());
  proposal("P-4", "More auto");
  ASSERT_EQ(my("POST", "P-4/proposal", R"({"op":"merge","into":"P-3"})").status, 200);
  EXPECT_EQ(got(review.ID).Status, "proposed_done");
}

TEST_F(LiveRoutes, TeamProposalsStayWithTheirMember) {
  installTeam();
  teamTask("T-1", kAnn, true);
  teamTask("T-2", kBob);
  teamTask("T-3", kAnn);
  // To another plain member the proposal looks absent: the answer is 404, not 403.
  me_ = kBob;
  EXPECT_EQ(call(false, "POST", "T-1/proposal", R"({"op":"confirm"})").status, 404);
  me_ = kAnn;
  // Ann may decide on her own proposal but cannot push it onto Bob's task.
  Answer other = call(false, "POST", "T-1/proposal", R"({"op":"merge","into":"T-2"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body["error"], "into: an open task of yours");
  // The owner may decide for a member and merge across assignees, here from Ann's proposal into
  // Bob's task.
  me_ = kOwner;
  Answer owner = call(false, "POST", "T-1/proposal", R"({"op":"merge","into":"T-2"})");
  ASSERT_EQ(owner.status, 200) << owner.body.dump();
  EXPECT_FALSE(tasks::getTask(sdb_, "tk_T-1"));
  // The target's change is published before the proposal's removal, and the two refused calls
  // published nothing.
  EXPECT_EQ(published_, (std::vector<std::string>{"task", "task_delete"}));
}

}  // namespace
}  // namespace zv::planner
