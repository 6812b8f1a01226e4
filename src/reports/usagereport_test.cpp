/*
 * Checks the report builder, its text and CSV renderers and its storage. Most tests make turns by
 * hand and pass them through the fixture's build, which needs no stored records; the last one
 * writes turns to the sessions database and goes through agentBuildReport and agentReportStore.
 * The expected costs depend on the price table in force, which must give the priced test model 3
 * per million input, 15 output, 3.75 five-minute cache write and 0.3 cache read.
 */
#include "reports/usagereport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "agents/ingest.h"
#include "agents/sessions.h"
#include "agents/tasks.h"
#include "base/files.h"
#include "projects/timeline.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using namespace std::chrono_literals;
using agents::AgentRead;
using agents::AgentTask;
using agents::AgentTurn;
using testing::at;
using testing::ReportsTest;

// Cache reads come before one-hour writes in the arguments, so a call ending in 0, 0, 500 sets
// CW1h. The defaults make a turn of 110 tokens without cache use.
AgentTurn turn(SysTime ts, std::string thread = "main", std::string model = "claude-sonnet-4",
               int64_t in = 100, int64_t out = 10, int64_t cw5 = 0, int64_t cr = 0,
               int64_t cw1h = 0) {
  AgentTurn t;
  t.TS = ts;
  t.Thread = std::move(thread);
  t.Model = std::move(model);
  t.In = in;
  t.Out = out;
  t.CW5 = cw5;
  t.CW1h = cw1h;
  t.CR = cr;
  return t;
}

// Has neither root nor session id, so a report built from it carries no session fields.
AgentTask task(std::string id = "t-a") {
  AgentTask t;
  t.ID = std::move(id);
  t.Kind = "session";
  t.StartedBy = "user";
  t.Status = "running";
  return t;
}

// Adds shortcuts for building a report and for reaching the raw buckets of the sessions database
// that the base fixture provides.
class UsageReportTest : public ReportsTest {
 protected:
  // Passes no session and a new pricer each time, so no looked-up row passes from one report to
  // the next.
  AgentUsageReport build(SysTime now, const std::vector<AgentTurn>& turns,
                         const std::vector<AgentRead>& reads = {},
                         const std::vector<std::vector<AgentTurn>>& others = {},
                         const AgentTask& t = task()) {
    return agentBuildReportFrom(now, t, turns, reads, nullptr, others, usageTurnPricer());
  }
  // Puts a turn of the task into the sessions database.
  void putTurn(const std::string& taskID, const AgentTurn& t, int n) {
    // An ASSERT here leaves the helper and not the test, which goes on with the failure recorded.
    ASSERT_TRUE(sdb_->sessions()
                    ->update([&](kv::Tx& tx) -> Status {
                      auto b = tx.createBucketIfNotExists(agents::kAgentTurnsBucket);
                      if (!b) return b.status();
                      AgentTurn k = t;
                      // The number makes the key unique within the task; using one twice would
                      // overwrite the earlier turn.
                      k.Key = "k" + std::to_string(n);
                      return (*b)->put(taskID + "|" + k.Key,
                                       encodeJSON(agents::agentTurnToJson(k)));
                    })
                    .isOk());
  }
  std::string stored(const std::string& bucket, const std::string& key) {
    std::string v;
    (void)sdb_->sessions()->view([&](kv::Tx& tx) -> Status {
      // A missing bucket and a missing key both give the empty string, which lets a test check
      // that nothing was stored.
      if (kv::Bucket* b = tx.bucket(bucket)) v = b->get(key).value_or("");
      return Status::ok();
    });
    return v;
  }
};

// Runs turn lists through the builder to check pauses, idle time and the cache's remaining life at
// a given moment.
TEST_F(UsageReportTest, TimesPausesAndTheCache) {
  const SysTime t0 = at(36000);
  // In the first case the 3-minute gap is under the limit and the 17-minute one over it, and 4
  // minutes after the last turn 1 of the 5 is left. In the sub-agent case the main thread pauses
  // for 10 minutes; gaps taken across threads would be 4, 4 and 2 and show no pause. The one-hour
  // cases differ in the writing thread alone: 30 minutes later the main thread's cache has 30
  // left, the sub-agent's counts as 5m and is cold.
  struct Case {
    const char* name;
    std::vector<AgentTurn> turns;
    SysTime now;
    int64_t pauses;
    double idleTotal;
    bool warm;
    double expires;
    const char* ttl;
  } cases[] = {
      {"gaps of 3 and 17 minutes",
       {turn(t0), turn(t0 + 3min), turn(t0 + 20min)},
       t0 + 20min + 4min,
       1,
       17.0,
       true,
       1.0,
       "5m"},
      {"cold six minutes after", {turn(t0)}, t0 + 6min, 0, 0, false, 0, "5m"},
      {"a sub-agent inside a main-thread gap",
       {turn(t0), turn(t0 + 4min, "agent-x"), turn(t0 + 8min, "agent-x"), turn(t0 + 10min)},
       t0 + 2h,
       1,
       10.0,
       false,
       0,
       "5m"},
      {"one-hour cache written by the main thread",
       {turn(t0, "main", "claude-sonnet-4", 1, 1, 0, 0, 500)},
       t0 + 30min,
       0,
       0,
       true,
       30.0,
       "1h"},
      {"one-hour cache of a sub-agent does not count",
       {turn(t0, "agent-x", "claude-sonnet-4", 1, 1, 0, 0, 500)},
       t0 + 30min,
       0,
       0,
       false,
       0,
       "5m"},
  };
  // The name in each message tells which row failed, as the checks share their lines.
  for (const Case& c : cases) {
    AgentUsageReport r = build(c.now, c.turns);
    EXPECT_EQ(r.Pauses, c.pauses) << c.name;
    EXPECT_DOUBLE_EQ(r.IdleTotalMin, c.idleTotal) << c.name;
    EXPECT_EQ(r.Warm, c.warm) << c.name;
    EXPECT_DOUBLE_EQ(r.ExpiresInMin, c.expires) << c.name;
    EXPECT_EQ(r.TTL, c.ttl) << c.name;
  }
  // First to last turn is 20 minutes, last turn to now 4.
  AgentUsageReport r = build(t0 + 24min, cases[0].turns);
  EXPECT_DOUBLE_EQ(r.DurationMin, 20.0);
  EXPECT_DOUBLE_EQ(r.IdleMin, 4.0);
  // 17.0 is written the shortest way.
  EXPECT_NE(encodeJSON(agents::agentUsageReportToJson(r)).find("\"idle_total_min\":17,"),
            std::string::npos);
}

// Checks sums, cache share and cost for a priced turn, an empty one, a model without a price and
// no turns.
TEST_F(UsageReportTest, TotalsCacheShareAndCost) {
  const SysTime t0 = at(36000);
  // input 100, cache write 100, cache read 800: 80 % from the cache.
  AgentUsageReport r = build(t0, {turn(t0, "main", "claude-sonnet-4-20250514", 100, 50, 100, 800)});
  // The share is of what was sent in, 800 of 1000; the 50 output tokens do not lower it.
  EXPECT_DOUBLE_EQ(r.CachePct, 80.0);
  // Total adds the output to the 1000 sent in, NewTokens is input plus cache write, and Context
  // leaves the output out.
  EXPECT_EQ(r.TotalTokens, 1050);
  EXPECT_EQ(r.NewTokens, 200);
  EXPECT_EQ(r.Context, 1000);
  EXPECT_TRUE(r.CostKnown);
  // (100×3 + 50×15 + 100×3.75 + 800×0.3) / 1e6 = 0.001665
  EXPECT_DOUBLE_EQ(r.CostUSD, 0.001665);

  AgentUsageReport zero = build(t0, {turn(t0, "main", "claude-sonnet-4", 0, 0)});
  // No tokens at all must give 0 and not the result of dividing zero by zero.
  EXPECT_DOUBLE_EQ(zero.CachePct, 0);

  // A model without a price: the priced turns' cost, marked partial.
  AgentUsageReport partial = build(t0, {turn(t0, "main", "claude-sonnet-4", 1'000'000, 0),
                                        turn(t0 + 1min, "main", "house-llm", 1'000'000, 0)});
  EXPECT_FALSE(partial.CostKnown);
  // One million input tokens at 3; the unpriced turn adds nothing to the cost but still appears
  // among the models.
  EXPECT_DOUBLE_EQ(partial.CostUSD, 3.0);
  EXPECT_EQ(partial.Models, (std::vector<std::string>{"claude-sonnet-4", "house-llm"}));

  // No turns: zero totals, cost unknown, zero times, empty lists.
  AgentUsageReport none = build(t0, {});
  EXPECT_FALSE(none.CostKnown);
  EXPECT_EQ(none.FirstTurn, SysTime{});
  // Lists without entries are written as empty arrays, while the average and the session's id and
  // name are left out altogether. A count of zero is still written.
  const Json j = agents::agentUsageReportToJson(none);
  EXPECT_EQ(j["first_turn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["models"], Json::array());
  EXPECT_EQ(j["restarts"], Json::array());
  EXPECT_EQ(j["invalidations"], Json::array());
  EXPECT_EQ(j["children"], Json::array());
  EXPECT_FALSE(j.contains("project_avg"));
  EXPECT_FALSE(j.contains("session_id"));
  EXPECT_FALSE(j.contains("session_name"));
  EXPECT_EQ(j["cost_note"], std::string(agents::kAgentReportCostNote));
  EXPECT_EQ(j["resumes"], 0);
}

// Four turns in three threads check how rebuilds are sorted into lists, how threads are grouped
// and how reads are counted.
TEST_F(UsageReportTest, RestartsInvalidationsThreadsAndReads) {
  const SysTime t0 = at(36000);
  AgentTurn rs = turn(t0 + 1min, "main", "claude-sonnet-4", 10, 1, 1000, 0, 0);
  rs.Restart = true;
  rs.Cause = "idle 12 min";
  rs.GapMin = 12;
  // Marked both ways, to show which list takes it.
  AgentTurn both = turn(t0 + 2min, "agent-b", "claude-sonnet-4", 10, 1, 2000, 0, 0);
  both.Restart = true;
  both.Inval = true;
  both.Cause = "tools changed";
  // A restart whose model has no price: it must be listed, at cost 0.
  AgentTurn unpriced = turn(t0 + 3min, "agent-a", "house-llm", 10, 1, 500, 0, 0);
  unpriced.Restart = true;
  // One path three times, twice in the main thread and once in another, with 100, 100 and 50
  // characters.
  std::vector<AgentRead> reads = {{t0, "main", "a.go", "", 1, 2, 100},
                                  {t0, "main", "a.go", "", 1, 2, 100},
                                  {t0, "agent-a", "a.go", "", 1, 2, 50}};
  AgentUsageReport r = build(t0 + 1h, {turn(t0), rs, both, unpriced}, reads);
  // The restarts are the main thread's and the unpriced one; the turn marked both is the single
  // invalidation.
  ASSERT_EQ(r.Restarts.size(), 2u);
  ASSERT_EQ(r.Invalidations.size(), 1u);
  EXPECT_EQ(r.Restarts[0].Kind, "restart");
  EXPECT_EQ(r.Restarts[0].Context, 1010);
  EXPECT_EQ(r.Restarts[0].Rewritten, 1000);
  // 1000 tokens at 3.75 per million.
  EXPECT_DOUBLE_EQ(r.Restarts[0].WriteCostUSD, 0.00375);
  EXPECT_DOUBLE_EQ(r.Restarts[1].WriteCostUSD, 0);
  EXPECT_EQ(r.Invalidations[0].Kind, "invalidation");
  EXPECT_EQ(r.Invalidations[0].Thread, "agent-b");
  // The invalidation's 2000 rewritten tokens would add 0.0075 if they were counted here.
  EXPECT_DOUBLE_EQ(r.RestartsCostUSD, 0.00375);
  // The turn marked both still counts in its thread's restarts.
  ASSERT_EQ(r.Children.size(), 2u);
  // Ordered by id, although agent-b has the earlier turn.
  EXPECT_EQ(r.Children[0].ID, "agent-a");
  EXPECT_EQ(r.Children[1].ID, "agent-b");
  EXPECT_EQ(r.Children[1].Restarts, 1);
  EXPECT_EQ(r.ChildTotals.ID, "children");
  EXPECT_EQ(r.ChildTotals.Turns, 2);
  EXPECT_EQ(r.ChildTotals.Restarts, 2);
  EXPECT_EQ(r.Main.Turns, 2);
  EXPECT_EQ(r.Reads, 3);
  // Just the main thread's second read counts; agent-a reads the file for the first time.
  EXPECT_EQ(r.ReadsReread, 1);
  EXPECT_EQ(r.ReadFiles, 1);
  EXPECT_EQ(r.ReadChars, 250);
}

// Checks the averages over other tasks and this task's difference from them.
TEST_F(UsageReportTest, ProjectAverage) {
  const SysTime t0 = at(36000);
  // Only other task without turns: no average.
  EXPECT_FALSE(build(t0, {turn(t0)}, {}, {{}}).ProjectAvg);
  // Two others of 100 and 300 tokens (no cache): this one's 400 is +100 %.
  AgentUsageReport r = build(t0, {turn(t0, "main", "claude-sonnet-4", 400, 0)}, {},
                             {{turn(t0, "main", "claude-sonnet-4", 100, 0)},
                              {turn(t0, "main", "claude-sonnet-4", 300, 0),
                               turn(t0, "main", "claude-sonnet-4", 0, 0, 0, 300)},
                              {}});
  ASSERT_TRUE(r.ProjectAvg);
  // The third, empty task is not counted. The first has 100 tokens; the second has 300 input and
  // 300 cache read, 600 in two turns. That gives 350 tokens and 1.5 turns on average, and cache
  // shares of 0 and 50 % make 25. This task's 400 tokens are 50 above 350, or 14.3 %.
  EXPECT_EQ(r.ProjectAvg->Tasks, 2);
  EXPECT_EQ(r.ProjectAvg->AvgTokens, 350);
  EXPECT_DOUBLE_EQ(r.ProjectAvg->AvgTurns, 1.5);
  EXPECT_DOUBLE_EQ(r.ProjectAvg->AvgCachePct, 25.0);
  EXPECT_DOUBLE_EQ(r.ProjectAvg->DeltaTokensPct, 14.3);
  // (0.0003 + 0.00099) / 2 = 0.000645 ; 0.0012 is +86.0 %.
  EXPECT_DOUBLE_EQ(r.ProjectAvg->AvgCostUSD, 0.000645);
  EXPECT_DOUBLE_EQ(r.ProjectAvg->DeltaCostPct, 86.0);
}

// Compares pieces of the text for two reports, one cold with many restarts and one warm with a
// child thread.
TEST_F(UsageReportTest, TextLines) {
  const SysTime t0 = at(36000);
  std::vector<AgentTurn> turns = {turn(t0)};
  // Five restarts, two more than the line spells out. Each sends 10 input and 1500 written tokens,
  // so context and rewritten part both print as 1.5k.
  for (int i = 1; i <= 5; ++i) {
    AgentTurn x = turn(t0 + std::chrono::minutes(10 * i), "main", "claude-sonnet-4", 10, 1, 1500);
    x.Restart = true;
    x.Cause = "gap " + std::to_string(i);
    turns.push_back(x);
  }
  AgentTask t = task();
  t.Description = "fix the parser";
  AgentUsageReport r =
      agentBuildReportFrom(t0 + 3h, t, turns, {}, nullptr,
                           {{turn(t0, "main", "claude-sonnet-4", 100, 0)}}, usageTurnPricer());
  const std::string text = agentReportText(r);
  // rfind from position 0 matches at the very start or not at all, which makes it a prefix check.
  EXPECT_EQ(text.rfind("Usage report t-a - , session, running\nwork: fix the parser\n", 0), 0u)
      << text;
  // The expected time goes through formatLocal too, so the test holds in any time zone.
  EXPECT_NE(text.find("restarts from zero: 5; " + formatLocal(t0 + 10min, "%H:%M") +
                      " 1.5k rewritten on 1.5k (gap 1); "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(gap 3); +2 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("gap 4"), std::string::npos);
  EXPECT_NE(text.find("| cache cold (TTL 5m)\n"), std::string::npos) << text;
  // There is no session, hence no start line, and no sub-agent, hence no children line.
  EXPECT_EQ(text.find("start ("), std::string::npos);
  EXPECT_EQ(text.find("children:"), std::string::npos);
  EXPECT_NE(text.find("vs project average (1 tasks): tokens +"), std::string::npos) << text;

  // Warm, invalidations, children, a start line, a negative comparison.
  AgentTurn inv = turn(t0 + 1min, "agent-z", "claude-sonnet-4", 5, 1, 200);
  inv.Inval = true;
  inv.Cause = "model switch";
  // The last turn is 1 minute old, leaving 4.0 of 5. The unpriced main turn makes the cost
  // partial.
  AgentUsageReport w = agentBuildReportFrom(
      t0 + 2min, task(), {turn(t0, "main", "mystery", 10, 1), inv}, {}, nullptr,
      {{turn(t0, "main", "claude-sonnet-4", 100'000, 0)}}, usageTurnPricer());
  // Set on the finished report, because no session was passed in. CacheMeasured stays unset, which
  // the text shows as not measured yet.
  w.CachePredicted = "warm";
  w.CacheStartSource = "resume";
  const std::string wt = agentReportText(w);
  EXPECT_NE(wt.find("| cache warm, expires in 4.0 min (TTL 5m)\n"), std::string::npos) << wt;
  EXPECT_NE(wt.find(" (some models not in the price table: partial) - estimate at list price"),
            std::string::npos)
      << wt;
  EXPECT_NE(wt.find("start (resume): cache predicted warm, measured not measured yet (first "
                    "turn: cache read 0, cache write 0)\n"),
            std::string::npos)
      << wt;
  EXPECT_NE(wt.find("restarts from zero: 0 | cache lost without a pause: 1; " +
                    formatLocal(t0 + 1min, "%H:%M") + " 200 (model switch)\n"),
            std::string::npos)
      << wt;
  // 5 input, 1 output and 200 written tokens. With the main turn's 11 the task has 217, against an
  // average of 100,000: -99.8 %.
  EXPECT_NE(wt.find("children: 1, 1 turns, 206 tokens, $"), std::string::npos) << wt;
  EXPECT_NE(wt.find("tokens -99.8%, cost "), std::string::npos) << wt;
}

// Python's csv module reads the CSV back field for field.
TEST_F(UsageReportTest, CSVReadBackByPython) {
  // A missing interpreter fails the test and does not skip it.
  ASSERT_TRUE(fileExists("/usr/bin/python3")) << "python3 is needed";
  // An empty list still gives the header: the first line break is also the last character.
  EXPECT_EQ(agentReportsCSV({}).find('\n'), agentReportsCSV({}).size() - 1);
  std::vector<AgentUsageReport> rs;
  // Names with a comma, quotes, a line break, a leading space and a leading equals sign, each
  // expected back unchanged.
  const char* names[] = {"plain", "a,b", "say \"hi\"", "two\nlines", " lead", "=SUM(A1)"};
  // The values cover whole numbers, zero, and sizes that default formatting might write with an
  // exponent or cut short.
  double decimals[] = {1.5, 0.25, 12, 0.000001, 0, 1234567.125};
  for (int i = 0; i < 6; ++i) {
    AgentUsageReport r;
    r.TaskID = "t-" + std::to_string(i);
    r.SessionName = names[i];
    r.Models = {"m1", "m2"};
    r.DurationMin = decimals[i];
    r.CostUSD = decimals[i];
    // The other rows keep an unset time, which must come out as an empty field.
    if (i == 0) r.FirstTurn = fromUnixSeconds(1'700'000'000);
    rs.push_back(r);
  }
  const std::string dir = env_.tmp().path();
  const std::string csvPath = dir + "/r.csv", pyPath = dir + "/read.py";
  // The unnamed streams close at the end of their statements, so both files are complete before
  // Python starts. Binary mode keeps the line ends as written.
  std::ofstream(csvPath, std::ios::binary) << agentReportsCSV({}) << agentReportsCSV(rs);
  // newline='' hands line breaks to the csv module untouched, which the name on two lines needs.
  std::ofstream(pyPath) << R"(import csv, json, sys
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f))
print(json.dumps(rows))
)";
  FILE* p = popen(("/usr/bin/python3 " + pyPath + " " + csvPath).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before pclose, whose status then tells whether the script succeeded.
  while (size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  Result<Json> rows = parseJSON(out);
  ASSERT_TRUE(rows) << out;
  // Two headers (the empty list's and the list's), then six rows.
  ASSERT_EQ(rows->size(), 8u) << out;
  EXPECT_EQ((*rows)[0], (*rows)[1]);
  for (const Json& row : *rows)
    EXPECT_EQ(row.size(), 24u);
  EXPECT_EQ((*rows)[0][0], "id");
  EXPECT_EQ((*rows)[0][7], "cache_write_5m");
  EXPECT_EQ((*rows)[0][23], "child_tokens");
  const char* wantDec[] = {"1.5", "0.25", "12", "0.000001", "0", "1234567.125"};
  for (int i = 0; i < 6; ++i) {
    // Skips the two header rows.
    const Json& row = (*rows)[2 + i];
    EXPECT_EQ(row[1], names[i]);
    EXPECT_EQ(row[2], "m1 m2");
    EXPECT_EQ(row[4], wantDec[i]);
    // Duration and cost were given the same value, so both columns expect the same text.
    EXPECT_EQ(row[14], wantDec[i]);
  }
  EXPECT_EQ((*rows)[2][3], "2023-11-14T22:13:20Z");
  EXPECT_EQ((*rows)[3][3], "");
}

// Stores two reports of one task and checks that the stored copy is replaced while the timeline
// keeps an event for each.
TEST_F(UsageReportTest, StoredWithItsEvent) {
  const std::string code = session("host-report-1");
  ASSERT_FALSE(code.empty());
  std::optional<agents::AgentSession> s = agents::agentSessionGet(code, "", nullptr);
  ASSERT_TRUE(s);
  std::optional<AgentTask> t = agents::agentTaskEnsureForSession(root_, sdb_, nowTime(), *s);
  ASSERT_FALSE(t->ID.empty());
  const SysTime t0 = at(36000);
  putTurn(t->ID, turn(t0, "main", "claude-sonnet-4", 1000, 100, 0, 4000), 1);
  putTurn(t->ID, turn(t0 + 1min, "main", "claude-sonnet-4", 100, 10), 2);
  // The number ends up in the event's id, so raising it before the second store gives that report
  // an event of its own.
  t->Reports = 1;
  AgentUsageReport first = agentBuildReport(t0 + 2min, *t);
  EXPECT_EQ(first.Turns, 2);
  EXPECT_EQ(first.SessionID, code);
  agentReportStore(*t, first);
  putTurn(t->ID, turn(t0 + 3min, "main", "claude-sonnet-4", 100, 10), 3);
  t->Reports = 2;
  AgentUsageReport second = agentBuildReport(t0 + 4min, *t);
  agentReportStore(*t, second);

  Result<Json> kept = parseJSON(stored("agent_reports", t->ID));
  ASSERT_TRUE(kept);
  // Three turns show that the second report took the place of the first, which had two.
  EXPECT_EQ((*kept)["turns"], 3);
  std::vector<projects::Event> evs = projects::listEvents(sdb_, {});
  int found = 0;
  for (const projects::Event& e : evs) {
    // Other kinds of event in the timeline are not part of this check.
    if (e.Kind != "usage") continue;
    ++found;
    EXPECT_EQ(e.Action, "report");
    EXPECT_EQ(e.ObjectID, t->ID);
    EXPECT_EQ(e.Agent, code);
    // Accepts either id, so the order of the listed events does not matter.
    EXPECT_TRUE(e.ID == "e_report_" + t->ID + "_1" || e.ID == "e_report_" + t->ID + "_2") << e.ID;
    EXPECT_LE(e.Summary.size(), 200u + 3);
    EXPECT_EQ(e.Summary.rfind("Usage report ", 0), 0u) << e.Summary;
  }
  EXPECT_EQ(found, 2);

  // Without a sessions database nothing is stored.
  AgentTask elsewhere = *t;
  // A new id, since the old one already has a stored report and would hide whether this call wrote
  // something.
  elsewhere.ID = "t-elsewhere";
  elsewhere.Root = env_.makeRoot("unregistered");
  agentReportStore(elsewhere, second);
  EXPECT_EQ(stored("agent_reports", "t-elsewhere"), "");
}

}  // namespace
}  // namespace zv::reports
