// Activity minutes from the trace log (day records and their cache, session
// minutes, sub-agents), work segments and totals, link expiry and the work
// measure, over a real project store at fixed instants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agents/trace.h"
#include "base/civildate.h"
#include "planner/dayrec.h"
#include "planner/expire.h"
#include "planner/install.h"
#include "planner/measure.h"
#include "planner/segments.h"
#include "planner/testing/fixture.h"
#include "projects/freshstart.h"
#include "projects/registry.h"
#include "tasks/planner.h"

namespace zv::planner {
namespace {

using namespace std::chrono_literals;
using testing::utcAt;

// Runs the test body in UTC (or another zone) and restores the zone after.
class Zone {
 public:
  // The zone is a setting of the whole process, so a Zone must live as long as the local times it
  // is meant to govern. Zones may nest: the inner one puts back the outer one's value when it
  // goes.
  explicit Zone(const char* tz) {
    // The value is copied into a string before setenv runs, because the pointer getenv returns may
    // no longer be valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library's local time functions take up the new TZ reliably only after tzset, so the
    // destructor calls it as well.
    tzset();
  }
  ~Zone() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// The count of minute m in a code's table (none: 0).
int64_t countAt(const MinuteRuns& runs, int64_t m) {
  auto it = minuteLowerBound(runs, m);
  // A lower bound may land on a later minute. With entries for 10:00 and 10:05, asking for 10:03
  // finds 10:05, which must give 0 and not that entry's count.
  return it != runs.end() && it->first == m ? it->second : 0;
}

// A day record's tables as ordered maps give them: one entry a minute, in
// rising order.
MinuteCounts flatten(const std::map<std::string, std::map<int64_t, int64_t>>& t) {
  MinuteCounts out;
  // The map walks its minutes in rising order, so each vector comes out sorted. The equality
  // checks on day records compare entry by entry and rely on that.
  for (const auto& [code, mins] : t)
    out[code].assign(mins.begin(), mins.end());
  return out;
}

// Fixture for the tests that need a project store. It fixes the zone to UTC because day records
// are named by local day, and the tests name "2024-05-02" for instants made by utcAt.
class PlannerActivity : public testing::PlannerTest {
 protected:
  Zone utc_{"UTC"};
  // Gives the minutes as offsets from 10:00 of the fixture's day, so a step at 10:05 reads as 5
  // and one at 09:59 as -1.
  std::vector<int64_t> minutes(const std::vector<plLiveStep>& steps) {
    std::vector<int64_t> out;
    for (const plLiveStep& s : steps)
      out.push_back(s.Min - minuteOf(utcAt(10)));
    return out;
  }
};

TEST_F(PlannerActivity, SessionMinutesCountEachCodeOnceAMinute) {
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  addSession("s1a", "Claude Code 2", "s1", "", utcAt(9));
  trace("s1", utcAt(10, 0, 5));
  trace("s1", utcAt(10, 0, 50), "s1a");
  trace("s1", utcAt(10, 5, 10), "", "error");
  trace("", utcAt(10, 6));  // neither session nor sub: counted nowhere
  now_ = utcAt(11);

  // The sub-agent's rows are its own; they reach the parent only when asked.
  std::vector<plLiveStep> own = plannerLiveSessionMinutes(sdb_, "s1", {}, utcAt(9), now_);
  // The row at 10:05 has the outcome "error" and still counts as activity; the errs table below
  // counts it a second time, on its own.
  EXPECT_EQ(own, (std::vector<plLiveStep>{{minuteOf(utcAt(10)), "s1", 1},
                                          {minuteOf(utcAt(10, 5)), "s1", 1}}));
  std::vector<plLiveStep> both = plannerLiveSessionMinutes(sdb_, "s1", {"s1a"}, utcAt(9), now_);
  // Activity of the sub-agent is merged into the parent's row for the minute: one trace of s1 at
  // 10:00:05 and one of s1a at 10:00:50 make a single step of s1 with count 2.
  EXPECT_EQ(both[0], (plLiveStep{minuteOf(utcAt(10)), "s1", 2}));
  EXPECT_TRUE(plannerLiveSessionMinutes(sdb_, "s1a", {}, utcAt(9), utcAt(9)).empty());
  // Both bounds are inclusive minutes.
  EXPECT_EQ(minutes(plannerLiveSessionMinutes(sdb_, "s1", {}, utcAt(10, 5, 30), utcAt(10, 5, 30))),
            std::vector<int64_t>{});
  // The trace at 10:05:10 lies before the lower bound of 10:05:30 and is still found, since bounds
  // are compared as minutes. The equal bounds above are an empty range and give nothing, even
  // though that minute has activity.
  EXPECT_EQ(minutes(plannerLiveSessionMinutes(sdb_, "s1", {}, utcAt(10, 5, 30), utcAt(10, 5, 31))),
            std::vector<int64_t>{5});
  std::shared_ptr<const plLiveDayRec> rec = plannerLiveDayRecFor(sdb_, "2024-05-02", now_);
  EXPECT_EQ(countAt(rec->errs.at("s1"), minuteOf(utcAt(10, 5))), 1);
  EXPECT_EQ(countAt(rec->errs.at("s1"), minuteOf(utcAt(10))), 0);
  EXPECT_FALSE(rec->mins.count(""));
  // The last step is known to the minute only: the trace was at 10:05:10, the answer is 10:05:00.
  EXPECT_EQ(plannerLiveLastStep(sdb_, now_, *agents::agentSessionGet("s1", root_, sdb_)),
            utcAt(10, 5));
}

// The day record counts exactly what the listed rows give: per code and
// minute, with more codes interleaved than it keeps at hand.
TEST_F(PlannerActivity, DayRecordCountsTheListedRows) {
  // The 240 rows cover 23 sessions and 3 sub-agents, the 26 codes expected below. From i = 195 the
  // offset wraps (195 * 37 = 7215, so 15 s), which means later rows go back to 08:00 and the rows
  // are not written in time order.
  for (int i = 0; i < 240; ++i) {
    const std::string session = "s" + std::to_string(i % 23);
    const std::string sub = i % 7 == 0 ? "sub" + std::to_string(i % 3) : "";
    trace(session, utcAt(8, 0, 0) + std::chrono::seconds((i * 37) % 7200), sub,
          i % 5 == 0 ? "error" : "ok");
  }
  now_ = utcAt(12);
  std::map<std::string, std::map<int64_t, int64_t>> mins, errs;
  for (const agents::TraceRec& r : agents::traceList(sdb_, "2024-05-02", "2024-05-02", now_)) {
    // A row belongs to its sub-agent when it names one and to the session otherwise, never to
    // both. This recount must follow the same rule as the day record, or the tables differ.
    const std::string& code = r.Sub.empty() ? r.Session : r.Sub;
    ++mins[code][minuteOf(r.TS)];
    if (r.Outcome == "error") ++errs[code][minuteOf(r.TS)];
  }
  std::shared_ptr<const plLiveDayRec> rec = plannerLiveDayRecFor(sdb_, "2024-05-02", now_);
  EXPECT_EQ(mins.size(), 26u);
  EXPECT_EQ(rec->mins, flatten(mins));
  EXPECT_EQ(rec->errs, flatten(errs));
}

TEST_F(PlannerActivity, MinutesReachBackThirtyDaysAtMost) {
  addSession("s1", "Claude Code 1");
  for (int d : {40, 30, 29})
    trace("s1", utcAt(10) - std::chrono::hours(24 * d) + 1h);
  std::vector<plLiveStep> steps =
      plannerLiveSessionMinutes(sdb_, "s1", {}, now_ - std::chrono::hours(24 * 40), now_);
  // 30 days back at 11:00 and 29 days back; 40 days back lies before the limit.
  EXPECT_EQ(steps.size(), 2u);
}

TEST_F(PlannerActivity, ErrorEventsOfTheHalfOpenRange) {
  // Stores one event. The ID is made from the time alone, so each call needs an instant of its
  // own. A failed ASSERT in here leaves only the lambda, not the test.
  auto ev = [&](SysTime ts, const char* kind, const char* action, const char* session) {
    projects::Event e;
    e.ID = "ev" + std::to_string(ts.time_since_epoch().count());
    e.TS = ts;
    e.Kind = kind;
    e.Action = action;
    e.Session = session;
    ASSERT_TRUE(projects::putEventRaw(sdb_, e).isOk());
  };
  ev(utcAt(10), "lock", "refused", "s1");
  ev(utcAt(10, 30), "file", "failed", "s1");
  ev(utcAt(10, 40), "file", "written", "s1");
  ev(utcAt(10, 45), "lock", "refused", "");
  ev(utcAt(11), "lock", "refused", "s1");
  // Two of the five count: the refusal at 10:00 and the failure at 10:30. The written file is no
  // error, the event at 10:45 has no session, and 11:00 is the excluded end.
  EXPECT_EQ(plLiveErrorEvents(sdb_, utcAt(10), utcAt(11)).size(), 2u);
  // The day record covers the whole day, so the refusal at 11:00 is the third event here.
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(12))->evs.at("s1").size(), 3u);
  // A day without its leading zeros matches no day and yields an empty record rather than an
  // error.
  EXPECT_TRUE(plannerLiveDayRecFor(sdb_, "2024-5-2", utcAt(12))->evs.empty());
}

TEST_F(PlannerActivity, TheDayCacheKeepsPastDaysAndRenewsToday) {
  addSession("s1", "Claude Code 1");
  trace("s1", utcAt(10));
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(10, 1))->mins.at("s1").size(), 1u);
  trace("s1", utcAt(10, 2));
  // Today's record is kept for 20 s, then rebuilt.
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(10, 1, 19))->mins.at("s1").size(), 1u);
  // The record was built at 10:01:00, so at 10:01:20 it is exactly 20 s old and is rebuilt. The
  // row of 10:02 is counted although it lies after the given time: a day record is not cut off at
  // "now".
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(10, 1, 20))->mins.at("s1").size(), 2u);
  // A past day's record is never rebuilt.
  trace("s1", utcAt(10, 3));
  // Hour 34 is 10:00 on the next day. The record built at 10:01:20 is still the one served, so the
  // row of 10:03 does not show in it.
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(34))->mins.at("s1").size(), 2u);

  // 256 records grow to 257; 257 are emptied before the 258th.
  plDayRecCacheClear();
  for (int i = 0; i < 256; ++i)
    plannerLiveDayRecFor(sdb_, formatCivilDate(civilFromDays(10000 + i)), utcAt(40));
  plannerLiveDayRecFor(sdb_, formatCivilDate(civilFromDays(20000)), utcAt(40));
  EXPECT_EQ(plDayRecCacheSize(), 257u);
  plannerLiveDayRecFor(sdb_, formatCivilDate(civilFromDays(20001)), utcAt(40));
  EXPECT_EQ(plDayRecCacheSize(), 1u);

  // The fresh start empties it.
  const std::set<std::string> none;
  ASSERT_TRUE(installPlanner().isOk());
  projects::freshServices().forget(none, none);
  EXPECT_EQ(plDayRecCacheSize(), 0u);
}

TEST_F(PlannerActivity, AProjectOpenedLaterNeverSeesAClosedOnesDays) {
  addSession("s1", "Claude Code 1");
  trace("s1", utcAt(10));
  // Asked at hour 40, the day is already past, so this record would be kept without renewal and a
  // mix-up between projects would show.
  EXPECT_EQ(plannerLiveDayRecFor(sdb_, "2024-05-02", utcAt(40))->mins.size(), 1u);
  projects::closeRegisteredStores(root_);
  // Drops the fixture's own handle as well, so the closed store can be freed. A store opened next
  // could get the same address, and a cache that went by address alone would then answer with the
  // closed project's day.
  sdb_.reset();
  const std::string other = env_.makeRoot("other");
  Result<SessionsDBPtr> h = projects::sdbRegistryGet(other);
  ASSERT_TRUE(h.isOk());
  EXPECT_TRUE(plannerLiveDayRecFor(h.value(), "2024-05-02", utcAt(40))->mins.empty());
}

TEST_F(PlannerActivity, DaysWalkTheCalendarOverADaylightChange) {
  Zone rome("Europe/Rome");
  addSession("s1", "Claude Code 1");
  // Local 2024-03-30 23:30 (UTC+1) and 2024-04-01 00:30 (UTC+2).
  const SysTime a = fromUnixSeconds(1711837800), b = fromUnixSeconds(1711924200);
  trace("s1", a);
  trace("s1", b);
  now_ = b + 1h;
  EXPECT_EQ(plannerLiveSessionMinutes(sdb_, "s1", {}, a - 1min, now_).size(), 2u);
  // In UTC this instant is still 22:30 on 31 March, so the expected date holds only if the day is
  // taken in the local zone.
  EXPECT_EQ(plLocalDay(b), "2024-04-01");
}

TEST_F(PlannerActivity, SubAgentsCountUnlessBoundElsewhere) {
  addSession("s1", "A");
  addSession("c1", "B", "s1");
  addSession("c2", "C", "s1");
  addSession("c3", "D", "s1");
  std::map<std::string, plannerLiveLink> links;
  links["s1"] = testing::linkOf("s1", "t1");
  links["c1"] = testing::linkOf("c1", "t1");
  links["c2"] = testing::linkOf("c2", "t2");
  // Here c1 is bound to the parent's own task, c2 to another one and c3 to none; only c2 drops
  // out. Without a link table, as in the last check, no child can be excluded and all three count.
  std::vector<std::string> subs = plannerLiveSubCodes(root_, sdb_, "s1", &links);
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(plannerLiveSubCodes(root_, sdb_, "s1", nullptr).size(), 3u);
}

TEST(PlannerSegments, GapsTheLiveTailAndTotals) {
  Zone utc("UTC");
  auto step = [](int h, int m) { return plLiveStep{minuteOf(utcAt(h, m)), "A", 1}; };
  auto kinds = [](const std::vector<plannerLiveSeg>& v) {
    std::string s;
    for (const plannerLiveSeg& g : v)
      s += g.kind + "@" + formatInOffset(OffsetTime{g.from, 0}, "%H:%M") + "-" +
           formatInOffset(OffsetTime{g.to, 0}, "%H:%M") + " ";
    return s;
  };
  // A segment ends one minute after the start of its last active minute. Steps 29 minutes apart
  // still join into one segment; the next check has them 30 apart, which splits the work and puts
  // an idle segment between.
  EXPECT_EQ(kinds(plannerLiveBuild({step(10, 0), step(10, 29)}, utcAt(12), false).first),
            "work@10:00-10:30 ");
  EXPECT_EQ(kinds(plannerLiveBuild({step(10, 0), step(10, 30)}, utcAt(12), false).first),
            "work@10:00-10:01 idle@10:01-10:30 work@10:30-10:31 ");
  // With the live flag set, work whose last step is less than 15 minutes old is stretched to the
  // current instant. At 10:45 the step of 10:30 is 15 minutes old, so the segment closes at 10:31
  // and is not active.
  auto [live, active] = plannerLiveBuild({step(10, 30)}, utcAt(10, 44, 59), true);
  EXPECT_TRUE(active);
  EXPECT_EQ(live.back().to, utcAt(10, 44, 59));
  auto [late, lateActive] = plannerLiveBuild({step(10, 30)}, utcAt(10, 45), true);
  EXPECT_FALSE(lateActive);
  EXPECT_EQ(late.back().to, utcAt(10, 31));
  const plannerLiveSeg w90{utcAt(10), utcAt(10, 1, 30), "work"};
  const plannerLiveSeg w89{utcAt(10), utcAt(10, 1, 29), "work"};
  const plannerLiveSeg idle{utcAt(11), utcAt(11, 10), "idle"};
  // Totals are whole minutes, rounded to the nearest with halves going up: 1 min 30 s of work
  // gives 2, while 1 min 29 s gives 1.
  EXPECT_EQ(plannerLiveTotals({w90, idle}), (std::pair<int64_t, int64_t>{2, 10}));
  EXPECT_EQ(plannerLiveTotals({w89}), (std::pair<int64_t, int64_t>{1, 0}));
}

TEST_F(PlannerActivity, TheLiveViewOfATask) {
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  tasks::Task t = mine("P-1", "Parser");
  plannerLiveLink l = testing::linkOf("s1", t.ID, "key", utcAt(9, 30));
  plannerLivePut(sdb_, l);
  trace("s1", utcAt(9, 40));
  trace("s1", utcAt(9, 50));
  now_ = utcAt(9, 55);
  std::map<std::string, plannerLiveTask> v =
      plannerLiveFor(root_, sdb_, {t, mine("P-2", "x")}, now_);
  // P-2 has no linked session, so it is left out of the result instead of appearing as an empty
  // entry.
  ASSERT_EQ(v.size(), 1u);
  const plannerLiveTask& live = v.at(t.ID);
  EXPECT_TRUE(live.active);
  EXPECT_EQ(live.agent, "Claude Code 1");
  EXPECT_EQ(live.since, utcAt(9, 40));
  // Work runs from the first activity at 09:40, not from the link at 09:30. The last step at 09:50
  // is recent enough for the tail to reach 09:55, which makes 15 minutes.
  EXPECT_EQ(live.workMin, 15);
  ASSERT_EQ(live.sessions.size(), 1u);
  EXPECT_TRUE(live.sessions[0].active);
  EXPECT_EQ(plannerLiveTaskToJson(live)["sessions"][0]["how"], "key");
}

TEST_F(PlannerActivity, IdleLimits) {
  // Accepted values run from 1 to 336 hours. Anything outside falls back to 8 instead of being
  // clamped to the nearest limit, and so does a file that does not parse; a leading byte order
  // mark is tolerated.
  const struct {
    const char* json;
    int64_t hours;
  } cases[] = {{R"({"planner_link_idle_h":0})", 8},
               {R"({"planner_link_idle_h":-1})", 8},
               {R"({"planner_link_idle_h":337})", 8},
               {R"({"planner_link_idle_h":1})", 1},
               {R"({"planner_link_idle_h":336})", 336},
               {"\xEF\xBB\xBF{\"planner_link_idle_h\":2}", 2},
               {"{broken", 8}};
  for (const auto& c : cases) {
    writeSettings(c.json);
    EXPECT_EQ(plannerLinkIdle(root_).count(), c.hours) << c.json;
  }
  EXPECT_EQ(plannerLinkIdle("").count(), 8);
}

TEST_F(PlannerActivity, GuessedLinksGoStale) {
  AgentSession s = addSession("s1", "Claude Code 1", "", "", utcAt(8));
  auto link = [](const char* how, SysTime at) { return testing::linkOf("s1", "t1", how, at); };
  const auto idle = std::chrono::hours(8);
  // Explicit choices never go stale; a guess goes at the next local day.
  EXPECT_FALSE(plannerLiveLinkStale(sdb_, idle, utcAt(34), s, link("key", utcAt(9))));
  EXPECT_FALSE(plannerLiveLinkStale(sdb_, idle, utcAt(34), s, link("take", utcAt(9))));
  // Only 15 minutes lie between 23:50 and 00:05, far below the idle limit; the change of day alone
  // makes the guess stale.
  EXPECT_TRUE(plannerLiveLinkStale(sdb_, idle, utcAt(24, 5), s, link("match", utcAt(23, 50))));
  // No activity for the idle limit: stale; activity every 10 minutes until
  // 16:00 keeps a link of 09:00 alive at 17:00.
  EXPECT_TRUE(plannerLiveLinkStale(sdb_, idle, utcAt(17), s, link("match", utcAt(9))));
  for (int m = 9 * 60 + 10; m <= 16 * 60; m += 10)
    trace("s1", utcAt(0, m));
  // The check before the loop may have cached today's record at this same instant, 17:00. Without
  // clearing it, the rows just written would stay unseen for 20 s of given time.
  plDayRecCacheClear();
  EXPECT_FALSE(plannerLiveLinkStale(sdb_, idle, utcAt(17), s, link("match", utcAt(9))));
  // A pause of exactly the limit between two active minutes.
  plDayRecCacheClear();
  AgentSession s2 = addSession("s2", "Claude Code 2");
  trace("s2", utcAt(1));
  trace("s2", utcAt(3));
  plannerLiveLink two = link("create", utcAt(1));
  two.session = "s2";
  // The last activity is only 30 minutes old, yet the link is stale: a gap inside its lifetime,
  // here 01:00 to 03:00 with a limit of 2 h, ends it just as quiet up to now does.
  EXPECT_TRUE(plannerLiveLinkStale(sdb_, 2h, utcAt(3, 30), s2, two));
  // Activity in the current minute alone does not keep a link.
  AgentSession s3 = addSession("s3", "Claude Code 3");
  trace("s3", utcAt(12, 0, 10));
  plannerLiveLink three = link("match", utcAt(10));
  three.session = "s3";
  plDayRecCacheClear();
  EXPECT_TRUE(plannerLiveLinkStale(sdb_, 2h, utcAt(12, 0, 30), s3, three));

  plannerLiveLink expired = plannerLiveExpire(sdb_, utcAt(17), link("match", utcAt(9)));
  EXPECT_TRUE(expired.taskID.empty());
  EXPECT_EQ(expired.measuredTo, utcAt(17));
  // Expiry also writes the link back: the session keeps its entry, with the task cleared and
  // measuredTo set to the time of expiry.
  EXPECT_EQ(plannerLiveGet(sdb_, "s1"), expired);
  // A parent unknown to the registry holds a key link, not a guessed one.
  plannerLiveLink unknown = testing::linkOf("gone", "t1", "match", utcAt(9));
  EXPECT_FALSE(plannerLiveParentHolds(root_, sdb_, utcAt(10), unknown));
  unknown.how = "key";
  EXPECT_TRUE(plannerLiveParentHolds(root_, sdb_, utcAt(10), unknown));
}

TEST(PlannerMeasure, Durations) {
  EXPECT_EQ(plannerLiveDur(45), "45 min");
  EXPECT_EQ(plannerLiveDur(75), "1 h 15 min");
  EXPECT_EQ(plannerLiveDur(120), "2 h");
}

TEST_F(PlannerActivity, WorkIsMeasuredAfterHalfAnHourOfQuietAndAtTheEnd) {
  AgentSession s = addSession("s1", "Claude Code 1", "", "", utcAt(9));
  tasks::Task t = mine("P-1", "Parser", "in_progress");
  plannerLiveLink l = testing::linkOf("s1", t.ID, "key", utcAt(9, 30));
  plannerLivePut(sdb_, l);
  const PlannerStore store = tasks::plannerStoreFor(root_, sdb_);
  for (int m = 0; m < 45; ++m)
    trace("s1", utcAt(9, m));
  // 29 minutes after the last activity (09:44): nothing.
  plannerLiveMeasureGap(store, utcAt(10, 13), s, l, t);
  // The 45 traces fill 09:00 to 09:44. Quiet is counted from the start of the last active minute,
  // so 10:13 is one minute short of the 30 needed.
  EXPECT_TRUE(events("measure").empty());
  // 30 minutes after it: measured up to 09:45, from the session's start.
  plannerLiveMeasureGap(store, utcAt(10, 14), s, l, t);
  ASSERT_EQ(events("measure").size(), 1u);
  EXPECT_EQ(events("measure")[0].Summary, "Zorvane: work on P-1 Parser 45 min");
  EXPECT_EQ(plannerLiveGet(sdb_, "s1")->measuredTo, utcAt(9, 45));
  // A second prompt after the same quiet: nothing more.
  l = *plannerLiveGet(sdb_, "s1");
  // The link was read again because measuredTo is kept in the stored copy. Measuring now starts at
  // 09:45, where no work follows, so a repeated call adds no event.
  plannerLiveMeasureGap(store, utcAt(10, 20), s, l, t);
  EXPECT_EQ(events("measure").size(), 1u);

  // Then work from 11:00, a pause, work again, and the end.
  for (int m = 0; m < 30; ++m)
    trace("s1", utcAt(11, m));
  for (int m = 0; m < 15; ++m)
    trace("s1", utcAt(13, m));
  plDayRecCacheClear();
  plannerLiveOnEnd(root_, sdb_, "s1", utcAt(13, 20));
  ASSERT_EQ(events("measure").size(), 2u);
  // Work is 11:00 to 11:30 plus 13:00 to 13:15, 45 minutes in all, with the pause between them.
  // The last segment is not stretched to the end at 13:20, and the quiet from 09:45 to 11:00 is
  // not reported as a pause.
  EXPECT_EQ(events("measure")[1].Summary,
            "Zorvane: work on P-1 Parser 45 min (pause 1 h 30 min) — session ended");
  // An unbound session's end records nothing.
  addSession("s2", "Claude Code 2");
  plannerLiveOnEnd(root_, sdb_, "s2", utcAt(14));
  EXPECT_EQ(events("measure").size(), 2u);
}

}  // namespace
}  // namespace zv::planner
