/*
 * Turns requests on the person's own tasks into reads and writes of the personal bucket.
 * routeMyTasks splits the path and picks a handler; the handlers here first ask myTasksContext for
 * the project and stop when it gives none. The writing handlers share one course: check and store
 * under tasksMu, release it, add the history rows and a local event, then answer. That order keeps
 * refused requests out of both the history and the timeline.
 */
#include "tasks/mytasks.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "base/http_iface.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "tasks/changes.h"
#include "tasks/deps.h"
#include "tasks/eventdiff.h"
#include "tasks/mytaskroutes.h"
#include "tasks/routeparts.h"
#include "tasks/rules.h"
#include "tasks/taskroutes.h"
#include "tasks/views.h"
#include "tasks/workflow.h"

namespace zv::tasks {

using namespace routes;

namespace {

// Quotes the key as the request spelled it, not as stored: asking for "p-3" while "P-3" exists
// names p-3.
std::string keyTaken(const std::string& key) {
  return "a task with key " + key + " already exists in your plan";
}

// The key, a blank, the title and " (personal)".
std::string personalLine(const Task& t) {
  return t.Key + " " + t.Title + " (personal)";
}

// Empty without a due date, so callers can append it unconditionally.
std::string dueSuffix(const Task& t) {
  return t.DueDate.empty() ? std::string() : " (due " + t.DueDate + ")";
}

// Slashes at both ends are dropped, inner ones split. The result has at least one element, which
// routeMyTasks relies on when it reads seg[0]: "" and "/" give one empty string, "pt_2/link/"
// gives "pt_2" and "link", and "a//b" keeps the empty middle part.
std::vector<std::string> splitPath(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  std::vector<std::string> seg;
  size_t at = 0;
  while (true) {
    size_t slash = rest.find('/', at);
    // Without a further slash the count is npos, which substr takes as the whole remainder.
    seg.emplace_back(rest.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return seg;
}

}  // namespace

// The status filter covers the personal tasks and their count, not the assigned team tasks. Only
// the requested word is lower-cased, so "DONE" finds "done"; an unknown status gives an empty
// list, not an error.
void apiMyTasksList(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<MyTasksCtx> c = myTasksContext(w, project);
  if (!c) return;
  std::vector<std::string> statuses = r.queryValues("status");
  const std::string status = statuses.empty() ? std::string() : asciiLower(statuses.front());
  Json views = Json::array();
  for (const Task& t : listMyTasks(c->sdb))
    if (status.empty() || t.Status == status) views.push_back(viewOf(t));
  Json assigned = Json::array();
  if (c->team) {
    const std::string me = lowerTrim(projects::teamAuthorIdentity());
    for (const Task& t : openTasksFor(c->sdb, me))
      assigned.push_back(viewOf(t));
    // Done tasks follow the open ones. Without an identity they are skipped, since an empty
    // address would equal that of the unassigned tasks.
    if (!me.empty())
      for (const Task& t : listTasks(c->sdb))
        if (t.Status == "done" && equalFold(t.AssigneeEmail, me)) assigned.push_back(viewOf(t));
  }
  // Counted before the move below empties views.
  const size_t n = views.size();
  writeJSON(w, Json{{"ok", true},
                    {"tasks", std::move(views)},
                    {"count", n},
                    {"me", c->me},
                    {"team", c->team},
                    {"assigned", std::move(assigned)}});
}

// Looks ref up through findMyTask, so a key such as "p-2" works here, while update and delete take
// the id alone.
void apiMyTaskGet(web::Response& w, web::Request&, const std::string& project,
                  const std::string& ref) {
  std::optional<MyTasksCtx> c = myTasksContext(w, project);
  if (!c) return;
  std::optional<Task> t = findMyTask(c->sdb, ref);
  if (!t) return writeErr(w, 404, "task not found");
  Json hist = Json::array();
  for (const TaskHistoryEntry& h : listTaskHistory(c->sdb, t->ID))
    hist.push_back(historyToJson(h));
  writeJSON(w, Json{{"ok", true}, {"task", viewOf(*t)}, {"history", std::move(hist)}});
}

void apiMyTaskCreate(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<MyTasksCtx> c = myTasksContext(w, project);
  if (!c) return;
  Result<TaskInput> in = decodeTaskInput(r);
  if (!in) return writeErr(w, 400, in.message());
  const OffsetTime now = taskNow();
  Task t;
  // Set before the body is applied, so the request may name another status. Source, External and
  // assignee are set after it and override whatever the body says.
  t.Status = "open";
  in->applyTo(t);
  t.Source = "personal";
  t.External.reset();
  t.AssigneeEmail = c->me;
  {
    // Held from listing the plan to the write, so two concurrent creates cannot choose the same
    // key or id.
    std::unique_lock lk(tasksMu());
    // Releases the lock before the answer is written. It may run once per request, as unlocking a
    // lock that is no longer held throws.
    auto refuse = [&](auto&& answer) {
      lk.unlock();
      answer();
    };
    std::vector<Task> plan = listMyTasks(c->sdb);
    if (t.Key.empty()) {
      // With P-1, P-7, X-20 and P-3 in the plan the next key is P-8.
      t.Key = detail::nextKeyOf(plan, "P-");
    } else if (detail::byKeyIn(plan, t.Key)) {
      return refuse([&] { writeErr(w, 409, keyTaken(t.Key)); });
    }
    // Two creates within one clock reading get ids one nanosecond apart.
    t.ID = timeID("pt_", now);
    // Tries now, then now plus 1 to 999 nanoseconds; when all 1000 ids are taken the create is
    // refused with 500. Each try starts again from now, so the offsets do not add up.
    for (int i = 1; getMyTask(c->sdb, t.ID); ++i) {
      if (i > 999) return refuse([&] { writeErr(w, 500, "task id collision"); });
      OffsetTime next = now;
      next.time += std::chrono::nanoseconds(i);
      t.ID = timeID("pt_", next);
    }
    t.ProjectID = project;
    t.CreatedBy = t.UpdatedBy = c->me;
    t.CreatedAt = t.UpdatedAt = now;
    // Checked last, when key, id, assignee and times are filled in. The empty Task stands for the
    // earlier state, which a new task does not have.
    Status v = validTask(t);
    if (v.isOk()) v = validTaskDepsChange(plan, t, Task{});
    if (!v.isOk()) return refuse([&] { writeErr(w, 400, v.message()); });
    Status st = putMyTaskRaw(c->sdb, t);
    // st carries the outcome past the unlock, so a failed write is answered without the lock too.
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  // Reached only once the task is stored, and stamped with the same clock reading as CreatedAt.
  TaskHistoryEntry h;
  h.TaskID = t.ID;
  h.TS = now;
  h.Actor = c->me;
  h.Field = "created";
  h.New = t.Key + " " + t.Title;
  putTaskHistory(c->sdb, h);
  PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = t.Title;
  d.Member = c->me;
  projects::emitEventLocal(c->root, taskEvent("created", projects::determineSender(r), t,
                                              personalLine(t) + dueSuffix(t), plannerEventDiff(d)));
  writeJSON(w, Json{{"ok", true}, {"task", viewOf(t)}});
}

// Works on two copies: stored stays as read, next receives the body. Their difference decides
// whether anything is written, which history rows arise and what the event says.
void apiMyTaskUpdate(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& id) {
  std::optional<MyTasksCtx> c = myTasksContext(w, project);
  if (!c) return;
  Result<TaskInput> in = decodeTaskInput(r);
  if (!in) return writeErr(w, 400, in.message());
  Task stored, next;
  std::vector<TaskChange> rows;
  OffsetTime now;
  {
    std::unique_lock lk(tasksMu());
    auto refuse = [&](auto&& answer) {
      lk.unlock();
      answer();
    };
    std::optional<Task> found = getMyTask(c->sdb, id);
    if (!found) return refuse([&] { writeErr(w, 404, "task not found"); });
    stored = std::move(*found);
    if (staleAgainst(in->updated_at, stored)) return refuse([&] { writeStale(w, stored); });
    next = stored;
    in->applyTo(next);
    // The body may have changed these; a personal task keeps its source and assignee and carries
    // no External.
    next.Source = stored.Source;
    next.AssigneeEmail = stored.AssigneeEmail;
    next.External.reset();
    std::vector<Task> plan = listMyTasks(c->sdb);
    // byKeyIn ignores case, so renaming P-3 to p-3 finds the task itself; the id comparison lets
    // that through.
    if (next.Key != stored.Key) {
      std::optional<Task> other = detail::byKeyIn(plan, next.Key);
      if (other && other->ID != stored.ID)
        return refuse([&] { writeErr(w, 409, keyTaken(next.Key)); });
    }
    Status v = validTask(next);
    if (v.isOk()) v = validTaskDepsChange(plan, next, stored);
    if (!v.isOk()) return refuse([&] { writeErr(w, 400, v.message()); });
    // Compared before any time stamp is touched, so sending the current title again writes
    // nothing, leaves UpdatedAt alone and answers "unchanged".
    rows = taskFieldDiff(stored, next);
    if (rows.empty())
      return refuse([&] {
        writeJSON(w, Json{{"ok", true}, {"task", viewOf(stored)}, {"unchanged", true}});
      });
    now = taskNow();
    next.UpdatedAt = now;
    next.UpdatedBy = c->me;
    // A move to done confirms the task in the person's name. Any other move clears the
    // confirmation, while ConfirmedAt still takes the time of the move.
    if (next.Status != stored.Status) {
      taskStatusMoved(next, c->me, now, stored);
      next.Confirmed = next.Status == "done";
      next.ConfirmedBy = next.Confirmed ? c->me : std::string();
      next.ConfirmedAt = now;
      if (next.Status == "sent_back") {
        next.SentBackBy = c->me;
        next.SentBackAt = now;
      }
      // Taken again, because the steps above changed next after the first comparison.
      rows = taskFieldDiff(stored, next);
    }
    if (next.Estimate != stored.Estimate) next.EstimateAt = now;
    if (taskPlanFieldsDiffer(stored, next)) next.PlanAt = now;
    taskUserPlanChanged(next, c->me, now, stored);
    Status st = putMyTaskRaw(c->sdb, next);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  std::vector<std::string> changed;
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
  // The text starts as the list of changed fields; a status move replaces it. From done to open is
  // "reopened", from open to done "closed", and open to in_progress stays "updated". The full
  // field list still goes into the diff.
  std::string action = "updated", text = joined(changed, ", ");
  if (next.Status != stored.Status && stored.Status == "done") {
    action = "reopened";
    text = "reopened (" + next.Status + ")";
  } else if (next.Status != stored.Status) {
    action = next.Status == "done" ? "closed" : "updated";
    text = "status " + stored.Status + " \xE2\x86\x92 " + next.Status;
  }
  PlannerEventDiff d;
  d.Task = next.Key;
  d.Title = next.Title;
  d.Member = c->me;
  d.Changed = changed;
  projects::emitEventLocal(c->root,
                           taskEvent(action, projects::determineSender(r), next,
                                     personalLine(next) + ": " + text, plannerEventDiff(d)));
  writeJSON(w, Json{{"ok", true}, {"task", viewOf(next)}, {"changed", changed}});
}

void apiMyTaskDelete(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& id) {
  std::optional<MyTasksCtx> c = myTasksContext(w, project);
  if (!c) return;
  const OffsetTime now = taskNow();
  Task t;
  std::string snapshot;
  {
    std::unique_lock lk(tasksMu());
    std::optional<Task> found = getMyTask(c->sdb, id);
    if (!found) {
      lk.unlock();
      return writeErr(w, 404, "task not found");
    }
    t = std::move(*found);
    // Encoded before the record is removed; the history row and the event both carry it, so the
    // task's last state stays on record.
    snapshot = encodeTask(t);
    Status st = deleteMyTaskRaw(c->sdb, t.ID);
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
  projects::emitEventLocal(c->root, taskEvent("deleted", projects::determineSender(r), t,
                                              personalLine(t) + dueSuffix(t), snapshot));
  writeJSON(w, Json{{"ok", true}, {"deleted", t.ID}});
}

// The order of the tests matters: GET takes "code" and "live" before the general lookup, so a task
// with such a key cannot be read by it. For other methods these words count as ids: DELETE "live"
// answers "task not found".
void routeMyTasks(web::Response& w, web::Request& r, const std::string& project,
                  const std::string& rest) {
  std::vector<std::string> seg = splitPath(rest);
  const std::string& m = r.method;
  // splitPath turns an empty path into one empty segment, so the size alone cannot tell the list
  // from a single task.
  const bool bare = seg.size() == 1 && seg[0].empty();
  const bool one = seg.size() == 1 && !bare;
  const bool two = seg.size() == 2 && !seg[0].empty();
  const std::string& id = seg[0];
  auto sub = [&](std::string_view s) { return two && seg[1] == s; };
  if (m == "GET" && bare) return apiMyTasksList(w, r, project);
  if (m == "POST" && bare) return apiMyTaskCreate(w, r, project);
  if (m == "GET" && one && id == "code") return apiTasksCode(w, r, project, true);
  if (m == "GET" && one && id == "live") return apiTasksLive(w, r, project, true);
  if (m == "GET" && one) return apiMyTaskGet(w, r, project, id);
  if ((m == "POST" || m == "PUT" || m == "PATCH") && one) return apiMyTaskUpdate(w, r, project, id);
  if (m == "DELETE" && one) return apiMyTaskDelete(w, r, project, id);
  if (m == "POST" && sub("progress")) return apiTaskPersonProgress(w, r, project, id, true);
  if (m == "POST" && sub("link")) return apiTaskLink(w, r, project, id, true);
  if (m == "POST" && sub("proposal")) return apiTaskProposal(w, r, project, id, true);
  // A known path with another method ends here as well: HEAD on the list answers 404.
  writeErr(w, 404, "unknown mytasks endpoint");
}

}  // namespace zv::tasks
