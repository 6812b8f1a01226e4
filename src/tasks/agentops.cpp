/*
 * Runs one task operation for an agent, from the JSON arguments to the sentence it gets back. The
 * task is found and checked under tasksMu, a new version is built in memory and stored, and only
 * then, with the lock released, come the history, the publishing and the event. Take, progress,
 * propose and subtask each return a Move that the common ending stores and reports. Create takes
 * the lock itself, while link and update receive the held lock and finish on their own. The
 * agentops helpers are shared with those separate operations.
 */
#include "tasks/agentops.h"

#include <set>

#include "base/idtext.h"
#include "base/text.h"
#include "projects/timeline.h"
#include "tasks/agentlive.h"
#include "tasks/changes.h"
#include "tasks/eventdiff.h"
#include "tasks/mytasks.h"
#include "tasks/rules.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"

namespace zv::tasks {

namespace agentops {

// An empty source counts as the planner's own; any other word marks an imported task, whose status
// and plan agents may not move.
bool ownSource(std::string_view source) {
  return source.empty() || source == "zorvane" || source == "personal";
}

// Both conditions are needed: off a team no task is a team task, whatever its source says.
bool teamTask(const PlannerStore& store, const Task& t) {
  return store.team && t.Source != "personal";
}

// Writes one row per differing field and none when the versions agree. Both versions must be whole
// tasks, since a field left out of one would be logged as a change.
void historyRows(const PlannerStore& store, const Task& before, const Task& after,
                 std::string_view actor, const OffsetTime& now) {
  for (const TaskChange& ch : taskFieldDiff(before, after)) {
    TaskHistoryEntry h;
    h.TaskID = after.ID;
    h.TS = now;
    h.Actor = std::string(actor);
    h.Field = ch.field;
    h.Old = ch.oldValue;
    h.New = ch.newValue;
    putTaskHistory(store.sdb, std::move(h));
  }
}

// A new task gets this single row with an empty old value, in place of a diff that would list each
// field it was filled with.
void createdRow(const PlannerStore& store, const Task& t, std::string_view actor,
                const OffsetTime& now) {
  TaskHistoryEntry h;
  h.TaskID = t.ID;
  h.TS = now;
  h.Actor = std::string(actor);
  h.Field = "created";
  h.New = t.Key + " " + t.Title;
  putTaskHistory(store.sdb, std::move(h));
}

// Personal tasks and projects off a team are passed over here, so callers can call it after every
// write without testing first.
void publish(const PlannerStore& store, const Task& t) {
  if (teamTask(store, t)) publishTask(store.root, t);
}

// Gives "" for a blank agent name or one that matches no session; events are then recorded without
// a session.
std::string sessionOf(const PlannerStore& store, std::string_view agent) {
  std::optional<LiveSession> s = plannerLiveSessionFor(store.root, store.sdb, agent);
  return s ? s->id : std::string();
}

void recordEvent(const PlannerStore& store, const Task& t, std::string action,
                 std::string_view agent, std::string_view session, std::string summary,
                 std::string diff) {
  projects::Event ev;
  ev.Kind = "task";
  ev.Action = std::move(action);
  ev.Agent = std::string(agent);
  ev.ObjectID = t.ID;
  ev.Summary = std::move(summary);
  ev.DiffJSON = std::move(diff);
  ev.Session = std::string(session);
  store.event(std::move(ev), t);
}

// Sets Source, Key and ID together. Call it with tasksMu held and keep the lock until the task is
// stored: the test for a free id only holds as long as no one else can write.
Status allocateIdentity(const PlannerStore& store, Task& t, bool team, const OffsetTime& now) {
  const std::string prefix = team ? "tk_" : "pt_";
  if (team) {
    t.Source = "zorvane";
    t.Key = nextTaskKey(store.sdb);
  } else {
    t.Source = "personal";
    t.Key = nextMyTaskKey(store.sdb);
  }
  // A stored task is never replaced: any task (team or personal) holding the
  // id makes the next one tried.
  auto taken = [&](const std::string& id) {
    return getTask(store.sdb, id).has_value() || getMyTask(store.sdb, id).has_value();
  };
  const int64_t ns = unixNano(now.time);
  t.ID = prefix + formatBase36(ns);
  // Each candidate is tested before the next is made. If the id for ns is taken, ns + 1 is tried,
  // and so on up to ns + 999, so the call gives up after 1000 taken ids.
  for (int i = 1; taken(t.ID); ++i) {
    if (i > 999) return Status::error("could not allocate a task id \xE2\x80\x94 retry");
    t.ID = prefix + formatBase36(ns + i);
  }
  return Status::ok();
}

// The origin "agent" has a lasting effect: plannerAgentUpdate lets agents edit the manager-level
// fields of such a task even on a team.
Task agentTemplate() {
  Task t;
  t.Status = "open";
  t.Origin = "agent";
  return t;
}

}  // namespace agentops

using namespace agentops;

namespace {

std::string pctText(int64_t p) {
  return std::to_string(p) + "%";
}

// The new files of a progress report appended to the task's own, each once
// (its first occurrence), the last 40 kept.
std::vector<std::string> mergedFiles(const std::vector<std::string>& had,
                                     const std::vector<std::string>& added) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::vector<std::string>* list : {&had, &added})
    for (const std::string& f : *list)
      if (!f.empty() && seen.insert(f).second) out.push_back(f);
  // The oldest entries go first: 38 known files and 5 new ones make 43, and the first 3 are
  // dropped. A file reported again keeps its old place and can fall out although it was just
  // touched.
  if (out.size() > 40) out.erase(out.begin(), out.end() - 40);
  return out;
}

std::string joinedWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The part of a move that differs by word: the new version, the event and
// the answer.
struct Move {
  Task next;
  std::string action, summary, answer;
  PlannerEventDiff diff;
  bool created = false;  // subtask: next is a new record
};

Result<Move> takeMove(const PlannerAgentArgs& a, const Task& found, Task next,
                      std::string_view label, const OffsetTime& now) {
  Move m;
  next.Status = "in_progress";
  // Replaces any name the caller took from the live planner: whoever takes the task is its taker.
  next.TakenBy = std::string(label);
  taskStatusMoved(next, label, now, found);
  // Set outright, so that taking a task already in progress also renews the time and the author of
  // its status.
  next.StatusAt = now;
  next.StatusBy = std::string(label);
  // Has to run before the test of the plan dates below, or a take that brings its own user_start
  // would still be told to set a plan.
  applyUserPlan(next, a);
  m.action = "taken";
  m.summary = std::string(label) + " took " + found.Key + " " + found.Title;
  m.diff.Sub = "activate";
  m.answer = found.Key +
             " is in progress. Report every step with task_progress (percent), propose it done "
             "with task_propose_done.";
  // One of the two dates is enough to leave out the reminder.
  if (next.UserStart.empty() && next.UserDue.empty()) {
    m.answer +=
        " Your plan is not set: set it now with task_update {task, user_start, user_due, "
        "estimate}";
    if (!next.StartDate.empty() || !next.DueDate.empty())
      m.answer +=
          " (the manager's: " + next.StartDate + ".." + next.DueDate + ", they stay the manager's)";
    m.answer += ".";
  }
  m.next = std::move(next);
  return m;
}

Result<Move> progressMove(const PlannerStore& store, const PlannerAgentArgs& a, const Task& found,
                          Task next, std::string_view label, const OffsetTime& now) {
  if (!a.percent || *a.percent < 0 || *a.percent > 100)
    return Status::error("percent is required, 0-100");
  const int64_t pct = *a.percent;
  // The files to record are those since the last report, or since the last status change if there
  // was none. The time comes from found, because next.ProgressAt is overwritten below.
  const OffsetTime windowStart = found.ProgressAt.isZero() ? found.StatusAt : found.ProgressAt;
  Result<std::string> health = normTaskHealth(a.health, a.note);
  if (!health) return health.status();
  std::vector<std::string> files =
      plannerFilesSince(store.sdb, store.identity, windowStart.time, 20);
  next.ProgressAgent = pct;
  next.ProgressNote = compactText(a.note, 2000);
  next.ProgressBy = std::string(label);
  next.ProgressAt = now;
  next.ProgressFiles = mergedFiles(next.ProgressFiles, files);
  // A first report also takes up an open or sent-back task. One proposed as done keeps that
  // status, and an imported task gets the percentage only, since its status is moved at its
  // source.
  if (ownSource(found.Source) && (found.Status == "open" || found.Status == "sent_back")) {
    next.Status = "in_progress";
    taskStatusMoved(next, label, now, found);
  }
  // Work starts with the first report above zero: a report of 0 leaves the start time unset, a
  // following 10 sets it.
  if (next.StartedAt.isZero() && pct > 0) next.StartedAt = now;
  taskAddUpdate(next, label, pct, *health, a.note, now);

  Move m;
  m.action = "progress";
  m.summary = std::string(label) + " moved " + found.Key + " to " + pctText(pct);
  if (*health != "ok") m.summary += " [" + *health + ": " + compactText(a.note, 120) + "]";
  if (!files.empty()) m.summary += " (" + joinedWith(files, ", ") + ")";
  m.diff.Pct = pct;
  // The event lists this report's files only; the merged list stays on the task.
  m.diff.Files = files;
  m.diff.Note = compactText(a.note, 200);
  m.diff.Health = *health;
  m.diff.Sub = "progress";
  m.answer = found.Key + " at " + pctText(pct) + " (" + std::to_string(files.size()) +
             " file(s) recorded).";
  if (*health == "replan")
    m.answer +=
        " Change of plan recorded: update YOUR plan now with task_update {task, user_start, "
        "user_due, estimate}.";
  m.next = std::move(next);
  return m;
}

Result<Move> proposeMove(const PlannerAgentArgs& a, const Task& found, Task next,
                         std::string_view label, const OffsetTime& now) {
  next.Status = "proposed_done";
  taskStatusMoved(next, label, now, found);
  next.StatusAt = now;
  next.StatusBy = std::string(label);
  // A missing or out-of-range percentage becomes 100 here instead of an error: none gives 100, 140
  // gives 100, 90 stays 90.
  const int64_t pct = a.percent && *a.percent >= 0 && *a.percent <= 100 ? *a.percent : 100;
  next.ProgressAgent = pct;
  next.ProgressAt = now;
  next.ProgressBy = std::string(label);
  // A blank note keeps the last progress note, whereas progressMove overwrites it each time.
  if (!trimSpace(a.note).empty()) next.ProgressNote = compactText(a.note, 2000);
  taskAddUpdate(next, label, pct, "ok", a.note, now);
  Move m;
  m.action = "proposed";
  m.summary = std::string(label) + " proposes " + found.Key + " " + found.Title + " as done";
  m.diff.Sub = "progress";
  m.answer =
      found.Key + " proposed as done: waiting for the person to confirm it (or send it back).";
  m.next = std::move(next);
  return m;
}

// Builds a new record and leaves the parent unchanged. It relies on the caller's hold of tasksMu
// for the id, and it validates the task itself because the caller skips that step for created
// records. Assignee and project come from the parent, and a personal parent makes a personal
// sub-task.
Result<Move> subtaskMove(const PlannerStore& store, const PlannerAgentArgs& a, const Task& parent,
                         std::string_view label, const OffsetTime& now) {
  const std::string title(trimSpace(a.title.value_or("")));
  if (title.empty()) return Status::error("title is required");
  Task s = agentTemplate();
  s.Title = compactText(title, 300);
  s.Description = compactText(a.note, 20000);
  s.ParentID = parent.ID;
  s.AssigneeEmail = parent.AssigneeEmail;
  s.CreatedBy = s.UpdatedBy = s.AssignedBy = store.identity;
  s.CreatedAt = s.UpdatedAt = s.StatusAt = s.AssignedAt = s.PlanAt = now;
  s.StatusBy = s.OriginAgent = std::string(label);
  Status id = allocateIdentity(store, s, store.team && parent.Source != "personal", now);
  if (!id.isOk()) return id;
  s.ProjectID = parent.ProjectID;
  Status v = validTask(s);
  if (!v.isOk()) return v;
  Move m;
  // This flag makes the caller write a creation row instead of a field diff and keep the key and
  // title set in diff below, which are the new task's and not the parent's.
  m.created = true;
  m.action = "created";
  m.summary =
      std::string(label) + " added sub-task " + s.Key + " " + s.Title + " under " + parent.Key;
  m.diff.Task = s.Key;
  m.diff.Title = s.Title;
  m.diff.Keys = {parent.Key};
  m.diff.Sub = "create";
  m.answer = "Sub-task " + s.Key + " added under " + parent.Key + ".";
  m.next = std::move(s);
  return m;
}

}  // namespace

// Arguments, project and task reference are checked before the lock is taken, and the rights to
// the task under it, on the version that is then changed. An error before store.put leaves the
// task as it was.
Result<std::string> plannerAgentOpAt(std::string_view op, const std::string& args,
                                     const SessionsDBPtr& sdb, const std::string& root,
                                     const OffsetTime& now) {
  PlannerAgentArgs a;
  if (!args.empty()) {
    Result<PlannerAgentArgs> d = decodePlannerAgentArgs(args);
    if (!d) return Status::error("bad arguments: " + d.message());
    a = std::move(*d);
  }
  if (!sdb || root.empty()) return Status::error("not a registered project (pass root)");
  if (op != "create" && trimSpace(a.task).empty())
    return Status::error("task is required (the key, e.g. T-12)");
  const PlannerStore store = plannerStoreFor(root, sdb);
  // A blank agent name stays blank for the session lookup and the events; only the label written
  // into texts and author fields falls back to "agent".
  const std::string agent(trimSpace(a.agent));
  const std::string label = agent.empty() ? "agent" : agent;

  // This branch must stay above the lock below, because plannerAgentCreateTask takes tasksMu
  // itself.
  if (op == "create") {
    Result<AgentCreated> c = plannerAgentCreateTask(store, agent, {}, a, label, now);
    if (!c) return c.status();
    // Only a task created as in progress is bound to the agent's session, in the same way as a
    // take.
    if (c->task.Status == "in_progress") plannerLiveOnAgentMove(store, agent, c->task, "take", now);
    return c->answer;
  }

  std::unique_lock lk(tasksMu());
  std::optional<Task> hit = store.find(a.task);
  if (!hit) return Status::error("no task " + a.task + " in this project's plan");
  const Task found = std::move(*hit);
  // Personal tasks and projects off a team are not checked for their assignee.
  if (store.team && found.Source != "personal" && !equalFold(found.AssigneeEmail, store.identity))
    return Status::error(found.Key + " is assigned to " + found.AssigneeEmail + ", not to you");
  // For an imported task progress is the one operation let through; links and sub-tasks are
  // refused as well.
  if (!ownSource(found.Source) && op != "progress")
    return Status::error(found.Key + " comes from " + found.Source +
                         ": read-only for agents (its status and plan are moved there); "
                         "task_progress still records your %");
  // A done task still accepts sub-tasks and links, as neither changes its status.
  if (found.Status == "done" && op != "subtask" && op != "link")
    return Status::error(found.Key + " is already done (confirmed by " + found.ConfirmedBy +
                         "): only the person reopens it");
  // Both calls receive the held lock and release it themselves, so nothing after them may count on
  // it.
  if (op == "link") return plannerAgentLink(store, agent, a, found, label, now, lk);
  if (op == "update") return plannerAgentUpdate(store, agent, a, found, label, now, lk);

  Task next = found;
  next.UpdatedAt = now;
  next.UpdatedBy = store.identity;
  if (std::string taker = plannerLiveTakerRename(store, agent, next); !taker.empty())
    next.TakenBy = std::move(taker);
  // Starting from an error means an operation word matching no branch returns it below, before
  // anything is stored.
  Result<Move> mv = Status::error("unknown planner move " + std::string(op));
  if (op == "take")
    mv = takeMove(a, found, std::move(next), label, now);
  else if (op == "progress")
    mv = progressMove(store, a, found, std::move(next), label, now);
  else if (op == "propose")
    mv = proposeMove(a, found, std::move(next), label, now);
  else if (op == "subtask")
    mv = subtaskMove(store, a, found, label, now);
  if (!mv) return mv.status();
  Move& m = *mv;
  // subtaskMove has already validated its record, and a new record has no earlier version to
  // compare plans with.
  if (!m.created) {
    taskUserPlanChanged(m.next, label, now, found);
    if (m.next.Estimate != found.Estimate) m.next.EstimateAt = now;
    Status v = validTask(m.next);
    if (!v.isOk()) return v;
  }
  Status st = store.put(m.next);
  // The steps below read only found and m.next, so the lock can go as soon as the write is done,
  // even when it failed.
  lk.unlock();
  if (!st.isOk()) return st;

  if (m.created)
    createdRow(store, m.next, label, now);
  else
    historyRows(store, found, m.next, label, now);
  publish(store, m.next);
  const std::string session = sessionOf(store, agent);
  if (!m.created) {
    // found and m.next are the same task here, so the event carries the key and title the agent
    // addressed.
    m.diff.Task = found.Key;
    m.diff.Title = found.Title;
  }
  recordEvent(store, m.next, m.action, agent, session, m.summary, plannerEventDiff(m.diff));
  // plannerLiveOnAgentMove must be called without tasksMu, which is why the binding waits until
  // after the unlock.
  if (op == "take") plannerLiveOnAgentMove(store, agent, m.next, "take", now);
  return m.answer;
}

// Turns the clock time into one with the local offset, which every stamp of the operation then
// shares.
Result<std::string> plannerAgentOp(std::string_view op, const std::string& args,
                                   const SessionsDBPtr& sdb, const std::string& root, SysTime now) {
  return plannerAgentOpAt(op, args, sdb, root, localOffsetTime(now));
}

}  // namespace zv::tasks
