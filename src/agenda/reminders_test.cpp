// The agenda's reminders: due alerts and their actions, the "reminder" events
// in a linked project's timeline, and the ticker as a loop of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agenda/agenda.h"
#include "agenda/reminders.h"
#include "agenda/testing/zone.h"
#include "base/clock.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/poll.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"

namespace zv::agenda {
namespace {

using namespace std::chrono_literals;
using testing::localAt;

// Fixture members depend on their order: root_ is made by env_, so env_ has to be declared before
// it. Destruction runs backwards, so the agenda goes before the environment and the time zone
// last.
class RemindersTest : public ::testing::Test {
 protected:
  testing::LocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string root_ = env_.makeRoot("proj");
  Agenda a_;
  int invalidated_ = 0;

  // No sink hook is set, so events take the default route into the project's own timeline, which
  // events() reads back. Only cache drops are intercepted, and counted.
  void SetUp() override {
    std::filesystem::create_directories(stateDir());
    setProject(false);
    AgendaHooks h;
    h.path = [] { return std::string(); };
    h.alertsInvalidate = [this] { ++invalidated_; };
    a_.hooks.set(h);
  }
  // The callback ignores the list it is given and returns a new one, so a second call replaces p1
  // instead of adding a duplicate. Id and path stay the same, which keeps existing items linked
  // while the disabled flag changes.
  void setProject(bool disabled) {
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{AppProject{"p1", "Shop", root_, disabled}};
    });
  }
  // Items are created as of 2024-04-01, before the occurrences the tests look at. A failed add is
  // reported and returns an empty item, so the calling test goes on with an empty id.
  AgendaItem add(const std::string& when, const std::string& repeat, int64_t remind,
                 const std::string& project = "p1") {
    AgendaItem in;
    in.title = "Standup";
    in.when = when;
    in.repeat = repeat;
    in.remindBefore = remind;
    in.project = project;
    Result<AgendaItem> r = agendaAdd(a_, in, localAt("2024-04-01T10:00"));
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? *r : AgendaItem{};
  }
  // Opens the timeline by the project's root path, not through the agenda, so it shows what was
  // really stored. An error is reported and reads as no events.
  std::vector<projects::Event> events() {
    Result<projects::SessionsDBPtr> sdb = projects::sdbRegistryGet(root_);
    EXPECT_TRUE(sdb.isOk()) << sdb.message();
    projects::EventFilter f;
    f.Kind = "reminder";
    return sdb.isOk() ? projects::listEvents(*sdb, f) : std::vector<projects::Event>{};
  }
  std::vector<std::string> keys(const char* at) {
    std::vector<std::string> out;
    for (const projects::Alert& al : agendaDueAlerts(a_, localAt(at)))
      out.push_back(al.Key);
    return out;
  }
  // Expects the key to be claimed and returns only the status. Tests of keys the agenda should
  // leave alone therefore call agendaAlertOp directly.
  Status op(const std::string& key, const std::string& action, const char* at) {
    AlertOpResult r = agendaAlertOp(a_, key, action, localAt(at));
    EXPECT_TRUE(r.handled) << key;
    return r.status;
  }
};

TEST_F(RemindersTest, ADueOccurrenceWritesOneEventAndOneAlert) {
  const AgendaItem it = add("2024-05-01T10:00", "none", 15);
  // The reminder is 15 minutes ahead of 10:00, so 09:44 is one minute early and 09:45 is the first
  // moment that counts as due.
  EXPECT_EQ(agendaTick(a_, localAt("2024-05-01T09:44")), 0);
  EXPECT_TRUE(keys("2024-05-01T09:44").empty());
  EXPECT_EQ(agendaTick(a_, localAt("2024-05-01T09:45")), 1);
  // The occurrence is still due at 09:46, but firedOcc already holds it, so this round counts
  // nothing.
  EXPECT_EQ(agendaTick(a_, localAt("2024-05-01T09:46")), 0);
  std::vector<projects::Event> evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "due");
  EXPECT_EQ(evs[0].ObjectID, it.id);
  // The summary keeps the wording of the round that fired: 09:45 to 10:00 is 15 minutes. The
  // alert's title further down is worded at the time of asking, so at 09:50 it says 10 minutes.
  EXPECT_EQ(evs[0].Summary, "Reminder: Standup in 15 min");
  EXPECT_EQ(evs[0].ID.rfind("e_", 0), 0u);
  EXPECT_EQ(evs[0].Author, "local");
  EXPECT_EQ(agendaGet(a_, it.id)->firedOcc, "2024-05-01T10:00");
  EXPECT_GE(invalidated_, 1);

  std::vector<projects::Alert> alerts = agendaDueAlerts(a_, localAt("2024-05-01T09:50"));
  ASSERT_EQ(alerts.size(), 1u);
  const projects::Alert& al = alerts[0];
  EXPECT_EQ(al.Key, "p1|reminder|" + it.id + "@2024-05-01T10:00");
  EXPECT_EQ(al.Project, "p1");
  EXPECT_EQ(al.ProjectName, "Shop");
  EXPECT_EQ(al.Kind, "reminder");
  EXPECT_EQ(al.Severity, "info");
  EXPECT_EQ(al.Title, "Standup in 10 min");
  EXPECT_EQ(al.Route, "agenda");
  EXPECT_EQ(al.LangKey, "app.alerts.reminder");
  EXPECT_EQ(al.sub, it.id + "@2024-05-01T10:00");
  // The whole map is compared, so adding or dropping a parameter fails here. Values are strings
  // throughout, also the all_day flag.
  EXPECT_EQ(al.Params, (std::map<std::string, std::string>{{"all_day", "false"},
                                                           {"id", it.id},
                                                           {"occ", "2024-05-01T10:00"},
                                                           {"project", "p1"},
                                                           {"repeat", "none"},
                                                           {"title", "Standup"}}));
}

TEST_F(RemindersTest, SnoozeRestoreAndTomorrowOnTheAlert) {
  const AgendaItem it = add("2024-05-01T10:00", "none", 15);
  const std::string key = "p1|reminder|" + it.id + "@2024-05-01T10:00";
  ASSERT_EQ(agendaTick(a_, localAt("2024-05-01T09:45")), 1);
  // Ten minutes from 09:50 end at 10:00: the alert is hidden at 09:59 and back at 10:00 exactly.
  ASSERT_TRUE(op(key, "snooze10", "2024-05-01T09:50").isOk());
  EXPECT_TRUE(keys("2024-05-01T09:59").empty());
  EXPECT_EQ(keys("2024-05-01T10:00").size(), 1u);
  EXPECT_EQ(agendaTick(a_, localAt("2024-05-01T10:00")), 0);  // no second event
  // The empty action snoozes until 10:11, so the alert seen at 10:02 can only come from the
  // restore.
  ASSERT_TRUE(op(key, "", "2024-05-01T10:01").isOk());
  ASSERT_TRUE(op(key, "restore", "2024-05-01T10:02").isOk());
  EXPECT_EQ(keys("2024-05-01T10:02").size(), 1u);
  // The blanks around the action show that it is trimmed before it is matched.
  ASSERT_TRUE(op(key, " tomorrow ", "2024-05-01T10:03").isOk());
  EXPECT_TRUE(keys("2024-05-02T08:59").empty());
  EXPECT_EQ(keys("2024-05-02T09:00").size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  // An unknown action is refused with a message, yet the key still counts as handled, which op()
  // expects.
  EXPECT_EQ(op(key, "later", "2024-05-02T09:00").message(),
            "op for a reminder: done | snooze10 | snooze60 | tomorrow | restore");
}

TEST_F(RemindersTest, DoneOnAnOlderOccurrenceMarksEverythingUpToIt) {
  const AgendaItem it = add("2024-05-01T09:00", "daily", 0);
  // The action comes on 3 May for the occurrence of 2 May. That moves doneUpto to 2 May, which
  // covers 1 May too and leaves 3 May due.
  ASSERT_TRUE(op("p1|reminder|" + it.id + "@2024-05-02T09:00", "done", "2024-05-03T12:00").isOk());
  const AgendaItem after = *agendaGet(a_, it.id);
  EXPECT_EQ(after.doneUpto, "2024-05-02T09:00");
  EXPECT_TRUE(after.isDone(localAt("2024-05-01T09:00")));
  EXPECT_FALSE(after.isDone(localAt("2024-05-03T09:00")));
  EXPECT_EQ(keys("2024-05-03T12:00"),
            std::vector<std::string>{"p1|reminder|" + it.id + "@2024-05-03T09:00"});
  std::vector<projects::Event> evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "done");
  EXPECT_EQ(evs[0].Summary, "Reminder done: Standup");
}

TEST_F(RemindersTest, KeysOfOtherKindsAreLeftAlone) {
  EXPECT_FALSE(agendaAlertOp(a_, "p1|project_request|pr_1", "done", nowTime()).handled);
  EXPECT_FALSE(agendaAlertOp(a_, "reminder", "done", nowTime()).handled);
  // The kind is the agenda's, so these keys are claimed, but the first lacks the occurrence and
  // the second the id.
  for (const char* key : {"|reminder|a_1", "p1|reminder|@2024-05-01"}) {
    AlertOpResult r = agendaAlertOp(a_, key, "done", nowTime());
    EXPECT_TRUE(r.handled) << key;
    EXPECT_EQ(r.status.message(), "not a reminder key") << key;
  }
  // An empty project part is valid, so this key gets past parsing and fails only at the lookup of
  // the item.
  AlertOpResult missing = agendaAlertOp(a_, "|reminder|a_1@2024-05-01", "done", nowTime());
  EXPECT_TRUE(missing.handled);
  EXPECT_EQ(missing.status.message(), "agenda item not found");
}

TEST_F(RemindersTest, AnItemOfADisabledProjectRemindsWithoutEvents) {
  const AgendaItem it = add("2024-05-01T10:00", "none", 0);
  // The project is disabled after the item was linked to it. The item keeps reminding, but its key
  // loses the project part.
  setProject(true);
  EXPECT_EQ(keys("2024-05-01T10:00"),
            std::vector<std::string>{"|reminder|" + it.id + "@2024-05-01T10:00"});
  EXPECT_TRUE(agendaDueAlerts(a_, localAt("2024-05-01T10:00"))[0].Project.empty());
  // The round counts the occurrence as fired although no event can be written for it.
  EXPECT_EQ(agendaTick(a_, localAt("2024-05-01T10:00")), 1);
  ASSERT_TRUE(op("|reminder|" + it.id + "@2024-05-01T10:00", "done", "2024-05-01T10:01").isOk());
  setProject(false);
  EXPECT_TRUE(events().empty());
}

TEST_F(RemindersTest, TitlesSayWhenTheOccurrenceIs) {
  AgendaItem timed;
  timed.title = "Standup";
  timed.when = "2024-05-01T10:00";
  AgendaItem allDay = timed;
  allDay.allDay = true;
  allDay.when = "2024-05-01";
  struct Case {
    const AgendaItem& it;
    std::string occ, now, want;
  };
  // Less than an hour ahead gives the distance, the moment itself gives "Today" with the time, and
  // another day gives day/month. An all-day item never shows a distance here: at 23:00 the evening
  // before it gets the date, not "in 1 h".
  const std::vector<Case> cases = {
      {timed, "2024-05-01T10:00", "2024-05-01T09:45", "Standup in 15 min"},
      {timed, "2024-05-01T10:00", "2024-05-01T10:00", "Today 10:00 \xC2\xB7 Standup"},
      {timed, "2024-05-01T10:00", "2024-05-03T08:00", "01/05 10:00 \xC2\xB7 Standup"},
      {allDay, "2024-05-01", "2024-05-01T09:00", "Today \xC2\xB7 Standup"},
      {allDay, "2024-05-01", "2024-04-30T23:00", "01/05 \xC2\xB7 Standup"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agendaReminderTitle(c.it, localAt(c.occ), localAt(c.now)), c.want) << c.now;
  // Rounding to minutes comes first: 90 s become 2 min, and 59 min 40 s become 60 min and so "1
  // h". Whole days are then cut, not rounded, so 71 hours give "2 d".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {61s, "1 min"},        {90s, "2 min"},         {59min + 40s, "1 h"},
      {90min, "1 h 30 min"}, {24h * 2 + 23h, "2 d"}, {0s, "0 min"},
  };
  for (const auto& [d, want] : durations)
    EXPECT_EQ(agendaHumanDur(d), want);
}

// The ticker: a loop of the run on the run's clock, started once; a round
// that fails is logged and the next round runs.
TEST_F(RemindersTest, TheTickerStartsOnceAndSurvivesAFailingRound) {
  auto clock = std::make_shared<ManualClock>();
  // The clock has to be in place before agendaStart, because the loop is timed by the clock of the
  // services object.
  env_.services().clock = clock;
  Agenda& run = runAgenda();
  // The loop reads this time through the hook while the test changes it, hence the atomic; the
  // hook shares ownership, so the value lives as long as the hook does.
  auto now = std::make_shared<std::atomic<int64_t>>(unixNano(localAt("2024-05-01T10:00")));
  struct Sent {
    std::mutex mu;
    std::vector<std::string> ids;
    int calls = 0;
  };
  auto sent = std::make_shared<Sent>();
  AgendaHooks h;
  h.path = [] { return std::string(); };
  h.now = [now] { return fromUnixNano(now->load()); };
  h.alertsInvalidate = [] {};
  h.sink = [sent](const std::string&, const projects::Event& ev) -> Status {
    std::lock_guard lk(sent->mu);
    // The count goes up before the throw, so only the first delivery fails, and its id is never
    // recorded.
    if (sent->calls++ == 0) throw std::runtime_error("the sink broke");
    sent->ids.push_back(ev.ObjectID);
    return Status::ok();
  };
  run.hooks.set(h);
  AgendaItem first, second;
  first.title = "first";
  first.when = "2024-05-01T10:00";
  first.project = "p1";
  second = first;
  second.title = "second";
  second.when = "2024-05-01T10:30";
  // This item is due at 10:30, so the first round at 10:00 has only the other one to deliver, and
  // the failure is sure to hit that.
  const std::string secondID = agendaAdd(run, second, localAt("2024-04-01T10:00"))->id;
  ASSERT_TRUE(agendaAdd(run, first, localAt("2024-04-01T10:00")).isOk());

  projects::testing::LogCapture log;
  agendaStart(run);
  agendaStart(run);
  EXPECT_EQ(env_.services().runningLoops(), 1);
  // The first round runs without the clock being advanced; waiting for the loop to go idle makes
  // sure its failure has been logged.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_TRUE(log.contains("background task \"agenda-tick\" failed in one round"));
  // The agenda's time has to move before the clock wakes the loop, or the second round could still
  // read 10:00 and find nothing new.
  now->store(unixNano(localAt("2024-05-01T10:30")));
  clock->advance(kTickEvery);
  ASSERT_TRUE(clock->waitIdle());
  std::lock_guard lk(sent->mu);
  // The first item is missing for good: its occurrence was already recorded as fired, so the next
  // round does not send it again.
  EXPECT_EQ(sent->ids, std::vector<std::string>{secondID});
}

}  // namespace
}  // namespace zv::agenda
