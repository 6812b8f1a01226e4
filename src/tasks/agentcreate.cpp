// The creation of a task on behalf of an agent (agentops.h): work an agent
// does outside the existing tasks becomes a task of its own, a team task
// assigned to the agent's person (published at once, so the manager sees it)
// or, off a team or under a personal parent, a personal task.

#include <mutex>

#include "base/text.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "tasks/agentops.h"
#include "tasks/eventdiff.h"
#include "tasks/rules.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"

namespace zv::tasks {

using namespace agentops;

// The checks against the store, the choice of key and id and the write share one hold of tasksMu,
// so no other holder can take the id in between. An error return before store.put stores nothing;
// the history row, the publishing and the event follow only a successful write, after the lock is
// released.
Result<AgentCreated> plannerAgentCreateTask(const PlannerStore& store, std::string_view agent,
                                            const AgentTaskHook& hook, const PlannerAgentArgs& a,
                                            std::string_view label, const OffsetTime& now) {
  const std::string title(trimSpace(a.title.value_or("")));
  if (title.empty()) return Status::error("title is required");

  std::unique_lock lk(tasksMu());
  const std::string parentRef(trimSpace(a.parent));
  std::optional<Task> parent;
  if (!parentRef.empty()) {
    parent = store.find(parentRef);
    // One message serves both a reference that finds nothing and a team task assigned to someone
    // else. Off a team, or when the parent is personal, the assignee is not compared.
    if (!parent || (store.team && parent->Source != "personal" &&
                    !equalFold(parent->AssigneeEmail, store.identity)))
      return Status::error("parent " + parentRef + ": no such task assigned to you");
    if (!ownSource(parent->Source))
      return Status::error("parent " + parentRef + " comes from " + parent->Source +
                           ": sub-tasks of imported tasks are made there");
  }
  const bool team = store.team && (!parent || parent->Source != "personal");

  // tmpl stays unchanged, because taskStatusMoved below needs an earlier state and a new task has
  // no stored one.
  const Task tmpl = agentTemplate();
  Task t = tmpl;
  t.Title = compactText(title, 300);
  if (a.description) t.Description = compactText(trimSpace(*a.description), 20000);
  if (a.start_date) t.StartDate = std::string(trimSpace(*a.start_date));
  if (a.due_date) t.DueDate = std::string(trimSpace(*a.due_date));
  if (a.priority) t.Priority = asciiLower(trimSpace(*a.priority));
  if (a.labels) t.Labels = *a.labels;
  if (a.checklist) {
    Result<std::vector<CheckItem>> items = parseAgentChecklist(*a.checklist);
    if (!items) return items.status();
    t.Checklist = std::move(*items);
  }
  t.CreatedBy = t.UpdatedBy = t.AssignedBy = store.identity;
  t.CreatedAt = t.UpdatedAt = t.StatusAt = t.AssignedAt = t.PlanAt = now;
  t.StatusBy = t.OriginAgent = std::string(label);
  // A blank status keeps the template's "open". A refused word ends the call here, before any key
  // or id is allocated.
  if (a.status && !trimSpace(*a.status).empty()) {
    Result<std::string> s = agentStatus(*a.status);
    if (!s) return s.status();
    t.Status = *s;
    taskStatusMoved(t, label, now, tmpl);
    if (t.Status == "in_progress") t.TakenBy = std::string(label);
  }
  // A percentage out of range is passed over, not refused: 140 creates the task without one, 40
  // sets it together with its time and author.
  if (a.percent && *a.percent >= 0 && *a.percent <= 100) {
    t.ProgressAgent = *a.percent;
    t.ProgressAt = now;
    t.ProgressBy = std::string(label);
  }

  Status id = allocateIdentity(store, t, team, now);
  if (!id.isOk()) return id;
  if (team) {
    t.AssigneeEmail = store.identity;
    if (std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(store.root))
      t.ProjectID = ref->teamProjectID;
    // On a team the agent's plan starts as a copy of the task's dates. applyUserPlan has to come
    // later, so that a given user_start or user_due replaces the copy.
    t.UserStart = t.StartDate;
    t.UserDue = t.DueDate;
  } else {
    t.AssigneeEmail = projects::eventAuthorIdentity();
    t.ProjectID = projects::projectIDForRoot(store.root);
  }
  // A sub-task follows its parent's project, whatever project the root gave above.
  if (parent) {
    t.ParentID = parent->ID;
    t.ProjectID = parent->ProjectID;
  }

  applyUserPlan(t, a);
  // With no start on either level the agent's plan starts today, as the calendar day in now's own
  // offset. A given start_date alone is enough to prevent this.
  if (t.UserStart.empty() && t.StartDate.empty()) t.UserStart = formatInOffset(now, "%Y-%m-%d");
  UserPlanEntry pending;
  pending.Title = t.Title;
  pending.Todo = compactText(t.Description, 600);
  t.UPlan = std::move(pending);
  if (!t.Estimate.empty()) t.EstimateAt = now;
  taskUserPlanChanged(t, label, now, Task{});
  // The hook runs under tasksMu and ahead of validTask, so anything it changes in t is still
  // validated and then stored.
  if (hook) hook(t);
  Status v = validTask(t);
  if (!v.isOk()) return v;
  Status st = store.put(t);
  lk.unlock();
  if (!st.isOk()) return st;

  createdRow(store, t, label, now);
  publish(store, t);
  const std::string session = sessionOf(store, agent);
  PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = t.Title;
  d.Sub = "create";
  std::string summary = std::string(label) + " created " + t.Key + " " + t.Title;
  if (parent) summary += " under " + parent->Key;
  summary += " (unplanned)";
  recordEvent(store, t, "created", agent, session, std::move(summary), plannerEventDiff(d));

  AgentCreated out;
  out.answer = t.Key + " created (" +
               (team ? "assigned to you, marked unplanned; the manager sees it"
                     : "in your personal plan on this computer") +
               ", status " + t.Status +
               "). Move it with task_take / task_progress / task_propose_done; edit it with "
               "task_update.";
  out.task = std::move(t);
  return out;
}

}  // namespace zv::tasks
