/*
 * Turns the text of a prompt or brief request into a session's task binding and the plan line that
 * reports it. Control runs through plannerLiveOnText, which settles on the cheapest evidence first
 * and carries one working link record from step to step, so tries, the plan read and the proposal
 * chance survive whatever the outcome. That record is written once at the end, either replaced by
 * a binding or saved with one more try. The other functions supply evidence (keys, claimed files,
 * open tasks) or render a bound task.
 */
#include "planner/bind.h"

#include <re2/re2.h>

#include <mutex>

#include "base/civildate.h"
#include "base/text.h"
#include "planner/dayrec.h"
#include "planner/expire.h"
#include "planner/match.h"
#include "planner/measure.h"
#include "planner/propose.h"
#include "tasks/agentlive.h"
#include "tasks/agentops.h"
#include "tasks/eventdiff.h"
#include "tasks/mytasks.h"
#include "writes/claims.h"

namespace zv::planner {

namespace {

// Both word boundaries matter: "P-123456" is a key, but "P-1234567" and "abcdefg-1" give none, not
// even a shortened one. The pattern is compiled on first use and then shared.
const RE2& plannerLiveKeyRe() {
  static const RE2 re(R"((?i)\b([a-z]{1,6}-\d{1,6})\b)");
  return re;
}

// An empty source counts as the planner's own, so a task without one stays bindable while, say, a
// "github" task does not.
bool ownSource(std::string_view s) {
  return s.empty() || s == "zorvane" || s == "personal";
}

// Tells bindings inferred from the prompt's text from those that rest on a named key, a take or
// the parent.
bool guessed(std::string_view how) {
  return how == "match" || how == "create";
}

// The line is built from the task that plannerLiveSetLink returns, not from t, because binding can
// change the task's status and taker.
std::string bindLine(const PlannerStore& store, std::string_view how, double score,
                     const AgentSession& s, const Task& t, SysTime now) {
  return plannerLiveLine(store, how, plannerLiveSetLink(store, how, score, s, t, now));
}

// Binds over the session's unbound record w as the store would hand it back
// (its times as stored), instead of storing w only to read it again: the
// binding replaces it anyway, so one write fewer.
std::string bindLineOver(const PlannerStore& store, std::string_view how, double score,
                         const AgentSession& s, const Task& t, SysTime now,
                         const plannerLiveLink& w) {
  // If w does not parse back, old stays empty and the binding is made without an earlier record.
  Result<plannerLiveLink> stored = plannerLiveLinkFromJson(plannerLiveLinkToJson(w).dump());
  std::optional<plannerLiveLink> old;
  if (stored) old = std::move(*stored);
  return plannerLiveLine(store, how, plannerLiveSetLinkOver(store, how, score, s, t, now, old));
}

void readEvent(const PlannerStore& store, const AgentSession& s, size_t n) {
  const std::string label = plannerSessionLabel(s);
  projects::Event ev;
  ev.Agent = label;
  ev.Kind = "task";
  ev.Action = "read";
  ev.Session = s.ID;
  ev.Parent = s.Parent;
  ev.Summary = label + " read the plan (" + std::to_string(n) + " open task(s))";
  tasks::PlannerEventDiff d;
  d.N = static_cast<int64_t>(n);
  d.Sub = "read";
  ev.DiffJSON = tasks::plannerEventDiff(d);
  // The event is about the plan as a whole, so its subject is a blank task that carries nothing
  // but a source.
  Task subject;
  subject.Source = store.team ? "zorvane" : "personal";
  store.event(std::move(ev), subject);
}

}  // namespace

// Returns the first key in text order that names a bindable task. Rejected and unknown keys use up
// the eight attempts too, so a valid ninth key is not seen. Unlike plannerLiveCandidates, this
// accepts a proposed_done task, since the person named it outright.
std::optional<Task> plannerLiveKeyIn(const PlannerStore& store, std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  std::string key;
  for (int n = 0; n < 8 && RE2::FindAndConsume(&in, plannerLiveKeyRe(), &key); ++n) {
    std::optional<Task> t = store.find(key);
    if (!t || t->Status == "done" || !ownSource(t->Source)) continue;
    // In a team store a task must be assigned to the signed-in identity; personal tasks are exempt
    // from that check.
    if (store.team && t->Source != "personal" && !equalFold(t->AssigneeEmail, store.identity))
      continue;
    return t;
  }
  return std::nullopt;
}

std::vector<std::string> plannerLiveFilesOf(const std::string& root, SysTime now,
                                            const AgentSession& s) {
  std::vector<std::string> out;
  for (const writes::FileClaim& c : writes::claimsLocal(root, now)) {
    // A sub-agent also counts its parent's claims. The declared name is compared without regard to
    // case, and only when set, so that an empty name cannot match claims without an agent. Paths
    // claimed twice appear twice.
    const bool mine = c.Session == s.ID || (!s.Parent.empty() && c.Session == s.Parent) ||
                      (!s.Declared.empty() && equalFold(c.Agent, s.Declared));
    if (mine) out.insert(out.end(), c.Paths.begin(), c.Paths.end());
  }
  return out;
}

// Collects the tasks that matching may choose from. A team store's open list is joined with the
// person's own tasks, so one task can arrive twice; the first copy of an ID wins.
std::vector<Task> plannerLiveCandidates(const PlannerStore& store) {
  std::vector<Task> all = store.open();
  if (store.team) {
    std::vector<Task> mine = tasks::openMyTasks(store.sdb);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::vector<Task> out;
  std::set<std::string> ids;
  for (Task& t : all) {
    if (t.Status == "done" || t.Status == "proposed_done" || !ownSource(t.Source)) continue;
    if (store.team && t.Source != "personal" && !equalFold(t.AssigneeEmail, store.identity))
      continue;
    // The ID is copied into the set before the task is moved out below.
    if (!ids.insert(t.ID).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Creates the automatic proposal already in progress, starting on now's local day. Text that
// yields no title is an error, as is a failed creation; the caller then leaves the session
// unbound.
Result<Task> plannerLiveCreate(const PlannerStore& store, std::string_view text,
                               const AgentSession& s, SysTime now) {
  const std::string title = plannerLiveTitle(text);
  if (title.empty()) return Status::invalidArgument("no title");
  const std::string label = plannerSessionLabel(s);
  tasks::PlannerAgentArgs a;
  a.title = title;
  a.description = compactText(trimSpace(text), 2000);
  a.status = "in_progress";
  const std::string today = plLocalDay(now);
  Result<tasks::AgentCreated> c = tasks::plannerAgentCreateTask(
      store, s.ID,
      [&](Task& t) {
        t.AutoCreated = true;
        t.UserStart = today;
      },
      a, label, localOffsetTime(now));
  if (!c) return c.status();
  return std::move(c->task);
}

// "M" needs an assigner who differs from the assignee: a task a lead gave to someone else is "M",
// while a self-assigned, unassigned, personal or agent-made one is "U".
std::string plannerLiveLane(const Task& t) {
  if (t.Origin == "agent" || t.Source == "personal") return "U";
  if (t.AssignedBy.empty()) return "U";
  return equalFold(t.AssignedBy, t.AssigneeEmail) ? "U" : "M";
}

std::string plannerLiveLine(const PlannerStore&, std::string_view how, const Task& t) {
  std::string out = "Zorvane plan: you are working on " + t.Key + " " + compactText(t.Title, 90) +
                    " (" + plannerLiveLane(t) + ", " + std::to_string(t.ProgressAgent) + "%) — " +
                    plannerLiveHowText(how) + ".";
  if (t.AutoCreated)
    out +=
        " No open task matched: Zorvane created this one for you (the person confirms it, "
        "merges it or deletes it); set your plan if it is wrong: task_update {task, plan_title, "
        "todo, start, hours, reason}.";
  out +=
      " Report to the plan with task_update {task, message, pct} (or task_progress); a "
      "different choice from the plan: task_update {task, variation}; a change of your plan: "
      "task_update {task, start, hours, todo, reason}; done: task_propose_done. Another task: "
      "task_take it.";
  return out;
}

Json stTaskToJson(const STTask& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  if (!t.Key.empty()) j["key"] = t.Key;
  if (!t.Title.empty()) j["title"] = t.Title;
  if (!t.Lane.empty()) j["lane"] = t.Lane;
  j["pct"] = t.Pct;
  if (!t.Status.empty()) j["status"] = t.Status;
  if (!t.How.empty()) j["how"] = t.How;
  if (t.Personal) j["personal"] = true;
  if (t.Proposal) j["proposal"] = true;
  return j;
}

// Looks one level up at most: a sub-agent without a task shows its parent's, together with the
// parent's reason, such as "create". A link whose task no longer exists gives none, without trying
// the parent.
std::optional<STTask> plannerSessionTask(const std::string& root, const SessionsDBPtr& sdb,
                                         std::string_view code) {
  std::optional<plannerLiveLink> l = plannerLiveGet(sdb, code);
  if (!l || l->taskID.empty()) {
    std::optional<AgentSession> s = agents::agentSessionGet(code, root, sdb);
    if (s && !s->Parent.empty()) l = plannerLiveGet(sdb, s->Parent);
  }
  if (!l || l->taskID.empty()) return std::nullopt;
  std::optional<Task> t = tasks::plannerStoreFor(root, sdb).find(l->taskID);
  if (!t) return std::nullopt;
  return STTask{t->ID,
                t->Key,
                t->Title,
                plannerLiveLane(*t),
                t->ProgressAgent,
                t->Status,
                l->how,
                t->Source == "personal",
                t->AutoCreated};
}

std::string plannerLiveOnText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view agent, std::string_view text, bool brief,
                              SysTime now) {
  if (!sdb || root.empty() || trimSpace(agent).empty()) return "";
  const std::optional<AgentSession> found = plannerLiveSessionFor(root, sdb, agent);
  if (!found) return "";
  const AgentSession& s = *found;
  const PlannerStore store = tasks::plannerStoreFor(root, sdb);
  // Held from here to the end, because the link is read, judged and written back; two prompts
  // interleaving could both create a proposal for one session.
  std::lock_guard lk(tasks::plannerLiveMu());
  plannerQuestionCleanupOnce(store, now);
  std::optional<plannerLiveLink> link = plannerLiveGet(sdb, s.ID);

  // Tested before the try limit, so a key still binds after three misses. A key naming the task
  // already bound falls through and is handled as an ordinary prompt.
  if (std::optional<Task> t = plannerLiveKeyIn(store, text); t && (!link || link->taskID != t->ID))
    return bindLine(store, "key", 0, s, *t, now);

  plannerLiveLink w;
  if (link && !link->taskID.empty()) {
    std::optional<Task> t = store.find(link->taskID);
    if (!t) {
      w = *link;
      // The task is gone, but its record keeps tries, judged and readAt, so the session does not
      // start over with a fresh allowance.
      w.taskID.clear();
      w.taskKey.clear();
    } else {
      if (!brief) {
        plannerLiveMeasureGap(store, now, s, *link, *t);
        // Read again after measuring, so that the put below does not write back a copy older than
        // the stored link.
        if (std::optional<plannerLiveLink> again = plannerLiveGet(sdb, s.ID)) link = again;
      }
      if (!plannerLiveLinkStale(sdb, plannerLinkIdle(root), now, s, *link)) {
        if (brief) return plannerLiveLine(store, link->how, *t);
        if (guessed(link->how)) {
          // Only inferred bindings have seen refreshed by a prompt; the others are left as stored.
          link->seen = now;
          plannerLivePut(sdb, *link);
        }
        return "";
      }
      // The binding has gone stale: the search goes on with the record that expiring it returns.
      w = plannerLiveExpire(sdb, now, *link);
    }
  } else if (link) {
    w = *link;
  } else {
    w.session = s.ID;
    w.parent = s.Parent;
    w.agent = plannerSessionLabel(s);
    w.at = now;
  }

  // Returns before anything is counted, so tries rests at 3 under further prompts, while a brief
  // request goes on and can raise it to 4.
  if (w.tries >= 3 && !brief) return "";
  // A sub-agent takes its parent's task before its own words are matched, provided the parent's
  // link still holds and its task still exists.
  if (!s.Parent.empty())
    if (std::optional<plannerLiveLink> p = plannerLiveGet(sdb, s.Parent);
        p && plannerLiveParentHolds(root, sdb, now, *p))
      if (std::optional<Task> pt = store.find(p->taskID))
        return bindLine(store, "parent", 0, s, *pt, now);

  const std::vector<Task> cands = plannerLiveCandidates(store);
  // A zero readAt means this record has not read the plan yet, so repeated attempts log one read
  // event, not one each.
  if (w.readAt == SysTime{}) {
    w.readAt = now;
    readEvent(store, s, cands.size());
  }
  if (PlMatch m = plannerLiveMatch(cands, text, plannerLiveFilesOf(root, now, s)); m.task) {
    return bindLineOver(store, "match", m.score, s, *m.task, now, w);
  }
  if (std::optional<Task> same = plannerLiveSameTitle(cands, text)) {
    // Recorded as "match" with score 0, since equal titles involve no scoring.
    return bindLineOver(store, "match", 0, s, *same, now, w);
  }
  if (!w.judged && w.tries == 0 && plannerLiveRealText(text)) {
    // Set before permission is asked, so a refused or failed creation uses up the chance as well;
    // the put at the end saves that.
    w.judged = true;
    if (plannerLiveMayProposeFor(root, text, brief, s))
      if (Result<Task> c = plannerLiveCreate(store, text, s, now)) {
        return bindLineOver(store, "create", 0, s, *c, now, w);
      }
  }
  ++w.tries;
  plannerLivePut(sdb, w);
  return "";
}

}  // namespace zv::planner
