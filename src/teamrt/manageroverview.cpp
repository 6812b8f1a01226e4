/*
 * Collects the figures of a project's overview page into one JSON answer: today's activity, task
 * counts and risks, blockers, and costs against the budget. The handler takes the time once and
 * derives the day, the overdue test and the month from it, so the parts agree with each other even
 * around midnight. Each part reads the project's database anew, and no result is kept between
 * requests.
 */
#include "teamrt/manageroverview.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/civildate.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "team/runtime.h"
#include "teamrt/apiparts.h"
#include "teamrt/manager.h"
#include "teamrt/registry.h"
#include "usage/costs.h"
#include "usage/prices.h"
#include "usage/store.h"

namespace zv::teamrt {

namespace {

Json costsOf(const usage::UsageCostsView& v) {
  return Json{{"real_usd", v.Totals.RealUSD}, {"api_equiv_usd", v.Totals.APIEquiv}};
}

}  // namespace

// Takes the confirmed percentage if there is one, otherwise the proposed one, and hands it back
// through realPct even when there is no risk. Overdue is tested first and hides behind. Behind
// starts at ten points: with 50 planned, 40 is behind and 41 is not.
std::string overviewRiskReason(const tasks::Task& t, const tasks::TaskView& v, int64_t& realPct) {
  realPct = t.Confirmed ? t.ActualPct : v.proposedPct;
  if (v.overdue) return "overdue";
  if (t.PlannedPct >= 1 && realPct <= t.PlannedPct - 10) return "behind";
  return "";
}

void apiManagerOverview(web::Response& w, web::Request&, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  const SysTime now = team::teamWallNow();
  const std::string today = usage::usageDay(now);

  // Today's events.
  // Midnight of today's local calendar day: a day of a daylight-saving
  // change starts at its own offset.
  std::optional<CivilDate> civil = parseCivilDate(today);
  projects::EventFilter f;
  // startOfLocalDay serves only when the day text does not parse.
  f.Since = civil ? localMidnight(*civil) : startOfLocalDay(now);
  // Caps the events read, so the activity and refusal counts cover at most this many.
  f.Limit = kOverviewEvents;
  std::set<std::string> authors, agents;
  int64_t refusals = 0;
  for (const projects::Event& ev : projects::listEvents(c->sdb, f)) {
    std::string author = asciiLower(trimSpace(ev.Author));
    if (author.empty()) author = c->me;
    // Only events with an agent label make a member active; refused locks count whoever caused
    // them.
    if (tasks::managerIsAgentLabel(ev)) {
      authors.insert(author);
      agents.insert(ev.Agent);
    }
    if (ev.Kind == "lock" && ev.Action == "refused") ++refusals;
  }

  int64_t members = 0;
  for (const tasks::RosterMember& m : tasks::managerRoster(*c))
    if (m.status != "removed") ++members;

  // Tasks.
  int64_t open = 0, done = 0;
  std::vector<std::pair<std::string, Json>> risks;
  for (const tasks::Task& t : tasks::listTasks(c->sdb)) {
    // Personal tasks stay out of both counts and out of the risk list.
    if (t.Source == "personal") continue;
    if (t.Status == "done") {
      ++done;
      continue;
    }
    ++open;
    int64_t real = 0;
    const std::string reason = overviewRiskReason(t, tasks::taskView(t, now), real);
    if (reason.empty()) continue;
    Json r{{"key", t.Key},
           {"title", t.Title},
           {"reason", reason},
           {"planned_pct", t.PlannedPct},
           {"real_pct", real}};
    if (!t.AssigneeEmail.empty()) r["assignee"] = t.AssigneeEmail;
    risks.emplace_back(t.Key, std::move(r));
  }
  // Keys compare as text, so "T-10" comes before "T-2". Equal keys keep the order of listTasks.
  std::stable_sort(risks.begin(), risks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json atRisk = Json::array();
  for (auto& [key, r] : risks)
    atRisk.push_back(std::move(r));

  // Blockers of the latest standup day; agent work reports never set it.
  const std::vector<Json> reports = managerReports(c->sdb);
  std::string day;
  for (const Json& r : reports) {
    const std::string kind = textOf(r, "kind");
    if (kind == "agent_session" || kind == "agent_week") continue;
    // Compares the days as text, which finds the latest as long as they are written year first. A
    // report without a day cannot win, because empty text sorts lowest.
    day = std::max(day, textOf(r, "day"));
  }
  Json blockers = Json::array();
  if (!day.empty())
    for (const Json& r : reports) {
      if (textOf(r, "day") != day) continue;
      std::string member = textOf(r, "member_name");
      // A blank name falls back to the e-mail, and a blank e-mail to empty text.
      if (trimSpace(member).empty()) member = textOf(r, "member_email");
      if (trimSpace(member).empty()) member.clear();
      auto it = r.find("blockers");
      // A report without a blockers list is passed over, and entries that are not text are
      // dropped.
      if (it == r.end() || !it->is_array()) continue;
      for (const Json& b : *it)
        if (b.is_string()) blockers.push_back({{"member", member}, {"day", day}, {"text", b}});
    }

  // Costs.
  const std::vector<usage::UsagePrice> prices = usage::usagePriceTable();
  const std::vector<usage::UsagePlan> plans = usage::projectUsagePlans(c->sdb);
  // The same day as both ends gives a range of one day; plans and prices are loaded once and
  // shared with the month.
  const usage::UsageCostsView dayCosts = usage::buildUsageCosts(
      usage::projectUsageDaily(c->sdb, today, today, ""), plans, prices, today, today);
  const auto [first, last] = usage::usageMonthRange(now);
  const usage::UsageCostsView monthCosts = usage::buildUsageCosts(
      usage::projectUsageDaily(c->sdb, first, last, ""), plans, prices, first, last);
  // The budget is measured against the month's costs, never the day's.
  const usage::UsageBudgetView budget =
      usage::usageBudgetState(usage::projectUsageBudget(c->sdb), monthCosts);

  // The project may be gone from the settings by now; its name is then empty and the answer still
  // goes out.
  std::optional<AppProject> proj = projectByID(c->projectKey);
  Json j{{"ok", true},
         {"day", today},
         {"team_id", c->teamID},
         {"team_name", c->team.name},
         {"project_name", proj ? proj->Name : ""},
         {"members_total", members},
         {"members_active", static_cast<int64_t>(authors.size())},
         {"agents_active", std::vector<std::string>(agents.begin(), agents.end())},
         {"tasks_open", open},
         {"tasks_done", done},
         {"tasks_at_risk", std::move(atRisk)},
         {"blockers_day", day},
         {"blockers", std::move(blockers)},
         {"refusals_today", refusals},
         {"cost_today", costsOf(dayCosts)},
         {"cost_month", costsOf(monthCosts)},
         {"budget", usage::usageBudgetViewToJson(budget)},
         {"planning_source", tasks::managerTaskSource(c->sdb)},
         {"on_hub", isCompanyHubTeam(c->teamID)}};
  writeJSON(w, j);
}

}  // namespace zv::teamrt
