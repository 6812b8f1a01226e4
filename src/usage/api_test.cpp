#include "usage/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/localzone.h"
#include "projects/managermeta.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "usage/collect.h"
#include "usage/pattern.h"
#include "usage/rebuild.h"
#include "usage/store.h"
#include "usage/testing/seams.h"

namespace zv::usage {
namespace {

struct Answer {
  int status = 0;
  Json body;
};

class UsageApi : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = env_.makeRoot("home");
    const std::string home = home_;
    setUsageEnv(UsageEnv{[home] { return home; }, [](const char*) { return std::string(); }});
  }
  void TearDown() override { setUsageEnv(UsageEnv{}); }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    web::Request r = web::Request::make(method, target);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    const std::string path = target.substr(0, target.find('?'));
    if (path.rfind("/api/usage", 0) == 0) {
      routeUsage(w, r, path.substr(10));
    } else {
      // /api/project/{id}/usage
      const std::string id = path.substr(13, path.size() - 13 - 6);
      apiProjectUsageOwn(w, r, id);
    }
    Answer a;
    a.status = w.status();
    Result<Json> j = parseJSON(w.body);
    if (j) a.body = *j;
    return a;
  }

  testing::ScopedLocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string home_;
};

TEST_F(UsageApi, PeriodsOfTheViews) {
  const SysTime now = nowTime();
  const std::string today = usageDay(now);
  const std::string month = today.substr(0, 7);
  const std::string far = usageDayShift(today, 400).substr(0, 7);
  struct Case {
    std::string query, from, to;  // from empty: refused
  } cases[] = {
      {"", usageDayShift(today, -29), today},
      {"days=1", today, today},
      {"days=366", usageDayShift(today, -365), today},
      {"days=0", "", ""},
      {"days=367", "", ""},
      {"days=abc", "", ""},
      {"days=%207", "", ""},
      {"month=2025-13", "", ""},
      {"month=2025-02", "2025-02-01", "2025-02-28"},
      {"month=" + month, month + "-01", today},
      {"month=" + far, far + "-01", far + "-01"},
      {"from=2025-01-01", "", ""},  // more than 366 days to today
      {"from=" + usageDayShift(today, -3), usageDayShift(today, -3), today},
      {"to=2025-01-01", "", ""},
      {"from=2025-02-02&to=2025-02-01", "", ""},
      {"from=2025-01-01&to=2026-01-01", "2025-01-01", "2026-01-01"},  // 366 days
      {"from=2024-01-01&to=2025-01-01", "", ""},                      // 367 (leap year)
      {"from=" + today + "&to=" + usageDayShift(today, 10), today, usageDayShift(today, 10)},
      {"from=2025-02-30&to=2025-03-01", "", ""},
  };
  for (const Case& c : cases) {
    web::Request r = web::Request::make("GET", "/api/usage?" + c.query);
    auto p = usagePeriod(r, now);
    if (c.from.empty()) {
      EXPECT_FALSE(p) << c.query;
      Answer a = call("GET", "/api/usage?" + c.query);
      EXPECT_EQ(a.status, 400) << c.query;
      EXPECT_EQ(a.body["error"], kUsageBadPeriod);
      continue;
    }
    ASSERT_TRUE(p) << c.query;
    EXPECT_EQ(p->first, c.from) << c.query;
    EXPECT_EQ(p->second, c.to) << c.query;
  }
}

TEST_F(UsageApi, RoutesSettingsAndProjectFilter) {
  const std::string root = env_.makeRoot("proj");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root, false}};
  });
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/usage/settings", "", 404, "unknown usage endpoint"},
      {"PUT", "/api/usage/prices", "", 404, "unknown usage endpoint"},
      {"POST", "/api/usage/members", "", 404, "unknown usage endpoint"},
      {"GET", "/api/usage/Prices", "", 404, "unknown usage endpoint"},
      {"POST", "/api/usage/settings", "{}", 400, "body: {\"enabled\": true|false}"},
      {"POST", "/api/usage/settings", R"({"enabled":null})", 400,
       "body: {\"enabled\": true|false}"},
      {"POST", "/api/usage/settings", R"({"enabled":"yes"})", 400,
       "body: {\"enabled\": true|false}"},
      {"POST", "/api/usage/settings", R"({"enabled":false,"x":")" + std::string(4090, 'a') + "\"}",
       400, "body: {\"enabled\": true|false}"},
      {"GET", "/api/project/nope/usage", "", 404, "project not found"},
      {"GET", "/api/usage/members", "", 404, "project not found"},
      {"GET", "/api/usage/insights", "", 200, ""},
      {"GET", "/api/usage/pattern?days=7", "", 200, ""},
      {"GET", "/api/usage/limits?month=2026-02", "", 200, ""},
      {"GET", "/api/usage/insights?days=400", "", 400, kUsageBadPeriod},
      {"POST", "/api/usage/pattern", "", 404, "unknown usage endpoint"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.target;
    }
  }

  Answer off = call("POST", "/api/usage/settings", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body["settings"]["enabled"], false);
  EXPECT_FALSE(usageSettings().Enabled);
  EXPECT_TRUE(usageLastResult().At == SysTime{});  // no pass started

  Answer none = call("GET", "/api/usage?project=nothing");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["project_id"], "nothing");
  EXPECT_EQ(none.body["view"]["totals"]["total_tokens"], 0);
  EXPECT_FALSE(none.body.contains("policy"));
  for (const char* k : {"member", "settings", "last_run", "tools", "sharing", "plan_catalog",
                        "tool_labels", "hooks_status", "hooks_line"})
    EXPECT_TRUE(none.body.contains(k)) << k;
  EXPECT_EQ(none.body["prices_checked"], "2026-09-28");

  Answer own = call("GET", "/api/project/p1/usage?days=1");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body["project_id"], "p1");

  Answer refresh = call("POST", "/api/usage/refresh");
  EXPECT_EQ(refresh.status, 200);
  EXPECT_EQ(refresh.body["ok"], true);
  EXPECT_EQ(refresh.body["run"]["disabled"], true);
}

TEST_F(UsageApi, PriceRows) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"model":"Vendor/Model-X-20250101","provider":"  My   Co ","input":1,"output":2})", 200,
       ""},
      {R"({"model":"other","cache_read":10000,"input":1})", 200, ""},
      {R"({"model":"y","cache_read":10000.01,"input":1})", 400,
       "prices are USD per million tokens, 0..10000"},
      {R"({"model":"z","input":-1})", 400, "prices are USD per million tokens, 0..10000"},
      {R"({"model":"only-out","output":5})", 200, ""},
      {R"({"model":"a b","input":1})", 400, "model id required (no spaces)"},
      {R"({"model":"a|b","input":1})", 400, "model id required (no spaces)"},
      {R"({"model":")" + std::string(81, 'm') + R"(","input":1})", 400,
       "model id required (no spaces)"},
      {R"({"model":"zero"})", 400, "input or output price required"},
      {"not json", 400, "invalid JSON body"},
      {R"({"model":"model-x","input":7,"output":8})", 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", "/api/usage/prices", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.body;
    }
  }
  Json stored;
  ASSERT_TRUE(usageMetaGet("prices", stored));
  ASSERT_EQ(stored.size(), 3u);
  // The repeat replaced the first row and went to the end.
  EXPECT_EQ(stored[0]["model"], "other");
  EXPECT_EQ(stored[1]["model"], "only-out");
  EXPECT_EQ(stored[2]["model"], "model-x");
  EXPECT_EQ(stored[2]["input"], 7);

  Answer del = call("DELETE", "/api/usage/prices?model=Vendor/Model-X-20250101");
  EXPECT_EQ(del.status, 200);
  ASSERT_TRUE(usageMetaGet("prices", stored));
  EXPECT_EQ(stored.size(), 2u);
  Answer get = call("GET", "/api/usage/prices");
  EXPECT_EQ(get.body["checked"], "2026-09-28");
  bool custom = false;
  for (const Json& p : get.body["prices"])
    if (p["model"] == "only-out") custom = p.value("custom", false);
  EXPECT_TRUE(custom);
}

TEST_F(UsageApi, WipeKeepsOtherMembersAndTheMeta) {
  const std::string root = env_.makeRoot("proj");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root, false}};
  });
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root);
  ASSERT_TRUE(sdb);
  projects::TimelineServices tl = projects::timelineServices();
  tl.teamAuthorIdentity = [] { return std::string(" Ann@X "); };
  projects::setTimelineServices(tl);
  const std::string me = usageMember();
  ASSERT_EQ(me, "ann@x");
  auto row = [](std::string member) {
    UsageDaily d;
    d.Day = "2026-12-01";
    d.Member = std::move(member);
    d.Tool = "claude_code";
    d.Model = "m";
    d.Tokens.Input = 5;
    return d;
  };
  ASSERT_TRUE((*sdb)->knowledge()->update([&](kv::Tx& tx) {
    return usageAddDailyTx(tx, {row(me), row("local"), row("bob@x")});
  }));
  projects::Event mine, theirs;
  mine.ID = "e_usage_2026-12-01_" + usageShortHash(me);
  theirs.ID = "e_usage_2026-12-01_" + usageShortHash("bob@x");
  for (projects::Event* e : {&mine, &theirs}) {
    e->Kind = "usage";
    e->Action = "daily";
    e->TS = nowTime();
    e->Summary = "x";
    ASSERT_TRUE(projects::putEventRaw(*sdb, *e));
  }
  ASSERT_TRUE(usageMetaPut("prices", Json::array()));
  ASSERT_TRUE(usageDB()->get()->update([](kv::Tx& tx) {
    return (*tx.createBucketIfNotExists(kUsageSessionsBucket))->put("2026-12-01|x", "{}");
  }));

  // The last Codex windows, held and stored, go with the rest.
  CxWindow primary;
  primary.present = true;
  primary.UsedPercent = 40;
  primary.WindowMinutes = 300;
  usageRecordCodexWindows(primary, CxWindow{}, nowTime());
  ASSERT_TRUE(usageDB()->get()->update([](kv::Tx& tx) { return usageCodexWinFlushTx(tx); }));
  usageCodexWinCommitted();
  Json windows;
  ASSERT_TRUE(usageMetaGet("codex_windows", windows));

  Answer a = call("DELETE", "/api/usage");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["removed"], 3);
  EXPECT_FALSE(usageMetaGet("codex_windows", windows));
  EXPECT_TRUE(usageCodexSnapshot().At.isZero());
  EXPECT_FALSE(usageCodexSnapshot().Primary.has_value());
  EXPECT_EQ(a.body["retracted"], 0);
  EXPECT_EQ(a.body["settings"]["enabled"], false);
  std::vector<UsageDaily> left = projectUsageDaily(*sdb, "", "", "");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Member, "bob@x");
  EXPECT_EQ(projects::testing::mdbKeys(stateFile(kUsageStoreFile), "usage_sessions").size(), 0u);
  Json prices;
  EXPECT_TRUE(usageMetaGet("prices", prices));
  projects::EventFilter f;
  f.Kind = "usage";
  auto evs = projects::listEvents(*sdb, f);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].ID, theirs.ID);
}

TEST_F(UsageApi, ManagerCostsAnswerTheLeastContextAndUnknownPaths) {
  const std::string root = env_.makeRoot("proj");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root, false}};
  });
  web::Request r = web::Request::make("GET", "/api/project/p1/manager/costs");
  web::TestResponse w;
  routeManagerCosts(w, r, "p1", "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body.find("not_team_project"), std::string::npos);
  web::TestResponse w2;
  routeManagerCosts(w2, r, "nope", "");
  EXPECT_EQ(w2.status(), 404);
  web::TestResponse w3;
  routeManagerCosts(w3, r, "p1", "/other");
  EXPECT_EQ(w3.status(), 404);
  EXPECT_NE(w3.body.find("unknown costs endpoint"), std::string::npos);
}

TEST_F(UsageApi, ManagerBudgetThroughATeamContext) {
  const std::string root = env_.makeRoot("proj");
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Proj", root, false}};
  });
  Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root);
  ASSERT_TRUE(sdb);
  UsageUpperServices up;
  up.managerContext = [&](web::Response&, const std::string& id, bool) {
    UsageManagerCtx c;
    c.projectID = id;
    c.projectName = "Proj";
    c.root = root;
    c.sdb = *sdb;
    c.teamID = "t1";
    c.role = "owner";
    c.me = "ann@x";
    c.admin = true;
    return std::optional<UsageManagerCtx>(c);
  };
  up.managerRoster = [](const UsageManagerCtx&) {
    return std::vector<UsageRosterMember>{{"Zed@x", "Zed", "member", "active", ""},
                                          {"gone@x", "", "member", "removed", ""},
                                          {"", "No mail", "member", "active", ""},
                                          {"ann@x", "Ann", "owner", "active", ""}};
  };
  setUsageUpperServices(up);
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"monthly_usd":-1})", 400, "monthly_usd must be between 0 and 10000000 (0 = no budget)"},
      {R"({"monthly_usd":10000000.5})", 400,
       "monthly_usd must be between 0 and 10000000 (0 = no budget)"},
      {R"({"basis":"REAL"})", 400, "basis must be \"real\" or \"api\""},
      {R"({"alert_pct":101})", 400, "alert_pct must be 1..100"},
      {"[", 400, "invalid JSON body"},
      {R"({"monthly_usd":250,"basis":"api","alert_pct":90})", 200, ""},
      {"{}", 200, ""},
  };
  for (const Case& c : cases) {
    web::Request r = web::Request::make("POST", "/api/project/p1/manager/costs/budget");
    r.setBody(c.body);
    web::TestResponse w;
    routeManagerCosts(w, r, "p1", "budget");
    EXPECT_EQ(w.status(), c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_NE(w.body.find(c.error.substr(0, 12)), std::string::npos) << w.body;
    }
  }
  UsageBudget b = projectUsageBudget(*sdb);
  EXPECT_EQ(b.MonthlyUSD, 0);
  EXPECT_EQ(b.Basis, "real");
  EXPECT_EQ(b.AlertPct, 80);
  projects::EventFilter f;
  f.Kind = "manager";
  std::vector<std::string> summaries;
  for (const projects::Event& e : projects::listEvents(*sdb, f))
    summaries.push_back(e.Summary);
  EXPECT_NE(std::find(summaries.begin(), summaries.end(),
                      "AI budget: $250.00/month (API-equivalent, alert at 90%)"),
            summaries.end());
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "AI budget removed"), summaries.end());

  web::Request r = web::Request::make("GET", "/api/project/p1/manager/costs?days=7");
  web::TestResponse w;
  routeManagerCosts(w, r, "p1", "");
  ASSERT_EQ(w.status(), 200) << w.body;
  Json j = Json::parse(w.body);
  ASSERT_EQ(j["people"].size(), 2u);
  EXPECT_EQ(j["people"][0]["email"], "ann@x");
  EXPECT_EQ(j["people"][1]["email"], "zed@x");
  EXPECT_TRUE(j["policy"].is_null());
  EXPECT_TRUE(j["view"].contains("budget"));
  setUsageUpperServices({});
}

}  // namespace
}  // namespace zv::usage
