/*
 * Turns daily usage rows, plans and a price table into the cost view of a date range. Each row
 * gets an API-equivalent cost from its tokens and a real cost, which is its share of the member's
 * plan for that tool. Sums are kept unrounded while rows are added and rounded to cents at the
 * end. The finished view feeds the budget state, and the encoders at the bottom write it as JSON.
 * Apart from the constant plan catalog nothing is kept between calls.
 */
#include "usage/costs.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.h"

namespace zv::usage {

// Halves go away from zero on both sides, which is why negatives are mirrored: -0.125 gives -0.13,
// while a plain floor(x * 100 + 0.5) would give -0.12.
double usageRoundCents(double x) {
  return x < 0 ? -std::floor(-x * 100 + 0.5) / 100 : std::floor(x * 100 + 0.5) / 100;
}

// Total is taken from the summed tokens, so the two can't drift apart. Tokens of a row without a
// price are also counted in UnknownTok, because its api cost is passed as 0 and the money figures
// would otherwise hide them.
void UsageSums::addRow(const UsageDaily& d, bool priced, double api, double real) {
  Tokens += d.Tokens;
  Total = Tokens.total();
  APIEquiv += api;
  RealUSD += real;
  Sessions += d.Sessions;
  Messages += d.Messages;
  LimitHits += d.LimitHits;
  if (!priced) UnknownTok += d.Tokens.total();
}

// Call it after the last addRow. Three rows of 0.004 USD sum to 0.012 and round to 0.01; rounded
// one by one they would vanish.
void UsageSums::round() {
  APIEquiv = usageRoundCents(APIEquiv);
  RealUSD = usageRoundCents(RealUSD);
}

const std::vector<UsagePlanCatalogEntry>& usagePlanCatalog() {
  // Built on the first call and never changed, so pointers to its entries stay valid. Price 0
  // marks metered, free or custom entries, which the suggestions in usagePlanFitFor skip.
  static const std::vector<UsagePlanCatalogEntry> c = {
      {"claude_pro", "claude_code", "Claude Pro", 20, false},
      {"claude_max_5x", "claude_code", "Claude Max 5x", 100, false},
      {"claude_max_20x", "claude_code", "Claude Max 20x", 200, false},
      {"claude_team_premium", "claude_code", "Claude Team (premium seat)", 150, false},
      {"anthropic_api", "claude_code", "Anthropic API (pay per token)", 0, true},
      {"chatgpt_plus", "codex", "ChatGPT Plus", 20, false},
      {"chatgpt_pro", "codex", "ChatGPT Pro", 200, false},
      {"chatgpt_business", "codex", "ChatGPT Business", 30, false},
      {"openai_api", "codex", "OpenAI API (pay per token)", 0, true},
      {"gemini_free", "gemini_cli", "Google (free)", 0, false},
      {"google_ai_pro", "gemini_cli", "Google AI Pro", 19.99, false},
      {"google_ai_ultra", "gemini_cli", "Google AI Ultra", 249.99, false},
      {"gemini_api", "gemini_cli", "Gemini API (pay per token)", 0, true},
      {"cursor_pro", "cursor", "Cursor Pro", 20, false},
      {"cursor_business", "cursor", "Cursor Business", 40, false},
      {"copilot_pro", "copilot", "Copilot Pro", 10, false},
      {"copilot_business", "copilot", "Copilot Business", 19, false},
      {"copilot_enterprise", "copilot", "Copilot Enterprise", 39, false},
      {"custom", "other", "Other plan", 0, false},
  };
  return c;
}

// Verdicts are tested in a fixed order: no plan, metered plan, no usage, limits, then the ratio of
// API cost to plan price. A null plan is allowed and still returns the usage figures.
UsagePlanFit usagePlanFitFor(const UsagePlan* plan, std::string_view member, std::string_view tool,
                             int64_t days, int64_t limitHits, double apiCost) {
  UsagePlanFit f;
  const double d = days >= 1 ? static_cast<double>(days) : 30.0;
  // Scales the range to 30 days: 14 USD over 7 days is 60 USD a month. A day count below 1 is
  // taken as 30, which also keeps the divisor above zero.
  f.APIPerMonth = usageRoundCents(apiCost * 30 / d);
  f.Member = std::string(member);
  f.Tool = std::string(tool);
  f.LimitHits = limitHits;
  if (plan == nullptr) {
    f.Verdict = "no_plan";
    return f;
  }
  f.Plan = plan->Plan;
  f.PlanName = plan->Name;
  f.MonthlyUSD = plan->MonthlyUSD;
  f.Metered = plan->Metered;
  if (plan->Metered) {
    f.Verdict = "api_ok";
    // Looks for the dearest flat plan of the tool that costs less than 80 % of the API use. At 150
    // USD a month the bound is 120, so Claude Max 5x at 100 wins over Claude Pro at 20.
    const UsagePlanCatalogEntry* best = nullptr;
    for (const UsagePlanCatalogEntry& e : usagePlanCatalog()) {
      if (e.Tool != tool || e.Metered || e.MonthlyUSD <= 0 || e.MonthlyUSD >= 0.8 * f.APIPerMonth)
        continue;
      if (best == nullptr || e.MonthlyUSD > best->MonthlyUSD) best = &e;
    }
    if (best != nullptr) {
      f.Verdict = "flat_cheaper";
      f.SuggestPlan = best->Name;
      f.SuggestUSD = best->MonthlyUSD;
    }
    return f;
  }
  // APIPerMonth is already rounded, so the test for exactly 0 also takes in use worth less than
  // half a cent a month.
  if (f.APIPerMonth == 0 && limitHits == 0) {
    f.Verdict = "no_usage";
    return f;
  }
  // A plan with price 0 has no ratio; the check avoids a division by zero.
  if (f.MonthlyUSD > 0) f.Ratio = usageRoundCents(f.APIPerMonth / f.MonthlyUSD);
  // Hits are scaled to 30 days too: one hit in 7 days counts as about 4.3 and is enough, one in 30
  // days isn't. This comes before the ratio, so a plan that often hits its limits is never called
  // oversized.
  if (30.0 * static_cast<double>(limitHits) / d >= 3) {
    f.Verdict = "limits";
  } else if (f.MonthlyUSD > 0 && f.Ratio < 0.5) {
    f.Verdict = "oversized";
    // Looks for the cheapest flat plan below the current price that still covers the API cost. For
    // a 200 USD Claude plan with 60 USD of use, Pro at 20 is too small and Max 5x at 100 is
    // chosen. If none fits, the verdict stands without a suggestion.
    const UsagePlanCatalogEntry* best = nullptr;
    for (const UsagePlanCatalogEntry& e : usagePlanCatalog()) {
      if (e.Tool != tool || e.Metered || e.MonthlyUSD <= 0 || e.MonthlyUSD >= f.MonthlyUSD ||
          e.MonthlyUSD < f.APIPerMonth)
        continue;
      if (best == nullptr || e.MonthlyUSD < best->MonthlyUSD) best = &e;
    }
    if (best != nullptr) {
      f.SuggestPlan = best->Name;
      f.SuggestUSD = best->MonthlyUSD;
    }
  } else if (f.Ratio >= 2) {
    f.Verdict = "heavy";
  } else {
    f.Verdict = "fits";
  }
  return f;
}

namespace {

// Totals of one member and tool over the whole range; the divisors for splitting planCost over the
// rows.
struct KeyFigures {
  double api = 0;
  int64_t tokens = 0;
  int64_t limits = 0;
  double planCost = 0;
};

using Entries = std::map<std::string, UsageBreakdown>;

// The label counts only when the entry is created. The reference stays valid while others are
// inserted, as std::map doesn't move its nodes.
UsageBreakdown& entry(Entries& m, const std::string& key, const std::string& label) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(key, UsageBreakdown{key, label, {}}).first;
  return it->second;
}

// Moves the entries out, so a map can be listed only once and after its last addition. Rounding
// comes before sorting, so costs equal to the cent fall through to tokens and then to the key.
// With byKey the ascending order of the map is kept, which puts days in date order.
std::vector<UsageBreakdown> listOf(Entries& m, bool byKey) {
  std::vector<UsageBreakdown> out;
  out.reserve(m.size());
  for (auto& [_, e] : m) {
    e.Sums.round();
    out.push_back(std::move(e));
  }
  if (!byKey)
    std::stable_sort(out.begin(), out.end(), [](const UsageBreakdown& a, const UsageBreakdown& b) {
      if (a.Sums.APIEquiv != b.Sums.APIEquiv) return a.Sums.APIEquiv > b.Sums.APIEquiv;
      if (a.Sums.Total != b.Sums.Total) return a.Sums.Total > b.Sums.Total;
      return a.Key < b.Key;
    });
  return out;
}

// Lower case joins spellings such as Ann@x and ann@x. The key is later split at its first bar, so
// a member must not contain one.
std::string mtKey(std::string_view member, std::string_view tool) {
  return asciiLower(member) + "|" + std::string(tool);
}

}  // namespace

// Goes over the rows twice, because a row's share of a plan depends on the full totals of its
// member and tool. If two plans have the same member and tool, the later one in the list sets the
// cost.
UsageCostsView buildUsageCosts(const std::vector<UsageDaily>& rows,
                               const std::vector<UsagePlan>& plans,
                               const std::vector<UsagePrice>& table, std::string_view first,
                               std::string_view last, const UsageProjectLabeler& labeler) {
  UsageCostsView v;
  const size_t n = usageDaysBetween(first, last).size();
  // An empty range counts as one day, so the day count passed on is never 0.
  const int64_t k = n == 0 ? 1 : static_cast<int64_t>(n);
  v.From = std::string(first);
  v.To = std::string(last);
  v.Days = k;

  std::map<std::string, const UsagePlan*> planOf;
  for (const UsagePlan& p : plans)
    planOf[mtKey(p.Member, p.Tool)] = &p;

  std::map<std::string, KeyFigures> figures;
  std::vector<std::pair<bool, double>> priced(rows.size());
  std::set<std::string> unpriced;
  for (size_t i = 0; i < rows.size(); ++i) {
    const UsageDaily& r = rows[i];
    std::optional<UsagePrice> p = usagePriceFor(table, r.Model);
    priced[i] = {p.has_value(), p ? usageCost(r.Tokens, *p) : 0.0};
    // A model without a price is reported only if it has tokens; a row holding just limit hits has
    // nothing to price.
    if (!p && r.Tokens.total() > 0) unpriced.insert(r.Model);
    KeyFigures& f = figures[mtKey(r.Member, r.Tool)];
    f.api += priced[i].second;
    f.tokens += r.Tokens.total();
    f.limits += r.LimitHits;
    for (const auto& [kind, c] : r.LimitKinds)
      v.LimitKinds[kind] += c;
  }
  for (const auto& [key, p] : planOf) {
    figures[key];  // every plan's key takes part in the plan fit
    if (p->Metered || p->MonthlyUSD <= 0) continue;
    // The monthly price is cut to the range: a 100 USD plan over 15 days costs 50.
    figures[key].planCost = p->MonthlyUSD * static_cast<double>(k) / 30;
    v.PlansUSD += figures[key].planCost;
  }

  Entries byMember, byTool, byModel, byProject, byTask, byDay;
  for (size_t i = 0; i < rows.size(); ++i) {
    const UsageDaily& r = rows[i];
    const std::string key = mtKey(r.Member, r.Tool);
    const auto [isPriced, api] = priced[i];
    // Stays 0 without a plan; on a metered plan the API cost is the real cost.
    double real = 0;
    if (auto it = planOf.find(key); it != planOf.end()) {
      const KeyFigures& f = figures[key];
      if (it->second->Metered) {
        real = api;
      } else if (f.planCost > 0) {
        // A flat plan is split by API cost: with 50 USD of plan and 12 USD of API use, a row worth
        // 3 USD gets 12.50. Unpriced rows then get nothing. Only if no row of the key has a cost
        // are tokens used instead.
        if (f.api > 0)
          real = f.planCost * api / f.api;
        else if (f.tokens > 0)
          real = f.planCost * static_cast<double>(r.Tokens.total()) / static_cast<double>(f.tokens);
      }
    }
    v.Totals.addRow(r, isPriced, api, real);
    entry(byMember, asciiLower(r.Member), "").Sums.addRow(r, isPriced, api, real);
    entry(byTool, r.Tool, usageToolLabel(r.Tool)).Sums.addRow(r, isPriced, api, real);
    // The tool is part of the key, so the same model used through two tools stays apart. Rows
    // without tokens are left out here but count in the other lists.
    if (r.Tokens.total() > 0)
      entry(byModel, r.Tool + "|" + r.Model, r.Model).Sums.addRow(r, isPriced, api, real);
    entry(byProject, r.ProjectID, labeler ? labeler(r.ProjectID) : "")
        .Sums.addRow(r, isPriced, api, real);
    entry(byTask, r.Task, "").Sums.addRow(r, isPriced, api, real);
    entry(byDay, r.Day, "").Sums.addRow(r, isPriced, api, real);
  }
  // Flat plans without any tokens in the range found no row to carry their cost. It goes to the
  // totals, the member and the tool, but not to model, project, task or day, so those lists can
  // add up to less than the total.
  for (const auto& [key, f] : figures) {
    if (f.planCost <= 0 || f.tokens >= 1) continue;
    const size_t bar = key.find('|');
    const std::string member = key.substr(0, bar);
    const std::string tool = key.substr(bar + 1);
    v.UnallocUSD += f.planCost;
    v.Totals.RealUSD += f.planCost;
    entry(byMember, member, "").Sums.RealUSD += f.planCost;
    entry(byTool, tool, usageToolLabel(tool)).Sums.RealUSD += f.planCost;
  }
  v.ByMember = listOf(byMember, false);
  v.ByTool = listOf(byTool, false);
  v.ByModel = listOf(byModel, false);
  v.ByProject = listOf(byProject, false);
  v.ByTask = listOf(byTask, false);
  v.ByDay = listOf(byDay, true);
  v.Totals.round();
  v.PlansUSD = usageRoundCents(v.PlansUSD);
  v.UnallocUSD = usageRoundCents(v.UnallocUSD);

  // With neither rows nor plans PlanFit stays unset, which is encoded as null and not as an empty
  // list.
  if (!rows.empty() || !plans.empty()) {
    std::vector<UsagePlanFit> fits;
    for (const auto& [key, f] : figures) {  // rows' and plans' keys, ascending
      const size_t bar = key.find('|');
      auto it = planOf.find(key);
      fits.push_back(usagePlanFitFor(it != planOf.end() ? it->second : nullptr, key.substr(0, bar),
                                     key.substr(bar + 1), k, f.limits, f.api));
    }
    v.PlanFit = std::move(fits);
  }
  v.Plans = plans;
  std::stable_sort(v.Plans.begin(), v.Plans.end(), [](const UsagePlan& a, const UsagePlan& b) {
    if (a.Member != b.Member) return a.Member < b.Member;
    return a.Tool < b.Tool;
  });
  v.Unpriced.assign(unpriced.begin(), unpriced.end());
  return v;
}

// Picks for each tool the plan covering the day with the latest start. The member isn't compared,
// so the list should belong to one member. Dates are compared as text, which needs the
// year-month-day form; both ends are included and an empty one is open.
std::vector<UsagePlan> usagePlansCurrent(const std::vector<UsagePlan>& plans,
                                         std::string_view day) {
  std::map<std::string, const UsagePlan*> pick;
  for (const UsagePlan& p : plans) {
    if (!p.PeriodStart.empty() && p.PeriodStart > day) continue;
    if (!p.PeriodEnd.empty() && p.PeriodEnd < day) continue;
    auto it = pick.find(p.Tool);
    // On equal starts the plan listed first stays.
    if (it == pick.end())
      pick[p.Tool] = &p;
    else if (p.PeriodStart > it->second->PeriodStart)
      it->second = &p;
  }
  // A second walk over the input keeps its order; erasing the pick lets each tool through once.
  std::vector<UsagePlan> out;
  for (const UsagePlan& p : plans) {
    auto it = pick.find(p.Tool);
    if (it == pick.end()) continue;
    if (it->second->ID != p.ID || it->second->PeriodStart != p.PeriodStart) continue;
    out.push_back(p);
    pick.erase(it);
  }
  return out;
}

UsageBudgetView usageBudgetState(const UsageBudget& b, const UsageCostsView& month) {
  UsageBudgetView v;
  v.Budget = b;
  v.Month = month.From.substr(0, 7);
  // Without a positive budget the percentage and state are left as they are, which also avoids
  // dividing by zero.
  if (b.MonthlyUSD <= 0) return v;
  // Any basis other than "api" is measured by real cost.
  const double spend = b.Basis == "api" ? month.Totals.APIEquiv : month.Totals.RealUSD;
  v.MonthToDate = usageRoundCents(spend);
  const double pct = spend / b.MonthlyUSD * 100;
  // The state follows the rounded percentage, so 99.6 % becomes 100 and counts as over. That test
  // comes first, so an alert level above 100 can't hide it.
  v.Pct = static_cast<int64_t>(pct < 0 ? -std::floor(-pct + 0.5) : std::floor(pct + 0.5));
  if (v.Pct >= 100)
    v.State = "over";
  else if (v.Pct < b.AlertPct)
    v.State = "ok";
  else
    v.State = "warn";
  return v;
}

// The first of the local month up to the day of t, for example 2026-12-01 and 2026-12-17; a view
// built over this range is what usageBudgetState expects, as it takes the month from From.
std::pair<std::string, std::string> usageMonthRange(SysTime t) {
  return {formatLocal(t, "%Y-%m-01"), usageDay(t)};
}

namespace {

// Writes into the caller's object, so an entry's key and label sit beside its figures without
// nesting.
void putSums(Json& j, const UsageSums& s) {
  j["tokens"] = usageTokensToJson(s.Tokens);
  j["total_tokens"] = s.Total;
  j["api_equiv_usd"] = s.APIEquiv;
  j["real_usd"] = s.RealUSD;
  j["sessions"] = s.Sessions;
  j["messages"] = s.Messages;
  j["limit_hits"] = s.LimitHits;
  if (s.UnknownTok != 0) j["unpriced_tokens"] = s.UnknownTok;
}

Json breakdownList(const std::vector<UsageBreakdown>& list) {
  Json a = Json::array();
  for (const UsageBreakdown& e : list) {
    Json j = Json::object();
    j["key"] = e.Key;
    // The key is written even when empty, as for rows without a project or task; only the label is
    // dropped.
    if (!e.Label.empty()) j["label"] = e.Label;
    putSums(j, e.Sums);
    a.push_back(std::move(j));
  }
  return a;
}

Json fitToJson(const UsagePlanFit& f) {
  Json j = Json::object();
  j["member"] = f.Member;
  j["tool"] = f.Tool;
  j["plan"] = f.Plan;
  j["plan_name"] = f.PlanName;
  j["monthly_usd"] = f.MonthlyUSD;
  if (f.Metered) j["metered"] = true;
  j["api_equiv_per_month"] = f.APIPerMonth;
  if (f.Ratio != 0) j["ratio"] = f.Ratio;
  j["limit_hits"] = f.LimitHits;
  j["verdict"] = f.Verdict;
  if (!f.SuggestPlan.empty()) j["suggest_plan"] = f.SuggestPlan;
  if (f.SuggestUSD != 0) j["suggest_usd"] = f.SuggestUSD;
  return j;
}

}  // namespace

Json usageSumsToJson(const UsageSums& s) {
  Json j = Json::object();
  putSums(j, s);
  return j;
}

Json usageBudgetViewToJson(const UsageBudgetView& b) {
  Json j = usageBudgetToJson(b.Budget);
  j["month_to_date_usd"] = b.MonthToDate;
  j["pct"] = b.Pct;
  j["state"] = b.State;
  j["month"] = b.Month;
  return j;
}

Json usageCostsViewToJson(const UsageCostsView& v) {
  Json j = Json::object();
  j["from"] = v.From;
  j["to"] = v.To;
  j["days"] = v.Days;
  Json totals = Json::object();
  putSums(totals, v.Totals);
  j["totals"] = std::move(totals);
  j["plans_usd"] = v.PlansUSD;
  j["unallocated_usd"] = v.UnallocUSD;
  j["by_member"] = breakdownList(v.ByMember);
  j["by_tool"] = breakdownList(v.ByTool);
  j["by_model"] = breakdownList(v.ByModel);
  j["by_project"] = breakdownList(v.ByProject);
  j["by_task"] = breakdownList(v.ByTask);
  j["by_day"] = breakdownList(v.ByDay);
  // Readers must accept both null and a list here.
  if (v.PlanFit) {
    Json a = Json::array();
    for (const UsagePlanFit& f : *v.PlanFit)
      a.push_back(fitToJson(f));
    j["plan_fit"] = std::move(a);
  } else {
    j["plan_fit"] = nullptr;
  }
  Json plans = Json::array();
  for (const UsagePlan& p : v.Plans)
    plans.push_back(usagePlanToJson(p));
  j["plans"] = std::move(plans);
  if (!v.Unpriced.empty()) j["unpriced_models"] = v.Unpriced;
  if (v.Budget) j["budget"] = usageBudgetViewToJson(*v.Budget);
  if (!v.LimitKinds.empty()) {
    Json k = Json::object();
    for (const auto& [kind, c] : v.LimitKinds)
      k[kind] = c;
    j["limit_kinds"] = std::move(k);
  }
  return j;
}

Json usagePlanCatalogToJson() {
  Json a = Json::array();
  for (const UsagePlanCatalogEntry& e : usagePlanCatalog()) {
    Json j = Json::object();
    j["id"] = e.ID;
    j["tool"] = e.Tool;
    j["name"] = e.Name;
    j["monthly_usd"] = e.MonthlyUSD;
    if (e.Metered) j["metered"] = true;
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace zv::usage
