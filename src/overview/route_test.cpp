// The overview's entry: the window of the day parameters (also across
// daylight-saving changes), the views and roles with the team lookup
// replaced, and the answers' refusals, over a registered project.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agents/testing/env.h"
#include "base/civildate.h"
#include "base/settings.h"
#include "overview/overview.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"
#include "views/testing/ovplans.h"

namespace zv::overview {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test's life.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // not survive a change to the environment.
    if (const char* v = std::getenv("TZ")) old_ = v, had_ = true;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so it has to read TZ again after each change.
    tzset();
  }
  ~ZoneGuard() {
    // The flag tells a variable that was unset from one that was set to nothing, and each is put
    // back as it was.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Window, ParametersAndDaylightSaving) {
  ZoneGuard rome("Europe/Rome");
  // Noon on the day the clocks go forward in Rome, so an empty day parameter resolves to a 23-hour
  // day.
  const SysTime now = localInstant(CivilDateTime{{2026, 3, 29}, 12, 0, 0});
  struct Case {
    std::string day, to;
    int status;
    std::string message;
    std::chrono::hours span;
  } cases[] = {
      {"", "", 0, "", 23h},  // today, the spring change: 23 hours
      {"today", "2026-03-29", 0, "", 23h},
      {"2026-10-25", "", 0, "", 25h},  // the autumn change: 25 hours
      {"2026-03-28", "2026-03-29", 0, "", 47h},
      {"2026-03-01", "2026-03-11", 0, "", 8 * 24h},       // cut to 8 days
      {"2026-03-25", "2026-04-05", 0, "", 8 * 24h - 1h},  // one of them short
      {"2026-03-29", "2026-03-28", 400, "to must be YYYY-MM-DD, not before day", 0h},
      {"2026-03-29", "today", 400, "to must be YYYY-MM-DD, not before day", 0h},
      {"2026-3-5", "", 400, "day must be YYYY-MM-DD", 0h},
      {"2026-02-30", "", 400, "day must be YYYY-MM-DD", 0h},
  };
  for (const Case& c : cases) {
    OVWindow w = ovWindow(c.day, c.to, now);
    EXPECT_EQ(w.result.status, c.status) << c.day << " " << c.to;
    EXPECT_EQ(w.result.message, c.message) << c.day << " " << c.to;
    // After a refusal the window's ends carry no meaning, so the span is compared only for
    // accepted cases.
    if (c.status == 0) EXPECT_EQ(w.to - w.from, c.span) << c.day << " " << c.to;
  }
  // A 25-hour day keeps its one-date title; its daily rows are one a day.
  OVWindow w = ovWindow("2026-10-25", "", now);
  // Just the window and the clock are filled in: opening the day node does not read any steps, so
  // no tree callback is needed.
  ovModel m;
  m.in.from = w.from;
  m.in.to = w.to;
  m.in.now = now;
  OVView v;
  ASSERT_EQ(m.answer("", v).status, 0);
  // The title becomes a range only above 25 hours, and this day is exactly 25.
  EXPECT_EQ(v.Node.Title, "2026-10-25");
  EXPECT_EQ(ovDays(w.from, w.to), (std::vector<std::string>{"2026-10-25"}));
  // Now 49 hours, so the title names both dates; the second is the day before the window's
  // exclusive end.
  OVWindow two = ovWindow("2026-10-25", "2026-10-26", now);
  m.in.from = two.from;
  m.in.to = two.to;
  ASSERT_EQ(m.answer("", v).status, 0);
  EXPECT_EQ(v.Node.Title, "2026-10-25 \u2192 2026-10-26");
  Task t;
  // From 08:00 on the 24th to 20:00 on the 26th, across the long day. Stepping by 24 hours would
  // land at 23:00 on the 25th and could name that date twice.
  OVPlan plan{localMidnight({2026, 10, 24}) + 8h, localMidnight({2026, 10, 26}) + 20h, 0, ""};
  std::vector<OVDaily> rows = ovDaily(std::nullopt, plan, now, t);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Day, "2026-10-25");
  EXPECT_EQ(rows[2].Day, "2026-10-26");
}

// Registers one project over the base fixture's root and store. The tests call overviewFor
// directly, so the method check, the project lookup and the trimming of the HTTP handler are not
// exercised.
class Route : public agents::testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    AppProject p;
    p.ID = "shop";
    p.Name = "The Shop";
    p.Path = root_;
    // The update returns a list holding just this project, replacing whatever was registered
    // before.
    projectsUpdate([&](const std::vector<AppProject>&) { return std::vector<AppProject>{p}; });
    project_ = p;
  }
  // The replaced lookup is global and, in the team test, refers to a local variable of that test,
  // so it must not outlive it.
  void TearDown() override { views::setOVTeamOf(nullptr); }
  OVResult get(OVParams params, OVView& v) {
    return overviewFor("shop", project_, params, now_, v);
  }
  // An empty who makes an unassigned task. No StartedAt is set, so the caller adds it where a
  // begun task is wanted.
  Task task(const std::string& id, const std::string& key, const std::string& who) {
    Task t;
    t.ID = id;
    t.Key = key;
    t.Title = "task " + key;
    t.AssigneeEmail = who;
    t.Status = "in_progress";
    t.Source = "zorvane";
    return t;
  }
  AppProject project_;
};

TEST_F(Route, PersonalProjectWindowAndResolution) {
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, task("m1", "P-1", "")).isOk());
  OVView v;
  // With no parameters the window is today and the node is the day itself.
  ASSERT_EQ(get({}, v).status, 0);
  EXPECT_EQ(v.Project, "The Shop");
  EXPECT_EQ(v.Node.Kind, "day");
  EXPECT_EQ(v.Res, "min");
  EXPECT_EQ(v.View, "member");
  EXPECT_EQ(v.Role, "personal");
  EXPECT_FALSE(v.Team);
  EXPECT_EQ(v.Me, "local");
  EXPECT_EQ(v.To - v.From, 24h);
  ASSERT_EQ(v.Children.size(), 1u);  // the personal task
  EXPECT_EQ(v.Children[0].Key, "P-1");
  EXPECT_EQ(v.Sources.back(), "mytasks");
  // Whatever view is asked, a personal project shows the member view.
  ASSERT_EQ(get({{"view", "manager"}}, v).status, 0);
  EXPECT_EQ(v.View, "member");
  const std::string day = formatCivilDate(localCivil(now_).date);
  const auto plus = [&](int n) {
    return formatCivilDate(civilFromDays(daysFromCivil(localCivil(now_).date) + n));
  };
  // A res given by the caller beats the length of the window: eight days with "min" stay in
  // minutes. An unknown word such as "anything" is not empty either, so it switches off the
  // automatic choice and ends as minutes.
  struct Case {
    std::string to, res, want;
  } cases[] = {
      {plus(1), "", "min"},   // 48 hours: minutes
      {plus(2), "", "hour"},  // three days: hours
      {plus(7), "min", "min"}, {"", "hour", "hour"}, {"", "anything", "min"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(get({{"day", day}, {"to", c.to}, {"res", c.res}}, v).status, 0);
    EXPECT_EQ(v.Res, c.want) << c.to << " " << c.res;
  }
  // Eleven days are asked for and the window is cut to eight.
  ASSERT_EQ(get({{"day", day}, {"to", plus(10)}}, v).status, 0);
  EXPECT_EQ(ovDays(v.From, v.To).size(), 8u);
}

TEST_F(Route, TeamViewsAndRoles) {
  Task begun = task("a", "T-1", "ann@x.org");
  // A real start is what makes the task count as started in the person's summary below.
  begun.StartedAt = localOffsetTime(now_ - 1h);
  for (const Task& t : {begun, task("b", "T-2", "bob@x.org"), task("c", "T-3", "")})
    ASSERT_TRUE(tasks::putTaskRaw(sdb_, t).isOk());
  std::string role = "owner";
  // The role is captured by reference, so assigning it further down changes what the next request
  // sees without a new lookup.
  views::setOVTeamOf([&](const std::string&) { return views::OVTeam{true, role, "ann@x.org"}; });
  OVView v;
  ASSERT_EQ(get({}, v).status, 0);
  EXPECT_EQ(v.View, "manager");
  EXPECT_EQ(v.Role, "manager");
  EXPECT_EQ(v.Me, "ann@x.org");
  std::vector<std::string> ids;
  for (const OVNode& c : v.Children)
    ids.push_back(c.ID);
  // Persons come sorted by lowercased address, so the unassigned group, whose name is empty, is
  // first.
  EXPECT_EQ(ids, (std::vector<std::string>{"p:", "p:ann@x.org", "p:bob@x.org"}));
  // The four numbers are tasks, started, done and late: Ann has one task, and it has begun.
  EXPECT_EQ(v.Children[1].Sub, "1|1|0|0");
  // Person IDs hold the lowercased address and are matched exactly, so a capital letter finds
  // nobody.
  EXPECT_EQ(get({{"node", "p:Ann@x.org"}}, v).message, "person not in this window");
  ASSERT_EQ(get({{"node", "p:bob@x.org"}}, v).status, 0);
  ASSERT_EQ(v.Children.size(), 1u);
  EXPECT_EQ(v.Children[0].Parent, "p:bob@x.org");
  // The owner asking for the member view: member view, manager role, all tasks.
  ASSERT_EQ(get({{"view", "member"}}, v).status, 0);
  EXPECT_EQ(v.View, "member");
  EXPECT_EQ(v.Role, "manager");
  // No sessions exist here, so the children are the three tasks themselves, not grouped by person.
  EXPECT_EQ(v.Children.size(), 3u);

  role = "member";
  // Asking for the manager view as a member falls back to the member view without an error.
  ASSERT_EQ(get({{"view", "manager"}}, v).status, 0);
  EXPECT_EQ(v.View, "member");
  ASSERT_EQ(v.Children.size(), 1u);  // only the member's own task
  EXPECT_EQ(v.Children[0].Key, "T-1");
  ASSERT_EQ(get({{"view", "team"}}, v).status, 0);
  EXPECT_EQ(v.View, "team");
  EXPECT_EQ(v.Sources, (std::vector<std::string>{"tasks"}));
  EXPECT_FALSE(v.Node.Count);
  EXPECT_TRUE(v.Requests.empty());
  EXPECT_EQ(v.Children.size(), 3u);  // persons over every task
  // These kinds are refused by prefix before any lookup, so the answer is 403 even though none of
  // the IDs exists.
  for (const char* id : {"s:cc-1", "r:r1", "g:a:1:2", "x:a:1", "sys"}) {
    OVResult r = get({{"view", "team"}, {"node", id}}, v);
    EXPECT_EQ(r.status, 403) << id;
    EXPECT_EQ(r.message, "the team plan shows the work level only") << id;
  }
  ASSERT_EQ(get({{"view", "team"}, {"node", "t:b"}}, v).status, 0);
  EXPECT_EQ(v.Node.Key, "T-2");
  EXPECT_FALSE(v.Node.HasChildren);
  // The day and the task; the person crumb is added in the manager view only.
  EXPECT_EQ(v.Path.size(), 2u);
  // The team view gives "off" no special meaning, so it is looked up as an ordinary task ID and
  // not found.
  EXPECT_EQ(get({{"view", "team"}, {"node", "t:off"}}, v).message, "task not in this window");

  // A team whose record this machine does not know: member role.
  role = "";
  ASSERT_EQ(get({}, v).status, 0);
  EXPECT_EQ(v.Role, "member");
  EXPECT_TRUE(v.Team);
}

}  // namespace
}  // namespace zv::overview
