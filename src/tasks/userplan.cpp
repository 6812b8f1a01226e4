/*
 * Keeps a person's own plan for a task as a log of versions. plannerLiveApplyPlanKeys checks the
 * arguments, edits the plan fields of the task and leaves a draft in UPlan; taskUserPlanLog turns
 * that draft, or a bare field change, into a log entry. The same merge by ID serves for appending
 * an entry and for joining two copies of a log. userPlanLine and plannerLivePlanEvent put a
 * version into words for messages and events.
 */
#include "tasks/userplan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/civildate.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "tasks/eventdiff.h"
#include "tasks/rules.h"
#include "tasks/store.h"

namespace zv::tasks {

namespace {

// Joins two lists by ID, ordered by time. On a duplicate ID the entry of a wins, entries without
// an ID are dropped, and equal times keep a before b. Only the newest 100 stay: 60 and 50 distinct
// entries make 110, and the 10 oldest go. With b empty, a comes back as it is, neither sorted nor
// cut.
template <class T>
std::vector<T> mergeByID(const std::vector<T>& a, const std::vector<T>& b) {
  if (b.empty()) return a;
  std::vector<T> out;
  std::set<std::string> seen;
  for (const auto* list : {&a, &b})
    for (const T& e : *list)
      if (!e.ID.empty() && seen.insert(e.ID).second) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const T& x, const T& y) { return x.TS < y.TS; });
  if (out.size() > 100) out.erase(out.begin(), out.end() - 100);
  return out;
}

// Absent and blank both give "", so a caller that must tell them apart tests the optional itself.
std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(trimSpace(*s)) : std::string();
}

}  // namespace

// Shortest text that reads back as the same number: 8 gives "8", 2.5 gives "2.5". Any double fits
// the buffer in this form, hence no error check.
std::string formatHours(double h) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, h);
  return std::string(buf, r.ptr);
}

// Reads one number with an optional unit, where a day is 8 hours and no unit means hours: "1.5d"
// gives 12, "90m" gives 1.5, "20m" gives 0.33. Anything else gives 0, the same answer as for no
// estimate.
double estimateHours(std::string_view estimate) {
  std::string s = toLower(trimSpace(estimate));
  if (s.empty()) return 0;
  double unit = 1;
  switch (s.back()) {
    case 'd':
      unit = 8, s.pop_back();
      break;
    case 'h':
      s.pop_back();
      break;
    case 'm':
      unit = 1.0 / 60, s.pop_back();
      break;
    default:
      break;
  }
  std::string_view num = trimSpace(s);
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // The whole text must be used up, so "2h 30m" gives 0 rather than 2. Writing !(v >= 0) also
  // catches NaN, which from_chars accepts.
  if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size() || !(v >= 0) ||
      !std::isfinite(v))
    return 0;
  const double hours = unit == 1.0 / 60 ? v / 60 : v * unit;
  return std::round(hours * 100) / 100;
}

std::vector<UserPlanEntry> mergeUserPlanLog(const std::vector<UserPlanEntry>& a,
                                            const std::vector<UserPlanEntry>& b) {
  return mergeByID(a, b);
}

std::vector<TaskVariation> mergeTaskVariations(const std::vector<TaskVariation>& a,
                                               const std::vector<TaskVariation>& b) {
  return mergeByID(a, b);
}

// Describes the last entry, which is the current version because the merge sorts by time.
std::string userPlanLine(const std::vector<UserPlanEntry>& log) {
  if (log.empty()) return "";
  const UserPlanEntry& e = log.back();
  if (e.Deleted) return "deleted: " + compactText(e.Reason, 100);
  std::string out = e.Start + ".." + e.Due;
  if (e.Hours > 0) out += " " + formatHours(e.Hours) + "h";
  if (!e.Reason.empty()) out += " (" + compactText(e.Reason, 100) + ")";
  return out;
}

// Appends a version when there is a draft or when start, due or estimate differ from prev. The
// draft is consumed even if nothing gets logged, so it cannot be logged again by a later call.
void taskUserPlanLog(Task& t, std::string_view who, const OffsetTime& now, const Task& prev) {
  std::optional<UserPlanEntry> pending = std::move(t.UPlan);
  t.UPlan.reset();
  const bool changed =
      t.UserStart != prev.UserStart || t.UserDue != prev.UserDue || t.Estimate != prev.Estimate;
  if (!pending && !changed) return;
  UserPlanEntry c = pending ? *pending : UserPlanEntry{};
  // The task's own fields override the draft, so the log cannot disagree with the task on dates or
  // estimate. Hours given in the draft are kept; otherwise they follow from the estimate, "2d"
  // giving 16.
  c.Start = t.UserStart;
  c.Due = t.UserDue;
  c.Estimate = t.Estimate;
  if (c.Hours == 0) c.Hours = estimateHours(t.Estimate);
  if (!t.UserPlanLog.empty()) {
    const UserPlanEntry& ref = t.UserPlanLog.back();
    if (!c.Deleted) {
      if (c.Title.empty()) c.Title = ref.Title;
      if (c.Todo.empty()) c.Todo = ref.Todo;
    }
    // Reason is not compared: a new reason alone makes no new version.
    if (c.Start == ref.Start && c.Due == ref.Due && c.Estimate == ref.Estimate &&
        c.Hours == ref.Hours && c.Title == ref.Title && c.Todo == ref.Todo &&
        c.Deleted == ref.Deleted)
      return;
  } else if (c.Title.empty()) {
    c.Title = t.Title;
  }
  // Without a draft, a plan left with no dates, estimate or hours is not logged, so clearing the
  // last field by a plain edit adds no version.
  if (c.Start.empty() && c.Due.empty() && c.Estimate.empty() && c.Hours == 0 && !c.Deleted &&
      !pending)
    return;
  c.ID = timeID("u_", now);
  c.TS = now;
  c.By = std::string(who);
  t.UserPlanLog = mergeUserPlanLog(t.UserPlanLog, {c});
}

// Edits t in place, so after an error it may already hold part of the change, such as the new
// start when the hours are refused. a.user_due is only tested for presence here, not applied.
Status plannerLiveApplyPlanKeys(Task& t, std::string_view who, const OffsetTime& now,
                                const Task& before, const PlannerAgentArgs& a) {
  // A blank start is valid and clears the date.
  if (a.start) {
    std::string start = trimmed(a.start);
    if (!start.empty()) {
      if (Status st = validTaskDate(start); !st.isOk())
        return Status::invalidArgument("start: " + st.message());
    }
    t.UserStart = start;
  }
  UserPlanEntry e;
  const std::string reason = trimmed(a.reason);
  e.Reason = compactText(reason, 600);
  if (a.hours) {
    const double h = *a.hours;
    // Phrased as a negated range so that NaN is refused too.
    if (!(h >= 0 && h <= 10000)) return Status::invalidArgument("hours: 0-10000");
    e.Hours = h;
    t.Estimate = formatHours(h) + "h";
    // Fills in a due date when none was passed and the task has none or one before the start. At 8
    // hours a day, counting the start day, 20 hours need ceil(2.5) = 3 days: a start on the 2nd is
    // due on the 4th. Weekends count like other days, and max keeps 0 hours on the start day.
    if (!a.user_due && !t.UserStart.empty() && (t.UserDue.empty() || t.UserDue < t.UserStart)) {
      if (std::optional<CivilDate> d = parseCivilDate(t.UserStart)) {
        const int64_t extra = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(h / 8)) - 1);
        t.UserDue = formatCivilDate(civilFromDays(daysFromCivil(*d) + extra));
      }
    }
  }
  if (a.plan_title)
    e.Title = compactText(trimmed(a.plan_title), 300);
  else if (a.title)
    e.Title = compactText(trimmed(a.title), 300);
  if (a.todo)
    e.Todo = compactText(trimmed(a.todo), 2000);
  else if (a.description)
    e.Todo = compactText(trimmed(a.description), 2000);
  const bool deletePlan = a.delete_plan.value_or(false);
  // Comes after start and hours so that it clears whatever they have just set.
  if (deletePlan) {
    if (reason.empty())
      return Status::invalidArgument(
          "delete_plan needs a reason (the plan stays in the history with it)");
    e.Deleted = true;
    t.UserStart.clear();
    t.UserDue.clear();
    t.Estimate.clear();
  }
  bool changed = a.plan_title || a.todo || deletePlan || t.UserStart != before.UserStart ||
                 t.UserDue != before.UserDue || t.Estimate != before.Estimate;
  // Hours can differ while the estimate text does not: passing 8 when Estimate already reads "8h"
  // still counts if the last version has other hours.
  if (!changed && a.hours && !before.UserPlanLog.empty() &&
      before.UserPlanLog.back().Hours != *a.hours)
    changed = true;
  if (!changed) return Status::ok();
  // The first version needs no reason; later ones do, and the error quotes the current version.
  if (!before.UserPlanLog.empty() && reason.empty())
    return Status::invalidArgument(t.Key + ": your plan already has a version (" +
                                   userPlanLine(before.UserPlanLog) +
                                   "): a change needs a reason (task_update {task, \xE2\x80\xA6, "
                                   "reason})");
  // The draft must be in place before the call, which consumes it. The stamps below are set even
  // if the log finds the version identical and adds nothing.
  t.UPlan = std::move(e);
  taskUserPlanLog(t, who, now, before);
  t.UserPlanAt = now;
  t.UserPlanBy = std::string(who);
  return Status::ok();
}

projects::Event plannerLivePlanEvent(std::string_view agent, std::string_view who,
                                     std::string_view session, bool created, const Task& t,
                                     const UserPlanEntry& e) {
  const std::string title = e.Title.empty() ? t.Title : e.Title;
  const std::string w(who);
  std::string summary, sub;
  if (created) {
    summary = w + " created the plan '" + title + "' of " + t.Key;
    sub = "create";
  } else {
    summary = w + " changed the plan of " + t.Key + " '" + title + "'";
    sub = "plan";
  }
  // A withdrawal replaces either wording above, while sub keeps its value. The reason is then
  // added separately; for a live plan userPlanLine already includes it.
  if (e.Deleted) summary = w + " withdrew the plan '" + title + "' of " + t.Key;
  const std::string line = userPlanLine({e});
  if (line.empty() || e.Deleted) {
    if (!e.Reason.empty()) summary += ": " + compactText(e.Reason, 140);
  } else {
    summary += " " + line;
  }
  projects::Event ev;
  ev.Agent = std::string(agent);
  ev.Kind = "task";
  ev.Action = "user_plan";
  ev.ObjectID = t.ID;
  ev.Session = std::string(session);
  ev.Summary = std::move(summary);
  PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = title;
  d.Reason = compactText(e.Reason, 200);
  d.Note = compactText(e.Todo, 200);
  d.Sub = sub;
  d.Changed = {"user_plan"};
  ev.DiffJSON = plannerEventDiff(d);
  return ev;
}

}  // namespace zv::tasks
