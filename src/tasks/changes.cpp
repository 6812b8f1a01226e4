/*
 * Compares and combines copies of a task. taskFieldDiff turns both sides of a field into text and
 * emits a row where the texts differ; taskPlanFieldsDiffer filters those rows, and importStamp
 * uses that answer to decide whether the plan clock moves. mergeTaskGroups starts from the local
 * copy and replaces whole groups of fields whose remote clock is later. The clock helpers supply a
 * fallback time for tasks that lack a group's own stamp. Text rendering thus decides what counts
 * as a change, so altering a format here also alters which changes are seen.
 */
#include "tasks/changes.h"

#include "base/json.h"
#include "base/text.h"
#include "tasks/links.h"
#include "tasks/rules.h"
#include "tasks/userplan.h"

#include <nlohmann/json.hpp>

namespace zv::tasks {

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// An empty list is written as "null", not "[]", so adding a first item gives a row from "null" to
// the JSON array.
std::string checklistText(const std::vector<CheckItem>& items) {
  if (items.empty()) return "null";
  return encodeJSON(checkItemsToJson(items));
}

std::string variationNote(const std::vector<TaskVariation>& v) {
  return v.empty() ? std::string() : compactText(v.back().Note, 120);
}

// A task without a plan stamp is judged by its last update, so it can still win or lose a merge.
// statusClock does the same for status.
OffsetTime planClock(const Task& t) {
  return t.PlanAt.isZero() ? t.UpdatedAt : t.PlanAt;
}
OffsetTime statusClock(const Task& t) {
  return t.StatusAt.isZero() ? t.UpdatedAt : t.StatusAt;
}
// The stamp comes first because a cleared percent has a zero ActualAt; only ActualStamp can then
// say when the clearing happened. The fallback is ActualAt, not UpdatedAt, so unrelated edits
// don't make an old percent look newer.
OffsetTime actualClock(const Task& t) {
  return t.ActualStamp.isZero() ? t.ActualAt : t.ActualStamp;
}

}  // namespace

std::string updatesLine(const std::vector<TaskUpdate>& updates) {
  if (updates.empty()) return "";
  const TaskUpdate& u = updates.back();
  std::string out = std::to_string(u.Pct) + "% " + u.Health;
  if (!u.Note.empty()) out += ": " + compactText(u.Note, 120);
  return out;
}

// The test is on ActualAt, not on the percent, so a confirmed 0 shows as "0" and differs from the
// dash.
std::string pctOrDash(const Task& t) {
  return t.ActualAt.isZero() ? std::string("\xE2\x80\x94") : std::to_string(t.ActualPct);
}

// Rows come out in the order of the calls below. Fields such as UpdatedAt and PendingSend are not
// compared, so a change to them alone yields no row.
std::vector<TaskChange> taskFieldDiff(const Task& a, const Task& b) {
  std::vector<TaskChange> out;
  auto text = [&](const char* field, const std::string& x, const std::string& y) {
    if (x != y) out.push_back({field, x, y});
  };
  text("key", a.Key, b.Key);
  text("title", a.Title, b.Title);
  text("description", a.Description, b.Description);
  text("assignee_email", a.AssigneeEmail, b.AssigneeEmail);
  text("start_date", a.StartDate, b.StartDate);
  text("due_date", a.DueDate, b.DueDate);
  text("status", a.Status, b.Status);
  text("planned_pct", std::to_string(a.PlannedPct), std::to_string(b.PlannedPct));
  // Setting ActualAt with the percent still 0 gives a row from the dash to "0". Moving it from one
  // set time to another renders the same text on both sides, and the lambda drops it.
  if (a.ActualPct != b.ActualPct || a.ActualAt != b.ActualAt)
    text("actual_pct", pctOrDash(a), pctOrDash(b));
  text("checklist", checklistText(a.Checklist), checklistText(b.Checklist));
  text("labels", join(a.Labels, ","), join(b.Labels, ","));
  text("parent_id", a.ParentID, b.ParentID);
  text("depends_on", join(a.DependsOn, ","), join(b.DependsOn, ","));
  text("delivers", join(a.Delivers, " | "), join(b.Delivers, " | "));
  text("priority", a.Priority, b.Priority);
  text("estimate", a.Estimate, b.Estimate);
  text("user_start", a.UserStart, b.UserStart);
  text("user_due", a.UserDue, b.UserDue);
  text("links", linksLine(a.Links), linksLine(b.Links));
  // Size alone is not enough: a list that loses its oldest report as it gains a new one keeps its
  // size, so the newest ID is compared too.
  if (a.Updates.size() != b.Updates.size() ||
      (!a.Updates.empty() && a.Updates.back().ID != b.Updates.back().ID))
    text("updates", updatesLine(a.Updates), updatesLine(b.Updates));
  text("progress_agent", std::to_string(a.ProgressAgent), std::to_string(b.ProgressAgent));
  // A row needs both a different count and a different newest note, since equal texts are dropped.
  if (a.Variations.size() != b.Variations.size())
    text("variations", variationNote(a.Variations), variationNote(b.Variations));
  text("auto_created", a.AutoCreated ? "true" : "false", b.AutoCreated ? "true" : "false");
  if (a.UserPlanLog.size() != b.UserPlanLog.size())
    text("user_plan_log", userPlanLine(a.UserPlanLog), userPlanLine(b.UserPlanLog));
  text("confirmed", a.Confirmed ? "true" : "false", b.Confirmed ? "true" : "false");
  text("sent_back_reason", a.SentBackReason, b.SentBackReason);
  return out;
}

// The checklist text includes the done flags, so ticking an item counts as a plan change. Status,
// estimate, links and the user's own dates do not.
bool taskPlanFieldsDiffer(const Task& before, const Task& after) {
  static const std::vector<std::string_view> kPlan = {
      "key",        "title",       "description", "assignee_email", "start_date",
      "due_date",   "planned_pct", "checklist",   "labels",         "parent_id",
      "depends_on", "delivers",    "priority"};
  for (const TaskChange& c : taskFieldDiff(before, after))
    for (std::string_view f : kPlan)
      if (c.field == f) return true;
  return false;
}

// Clocks are read from local and r, not from the groups already merged into m, so one group's
// result does not sway the next. The two flags limit only the plan and actual groups.
Task mergeTaskGroups(bool planAllowed, bool actualAllowed, const Task& local, const Task& r) {
  Task m = local;
  if (planAllowed && planClock(r) > planClock(local)) {
    m.Key = r.Key;
    m.Title = r.Title;
    m.Description = r.Description;
    m.AssigneeEmail = r.AssigneeEmail;
    m.StartDate = r.StartDate;
    m.DueDate = r.DueDate;
    m.PlannedPct = r.PlannedPct;
    m.Labels = r.Labels;
    m.Priority = r.Priority;
    m.ParentID = r.ParentID;
    m.DependsOn = r.DependsOn;
    m.Delivers = r.Delivers;
    m.AssignedBy = r.AssignedBy;
    m.AssignedAt = r.AssignedAt;
    m.PlanAt = r.PlanAt;
    // The checklist belongs to two groups: plan owns the texts, status owns the done flags. With
    // equal counts items are paired by position and the local flags survive; with different counts
    // there is no pairing, so the whole remote list is taken.
    if (m.Checklist.size() == r.Checklist.size()) {
      for (size_t i = 0; i < m.Checklist.size(); ++i)
        m.Checklist[i].Text = r.Checklist[i].Text;
    } else {
      m.Checklist = r.Checklist;
    }
  }
  if (statusClock(r) > statusClock(local)) {
    m.Status = r.Status;
    m.StatusAt = r.StatusAt;
    m.StatusBy = r.StatusBy;
    m.TakenBy = r.TakenBy;
    // This runs after the plan step, so a list just taken whole has matching counts here. If the
    // counts still differ, the local flags stay.
    if (m.Checklist.size() == r.Checklist.size())
      for (size_t i = 0; i < m.Checklist.size(); ++i)
        m.Checklist[i].Done = r.Checklist[i].Done;
  }
  if (r.EstimateAt > local.EstimateAt) {
    m.Estimate = r.Estimate;
    m.EstimateAt = r.EstimateAt;
  }
  if (r.ProgressAt > local.ProgressAt) {
    m.ProgressAgent = r.ProgressAgent;
    m.ProgressNote = r.ProgressNote;
    m.ProgressBy = r.ProgressBy;
    m.ProgressAt = r.ProgressAt;
    m.ProgressFiles = r.ProgressFiles;
  }
  if (r.ConfirmedAt > local.ConfirmedAt) {
    m.Confirmed = r.Confirmed;
    m.ConfirmedBy = r.ConfirmedBy;
    m.ConfirmedAt = r.ConfirmedAt;
  }
  if (r.SentBackAt > local.SentBackAt) {
    m.SentBackReason = r.SentBackReason;
    m.SentBackBy = r.SentBackBy;
    m.SentBackAt = r.SentBackAt;
  }
  // A remote clearing passes even when actualAllowed is false. With local 50 stamped at 5, a
  // remote 80 stamped at 30 is then refused, while a remote 0 with zero ActualAt stamped at 30
  // resets the percent.
  const bool remoteHoldsNoActual = r.ActualPct == 0 && r.ActualAt.isZero();
  if (actualClock(r) > actualClock(local) && (actualAllowed || remoteHoldsNoActual)) {
    m.ActualPct = r.ActualPct;
    m.ActualAt = r.ActualAt;
    m.ActualBy = r.ActualBy;
    m.ActualStamp = r.ActualStamp;
  }
  if (r.UserPlanAt > local.UserPlanAt) {
    m.UserStart = r.UserStart;
    m.UserDue = r.UserDue;
    m.UserPlanAt = r.UserPlanAt;
    m.UserPlanBy = r.UserPlanBy;
  }
  // These lists are handed over from both sides with no clock test here, whichever copy won the
  // groups above.
  m.Updates = mergeTaskUpdates(local.Updates, r.Updates);
  m.Links = mergeTaskLinks(local.Links, r.Links);
  m.Variations = mergeTaskVariations(local.Variations, r.Variations);
  m.UserPlanLog = mergeUserPlanLog(local.UserPlanLog, r.UserPlanLog);
  // The flag can only go from true to false in a merge, and only when the remote copy was updated
  // later.
  if (local.AutoCreated && !r.AutoCreated && r.UpdatedAt > local.UpdatedAt) m.AutoCreated = false;
  // The earliest known start is kept, and a zero time means not started, so it must not win as the
  // smallest value.
  if (!r.StartedAt.isZero() && (m.StartedAt.isZero() || m.StartedAt > r.StartedAt))
    m.StartedAt = r.StartedAt;
  if (r.UpdatedAt > m.UpdatedAt) {
    m.UpdatedAt = r.UpdatedAt;
    m.UpdatedBy = r.UpdatedBy;
  }
  m.PendingSend = local.PendingSend;
  return m;
}

// Unusable dates are cleared before the order check, so a bad date is never swapped into the other
// field. Comparing the strings works because year-month-day text sorts by date.
void normImportDates(Task& t) {
  if (!validTaskDate(t.StartDate).isOk()) t.StartDate.clear();
  if (!validTaskDate(t.DueDate).isOk()) t.DueDate.clear();
  if (!t.StartDate.empty() && !t.DueDate.empty() && t.DueDate < t.StartDate)
    std::swap(t.StartDate, t.DueDate);
}

// Expects t to hold the imported values already and prev the copy from before the import.
void importStamp(Task& t, std::string_view actor, const OffsetTime& now, const Task& prev) {
  if (t.Status == prev.Status) {
    if (t.Checklist.size() == prev.Checklist.size()) {
      for (size_t i = 0; i < t.Checklist.size(); ++i)
        if (t.Checklist[i].Done != prev.Checklist[i].Done) {
          // One changed flag is enough to move the status clock, which is the clock that carries
          // done flags in a merge.
          t.StatusAt = now;
          t.StatusBy = std::string(actor);
          break;
        }
    }
  } else {
    taskStatusMoved(t, actor, now, prev);
  }
  // Because ticks are plan changes too, a lone tick moves both the status and the plan clock.
  if (taskPlanFieldsDiffer(prev, t)) t.PlanAt = now;
}

}  // namespace zv::tasks
