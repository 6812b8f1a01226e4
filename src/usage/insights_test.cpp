/*
 * Checks the session facts in layers: records noted into a fact and read back from JSON, then sets
 * of facts compared, then the HTTP answer and the pruning over a real store. The pure tests build
 * their input with rec, memGet and fact and never open the store. The InsightsApi tests write rows
 * and facts straight into the buckets, so no collection pass runs before the endpoint is asked.
 * Times are fixed in the pure tests and relative to nowTime() in the store tests, and the local
 * zone is pinned wherever calendar days matter.
 */
#include "usage/insights.h"

#include <gtest/gtest.h>

#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/testing/localzone.h"
#include "kv/longkey.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "usage/api.h"
#include "usage/collect.h"
#include "usage/prices.h"
#include "usage/rebuild.h"
#include "usage/store.h"
#include "usage/testing/seams.h"

namespace zv::usage {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
SysTime at(const char* rfc3339) {
  return *parseRFC3339(rfc3339);
}

// On a whole minute, so an offset in minutes from here is also the distance between minute keys: 9
// min 59 s still lies in minute First+9, and 10 min is the first one outside the window.
const SysTime kT0 = at("2026-12-10T10:00:00Z");

// One record of the fixed session "s". The defaults describe an ordinary main-chain reply with one
// message and no tool calls; the model can be replaced to reach the unpriced path.
UsageRecord rec(SysTime ts, int64_t input, int64_t messages = 1, bool side = false,
                std::vector<std::string> tools = {}, std::string model = "claude-sonnet-4-5") {
  UsageRecord r;
  r.Tool = "claude_code";
  r.Session = "s";
  r.Model = std::move(model);
  r.Cwd = "/w/a";
  r.TS = ts;
  r.Tokens.Input = input;
  r.Messages = messages;
  r.Sidechain = side;
  r.Zorvane = std::move(tools);
  return r;
}

// Zero tokens and zero messages, so the record adds a memory_get call to a case without changing
// its expected early input.
UsageRecord memGet(SysTime ts, bool side = false) {
  return rec(ts, 0, 0, side, {"memory_get"});
}

// Each case feeds its records in the listed order, which is not always time order, because a fact
// must come out right when older records arrive late.
TEST(UsageInsights, FactsOfRecordSequences) {
  // 45 calls one second apart, five more than kInsightsMemCalls, to show where the list of times
  // stops.
  std::vector<UsageRecord> forty;
  for (int i = 0; i < 45; ++i)
    forty.push_back(memGet(kT0 + seconds(i)));
  struct Case {
    const char* name;
    std::vector<UsageRecord> records;
    // A session with fewer than five turns has no fifth turn to be late for: in the first case
    // memory_get comes 30 minutes in, after three turns, and still counts. With five turns or more
    // the limit is inclusive, so a call at exactly the fifth turn's time passes and one a
    // nanosecond later does not.
    bool fromMemory;
    // Input tokens left in the ten minutes from First. In the case where First moves, records at
    // 0, +8 and -4 minutes put the start at -4, so the window ends with minute +5: the 10 tokens
    // at +8 go, and 1 + 100 + 1000 = 1101 stay.
    int64_t earlyInput;
    bool known;
    // Length of the capped list of call times, while memGetCalls is the running counter without a
    // cap; 45 calls give 40 here and 45 there.
    size_t memCalls;
    int64_t memGetCalls;
  } cases[] = {
      {"three turns, memory_get in the main chain",
       {rec(kT0, 100), rec(kT0 + minutes(1), 100), memGet(kT0 + minutes(30)),
        rec(kT0 + minutes(2), 100)},
       true,
       300,
       true,
       1,
       1},
      {"the only memory_get in a side chain",
       {rec(kT0, 100), memGet(kT0 + seconds(5), true), rec(kT0 + minutes(1), 100)},
       false,
       200,
       true,
       1,
       1},
      {"memory_get at the fifth turn's time",
       {rec(kT0, 1), rec(kT0 + seconds(1), 1), rec(kT0 + seconds(2), 1), rec(kT0 + seconds(3), 1),
        rec(kT0 + seconds(4), 1), rec(kT0 + seconds(5), 1), memGet(kT0 + seconds(4))},
       true,
       6,
       true,
       1,
       1},
      {"memory_get after the fifth turn",
       {rec(kT0, 1), rec(kT0 + seconds(1), 1), rec(kT0 + seconds(2), 1), rec(kT0 + seconds(3), 1),
        rec(kT0 + seconds(4), 1), memGet(kT0 + seconds(4) + std::chrono::nanoseconds(1))},
       false,
       5,
       true,
       1,
       1},
      {"minute First+9 counts, First+10 does not",
       {rec(kT0, 1), rec(kT0 + minutes(9) + seconds(59), 10), rec(kT0 + minutes(10), 100)},
       false,
       11,
       true,
       0,
       0},
      // The later record moves First back 4 minutes: the entry 12 minutes
      // after the new start leaves, and stays gone.
      {"an older record moves First and drops late entries",
       {rec(kT0, 1), rec(kT0 + minutes(8), 10), rec(kT0 - minutes(4), 100),
        rec(kT0 + minutes(5), 1000)},
       false,
       1101,
       true,
       0,
       0},
      {"memory_get times stop at 40, calls go on", forty, true, 0, true, 40, 45},
      {"unpriced early tokens",
       {rec(kT0, 50, 1, false, {}, "no-such-model-x")},
       false,
       50,
       false,
       0,
       0},
  };
  const std::vector<UsagePrice> prices = usageBuiltinPrices();
  for (const Case& c : cases) {
    UsageSessFact f;
    f.Tool = "claude_code";
    f.Session = "s";
    for (const UsageRecord& r : c.records)
      f.note(r);
    EXPECT_EQ(f.startedFromMemory(), c.fromMemory) << c.name;
    const UsageSessFact::EarlyTotals e = f.earlyTotals(prices);
    EXPECT_EQ(e.tokens.Input, c.earlyInput) << c.name;
    EXPECT_EQ(e.known, c.known) << c.name;
    // A cost is expected only when there are early tokens and their model has a price. The case
    // without tokens is still known, at zero cost.
    EXPECT_EQ(e.usd > 0, c.known && c.earlyInput > 0) << c.name;
    EXPECT_EQ(f.MemCalls.size(), c.memCalls) << c.name;
    EXPECT_EQ(f.Calls.count("memory_get") ? f.Calls.at("memory_get") : 0, c.memGetCalls) << c.name;
    EXPECT_LE(f.FirstTurns.size(), 5u) << c.name;
    EXPECT_TRUE(std::is_sorted(f.FirstTurns.begin(), f.FirstTurns.end())) << c.name;

    // The stored form reads back to the same fact.
    UsageSessFact back;
    // The comparison goes through JSON on both sides, so what is checked is that encoding,
    // decoding and encoding again changes nothing.
    ASSERT_TRUE(usageSessFactDecode(usageSessFactToJson(f), back)) << c.name;
    EXPECT_EQ(usageSessFactToJson(back), usageSessFactToJson(f)) << c.name;
    UsageSessFact fast;
    // The text decoder must agree with the tree decoder on the form the encoder writes.
    ASSERT_TRUE(usageSessFactDecodeText(usageSessFactToJson(f).dump(), fast)) << c.name;
    EXPECT_EQ(usageSessFactToJson(fast), usageSessFactToJson(f)) << c.name;
  }
  // Texts off the stored form: the tree decoder's answer.
  {
    UsageSessFact f;
    // A null cwd and absent fields are not decoding errors; the fact keeps its defaults for them.
    EXPECT_TRUE(
        usageSessFactDecodeText(R"({"tool":"codex","session":"x","cwd":null,"turns":2})", f));
    EXPECT_EQ(f.Turns, 2);
    UsageSessFact g;
    // A string where a number belongs makes the result false, yet decoding goes on to the cwd that
    // follows it.
    EXPECT_FALSE(
        usageSessFactDecodeText(R"({"tool":"codex","session":"x","turns":"2","cwd":"/a"})", g));
    EXPECT_EQ(g.Cwd, "/a");  // what did decode stays
    UsageSessFact h;
    EXPECT_FALSE(usageSessFactDecodeText("not json", h));
  }
  // Only the first "|" separates, so a model name may contain the character itself.
  EXPECT_EQ(usageSplitMinuteKey("29412345|claude-x|y"),
            std::make_pair(int64_t{29412345}, std::string("claude-x|y")));
  EXPECT_EQ(usageSplitMinuteKey("nope"), std::make_pair(int64_t{0}, std::string()));
  EXPECT_EQ(usageSplitMinuteKey("1x|m").first, 0);
  // 800 cache-read tokens out of 100 + 100 + 0 + 800 on the input side give 80.0; the 999 and the
  // 7 take no part. No tokens at all gives 0 instead of a division by zero, and 1 of 3 is rounded
  // to 33.3.
  EXPECT_EQ(usageCacheReusePct(UsageTokens{100, 999, 100, 0, 800, 7}), 80.0);
  EXPECT_EQ(usageCacheReusePct(UsageTokens{}), 0.0);
  EXPECT_EQ(usageCacheReusePct(UsageTokens{2, 0, 0, 0, 1, 0}), 33.3);
}

// Builds a fact directly, without note(). FirstTurns stays empty, so a set MemFirst is enough for
// the session to count as started from memory. The early tokens go under the minute of First, the
// first minute of the window.
UsageSessFact fact(std::string tool, std::string session, std::string cwd, SysTime first,
                   int64_t early = 0, bool memory = false) {
  UsageSessFact f;
  f.Tool = std::move(tool);
  f.Session = std::move(session);
  f.Cwd = std::move(cwd);
  f.First = f.Last = first;
  if (early > 0)
    f.Early[std::to_string(unixSeconds(first) / 60) + "|claude-sonnet-4-5"].Input = early;
  if (memory) f.MemFirst = first;
  return f;
}

TEST(UsageInsights, ResumeSetAndComparison) {
  testing::ScopedLocalZone zone("Europe/Rome");
  const SysTime t = at("2026-10-20T09:00:00Z");  // a week that holds the end of summer time
  const auto place = [](const UsageSessFact& f) { return f.Cwd; };
  {
    // 2026-10-25 ends summer time in Rome: t + 169 h is the same local
    // clock time 7 calendar days after t.
    const SysTime week = t + std::chrono::hours(24 * 7 + 1);
    // Here the place is simply the cwd. Sessions with an equal start do not resume each other, an
    // earlier session of another tool does count, and the week is measured in local calendar days:
    // s1 is 169 hours after s0 and still resumes, while z misses by the one second that z0 starts
    // earlier.
    std::vector<UsageSessFact> facts = {
        fact("claude_code", "a", "/p", t),
        fact("claude_code", "b", "/p", t),  // the same start: no resume of a
        fact("claude_code", "c", "/p", t + std::chrono::hours(24 * 7)),
        fact("codex", "x", "/q", t),
        fact("claude_code", "y", "/q", t + std::chrono::hours(48)),  // after a Codex session
        fact("claude_code", "s0", "/s", t),
        fact("claude_code", "s1", "/s", week),  // exactly 7 calendar days later
        fact("claude_code", "z0", "/r", t - std::chrono::seconds(1)),
        fact("claude_code", "z", "/r", week),  // 7 days and a second
        fact("claude_code", "e", "", t),       // no place
    };
    const std::set<std::string> resume = usageResumeSet(facts, place);
    EXPECT_EQ(resume, (std::set<std::string>{"claude_code|c", "claude_code|y", "claude_code|s1"}));
  }

  // 5 from memory against 4 without: not enough, counts kept, averages 0.
  std::vector<UsageSessFact> facts;
  // Sessions 0 to 4 and 9 start from memory. Session 9 then loses its early tokens, which leaves 5
  // with memory against 4 without.
  for (int i = 0; i < 10; ++i)
    facts.push_back(
        fact("claude_code", "m" + std::to_string(i), "/p", t + minutes(i), 1000, i < 5 || i == 9));
  facts[9].Early.clear();  // no early tokens: not compared
  // Marks every session as resumed, since the comparison takes only facts whose key is in this
  // set.
  std::set<std::string> all;
  for (const UsageSessFact& f : facts)
    all.insert(f.Tool + "|" + f.Session);
  const std::vector<UsagePrice> prices = usageBuiltinPrices();
  const std::string day = usageDay(t);
  // An empty filter accepts every fact, and both period ends are inclusive, so the same day twice
  // means that one day.
  UsageCompareView v = usageBuildCompare(facts, all, {}, prices, day, day);
  EXPECT_FALSE(v.Enough);
  EXPECT_EQ(v.Memory.Sessions, 5);
  EXPECT_EQ(v.NoMemory.Sessions, 4);
  // Averages stay 0 until both groups reach kInsightsMinSessions; one full group is not enough.
  EXPECT_EQ(v.Memory.AvgTokens, 0);
  EXPECT_EQ(v.Memory.AvgUSD, 0);
  // A fifth session without memory: averages shown.
  facts.push_back(fact("claude_code", "n", "/p", t + minutes(20), 3000));
  all.insert("claude_code|n");
  v = usageBuildCompare(facts, all, {}, prices, day, day);
  EXPECT_TRUE(v.Enough);
  EXPECT_EQ(v.Memory.AvgTokens, 1000);
  EXPECT_EQ(v.NoMemory.AvgTokens, (4 * 1000 + 3000) / 5);
  EXPECT_DOUBLE_EQ(v.Memory.AvgUSD, 0.003);  // 1000 input tokens at $3 per million
  // Outside the period, or refused by the filter: not counted.
  v = usageBuildCompare(
      facts, all, [](const UsageSessFact& f) { return f.Session != "n"; }, prices,
      usageDayShift(day, 1), usageDayShift(day, 2));
  EXPECT_EQ(v.Memory.Sessions + v.NoMemory.Sessions, 0);
  const Json j = usageCompareViewToJson(v);
  EXPECT_EQ(j["window_minutes"], 10);
  EXPECT_EQ(j["start_turns"], 5);
  EXPECT_EQ(j["resume_days"], 7);
  EXPECT_EQ(j["min_sessions"], 5);
  EXPECT_EQ(j["tool"], "claude_code");
}

// Runs the endpoint against a usage store under a temporary home, with Rome as the local zone so
// that day keys do not depend on the host.
class InsightsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = env_.makeRoot("home");
    // The callback captures this copy by value and so does not refer to the fixture.
    const std::string home = home_;
    setUsageEnv(UsageEnv{[home] { return home; }, [](const char*) { return std::string(); }});
  }
  void TearDown() override { setUsageEnv(UsageEnv{}); }

  Json get(const std::string& target, int want = 200) {
    web::Request r = web::Request::make("GET", target);
    web::TestResponse w;
    // Drops the 10 characters of "/api/usage" and the query, so routeUsage gets "/insights".
    // Without a "?" the length wraps to a huge value, which substr cuts at the end of the string.
    routeUsage(w, r, target.substr(10, target.find('?') - 10));
    EXPECT_EQ(w.status(), want) << w.body;
    Result<Json> j = parseJSON(w.body);
    return j ? *j : Json();
  }
  // Creates the bucket on first use, so tests may write in any order. A failed assertion here
  // leaves only this helper, not the calling test.
  void put(std::string_view bucket, const std::string& key, const std::string& value) {
    ASSERT_TRUE((*usageDB())->update([&](kv::Tx& tx) -> Status {
      Result<kv::Bucket*> b = tx.createBucketIfNotExists(bucket);
      if (!b) return b.status();
      return (*b)->put(key, value);
    }));
  }
  void row(const std::string& session, SysTime ts, int64_t input, const std::string& cwd = "/w") {
    UsageSessionRow r;
    r.Day = usageDay(ts);
    r.Tool = "claude_code";
    r.Session = session;
    r.Model = "claude-sonnet-4-5";
    r.Cwd = cwd;
    r.Tokens.Input = input;
    // A row without input also has no messages, which stands for a session with no model use of
    // its own.
    r.Messages = input > 0 ? 1 : 0;
    r.First = r.Last = ts;
    put(kUsageSessionsBucket, usageSessionKey(r), usageSessionRowToJson(r).dump());
  }

  testing::ScopedLocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  std::string home_;
};

TEST_F(InsightsApi, SessionsListCutAndFacts) {
  Json j = get("/api/usage/insights?days=bad", 400);
  EXPECT_EQ(j["error"], kUsageBadPeriod);
  j = get("/api/usage/insights");
  EXPECT_EQ(j["facts_since"], "");
  EXPECT_EQ(j["sessions"], Json::array());
  EXPECT_EQ(j["sessions_total"], 0);
  EXPECT_TRUE(j["compare"].is_object());
  EXPECT_EQ(j["raw_retention_days"], 90);
  for (const char* k : {"today", "d7", "d30"})
    EXPECT_EQ(j["summary"][k]["total_tokens"], 0) << k;

  const SysTime now = nowTime();
  for (int i = 0; i < 600; ++i)
    row("s" + std::to_string(1000 + i), now - minutes(i + 1), 10);
  // Own-tool calls only: listed with models null; neither: not listed.
  row("tools-only", now - seconds(20), 0);
  row("nothing", now - seconds(10), 0);
  UsageSessFact f = fact("claude_code", "tools-only", "/w", now - seconds(20));
  f.Calls["memory_get"] = 2;
  f.Calls["search"] = 1;
  put(kUsageSessFactsBucket, "claude_code|tools-only", usageSessFactToJson(f).dump());
  // Cut-off JSON: one unreadable fact must not make the whole request fail.
  put(kUsageSessFactsBucket, "claude_code|broken", "{\"tool\": 5");
  // The stored value is JSON text, hence the inner quotes; the answer carries the bare day.
  put(kUsageMetaBucket, "sess_facts_v1", "\"2026-12-01\"");

  j = get("/api/usage/insights?days=7");
  // 600 sessions with tokens plus tools-only. The total is counted before the list is cut to
  // kInsightsMaxSessions.
  EXPECT_EQ(j["sessions_total"], 601);
  ASSERT_EQ(j["sessions"].size(), 500u);
  // Index 0 is tools-only, 20 seconds old; s1000 is one minute old.
  EXPECT_EQ(j["sessions"][1]["session"], "s1000");  // newest first
  EXPECT_EQ(j["sessions"][1]["models"], Json::array({"claude-sonnet-4-5"}));
  EXPECT_EQ(j["facts_since"], "2026-12-01");
  // Without this flag the loop would also pass if tools-only were absent.
  bool seen = false;
  for (const Json& s : j["sessions"]) {
    EXPECT_NE(s["session"], "nothing");
    if (s["session"] != "tools-only") continue;
    seen = true;
    EXPECT_TRUE(s["models"].is_null());
    EXPECT_EQ(s["zorvane_calls"], 3);
    EXPECT_EQ(s["zorvane_tools"]["memory_get"], 2);
    EXPECT_EQ(s["total_tokens"], 0);
  }
  EXPECT_TRUE(seen);
}

TEST_F(InsightsApi, ProjectFilterAndResumeThroughTheRegisteredRoot) {
  const std::string root = env_.makeRoot("proj");
  // The callback ignores the current list and returns the complete new one.
  projectsUpdate([&](const std::vector<AppProject>&) {
    return std::vector<AppProject>{{"p1", "Shop", root, false}};
  });
  const SysTime now = nowTime();
  row("old", now - std::chrono::hours(30), 50, root + "/a");
  row("new", now - minutes(5), 70, root + "/b/c");
  row("loose", now - minutes(6), 90, "/elsewhere");
  put(kUsageSessFactsBucket, "claude_code|old",
      usageSessFactToJson(fact("claude_code", "old", root + "/a", now - std::chrono::hours(30)))
          .dump());
  put(kUsageSessFactsBucket, "claude_code|new",
      usageSessFactToJson(fact("claude_code", "new", root + "/b/c", now - minutes(5), 700, true))
          .dump());
  Json j = get("/api/usage/insights?days=7&project=p1");
  EXPECT_EQ(j["project_id"], "p1");
  ASSERT_EQ(j["sessions"].size(), 2u);
  EXPECT_EQ(j["sessions"][0]["session"], "new");
  EXPECT_EQ(j["sessions"][0]["project"], "Shop");
  EXPECT_EQ(j["sessions"][0]["resume"], true);  // two folders of one project
  EXPECT_EQ(j["sessions"][0]["from_memory"], true);
  EXPECT_EQ(j["sessions"][1]["resume"], false);
  // Only "new" is compared: "old" resumes nothing and has no early tokens.
  EXPECT_EQ(j["compare"]["memory"]["sessions"], 1);
  j = get("/api/usage/insights?days=7");
  EXPECT_EQ(j["sessions"].size(), 3u);
}

TEST_F(InsightsApi, RetentionByLastRecord) {
  const SysTime now = nowTime();
  UsageSessFact old = fact("claude_code", "old", "/w", now - std::chrono::hours(24 * 100));
  // Both facts began 100 days ago and differ only in Last, 91 days against 89, so a prune going by
  // First would delete both.
  old.Last = now - std::chrono::hours(24 * 91);
  UsageSessFact kept = fact("claude_code", "kept", "/w", now - std::chrono::hours(24 * 100));
  kept.Last = now - std::chrono::hours(24 * 89);
  put(kUsageSessFactsBucket, "claude_code|old", usageSessFactToJson(old).dump());
  put(kUsageSessFactsBucket, "claude_code|kept", usageSessFactToJson(kept).dump());
  put(kUsageSessFactsBucket, "claude_code|bad", "not json");
  usageInsightsPrune(now);
  std::set<std::string> keys;
  ASSERT_TRUE((*usageDB())->view([&](kv::Tx& tx) -> Status {
    return tx.bucket(kUsageSessFactsBucket)->forEach([&](const std::string& k, const std::string&) {
      keys.insert(k);
      return Status::ok();
    });
  }));
  // Pruning leaves an undecodable value in place, as it has no readable last record, while
  // usageLoadFacts skips it.
  EXPECT_EQ(keys, (std::set<std::string>{"claude_code|bad", "claude_code|kept"}));
  const std::vector<UsageSessFact> loaded = usageLoadFacts(*usageDB());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Session, "kept");
}

}  // namespace
}  // namespace zv::usage
