/*
 * Carries out the steps that move a task along: sending the plan, confirming or sending back, and
 * reporting progress. A handler reads the small body and settles who is asking, then finds, checks
 * and stores the task under tasksMu(), and only after unlocking writes history, publishes and
 * emits events. The stored and the changed task are kept side by side, because the history rows
 * and the choice of event come from comparing them. Tasks still waiting to be sent, like personal
 * ones, raise only local events; apiTasksSend is what ends the waiting.
 */
#include "tasks/workflow.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/http_iface.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/changes.h"
#include "tasks/eventdiff.h"
#include "tasks/mytasks.h"
#include "tasks/routeparts.h"
#include "tasks/rules.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"
#include "tasks/views.h"

namespace zv::tasks {

using namespace routes;

namespace {

// Sources whose status and structure are kept by this system.
bool ownSourceName(std::string_view s) {
  // A task without a source counts as the system's own.
  return s.empty() || s == "zorvane" || s == "personal";
}

// "sent_back" is a valid word here, yet personProgressApply refuses it separately because sending
// back needs a reason.
bool isStatusWord(std::string_view s) {
  return s == "open" || s == "in_progress" || s == "proposed_done" || s == "done" ||
         s == "sent_back";
}

void writeHistoryRows(const SessionsDBPtr& db, const Task& before, const Task& after,
                      const std::string& actor, const OffsetTime& now) {
  // Writes one row per changed field, all with the same time and actor, so the rows of one change
  // can be recognised together. Equal tasks give no rows.
  for (const TaskChange& ch : taskFieldDiff(before, after)) {
    TaskHistoryEntry h;
    h.TaskID = after.ID;
    h.TS = now;
    h.Actor = actor;
    h.Field = ch.field;
    h.Old = ch.oldValue;
    h.New = ch.newValue;
    putTaskHistory(db, h);
  }
}

// The text members of a small body; a wrongly typed member is an error.
Status readTextMember(const Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // A missing or null member is no error and leaves `out` as the caller set it.
  if (it == body.end() || it->is_null()) return Status::ok();
  if (!it->is_string()) return Status::error(std::string(key) + " is no text");
  out = it->get<std::string>();
  return Status::ok();
}

Status timeMember(const Json& body, const char* key, std::optional<OffsetTime>& out) {
  std::string text;
  if (Status st = readTextMember(body, key, text); !st.isOk()) return st;
  // The text is also empty when the member is missing. This check tells that case, which leaves
  // `out` unset, from an empty string that was really sent and goes on to the parser.
  if (body.find(key) == body.end() || body.at(key).is_null()) return Status::ok();
  Result<OffsetTime> t = parseOffsetTime(text);
  if (!t) return Status::error(std::string(key) + ": " + t.message());
  out = *t;
  return Status::ok();
}

Result<PersonProgressBody> decodeProgressBody(web::Request& r) {
  std::string err;
  std::optional<Json> body = readSmallBody(r, err);
  if (!body) return Status::error(err);
  PersonProgressBody b;
  if (auto it = body->find("pct"); it != body->end() && !it->is_null()) {
    // 40.0 and "40" are both refused here; the range 0-100 is checked later, in
    // personProgressApply.
    if (!it->is_number_integer()) return Status::error("pct is no integer");
    b.pct = it->get<int64_t>();
  }
  // Pairs each key with the member it fills; the first wrongly typed one ends the decoding with
  // its own message.
  for (auto [k, dst] : {std::pair{"status", &b.status}, {"health", &b.health}, {"note", &b.note}})
    if (Status st = readTextMember(*body, k, *dst); !st.isOk()) return st;
  if (Status st = timeMember(*body, "updated_at", b.updated_at); !st.isOk()) return st;
  return b;
}

}  // namespace

// ---- Progress rules ----------------------------------------------------------------

std::variant<Task, HttpErr> personProgressApply(const std::string& identity, const OffsetTime& now,
                                                const Task& stored,
                                                const PersonProgressBody& body) {
  // Comes before every other rule, so a caller with an outdated copy learns that first.
  // apiTaskPersonProgress recognises exactly this code and text and answers with the stored task,
  // so both places must change together.
  if (staleAgainst(body.updated_at, stored)) return HttpErr{409, "stale"};
  Result<std::string> health = normTaskHealth(body.health, body.note);
  if (!health) return HttpErr{400, health.message()};
  // A body without pct keeps the percentage reached so far; a report may consist of a note alone.
  int64_t pct = stored.ProgressAgent;
  if (body.pct) {
    if (*body.pct < 0 || *body.pct > 100) return HttpErr{400, "pct must be 0-100"};
    pct = *body.pct;
  }
  Task t = stored;
  const std::string status = lowerTrim(body.status);
  // Repeating the current status is not a move, so a client may send it back unchanged even for a
  // task from an external source. Only a real change is refused there.
  if (!status.empty() && status != stored.Status) {
    if (!ownSourceName(stored.Source))
      return HttpErr{409, "this task comes from " + stored.Source +
                              ": its status is moved there; the % and the health are recorded "
                              "here"};
    if (status == "sent_back" || !isStatusWord(status))
      return HttpErr{400,
                     "status: open, in_progress, proposed_done or done (to send a task back use "
                     "Send back, with a reason)"};
    t.Status = status;
    taskStatusMoved(t, identity, now, stored);
    if (status == "done") {
      t.Confirmed = true;
      t.ConfirmedBy = identity;
      t.ConfirmedAt = now;
      // Closing overrides the percentage of the body: status "done" with pct 40 is recorded as
      // 100.
      pct = 100;
    }
  } else if (ownSourceName(stored.Source) &&
             (stored.Status == "open" || stored.Status == "sent_back") && pct > 0) {
    // Progress starts the work by itself: an open task reported at 30 becomes in_progress. The
    // carried-over percentage counts too, so a task sent back at 60 restarts on a note alone.
    // External tasks keep their status, as it is moved at their source.
    t.Status = "in_progress";
    taskStatusMoved(t, identity, now, stored);
  }
  t.ProgressAgent = pct;
  t.ProgressBy = identity;
  t.ProgressAt = now;
  // A blank note leaves the previous ProgressNote standing.
  if (std::string_view note = trimSpace(body.note); !note.empty())
    t.ProgressNote = compactText(note, 2000);
  // Set once: later reports, or a fall back to 0, do not move the start.
  if (t.StartedAt.isZero() && pct > 0) t.StartedAt = now;
  taskAddUpdate(t, identity, pct, *health, body.note, now);
  t.UpdatedAt = now;
  t.UpdatedBy = identity;
  // Checks the finished result, since the rules above change several members that must fit
  // together. The caller stores nothing when this fails.
  if (Status v = validTask(t); !v.isOk()) return HttpErr{400, v.message()};
  return t;
}

// ---- Send the plan -------------------------------------------------------------------

void apiTasksSend(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<ManagerCtx> c = managerContext(w, project, true);
  if (!c) return;
  std::string assignee, err;
  // The assignee is an optional filter; while it stays empty, the waiting tasks of all members are
  // sent.
  if (std::optional<Json> body = readSmallBody(r, err)) {
    if (Status st = readTextMember(*body, "assignee", assignee); !st.isOk()) assignee.clear();
  }
  assignee = lowerTrim(assignee);
  const OffsetTime now = taskNow();
  std::vector<Task> sent;
  {
    std::unique_lock lk(tasksMu());
    for (Task t : listTasks(c->sdb)) {
      if (!t.PendingSend) continue;
      if (!assignee.empty() && !equalFold(t.AssigneeEmail, assignee)) continue;
      t.PendingSend = false;
      t.AssignedBy = c->me;
      t.AssignedAt = t.PlanAt = t.UpdatedAt = now;
      t.UpdatedBy = c->me;
      // Sending the plan again answers an earlier refusal: a task that was sent back starts over
      // as open.
      if (t.Status == "sent_back") {
        t.Status = "open";
        t.StatusAt = now;
        t.StatusBy = c->me;
      }
      Status st = putTaskRaw(c->sdb, t);
      if (!st.isOk()) {
        // Released before answering, so that a slow client does not hold up other writers of
        // tasks.
        lk.unlock();
        return writeErr(w, 500, st.message());
      }
      sent.push_back(std::move(t));
    }
  }
  projects::TeamShareResult last;
  std::map<std::string, std::vector<std::string>> groups;  // ascending by assignee
  for (const Task& t : sent) {
    last = publishTask(c->root, t);
    // The lower-case key puts "Ann@x" and "ann@x" into one group, so a member gets one event with
    // all keys.
    groups[lowerTrim(t.AssigneeEmail)].push_back(t.Key);
  }
  const std::string sender = projects::determineSender(r);
  Json members = Json::array();
  for (const auto& [member, keys] : groups) {
    members.push_back(Json{{"member", member}, {"n", keys.size()}, {"keys", keys}});
    // Tasks without an assignee are published and listed in the answer, but there is nobody to
    // address an event to.
    if (member.empty()) continue;
    PlannerEventDiff d;
    d.N = static_cast<int64_t>(keys.size());
    d.Member = member;
    d.Keys = keys;
    projects::Event ev;
    ev.Kind = "task";
    ev.Action = "sent";
    ev.Agent = sender;
    ev.ObjectID = "plan:" + member;
    ev.Summary = "The manager sent the plan: " + std::to_string(keys.size()) +
                 " task(s) \xE2\x86\x92 " + member + " (" + joined(keys, ", ") + ")";
    ev.DiffJSON = plannerEventDiff(d);
    projects::emitEvent(c->root, ev);
  }
  Json ans{{"ok", true}, {"sent", sent.size()}, {"members", std::move(members)}};
  // `last` holds the result of the final publication only; with nothing sent there is no result to
  // report.
  if (!sent.empty()) addPublicationKeys(ans, last);
  writeJSON(w, ans);
}

// ---- Confirm and send back -------------------------------------------------------------

void plannerPersonMove(web::Response& w, web::Request& r, const std::string& project,
                       const std::string& ref, bool sendBack) {
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return;
  std::string reason, err;
  std::optional<OffsetTime> updatedAt;
  if (std::optional<Json> body = readSmallBody(r, err)) {
    std::string text;
    // A reason of the wrong type stays empty, which the check below refuses when sending back; a
    // confirmation needs none.
    if (readTextMember(*body, "reason", text).isOk()) reason = std::string(trimSpace(text));
    if (!timeMember(*body, "updated_at", updatedAt).isOk()) updatedAt.reset();
  }
  if (sendBack && reason.empty())
    return writeErr(w, 400, "a reason is required to send a task back");
  const OffsetTime now = taskNow();
  Task stored, next;
  {
    std::unique_lock lk(tasksMu());
    // Unlocks before the answer is written. The lock is gone afterwards, so each use has to return
    // at once, as the calls below do.
    auto refuse = [&](auto&& answer) {
      lk.unlock();
      answer();
    };
    std::optional<Task> found = findTask(c->sdb, ref);
    if (!found) return refuse([&] { writeErr(w, 404, "task not found"); });
    stored = std::move(*found);
    // Admins may act on any task, others only on those assigned to them; the e-mails are compared
    // ignoring case.
    if (!c->admin && !equalFold(stored.AssigneeEmail, c->me))
      return refuse([&] {
        writeForbidden(w, "only the assignee or the manager can confirm or send back this task");
      });
    if (!ownSourceName(stored.Source))
      return refuse([&] {
        writeRefusal(w, 409, "external_readonly",
                     "this task comes from " + stored.Source +
                         ": confirm, close or reopen it there, the next sync follows");
      });
    // Only a second confirmation is refused. A done task can still be sent back, which reopens it
    // and removes its confirmation below.
    if (!sendBack && stored.Status == "done")
      return refuse([&] {
        writeJSON5(w, 409,
                   Json{{"ok", false},
                        {"error", "already_done"},
                        {"message",
                         stored.Key + " is already done (confirmed by " + stored.ConfirmedBy + ")"},
                        {"task", viewOf(stored)}});
      });
    if (staleAgainst(updatedAt, stored)) return refuse([&] { writeStale(w, stored); });
    // `stored` stays untouched from here on, because the history rows need the state before the
    // change.
    next = stored;
    next.UpdatedAt = now;
    next.UpdatedBy = c->me;
    if (sendBack) {
      next.Status = "sent_back";
      taskStatusMoved(next, c->me, now, stored);
      // Set here whatever the status was before, so sending back a task that is already
      // "sent_back" still renews the time and the person.
      next.StatusAt = now;
      next.StatusBy = c->me;
      next.SentBackReason = compactText(reason, 2000);
      next.SentBackBy = c->me;
      next.SentBackAt = now;
      next.Confirmed = false;
      next.ConfirmedBy.clear();
      next.ConfirmedAt = now;
    } else {
      next.Status = "done";
      taskStatusMoved(next, c->me, now, stored);
      next.Confirmed = true;
      next.ConfirmedBy = c->me;
      next.ConfirmedAt = now;
      taskAddUpdate(next, c->me, 100, "ok", "", now);
    }
    if (Status v = validTask(next); !v.isOk())
      return refuse([&] { writeErr(w, 400, v.message()); });
    // The result is kept and looked at only after unlocking, so the error answer is not written
    // under the lock either.
    Status st = putTaskRaw(c->sdb, next);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  writeHistoryRows(c->sdb, stored, next, c->me, now);
  Json ans{{"ok", true}, {"task", viewOf(next)}};
  projects::TeamShareResult pub;
  // A task not yet sent to its assignee must not reach the team through this step.
  if (!next.PendingSend) pub = publishTask(c->root, next);
  PlannerEventDiff d;
  d.Task = next.Key;
  d.Title = next.Title;
  d.Member = c->me;
  std::string action, summary;
  if (sendBack) {
    action = "sent_back";
    // The event carries a shorter reason than the task, which keeps up to 2000.
    d.Reason = compactText(reason, 300);
    // Names whoever assigned the task as the receiver, or its creator when nobody did.
    summary = c->me + " sent back " + next.Key + " " + next.Title + " \xE2\x86\x92 " +
              (next.AssignedBy.empty() ? next.CreatedBy : next.AssignedBy) + ": " + reason;
  } else {
    action = "confirmed";
    summary = c->me + " confirmed " + next.Key + " " + next.Title;
  }
  projects::Event ev = taskEvent(action, projects::determineSender(r), next, std::move(summary),
                                 plannerEventDiff(d));
  if (next.PendingSend) {
    projects::emitEventLocal(c->root, ev);
    ans["pending_send"] = true;
  } else {
    projects::emitEvent(c->root, ev);
    addPublicationKeys(ans, pub);
  }
  writeJSON(w, ans);
}

// ---- Progress ------------------------------------------------------------------------------

void apiTaskPersonProgress(web::Response& w, web::Request& r, const std::string& project,
                           const std::string& ref, bool personal) {
  Result<PersonProgressBody> body = decodeProgressBody(r);
  if (!body) return writeErr(w, 400, "invalid JSON body: " + body.message());
  const OffsetTime now = taskNow();
  std::optional<TaskScope> scope = taskScope(w, project, personal);
  if (!scope) return;
  const std::string &root = scope->root, &me = scope->me;
  const SessionsDBPtr& db = scope->db;
  const bool admin = scope->admin;
  Task stored, next;
  {
    std::unique_lock lk(tasksMu());
    // Personal tasks live behind their own pair of functions: what findMyTask reads must go back
    // through putMyTaskRaw further down.
    std::optional<Task> found = personal ? findMyTask(db, ref) : findTask(db, ref);
    if (!found) {
      lk.unlock();
      return writeErr(w, 404, "task not found");
    }
    stored = std::move(*found);
    // The assignee check does not apply to personal tasks.
    if (!personal && !admin && !equalFold(stored.AssigneeEmail, me)) {
      lk.unlock();
      return writeForbidden(w, "only the assignee or the manager can update this task's progress");
    }
    std::variant<Task, HttpErr> applied = personProgressApply(me, now, stored, *body);
    if (HttpErr* e = std::get_if<HttpErr>(&applied)) {
      lk.unlock();
      // The code alone is not enough: a status move on an external task is also a 409, but answers
      // with its message instead of the current task.
      if (e->code == 409 && e->msg == "stale") return writeStale(w, stored);
      return writeErr(w, e->code, e->msg);
    }
    next = std::move(std::get<Task>(applied));
    Status st = personal ? putMyTaskRaw(db, next) : putTaskRaw(db, next);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
  }
  writeHistoryRows(db, stored, next, me, now);
  TaskUpdate last;
  // Reads the newest update rather than the body, so the event shows what was recorded, including
  // values the rules filled in.
  if (!next.Updates.empty()) last = next.Updates.back();
  PlannerEventDiff d;
  d.Task = next.Key;
  d.Title = next.Title;
  d.Member = me;
  d.Pct = last.Pct;
  d.Note = compactText(last.Note, 200);
  d.Health = last.Health;
  std::string action = "progress";
  std::string summary = me + " moved " + next.Key + " to " + std::to_string(last.Pct) + "%";
  if (last.Health != "ok") summary += " [" + last.Health + ": " + compactText(last.Note, 120) + "]";
  // Only the step into "done" counts as a confirmation; a later note on a finished task is
  // ordinary progress.
  if (next.Status == "done" && stored.Status != "done") {
    action = "confirmed";
    summary = me + " confirmed " + next.Key + " " + next.Title;
  }
  projects::Event ev = taskEvent(action, projects::determineSender(r), next, std::move(summary),
                                 plannerEventDiff(d));
  Json ans{{"ok", true}, {"task", viewOf(next)}};
  if (personal || next.PendingSend) {
    projects::emitEventLocal(root, ev);
  } else {
    // Publishes before the event goes out, so those who follow the event can find the new state.
    addPublicationKeys(ans, publishTask(root, next));
    projects::emitEvent(root, ev);
  }
  writeJSON(w, ans);
}

}  // namespace zv::tasks
