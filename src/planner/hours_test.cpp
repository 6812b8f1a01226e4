// The hours view: buckets, their states and alignment, the range of days,
// the lanes of bound tasks and the state now, over a real project store.
#include "planner/hours.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/civildate.h"
#include "base/testing/localzone.h"
#include "planner/links.h"
#include "planner/testing/fixture.h"
#include "projects/registry.h"
#include "tasks/mytasks.h"

namespace zv::planner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::linkOf;
using testing::utcAt;

// Each pair becomes one step of n calls in the minute that holds t, all under one agent name; the
// steps keep the order of the list.
std::vector<plLiveStep> callsAt(std::initializer_list<std::pair<SysTime, int64_t>> v) {
  std::vector<plLiveStep> out;
  for (auto [t, n] : v)
    out.push_back({minuteOf(t), "Claude", n});
  return out;
}

// Keeps the states and drops the bounds, so comparing with a wanted list also checks joining: two
// neighbouring segments of the same state would show up as two entries.
std::vector<std::string> states(const std::vector<plHourSeg>& segs) {
  std::vector<std::string> out;
  for (const plHourSeg& s : segs)
    out.push_back(s.state);
  return out;
}

// Each case runs one small range through plannerHoursLane with buckets of one minute, so a wanted
// state stands for a single minute or a joined run of them. The checks after the table use hour
// buckets, a lane that starts inside its range, and the sums of joined segments.
TEST(PlannerHoursLane, BucketStates) {
  zv::testing::ScopedLocalZone zone("UTC");
  // The task started at midnight, before every range below: the calls before
  // a range count as its last active minute.
  const plHoursCfg cfg;  // idle 10, 8-20
  // Both maps are keyed by minute number, the same key that callsAt gives its steps; a failure
  // counts against the calls of its own minute.
  const std::map<int64_t, int64_t> oneErr = {{minuteOf(utcAt(10)), 1}};
  // The event sits at 10:01, one minute after the failed call, so the cases that use it need the
  // range 10:01 to 10:02.
  const std::map<int64_t, int64_t> oneEvent = {{minuteOf(utcAt(10, 1)), 1}};
  struct Case {
    const char* name;
    std::vector<plLiveStep> steps;
    const std::map<int64_t, int64_t>* errs;
    const std::map<int64_t, int64_t>* evs;
    SysTime from, to;
    int64_t size;
    std::vector<std::string> want;
  };
  // One failure among 3 calls makes the minute an error and one among 5 does not, while a refused
  // lock does so even beside 9 calls. The pause cases pin both edges: minute 9 after a call is
  // still work and minute 10 is a pause, and the working hours 8-20 include 19:59 but not 20:00.
  // For the joined case, calls at 10:00 and 10:02 leave no gap of 10 minutes, so four minutes give
  // one segment.
  const std::vector<Case> cases = {
      {"3 calls, 1 failed: error",
       callsAt({{utcAt(10), 3}}),
       &oneErr,
       nullptr,
       utcAt(10),
       utcAt(10, 1),
       1,
       {"error"}},
      {"5 calls, 1 failed: work",
       callsAt({{utcAt(10), 5}}),
       &oneErr,
       nullptr,
       utcAt(10),
       utcAt(10, 1),
       1,
       {"work"}},
      {"a refused lock with calls",
       callsAt({{utcAt(10, 1), 9}}),
       nullptr,
       &oneEvent,
       utcAt(10, 1),
       utcAt(10, 2),
       1,
       {"error"}},
      {"a refused lock without calls",
       {},
       nullptr,
       &oneEvent,
       utcAt(10, 1),
       utcAt(10, 2),
       1,
       {"error"}},
      {"9 minutes after the last call is work",
       callsAt({{utcAt(10), 1}}),
       nullptr,
       nullptr,
       utcAt(10, 9),
       utcAt(10, 10),
       1,
       {"work"}},
      {"10 minutes after it is a stall in working hours",
       callsAt({{utcAt(10), 1}}),
       nullptr,
       nullptr,
       utcAt(10, 10),
       utcAt(10, 11),
       1,
       {"stall"}},
      {"and off outside them",
       callsAt({{utcAt(21), 1}}),
       nullptr,
       nullptr,
       utcAt(21, 10),
       utcAt(21, 11),
       1,
       {"off"}},
      {"a pause at 19:59 is a stall, at 20:00 off",
       callsAt({{utcAt(19), 1}}),
       nullptr,
       nullptr,
       utcAt(19, 59),
       utcAt(20, 1),
       1,
       {"stall", "off"}},
      {"same states join",
       callsAt({{utcAt(10), 1}, {utcAt(10, 2), 1}}),
       nullptr,
       nullptr,
       utcAt(10),
       utcAt(10, 4),
       1,
       {"work"}},
      {"an empty range", {}, nullptr, nullptr, utcAt(10), utcAt(10), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(states(plannerHoursLane(c.steps, c.errs, c.evs, utcAt(0), c.size, c.from, c.to, cfg)),
              c.want);
  }
  // A tie among the pause classes goes to stall, then work, then off: with an
  // idle limit of 31, a call at 17:59 leaves 30 work and 30 stall minutes in
  // the 18:00 bucket; at 19:59 it leaves 30 work and 30 off minutes after 20:00.
  plHoursCfg idle31;
  // With this limit 18:29 is 30 minutes after the 17:59 call and still work, while 18:30 is 31
  // minutes after it and a pause, which gives the even split of 30 to 30.
  idle31.IdleMin = 31;
  EXPECT_EQ(states(plannerHoursLane(callsAt({{utcAt(17, 59), 1}}), nullptr, nullptr, utcAt(0), 60,
                                    utcAt(18), utcAt(19), idle31)),
            std::vector<std::string>{"stall"});
  EXPECT_EQ(states(plannerHoursLane(callsAt({{utcAt(19, 59), 1}}), nullptr, nullptr, utcAt(0), 60,
                                    utcAt(20), utcAt(21), idle31)),
            std::vector<std::string>{"work"});

  // The first pause minutes after a start inside the range count as work.
  std::vector<plHourSeg> fresh =
      plannerHoursLane({}, nullptr, nullptr, utcAt(10), 1, utcAt(10), utcAt(10, 15), cfg);
  // Without any call the pause is counted from the lane's start: 10:00 to 10:09 are work, 10:10 to
  // 10:14 a stall. The assertion stops the test here, since the lines below index both segments.
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].state, "work");
  EXPECT_EQ(fresh[0].to, utcAt(10, 10));
  EXPECT_EQ(fresh[1].state, "stall");
  // The steps and errors of joined buckets add up.
  std::vector<plHourSeg> joined =
      plannerHoursLane(callsAt({{utcAt(10), 5}, {utcAt(10, 1), 3}}), &oneErr, nullptr, SysTime{}, 1,
                       utcAt(10), utcAt(10, 2), cfg);
  // 10:00 has 5 calls with 1 failure and 10:01 has 3 calls; both are work, so they join, and the
  // failure must survive in the sum although it did not change the state.
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].steps, 8);
  EXPECT_EQ(joined[0].errors, 1);
}

// An offset of five and a half hours tells local alignment from UTC alignment: buckets aligned to
// UTC would end at 11:00 UTC, not at 10:30.
TEST(PlannerHoursLane, HourBucketsStartAtLocalFullHours) {
  zv::testing::ScopedLocalZone zone("Asia/Kolkata");
  const plHoursCfg cfg;
  // 10:00 UTC is 15:30 local: the first bucket ends at 16:00 local.
  std::vector<plHourSeg> segs = plannerHoursLane(callsAt({{utcAt(10), 1}}), nullptr, nullptr,
                                                 SysTime{}, 60, utcAt(10), utcAt(12), cfg);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].from, utcAt(10));
  EXPECT_EQ(segs[0].to, utcAt(10, 30));
  EXPECT_EQ(localCivil(segs[0].to).hour, 16);
  EXPECT_EQ(localCivil(segs[0].to).minute, 0);
  // The call in the bucket decides here, not the majority of minutes: 10:00 to 10:09 would be 10
  // work minutes against 20 of pause.
  EXPECT_EQ(segs[0].state, "work");
  EXPECT_EQ(segs[1].state, "stall");
  // The buckets from 16:00 and from 17:00 local are both stalls and join; the second is cut at the
  // range's end, 17:30 local, instead of running to the full hour.
  EXPECT_EQ(segs[1].to, utcAt(12));
}

class PlannerHoursView : public testing::PlannerTest {
 protected:
  // Sends one query through plannerLiveView as the live route would, with the personal tasks of
  // the fixture's store and its fixed now_. The answer is dumped and parsed again, so the tests
  // check the JSON text a client would get.
  json hours(const std::string& query) {
    web::Request r = web::Request::make("GET", "/api/project/p1/mytasks/live?" + query);
    json ans = json::object();
    Json a = Json::object();
    plannerLiveView(a, r, root_, sdb_, tasks::listMyTasks(sdb_), now_);
    return json::parse(a.dump());
  }
  // Local days, working hours and the offset in the answer's times follow the local zone; the
  // expected dates and the "Z" endings hold only with this one.
  zv::testing::ScopedLocalZone zone_{"UTC"};
};

TEST_F(PlannerHoursView, RangeOfDays) {
  struct Case {
    const char* query;
    const char* from;
    const char* to;
    int64_t bucket;
  };
  // Without dates, minutes show today alone and hours the 31 days that end today, 2024-04-02 to
  // 2024-05-02. Too long a range keeps its first day and loses its end: from 2024-05-01, 31 days
  // reach 2024-05-31. Reversed dates are swapped before the cut, so the minute case starts at
  // 2024-04-10 and keeps two days. A date that does not parse falls back to the default range.
  const std::vector<Case> cases = {
      {"res=min", "2024-05-02", "2024-05-02", 1},
      {"res=hour", "2024-04-02", "2024-05-02", 60},
      {"res=hour&from=2024-05-01&to=2024-07-01", "2024-05-01", "2024-05-31", 60},
      {"res=min&from=2024-04-20&to=2024-04-10", "2024-04-10", "2024-04-11", 1},
      {"res=hour&from=2024-04-20&to=2024-04-10", "2024-04-10", "2024-04-20", 60},
      {"res=hour&from=bad", "2024-04-02", "2024-05-02", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json a = hours(c.query);
    EXPECT_EQ(a["from"], c.from);
    EXPECT_EQ(a["to"], c.to);
    EXPECT_EQ(a["bucket_min"], c.bucket);
  }
  json plain = hours("res=day");
  EXPECT_FALSE(plain.contains("bucket_min")) << "only hour and min add the hours view";
  EXPECT_TRUE(plain.contains("live"));
}

// An empty store of links must still give the lanes and the state now as empty values, so a client
// need not test for missing fields. The working agents come from the traces alone, not from links.
TEST_F(PlannerHoursView, WithoutLinksEveryFieldIsThere) {
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  addSession("s1a", "helper", "s1", "", utcAt(9));
  addSession("s2", "Codex 1", "", "Builder", utcAt(9));
  trace("s1a", utcAt(9, 55));
  trace("s2", utcAt(9, 20));
  trace("zz", utcAt(9, 58));
  // 1441 is one more than the minutes of a day and is refused in favour of the default 10, while
  // the hours in the same query are still taken.
  json a = hours("res=hour&idle_min=1441&hours=9-17");
  EXPECT_EQ(a["res"], "hour");
  EXPECT_EQ(a["idle_min"], 10);
  EXPECT_EQ(a["work_hours"], json::array({9, 17}));
  EXPECT_EQ(a["lanes"], json::object());
  // Now is 10:00: the helper's call at 9:55 and the one of "zz" at 9:58 lie within 10 minutes, the
  // one of s2 at 9:20 does not.
  EXPECT_EQ(a["now_state"]["working"], json::array({"Claude Code 1", "zz"}))
      << "a sub-agent counts for its parent; a code not in the registry is its own name";
  EXPECT_EQ(a["now_state"]["stalled"], json::array());
  EXPECT_EQ(a["now_state"]["error"], json::array());
  EXPECT_EQ(hours("res=hour&idle_min=0")["idle_min"], 10);
  // With a limit of 45 the call 40 minutes ago counts as well, which makes three.
  EXPECT_EQ(hours("res=hour&idle_min=45")["now_state"]["working"].size(), 3u);
}

TEST_F(PlannerHoursView, LanesAndTheStateNow) {
  tasks::Task busy = mine("P-1", "Busy");
  tasks::Task quiet = mine("P-2", "Quiet");
  tasks::Task closed = mine("P-3", "Closed", "done");
  // The closing time is set by hand because the lane of a closed task ends at its StatusAt,
  // checked below as 9:30.
  closed.StatusAt = OffsetTime{utcAt(9, 30), 0};
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, closed).isOk());
  addSession("s1", "Claude Code 1", "", "", utcAt(9));
  addSession("s2", "Claude Code 2", "", "", utcAt(8));
  addSession("s3", "Claude Code 3", "", "", utcAt(9));
  plannerLivePut(sdb_, linkOf("s1", busy.ID, "key", utcAt(9)));
  plannerLivePut(sdb_, linkOf("s2", quiet.ID, "key", utcAt(8)));
  plannerLivePut(sdb_, linkOf("s3", closed.ID, "key", utcAt(9)));
  trace("s1", utcAt(9, 0, 10));
  trace("s1", utcAt(9, 59, 10));
  trace("s2", utcAt(8, 0, 10));
  trace("s3", utcAt(9, 10, 10));
  json a = hours("res=hour");
  ASSERT_EQ(a["lanes"].size(), 3u);
  const json& b = a["lanes"][busy.ID];
  EXPECT_EQ(b["open"], true);
  EXPECT_EQ(b["state"], "work");
  EXPECT_EQ(b["agent"], "Claude Code 1");
  EXPECT_EQ(b["segs"][0]["state"], "work");
  const json& q = a["lanes"][quiet.ID];
  // The last call of this task was at 8:00, two hours before now and inside the working hours, so
  // the open lane is stalled.
  EXPECT_EQ(q["state"], "stall");
  const json& c = a["lanes"][closed.ID];
  EXPECT_EQ(c["open"], false);
  // A state describes what is going on now, so a closed lane leaves the field out.
  EXPECT_FALSE(c.contains("state"));
  EXPECT_EQ(c["end"], "2024-05-02T09:30:00Z");
  ASSERT_EQ(a["now_state"]["stalled"].size(), 1u);
  EXPECT_EQ(a["now_state"]["stalled"][0]["key"], "P-2");
  // The stall counts from the end of the last active minute: a call at 8:00:10 gives 8:01:00.
  EXPECT_EQ(a["now_state"]["stalled"][0]["since"], "2024-05-02T08:01:00Z");
  EXPECT_EQ(a["now_state"]["error"], json::array());
  json m = hours("res=min");
  // The lane of an open task stops at now, not at the end of the day shown.
  EXPECT_EQ(m["lanes"][busy.ID]["segs"].back()["to"], "2024-05-02T10:00:00Z");
}

}  // namespace
}  // namespace zv::planner
