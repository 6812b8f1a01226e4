// The plan windows, the real and expected progress and the hours setting of
// the day-by-day overview's task rules.
#include "views/ovplans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/civildate.h"
#include "base/settings.h"
#include "base/testing/localzone.h"
#include "projects/testing/helpers.h"
#include "views/testing/ovplans.h"

namespace zv::views {
namespace {

// Builds expected instants through the same local conversion as the code under test, so they
// follow the zone the test has set.
SysTime localAt(int y, int mo, int d, int h, int mi = 0) {
  return localInstant(CivilDateTime{{y, mo, d}, h, mi, 0});
}

// Pins the zone so that the expected hours do not depend on the machine. Each case checks whether
// a manager's window exists and where the person's own window lies.
TEST(OvPlans, WindowsFromTheTaskDates) {
  zv::testing::ScopedLocalZone zone("Europe/Rome");
  const plHoursCfg cfg;  // 8-20
  struct Case {
    const char* name;
    OVPlanFacts t;
    bool manager;
    SysTime uFrom, uTo;
  };
  OVPlanFacts personal;
  personal.source = "personal";
  personal.startDate = "2024-03-05";
  personal.dueDate = "2024-03-05";
  // Assigner and assignee differ, yet the agent origin rules out a manager. Only the due date is
  // set, so it serves for both ends.
  OVPlanFacts agentMade;
  agentMade.source = "zorvane";
  agentMade.origin = "agent";
  agentMade.assignedBy = "boss@x.io";
  agentMade.assigneeEmail = "ann@x.io";
  agentMade.dueDate = "2024-03-07";
  OVPlanFacts selfAssigned;
  selfAssigned.source = "zorvane";
  selfAssigned.assignedBy = "ANN@x.io";
  selfAssigned.assigneeEmail = "ann@x.io";
  selfAssigned.startDate = "2024-03-09";
  selfAssigned.dueDate = "2024-03-06";
  // No assigner is given: the foreign source alone makes the manager. The own dates use both
  // accepted separators, T and a space.
  OVPlanFacts tracker;
  tracker.source = "jira";
  tracker.startDate = "2024-03-01";
  tracker.dueDate = "2024-03-10";
  tracker.userStart = "2024-03-02T09:30";
  tracker.userDue = "2024-03-04 17:15";
  OVPlanFacts junk;
  junk.source = "personal";
  junk.startDate = "x1";
  const std::vector<Case> cases = {
      {"bare dates are the first and last work hour", personal, false, localAt(2024, 3, 5, 8),
       localAt(2024, 3, 5, 20)},
      {"a due date alone is a one-day window", agentMade, false, localAt(2024, 3, 7, 8),
       localAt(2024, 3, 7, 20)},
      {"reversed ends are swapped as read", selfAssigned, false, localAt(2024, 3, 6, 20),
       localAt(2024, 3, 9, 8)},
      {"a tracker's task has a manager; own times kept", tracker, true, localAt(2024, 3, 2, 9, 30),
       localAt(2024, 3, 4, 17, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, u] = ovPlans(cfg, c.t);
    EXPECT_EQ(m.has_value(), c.manager);
    // Has to stop the test here, since the next lines dereference the window.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->From, c.uFrom);
    EXPECT_EQ(u->To, c.uTo);
  }
  // The missing due date borrows "x1", so both ends are unreadable and neither window exists.
  auto [jm, ju] = ovPlans(cfg, junk);
  EXPECT_FALSE(jm);
  EXPECT_FALSE(ju) << "a start text of two characters is no plan";
  // The manager's window comes from the task's dates, widened to the working hours, and ignores
  // the person's own times.
  auto [tm, tu] = ovPlans(cfg, tracker);
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->From, localAt(2024, 3, 1, 8));
  EXPECT_EQ(tm->To, localAt(2024, 3, 10, 20));
}

TEST(OvPlans, RealAndExpectedProgress) {
  OVPlanFacts done;
  done.status = "done";
  EXPECT_EQ(ovRealPct(done), 100);
  // A stated figure beats the status: 80 is returned although the task is done.
  done.actualSet = true;
  done.actualPct = 80;
  EXPECT_EQ(ovRealPct(done), 80);
  // The checklist gives 3 * 100 / 4 = 75, which is larger than the agent's 20.
  OVPlanFacts list;
  list.progressAgent = 20;
  list.checkItems = 4;
  list.checkDone = 3;
  EXPECT_EQ(ovRealPct(list), 75);

  // The window is 400 seconds long, so 100 seconds in is 25 percent; one second before it starts
  // gives 0, not a negative number.
  const SysTime a = fromUnixSeconds(1000000), b = fromUnixSeconds(1000400);
  const OVPlan own{a, b, 0, ""};
  const OVPlan mgr{a - std::chrono::hours(100), a, 0, ""};
  EXPECT_FALSE(ovExpectedAt(std::nullopt, std::nullopt, a));
  EXPECT_EQ(ovExpectedAt(std::nullopt, own, a - std::chrono::seconds(1)), 0);
  EXPECT_EQ(ovExpectedAt(std::nullopt, own, a + std::chrono::seconds(100)), 25);
  EXPECT_EQ(ovExpectedAt(mgr, own, b), 100) << "the own window wins";
  // The manager's window is used when there is no own one; 50 of its 100 hours have passed at this
  // instant.
  EXPECT_EQ(ovExpectedAt(mgr, std::nullopt, a - std::chrono::hours(50)), 50);
}

TEST(OvPlans, HoursSettingAndOverrides) {
  EXPECT_EQ(plParseHours("8-20"), (std::pair<int, int>{8, 20}));
  EXPECT_EQ(plParseHours(" 08:30-17:45 "), (std::pair<int, int>{8, 17}));
  // In turn: reversed hours, an hour above 24, no dash, empty text, letters, and a second part
  // that is not a number.
  for (const char* bad : {"20-8", "9-25", "9", "", "a-b", "9-17-3"})
    EXPECT_FALSE(plParseHours(bad)) << bad;

  projects::testing::ProjectsEnv env;
  const std::string root = env.makeRoot("proj");
  // No settings file has been written yet, so the defaults of plHoursCfg show through.
  plHoursCfg d = plannerHoursCfg(root);
  EXPECT_EQ(d.IdleMin, 10);
  EXPECT_EQ(d.WorkFrom, 8);
  EXPECT_EQ(d.WorkTo, 20);
  std::filesystem::create_directories(settingsDir(root));
  // The three leading bytes are a UTF-8 byte order mark; the values must be read in spite of it.
  std::ofstream(settingsPath(root)) << "\xEF\xBB\xBF{\"planner_idle_min\": 25, "
                                       "\"planner_work_hours\": \"7-19\"}";
  struct Case {
    std::optional<std::string> idle, hours;
    int64_t wantIdle;
    int wantFrom, wantTo;
  };
  // 0 and 1441 lie just outside the accepted idle range and 1 and 1440 are its limits. A refused
  // override must fall back to the file's 25 and 7-19, not to the defaults.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 25, 7, 19}, {"0", std::nullopt, 25, 7, 19},
      {"1441", "bad", 25, 7, 19},              {"1440", "9-17", 1440, 9, 17},
      {"1", std::nullopt, 1, 7, 19},
  };
  for (const Case& c : cases) {
    plHoursQuery q{c.idle, c.hours};
    plHoursCfg got = plannerHoursCfg(root, &q);
    EXPECT_EQ(got.IdleMin, c.wantIdle) << c.idle.value_or("-");
    EXPECT_EQ(got.WorkFrom, c.wantFrom);
    EXPECT_EQ(got.WorkTo, c.wantTo);
  }
}

// The replacement answers by folder, which shows that the argument is passed through. Setting
// nullptr must restore the default lookup, which knows no team for "/x".
TEST(OvPlans, TeamLookupIsReplaceable) {
  EXPECT_FALSE(ovTeamOf("/x").team);
  setOVTeamOf([](const std::string& r) { return OVTeam{r == "/x", "owner", "me@x.io"}; });
  EXPECT_TRUE(ovTeamOf("/x").team);
  EXPECT_FALSE(ovTeamOf("/y").team);
  setOVTeamOf(nullptr);
  EXPECT_FALSE(ovTeamOf("/x").team);
}

}  // namespace
}  // namespace zv::views
