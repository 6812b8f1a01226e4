// An agent's edit of a task (task_update) and its code links (task_link),
// both entered under the caller's hold of tasksMu (agentops.h).
//
// A task has three levels: the manager's plan (title, description, dates,
// priority, checklist, labels, status), the agent's own plan under it
// (user_start, user_due, estimate and the dated versions of that plan), and
// what happened (percentage, messages, variations, updates, code links). An
// agent changes the manager's level only on a task it may edit fully: one an
// agent made, any task off a team, any personal task.

#include <algorithm>
#include <mutex>

#include "base/idtext.h"
#include "base/text.h"
#include "tasks/agentlive.h"
#include "tasks/agentops.h"
#include "tasks/changes.h"
#include "tasks/eventdiff.h"
#include "tasks/links.h"
#include "tasks/rules.h"
#include "tasks/taskroutes.h"
#include "tasks/userplan.h"

namespace zv::tasks {

using namespace agentops;

namespace {

// Releases the caller's lock once, on every way out.
class LockRelease {
 public:
  explicit LockRelease(std::unique_lock<OwnedMutex>& lk) : lk_(lk) {}
  ~LockRelease() { release(); }
  // The ownership test lets an early release() be followed by the destructor's. Unlocking a
  // unique_lock that owns nothing throws, and a throw out of a destructor ends the program.
  void release() {
    if (lk_.owns_lock()) lk_.unlock();
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  std::unique_lock<OwnedMutex>& lk_;
};

// The separator goes in only once out holds text, so {"a", "b"} with ", " gives "a, b", while an
// empty first item leaves no leading separator.
std::string joinedWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The manager-level keys the call names, in the order a refusal lists them.
std::vector<std::string> managerKeys(const PlannerAgentArgs& a) {
  // Presence is tested, not content: a title given as "" clears the field and so counts as named,
  // which makes it subject to the same refusal as a new title.
  std::vector<std::string> out;
  if (a.title) out.push_back("title");
  if (a.description) out.push_back("description");
  if (a.start_date) out.push_back("start_date");
  if (a.due_date) out.push_back("due_date");
  if (a.priority) out.push_back("priority");
  if (a.checklist) out.push_back("checklist");
  if (a.labels) out.push_back("labels");
  if (a.status) out.push_back("status");
  return out;
}

// Names that are not in the list are ignored, so callers may pass every field an event could cover
// without checking which of them changed.
void dropNames(std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  std::erase_if(list, [&](const std::string& s) {
    return std::find(names.begin(), names.end(), s) != names.end();
  });
}

constexpr const char* kMoveHint =
    ". With task_update you can set YOUR plan on it (user_start, user_due, estimate); move it "
    "with task_take, task_progress, task_subtask_add, task_propose_done";

// The manager-level keys applied to a fully editable task.
Status applyManagerLevel(const PlannerStore& store, const PlannerAgentArgs& a, const Task& found,
                         Task& next) {
  // On a team task a new manager's date is copied into the agent's plan unless the same call gives
  // that plan date itself. With due_date alone both DueDate and UserDue move; with due_date and
  // user_due each keeps its own value.
  const bool team = teamTask(store, found);
  if (a.title) next.Title = compactText(trimSpace(*a.title), 300);
  if (a.description) next.Description = compactText(trimSpace(*a.description), 20000);
  if (a.start_date) {
    next.StartDate = std::string(trimSpace(*a.start_date));
    if (team && !a.user_start) next.UserStart = next.StartDate;
  }
  if (a.due_date) {
    next.DueDate = std::string(trimSpace(*a.due_date));
    if (team && !a.user_due) next.UserDue = next.DueDate;
  }
  if (a.priority) next.Priority = asciiLower(trimSpace(*a.priority));
  if (a.labels) next.Labels = *a.labels;
  if (a.checklist) {
    // An error here or at the status leaves next half changed. That does no harm because the
    // caller drops next and returns the error without storing it.
    Result<std::vector<CheckItem>> items = parseAgentChecklist(*a.checklist);
    if (!items) return items.status();
    next.Checklist = std::move(*items);
  }
  if (a.status) {
    Result<std::string> s = agentStatus(*a.status);
    if (!s) return s.status();
    next.Status = *s;
  }
  return Status::ok();
}

}  // namespace

// The caller passes in its lock on tasksMu, held since found was read, and gets it back released
// on every return. All edits go to a copy of found, and store.put is the only write to the task,
// so a refusal at any earlier step keeps the stored version whole. What follows the write runs
// without the lock and works from found and next alone.
Result<std::string> plannerAgentUpdate(const PlannerStore& store, std::string_view agent,
                                       const PlannerAgentArgs& a, const Task& found,
                                       std::string_view label, const OffsetTime& now,
                                       std::unique_lock<OwnedMutex>& lk) {
  LockRelease hold(lk);
  const bool full = found.Origin == "agent" || !store.team || found.Source == "personal";
  const std::vector<std::string> named = managerKeys(a);
  if (!full && !named.empty()) {
    const std::string list = joinedWith(named, ", ");
    // The refusal names whose plan it is. If creator and assignee are the same person the plan is
    // that person's own; otherwise it is put down to the assigner, or to the creator where no
    // assigner is recorded.
    if (equalFold(found.CreatedBy, found.AssigneeEmail))
      return Status::error(found.Key + " was created in the app by " + found.CreatedBy +
                           ": its plan (" + list + ") is theirs" + kMoveHint);
    const std::string& by = found.AssignedBy.empty() ? found.CreatedBy : found.AssignedBy;
    return Status::error(found.Key + " is part of the manager's plan (assigned by " + by +
                         "): its " + list + " stay the manager's" + kMoveHint);
  }
  Task next = found;
  // When full is false, no manager-level key was named, since the check above would have returned;
  // skipping this step therefore loses nothing the call asked for.
  if (full) {
    Status st = applyManagerLevel(store, a, found, next);
    if (!st.isOk()) return st;
  }
  applyUserPlan(next, a);
  if (Status st = plannerLiveApplyPlanKeys(next, label, now, found, a); !st.isOk()) return st;

  const std::string message = compactText(trimSpace(a.message), 2000);
  if (a.pct && (*a.pct < 0 || *a.pct > 100)) return Status::error("pct: 0-100");
  // Either a message or a pct makes a progress report. has_value matters: a pct of 0 is a report
  // too.
  const bool reported = !message.empty() || a.pct.has_value();
  if (reported) {
    // A message without pct leaves the percentage alone, and the update entry below then repeats
    // the current one. A task at 30 with only a message gets an entry at 30.
    if (a.pct) next.ProgressAgent = *a.pct;
    next.ProgressAt = now;
    next.ProgressBy = std::string(label);
    if (!message.empty()) next.ProgressNote = message;
    // The first report sets the start time, even one at 0 percent; later reports leave it.
    if (next.StartedAt.isZero()) next.StartedAt = now;
    taskAddUpdate(next, label, next.ProgressAgent, "ok", message, now);
  }
  const std::string variation = compactText(trimSpace(a.variation), 600);
  std::optional<TaskVariation> varied;
  if (!variation.empty()) {
    // This function reads percent only beside a variation; the plain report above uses pct.
    if (a.percent && (*a.percent < 0 || *a.percent > 100)) return Status::error("percent: 0-100");
    // The comparison is with next, which may already carry this call's pct. From 20, pct 40 and
    // percent 40 give one update entry; pct 40 and percent 55 give two, and the task ends at 55.
    if (a.percent && *a.percent != next.ProgressAgent) {
      next.ProgressAgent = *a.percent;
      next.ProgressAt = now;
      next.ProgressBy = std::string(label);
      taskAddUpdate(next, label, *a.percent, "ok", "variation: " + variation, now);
    }
    TaskVariation v;
    v.ID = "v_" + formatBase36(unixNano(now.time));
    v.TS = now;
    v.By = std::string(label);
    v.Note = variation;
    // Read after the percentage was applied, so the variation records the state it leads to, or
    // the current value when no percent came with it.
    v.Pct = next.ProgressAgent;
    next.Variations = mergeTaskVariations(next.Variations, {v});
    varied = std::move(v);
  }
  // Links are all or nothing: one specification that cannot be parsed ends the call before the
  // write, and those already set on next are lost with it.
  if (a.links) {
    for (const std::string& spec : *a.links) {
      Result<NormLink> l = parseLinkSpec(spec);
      if (!l) return l.status();
      taskSetLink(next, false, l->kind, l->value, "", now, label, "");
    }
  }
  if (Status v = validTask(next); !v.isOk()) return v;
  // The diff is taken before the stamps below are set, and an empty one ends the call without a
  // write, a history row or an event.
  const std::vector<TaskChange> rows = taskFieldDiff(found, next);
  if (rows.empty()) return found.Key + ": nothing changed.";

  next.UpdatedAt = now;
  next.UpdatedBy = store.identity;
  taskStatusMoved(next, label, now, found);
  // Only a step into in_progress makes the caller the taker. Otherwise the live planner may supply
  // a name, and an empty answer keeps the taker copied from found.
  if (next.Status == "in_progress" && found.Status != "in_progress")
    next.TakenBy = std::string(label);
  else if (std::string taker = plannerLiveTakerRename(store, agent, next); !taker.empty())
    next.TakenBy = std::move(taker);
  // PlanAt and EstimateAt each move only when their own fields differ, so a progress report alone
  // does not make the plan look newer.
  if (taskPlanFieldsDiffer(found, next)) next.PlanAt = now;
  if (next.Estimate != found.Estimate) next.EstimateAt = now;
  taskUserPlanChanged(next, label, now, found);
  Status stored = store.put(next);
  // The lock covers the write and nothing after it. The session lookup below goes through
  // callbacks of the live planner, whose mutex must not be taken while tasksMu is held.
  hold.release();
  if (!stored.isOk()) return stored;

  // This compares found with the stored version afresh, whereas rows dates from before the status,
  // taker and time steps. The history can therefore hold fields that the answer does not list.
  historyRows(store, found, next, label, now);
  std::vector<std::string> changed;
  for (const TaskChange& r : rows)
    changed.push_back(r.field);
  std::sort(changed.begin(), changed.end());
  publish(store, next);
  // all_of is true for an empty list, but rows was found non-empty above. {"user_due"} counts as a
  // change of plan only; {"priority", "user_due"} is a general update.
  const bool planOnly = std::all_of(changed.begin(), changed.end(), [](const std::string& f) {
    return f == "user_start" || f == "user_due" || f == "estimate";
  });
  const std::string action = planOnly ? "user_plan" : "updated";
  const std::string sub = planOnly ? "plan" : "update";
  const std::string verb = planOnly ? "changed the plan of" : "updated";
  const std::string session = sessionOf(store, agent);

  std::vector<std::string> remaining = changed;
  if (reported) {
    dropNames(remaining, {"progress_agent", "updates"});
    PlannerEventDiff d;
    d.Task = next.Key;
    d.Title = next.Title;
    d.Pct = next.ProgressAgent;
    d.Note = compactText(message, 200);
    d.Sub = "progress";
    std::string summary = std::string(label) + " moved " + next.Key + " to " +
                          std::to_string(next.ProgressAgent) + "%";
    if (!message.empty()) summary += ": " + compactText(message, 160);
    recordEvent(store, next, "progress", agent, session, std::move(summary), plannerEventDiff(d));
  }
  // A longer log means this call added a version of the agent's plan, and the last entry is that
  // version. Whether the log was empty before is passed on for the event.
  if (next.UserPlanLog.size() > found.UserPlanLog.size()) {
    dropNames(remaining, {"user_start", "user_due", "estimate", "user_plan_log"});
    store.event(plannerLivePlanEvent(agent, label, session, found.UserPlanLog.empty(), next,
                                     next.UserPlanLog.back()),
                next);
  }
  if (varied) {
    remaining = changed;
    dropNames(remaining, {"variations", "progress_agent", "updates"});
    PlannerEventDiff d;
    d.Task = next.Key;
    d.Title = next.Title;
    d.Note = varied->Note;
    d.Pct = varied->Pct;
    d.Sub = "variation";
    recordEvent(store, next, "variation", agent, session,
                std::string(label) + " variation on " + next.Key + " " + next.Title + ": " +
                    varied->Note + " (" + std::to_string(varied->Pct) + "%)",
                plannerEventDiff(d));
  }
  // If the events above covered every changed field, no general event is written.
  if (!remaining.empty()) {
    PlannerEventDiff d;
    d.Task = next.Key;
    d.Title = next.Title;
    d.Changed = remaining;
    d.Sub = sub;
    recordEvent(store, next, action, agent, session,
                std::string(label) + " " + verb + " " + next.Key + " " + next.Title + ": " +
                    joinedWith(remaining, ", "),
                plannerEventDiff(d));
  }
  if (varied)
    return next.Key + ": variation recorded (" + std::to_string(varied->Pct) +
           "%), shown with a flag on the task; the manager's plan is unchanged.";
  return next.Key + " updated: " + joinedWith(changed, ", ") + ".";
}

// It follows the same lock contract as plannerAgentUpdate: tasksMu is held on entry and released
// on every return. plannerLinkApply works out the new version from found, and nothing is written
// when it reports no change.
Result<std::string> plannerAgentLink(const PlannerStore& store, std::string_view agent,
                                     const PlannerAgentArgs& a, const Task& found,
                                     std::string_view label, const OffsetTime& now,
                                     std::unique_lock<OwnedMutex>& lk) {
  LockRelease hold(lk);
  const std::string title(trimSpace(a.title.value_or("")));
  Result<LinkApplied> applied =
      plannerLinkApply(a.kind, a.value, title, label, a.remove, found, now);
  if (!applied) return applied.status();
  if (!applied->changed) return found.Key + ": already so, nothing changed.";
  Task next = std::move(applied->task);
  next.UpdatedBy = store.identity;
  Status stored = store.put(next);
  hold.release();
  if (!stored.isOk()) return stored;

  // One history row holds the whole set of links before and after, each as a single line, rather
  // than a row per link.
  TaskHistoryEntry h;
  h.TaskID = next.ID;
  h.TS = now;
  h.Actor = std::string(label);
  h.Field = "links";
  h.Old = linksLine(found.Links);
  h.New = linksLine(next.Links);
  putTaskHistory(store.sdb, std::move(h));
  publish(store, next);
  // The event and the answer show the normalised kind and value. If normalising fails, the pair as
  // given stands in, since the link is already stored and the call can no longer be refused.
  Result<NormLink> norm = normTaskLink(a.kind, a.value);
  const NormLink l = norm ? *norm : NormLink{a.kind, a.value};
  store.event(linkEvent(agent, label, l.kind, l.value, a.remove, next), next);
  if (a.remove) return next.Key + ": " + l.kind + " " + l.value + " unlinked.";
  return next.Key + ": " + l.kind + " " + l.value +
         " linked (shown in the task's Code section and on its REAL lane).";
}

}  // namespace zv::tasks
