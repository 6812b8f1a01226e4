/*
 * Answers the live view of the caller's tasks and carries out the decision on a proposed task.
 * Both handlers start from plannerLiveTasks, whose list also serves as the check of which tasks
 * the caller may touch. A decision looks up, checks and writes under tasksMu(), then releases it
 * before history, publication and the event. The live view and the moving of links are taken from
 * the installed LiveBinding, and the delete step can be replaced through a seam.
 */
#include "tasks/liveroutes.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "base/http_iface.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "tasks/agentlive.h"
#include "tasks/deps.h"
#include "tasks/depstates.h"
#include "tasks/eventdiff.h"
#include "tasks/links.h"
#include "tasks/mytasks.h"
#include "tasks/routeparts.h"
#include "tasks/rules.h"
#include "tasks/store.h"
#include "tasks/taskroutes.h"
#include "tasks/teamtasks.h"
#include "tasks/testing/liveroutes.h"
#include "tasks/userplan.h"
#include "tasks/views.h"

namespace zv::tasks {

namespace {

// A type of its own, because services().state<>() finds its object by type.
struct ProposalState {
  Seam<ProposalDelete> remove;
};

ProposalState& proposalState() {
  return projects::services().state<ProposalState>();
}

// An installed replacement takes over the whole choice. Otherwise a task goes to the personal
// delete when the store has no team or the task itself is personal, so a personal task met in a
// team store is still deleted as one. Called with tasksMu() held.
Status deleteProposal(const PlannerStore& store, const Task& p) {
  // Holding the shared pointer keeps the function alive during the call, even if another one is
  // set meanwhile. The pointer is taken as non-null; "none installed" is an empty function inside
  // it.
  std::shared_ptr<const ProposalDelete> fn = proposalState().remove.ref();
  if (*fn) return (*fn)(store, p);
  if (!store.team || p.Source == "personal") return deleteMyTaskRaw(store.sdb, p.ID);
  return deleteTaskRaw(store.sdb, p.ID);
}

TaskHistoryEntry historyRow(const Task& t, const OffsetTime& now, const std::string& actor,
                            std::string field, std::string old, std::string neu) {
  TaskHistoryEntry h;
  h.TaskID = t.ID;
  h.TS = now;
  h.Actor = actor;
  h.Field = std::move(field);
  h.Old = std::move(old);
  h.New = std::move(neu);
  return h;
}

projects::Event updatedEvent(const Task& t, std::string summary, const PlannerEventDiff& d) {
  projects::Event ev;
  ev.Kind = "task";
  ev.Action = "updated";
  ev.ObjectID = t.ID;
  ev.Summary = std::move(summary);
  ev.DiffJSON = plannerEventDiff(d);
  return ev;
}

// The merged task: T with P's reports, variations, links, later progress and
// earlier start; an open or sent-back target starts.
Task mergedInto(const Task& target, const Task& p, const std::string& me, const OffsetTime& now) {
  // Starting from a copy leaves the target's title, key and assignee in place, and the untouched
  // target stays available for the comparisons below.
  Task m = target;
  m.Updates = mergeTaskUpdates(target.Updates, p.Updates);
  m.Variations = mergeTaskVariations(target.Variations, p.Variations);
  m.Links = mergeTaskLinks(target.Links, p.Links);
  // The four progress fields move together, and only if the proposal's report is both later and
  // higher. With the target at 40, a later report of 30 or an earlier one of 60 changes nothing.
  if (p.ProgressAt > target.ProgressAt && target.ProgressAgent < p.ProgressAgent) {
    m.ProgressAgent = p.ProgressAgent;
    m.ProgressAt = p.ProgressAt;
    m.ProgressBy = p.ProgressBy;
    m.ProgressNote = p.ProgressNote;
  }
  // A zero time means not started and would otherwise compare as the earliest start, so it is
  // tested on both sides first.
  if (!p.StartedAt.isZero() && (target.StartedAt.isZero() || target.StartedAt > p.StartedAt))
    m.StartedAt = p.StartedAt;
  if (target.Status == "open" || target.Status == "sent_back") {
    m.Status = "in_progress";
    // Gets the target as the state before the move, since the status in m is already changed.
    taskStatusMoved(m, me, now, target);
  }
  m.UpdatedAt = now;
  m.UpdatedBy = me;
  return m;
}

}  // namespace

void setProposalDelete(ProposalDelete fn) {
  proposalState().remove.set(std::move(fn));
}

std::optional<LiveTasks> plannerLiveTasks(web::Response& w, const std::string& project,
                                          bool personal) {
  if (personal) {
    std::optional<MyTasksCtx> c = myTasksContext(w, project);
    if (!c) return std::nullopt;
    return LiveTasks{c->root, c->sdb, listMyTasks(c->sdb)};
  }
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return std::nullopt;
  LiveTasks out{c->root, c->sdb, {}};
  // Owners and admins get the whole list, others the tasks whose assignee matches their own
  // address in any letter case.
  for (Task& t : listTasks(c->sdb))
    if (c->admin || equalFold(t.AssigneeEmail, c->me)) out.tasks.push_back(std::move(t));
  return out;
}

void apiTasksLive(web::Response& w, web::Request& r, const std::string& project, bool personal) {
  std::shared_ptr<const LiveBinding> b = liveBinding();
  if (!b->liveView)
    return writeErr(
        w, 501,
        std::string("not implemented yet: GET ") + (personal ? "mytasks" : "tasks") + "/live");
  std::optional<LiveTasks> v = plannerLiveTasks(w, project, personal);
  if (!v) return;
  // One instant serves the "now" field, the live view and the dependency states, so the parts of
  // an answer agree.
  const SysTime now = taskNow().time;
  Json ans = Json::object();
  ans["ok"] = true;
  ans["now"] = formatOffsetTime(localOffsetTime(now));
  b->liveView(ans, r, v->root, v->sdb, v->tasks, now);
  // The dependency states of the shown open tasks, resolved over their plan.
  const std::vector<Task> plan = personal ? v->tasks : listTasks(v->sdb);
  const views::plHoursCfg cfg = views::plannerHoursCfg(v->root);
  // Indexed over the whole plan, not just the visible tasks: in the team form a member's task may
  // depend on one assigned to somebody else.
  const TaskKeyIndex index = taskDepsByKey(plan);
  Json deps = Json::object();
  for (const Task& t : v->tasks) {
    // Done tasks and tasks without dependencies get no key in "deps", so a client must take a
    // missing ID as nothing to show.
    if (t.DependsOn.empty() || t.Status == "done") continue;
    Json list = Json::array();
    for (const TaskDep& d : taskDepsOf(index, cfg, now, t))
      list.push_back(taskDepToJson(d));
    deps[t.ID] = std::move(list);
  }
  ans["deps"] = std::move(deps);
  writeJSON(w, ans);
}

void apiTaskProposal(web::Response& w, web::Request& r, const std::string& project,
                     const std::string& ref, bool personal) {
  std::optional<LiveTasks> v = plannerLiveTasks(w, project, personal);
  if (!v) return;
  // IDs are collected, not references, because the ref in the path may be given in another form
  // than the ID.
  std::set<std::string> visible;
  for (const Task& t : v->tasks)
    visible.insert(t.ID);

  web::BodyRead body = r.readBody(kProposalBodyLimit);
  if (!body.ok()) return writeErr(w, 400, "invalid JSON body");
  Result<Json> parsed = parseJSON(body.bytes);
  if (!parsed || !parsed->is_object()) return writeErr(w, 400, "invalid JSON body");
  const Json& in = *parsed;
  // An absent or null field reads as an empty string and any other non-string as nullopt, which
  // becomes a 400. So a confirm may leave out "into".
  auto textOf = [&](const char* k) -> std::optional<std::string> {
    auto it = in.find(k);
    if (it == in.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> op = textOf("op"), into = textOf("into");
  if (!op || !into) return writeErr(w, 400, "invalid JSON body");

  PlannerStore store = plannerStoreFor(v->root, v->sdb);
  // Clearing the flag sends the delete to the personal tasks and skips publication for the rest of
  // this request.
  if (personal) store.team = false;
  const std::string& me = store.identity;
  const OffsetTime now = taskNow();

  // Taken only after the body has been read and parsed, so a slow client does not hold up the
  // other users of the lock.
  std::unique_lock lk(tasksMu());
  // Read again under the lock, since the list above was made before it. A task outside the
  // caller's list gets the same 404 as one that does not exist.
  std::optional<Task> p = store.find(ref);
  if (!p || !visible.count(p->ID)) {
    lk.unlock();
    return writeErr(w, 404, "no such task");
  }
  // A second confirm of the same task ends here with 409, because the first one cleared the flag.
  if (!p->AutoCreated) {
    lk.unlock();
    return writeErr(w, 409, p->Key + " is not a proposal");
  }

  if (*op == "confirm") {
    Task t = *p;
    t.AutoCreated = false;
    t.UpdatedAt = now;
    t.UpdatedBy = me;
    Status st = store.put(t);
    lk.unlock();
    if (!st.isOk()) return writeErr(w, 500, st.message());
    putTaskHistory(store.sdb, historyRow(t, now, me, "auto_created", "true", "false"));
    Json ans{{"ok", true}, {"task", routes::viewOf(t)}};
    if (store.team && t.Source != "personal") addPublicationKeys(ans, publishTask(store.root, t));
    PlannerEventDiff d;
    d.Task = t.Key;
    d.Title = t.Title;
    d.Changed = {"auto_created"};
    d.Sub = "update";
    store.event(updatedEvent(t, me + " confirmed " + t.Key + " " + t.Title, d), t);
    return writeJSON(w, ans);
  }
  if (*op != "merge") {
    lk.unlock();
    return writeErr(w, 400, "op: confirm or merge");
  }

  std::optional<Task> target = store.find(*into);
  // The target must be another task than the proposal, visible to the caller and not done; these
  // cases share one message.
  if (!target || target->ID == p->ID || !visible.count(target->ID) || target->Status == "done") {
    lk.unlock();
    return writeErr(w, 400, "into: an open task of yours");
  }
  const Task m = mergedInto(*target, *p, me, now);
  // The target is stored first, so the proposal is deleted only once its reports are in the
  // target. A failed store leaves the proposal where it is.
  Status st = store.put(m);
  if (st.isOk()) st = deleteProposal(store, *p);
  lk.unlock();
  if (!st.isOk()) return writeErr(w, 500, st.message());

  // Skipped when no mover is installed. The last argument is true when the target counts as
  // personal.
  if (std::shared_ptr<const LiveBinding> b = liveBinding(); b->moveLinks)
    b->moveLinks(store.sdb, p->ID, m, !(store.team && m.Source != "personal"));

  // Two rows, one under each task's ID, so the merge can be followed from either side.
  putTaskHistory(store.sdb, historyRow(*p, now, me, "deleted", p->Key + " " + p->Title,
                                       "merged into " + m.Key));
  putTaskHistory(store.sdb, historyRow(m, now, me, "updates", "", "merged " + p->Key));
  Json ans{{"ok", true}, {"task", routes::viewOf(m)}};
  // The sources are tested separately because the two tasks may differ: a team proposal merged
  // into a personal task publishes just its deletion. The outcome of that goes to logIfUnshared
  // and does not change the answer.
  if (store.team) {
    if (m.Source != "personal") addPublicationKeys(ans, publishTask(store.root, m));
    if (p->Source != "personal")
      projects::logIfUnshared(
          "merged proposal",
          projects::publishTeamEvent(store.root, "task_delete",
                                     taskDeletePayloadToJson({p->ID, p->Key, now, me})));
  }
  PlannerEventDiff d;
  d.Task = m.Key;
  d.Title = m.Title;
  // The event belongs to the target; the key of the deleted proposal survives here and in the
  // summary.
  d.Keys = {p->Key};
  d.Sub = "update";
  store.event(
      updatedEvent(m, me + " merged " + p->Key + " " + p->Title + " into " + m.Key + " " + m.Title,
                   d),
      m);
  writeJSON(w, ans);
}

}  // namespace zv::tasks
