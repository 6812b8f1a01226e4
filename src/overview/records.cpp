// The answer's JSON, the plan rules over the task record and the time-line
// operations of the super-overview.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/civildate.h"
#include "base/text.h"
#include "overview/overview.h"

namespace zv::overview {

namespace {

// A default SysTime stands for "not set", so the Unix epoch itself cannot be told from a missing
// time.
bool zeroTime(SysTime t) {
  return t == SysTime{};
}

// Leaves the key out for an unset time, so a reader of the JSON must take an absent key as "none";
// putText does the same for empty strings.
void putTime(Json& j, const char* key, SysTime t) {
  if (!zeroTime(t)) j[key] = ovTime(t);
}

void putText(Json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

// Both bounds are written even when zero, unlike the optional times of a node, so a plan object
// always has "from" and "to".
Json planJson(const OVPlan& p) {
  Json j = Json::object();
  j["from"] = ovTime(p.From);
  j["to"] = ovTime(p.To);
  j["pct"] = p.Pct;
  putText(j, "by", p.By);
  return j;
}

// Only "steps" is certain to be there. The other counters are dropped at zero, so an absent one
// reads as 0.
Json countJson(const OVCount& c) {
  Json j = Json::object();
  j["steps"] = c.Steps;
  if (c.Reads) j["reads"] = c.Reads;
  if (c.Edits) j["edits"] = c.Edits;
  if (c.Commands) j["commands"] = c.Commands;
  if (c.Errors) j["errors"] = c.Errors;
  if (c.Tokens) j["tokens"] = c.Tokens;
  if (c.CostUSD != 0) j["cost_usd"] = c.CostUSD;
  return j;
}

Json segJson(const OVSeg& s) {
  Json j = Json::object();
  j["from"] = ovTime(s.From);
  j["to"] = ovTime(s.To);
  j["state"] = s.State;
  if (s.Steps) j["steps"] = s.Steps;
  return j;
}

Json markJson(const OVMark& m) {
  Json j = Json::object();
  j["at"] = ovTime(m.At);
  j["kind"] = m.Kind;
  putText(j, "text", m.Text);
  return j;
}

Json crumbJson(const OVCrumb& c) {
  return Json{{"id", c.ID}, {"level", c.Level}, {"kind", c.Kind}, {"title", c.Title}};
}

Json nowJson(const OVNow& n) {
  Json j = Json::object();
  j["working"] = n.Working;
  j["waiting"] = n.Waiting;
  j["idle"] = n.Idle;
  j["errors"] = n.Errors;
  // The array is set before the loop so that no late task gives [] and not a missing key or null.
  j["late"] = Json::array();
  for (const std::string& k : n.Late)
    j["late"].push_back(k);
  j["off_plan"] = n.OffPlan;
  j["expected"] = n.Expected;
  j["done"] = n.Done;
  j["planned"] = n.Planned;
  return j;
}

// "a → b", "a" when b is empty or the same, "b" when a is empty.
std::string ovDates(const std::string& a, const std::string& b) {
  // With both dates empty the first test already returns, and the result is empty.
  if (b.empty() || a == b) return a;
  if (a.empty()) return b;
  return a + " \u2192 " + b;
}

// Blankness is judged on the trimmed text, but the winner is returned untrimmed.
std::string firstNonBlank(const std::string& a, const std::string& b) {
  if (!trimSpace(a).empty()) return a;
  if (!trimSpace(b).empty()) return b;
  return {};
}

}  // namespace

std::string ovTime(SysTime t) {
  // An unset time gets this fixed text; formatting it as usual would show a plausible date in
  // 1970.
  if (zeroTime(t)) return "0001-01-01T00:00:00Z";
  return formatOffsetTime(localOffsetTime(t));
}

// Writes id, level, kind, title and has_children for every node and the rest only when set, which
// keeps large trees small. A new field needs the same choice: present always, or absent when
// empty.
Json ovNodeToJson(const OVNode& n) {
  Json j = Json::object();
  j["id"] = n.ID;
  putText(j, "parent", n.Parent);
  j["level"] = n.Level;
  j["kind"] = n.Kind;
  j["title"] = n.Title;
  putText(j, "sub", n.Sub);
  putTime(j, "from", n.From);
  putTime(j, "to", n.To);
  putText(j, "state", n.State);
  if (n.Count) j["count"] = countJson(*n.Count);
  j["has_children"] = n.HasChildren;
  putText(j, "task_id", n.TaskID);
  putText(j, "key", n.Key);
  putText(j, "assignee", n.Assignee);
  if (n.M) j["m"] = planJson(*n.M);
  if (n.U) j["u"] = planJson(*n.U);
  // The test is on the optional, not on the number, so an expected or done value of 0 is still
  // written. Plain counters such as Agents and Vote are dropped at 0.
  if (n.Expected) j["expected"] = *n.Expected;
  if (n.Done) j["done"] = *n.Done;
  if (n.Off) j["off"] = true;
  putTime(j, "real_from", n.RealFrom);
  putTime(j, "real_to", n.RealTo);
  putText(j, "status", n.Status);
  if (!n.Updates.empty()) {
    Json a = Json::array();
    for (const OVUpd& u : n.Updates) {
      Json o = Json::object();
      o["at"] = ovTime(u.At);
      putText(o, "by", u.By);
      o["pct"] = u.Pct;
      putText(o, "health", u.Health);
      putText(o, "note", u.Note);
      a.push_back(std::move(o));
    }
    j["updates"] = std::move(a);
  }
  if (!n.Versions.empty()) {
    Json a = Json::array();
    for (const OVVersion& v : n.Versions) {
      Json o = Json::object();
      o["at"] = ovTime(v.At);
      putText(o, "by", v.By);
      o["lane"] = v.Lane;
      o["text"] = v.Text;
      putText(o, "reason", v.Reason);
      a.push_back(std::move(o));
    }
    j["versions"] = std::move(a);
  }
  if (!n.Daily.empty()) {
    Json a = Json::array();
    for (const OVDaily& d : n.Daily) {
      Json o = Json::object();
      o["day"] = d.Day;
      o["expected"] = d.Expected;
      // Days without a known progress carry no "done" key, which differs from a "done" of 0.
      if (d.Done) o["done"] = *d.Done;
      a.push_back(std::move(o));
    }
    j["daily"] = std::move(a);
  }
  if (n.Agents) j["agents"] = n.Agents;
  if (!n.Deps.empty()) {
    Json a = Json::array();
    for (const tasks::TaskDep& d : n.Deps)
      a.push_back(tasks::taskDepToJson(d));
    j["deps"] = std::move(a);
  }
  putText(j, "blocked", n.Blocked);
  if (!n.Delivers.empty()) j["delivers"] = n.Delivers;
  putText(j, "text", n.Text);
  putText(j, "by", n.By);
  putText(j, "task_key", n.TaskKey);
  if (n.Open) j["open"] = true;
  putText(j, "session", n.Session);
  if (n.Main) j["main"] = true;
  putText(j, "launcher", n.Launcher);
  putText(j, "model", n.Model);
  putText(j, "sub_type", n.SubType);
  putText(j, "request", n.Request);
  if (!n.Segs.empty()) {
    Json a = Json::array();
    for (const OVSeg& s : n.Segs)
      a.push_back(segJson(s));
    j["segs"] = std::move(a);
  }
  if (!n.Marks.empty()) {
    Json a = Json::array();
    for (const OVMark& m : n.Marks)
      a.push_back(markJson(m));
    j["marks"] = std::move(a);
  }
  if (n.Vote) j["vote"] = n.Vote;
  if (n.Leaf) j["leaf"] = sessiontree::stNodeToJson(*n.Leaf);
  // Recurses as deep as the tree goes. Children are held by value, so a node cannot contain itself
  // and the recursion ends.
  if (!n.Children.empty()) {
    Json a = Json::array();
    for (const OVNode& c : n.Children)
      a.push_back(ovNodeToJson(c));
    j["children"] = std::move(a);
  }
  return j;
}

// The lists path, children, requests, marks and sources are arrays even when empty, so a client
// can loop over them unchecked; "now" and "waits" may be absent.
Json ovViewToJson(const OVView& v) {
  Json j = Json::object();
  j["project"] = v.Project;
  j["day"] = v.Day;
  j["from"] = ovTime(v.From);
  j["to"] = ovTime(v.To);
  j["at"] = ovTime(v.At);
  j["view"] = v.View;
  j["role"] = v.Role;
  j["team"] = v.Team;
  putText(j, "me", v.Me);
  j["res"] = v.Res;
  j["work_hours"] = Json::array({v.WorkFrom, v.WorkTo});
  j["idle_min"] = v.IdleMin;
  j["node"] = ovNodeToJson(v.Node);
  j["path"] = Json::array();
  for (const OVCrumb& c : v.Path)
    j["path"].push_back(crumbJson(c));
  j["children"] = Json::array();
  for (const OVNode& c : v.Children)
    j["children"].push_back(ovNodeToJson(c));
  j["requests"] = Json::array();
  for (const OVNode& c : v.Requests)
    j["requests"].push_back(ovNodeToJson(c));
  putText(j, "selected", v.Selected);
  // Always empty at this level: the marks travel inside each node, and OVView has no list to fill
  // this from.
  j["marks"] = Json::array();
  j["sources"] = v.Sources;
  if (v.Now) j["now"] = nowJson(*v.Now);
  if (!v.Waits.empty()) {
    Json a = Json::array();
    for (const OVWait& w : v.Waits)
      a.push_back(views::ovWaitToJson(w));
    j["waits"] = std::move(a);
  }
  return j;
}

// ---- Plans --------------------------------------------------------------------------

SysTime ovPlanStart(const plHoursCfg& cfg, const Task& t) {
  // u wins over m whenever both exist, the same preference as in ovDaily. With neither, the zero
  // time comes back and callers must read it as "no start".
  auto [m, u] = views::ovPlans(cfg, tasks::ovFactsOf(t));
  if (u) return u->From;
  if (m) return m->From;
  return {};
}

// The tests run in order and the first that decides ends the search: a plan that overlaps the
// window, then the status, then the progress updates.
bool ovTaskInWindow(SysTime from, SysTime to, const plHoursCfg& cfg, const Task& t) {
  auto [m, u] = views::ovPlans(cfg, tasks::ovFactsOf(t));
  for (const std::optional<OVPlan>* p : {&m, &u})
    if (*p && (*p)->From < to && (*p)->To > from) return true;
  // Returns in either case, so a done task without an overlapping plan counts only by the instant
  // it was done; updates inside the window no longer bring it in.
  if (t.Status == "done")
    return !t.StatusAt.isZero() && t.StatusAt.time >= from && t.StatusAt.time < to;
  // Tasks in these states belong to every window, whatever their dates.
  if (t.Status == "in_progress" || t.Status == "proposed_done" || t.Status == "sent_back")
    return true;
  for (const tasks::TaskUpdate& u2 : t.Updates)
    if (u2.TS.time >= from && u2.TS.time < to) return true;
  return false;
}

std::pair<SysTime, SysTime> ovSpan(SysTime from, SysTime to, SysTime otherFrom, SysTime otherTo) {
  // Two guards meet here: a zero from takes the other start, and a zero otherFrom must not win
  // just because it compares as earliest. So (10, 20) with (zero, 25) gives (10, 25).
  SysTime a = zeroTime(from) || (!zeroTime(otherFrom) && otherFrom < from) ? otherFrom : from;
  SysTime b = zeroTime(to) || otherTo > to ? otherTo : to;
  return {a, b};
}

// Collects the plan's history from three sources, the assigned dates, the user plan and the
// variations, and merges them by time only at the end.
std::vector<OVVersion> ovVersions(const Task& t) {
  std::vector<OVVersion> out;
  const views::OVPlanFacts f = tasks::ovFactsOf(t);
  if (views::ovHasManager(f) && (!t.StartDate.empty() || !t.DueDate.empty())) {
    OVVersion v;
    // The assigned dates carry no time of their own, so the row takes the best one at hand:
    // assignment, else plan, else creation.
    v.At = !t.AssignedAt.isZero() ? t.AssignedAt.time
           : !t.PlanAt.isZero()   ? t.PlanAt.time
                                  : t.CreatedAt.time;
    v.By = firstNonBlank(t.AssignedBy, t.CreatedBy);
    v.Lane = "M";
    v.Text = ovDates(t.StartDate, t.DueDate);
    if (t.PlannedPct > 0) v.Text += " \u00b7 " + std::to_string(t.PlannedPct) + " %";
    out.push_back(std::move(v));
  }
  for (const tasks::UserPlanEntry& e : t.UserPlanLog) {
    OVVersion v;
    v.At = e.TS.time;
    v.By = e.By;
    v.Reason = e.Reason;
    v.Lane = "U";
    // A deleted plan still gets a row, shown as a dash, so that the history tells when it went.
    if (e.Deleted) {
      v.Text = "\u2014";
    } else {
      v.Text = ovDates(e.Start, e.Due);
      if (!e.Estimate.empty()) v.Text += " \u00b7 " + e.Estimate;
      if (!e.Title.empty()) v.Text += " \u00b7 " + e.Title;
    }
    out.push_back(std::move(v));
  }
  // Only without a log do the current user dates make a row; with a log they would appear a second
  // time.
  if (t.UserPlanLog.empty() && (!t.UserStart.empty() || !t.UserDue.empty())) {
    OVVersion v;
    v.At = t.UserPlanAt.time;
    v.By = t.UserPlanBy;
    v.Lane = "U";
    v.Text = ovDates(t.UserStart, t.UserDue);
    out.push_back(std::move(v));
  }
  for (const tasks::TaskVariation& x : t.Variations)
    out.push_back(OVVersion{x.TS.time, x.By, "var", x.Note, ""});
  // The sort must be stable: rows with the same instant keep the order they were added in, M
  // before U before var.
  std::stable_sort(out.begin(), out.end(),
                   [](const OVVersion& a, const OVVersion& b) { return a.At < b.At; });
  return out;
}

std::vector<OVDaily> ovDaily(const std::optional<OVPlan>& m, const std::optional<OVPlan>& u,
                             SysTime now, const Task& t) {
  std::vector<OVDaily> out;
  // Both branches are const lvalues, so p refers to one of the parameters and nothing is copied.
  const std::optional<OVPlan>& p = u ? u : m;
  if (!p) return out;
  const views::OVPlanFacts f = tasks::ovFactsOf(t);
  const std::string today = formatCivilDate(localCivil(now).date);
  const int64_t first = daysFromCivil(localCivil(p->From).date);
  // Caps the rows at 31, however long the plan.
  for (int i = 0; i < 31; ++i) {
    const CivilDate d = civilFromDays(first + i);
    const SysTime start = localMidnight(d);
    if (start > p->To) break;
    // The end comes from the next calendar day, not from start + 24 h, because a day with a clock
    // change lasts 23 or 25 hours.
    const SysTime end = localMidnight(civilFromDays(first + i + 1));
    OVDaily row;
    row.Day = formatCivilDate(d);
    row.Expected = views::ovExpectedAt(m, u, end).value_or(0);
    // Today shows the present real progress. Past days are rebuilt from the updates below, and
    // future days keep Done unset.
    if (row.Day == today) {
      row.Done = views::ovRealPct(f);
    } else if (end < now) {
      int64_t pct = 0;
      // The last match in list order wins, so this relies on t.Updates running from old to new.
      // Before the first update the value is 0.
      for (const tasks::TaskUpdate& up : t.Updates)
        if (up.TS.time < end) pct = up.Pct;
      if (t.Status == "done" && !t.StatusAt.isZero() && t.StatusAt.time < end) pct = 100;
      row.Done = pct;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Time lines -------------------------------------------------------------------------

std::vector<OVSeg> ovAppend(std::vector<OVSeg> segs, SysTime from, SysTime to,
                            const std::string& state, int64_t steps) {
  // Joins only on an equal state and an exactly touching bound; a gap or overlap starts a new
  // segment. Callers must append in time order, since only the last segment is looked at.
  if (!segs.empty() && segs.back().State == state && segs.back().To == from) {
    segs.back().To = to;
    segs.back().Steps += steps;
  } else {
    segs.push_back(OVSeg{from, to, state, steps});
  }
  return segs;
}

// Turns the parts of idle and off time that fall inside a span into "wait"; work, errors and
// existing waits pass through untouched.
std::vector<OVSeg> ovWaitSplit(const std::vector<OVSeg>& segs, const std::vector<OVSpanT>& spans) {
  if (spans.empty()) return segs;
  std::vector<OVSeg> out;
  for (const OVSeg& s : segs) {
    if (s.State != "idle" && s.State != "off") {
      out = ovAppend(std::move(out), s.From, s.To, s.State, s.Steps);
      continue;
    }
    // Cuts the segment at each span bound strictly inside it. An idle 0-30 with the span 10-20
    // gives the points 0, 10, 20 and 30.
    std::vector<SysTime> pts{s.From, s.To};
    for (const OVSpanT& sp : spans)
      for (SysTime p : {sp.first, sp.second})
        if (p > s.From && p < s.To) pts.push_back(p);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      // Two spans may share a bound, which puts the same point in twice; the empty piece between
      // them is skipped.
      if (!(pts[i + 1] > pts[i])) continue;
      // No bound lies inside a piece, so its midpoint speaks for all of it: of the midpoints 5, 15
      // and 25 only 15 is in 10-20. Testing the midpoint also avoids deciding on which side a
      // bound belongs.
      const SysTime mid = pts[i] + (pts[i + 1] - pts[i]) / 2;
      bool inSpan = false;
      for (const OVSpanT& sp : spans)
        if (mid >= sp.first && mid < sp.second) inSpan = true;
      out = ovAppend(std::move(out), pts[i], pts[i + 1], inSpan ? "wait" : s.State, 0);
    }
  }
  return out;
}

// Keeps work, err and wait whole and cuts other states down to the spans. With no spans all idle
// and off time disappears.
std::vector<OVSeg> ovClipIdle(const std::vector<OVSeg>& segs, const std::vector<OVSpanT>& spans) {
  std::vector<OVSeg> out;
  for (const OVSeg& s : segs) {
    if (s.State == "work" || s.State == "err" || s.State == "wait") {
      out = ovAppend(std::move(out), s.From, s.To, s.State, s.Steps);
      continue;
    }
    // Pieces come out in the order of the spans, so these should be sorted and disjoint;
    // overlapping spans would yield the same idle time twice.
    for (const OVSpanT& sp : spans) {
      const SysTime a = std::max(s.From, sp.first);
      const SysTime b = std::min(s.To, sp.second);
      if (b > a) out = ovAppend(std::move(out), a, b, s.State, 0);
    }
  }
  return out;
}

// Any lane state not named here, the empty one included, becomes "off".
std::string ovState(const std::string& laneState) {
  if (laneState == "work") return "work";
  if (laneState == "error") return "err";
  if (laneState == "stall") return "idle";
  return "off";
}

// Steps by calendar date, not by 24 h, so clock changes neither skip nor repeat a day. The day
// holding from counts even when from is past its midnight.
std::vector<std::string> ovDays(SysTime from, SysTime to) {
  std::vector<std::string> out;
  const int64_t first = daysFromCivil(localCivil(from).date);
  for (int i = 0; i < 8; ++i) {
    const CivilDate d = civilFromDays(first + i);
    // A day that starts exactly at to is left out, so a window from one midnight to the next gives
    // one day.
    if (!(localMidnight(d) < to)) break;
    out.push_back(formatCivilDate(d));
  }
  return out;
}

}  // namespace zv::overview
