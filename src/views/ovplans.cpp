/*
 * Turns a task's date texts into planned windows and compares them with its progress. ovPlans
 * decides through ovHasManager whose dates count, makePlan reads both ends with ovPlanTime, and
 * ovExpectedAt places an instant within the resulting window. The working hours from
 * plannerHoursCfg fill in the time of day for texts that hold only a date. Unreadable input yields
 * an absent value instead of an error.
 */
#include "views/ovplans.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/civildate.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "views/testing/ovplans.h"

namespace zv::views {

namespace {

// The whole trimmed text has to be a number: " 12 " gives 12, while "12x", "+12" and an empty text
// give none.
std::optional<int64_t> decimal(std::string_view s) {
  s = trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return !blank(a) ? a : !blank(b) ? b : std::string();
}

// "YYYY-MM-DD" then a separator and "hh:mm": the local instant.
std::optional<SysTime> dayMinute(std::string_view s, char sep) {
  // Fixed positions, as in "2024-03-02T09:30": the separator at 10, the colon at 13, 16 characters
  // in all.
  if (s.size() != 16 || s[10] != sep || s[13] != ':') return std::nullopt;
  std::optional<CivilDate> d = parseCivilDate(s.substr(0, 10));
  std::optional<int64_t> h = decimal(s.substr(11, 2));
  std::optional<int64_t> m = decimal(s.substr(14, 2));
  if (!d || !h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return localInstant(CivilDateTime{*d, static_cast<int>(*h), static_cast<int>(*m), 0});
}

// A missing end borrows the other end's text but is still read in its own role: a due date of
// 2024-03-07 alone gives 08:00 to 20:00 that day with the default hours.
std::optional<OVPlan> makePlan(const std::string& start, const std::string& end, int64_t pct,
                               const std::string& by, const plHoursCfg& cfg) {
  const std::string from = start.empty() ? end : start;
  const std::string to = end.empty() ? from : end;
  if (from.empty()) return std::nullopt;
  SysTime a = ovPlanTime(from, false, cfg);
  SysTime b = ovPlanTime(to, true, cfg);
  if (a == SysTime{} || b == SysTime{}) return std::nullopt;
  // Swapped only after the hours are applied: start 2024-03-09 and due 2024-03-06 become 6 March
  // 20:00 to 9 March 08:00.
  if (b < a) std::swap(a, b);
  return OVPlan{a, b, pct, by};
}

// Kept on the run's services object, so a replaced lookup belongs to that run.
struct TeamState {
  Seam<OVTeamLookup> lookup;
};

TeamState& teamState() {
  return projects::services().state<TeamState>();
}

}  // namespace

// Splits at the first dash, so "9-17-3" fails because "17-3" is no number. An hour of 24 can only
// be the end, as from must be below to: "8-24" is accepted.
std::optional<std::pair<int, int>> plParseHours(std::string_view text) {
  std::string_view s = trimSpace(text);
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto hour = [](std::string_view p) -> std::optional<int64_t> {
    p = trimSpace(p);
    p = p.substr(0, p.find(':'));
    std::optional<int64_t> v = decimal(p);
    if (!v || *v < 0 || *v > 24 || p.empty() || p[0] == '-' || p[0] == '+') return std::nullopt;
    return v;
  };
  std::optional<int64_t> a = hour(s.substr(0, dash)), b = hour(s.substr(dash + 1));
  if (!a || !b || *a >= *b) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(*a), static_cast<int>(*b)};
}

// Later sources overwrite earlier ones only when they are valid, so a bad query value leaves the
// project's setting in place. From and to are replaced as a pair.
plHoursCfg plannerHoursCfg(const std::string& root, const plHoursQuery* q) {
  plHoursCfg c;
  if (!root.empty())
    if (std::optional<Settings> s = readSettingsFile(root, true)) {
      c.IdleMin = s->plannerIdleMin();
      if (auto h = plParseHours(s->PlannerWorkHours)) std::tie(c.WorkFrom, c.WorkTo) = *h;
    }
  if (q && q->idleMin)
    if (std::optional<int64_t> v = decimal(*q->idleMin); v && *v >= 1 && *v <= 1440) c.IdleMin = *v;
  if (q && q->hours)
    if (auto h = plParseHours(*q->hours)) std::tie(c.WorkFrom, c.WorkTo) = *h;
  return c;
}

// The end hour is exclusive: with 8-20, 19:59 is inside and 20:00 is not.
bool plInWorkHours(SysTime t, const plHoursCfg& cfg) {
  const int h = localCivil(t).hour;
  return h >= cfg.WorkFrom && h < cfg.WorkTo;
}

// The order of the tests matters: personal, agent-made and auto-created tasks never have a
// manager, whoever assigned them. Next, a foreign source such as "jira" is enough by itself. Only
// then are the people compared, ignoring case.
bool ovHasManager(const OVPlanFacts& t) {
  if (t.source == "personal" || t.origin == "agent" || t.autoCreated) return false;
  if (!t.source.empty() && t.source != "zorvane") return true;
  const std::string by = toLower(firstNonEmpty(t.assignedBy, t.createdBy));
  if (blank(by)) return false;
  return by != toLower(t.assigneeEmail);
}

// Tries the most exact form first. A text with a bad time falls back to its day:
// "2024-03-05T25:00" as a start gives 08:00 on 5 March with the default hours.
SysTime ovPlanTime(std::string_view text, bool isEnd, const plHoursCfg& cfg) {
  const std::string_view s = trimSpace(text);
  if (Result<SysTime> t = parseRFC3339(s)) return *t;
  if (std::optional<SysTime> t = dayMinute(s, 'T')) return *t;
  if (std::optional<SysTime> t = dayMinute(s, ' ')) return *t;
  if (s.size() < 10) return SysTime{};
  std::optional<CivilDate> d = parseCivilDate(s.substr(0, 10));
  if (!d) return SysTime{};
  return localMidnight(*d) + std::chrono::hours(isEnd ? cfg.WorkTo : cfg.WorkFrom);
}

// With a manager, the two windows are built from separate dates and do not fill each other's gaps.
// Without one, each of the person's own dates falls back by itself to the task's date.
std::pair<std::optional<OVPlan>, std::optional<OVPlan>> ovPlans(const plHoursCfg& cfg,
                                                                const OVPlanFacts& t) {
  if (ovHasManager(t))
    return {makePlan(t.startDate, t.dueDate, t.plannedPct, firstNonEmpty(t.assignedBy, t.createdBy),
                     cfg),
            makePlan(t.userStart, t.userDue, 0, t.userPlanBy, cfg)};
  return {std::nullopt,
          makePlan(firstNonEmpty(t.userStart, t.startDate), firstNonEmpty(t.userDue, t.dueDate), 0,
                   firstNonEmpty(t.userPlanBy, t.createdBy), cfg)};
}

int64_t ovRealPct(const OVPlanFacts& t) {
  if (t.actualSet) return t.actualPct;
  if (t.status == "done") return 100;
  int64_t p = t.progressAgent;
  // Integer division rounds down: 3 of 4 items give 75, 1 of 3 gives 33. The check above avoids
  // dividing by zero for an empty list.
  if (t.checkItems > 0)
    p = std::max<int64_t>(p, static_cast<int64_t>(t.checkDone * 100 / t.checkItems));
  return p;
}

std::optional<int64_t> ovExpectedAt(const std::optional<OVPlan>& m, const std::optional<OVPlan>& u,
                                    SysTime at) {
  const std::optional<OVPlan>& p = u ? u : m;
  if (!p) return std::nullopt;
  // These two returns also cover a window of zero length, so the span divided by below is above
  // zero.
  if (at <= p->From) return 0;
  if (at >= p->To) return 100;
  const auto done = std::chrono::duration_cast<std::chrono::nanoseconds>(at - p->From).count();
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(p->To - p->From).count();
  // Nanoseconds times 100 would overflow 64 bits after about 1067 days, hence the 128-bit product.
  return static_cast<int64_t>(static_cast<__int128>(done) * 100 / span);
}

// Empty texts and false flags are left out of the object; the task and dependency ids, pct and
// state are written even when empty or zero.
Json ovWaitToJson(const OVWait& w) {
  Json j = Json::object();
  j["task"] = w.Task;
  j["task_id"] = w.TaskID;
  if (!w.Title.empty()) j["title"] = w.Title;
  if (!w.Assignee.empty()) j["assignee"] = w.Assignee;
  if (!w.Status.empty()) j["status"] = w.Status;
  j["on"] = w.On;
  j["on_id"] = w.OnID;
  if (!w.OnTitle.empty()) j["on_title"] = w.OnTitle;
  if (!w.Who.empty()) j["who"] = w.Who;
  j["pct"] = w.Pct;
  j["state"] = w.State;
  if (!w.Due.empty()) j["due"] = w.Due;
  if (w.Mine) j["mine"] = true;
  if (w.ForMe) j["for_me"] = true;
  return j;
}

OVTeam ovTeamOf(const std::string& root) {
  // The shared pointer keeps the lookup alive during the call, even if it is replaced meanwhile.
  std::shared_ptr<const OVTeamLookup> fn = teamState().lookup.ref();
  if (*fn) return (*fn)(root);
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(root);
  if (!ref) return OVTeam{};
  OVTeam t;
  t.team = true;
  // A team without a readable record still counts as a team, with an empty role.
  if (std::optional<projects::TeamInfo> info = projects::teamByID(ref->teamID)) t.role = info->role;
  t.me = toLower(projects::teamAuthorIdentity());
  return t;
}

// An empty function brings back the project layer's lookup.
void setOVTeamOf(OVTeamLookup fn) {
  teamState().lookup.set(std::move(fn));
}

}  // namespace zv::views
