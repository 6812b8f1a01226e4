// The costs view of a period: daily usage rows, the members' plans and the
// price table turned into totals and breakdowns at API prices and in real
// money (flat plans spread over the usage they cover, metered plans at API
// prices), the plan cost no usage absorbs, a plan-fit verdict per member and
// tool with a suggestion from the plan catalogue, the unpriced models and the
// limit kinds met; the plans in force on a day, a month's budget state and
// the local month range.
//
// Thread-safety: pure functions over the caller's copies; the catalogue is a
// constant.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "usage/prices.h"
#include "usage/records.h"
#include "usage/store.h"

namespace zv::usage {

// Rounded half away from zero to cents (and ratios to two decimals).
double usageRoundCents(double x);

struct UsageSums {
  UsageTokens Tokens;      // tokens
  int64_t Total = 0;       // total_tokens
  double APIEquiv = 0;     // api_equiv_usd
  double RealUSD = 0;      // real_usd
  int64_t Sessions = 0;    // sessions
  int64_t Messages = 0;    // messages
  int64_t LimitHits = 0;   // limit_hits
  int64_t UnknownTok = 0;  // unpriced_tokens (omitted when 0)

  void addRow(const UsageDaily& d, bool priced, double api, double real);
  void round();
};

struct UsageBreakdown {
  std::string Key;    // key
  std::string Label;  // label (omitted when empty)
  UsageSums Sums;     // written at the same level
};

struct UsagePlanFit {
  std::string Member;      // member
  std::string Tool;        // tool
  std::string Plan;        // plan
  std::string PlanName;    // plan_name
  double MonthlyUSD = 0;   // monthly_usd
  bool Metered = false;    // metered (omitted when false)
  double APIPerMonth = 0;  // api_equiv_per_month
  double Ratio = 0;        // ratio (omitted when 0)
  int64_t LimitHits = 0;   // limit_hits
  std::string Verdict;  // no_plan, api_ok, flat_cheaper, no_usage, limits, oversized, heavy, fits
  std::string SuggestPlan;  // suggest_plan (omitted when empty)
  double SuggestUSD = 0;    // suggest_usd (omitted when 0)
};

struct UsageBudgetView {
  UsageBudget Budget;          // its fields at the same level
  double MonthToDate = 0;      // month_to_date_usd
  int64_t Pct = 0;             // pct
  std::string State = "none";  // none, ok, warn, over
  std::string Month;           // month YYYY-MM
};

struct UsageCostsView {
  std::string From, To;   // from, to
  int64_t Days = 1;       // days
  UsageSums Totals;       // totals
  double PlansUSD = 0;    // plans_usd
  double UnallocUSD = 0;  // unallocated_usd
  std::vector<UsageBreakdown> ByMember, ByTool, ByModel, ByProject, ByTask, ByDay;
  std::optional<std::vector<UsagePlanFit>> PlanFit;  // plan_fit (null when no row nor plan)
  std::vector<UsagePlan> Plans;                      // plans
  std::vector<std::string> Unpriced;                 // unpriced_models (omitted when empty)
  std::optional<UsageBudgetView> Budget;             // budget (omitted when absent)
  std::map<std::string, int64_t> LimitKinds;         // limit_kinds (omitted when empty)
};

struct UsagePlanCatalogEntry {
  std::string ID;         // id
  std::string Tool;       // tool
  std::string Name;       // name
  double MonthlyUSD = 0;  // monthly_usd
  bool Metered = false;   // metered (omitted when false)
};
const std::vector<UsagePlanCatalogEntry>& usagePlanCatalog();

using UsageProjectLabeler = std::function<std::string(const std::string& projectID)>;

UsageCostsView buildUsageCosts(const std::vector<UsageDaily>& rows,
                               const std::vector<UsagePlan>& plans,
                               const std::vector<UsagePrice>& table, std::string_view first,
                               std::string_view last, const UsageProjectLabeler& labeler = {});
// The plans in force on the day, at most one per tool (the latest start
// wins, the first among equal starts), in the given order.
std::vector<UsagePlan> usagePlansCurrent(const std::vector<UsagePlan>& plans, std::string_view day);
UsagePlanFit usagePlanFitFor(const UsagePlan* plan, std::string_view member, std::string_view tool,
                             int64_t days, int64_t limitHits, double apiCost);
UsageBudgetView usageBudgetState(const UsageBudget& b, const UsageCostsView& month);
// The first day of t's local month and t's local day.
std::pair<std::string, std::string> usageMonthRange(SysTime t);

Json usageCostsViewToJson(const UsageCostsView& v);
Json usageBudgetViewToJson(const UsageBudgetView& b);
Json usageSumsToJson(const UsageSums& s);
Json usagePlanCatalogToJson();

}  // namespace zv::usage
