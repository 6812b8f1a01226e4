/*
 * Turns requests on a project's tasks into reads and changes of stored tasks, and links agent
 * commits to tasks. Handlers build a context (store, caller, role) whose builder writes the
 * refusal itself, so a handler that gets none just returns. A change is read, checked and stored
 * under tasksMu; the history row, the publication and the event follow after the lock is released,
 * from copies made while it was held. When create, update, confirm or link ends with PendingSend
 * set, the event stays local and publishTask is skipped. taskNow is read once per change, so the
 * task, its history rows and its stamps carry the same instant.
 */
#include "tasks/taskroutes.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <utility>

#include "base/http_iface.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "knowledge/briefseams.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/changes.h"
#include "tasks/deps.h"
#include "tasks/eventdiff.h"
#include "tasks/links.h"
#include "tasks/mytaskroutes.h"
#include "tasks/mytasks.h"
#include "tasks/routeparts.h"
#include "tasks/rules.h"
#include "tasks/teamtasks.h"
#include "tasks/testing/clock.h"
#include "tasks/userplan.h"
#include "tasks/views.h"
#include "tasks/workflow.h"
#include "vcs/gitagent.h"
#include "web/projectrouter.h"

namespace zv::tasks {

using namespace routes;

namespace {

// The replaceable clock behind taskNow. An empty fn means that no override is set and the real
// time counts.
struct TaskClock {
  std::mutex mu;
  std::function<OffsetTime()> fn;  // guarded by mu
};

// setTaskClock and taskNow both reach the clock through here, so they lock the same mutex and see
// the same function.
TaskClock& taskClock() {
  return projects::services().state<TaskClock>();
}

}  // namespace

// ---- Clock and context -------------------------------------------------------

void setTaskClock(std::function<OffsetTime()> fn) {
  // Passing an empty function takes the override away again, since taskNow then falls back to
  // offsetNow.
  TaskClock& c = taskClock();
  std::lock_guard lk(c.mu);
  c.fn = std::move(fn);
}

OffsetTime taskNow() {
  // The function is copied under the lock and called after it is released. A clock that itself
  // calls setTaskClock therefore does not lock mu twice, and a slow one holds up nobody else.
  std::function<OffsetTime()> fn;
  {
    TaskClock& c = taskClock();
    std::lock_guard lk(c.mu);
    fn = c.fn;
  }
  return fn ? fn() : offsetNow();
}

// Checks run from the outside in: project and store (404), team project (409), membership (403),
// then the admin role if asked for (403). On nullopt the answer is already written, so the caller
// must not write a second one.
std::optional<ManagerCtx> managerContext(web::Response& w, const std::string& project,
                                         bool adminRequired) {
  std::optional<AppProject> p = projectByID(project);
  // The store is asked for only when the project exists. An unknown project and one whose store
  // gives no handle both end in the same 404.
  SessionsDBPtr sdb = p ? web::projectHandles().sdb(project) : nullptr;
  if (!sdb) {
    writeErr(w, 404, "project not found");
    return std::nullopt;
  }
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(p->Path);
  if (!ref) {
    writeRefusal(w, 409, "not_team_project", kNotTeamMessage);
    return std::nullopt;
  }
  ManagerCtx c;
  c.root = p->Path;
  c.projectKey = project;
  c.sdb = std::move(sdb);
  c.teamID = ref->teamID;
  c.projectID = ref->teamProjectID;
  // Kept trimmed and in lower case: apiTaskUpdate compares a lowered address with it by plain !=,
  // which would fail on a mixed-case identity.
  c.me = lowerTrim(projects::teamAuthorIdentity());
  // If the team is not found the role stays empty, and the check below refuses the caller as a
  // non-member. The member lookup is a second try for a known team only.
  if (std::optional<projects::TeamInfo> t = projects::teamByID(c.teamID)) {
    c.team = std::move(*t);
    c.role = c.team.role;
    // A record that carries no own role: the caller's row of its members.
    if (c.role.empty())
      if (std::optional<projects::TeamMember> m = projects::teamMemberFor(c.teamID, c.me))
        c.role = m->Role;
  }
  if (c.role.empty()) {
    writeForbidden(w, "not a member of this project's team");
    return std::nullopt;
  }
  // Owner and admin have the same rights in these handlers; any other non-empty role counts as a
  // plain member.
  c.admin = c.role == "owner" || c.role == "admin";
  if (adminRequired && !c.admin) {
    writeForbidden(w, "The Manager is for the team owner and admins.");
    return std::nullopt;
  }
  return c;
}

// The looser counterpart of managerContext: a project outside any team is accepted and only noted
// in c.team, and no role is looked up. Here a missing store is a 500, apart from the 404 of an
// unknown project. As there, nullopt means the answer is written.
std::optional<MyTasksCtx> myTasksContext(web::Response& w, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return std::nullopt;
  }
  SessionsDBPtr sdb = web::projectHandles().sdb(project);
  if (!sdb) {
    writeErr(w, 500, "the project's store is not open");
    return std::nullopt;
  }
  MyTasksCtx c;
  c.root = p->Path;
  c.sdb = std::move(sdb);
  c.me = projects::eventAuthorIdentity();
  c.team = projects::teamProjectForRoot(p->Path).has_value();
  return c;
}

// Three outcomes: shared gives just shared=true; not shared with a reason gives shared=false plus
// the queue keys; neither leaves the answer as it was. A client must therefore read a missing
// "shared" as "nothing to report", not as a failure.
void addPublicationKeys(Json& answer, const projects::TeamShareResult& r) {
  if (r.shared) {
    answer["shared"] = true;
    return;
  }
  if (r.reason.empty()) return;
  answer["shared"] = false;
  answer["queued"] = r.queued;
  answer["queued_reason"] = r.reason;
  if (!r.message.empty()) answer["queued_message"] = r.message;
}

// ---- The body of create and update ---------------------------------------------

bool TaskInput::has(std::string_view k) const {
  // True only for a key that decodeTaskInput knows and that came with a value other than null.
  for (const std::string& p : present)
    if (p == k) return true;
  return false;
}

// Errors come back as text for a 400. On success the input holds only what the caller sent, so
// that a partial update can tell "not sent" from "sent empty".
Result<TaskInput> decodeTaskInput(web::Request& r) {
  const std::string prefix = "invalid JSON body: ";
  web::BodyRead b = r.readBody(kTaskBodyLimit);
  if (b.busy) return Status::error(web::kBodyBusyText);
  if (b.tooLarge)
    return Status::error(prefix + "body larger than " + std::to_string(kTaskBodyLimit) + " bytes");
  if (b.failed) return Status::error(prefix + "the body could not be read");
  Result<Json> j = parseJSON(b.bytes);
  if (!j) return Status::error(prefix + j.message());
  if (!j->is_object()) return Status::error(prefix + "the body is no JSON object");
  // The task's own decoder reads every key with its strict type.
  Result<Task> t = taskFromJson(*j);
  if (!t) return Status::error(prefix + t.message());
  TaskInput in;
  // The keys a caller may set, in this exact spelling. Others, such as id or created_by, are still
  // type-checked by the task decoder but then dropped without an error. A new field needs an entry
  // here, a take line below and a line in applyTo.
  static const std::set<std::string, std::less<>> known = {
      "key",        "title",    "description", "assignee_email", "start_date",
      "due_date",   "status",   "planned_pct", "checklist",      "labels",
      "source",     "external", "priority",    "parent_id",      "estimate",
      "user_start", "user_due", "depends_on",  "delivers",       "updated_at"};
  // Null counts as not sent, so it cannot clear a field; an empty text can. The body
  // {"title":"A","due_date":null,"id":"x"} leaves present with just "title". The rights checks of
  // apiTaskUpdate walk this same list.
  for (auto it = j->begin(); it != j->end(); ++it)
    if (!it.value().is_null() && known.count(it.key())) in.present.push_back(it.key());
  // Copies a decoded value only for a sent key. Without the test, the defaults of the decoded task
  // would fill the optionals and applyTo would overwrite stored fields with them.
  auto take = [&](std::string_view k, auto& dst, const auto& src) {
    if (in.has(k)) dst = src;
  };
  take("key", in.key, t->Key);
  take("title", in.title, t->Title);
  take("description", in.description, t->Description);
  take("assignee_email", in.assignee_email, t->AssigneeEmail);
  take("start_date", in.start_date, t->StartDate);
  take("due_date", in.due_date, t->DueDate);
  take("status", in.status, t->Status);
  take("planned_pct", in.planned_pct, t->PlannedPct);
  take("checklist", in.checklist, t->Checklist);
  take("labels", in.labels, t->Labels);
  take("source", in.source, t->Source);
  take("external", in.external, t->External);
  take("priority", in.priority, t->Priority);
  take("parent_id", in.parent_id, t->ParentID);
  take("estimate", in.estimate, t->Estimate);
  take("user_start", in.user_start, t->UserStart);
  take("user_due", in.user_due, t->UserDue);
  take("depends_on", in.depends_on, t->DependsOn);
  take("delivers", in.delivers, t->Delivers);
  take("updated_at", in.updated_at, t->UpdatedAt);
  return in;
}

// Writes the sent fields over t and leaves the others alone. Short texts are trimmed, and the
// address, status, source and priority are lowered too, so that later comparisons such as Status
// == "done" hold. updated_at is not applied: it only serves the stale check of apiTaskUpdate.
void TaskInput::applyTo(Task& t) const {
  auto text = [](const std::optional<std::string>& v, std::string& dst) {
    if (v) dst = std::string(trimSpace(*v));
  };
  auto lower = [](const std::optional<std::string>& v, std::string& dst) {
    if (v) dst = lowerTrim(*v);
  };
  text(key, t.Key);
  text(title, t.Title);
  // The description is taken as sent, with its outer blanks and line breaks.
  if (description) t.Description = *description;
  lower(assignee_email, t.AssigneeEmail);
  text(start_date, t.StartDate);
  text(due_date, t.DueDate);
  lower(status, t.Status);
  if (planned_pct) t.PlannedPct = *planned_pct;
  // Lists replace the stored ones whole; nothing is merged, so a caller must send every item it
  // wants to keep.
  if (checklist) t.Checklist = *checklist;
  if (labels) t.Labels = *labels;
  lower(source, t.Source);
  if (external) t.External = *external;
  lower(priority, t.Priority);
  text(parent_id, t.ParentID);
  text(estimate, t.Estimate);
  text(user_start, t.UserStart);
  text(user_due, t.UserDue);
  if (depends_on) t.DependsOn = *depends_on;
  if (delivers) t.Delivers = *delivers;
  // Must come after the two dependency lists are copied, as it works on the values now in t.
  normTaskDeps(t);
}

// The stamp and name move only when one of the assignee's two dates differs from prev, while
// taskUserPlanLog is called in either case. On create prev is an empty Task, so any date that is
// set counts as a change. It must run before the task is stored, because it changes t.
void taskUserPlanChanged(Task& t, std::string_view by, const OffsetTime& now, const Task& prev) {
  if (t.UserStart != prev.UserStart || t.UserDue != prev.UserDue) {
    t.UserPlanAt = now;
    t.UserPlanBy = std::string(by);
  }
  taskUserPlanLog(t, by, now, prev);
}

// ---- List, get, delete, confirm --------------------------------------------------

void apiTasksList(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return;
  // A parameter given several times counts with its first value; a missing one reads as empty,
  // which means no filter below.
  auto first = [&](std::string_view k) {
    std::vector<std::string> v = r.queryValues(k);
    return v.empty() ? std::string() : v.front();
  };
  const std::string view = asciiLower(first("view"));
  const std::string status = asciiLower(first("status"));
  const std::string assignee = lowerTrim(first("assignee"));
  Json views = Json::array();
  for (const Task& t : listTasks(c->sdb)) {
    const bool mine = equalFold(t.AssigneeEmail, c->me);
    // The gantt view lists everybody's tasks for every member. Otherwise an admin sees all tasks
    // unless the view is "mine", and a plain member sees only their own, whatever view they ask
    // for.
    if (!(view == "gantt" || (view != "mine" && c->admin) || mine)) continue;
    if (!status.empty() && t.Status != status) continue;
    if (!assignee.empty() && !equalFold(trimSpace(t.AssigneeEmail), assignee)) continue;
    Json v = viewOf(t);
    // In the gantt view a plain member gets other people's tasks without their texts, links and
    // progress details. A new private field of the task view must be added to this list too.
    if (view == "gantt" && !c->admin && !mine)
      for (const char* k : {"description", "checklist", "actual_by", "external", "updates", "links",
                            "progress_note", "progress_files"})
        v.erase(k);
    views.push_back(std::move(v));
  }
  // Counted before the answer is built, since the move into "tasks" empties the array.
  const size_t n = views.size();
  writeJSON(w, Json{{"ok", true},
                    {"tasks", std::move(views)},
                    {"count", n},
                    {"role", c->role},
                    {"me", c->me},
                    {"can_edit", c->admin},
                    {"source", knowledge::managerTaskSource(c->sdb)}});
}

void apiTaskGet(web::Response& w, web::Request&, const std::string& project,
                const std::string& ref) {
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return;
  std::optional<Task> t = findTask(c->sdb, ref);
  if (!t) return writeErr(w, 404, "task not found");
  // Stricter than the gantt list: a plain member can open only a task assigned to them.
  if (!c->admin && !equalFold(t->AssigneeEmail, c->me))
    return writeForbidden(
        w, "only the team owner or an admin can open a task assigned to somebody else");
  // The history is read by the id of the task found, as ref need not be that id itself.
  Json hist = Json::array();
  for (const TaskHistoryEntry& h : listTaskHistory(c->sdb, t->ID))
    hist.push_back(historyToJson(h));
  writeJSON(w, Json{{"ok", true}, {"task", viewOf(*t)}, {"history", std::move(hist)}});
}

void apiTaskDelete(web::Response& w, web::Request& r, const std::string& project,
                   const std::string& id) {
  std::optional<ManagerCtx> c = managerContext(w, project, true);
  if (!c) return;
  const OffsetTime now = taskNow();
  Task t;
  std::string snapshot;
  {
    // A unique_lock, so that it can be released before an answer is written and no other task
    // change waits for a slow client.
    std::unique_lock lk(tasksMu());
    std::optional<Task> found = getTask(c->sdb, id);
    if (!found) {
      lk.unlock();
      return writeErr(w, 404, "task not found");
    }
    t = std::move(*found);
    // Only tasks that came from here can be deleted; an imported one would be back with the next
    // sync.
    if (t.Source != "zorvane") {
      lk.unlock();
      return writeRefusal(
          w, 409, "external_readonly",
          "this task comes from " + t.Source + ": close or delete it there, the next sync follows");
    }
    // Encoded before the delete, because the row is gone afterwards. The text goes into the
    // history entry and the event, which then still hold the whole task.
    snapshot = encodeTask(t);
    Status st = deleteTaskRaw(c->sdb, t.ID);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  TaskHistoryEntry h;
  h.TaskID = t.ID;
  h.TS = now;
  h.Actor = c->me;
  h.Field = "deleted";
  h.Old = snapshot;
  putTaskHistory(c->sdb, h);
  projects::TeamShareResult pub = projects::publishTeamEvent(
      c->root, "task_delete", taskDeletePayloadToJson({t.ID, t.Key, now, c->me}));
  std::string summary = taskLine(t);
  if (!t.DueDate.empty()) summary += " (due " + t.DueDate + ")";
  projects::emitEvent(c->root,
                      taskEvent("deleted", projects::determineSender(r), t, summary, snapshot));
  Json ans{{"ok", true}, {"deleted", t.ID}};
  addPublicationKeys(ans, pub);
  writeJSON(w, ans);
}

// Sets the actual percentage: pct if given, else the proposed value worked out from the task. A
// failure is told by a non-empty error with its HTTP status, and then nothing is stored. It takes
// tasksMu itself and releases it before the history and events.
ConfirmResult confirmTaskPct(const ManagerCtx& c, const std::string& ref,
                             std::optional<int64_t> pct, const std::string& sender,
                             const std::string& reportID) {
  ConfirmResult out;
  Task prev;
  int64_t proposed = 0, actual = 0;
  {
    std::lock_guard lk(tasksMu());
    std::optional<Task> t = findTask(c.sdb, ref);
    if (!t) {
      out.status = 404;
      out.error = "task not found";
      return out;
    }
    prev = *t;
    // The proposal: 100 for a done task, else the ticked share of the checklist, else the planned
    // value. The share is rounded down: 2 of 3 ticked gives 200 / 3 = 66. The test for an empty
    // checklist also keeps the division from a zero divisor.
    if (t->Status == "done") {
      proposed = 100;
    } else if (!t->Checklist.empty()) {
      int64_t ticked = 0;
      for (const CheckItem& i : t->Checklist)
        ticked += i.Done ? 1 : 0;
      proposed = ticked * 100 / static_cast<int64_t>(t->Checklist.size());
    } else {
      proposed = t->PlannedPct;
    }
    actual = pct ? *pct : proposed;
    // Tested on the final value, so a planned percentage taken over as the proposal has to be in
    // range as well.
    if (actual < 0 || actual > 100) {
      out.status = 400;
      out.error = "pct must be 0-100";
      return out;
    }
    const OffsetTime now = taskNow();
    t->ActualPct = actual;
    t->ActualAt = now;
    t->ActualBy = c.me;
    t->ActualStamp = now;
    t->UpdatedAt = now;
    t->UpdatedBy = c.me;
    Status st = putTaskRaw(c.sdb, *t);
    if (!st.isOk()) {
      out.status = 500;
      out.error = st.message();
      return out;
    }
    out.task = std::move(*t);
  }
  TaskHistoryEntry h;
  h.TaskID = out.task.ID;
  // The clock reading of the locked block, taken from the task so that the entry and the task
  // agree exactly.
  h.TS = out.task.UpdatedAt;
  h.Actor = c.me;
  h.Field = "actual_pct";
  // Needs the copy made before the change, as the task itself already holds the new value.
  h.Old = pctOrDash(prev);
  h.New = std::to_string(actual);
  putTaskHistory(c.sdb, h);
  projects::Event ev;
  ev.Kind = "manager";
  ev.Action = "confirmed";
  ev.Agent = sender;
  ev.ObjectID = out.task.ID;
  ev.Summary = out.task.Key + " " + out.task.Title + ": actual " + std::to_string(actual) +
               "% confirmed (planned " + std::to_string(out.task.PlannedPct) + "%, proposed " +
               std::to_string(proposed) + "%)";
  ev.DiffJSON = encodeJSON(Json{{"task", out.task.Key},
                                {"planned", out.task.PlannedPct},
                                {"proposed", proposed},
                                {"actual", actual},
                                {"report", reportID}});
  if (out.task.PendingSend) {
    projects::emitEventLocal(c.root, ev);
  } else {
    out.published = publishTask(c.root, out.task);
    projects::emitEvent(c.root, ev);
  }
  return out;
}

void apiTaskConfirm(web::Response& w, web::Request& r, const std::string& project,
                    const std::string& ref) {
  std::optional<ManagerCtx> c = managerContext(w, project, true);
  if (!c) return;
  std::optional<int64_t> pct;
  std::string err;
  // The body is optional: without an integer pct the proposed value is confirmed.
  if (std::optional<Json> body = readSmallBody(r, err)) {
    auto it = body->find("pct");
    if (it != body->end() && it->is_number_integer()) pct = it->get<int64_t>();
  }
  ConfirmResult res = confirmTaskPct(*c, ref, pct, projects::determineSender(r), "");
  if (!res.error.empty()) return writeErr(w, res.status, res.error);
  Json ans{{"ok", true}, {"task", viewOf(res.task)}};
  addPublicationKeys(ans, res.published);
  writeJSON(w, ans);
}

// ---- Create and update -------------------------------------------------------------

void apiTaskCreate(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return;
  Result<TaskInput> in = decodeTaskInput(r);
  if (!in) return writeErr(w, 400, in.message());
  const OffsetTime now = taskNow();
  Task t;
  // Defaults, set before applyTo so that the body can replace them. A source replaced this way is
  // refused just below.
  t.Status = "open";
  t.Source = "zorvane";
  in->applyTo(t);
  if (t.Source != "zorvane")
    return writeErr(w, 400,
                    "tasks created here have source=zorvane; imported tasks come from a connector");
  // The body may carry an "external" block; it is dropped, since a task created here has no
  // outside counterpart.
  t.External.reset();
  // A plain member creates open tasks for themselves only; a different assignee or status in the
  // body is overruled without an error.
  if (!c->admin) {
    t.AssigneeEmail = c->me;
    t.Status = "open";
  }
  {
    // Held from the parent lookup to the write. If it were released in between, two creates could
    // both see the same key or id as free and store it twice.
    std::unique_lock lk(tasksMu());
    if (!t.ParentID.empty()) {
      std::optional<Task> parent = findTask(c->sdb, t.ParentID);
      // A parent that does not exist and one assigned to somebody else get the same answer, so a
      // member cannot tell which of the two it is.
      if (!parent || (!c->admin && !equalFold(parent->AssigneeEmail, c->me))) {
        lk.unlock();
        return writeErr(w, 400, "parent_id: no such task assigned to you");
      }
      // Stores the parent's id whatever form of reference was sent. A sub-task without an assignee
      // takes over the parent's.
      t.ParentID = parent->ID;
      if (t.AssigneeEmail.empty()) t.AssigneeEmail = parent->AssigneeEmail;
    }
    if (t.Key.empty()) {
      t.Key = nextTaskKey(c->sdb);
    } else if (taskByKey(c->sdb, t.Key)) {
      lk.unlock();
      return writeErr(w, 409, "a task with key " + t.Key + " already exists in this project");
    }
    // Two creates within one clock reading get ids one nanosecond apart.
    t.ID = timeID("tk_", now);
    // Tries now, then now + 1 ns up to now + 999 ns, and gives up only when all 1000 ids are
    // taken. The shift touches the id alone; the stamps below keep the plain reading.
    for (int i = 1; getTask(c->sdb, t.ID); ++i) {
      if (i > 999) {
        lk.unlock();
        return writeErr(w, 500, "task id collision");
      }
      OffsetTime next = now;
      next.time += std::chrono::nanoseconds(i);
      t.ID = timeID("tk_", next);
    }
    t.ProjectID = c->projectID;
    t.CreatedBy = t.UpdatedBy = t.StatusBy = c->me;
    t.CreatedAt = t.UpdatedAt = t.StatusAt = t.PlanAt = now;
    if (!t.Estimate.empty()) t.EstimateAt = now;
    taskUserPlanChanged(t, c->me, now, Task{});
    // An admin's task for somebody else, or for nobody yet, waits to be sent. An admin's own task
    // and any member's task are live at once, and only these get their assignment stamps here.
    t.PendingSend = c->admin && !equalFold(t.AssigneeEmail, c->me);
    if (!t.PendingSend) {
      t.AssignedBy = c->me;
      t.AssignedAt = now;
    }
    // Comes last because it has to see the task with its final key, parent, assignee and stamps.
    // The stored list does not hold the new task yet, and the empty Task stands for "no
    // dependencies before".
    Status v = validTask(t);
    if (v.isOk()) v = validTaskDepsChange(listTasks(c->sdb), t, Task{});
    if (!v.isOk()) {
      lk.unlock();
      return writeErr(w, 400, v.message());
    }
    Status st = putTaskRaw(c->sdb, t);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  TaskHistoryEntry h;
  h.TaskID = t.ID;
  h.TS = now;
  h.Actor = c->me;
  h.Field = "created";
  h.New = t.Key + " " + t.Title;
  putTaskHistory(c->sdb, h);
  std::string summary = taskLine(t);
  if (!t.DueDate.empty()) summary += " (due " + t.DueDate + ")";
  PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = t.Title;
  d.Member = c->me;
  projects::Event ev =
      taskEvent("created", projects::determineSender(r), t, summary, plannerEventDiff(d));
  Json ans{{"ok", true}, {"task", viewOf(t)}};
  if (t.PendingSend) {
    projects::emitEventLocal(c->root, ev);
  } else {
    addPublicationKeys(ans, publishTask(c->root, t));
    projects::emitEvent(c->root, ev);
  }
  writeJSON(w, ans);
}

namespace {

// The keys an assignee of somebody else's task may send.
bool assigneeKey(std::string_view k) {
  // updated_at is let through because it carries the stale check and changes nothing itself.
  return k == "status" || k == "estimate" || k == "user_start" || k == "user_due" ||
         k == "updated_at" || k == "checklist";
}

// The keys an imported task accepts.
bool importedKey(std::string_view k) {
  // Applied on top of assigneeKey. An assignee who did not create an imported task is therefore
  // left with estimate, user_start, user_due and updated_at: status fails here, planned_pct fails
  // there.
  return k == "planned_pct" || k == "estimate" || k == "user_start" || k == "user_due" ||
         k == "updated_at";
}

}  // namespace

// The order of the checks matters: rights first, then the stale check, whose answer contains the
// stored task, then the rules for imported tasks, and validation of the merged result last.
// Nothing is written until all have passed.
void apiTaskUpdate(web::Response& w, web::Request& r, const std::string& project,
                   const std::string& id) {
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return;
  Result<TaskInput> decoded = decodeTaskInput(r);
  if (!decoded) return writeErr(w, 400, decoded.message());
  TaskInput in = std::move(*decoded);
  // stored stays as it was read, for the comparisons and old values; next is the copy that is
  // changed and saved.
  Task stored, next;
  std::vector<std::string> changed;
  std::string action, detail;
  {
    std::unique_lock lk(tasksMu());
    // Releases the lock before the answer is written. It must be followed by a return, since a
    // second unlock of a unique_lock throws.
    auto refuse = [&](auto&& answer) {
      lk.unlock();
      answer();
    };
    std::optional<Task> found = getTask(c->sdb, id);
    if (!found) return refuse([&] { writeErr(w, 404, "task not found"); });
    stored = std::move(*found);
    const bool assignee = equalFold(stored.AssigneeEmail, c->me);
    const bool creator = equalFold(stored.CreatedBy, c->me);
    // An admin has no limits at this point. Someone who is both assignee and creator may change
    // all but the assignee, a mere assignee only the keys of assigneeKey, and anybody else
    // nothing.
    if (c->admin) {
    } else if (assignee && creator) {
      if (in.assignee_email && lowerTrim(*in.assignee_email) != c->me)
        return refuse([&] {
          writeForbidden(w, "your own tasks stay assigned to you; the manager assigns to others");
        });
    } else if (assignee) {
      for (const std::string& k : in.present)
        if (!assigneeKey(k))
          return refuse([&] {
            writeForbidden(w,
                           "as the assignee you can change the status, the estimate and tick the "
                           "checklist; the rest is set by the manager");
          });
      if (in.checklist) {
        if (in.checklist->size() != stored.Checklist.size())
          return refuse([&] {
            writeForbidden(w,
                           "the checklist items are set by the manager; you can tick them (or add "
                           "a sub-task)");
          });
        // Items are matched by position, so the sizes must be equal, and each text is put back
        // from the stored item. Sending [{"text":"x","done":true}] against a stored "Write tests"
        // ticks that item and keeps its text.
        for (size_t i = 0; i < in.checklist->size(); ++i)
          (*in.checklist)[i].Text = stored.Checklist[i].Text;
      }
    } else {
      return refuse(
          [&] { writeForbidden(w, "only the manager or the assignee can change this task"); });
    }
    // Only the move into sent_back is refused. A form that sends the unchanged status back with
    // other fields still passes.
    if (in.status && lowerTrim(*in.status) == "sent_back" && stored.Status != "sent_back")
      return refuse([&] { writeErr(w, 400, "to send a task back use /send-back with a reason"); });
    // Guards against overwriting a change made since the caller loaded the task. A missing or zero
    // updated_at skips the check, so such a caller's fields simply win.
    if (in.updated_at && !in.updated_at->isZero() && !(*in.updated_at == stored.UpdatedAt))
      return refuse([&] {
        writeJSON5(w, 409,
                   Json{{"ok", false},
                        {"error", "stale"},
                        {"message",
                         "this task changed since you opened it \xE2\x80\x94 reload and "
                         "try again"},
                        {"task", viewOf(stored)}});
      });
    // Binds admins too. One key outside the list refuses the whole request; nothing is applied in
    // part.
    if (stored.Source != "zorvane")
      for (const std::string& k : in.present)
        if (!importedKey(k))
          return refuse([&] {
            writeRefusal(w, 409, "external_readonly",
                         "this task comes from " + stored.Source +
                             ": title, assignee, dates and status are edited there (one source "
                             "of truth); here you set the planned and actual %");
          });
    next = stored;
    in.applyTo(next);
    // applyTo may have set both from the body; where a task comes from does not change through an
    // update.
    next.Source = stored.Source;
    next.External = stored.External;
    if (next.Key != stored.Key) {
      std::optional<Task> other = taskByKey(c->sdb, next.Key);
      // A hit on the task itself is no conflict.
      if (other && other->ID != stored.ID)
        return refuse([&] {
          writeErr(w, 409, "a task with key " + next.Key + " already exists in this project");
        });
    }
    Status v = validTask(next);
    if (v.isOk()) v = validTaskDepsChange(listTasks(c->sdb), next, stored);
    if (!v.isOk()) return refuse([&] { writeErr(w, 400, v.message()); });
    // Compared before any stamp is set, so a request that changes nothing leaves UpdatedAt alone
    // and does not make other people's open copies stale.
    std::vector<TaskChange> rows = taskFieldDiff(stored, next);
    if (rows.empty())
      return refuse([&] {
        writeJSON(w, Json{{"ok", true}, {"task", viewOf(stored)}, {"unchanged", true}});
      });
    const OffsetTime now = taskNow();
    next.UpdatedAt = now;
    next.UpdatedBy = c->me;
    if (next.Status != stored.Status) {
      taskStatusMoved(next, c->me, now, stored);
      // Closing a task here also confirms it in the caller's name, unless it was confirmed before.
      if (next.Status == "done" && !next.Confirmed) {
        next.Confirmed = true;
        next.ConfirmedBy = c->me;
        next.ConfirmedAt = now;
      }
      // Taken again because the status move and the confirmation can change further fields after
      // the first comparison.
      rows = taskFieldDiff(stored, next);
    }
    if (next.Estimate != stored.Estimate) next.EstimateAt = now;
    taskUserPlanChanged(next, c->me, now, stored);
    const bool planDiffers = taskPlanFieldsDiffer(stored, next);
    if (planDiffers) next.PlanAt = now;
    // An admin's plan change to somebody else's task has to be sent before it goes out. Changes
    // outside the plan fields do not set the flag, but one already set stays, and the update then
    // remains local as well.
    if (c->admin &&
        !(equalFold(stored.AssigneeEmail, c->me) && equalFold(stored.CreatedBy, c->me)) &&
        planDiffers && !equalFold(next.AssigneeEmail, c->me))
      next.PendingSend = true;
    Status st = putTaskRaw(c->sdb, next);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
    // One history row per changed field, all with the same instant. The names gathered here also
    // feed the event and the answer.
    for (const TaskChange& ch : rows) {
      TaskHistoryEntry h;
      h.TaskID = next.ID;
      h.TS = now;
      h.Actor = c->me;
      h.Field = ch.field;
      h.Old = ch.oldValue;
      h.New = ch.newValue;
      putTaskHistory(c->sdb, h);
      changed.push_back(ch.field);
    }
    const std::string names = joined(changed, ", ");
    bool ownPlanOnly = true;
    for (const std::string& f : changed)
      if (f != "user_start" && f != "user_due" && f != "estimate") ownPlanOnly = false;
    // The first match names the event, so the order counts: done to open is "reopened", open to
    // done is "closed", and any other status move is "updated" even if plan fields changed with
    // it. Only without a status move is the kind of plan change looked at.
    if (next.Status != stored.Status && stored.Status == "done") {
      action = "reopened";
      detail = "reopened (" + next.Status + ")";
    } else if (next.Status != stored.Status) {
      action = next.Status == "done" ? "closed" : "updated";
      detail = "status " + stored.Status + " \xE2\x86\x92 " + next.Status;
    } else if (ownPlanOnly) {
      action = "user_plan";
      detail = "plan of the assignee: " + names;
    } else if (next.PendingSend && planDiffers) {
      action = "plan_edited";
      detail = "plan changed (to send): " + names;
    } else {
      action = "updated";
      detail = names;
    }
  }
  PlannerEventDiff d;
  d.Task = next.Key;
  d.Title = next.Title;
  d.Member = c->me;
  d.Changed = changed;
  projects::Event ev = taskEvent(action, projects::determineSender(r), next,
                                 taskLine(next) + ": " + detail, plannerEventDiff(d));
  Json ans{{"ok", true}, {"task", viewOf(next)}, {"changed", changed}};
  if (next.PendingSend) {
    projects::emitEventLocal(c->root, ev);
    ans["pending_send"] = true;
  } else {
    addPublicationKeys(ans, publishTask(c->root, next));
    projects::emitEvent(c->root, ev);
  }
  writeJSON(w, ans);
}

// ---- Code links ------------------------------------------------------------------------

void apiTaskLink(web::Response& w, web::Request& r, const std::string& project,
                 const std::string& ref, bool personal) {
  std::string err;
  std::optional<Json> body = readSmallBody(r, err);
  if (!body) return writeErr(w, 400, "invalid JSON body: " + err);
  std::string kind, value, title;
  bool remove = false;
  // A missing or null member leaves its text empty, and plannerLinkApply then judges it. Another
  // type is refused at once.
  for (auto [k, dst] : {std::pair{"kind", &kind}, {"value", &value}, {"title", &title}}) {
    auto it = body->find(k);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string())
      return writeErr(w, 400, std::string("invalid JSON body: ") + k + " is no text");
    *dst = it->get<std::string>();
  }
  if (auto it = body->find("remove"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return writeErr(w, 400, "invalid JSON body: remove is no flag");
    remove = it->get<bool>();
  }
  std::optional<TaskScope> scope = taskScope(w, project, personal);
  if (!scope) return;
  const std::string &root = scope->root, &me = scope->me;
  const SessionsDBPtr& db = scope->db;
  const bool admin = scope->admin;
  const OffsetTime now = taskNow();
  Task stored, next;
  std::string normValue;
  {
    std::unique_lock lk(tasksMu());
    std::optional<Task> found;
    // Personal tasks are looked up by id first and then by key. A blank ref is not tried as a key.
    if (personal) {
      found = getMyTask(db, ref);
      if (!found && !trimSpace(ref).empty()) found = myTaskByKey(db, ref);
    } else {
      found = findTask(db, ref);
    }
    if (!found) {
      lk.unlock();
      return writeErr(w, 404, "task not found");
    }
    stored = *found;
    // Applies to project tasks only; a personal one comes from the caller's own list.
    if (!personal && !admin && !equalFold(stored.AssigneeEmail, me)) {
      lk.unlock();
      return writeForbidden(w, "only the assignee or the manager can link code to this task");
    }
    Result<LinkApplied> a = plannerLinkApply(kind, value, title, me, remove, stored, now);
    if (!a) {
      lk.unlock();
      return writeErr(w, 400, a.message());
    }
    // Nothing is stored, logged or published when the link call leaves the task as it was.
    if (!a->changed) {
      lk.unlock();
      return writeJSON(w, Json{{"ok", true}, {"task", viewOf(stored)}, {"unchanged", true}});
    }
    next = std::move(a->task);
    next.UpdatedBy = me;
    Status st = personal ? putMyTaskRaw(db, next) : putTaskRaw(db, next);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
    // The event names the link in its normalized form, not as the caller typed it.
    normValue = normTaskLink(kind, value)->value;
  }
  TaskHistoryEntry h;
  h.TaskID = next.ID;
  h.TS = now;
  h.Actor = me;
  h.Field = "links";
  h.Old = linksLine(stored.Links);
  h.New = linksLine(next.Links);
  putTaskHistory(db, h);
  projects::Event ev =
      linkEvent(projects::determineSender(r), me, asciiLower(kind), normValue, remove, next);
  Json ans{{"ok", true}, {"task", viewOf(next)}};
  // A personal task is never published, whatever its PendingSend says.
  if (personal || next.PendingSend) {
    projects::emitEventLocal(root, ev);
  } else {
    addPublicationKeys(ans, publishTask(root, next));
    projects::emitEvent(root, ev);
  }
  writeJSON(w, ans);
}

// Links a commit to the task its agent is working on. It runs as a hook of the git side, with no
// caller to answer: whenever the task is unclear or a step fails, it returns without a change.
void plannerLinkAgentCommit(const std::string& root, const std::string& agentIn,
                            const std::string& hashIn, const std::string& subject) {
  const std::string agent(trimSpace(agentIn));
  const std::string hash = lowerTrim(hashIn);
  if (agent.empty() || hash.empty()) return;
  SessionsDBPtr db = projects::sdbOpenFor(root);
  if (!db) return;
  const bool team = projects::teamProjectForRoot(root).has_value();
  const std::string actor =
      team ? lowerTrim(projects::teamAuthorIdentity()) : projects::eventAuthorIdentity();
  const OffsetTime now = taskNow();
  Task stored, next;
  bool projectTask = false;
  {
    std::lock_guard lk(tasksMu());
    std::vector<std::pair<Task, bool>> candidates;
    // The flag keeps which list a task came from, as that decides below where it is written back.
    auto consider = [&](const Task& t, bool fromProject) {
      if (t.Status != "in_progress" || !equalFold(t.TakenBy, agent)) return;
      // In a team project a task also has to be assigned to this user, unless it is a personal
      // one; the agent's name alone is not enough.
      if (team && t.Source != "personal" && !equalFold(t.AssigneeEmail, actor)) return;
      candidates.emplace_back(t, fromProject);
    };
    for (const Task& t : listMyTasks(db))
      consider(t, false);
    if (team)
      for (const Task& t : listTasks(db))
        consider(t, true);
    // The commit is linked only when exactly one task fits. With two tasks in progress under the
    // same agent neither gets it, rather than one picked by chance.
    if (candidates.size() != 1) return;
    stored = candidates.front().first;
    // Chooses the store for the write and also whether the change is published. Personal tasks go
    // back to the personal store and stay local.
    projectTask = team && candidates.front().second && stored.Source != "personal";
    next = stored;
    // False means the task did not change, so there is no write, no history and no event.
    if (!taskSetLink(next, false, "commit", hash, compactText(subject, 200), now, agent, "session"))
      return;
    next.UpdatedAt = now;
    next.UpdatedBy = actor;
    Status st = projectTask ? putTaskRaw(db, next) : putMyTaskRaw(db, next);
    if (!st.isOk()) return;
  }
  TaskHistoryEntry h;
  h.TaskID = next.ID;
  h.TS = now;
  // The history names the agent that made the commit, while UpdatedBy names the person it works
  // for.
  h.Actor = agent;
  h.Field = "links";
  h.Old = linksLine(stored.Links);
  h.New = linksLine(next.Links);
  putTaskHistory(db, h);
  if (projectTask) logIfUnshared("publish task", publishTask(root, next));
  // A hash shorter than seven characters is used whole, as substr stops at the end.
  const std::string short7 = hash.substr(0, 7);
  PlannerEventDiff d;
  d.Task = next.Key;
  d.Title = next.Title;
  d.Kind = "commit";
  d.Note = short7 + " " + compactText(subject, 120);
  projects::Event ev =
      taskEvent("linked", agent, next,
                agent + " linked commit " + short7 + " to " + next.Key + " " + next.Title,
                plannerEventDiff(d));
  if (projectTask)
    projects::emitEvent(root, ev);
  else
    projects::emitEventLocal(root, ev);
}

// ---- The route table --------------------------------------------------------------------

void routeTasks(web::Response& w, web::Request& r, const std::string& project,
                const std::string& rest) {
  // Slashes at both ends are dropped, so "/t1/link/" and "t1/link" reach the same handler.
  std::string_view trimmed = rest;
  while (!trimmed.empty() && trimmed.front() == '/')
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  // Always gets at least one segment, so seg[0] below is valid: an empty path gives one empty
  // segment, "t1/link" gives "t1" and "link". A double slash inside leaves an empty segment, as in
  // "t1//link" with three, which matches no route.
  std::vector<std::string> seg;
  size_t at = 0;
  while (true) {
    size_t slash = trimmed.find('/', at);
    seg.emplace_back(trimmed.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const std::string& m = r.method;
  const bool bare = trimmed.empty();
  const bool one = seg.size() == 1;
  const bool two = seg.size() == 2;
  const std::string& id = seg[0];
  auto sub = [&](std::string_view s) { return two && seg[1] == s; };
  // The first match wins, so the order is part of the table. An empty path also counts as one
  // segment, so the bare routes must stand before the one-segment ones. The fixed words "send",
  // "code" and "live" must come before the lines that would take them for a task reference.
  if (m == "GET" && bare) return apiTasksList(w, r, project);
  if (m == "POST" && bare) return apiTaskCreate(w, r, project);
  if (m == "POST" && one && id == "send") return apiTasksSend(w, r, project);
  if (m == "POST" && sub("confirm-done")) return plannerPersonMove(w, r, project, id, false);
  if (m == "POST" && sub("send-back")) return plannerPersonMove(w, r, project, id, true);
  if (m == "POST" && sub("progress")) return apiTaskPersonProgress(w, r, project, id, false);
  if (m == "POST" && sub("link")) return apiTaskLink(w, r, project, id, false);
  if (m == "GET" && one && id == "code") return apiTasksCode(w, r, project, false);
  if (m == "GET" && one && id == "live") return apiTasksLive(w, r, project, false);
  if (m == "POST" && sub("proposal")) return apiTaskProposal(w, r, project, id, false);
  if (m == "GET" && one) return apiTaskGet(w, r, project, id);
  // POST, PUT and PATCH all do the same partial update; PUT does not replace the whole task.
  if ((m == "POST" || m == "PUT" || m == "PATCH") && one) return apiTaskUpdate(w, r, project, id);
  if (m == "DELETE" && one) return apiTaskDelete(w, r, project, id);
  if (m == "POST" && sub("confirm")) return apiTaskConfirm(w, r, project, id);
  writeErr(w, 404, "unknown tasks endpoint");
}

// Sets the commit hook of the git side and registers the route handler. The returned status is
// that of the handler's registration.
Status installTaskRoutes() {
  vcs::setPlannerLinkAgentCommit(plannerLinkAgentCommit);
  return web::setProjectHandler(
      "routeTasks", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        routeTasks(w, r, a.project, a.extra);
      });
}

}  // namespace zv::tasks
