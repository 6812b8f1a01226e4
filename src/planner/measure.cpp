/*
 * Turns the stretch since a session was last measured into work and pause minutes and reports them
 * as an event. Both entry points, the gap measure and the end measure, choose an end time and pass
 * it to plannerLiveMeasure, which advances the link so that stretches do not overlap.
 */
#include "planner/measure.h"

#include <mutex>

#include "planner/dayrec.h"
#include "planner/segments.h"
#include "tasks/agentlive.h"
#include "tasks/eventdiff.h"

namespace zv::planner {

std::string plannerLiveDur(int64_t m) {
  if (m < 60) return std::to_string(m) + " min";
  if (m % 60) return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
  return std::to_string(m / 60) + " h";
}

void plannerLiveMeasure(const PlannerStore& store, SysTime end, const AgentSession& s,
                        plannerLiveLink& l, const Task& t, bool final) {
  SysTime start = l.measuredTo;
  // A first measure starts at the earlier of link and session start: linked at 9:20 in a session
  // begun at 9:00, it starts at 9:00.
  if (start == SysTime{}) start = (s.Started == SysTime{} || l.at < s.Started) ? l.at : s.Started;
  if (end <= start) return;
  const std::vector<plLiveStep> steps = plannerLiveSessionMinutes(store.sdb, s.ID, {}, start, end);
  const auto [work, pause] = plannerLiveTotals(plannerLiveBuild(steps, end, false).first);
  l.measuredTo = end;
  plannerLivePut(store.sdb, l);
  if (work <= 0) return;
  projects::Event ev;
  ev.Agent = "zorvane";
  ev.Kind = "task";
  ev.Action = "measure";
  ev.ObjectID = t.ID;
  ev.Session = s.ID;
  ev.Parent = s.Parent;
  ev.Summary = "Zorvane: work on " + t.Key + " " + t.Title + " " + plannerLiveDur(work);
  if (pause >= 1) ev.Summary += " (pause " + plannerLiveDur(pause) + ")";
  if (final) ev.Summary += " — session ended";
  tasks::PlannerEventDiff d;
  d.Task = t.Key;
  d.Title = t.Title;
  d.WorkMin = work;
  d.PauseMin = pause;
  d.Member = plannerSessionLabel(s);
  d.Sub = "measure";
  ev.DiffJSON = tasks::plannerEventDiff(d);
  store.event(std::move(ev), t);
}

void plannerLiveMeasureGap(const PlannerStore& store, SysTime now, const AgentSession& s,
                           plannerLiveLink& l, const Task& t) {
  const SysTime last = plannerLiveLastStep(store.sdb, now, s);
  if (last == SysTime{} || now - last < std::chrono::minutes(30) || last <= l.measuredTo) return;
  // Last step 9:50 and now 10:30: the stretch closes at 9:51, so the last step's minute is
  // included and the quiet time is not.
  plannerLiveMeasure(store, last + std::chrono::seconds(60), s, l, t, false);
}

void plannerLiveOnEnd(const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                      SysTime end) {
  if (!sdb || root.empty()) return;
  // Taken before the link is read, because the measure writes that same copy back.
  std::lock_guard lk(tasks::plannerLiveMu());
  std::optional<plannerLiveLink> l = plannerLiveGet(sdb, code);
  if (!l || l->taskID.empty()) return;
  std::optional<AgentSession> s = agents::agentSessionGet(code, root, sdb);
  if (!s) return;
  const PlannerStore store = tasks::plannerStoreFor(root, sdb);
  std::optional<Task> t = store.find(l->taskID);
  if (!t) return;
  plannerLiveMeasure(store, end, *s, *l, *t, true);
}

}  // namespace zv::planner
