/*
 * Computes what is shown of a task but not stored in it, and looks tasks up for people and agents.
 * The view is built from a copy of the task and then turned into JSON by adding keys to the task's
 * own. The lookups read the full task list on each call and filter it in memory, keeping its order
 * or that of the texts asked for.
 */
#include "tasks/views.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "base/civildate.h"
#include "base/text.h"

namespace zv::tasks {

TaskView taskView(const Task& t, SysTime now) {
  TaskView v;
  v.task = t;
  // The order of the cases matters: "done" gives 100 even with unticked items, and a checklist
  // outranks the planned percentage.
  if (t.Status == "done") {
    v.proposedPct = 100;
  } else if (!t.Checklist.empty()) {
    int64_t ticked = 0;
    for (const CheckItem& c : t.Checklist)
      ticked += c.Done ? 1 : 0;
    // Integer division rounds down, so 1 of 3 gives 33 and 100 needs every item ticked. The branch
    // above keeps the divisor from being zero.
    v.proposedPct = ticked * 100 / static_cast<int64_t>(t.Checklist.size());
  } else {
    v.proposedPct = t.PlannedPct;
  }
  v.pctConfirmed = !t.ActualAt.isZero();
  v.structureReadonly = !t.Source.empty() && t.Source != "zorvane" && t.Source != "personal";
  if (!t.DueDate.empty() && t.Status != "done") {
    // A due date that does not parse leaves the task not overdue.
    if (std::optional<CivilDate> d = parseCivilDate(t.DueDate))
      v.overdue = now > localMidnight(*d) + std::chrono::hours(24);
  }
  v.offPlan = t.Origin == "agent" && t.Source != "personal";
  if (!t.Updates.empty()) v.health = t.Updates.back().Health;
  return v;
}

TaskView taskView(const Task& t) {
  return taskView(t, nowTime());
}

Json taskViewToJson(const TaskView& v) {
  Json j = taskToJson(v.task);
  j["proposed_pct"] = v.proposedPct;
  j["pct_confirmed"] = v.pctConfirmed;
  j["structure_readonly"] = v.structureReadonly;
  // These three keys appear only when they say something; a reader has to take a missing key as
  // false or empty.
  if (v.overdue) j["overdue"] = true;
  if (v.offPlan) j["off_plan"] = true;
  if (!v.health.empty()) j["health"] = v.health;
  return j;
}

std::vector<Task> openTasksFor(const SessionsDBPtr& db, std::string_view email) {
  std::vector<Task> out;
  const std::string me = toLower(trimSpace(email));
  // Without this return a blank e-mail would equal the empty assignee of unassigned tasks.
  if (me.empty()) return out;
  for (Task& t : listTasks(db))
    if (t.Status != "done" && equalFold(t.AssigneeEmail, me)) out.push_back(std::move(t));
  return out;
}

std::string plannerTaskLine(const Task& t) {
  std::string head = "  " + t.Key + " [" + t.Status + "] " + compactText(t.Title, 90);
  std::vector<std::string> parts;
  if (!t.ParentID.empty()) parts.push_back("sub-task");
  if (!t.Priority.empty() && t.Priority != "normal") parts.push_back(t.Priority);
  if (!t.DueDate.empty()) parts.push_back("due " + t.DueDate);
  if (!t.Estimate.empty()) parts.push_back("est " + t.Estimate);
  // One end is enough to show the plan; the missing one stays blank, as in "..2024-05-30".
  if (!t.UserStart.empty() || !t.UserDue.empty())
    parts.push_back("your plan " + t.UserStart + ".." + t.UserDue);
  else if (t.Origin != "agent" && t.Source != "personal")
    parts.push_back("your plan: not set");
  if (t.Origin == "agent") parts.push_back("unplanned");
  // Added without a condition, so the dash below always has something after it.
  parts.push_back(std::to_string(t.ProgressAgent) + "%");
  if (t.Status == "sent_back" && !t.SentBackReason.empty())
    parts.push_back("sent back: " + compactText(t.SentBackReason, 80));
  std::string out = head + " \xE2\x80\x94 ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

ResolvedTaskKeys resolveTaskKeys(const SessionsDBPtr& db, const std::vector<std::string>& texts) {
  ResolvedTaskKeys out;
  const std::vector<Task> all = listTasks(db);
  std::set<std::string> seen;
  for (const std::string& raw : texts) {
    const std::string text(trimSpace(raw));
    // Texts are compared in lower case, so "t-3" after "T-3" is skipped and an unknown text keeps
    // its first spelling.
    if (text.empty() || !seen.insert(toLower(text)).second) continue;
    const Task* hit = nullptr;
    for (const Task& t : all)
      if (equalFold(t.Key, text) || t.ID == text) {
        hit = &t;
        break;
      }
    if (hit != nullptr)
      out.found.push_back(*hit);
    else
      out.unknown.push_back(text);
  }
  return out;
}

}  // namespace zv::tasks
