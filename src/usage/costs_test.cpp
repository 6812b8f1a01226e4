/*
 * Checks the cost calculations on in-memory rows and plans against a one-model price table, so
 * that the expected amounts can be worked out by hand. The builders make the inputs, and the case
 * tables pass them through buildUsageCosts, usagePlanFitFor, usageBudgetState and
 * usagePlansCurrent and compare the resulting fields. The JSON of an empty view is judged by a
 * Python process. The month range test sets TZ for the whole process while it runs.
 */
#include "usage/costs.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::usage {
namespace {

// A price table of one model at 1 dollar per million input tokens, so a
// row's API cost is its input in millions.
std::vector<UsagePrice> table() {
  UsagePrice p;
  // Only "m" has a price, so rows of a model such as "x" take the unpriced path.
  p.Model = "m";
  p.Provider = "test";
  p.Input = 1;
  p.Output = 1;
  return {p};
}

// The wanted dollars become input tokens: 3 gives 3,000,000 tokens, which cost 3 dollars for "m"
// and are a bare token count for an unpriced model. Even a row of 0 tokens counts one session and
// one message.
UsageDaily row(const char* day, const char* member, const char* tool, const char* model,
               double apiUSD, int64_t extraTokens = 0) {
  UsageDaily d;
  d.Day = day;
  d.Member = member;
  d.Tool = tool;
  d.Model = model;
  d.Tokens.Input = static_cast<int64_t>(apiUSD * 1e6) + extraTokens;
  d.Sessions = 1;
  d.Messages = 1;
  return d;
}

// With the default empty start, a plan is charged for the whole period in the spreading cases; the
// test of plans in force passes real start days.
UsagePlan plan(const char* member, const char* tool, double monthly, bool metered = false,
               const char* id = "", const char* start = "") {
  UsagePlan p;
  p.Member = member;
  p.Tool = tool;
  p.Plan = metered ? "anthropic_api" : "flat";
  p.Name = metered ? "API" : "Flat";
  p.MonthlyUSD = monthly;
  p.Metered = metered;
  p.ID = id;
  p.PeriodStart = start;
  return p;
}

TEST(UsageCosts, SpreadingPlansOverUsage) {
  struct Case {
    const char* name;
    std::vector<UsageDaily> rows;
    std::vector<UsagePlan> plans;
    double plansUSD, unalloc, totalReal;
    std::vector<double> dayReal;  // real cost of the day entries, by day
  };
  // The period has 15 days, so a plan of 20 a month costs 20 * 15 / 30 = 10. Usage of 3 and 1
  // splits it into 7.5 and 2.5. With no rows the 10 is unallocated but still part of the real
  // total.
  const Case cases[] = {
      {"priced rows share by API cost",
       {row("2026-06-01", "ann", "claude_code", "m", 3),
        row("2026-06-02", "ann", "claude_code", "m", 1)},
       {plan("ann", "claude_code", 20)},
       10,
       0,
       10,
       {7.5, 2.5}},
      {"unpriced rows share by tokens",
       {row("2026-06-01", "ann", "claude_code", "x", 3),
        row("2026-06-02", "ann", "claude_code", "x", 1)},
       {plan("ann", "claude_code", 20)},
       10,
       0,
       10,
       {7.5, 2.5}},
      {"no usage: all unallocated", {}, {plan("ann", "claude_code", 20)}, 10, 10, 10, {}},
      {"metered: real is API",
       {row("2026-06-01", "Ann", "claude_code", "m", 3)},
       {plan("ann", "claude_code", 0, true)},
       0,
       0,
       3,
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageCostsView v = buildUsageCosts(c.rows, c.plans, table(), "2026-06-01", "2026-06-15");
    EXPECT_EQ(v.Days, 15);
    EXPECT_DOUBLE_EQ(v.PlansUSD, c.plansUSD);
    EXPECT_DOUBLE_EQ(v.UnallocUSD, c.unalloc);
    EXPECT_DOUBLE_EQ(v.Totals.RealUSD, c.totalReal);
    // This has to be an ASSERT: the loop below indexes ByDay by the expected size and would read
    // past its end if entries were lacking.
    ASSERT_EQ(v.ByDay.size(), c.dayReal.size());
    for (size_t i = 0; i < c.dayReal.size(); ++i)
      EXPECT_DOUBLE_EQ(v.ByDay[i].Sums.RealUSD, c.dayReal[i]);
    ASSERT_EQ(v.ByMember.size(), 1u);
    // The metered case has "Ann" in the row and "ann" in the plan; a single lower-case entry shows
    // that the two are matched without regard to case.
    EXPECT_EQ(v.ByMember[0].Key, "ann");
    EXPECT_DOUBLE_EQ(v.ByMember[0].Sums.RealUSD, c.totalReal);
    ASSERT_EQ(v.ByTool.size(), 1u);
    EXPECT_EQ(v.ByTool[0].Label, "Claude Code");
    EXPECT_DOUBLE_EQ(v.ByTool[0].Sums.RealUSD, c.totalReal);
    ASSERT_TRUE(v.PlanFit);
    ASSERT_EQ(v.PlanFit->size(), 1u);
    // Without rows, the member and tool entries come from the plan alone and carry its unallocated
    // 10, while nothing ties that cost to a project or a model.
    if (c.rows.empty()) {
      EXPECT_EQ((*v.PlanFit)[0].Verdict, "no_usage");
      EXPECT_TRUE(v.ByProject.empty());
      EXPECT_TRUE(v.ByModel.empty());
    }
  }
  // The unpriced model is named and its tokens counted.
  UsageCostsView u = buildUsageCosts({row("2026-06-01", "ann", "codex", "x", 1)}, {}, table(),
                                     "2026-06-01", "2026-06-01");
  EXPECT_EQ(u.Unpriced, std::vector<std::string>{"x"});
  EXPECT_EQ(u.Totals.UnknownTok, 1'000'000);
}

TEST(UsageCosts, PlanFitVerdicts) {
  const UsagePlan flat200 = plan("ann", "claude_code", 200);
  const UsagePlan metered = plan("ann", "claude_code", 0, true);
  struct Case {
    // Null stands for a member and tool with usage but no plan.
    const UsagePlan* plan;
    int64_t days, limits;
    double api;
    const char* verdict;
    double ratio;
    const char* suggest;
    double suggestUSD;
  };
  // Costs are scaled to 30 days before they are set against the price: 250 in 10 days is 750 a
  // month, and 750 / 200 gives 3.75. Three hits in 30 days turn the heavy case into limits. A
  // metered plan has no flat price to divide by, so its ratio stays 0.
  const Case cases[] = {
      {&metered, 30, 0, 300, "flat_cheaper", 0, "Claude Max 20x", 200},
      {&metered, 30, 0, 10, "api_ok", 0, "", 0},
      {&metered, 30, 9, 10, "api_ok", 0, "", 0},  // a metered plan never meets limits
      {&flat200, 30, 0, 60, "oversized", 0.3, "Claude Max 5x", 100},
      {&flat200, 30, 0, 250, "fits", 1.25, "", 0},
      {&flat200, 30, 0, 400, "heavy", 2, "", 0},
      {&flat200, 30, 3, 400, "limits", 2, "", 0},
      {&flat200, 30, 2, 250, "fits", 1.25, "", 0},
      {&flat200, 10, 1, 250, "limits", 3.75, "", 0},
      {&flat200, 30, 0, 0, "no_usage", 0, "", 0},
      {nullptr, 30, 0, 5, "no_plan", 0, "", 0},
  };
  for (const Case& c : cases) {
    UsagePlanFit f = usagePlanFitFor(c.plan, "ann", "claude_code", c.days, c.limits, c.api);
    SCOPED_TRACE(std::string(c.verdict) + " " + std::to_string(c.api));
    EXPECT_EQ(f.Verdict, c.verdict);
    EXPECT_DOUBLE_EQ(f.Ratio, c.ratio);
    EXPECT_EQ(f.SuggestPlan, c.suggest);
    EXPECT_DOUBLE_EQ(f.SuggestUSD, c.suggestUSD);
  }
}

TEST(UsageCosts, LimitOnlyRowAndEmptyPeriod) {
  // No tokens but two limit hits: the row must still show up in the totals, the day and the task,
  // yet name no model.
  UsageDaily hit = row("2026-06-01", "ann", "codex", "m", 0);
  hit.LimitHits = 2;
  hit.LimitKinds["five_hour"] = 2;
  UsageCostsView v = buildUsageCosts({hit}, {}, table(), "2026-06-01", "2026-06-30");
  EXPECT_EQ(v.Totals.LimitHits, 2);
  EXPECT_EQ(v.Totals.Sessions, 1);
  EXPECT_TRUE(v.ByModel.empty());
  EXPECT_EQ(v.ByDay.size(), 1u);
  EXPECT_EQ(v.ByTask.size(), 1u);
  ASSERT_TRUE(v.PlanFit);
  EXPECT_EQ((*v.PlanFit)[0].Verdict, "no_plan");
  EXPECT_EQ((*v.PlanFit)[0].LimitHits, 2);
  EXPECT_EQ(v.LimitKinds.at("five_hour"), 2);

  // A first day that can't be read leaves Days at 1. With neither rows nor plans PlanFit stays
  // unset, which has to be written as null and not as an empty list.
  UsageCostsView empty = buildUsageCosts({}, {}, table(), "bad", "2026-06-30");
  EXPECT_EQ(empty.Days, 1);
  const std::string text = usageCostsViewToJson(empty).dump();
  // The JSON is passed as one single-quoted shell argument, so a single quote inside it would end
  // the argument early. A failed Python assert gives a non-zero exit status, which the check below
  // sees. The test needs python3 on the PATH.
  const std::string cmd =
      "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); "
      "assert d[\"plan_fit\"] is None; "
      "assert all(d[k]==[] for k in "
      "(\"by_member\",\"by_tool\",\"by_model\",\"by_project\",\"by_task\",\"by_day\",\"plans\")); "
      "assert \"unpriced_models\" not in d and \"limit_kinds\" not in d and \"budget\" not in d; "
      "assert d[\"totals\"][\"total_tokens\"]==0 and \"unpriced_tokens\" not in d[\"totals\"]' '" +
      text + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
}

TEST(UsageCosts, BudgetStates) {
  struct Case {
    double monthly, spend;
    int64_t alert;
    const char* basis;
    int64_t pct;
    const char* state;
  };
  // The alert is compared with the rounded percentage: 79.5 of 100 becomes 80, which warns at 80
  // but is ok at 81. Exactly 100 is already over, and a budget of 0 has no state whatever is
  // spent.
  const Case cases[] = {
      {100, 79.5, 80, "real", 80, "warn"}, {100, 79.5, 81, "real", 80, "ok"},
      {100, 100, 80, "real", 100, "over"}, {0, 500, 80, "real", 0, "none"},
      {100, 50, 80, "api", 25, "ok"},  // the API basis reads the API-equivalent cost
  };
  for (const Case& c : cases) {
    UsageCostsView month;
    month.From = "2026-06-01";
    month.Totals.RealUSD = c.spend;
    // Half the real cost, so that reading the wrong basis shows: a spend of 50 must give 25
    // percent on the API basis.
    month.Totals.APIEquiv = c.spend / 2;
    UsageBudget b;
    b.MonthlyUSD = c.monthly;
    b.Basis = c.basis;
    b.AlertPct = c.alert;
    UsageBudgetView v = usageBudgetState(b, month);
    EXPECT_EQ(v.Pct, c.pct) << c.spend;
    EXPECT_EQ(v.State, c.state) << c.spend;
    EXPECT_EQ(v.Month, "2026-06");
    if (c.monthly > 0 && std::string(c.basis) == "real") EXPECT_DOUBLE_EQ(v.MonthToDate, c.spend);
  }
}

TEST(UsageCosts, PlansInForceOnADay) {
  // The gemini_cli plan starts after the day asked for, so that tool gets no entry at all.
  const std::vector<UsagePlan> plans = {
      plan("ann", "claude_code", 20, false, "a", "2026-01-01"),
      plan("ann", "claude_code", 100, false, "b", "2026-05-01"),
      plan("ann", "codex", 20, false, "c", "2026-05-01"),
      plan("ann", "codex", 200, false, "d", "2026-05-01"),
      plan("ann", "gemini_cli", 20, false, "e", "2026-07-01"),
  };
  auto got = usagePlansCurrent(plans, "2026-06-01");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "b");  // the later start
  EXPECT_EQ(got[1].ID, "c");  // the first among equal starts
}

TEST(UsageCosts, MonthRange) {
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();
  // Rome is two hours ahead of UTC at this date, so the instant is 00:30 on 1 June there; a range
  // worked out in UTC would give May.
  auto [first, day] = usageMonthRange(parseRFC3339("2026-05-31T22:30:00Z").value());
  EXPECT_EQ(first, "2026-06-01");
  EXPECT_EQ(day, "2026-06-01");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zv::usage
