/*
 * Stores which task each agent session works on and carries out what follows from a new binding. A
 * binding goes through plannerLiveSetLinkOver, which writes the new record, then removes the
 * proposal the session left if it is still empty, then activates the task. Callers hold
 * plannerLiveMu around reading the old record and writing the new one, and must not hold tasksMu,
 * which the later steps take themselves. The clock and the deletion of proposals can be replaced
 * through seams.
 */
#include "planner/links.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/seam.h"
#include "base/text.h"
#include "kv/kv.h"
#include "planner/testing/links.h"
#include "projects/services.h"
#include "tasks/agentlive.h"
#include "tasks/agentops.h"
#include "tasks/eventdiff.h"
#include "tasks/mytasks.h"
#include "tasks/rules.h"
#include "tasks/store.h"

namespace zv::planner {

namespace {

struct PlannerClock {
  std::function<SysTime()> now;
};

// The seam lives in the services object rather than in a global, so a replaced clock lasts as long
// as that object.
Seam<PlannerClock>& clockSeam() {
  return projects::services().state<Seam<PlannerClock>>();
}

struct ProposalDeleter {
  ProposalDelete del;
};

Seam<ProposalDeleter>& deleteSeam() {
  return projects::services().state<Seam<ProposalDeleter>>();
}

Status deleteProposal(const SessionsDBPtr& sdb, std::string_view id) {
  // The shared pointer keeps the function alive for the whole call, even when another thread sets
  // a new one meanwhile.
  std::shared_ptr<const ProposalDeleter> d = deleteSeam().ref();
  return d->del ? d->del(sdb, id) : tasks::deleteMyTaskRaw(sdb, id);
}

// The text carries the local offset, and timeOf keeps only the instant, so a record still reads
// correctly after the machine's zone has changed.
std::string timeText(SysTime t) {
  return formatOffsetTime(localOffsetTime(t));
}

// A missing, non-text or unparsable time becomes SysTime{}, the value that stands for "not set" in
// a link.
SysTime timeOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return SysTime{};
  Result<OffsetTime> t = parseOffsetTime(it->get<std::string>());
  return t ? t->time : SysTime{};
}

std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SysTime plannerNow() {
  std::shared_ptr<const PlannerClock> c = clockSeam().ref();
  return c->now ? c->now() : nowTime();
}

void setPlannerClock(std::function<SysTime()> now) {
  clockSeam().set(PlannerClock{std::move(now)});
}

void setPlannerProposalDelete(ProposalDelete del) {
  deleteSeam().set(ProposalDeleter{std::move(del)});
}

// Empty texts, zero numbers and false flags are left out, because reading gives the same defaults
// back. The four times are written even when unset.
Json plannerLiveLinkToJson(const plannerLiveLink& l) {
  Json j = Json::object();
  j["session"] = l.session;
  if (!l.parent.empty()) j["parent"] = l.parent;
  if (!l.taskID.empty()) j["task_id"] = l.taskID;
  if (!l.taskKey.empty()) j["task_key"] = l.taskKey;
  if (l.personal) j["personal"] = true;
  if (!l.agent.empty()) j["agent"] = l.agent;
  if (!l.how.empty()) j["how"] = l.how;
  if (l.score != 0) j["score"] = l.score;
  j["at"] = timeText(l.at);
  if (l.tries != 0) j["tries"] = l.tries;
  if (l.judged) j["judged"] = true;
  j["read_at"] = timeText(l.readAt);
  j["measured_to"] = timeText(l.measuredTo);
  j["seen"] = timeText(l.seen);
  return j;
}

// Fails only on text that is not JSON or not an object. A text, number or time field that is
// absent or of the wrong type falls back to its default, so records without the newer fields stay
// readable.
Result<plannerLiveLink> plannerLiveLinkFromJson(std::string_view text) {
  Result<Json> j = parseJSON(text);
  if (!j) return j.status();
  if (!j->is_object()) return Status::invalidArgument("planner link: not an object");
  const Json& v = *j;
  plannerLiveLink l;
  l.session = textOf(v, "session");
  l.parent = textOf(v, "parent");
  l.taskID = textOf(v, "task_id");
  l.taskKey = textOf(v, "task_key");
  l.personal = v.value("personal", false);
  l.agent = textOf(v, "agent");
  l.how = textOf(v, "how");
  if (auto it = v.find("score"); it != v.end() && it->is_number()) l.score = it->get<double>();
  l.at = timeOf(v, "at");
  if (auto it = v.find("tries"); it != v.end() && it->is_number_integer())
    l.tries = it->get<int64_t>();
  l.judged = v.value("judged", false);
  l.readAt = timeOf(v, "read_at");
  l.measuredTo = timeOf(v, "measured_to");
  l.seen = timeOf(v, "seen");
  return l;
}

std::optional<plannerLiveLink> plannerLiveGet(const SessionsDBPtr& sdb, std::string_view code) {
  if (!sdb || !sdb->sessions() || code.empty()) return std::nullopt;
  std::optional<std::string> raw;
  (void)sdb->sessions()->view([&](kv::Tx& tx) {
    // A read cannot create the bucket; before the first link is stored its absence simply means no
    // record.
    if (kv::Bucket* b = tx.bucket(kPlannerLiveBucket)) raw = b->get(code);
    return Status::ok();
  });
  if (!raw) return std::nullopt;
  Result<plannerLiveLink> l = plannerLiveLinkFromJson(*raw);
  if (!l) return std::nullopt;
  return std::move(*l);
}

// Replaces the whole record, so a caller that changes one field must start from the stored link or
// lose the others.
void plannerLivePut(const SessionsDBPtr& sdb, const plannerLiveLink& l) {
  if (!sdb || !sdb->sessions() || l.session.empty()) return;
  const std::string value = plannerLiveLinkToJson(l).dump();
  (void)sdb->sessions()->update([&](kv::Tx& tx) {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kPlannerLiveBucket);
    if (!b) return b.status();
    return (*b)->put(l.session, value);
  });
}

std::vector<plannerLiveLink> plannerLiveLinks(const SessionsDBPtr& sdb) {
  std::vector<plannerLiveLink> out;
  if (!sdb || !sdb->sessions()) return out;
  (void)sdb->sessions()->view([&](kv::Tx& tx) {
    kv::Bucket* b = tx.bucket(kPlannerLiveBucket);
    if (!b) return Status::ok();
    return b->forEach([&](const std::string&, const std::string& v) {
      Result<plannerLiveLink> l = plannerLiveLinkFromJson(v);
      // Unbound and undecodable records are skipped, and the ok result lets the scan go on past
      // them.
      if (l && !l->taskID.empty()) out.push_back(std::move(*l));
      return Status::ok();
    });
  });
  // Links with equal times keep the order in which the store gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const plannerLiveLink& a, const plannerLiveLink& b) { return a.at < b.at; });
  return out;
}

std::string plannerLiveHowText(std::string_view how) {
  if (how == "key") return "named in the prompt";
  if (how == "take") return "taken by the agent";
  if (how == "parent") return "the parent session's task";
  if (how == "match") return "matched the prompt";
  if (how == "create") return "created for this session";
  return "";
}

std::string plannerSessionLabel(const AgentSession& s) {
  if (!s.Declared.empty()) return s.Declared;
  if (!s.Name.empty()) return s.Name;
  return s.ID;
}

std::optional<AgentSession> plannerLiveSessionFor(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view text) {
  const std::string_view n = trimSpace(text);
  if (n.empty()) return std::nullopt;
  if (std::optional<AgentSession> s = agents::agentSessionGet(n, root, sdb)) return s;
  for (AgentSession& s : agents::agentSessionsFor(root, sdb)) {
    if (s.Status == "ended") continue;
    // A declared name hides the other one: a session named "Codex 1" that declared "Builder" is
    // found here as "builder" but not as "Codex 1".
    if (equalFold(s.Declared.empty() ? s.Name : s.Declared, n)) return std::move(s);
  }
  return std::nullopt;
}

Task plannerLiveSetLink(const PlannerStore& store, std::string_view how, double score,
                        const AgentSession& s, const Task& t, SysTime now) {
  return plannerLiveSetLinkOver(store, how, score, s, t, now, plannerLiveGet(store.sdb, s.ID));
}

Task plannerLiveSetLinkOver(const PlannerStore& store, std::string_view how, double score,
                            const AgentSession& s, const Task& t, SysTime now,
                            const std::optional<plannerLiveLink>& old) {
  // Leaving an unbound record is not a move: there is no earlier task to clean up after, and its
  // measured_to stays.
  const bool moved = old && !old->taskID.empty() && old->taskID != t.ID;
  plannerLiveLink l;
  l.session = s.ID;
  l.parent = s.Parent;
  l.taskID = t.ID;
  l.taskKey = t.Key;
  // False only for a task of a team store whose source is not personal; in a store without a team
  // each link is personal.
  l.personal = !(store.team && t.Source != "personal");
  l.agent = plannerSessionLabel(s);
  l.how = std::string(how);
  // Two decimals are kept, so 0.876 is stored as 0.88.
  l.score = std::round(score * 100) / 100;
  l.at = now;
  l.judged = true;
  if (old) {
    l.readAt = old->readAt;
    // The mark belongs to the work on one task; after a move it is cleared so the old task's mark
    // does not carry over to the new one.
    l.measuredTo = moved ? SysTime{} : old->measuredTo;
  }
  plannerLivePut(store.sdb, l);
  // The new link is written first, so an interruption here leaves a spare proposal rather than a
  // link to a deleted task.
  if (moved) plannerLiveDropEmptyProposal(store, old->taskID, s.ID);
  return plannerLiveActivate(store, how, s, t, now);
}

Task plannerLiveActivate(const PlannerStore& store, std::string_view how, const AgentSession& s,
                         const Task& t, SysTime now) {
  const std::string label = plannerSessionLabel(s);
  const OffsetTime at = localOffsetTime(now);
  std::optional<Task> stored;
  Task next;
  bool saved = false;
  {
    // The lock covers the fresh read, the change and the write, so no change made under the same
    // lock in between is overwritten by the caller's older copy. History, publishing and the event
    // wait until it is released.
    std::lock_guard lk(tasks::tasksMu());
    stored = store.find(t.ID);
    // A task that is gone gives the caller's copy back, with no event.
    if (!stored) return t;
    next = *stored;
    bool changed = false;
    if (next.Status == "open" || next.Status == "sent_back") {
      next.Status = "in_progress";
      tasks::taskStatusMoved(next, label, at, *stored);
      changed = true;
    }
    // The label takes over from an earlier taker, except that a sub-agent bound through its parent
    // leaves an existing one in place. A task in another state, such as done, keeps its taker.
    if (next.Status == "in_progress" && next.TakenBy != label &&
        !(how == "parent" && !next.TakenBy.empty())) {
      next.TakenBy = label;
      changed = true;
    }
    if (changed) {
      next.UpdatedAt = at;
      next.UpdatedBy = store.identity;
      saved = store.put(next).isOk();
      // After a failed write the event and the returned task must show what is stored, not the
      // change that was lost.
      if (!saved) next = *stored;
    }
  }
  if (saved) {
    tasks::agentops::historyRows(store, *stored, next, label, at);
    tasks::agentops::publish(store, next);
  }
  // Each binding other than a take records the event, even when the task was already in progress
  // under this label and nothing was saved.
  if (how != "take") {
    projects::Event ev;
    ev.Agent = label;
    ev.Kind = "task";
    ev.Action = "taken";
    ev.ObjectID = next.ID;
    ev.Session = s.ID;
    ev.Parent = s.Parent;
    ev.Summary = label + " works on " + next.Key + " " + next.Title +
                 " (Zorvane: " + plannerLiveHowText(how) + ")";
    tasks::PlannerEventDiff d;
    d.Task = next.Key;
    d.Title = next.Title;
    d.Sub = "activate";
    d.Reason = std::string(how);
    ev.DiffJSON = tasks::plannerEventDiff(d);
    store.event(std::move(ev), next);
  }
  return next;
}

void plannerLiveDropEmptyProposal(const PlannerStore& store, std::string_view taskID,
                                  std::string_view code) {
  // Another session still bound to the task keeps it; the leaving session itself is not counted.
  for (const plannerLiveLink& l : plannerLiveLinks(store.sdb))
    if (l.session != code && l.taskID == taskID) return;
  std::lock_guard lk(tasks::tasksMu());
  std::optional<Task> t = store.find(taskID);
  // One sign of use is enough to keep the task: reported progress, an update, a variation or a
  // link. Tasks that were not created automatically are never removed here.
  if (!t || !t->AutoCreated || t->ProgressAgent > 0 || !t->Updates.empty() ||
      !t->Variations.empty() || !t->Links.empty())
    return;
  if (store.team && t->Source != "personal") return;
  // The row says the task is gone only when it is.
  if (!deleteProposal(store.sdb, t->ID).isOk()) return;
  // The row is built from the copy read before the delete, since the store no longer has the key
  // and title.
  tasks::TaskHistoryEntry h;
  h.TaskID = t->ID;
  h.TS = localOffsetTime(plannerNow());
  h.Actor = "zorvane";
  h.Field = "deleted";
  h.Old = t->Key + " " + t->Title;
  tasks::putTaskHistory(store.sdb, std::move(h));
}

void plannerLiveOnAgentMove(const PlannerStore& store, std::string_view agent, const Task& t,
                            std::string_view how, SysTime now) {
  // plannerLiveMu is taken before tasksMu, and activation locks tasksMu itself; a caller already
  // holding it would block itself or reverse that order.
  requireNotHeld(tasks::tasksMu(), "tasksMu", "plannerLiveOnAgentMove");
  std::optional<AgentSession> s = plannerLiveSessionFor(store.root, store.sdb, agent);
  if (!s) return;
  std::lock_guard lk(tasks::plannerLiveMu());
  // Taking the task again keeps the existing link, with its reason, score and measured_to.
  if (std::optional<plannerLiveLink> l = plannerLiveGet(store.sdb, s->ID); l && l->taskID == t.ID)
    return;
  plannerLiveSetLink(store, how, 0, *s, t, now);
}

std::string plannerLiveTakerRename(const PlannerStore& store, std::string_view agent,
                                   const Task& t) {
  const std::string a(trimSpace(agent));
  if (a.empty() || t.Status != "in_progress" || equalFold(t.TakenBy, a)) return "";
  std::optional<AgentSession> s = plannerLiveSessionFor(store.root, store.sdb, a);
  if (!s) return "";
  // Only an empty taker, or one that is this session's own name or code, may be replaced. With
  // "Codex 1" recorded and "Builder" reporting for the same session, the result is "Builder";
  // another agent's name stays.
  if (!t.TakenBy.empty() && t.TakenBy != s->Name && t.TakenBy != s->ID) return "";
  if (std::optional<plannerLiveLink> l = plannerLiveGet(store.sdb, s->ID); l && l->taskID == t.ID)
    return a;
  // A sub-agent may have no link of its own to the task, so its parent's link counts, but only
  // while nobody has taken the task.
  if (!s->Parent.empty() && t.TakenBy.empty())
    if (std::optional<plannerLiveLink> p = plannerLiveGet(store.sdb, s->Parent);
        p && p->taskID == t.ID)
      return a;
  return "";
}

}  // namespace zv::planner
