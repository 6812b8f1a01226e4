/*
 * Drives the manager overview through the same route a browser request takes and compares fields
 * of the JSON answer. The fixture sets up one project, one team and a fixed clock; each test
 * writes events, tasks, usage rows or standup reports straight into the project's database or the
 * report source, then calls overview(). As the answer is worked out per request, a test may change
 * the role, the clock or the data between two calls and see the new result. The expected numbers
 * depend on the clock in env, so times are given relative to it or set by the test.
 */
#include "teamrt/manageroverview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/account.h"
#include "base/httprecorder.h"
#include "base/statedir.h"
#include "base/testing/localzone.h"
#include "base/timefmt.h"
#include "projects/managermeta.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "teamrt/install.h"
#include "teamrt/manager.h"
#include "teamrt/testing/env.h"
#include "teamrt/testing/hubapi.h"
#include "usage/prices.h"
#include "usage/store.h"
#include "web/projectrouter.h"

namespace zv::teamrt {
namespace {

using nlohmann::json;
using testing::member;
using testing::project;
using testing::TeamEnv;
using testing::teamOf;

// Project "p1" is team "t1"'s project "tp1"; this machine is me@x.io, its
// role as given. The team clock stands at 2025-03-01T09:30:00Z.
class Overview : public ::testing::Test {
 protected:
  // The root has to exist before setRole, which puts it into the team's project. The account set
  // here is the member "42" that setRole lists, which is what gives this machine its role.
  void SetUp() override {
    ASSERT_TRUE(installTeamRuntime(env.projects().services()).isOk());
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    root = env.makeRoot("proj");
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "Shop", root, false}};
    });
    setAccountUserID("42");
    setAccountEmail("me@x.io");
    setRole("owner");
    ManagerReportDays days;
    // The lambda reads the field at call time, so a test can assign reports after SetUp and again
    // between two requests.
    days.list = [this](const projects::SessionsDBPtr&) { return reports; };
    setManagerReportDays(std::move(days));
  }
  // Replaces the whole team, so a later call changes the role the next request sees. Of the four
  // members one is removed, hence a members_total of 3.
  void setRole(const std::string& role) {
    TeamInfo t = teamOf("t1", "Team One", role, {project("tp1", root)});
    t.members = {member("42", "me@x.io", role), member("7", "ann@x.io", "member"),
                 member("8", "bob@x.io", "admin"), member("9", "old@x.io", "member", "removed")};
    setTeamsFromMine({t}, {});
  }
  json overview(int want = 200) {
    web::Request r = web::Request::make("GET", "/api/project/p1/manager/overview");
    r.remoteAddr = "127.0.0.1:5000";
    web::TestResponse w;
    tasks::routeManager(w, r, "p1", "overview");
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(w.status(), want) << w.body;
    return json::parse(w.body, nullptr, false);
  }
  projects::SessionsDBPtr sdb() { return web::projectHandles().sdb("p1"); }
  // The running number keeps the ids distinct even where several events share one time, as the
  // three lock events at now do.
  void event(SysTime at, std::string author, std::string agent, std::string kind,
             std::string action = "edited") {
    projects::Event ev;
    ev.ID = "e" + std::to_string(++seq);
    ev.TS = at;
    ev.Author = std::move(author);
    ev.Agent = std::move(agent);
    ev.Kind = std::move(kind);
    ev.Action = std::move(action);
    ev.Summary = "s";
    ASSERT_TRUE(projects::putEventRaw(sdb(), ev).isOk());
  }
  void task(std::string key, int64_t planned, std::function<void(tasks::Task&)> edit = {}) {
    tasks::Task t;
    // Built before key is moved into t.Key; the title below reads t.Key for the same reason. The
    // edit runs last, so it can override any default.
    t.ID = "id-" + key;
    t.ProjectID = "p1";
    t.Key = std::move(key);
    t.Title = "Task " + t.Key;
    t.Status = "open";
    t.PlannedPct = planned;
    if (edit) edit(t);
    ASSERT_TRUE(tasks::putTaskRaw(sdb(), t).isOk());
  }
  // A checklist with its first items ticked: ticks(10, 4) stands for 40 percent. done must not
  // exceed total, or the loop writes past the vector.
  static std::vector<tasks::CheckItem> ticks(int total, int done) {
    std::vector<tasks::CheckItem> out(static_cast<size_t>(total));
    for (int i = 0; i < done; ++i)
      out[static_cast<size_t>(i)].Done = true;
    return out;
  }

  TeamEnv env;
  std::string root;
  std::vector<Json> reports;
  int seq = 0;
};

// The second half repeats the request as admin in the same fixture, which shows that the role is
// looked up per request.
TEST_F(Overview, OnlyOwnerAndAdmins) {
  setRole("member");
  json a = overview(403);
  EXPECT_EQ(a["message"], "The Manager is for the team owner and admins.");
  setRole("admin");
  a = overview();
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["team_id"], "t1");
  EXPECT_EQ(a["team_name"], "Team One");
  EXPECT_EQ(a["project_name"], "Shop");
  EXPECT_EQ(a["day"], usage::usageDay(env.now()));
  EXPECT_EQ(a["on_hub"], false);
  EXPECT_EQ(a["planning_source"], "zorvane");
  // The removed member does not count.
  EXPECT_EQ(a["members_total"], 3);
}

TEST_F(Overview, OnACompanyHub) {
  // The team servers file is read once per run: named before the first call.
  testing::HubAPIStub::servers(json::array({{{"team_id", "t1"},
                                             {"mode", "hub"},
                                             {"web_url", "https://hub.invalid"},
                                             {"hub_id", "h1"}}}));
  json a = overview();
  EXPECT_EQ(a["on_hub"], true);
  EXPECT_EQ(a["ok"], true);
}

TEST_F(Overview, TodaysAgentsAuthorsAndRefusals) {
  const SysTime now = env.now();
  const SysTime midnight = startOfLocalDay(now);
  event(now - std::chrono::minutes(5), "", "claude", "file");           // this machine
  event(now - std::chrono::minutes(4), " Me@X.io ", "claude", "file");  // the same author
  event(now - std::chrono::minutes(3), "ann@x.io", "codex", "task");    // a task event: no agent
  event(now - std::chrono::minutes(2), "zed@y.io", "aider", "file");    // outside the roster
  event(now - std::chrono::minutes(1), "ann@x.io", "Dashboard", "file");
  event(now, "ann@x.io", "cursor", "lock", "refused");
  event(now, "ann@x.io", "", "lock", "refused");
  event(now, "bob@x.io", "", "lock", "granted");
  // Yesterday's events count nowhere.
  event(midnight - std::chrono::seconds(1), "bob@x.io", "gemini", "file");
  event(midnight - std::chrono::seconds(2), "bob@x.io", "", "lock", "refused");
  json a = overview();
  EXPECT_EQ(a["members_active"], 3);  // me, zed, ann
  // Sorted by name, not by time: claude came first. codex appears on a task event only, Dashboard
  // is not taken for an agent, and gemini's event lies before midnight.
  EXPECT_EQ(a["agents_active"], json({"aider", "claude", "cursor"}));
  EXPECT_EQ(a["refusals_today"], 2);
}

TEST_F(Overview, TodayIsTheLocalCalendarDay) {
  // Central European time: the spring day lasts 23 hours, the autumn day 25.
  zv::testing::ScopedLocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Both days show why midnight can't be found by subtracting the clock reading. In spring it is
  // 12:00 local time but only 39600 seconds (11 hours) since midnight; going back 12 would let in
  // the codex event. In autumn it is 21:00 but 79200 seconds (22 hours) have passed; going back 21
  // would miss both events at the start of the day.
  struct Case {
    int64_t now;       // unix seconds
    const char* day;   // the local day then
    int64_t midnight;  // its local midnight
  } cases[] = {
      {1743328800, "2025-03-30", 1743289200},  // 10:00Z; midnight 2025-03-29T23:00Z
      {1761508800, "2025-10-26", 1761429600},  // 20:00Z; midnight 2025-10-25T22:00Z
  };
  // The events of the first case stay in the database during the second; they lie months before
  // its day and must not count.
  for (const Case& c : cases) {
    env.setNow(fromUnixSeconds(c.now));
    event(fromUnixSeconds(c.midnight - 1), "ann@x.io", "codex", "file");
    // Exactly midnight belongs to the new day. The event names no agent, so it adds a refusal but
    // no active member.
    event(fromUnixSeconds(c.midnight), "ann@x.io", "", "lock", "refused");
    event(fromUnixSeconds(c.midnight + 1), "bob@x.io", "claude", "file");
    json a = overview();
    EXPECT_EQ(a["day"], c.day);
    EXPECT_EQ(a["agents_active"], json({"claude"})) << c.day;
    EXPECT_EQ(a["members_active"], 1) << c.day;
    EXPECT_EQ(a["refusals_today"], 1) << c.day;
  }
}

// The cases sit on both sides of the limit: 50 - 40 = 10 points is behind, 50 - 41 = 9 is not.
// T-04 has a full checklist but a confirmed 20 percent, so it lags by 40; T-05 has an empty one
// but a confirmed 55, so it lags by only 5.
TEST_F(Overview, TasksAtRisk) {
  struct Case {
    std::string key;
    int64_t planned;
    std::function<void(tasks::Task&)> edit;
    std::string reason;  // "" = not at risk
    // Compared only for tasks at risk; the 0 of the others is not read.
    int64_t real;
  } cases[] = {
      {"T-01", 50, [](tasks::Task& t) { t.Checklist = ticks(10, 4); }, "behind", 40},
      {"T-02", 50, [](tasks::Task& t) { t.Checklist = ticks(100, 41); }, "", 0},
      {"T-03", 0, [](tasks::Task& t) { t.Checklist = ticks(10, 0); }, "", 0},
      // Confirmed: the actual share counts, not the checklist's.
      {"T-04", 60,
       [](tasks::Task& t) {
         t.Checklist = ticks(2, 2);
         t.Confirmed = true;
         t.ActualPct = 20;
       },
       "behind", 20},
      {"T-05", 60,
       [](tasks::Task& t) {
         t.Checklist = ticks(10, 0);
         t.Confirmed = true;
         t.ActualPct = 55;
       },
       "", 0},
      {"T-06", 10,
       [](tasks::Task& t) {
         // Before the clock's 2025-03-01. Without a checklist the real share comes out as the
         // planned 10, so the date alone puts this task at risk.
         t.DueDate = "2025-02-20";
         t.AssigneeEmail = "ann@x.io";
       },
       "overdue", 10},
  };
  for (const Case& c : cases)
    task(c.key, c.planned, c.edit);
  // Done work is counted but can't be at risk. The two personal tasks count nowhere, not even the
  // overdue T-08, which leaves T-01 to T-06 open and T-07 done.
  task("T-07", 90, [](tasks::Task& t) { t.Status = "done"; });
  task("T-08", 90, [](tasks::Task& t) {
    t.Source = "personal";
    t.DueDate = "2025-01-01";
  });
  task("T-09", 90, [](tasks::Task& t) {
    t.Source = "personal";
    t.Status = "done";
  });
  json a = overview();
  EXPECT_EQ(a["tasks_open"], 6);
  EXPECT_EQ(a["tasks_done"], 1);
  json want = json::array();
  for (const Case& c : cases) {
    if (c.reason.empty()) continue;
    json r{{"key", c.key},
           {"title", "Task " + c.key},
           {"reason", c.reason},
           {"planned_pct", c.planned},
           {"real_pct", c.real}};
    // The lists are compared whole, so the other tasks must lack this key rather than carry an
    // empty one.
    if (c.key == "T-06") r["assignee"] = "ann@x.io";
    want.push_back(r);
  }
  EXPECT_EQ(a["tasks_at_risk"], want);
}

TEST_F(Overview, BlockersOfTheLatestStandupDay) {
  auto report = [](std::string day, std::string kind, std::string name, std::string email,
                   std::vector<std::string> blockers) {
    Json r{{"day", day}, {"member_email", email}, {"blockers", blockers}};
    if (!kind.empty()) r["kind"] = kind;
    if (!name.empty()) r["member_name"] = name;
    return r;
  };
  // In the stored order: day descending, then member.
  reports = {report("2025-03-05", "agent_week", "", "ann@x.io", {"never shown"}),
             report("2025-03-04", "agent_session", "", "ann@x.io", {"agent stuck"}),
             report("2025-03-04", "", "  ", "bob@x.io", {"waiting for keys", "no CI"}),
             report("2025-03-04", "", "Me", "me@x.io", {}),
             report("2025-03-03", "", "", "ann@x.io", {"old"})};
  // The newest report is an agent_week and does not set the day, so 2025-03-04 wins; the
  // agent_session of that day does count. Each blocker gives a row of its own, a blank or missing
  // name falls back to the e-mail, and a report with no blockers adds nothing.
  json a = overview();
  EXPECT_EQ(a["blockers_day"], "2025-03-04");
  EXPECT_EQ(a["blockers"], json::parse(R"([
    {"member": "ann@x.io", "day": "2025-03-04", "text": "agent stuck"},
    {"member": "bob@x.io", "day": "2025-03-04", "text": "waiting for keys"},
    {"member": "bob@x.io", "day": "2025-03-04", "text": "no CI"}])"));
  // Only agent work reports: no day, no blockers.
  reports = {report("2025-03-05", "agent_week", "", "ann@x.io", {"x"})};
  a = overview();
  EXPECT_EQ(a["blockers_day"], "");
  EXPECT_EQ(a["blockers"], json::array());
}

TEST_F(Overview, CostsOfTodayAndTheMonth) {
  json a = overview();
  const json zero{{"real_usd", 0.0}, {"api_equiv_usd", 0.0}};
  EXPECT_EQ(a["cost_today"], zero);
  EXPECT_EQ(a["cost_month"], zero);
  EXPECT_EQ(a["budget"]["month_to_date_usd"], 0.0);
  EXPECT_EQ(a["budget"]["state"], "none");

  // A stored budget, rows of today, earlier this month and last month.
  ASSERT_TRUE(projects::putManagerMeta(sdb(), "usage_budget",
                                       Json{{"monthly_usd", 100.0},
                                            {"basis", "api"},
                                            {"alert_pct", 50},
                                            {"updated_at", "2025-02-01T00:00:00Z"},
                                            {"updated_by", "me@x.io"}})
                  .isOk());
  // Taken from the price table, so that a change of prices does not break the test.
  const usage::UsagePrice price = usage::usagePriceTable().front();
  auto row = [&](std::string day, int64_t input) {
    usage::UsageDaily d;
    d.Day = std::move(day);
    d.Member = "ann@x.io";
    d.Tool = "claude_code";
    d.Model = price.Model;
    d.Tokens.Input = input;
    return d;
  };
  const std::string today = usage::usageDay(env.now());
  ASSERT_EQ(today, "2025-03-01");
  // The clock moves on two days, so the row under `today` becomes an earlier day of the month.
  // Today's cost is then the 1 million tokens of 2025-03-03, and the month's is 2 + 1 = 3 million;
  // February's 9 million must stay out.
  env.setNow(env.now() + std::chrono::hours(24 * 2));  // 2025-03-03
  const std::string later = usage::usageDay(env.now());
  ASSERT_TRUE(sdb()->knowledge()->update([&](kv::Tx& tx) {
    return usage::usageAddDailyTx(
        tx, {row("2025-02-28", 9'000'000), row(today, 2'000'000), row(later, 1'000'000)});
  }));
  usage::UsageTokens one;
  one.Input = 1'000'000;
  const double perMillion = usage::usageCost(one, price);
  // With a price of zero the comparisons below would hold even if no row were read.
  ASSERT_GT(perMillion, 0);
  a = overview();
  EXPECT_NEAR(a["cost_today"]["api_equiv_usd"].get<double>(), perMillion, 0.01);
  EXPECT_NEAR(a["cost_month"]["api_equiv_usd"].get<double>(), 3 * perMillion, 0.01);
  EXPECT_EQ(a["cost_today"]["real_usd"], 0.0);
  EXPECT_EQ(a["budget"]["monthly_usd"], 100.0);
  EXPECT_EQ(a["budget"]["basis"], "api");
  EXPECT_EQ(a["budget"]["month"], "2025-03");
  EXPECT_NEAR(a["budget"]["month_to_date_usd"].get<double>(), 3 * perMillion, 0.01);
}

}  // namespace
}  // namespace zv::teamrt
