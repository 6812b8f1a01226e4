// The super-overview's model of one window: sessions with their time lines,
// marks and totals from the day trees and the live planner, the user
// requests and their ends, the tasks of the window; and the task, session,
// request and "now" nodes built from it.
#include <algorithm>
#include <set>

#include "base/civildate.h"
#include "base/text.h"
#include "overview/overview.h"
#include "planner/dayrec.h"
#include "planner/hours.h"
#include "planner/links.h"
#include "tasks/deps.h"

namespace zv::overview {

namespace {

// A default-constructed time stands for "not set" throughout the model.
bool zero(SysTime t) {
  return t == SysTime{};
}

bool isError(const STNode& n) {
  return n.Kind == "error" || n.Outcome == "error" || n.Severity == "error";
}

// Looks up with find, so a kind the session never had reads as 0 and the map is not changed.
int64_t countOf(const STSession& s, const char* k) {
  auto it = s.Counts.find(k);
  return it == s.Counts.end() ? 0 : it->second;
}

// Adds a session before its children, so within a day's tree a launcher comes before its
// sub-agents in the model's order. Person, team and placeholder entries are not added themselves,
// but their children are still visited.
void walk(ovModel& m, const std::string& day, const std::vector<STSession>& list) {
  for (const STSession& s : list) {
    if (!s.Person && !s.Team && !s.Placeholder) m.addSession(day, s);
    walk(m, day, s.Children);
  }
}

// The entry without its steps and children (copying them would copy the
// day's whole tree).
STSession shallow(const STSession& s) {
  // Copied field by field: a field added to STSession stays at its default in the model until it
  // is copied here too.
  STSession o;
  o.ID = s.ID;
  o.Agent = s.Agent;
  o.Name = s.Name;
  o.Sub = s.Sub;
  o.Placeholder = s.Placeholder;
  o.SubType = s.SubType;
  o.Parent = s.Parent;
  o.Provider = s.Provider;
  o.AgentType = s.AgentType;
  o.Model = s.Model;
  o.Start = s.Start;
  o.End = s.End;
  o.StartedOn = s.StartedOn;
  o.Open = s.Open;
  o.Person = s.Person;
  o.Team = s.Team;
  o.DurationMin = s.DurationMin;
  o.Tokens = s.Tokens;
  o.CostUSD = s.CostUSD;
  o.CostKnown = s.CostKnown;
  o.Report = s.Report;
  o.Task = s.Task;
  o.Counts = s.Counts;
  o.NodesTotal = s.NodesTotal;
  o.More = s.More;
  return o;
}

std::string linkTask(const projects::SessionsDBPtr& sdb, const std::string& code) {
  std::optional<planner::plannerLiveLink> l = planner::plannerLiveGet(sdb, code);
  return l ? l->taskID : std::string();
}

}  // namespace

// The latest instant the model can know about: the window's end, or now when the window reaches
// into the future.
SysTime ovModel::edge() const {
  return in.to > in.now ? in.now : in.to;
}

// Runs once for each day tree a session appears in, and merges the entries by ID: the span widens,
// the counts add up, and a model or report given by a later entry replaces the earlier one. The
// first entry fixes the session's place in order.
void ovModel::addSession(const std::string& day, const STSession& s) {
  auto it = sess.find(s.ID);
  if (it != sess.end()) {
    ovSess& e = it->second;
    if (s.Start < e.from) e.from = s.Start;
    if (s.End > e.to) e.to = s.End;
    if (!s.Model.empty()) e.st.Model = s.Model;
    if (s.Report) e.st.Report = s.Report;
  } else {
    ovSess e;
    e.st = shallow(s);
    e.from = s.Start;
    e.to = s.End;
    it = sess.emplace(s.ID, std::move(e)).first;
    order.push_back(s.ID);
  }
  ovSess& e = it->second;
  // Overwritten rather than combined, so the entry added last decides whether the session is still
  // open.
  e.open = s.Open;
  e.days.push_back(day);
  e.count.Tokens += s.Tokens;
  e.count.CostUSD += s.CostUSD;
  e.count.Reads += countOf(s, "read") + countOf(s, "grep");
  e.count.Edits += countOf(s, "edit") + countOf(s, "document");
  e.count.Commands += countOf(s, "command") + countOf(s, "git");
  e.count.Errors += countOf(s, "error");
  e.count.Steps += s.NodesTotal;
  // A report with a step count replaces the sum of the days so far instead of adding to it: days
  // of 40 and 25 steps give 65, but if the second carries a report of 70 the count becomes 70.
  if (s.Report && s.Report->Steps > 0) e.count.Steps = s.Report->Steps;
  for (const STNode& n : s.Nodes) {
    if (isError(n)) {
      // Thins out bursts of errors by comparing with the last mark, if that is an error too. A
      // dropped error does not move the mark: errors at minutes 0, 6 and 12 leave marks at 0 and
      // 12. Another kind of mark in between ends the burst, and the next error is marked again.
      const bool near = !e.marks.empty() && e.marks.back().Kind == "err" &&
                        n.At - e.marks.back().At < std::chrono::minutes(10);
      if (!near) e.marks.push_back(OVMark{n.At, "err", n.Title});
      // A failed step gets no second mark, so a git step that ended in an error is not shown as a
      // commit.
      continue;
    }
    // The first matching case wins. A git step without refs is no commit and goes on to the later
    // tests; a step that matches none leaves no mark.
    const char* kind = nullptr;
    if (n.Kind == "git" && !n.Refs.empty())
      kind = "commit";
    else if (n.Kind == "claim")
      kind = "claim";
    else if (n.Tool.find("SendMessage") != std::string::npos ||
             n.Tool.find("agents_msg") != std::string::npos)
      kind = "msg";
    if (kind) e.marks.push_back(OVMark{n.At, kind, n.Title});
  }
}

// The numbered steps build on one another: the request ends of step 4 place the sub-agents in step
// 5, whose kids lists step 6 reads, and step 8 needs both the request of a sub-agent and the
// request tasks of step 7. The input is moved into the model first, so everything below reads it
// through m.in.
ovModel buildOVModel(ovIn input) {
  ovModel m;
  m.in = std::move(input);
  const ovIn& in = m.in;
  const std::vector<std::string> days = ovDays(in.from, in.to);

  // 1. Session trees.
  for (const std::string& day : days) {
    if (!in.tree) break;
    std::shared_ptr<const STView> v = in.tree(day, "", 0);
    if (!v || !v->Days || v->Days->empty()) continue;
    const sessiontree::STDay& d = v->Days->front();
    if (d.System) m.system.insert(m.system.end(), d.System->begin(), d.System->end());
    walk(m, day, d.Sessions);
  }

  // 2. Minute records.
  std::vector<std::shared_ptr<const planner::plLiveDayRec>> recs;
  if (in.sdb)
    for (const std::string& day : days)
      if (auto r = planner::plannerLiveDayRecFor(in.sdb, day, in.now)) recs.push_back(r);

  // 3. Spans and time lines.
  const SysTime edge = m.edge();
  for (const std::string& id : m.order) {
    ovSess& s = m.sess[id];
    // Sums the session's minute records over the days of the window. The maps are ordered by
    // minute, so the steps made from them are in time order and their front and back are the first
    // and last active minute.
    std::map<int64_t, int64_t> mins, errs, evs;
    for (const auto& r : recs) {
      if (auto it = r->mins.find(id); it != r->mins.end())
        for (auto [k, n] : it->second)
          mins[k] += n;
      if (auto it = r->errs.find(id); it != r->errs.end())
        for (auto [k, n] : it->second)
          errs[k] += n;
      if (auto it = r->evs.find(id); it != r->evs.end())
        for (auto [k, n] : it->second)
          evs[k] += n;
    }
    std::vector<planner::plLiveStep> steps;
    steps.reserve(mins.size());
    for (auto [k, n] : mins)
      steps.push_back(planner::plLiveStep{k, id, n});
    if (!steps.empty()) {
      const SysTime first = planner::minuteStart(steps.front().Min);
      // The last minute counts in full: activity in minute 10:07 carries the span to 10:08.
      const SysTime last = planner::minuteStart(steps.back().Min) + std::chrono::seconds(60);
      if (first < s.from) s.from = first;
      if (last > s.to && !s.open) s.to = last;
    }
    // The order matters: an open session first reaches to the edge, then the span is cut to the
    // window, and last an empty span gets one minute, so that a session starting and ending at
    // 10:00 still has a bar to 10:01.
    if (s.open) s.to = edge;
    if (s.from < in.from) s.from = in.from;
    if (s.to > edge) s.to = edge;
    if (!(s.to > s.from)) s.to = s.from + std::chrono::minutes(1);
    for (const planner::plHourSeg& g :
         planner::plannerHoursLane(steps, &errs, &evs, s.from, in.bucket, s.from, s.to, in.cfg))
      s.segs.push_back(OVSeg{g.from, g.to, ovState(g.state), g.steps});
  }

  // 4. Requests.
  m.reqs = views::overviewRequestsIn(in.sdb, in.from, in.to);
  // A request without an end of its own lasts until the next later request of the same session, or
  // else to the edge. With requests at 10:00 and 10:20, the first ends at 10:20. The search takes
  // the first hit after i, so it relies on the list being in time order.
  for (size_t i = 0; i < m.reqs.size(); ++i) {
    const OVRequest& r = m.reqs[i];
    SysTime end = r.Ended;
    if (zero(end)) {
      end = edge;
      for (size_t k = i + 1; k < m.reqs.size(); ++k)
        if (m.reqs[k].Session == r.Session && m.reqs[k].At > r.At) {
          end = m.reqs[k].At;
          break;
        }
    }
    m.reqEnd[r.ID] = end;
  }

  // 5. Sub-agent sessions.
  for (const std::string& id : m.order) {
    ovSess& s = m.sess[id];
    // A sub-agent whose launcher is not in the model joins no kids list, but can still find its
    // request below through the parent's code.
    if (s.st.Parent.empty()) continue;
    auto launcher = m.sess.find(s.st.Parent);
    if (launcher != m.sess.end()) launcher->second.kids.push_back(id);
    const SysTime start = zero(s.st.Start) ? s.from : s.st.Start;
    for (const OVRequest& r : m.reqs) {
      if (r.Session != s.st.Parent) continue;
      // Five seconds of slack let in a sub-agent stamped just before its request. There is no
      // break, so the last match wins: with requests at 10:00:00 and 10:20:00, a start at 10:19:57
      // fits both and goes to the second.
      if (start >= r.At - std::chrono::seconds(5) && start < m.reqEnd[r.ID]) s.req = r.ID;
    }
  }

  // 6. Main sessions.
  for (const std::string& id : m.order) {
    ovSess& s = m.sess[id];
    if (!s.st.Parent.empty()) continue;
    // Needs the final spans of the sub-agents, which is why this is a pass of its own after step 3
    // has cut them all. A session without requests in the window skips the clipping and keeps its
    // segments.
    std::vector<OVSpanT> kids;
    for (const std::string& k : s.kids)
      kids.emplace_back(m.sess[k].from, m.sess[k].to);
    s.segs = ovWaitSplit(s.segs, kids);
    std::vector<OVSpanT> spans;
    for (const OVRequest& r : m.reqs)
      if (r.Session == id) spans.emplace_back(r.At, m.reqEnd[r.ID]);
    if (!spans.empty()) s.segs = ovClipIdle(s.segs, spans);
  }

  // 7. Tasks.
  for (const Task& t : in.tasks)
    m.tasks.emplace(t.ID, t);
  std::map<std::string, std::string> reqTask;
  for (const OVRequest& r : m.reqs)
    if (m.tasks.count(r.Task)) reqTask[r.ID] = r.Task;

  // 8. The task of each session.
  std::map<std::string, std::string> links;
  // Remembers the answer for a code, the empty one included, so the planner is asked once per
  // code. The returned reference stays good when later calls insert, as std::map does not move its
  // entries; the chain below relies on that, since t is still in scope when the launcher is looked
  // up.
  auto linkOf = [&](const std::string& code) -> const std::string& {
    auto it = links.find(code);
    if (it == links.end()) it = links.emplace(code, in.sdb ? linkTask(in.sdb, code) : "").first;
    return it->second;
  };
  for (const std::string& id : m.order) {
    ovSess& s = m.sess[id];
    // The session's own link comes first, then the task of the request it was launched under, then
    // its launcher's link. A link to a task outside the list counts as none and lets the next
    // choice apply.
    if (const std::string& t = linkOf(id); !t.empty() && m.tasks.count(t)) {
      s.task = t;
    } else if (auto it = reqTask.find(s.req); !s.req.empty() && it != reqTask.end()) {
      s.task = it->second;
    } else if (!s.st.Parent.empty()) {
      if (const std::string& lt = linkOf(s.st.Parent); !lt.empty() && m.tasks.count(lt))
        s.task = lt;
    }
  }

  // 9. Tasks of the window.
  std::set<std::string> touched;
  for (const std::string& id : m.order)
    if (!m.sess[id].task.empty()) touched.insert(m.sess[id].task);
  for (const auto& [r, t] : reqTask)
    touched.insert(t);
  std::vector<const Task*> shown;
  for (const Task& t : in.tasks)
    if (touched.count(t.ID) || ovTaskInWindow(in.from, in.to, in.cfg, t)) shown.push_back(&t);
  std::vector<std::pair<SysTime, const Task*>> keyed;
  for (const Task* t : shown)
    keyed.emplace_back(ovPlanStart(in.cfg, *t), t);
  // Tasks without a planned start go last, the others by start and then by key. Stable, so tasks
  // equal in both keep the order of the input.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool az = zero(a.first), bz = zero(b.first);
    if (az != bz) return bz;
    if (a.first != b.first) return a.first < b.first;
    return a.second->Key < b.second->Key;
  });
  for (const auto& [at, t] : keyed)
    m.taskIDs.push_back(t->ID);
  return m;
}

// ---- Nodes ------------------------------------------------------------------------------

OVNode ovModel::taskNode(bool full, const Task& t) {
  OVNode n;
  n.ID = "t:" + t.ID;
  n.Level = 2;
  n.Kind = "task";
  n.Title = t.Title;
  n.TaskID = t.ID;
  n.Key = t.Key;
  n.Assignee = t.AssigneeEmail;
  n.Status = t.Status;
  n.Delivers = t.Delivers;
  const views::OVPlanFacts f = tasks::ovFactsOf(t);
  std::tie(n.M, n.U) = views::ovPlans(in.cfg, f);
  n.Off = t.Origin == "agent" || t.AutoCreated;
  n.Done = views::ovRealPct(f);
  n.Expected = views::ovExpectedAt(n.M, n.U, in.now);
  for (const tasks::TaskUpdate& u : t.Updates)
    n.Updates.push_back(OVUpd{u.TS.time, u.By, u.Pct, u.Health, u.Note});
  // The real start is the earliest of the recorded start, the first update and the start of a
  // session on the task. Just the front update is looked at, so the updates have to be oldest
  // first.
  SysTime start = t.StartedAt.time;
  if (!t.Updates.empty() && (zero(start) || t.Updates.front().TS.time < start))
    start = t.Updates.front().TS.time;
  for (const std::string& id : order) {
    const ovSess& s = sess.at(id);
    if (s.task != t.ID) continue;
    if (zero(start) || s.from < start) start = s.from;
    if (!s.st.Parent.empty()) ++n.Agents;
  }
  if (!zero(start)) {
    n.RealFrom = start;
    n.RealTo = in.now;
    if (t.Status == "done" && !t.StatusAt.isZero() && t.StatusAt.time > start)
      n.RealTo = t.StatusAt.time;
  }
  const std::optional<OVPlan>& p = n.U ? n.U : n.M;
  // The first case that holds wins, so a done task is never late. A lag of 5 counts as late once
  // work has started: expected 60 and done 55 is late, done 56 is ok. A task not yet begun stays
  // planned until its plan's end has passed.
  if (t.Status == "done")
    n.State = "done";
  else if (n.Off && !n.M)
    n.State = "off";
  else if ((p && in.now > p->To) || (n.Expected && !zero(start) && *n.Expected - *n.Done >= 5))
    n.State = "late";
  else if (!zero(start))
    n.State = "ok";
  else
    n.State = "planned";
  if (n.M) std::tie(n.From, n.To) = ovSpan(n.From, n.To, n.M->From, n.M->To);
  if (n.U) std::tie(n.From, n.To) = ovSpan(n.From, n.To, n.U->From, n.U->To);
  if (!zero(start)) std::tie(n.From, n.To) = ovSpan(n.From, n.To, n.RealFrom, n.RealTo);
  if (!t.DependsOn.empty()) {
    // Built on the first task that has dependencies and reused for the later ones. It indexes
    // in.all rather than in.tasks, so a dependency may lie outside the listed tasks.
    if (!depKey_) depKey_ = tasks::taskDepsByKey(in.all);
    n.Deps = tasks::taskDepsOf(*depKey_, in.cfg, in.now, t);
    if (t.Status != "done") {
      // One late dependency outweighs those merely waited for. Entries without a task ID have no
      // say, and a done task is not marked as blocked.
      bool late = false, wait = false;
      for (const tasks::TaskDep& d : n.Deps) {
        if (d.TaskID.empty()) continue;
        late = late || d.State == "late";
        wait = wait || d.State == "wait";
      }
      n.Blocked = late ? "late" : wait ? "wait" : "";
    }
  }
  n.HasChildren = n.Agents > 0;
  for (const OVRequest& r : reqs)
    if (r.Task == t.ID) n.HasChildren = true;
  if (full) {
    n.Versions = ovVersions(t);
    n.Daily = ovDaily(n.M, n.U, in.now, t);
  }
  return n;
}

// A zero from gives the whole session, otherwise the node is cut to from..to. The id must be in
// the model, as sess.at throws for an unknown one.
OVNode ovModel::sessNode(const std::string& id, SysTime from, SysTime to) const {
  const ovSess& s = sess.at(id);
  OVNode n;
  n.Level = 4;
  n.Kind = "session";
  n.HasChildren = true;
  if (!trimSpace(s.st.Agent).empty())
    n.Title = s.st.Agent;
  else if (!trimSpace(s.st.Name).empty())
    n.Title = s.st.Name;
  else
    n.Title = id;
  n.ID = "s:" + id;
  n.Session = id;
  n.Main = s.st.Parent.empty();
  n.Launcher = s.st.Parent;
  n.Model = s.st.Model;
  n.SubType = s.st.SubType;
  n.Request = s.req;
  n.TaskID = s.task;
  n.Open = s.open;
  n.From = s.from;
  n.To = s.to;
  if (n.Main && !s.st.Name.empty() && s.st.Name != n.Title) n.Sub = s.st.Name;
  if (s.st.Report) n.Vote = s.st.Report->Vote;
  n.Count = s.count;
  const bool window = !zero(from);
  if (window) {
    if (from > n.From) n.From = from;
    if (to < n.To) n.To = to;
    // Segments that merely touch a border are left out, and the rest are cut: for a window from
    // 10:00, one of 09:50 to 10:10 becomes 10:00 to 10:10 but keeps its full step count.
    for (const OVSeg& g : s.segs)
      if (g.To > from && g.From < to)
        n.Segs.push_back(OVSeg{std::max(g.From, from), std::min(g.To, to), g.State, g.Steps});
    for (const OVMark& mk : s.marks)
      if (mk.At >= from && mk.At < to) n.Marks.push_back(mk);
  } else {
    n.Segs = s.segs;
    n.Marks = s.marks;
  }
  // A closed session that runs on past the cut gets no end mark, since its end is not in view.
  if (!s.open && (!window || !(s.to > to))) n.Marks.push_back(OVMark{s.to, "end", ""});
  n.State = !s.open ? "done" : n.Segs.empty() ? "work" : n.Segs.back().State;
  return n;
}

OVNode ovModel::reqNode(const OVRequest& r) const {
  OVNode n;
  n.Level = 3;
  n.Kind = "request";
  n.HasChildren = true;
  n.ID = "r:" + r.ID;
  n.Title = n.Text = r.Text;
  n.By = r.By;
  n.Session = r.Session;
  n.From = r.At;
  if (auto it = reqEnd.find(r.ID); it != reqEnd.end()) n.To = it->second;
  // Open depends on the request's own end, so a request that was followed by another can be open
  // and still have To at the start of the next one.
  n.Open = zero(r.Ended);
  n.State = n.Open ? "open" : "closed";
  if (auto it = tasks.find(r.Task); !r.Task.empty() && it != tasks.end()) {
    n.TaskID = it->second.ID;
    n.TaskKey = it->second.Key;
  }
  return n;
}

OVNow ovModel::nowLine(const std::vector<OVNode>& taskNodes) const {
  OVNow w;
  for (const std::string& id : order) {
    const ovSess& s = sess.at(id);
    if (!s.open) continue;
    // Counts an open session without segments as working, the same choice sessNode makes, so the
    // line agrees with the nodes.
    const std::string st = s.segs.empty() ? "work" : s.segs.back().State;
    if (st == "err")
      ++w.Errors;
    else if (st == "wait")
      ++w.Waiting;
    else if (st == "work")
      ++w.Working;
    else
      ++w.Idle;
    // OffPlan mixes two things: open sub-agents without a task here, and the tasks in state "off"
    // below.
    if (s.task.empty() && !s.st.Parent.empty()) ++w.OffPlan;
  }
  int64_t exp = 0, done = 0;
  for (const OVNode& t : taskNodes) {
    if (t.State == "late") w.Late.push_back(t.Key);
    if (t.State == "off") ++w.OffPlan;
    // Planned counts the tasks that have both figures, so the averages leave the others out; the
    // check below avoids dividing by zero when there are none. Expected 50 and 80 give 65.
    if (t.Expected && t.Done) {
      ++w.Planned;
      exp += *t.Expected;
      done += *t.Done;
    }
  }
  if (w.Planned > 0) {
    w.Expected = exp / w.Planned;
    w.Done = done / w.Planned;
  }
  return w;
}

}  // namespace zv::overview
