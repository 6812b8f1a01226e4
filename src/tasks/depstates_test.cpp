// Dependency states, waiting rows, alerts, the agents' dependency lines and
// the open-tasks block, over a real project store.
#include "tasks/depstates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/localzone.h"
#include "projects/timeline.h"
#include "tasks/agentlive.h"
#include "tasks/deps.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"
#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::task;

// Runs on the store of its base fixture and adds a viewer, a fixed time zone and builders for
// tasks in a given state. The viewer and the live binding are process-wide hooks, so each test
// sets what it needs and TearDown clears both.
class DepStates : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    projects::TimelineServices tl;
    // The lambda reads me_ at each call, so a test can change the viewer after SetUp.
    tl.teamAuthorIdentity = [this] { return me_; };
    projects::setTimelineServices(tl);
  }
  void TearDown() override {
    // The registered lambda points at this fixture; left in place, it would outlive the object.
    projects::setTimelineServices({});
    setLiveBinding({});
  }
  SysTime now() const { return at().time; }
  // A window around now at which the expected progress is 50.
  static Task halfway(Task t) {
    t.UserStart = "2024-05-02T08:00:00Z";
    t.UserDue = "2024-05-02T12:00:00Z";
    return t;
  }
  // Sets status, flag and time together: "ready" needs the first two, and the time becomes both
  // the end and the confirmation of the resolved dependency.
  static Task confirmedAt(Task t, SysTime when) {
    t.Status = "done";
    t.Confirmed = true;
    t.ConfirmedAt = OffsetTime{when, 0};
    return t;
  }
  // The ID differs from the key, so an expected text shows which of the two the code used.
  Task waiting(const std::string& key, std::vector<std::string> on) {
    Task t = task(key, "pt_" + key);
    t.Source = "personal";
    t.DependsOn = std::move(on);
    return t;
  }

  // Alert keys contain the local date, so a fixed zone keeps the expected "2024-05-02" the same on
  // each machine.
  zv::testing::ScopedLocalZone zone_{"UTC"};
  std::string me_ = "ann@x.io";
};

TEST_F(DepStates, ResolvesEachKeyToAState) {
  const views::plHoursCfg cfg;
  Task notConfirmed = task("T-1");
  notConfirmed.Status = "done";
  // The two tasks sit on either side of the limit: a lag of 50 - 45 = 5 points is late, 50 - 46 =
  // 4 is not.
  Task behind5 = halfway(task("T-2"));
  behind5.ProgressAgent = 45;
  Task behind4 = halfway(task("T-3"));
  behind4.ProgressAgent = 46;
  Task ready = confirmedAt(task("T-4"), now() - std::chrono::hours(1));
  ready.AssigneeEmail = "dev.one@x.io";
  // Has a due date but no due time of its own, so it is late while its due text stays empty.
  Task overdue = task("T-5");
  overdue.DueDate = "2024-05-01";
  Task w = task("T-9");
  // "t-2" checks that case does not matter in the lookup; "T-77" is in no plan and must come back
  // unresolved, not dropped.
  w.DependsOn = {"T-1", "t-2", "T-3", "T-4", "T-5", "T-77"};
  const std::vector<Task> plan = {notConfirmed, behind5, behind4, ready, overdue, w};
  std::vector<TaskDep> deps = taskDepsOf(taskDepsByKey(plan), cfg, now(), w);
  ASSERT_EQ(deps.size(), 6u);
  const std::vector<std::string> want = {"wait", "late", "wait", "ready", "late", "wait"};
  for (size_t i = 0; i < deps.size(); ++i)
    EXPECT_EQ(deps[i].State, want[i]) << deps[i].On;
  EXPECT_EQ(deps[0].Pct, 100) << "done counts fully but is not ready before the confirmation";
  EXPECT_EQ(deps[1].On, "t-2") << "the key as written";
  EXPECT_EQ(deps[1].Due, "2024-05-02T12:00:00Z");
  EXPECT_EQ(deps[3].Confirmed, ready.ConfirmedAt.time);
  EXPECT_EQ(deps[3].End, ready.ConfirmedAt.time);
  EXPECT_EQ(deps[4].Due, "") << "without a manager the due text is the own one";
  EXPECT_TRUE(deps[5].TaskID.empty());
  EXPECT_EQ(taskDepToJson(deps[5]).dump(), R"({"on":"T-77","pct":0,"state":"wait"})");

  // Six dependencies minus the ready T-4 and the unknown T-77 leave four rows: T-2 and T-5 are
  // late and come first, then T-1 and T-3 in their listed order.
  std::vector<views::OVWait> rows = taskWaits(plan, "", false, cfg, now());
  ASSERT_EQ(rows.size(), 4u) << "ready and unknown dependencies make no row";
  EXPECT_EQ(rows[0].State, "late");
  EXPECT_EQ(rows[1].State, "late");
  EXPECT_EQ(rows[2].On, "T-1");
  EXPECT_TRUE(rows[0].Mine && rows[0].ForMe);
  // This viewer neither owns the waiting task nor holds it up, so rows appear only when all are
  // asked for.
  EXPECT_TRUE(taskWaits(plan, "zed@x.io", false, cfg, now()).empty());
  EXPECT_EQ(taskWaits(plan, "zed@x.io", true, cfg, now()).size(), 4u);
}

TEST_F(DepStates, WhoShortAndUpstreamFolders) {
  EXPECT_EQ(whoShort("dev.one@x.io"), "Dev.one");
  EXPECT_EQ(whoShort("  @x.io "), "@x.io");
  EXPECT_EQ(whoShort(""), "?");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  // The last case names six folders, a to f, with a given twice; sorting and the limit of 4 leave
  // a to d. In the case before it, the first four paths name no folder at all. Each case needs at
  // least one path, because the failure text prints the first.
  const std::vector<Case> cases = {
      {{"src\\app\\main.go"}, {"src/app/"}},
      {{"main.go"}, {}},
      {{"docs"}, {"docs/"}},
      {{"web/**"}, {"web/"}},
      {{"src/app"}, {"src/"}},
      {{"/", "/**", ".", "  ", "lib/"}, {"lib/"}},
      {{"f/a.go", "e/b.go", "d/", "c/x.txt", "b/y", "a/**", "a/z.c"}, {"a/", "b/", "c/", "d/"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(taskDepsFolders(c.paths), c.want) << c.paths.front();
}

TEST_F(DepStates, AlertsOfTheProject) {
  // Six days lie inside the alert period, and seven days are exactly its excluded end.
  Task ready6 = confirmedAt(task("P-1", "pt_1"), now() - std::chrono::hours(24 * 6));
  ready6.Source = "personal";
  ready6.Title = "Schema";
  Task ready7 = confirmedAt(task("P-2", "pt_2"), now() - std::chrono::hours(24 * 7));
  ready7.Source = "personal";
  Task late = task("P-3", "pt_3");
  late.Source = "personal";
  late.Title = "Login page";
  late.AssigneeEmail = "dev.one@x.io";
  late.DueDate = "2024-05-01";
  late.ProgressAgent = 30;
  // P-4 yields one ready alert for P-1, none for P-2 and a late one for P-3; P-5 adds a second
  // late one for P-3. That makes the three alerts expected below.
  for (const Task& t :
       {ready6, ready7, late, waiting("P-4", {"P-1", "P-2", "P-3"}), waiting("P-5", {"P-3"})})
    ASSERT_TRUE(putMyTaskRaw(sdb_, t).isOk());
  // Waits for the same late task but is done itself, so it must not raise a fourth alert.
  Task closed = waiting("P-6", {"P-3"});
  closed.Status = "done";
  ASSERT_TRUE(putMyTaskRaw(sdb_, closed).isOk());

  // A project without an open store gives no alerts instead of failing.
  EXPECT_TRUE(alertsDeps({"p1", root_, "Proj", nullptr}, now()).empty());
  std::vector<projects::Alert> got = alertsDeps({"p1", root_, "Proj", sdb_}, now());
  ASSERT_EQ(got.size(), 3u);
  const int64_t confirmed = std::chrono::duration_cast<std::chrono::seconds>(
                                ready6.ConfirmedAt.time.time_since_epoch())
                                .count();
  const projects::Alert& ok = got[0];
  EXPECT_EQ(ok.Key, "p1|dependency|pt_P-4|pt_1|ok|" + std::to_string(confirmed));
  EXPECT_EQ(ok.Severity, "info");
  EXPECT_EQ(ok.Title, "P-1 is confirmed: P-4 can go on");
  EXPECT_EQ(ok.Detail, "P-1 Schema");
  EXPECT_EQ(ok.Fix, "Open P-4 in the overview and start it.");
  EXPECT_EQ(ok.LangKey, "app.alerts.dependency_ok");
  EXPECT_EQ(ok.Route, "timeline");
  EXPECT_EQ(ok.Kind, "dependency");
  const projects::Alert& lateA = got[1];
  EXPECT_EQ(lateA.Key, "p1|dependency|pt_P-4|pt_3|late|2024-05-02") << "keyed by today";
  EXPECT_EQ(lateA.Severity, "warn");
  EXPECT_EQ(lateA.Title, "P-3 is late: P-4 waits (Dev.one, 30 %)");
  EXPECT_EQ(lateA.Detail, "P-3 Login page");
  EXPECT_EQ(lateA.Fix, "Talk with Dev.one or move the plan of P-4.");
  EXPECT_EQ(lateA.LangKey, "app.alerts.dependency_late");
  // The late branch sets "due" even when the text is empty, so the parameter has to be present.
  const std::map<std::string, std::string> params = {{"task", "P-4"},       {"on", "P-3"},
                                                     {"who", "Dev.one"},    {"pct", "30"},
                                                     {"title", "Login page"}, {"due", ""}};
  EXPECT_EQ(lateA.Params, params);
  EXPECT_EQ(got[2].Key, "p1|dependency|pt_P-5|pt_3|late|2024-05-02");
  // The sub value is already part of the key and is left out of the JSON.
  EXPECT_EQ(projects::alertToJson(ok).contains("sub"), false);
}

TEST_F(DepStates, BriefLinesNameTheBlockedWork) {
  Task dep = task("P-1", "pt_1");
  dep.Source = "personal";
  dep.AssigneeEmail = "dev.one@x.io";
  dep.ProgressAgent = 40;
  dep.ProgressFiles = {"api/users.go"};
  Task w = waiting("P-2", {"P-1"});
  const std::vector<Task> plan = {dep, w};
  EXPECT_EQ(taskDepsBriefLines(root_, sdb_, {dep}, plan, now()), "") << "not even the heading";

  LiveBinding b;
  // Claims exist for this one ID only. The expected line then shows both sources in order: "api/"
  // from the progress file and "web/" from the claim.
  b.boundClaims = [](const std::string&, const SessionsDBPtr&, std::string_view id, SysTime) {
    return id == "pt_1" ? std::vector<std::string>{"web/**"} : std::vector<std::string>{};
  };
  setLiveBinding(b);
  EXPECT_EQ(taskDepsBriefLines(root_, sdb_, {w}, plan, now()),
            "dependencies (SPEC-UI-5):\n"
            "  P-2 is blocked by P-1 (Dev.one, 40 %): do not touch api/, web/ \xE2\x80\x94 not a "
            "hard block: work only on what does not need it, or wait for the confirmation\n");
}

// Covers the rendered open-tasks block with team tasks assigned to the viewer. It inherits the
// hooks of DepStates, since the block depends on who the viewer is.
class OpenTasksBlock : public DepStates {
 protected:
  Task mineTeam(int n) {
    Task t = task("T-" + std::to_string(n));
    t.AssigneeEmail = me_;
    t.Title = "Work " + std::to_string(n);
    // An ASSERT macro returns without a value and so does not compile in a function that returns a
    // Task; hence EXPECT.
    EXPECT_TRUE(putTaskRaw(sdb_, t).isOk());
    return t;
  }
  static std::string noneText() {
    return "no open Planner task assigned to you. Work outside the existing tasks: log it as a "
           "task of your own with task_create (assigned to you, marked unplanned, the manager "
           "sees it).\n";
  }
};

TEST_F(OpenTasksBlock, TenLinesAndTheRest) {
  for (int i = 1; i <= 12; ++i)
    mineTeam(i);
  const std::string block = renderMyTasks(sdb_);
  std::istringstream in(block);
  std::string line;
  int taskLines = 0;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    lines.push_back(line);
    // Finding the prefix at position 0 is a starts-with test, so the heading, the rest line and
    // the tools line are not counted.
    if (line.rfind("  T-", 0) == 0) ++taskLines;
  }
  EXPECT_EQ(taskLines, 10);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "your open tasks (Planner, assigned to you):");
  EXPECT_EQ(lines[11], "  \xE2\x80\xA6 and 2 more (app: Planner)");
  EXPECT_EQ(lines.back(),
            "tools: task_take, task_progress, task_subtask_add, task_propose_done, task_create, "
            "task_update (task = the key); put the key in memory_set (\"task\":\"T-1\").");
  EXPECT_EQ(block.back(), '\n');
}

TEST_F(OpenTasksBlock, NoIdentityOrNoStoreSaysNothingIsOpen) {
  // An open task is stored first, so the text below can only come from the missing store or the
  // missing viewer.
  mineTeam(1);
  EXPECT_EQ(renderMyTasks(nullptr), noneText());
  me_ = "";
  EXPECT_EQ(renderMyTasks(sdb_), noneText());
}

TEST_F(OpenTasksBlock, ABlockedTaskAsAWholeText) {
  // Belongs to someone else, so it matters to the viewer only as the blocker of T-2. T-3 has no
  // dependency and serves as the contrast.
  Task dep = task("T-1");
  dep.AssigneeEmail = "dev.one@x.io";
  dep.ProgressAgent = 20;
  dep.ProgressFiles = {"src/api/handler.go"};
  dep.DueDate = "2024-05-01";
  dep.CreatedBy = "boss@x.io";
  ASSERT_TRUE(putTaskRaw(sdb_, dep).isOk());
  Task w = task("T-2");
  w.AssigneeEmail = me_;
  w.Title = "Client for the new API";
  w.DependsOn = {"T-1"};
  ASSERT_TRUE(putTaskRaw(sdb_, w).isOk());
  Task free = task("T-3");
  free.AssigneeEmail = me_;
  free.Title = "Docs";
  ASSERT_TRUE(putTaskRaw(sdb_, free).isOk());
  // The whole text is compared, spacing included. If the file cannot be opened, the expected text
  // is empty and the comparison fails.
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/src/tasks/testdata/open_tasks_block.txt");
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(renderMyTasks(sdb_), want.str());
}

}  // namespace
}  // namespace zv::tasks
