// The super-overview's node tree: the node IDs, the day level of each view,
// persons, the off-plan and system nodes, the team view, and the openers of
// tasks, requests, sessions, stretches and steps.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/civildate.h"
#include "base/text.h"
#include "overview/overview.h"
#include "sessiontree/service.h"

namespace zv::overview {

namespace {

// A default time stands for "no time" throughout the tree.
bool unsetTime(SysTime t) {
  return t == SysTime{};
}

// Fixed crumbs for the two nodes that exist once per window. Their IDs, levels and kinds must stay
// equal to those set in sysNode and offNode.
const OVCrumb kSysCrumb{"sys", 4, "system", "system"};
const OVCrumb kOffCrumb{"t:off", 2, "offplan", "off"};

// Accepts one leading plus sign, which from_chars does not, and demands that the whole text is
// used. Empty text, trailing characters and values beyond 64 bits all give false, and v must not
// be relied on then.
bool decimal64(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

bool nodeFailed(const STNode& n) {
  return n.Kind == "error" || n.Outcome == "error" || n.Severity == "error";
}

OVResult fail(int status, std::string msg) {
  return OVResult{status, std::move(msg)};
}

// Grows the node's span to cover from and to; unset ends never shrink it. A node of 09:00 to 10:00
// widened by 08:30 to 09:30 becomes 08:30 to 10:00.
void widen(OVNode& n, SysTime from, SysTime to) {
  if (unsetTime(n.From) || (!unsetTime(from) && from < n.From)) n.From = from;
  if (unsetTime(n.To) || (!unsetTime(to) && to > n.To)) n.To = to;
}

}  // namespace

OVCrumb ovCrumb(const OVNode& n) {
  return OVCrumb{n.ID, n.Level, n.Kind, n.Key.empty() ? n.Title : n.Key};
}

// The sort is stable, so nodes with the same start keep the order in which they were added.
void ovSortByFrom(std::vector<OVNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const OVNode& a, const OVNode& b) { return a.From < b.From; });
}

// The ID carries the session code and the start in nanoseconds, which ovStepID reads back; the two
// must change together.
OVNode ovStepNode(const std::string& code, const std::string& parent, const STNode& s) {
  OVNode n;
  n.ID = "x:" + code + ":" + std::to_string(unixNano(s.At));
  n.Parent = parent;
  n.Level = 6;
  n.Kind = "step";
  n.Title = s.Title;
  n.Sub = s.Kind;
  n.From = s.At;
  // A step with no last time is shown as a single instant.
  n.To = unsetTime(s.Last) ? s.At : s.Last;
  n.Session = code;
  n.State = nodeFailed(s) ? "err" : "ok";
  n.Leaf = s;
  return n;
}

// Splits at the last colon, so the code may itself contain colons: "a:b:5" gives "a:b" and 5
// nanoseconds. An empty code is refused, and the outputs are written only on success.
bool ovStepID(const std::string& rest, std::string& code, SysTime& at) {
  const size_t c = rest.rfind(':');
  if (c == std::string::npos || c < 1) return false;
  int64_t ns = 0;
  if (!decimal64(std::string_view(rest).substr(c + 1), ns)) return false;
  code = rest.substr(0, c);
  at = fromUnixNano(ns);
  return true;
}

// A task must be both listed for the window and present in the map. Null means "not in this
// window". The pointer leads into the model's own map and is valid only while that entry stays.
const Task* ovModel::windowTask(const std::string& id) const {
  if (std::find(taskIDs.begin(), taskIDs.end(), id) == taskIDs.end()) return nullptr;
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : &it->second;
}

// ---- The day level -------------------------------------------------------------------

OVNode ovModel::dayNode() const {
  OVNode n;
  const std::vector<std::string> days = ovDays(in.from, in.to);
  const std::string first = days.empty() ? formatCivilDate(localCivil(in.from).date) : days.front();
  n.ID = "day:" + first;
  n.Level = 0;
  n.Kind = "day";
  n.Title = first;
  // A single day can last 25 hours when the clocks go back, so only a longer window gets a title
  // with two dates. The end is exclusive, hence the day taken off below.
  if (in.to - in.from > std::chrono::hours(25)) {
    const CivilDate last = civilFromDays(daysFromCivil(localCivil(in.to).date) - 1);
    n.Title = first + " \u2192 " + formatCivilDate(last);
  }
  n.From = in.from;
  n.To = in.to;
  OVCount c;
  // Every code in order must have an entry in sess, because at() throws otherwise; the same holds
  // for the other loops over order.
  for (const std::string& id : order) {
    const OVCount& s = sess.at(id).count;
    c.Steps += s.Steps;
    c.Reads += s.Reads;
    c.Edits += s.Edits;
    c.Commands += s.Commands;
    c.Errors += s.Errors;
    c.Tokens += s.Tokens;
    c.CostUSD += s.CostUSD;
  }
  n.Count = c;
  n.HasChildren = true;
  return n;
}

// Attaches only sessions that have a parent session. Top-level ones working on the task are left
// to dayChildren, which lists them beside the tasks.
OVNode ovModel::taskWithAgents(const std::string& id) {
  OVNode n = taskNode(false, tasks.at(id));
  for (const std::string& code : order) {
    const ovSess& s = sess.at(code);
    if (s.task != id || s.st.Parent.empty()) continue;
    OVNode c = sessNode(code);
    c.Parent = n.ID;
    n.Children.push_back(std::move(c));
  }
  return n;
}

// The name is expected in lower case, as teamPersons passes it, since it becomes part of the ID
// that answer matches exactly.
OVNode ovModel::personNode(const std::string& name, const std::vector<OVNode>& taskNodes) const {
  OVNode p;
  p.ID = "p:" + name;
  p.Level = 1;
  p.Kind = "person";
  p.Title = p.Assignee = name;
  p.State = "ok";
  int64_t done = 0, started = 0, late = 0;
  // Each task is taken by copy because its parent is changed to the person, while the caller's
  // list stays as it was.
  for (OVNode t : taskNodes) {
    // Done and started exclude each other, but late is counted on its own. One done task, one
    // begun and late, and one planned give "3|1|1|1".
    if (t.State == "done")
      ++done;
    else if (t.State != "planned" && !unsetTime(t.RealFrom))
      ++started;
    if (t.State == "late") ++late;
    // A task without a start time is left out of the person's span but still counted and listed.
    if (!unsetTime(t.From)) widen(p, t.From, t.To);
    t.Parent = p.ID;
    p.Children.push_back(std::move(t));
  }
  if (late > 0) p.State = "late";
  p.Sub = std::to_string(taskNodes.size()) + "|" + std::to_string(started) + "|" +
          std::to_string(done) + "|" + std::to_string(late);
  p.HasChildren = !p.Children.empty();
  return p;
}

// Grouping by lowercased assignee joins spellings that differ in case. The map also fixes the
// order by name, with unassigned tasks first under an empty name.
std::vector<OVNode> ovModel::teamPersons(const std::vector<OVNode>& taskNodes) const {
  std::map<std::string, std::vector<OVNode>> groups;
  for (const OVNode& t : taskNodes)
    groups[toLower(t.Assignee)].push_back(t);
  std::vector<OVNode> out;
  for (const auto& [name, list] : groups)
    out.push_back(personNode(name, list));
  return out;
}

// Gathers child sessions that belong to no task. The node exists only when there is at least one,
// so callers must handle an empty result.
std::optional<OVNode> ovModel::offNode() const {
  OVNode n;
  n.ID = "t:off";
  n.Level = 2;
  n.Kind = "offplan";
  n.Title = "off";
  n.State = "off";
  n.Off = true;
  n.HasChildren = true;
  for (const std::string& code : order) {
    const ovSess& s = sess.at(code);
    if (!s.task.empty() || s.st.Parent.empty()) continue;
    OVNode c = sessNode(code);
    c.Parent = "t:off";
    n.Children.push_back(std::move(c));
    widen(n, s.from, s.to);
  }
  if (n.Children.empty()) return std::nullopt;
  n.Agents = static_cast<int64_t>(n.Children.size());
  return n;
}

// The count is the number of system steps; with withCount false the node carries no count at all.
OVNode ovModel::sysNode(bool withCount) const {
  OVNode n;
  n.ID = "sys";
  n.Level = 4;
  n.Kind = "system";
  n.Title = "system";
  n.HasChildren = true;
  n.From = in.from;
  n.To = edge();
  if (withCount) {
    OVCount c;
    c.Steps = static_cast<int64_t>(system.size());
    n.Count = c;
  }
  return n;
}

// Returns the day's children and also fills taskNodes with the ungrouped tasks, which answer needs
// for the now line.
std::vector<OVNode> ovModel::dayChildren(std::vector<OVNode>& taskNodes) {
  taskNodes.clear();
  for (const std::string& id : taskIDs) {
    if (in.view == "team") {
      OVNode t = taskNode(false, tasks.at(id));
      // The team view must not reveal agents, so their number is cleared and the task cannot be
      // opened further.
      t.Agents = 0;
      t.HasChildren = false;
      taskNodes.push_back(std::move(t));
    } else {
      taskNodes.push_back(taskWithAgents(id));
    }
  }
  // Returns before the off-plan and system nodes are added, which keeps both out of the team view.
  if (in.view == "team") return teamPersons(taskNodes);
  std::vector<OVNode> out;
  if (in.view == "manager") {
    out = teamPersons(taskNodes);
  } else {
    // Top-level sessions come first, then the tasks with their child sessions beneath.
    for (const std::string& code : order)
      if (sess.at(code).st.Parent.empty()) out.push_back(sessNode(code));
    out.insert(out.end(), taskNodes.begin(), taskNodes.end());
  }
  if (std::optional<OVNode> off = offNode()) out.push_back(std::move(*off));
  if (!system.empty()) out.push_back(sysNode(true));
  return out;
}

// Adds a crumb only in the manager view, where a person stands between the day and the task. The
// name is lowercased to match the ID made by teamPersons.
void ovModel::personCrumb(std::vector<OVCrumb>& path, const std::string& assignee) const {
  if (in.view != "manager") return;
  const std::string name = toLower(assignee);
  path.push_back(OVCrumb{"p:" + name, 1, "person", name});
}

// ---- answer --------------------------------------------------------------------------------

OVResult ovModel::answer(const std::string& node, OVView& v) {
  OVNode day = dayNode();
  v.Path = {ovCrumb(day)};
  v.Children.clear();
  v.Requests.clear();
  v.Selected.clear();
  v.Sources = {"session_tree", "trace", "planner_live", "requests", in.team ? "tasks" : "mytasks"};
  if (in.view != "team")
    for (const OVRequest& r : reqs)
      v.Requests.push_back(reqNode(r));
  std::vector<OVNode> taskNodes;
  // Has to run before nowLine, which reads the task nodes filled in here.
  std::vector<OVNode> dayKids = dayChildren(taskNodes);
  v.Now = nowLine(taskNodes);
  // Uses every task, not just those shown. A personal project passes an empty identity.
  v.Waits = tasks::taskWaits(in.all, in.team ? in.me : "", in.view == "manager", in.cfg, in.now);
  if (in.view == "team") {
    v.Sources = {"tasks"};
    day.Count.reset();
  }

  // The date inside a day ID is not read: any ID beginning with "day:" opens the whole current
  // window.
  if (node.empty() || node.rfind("day:", 0) == 0) {
    v.Node = day;
    v.Children = std::move(dayKids);
    return {};
  }
  // The team view branches off before the general openers, so session, request and step nodes
  // cannot be reached from it.
  if (in.view == "team") {
    v.Node = day;  // replaced below when opened
    v.Children = std::move(dayKids);
    OVResult r = teamOpen(node, v);
    return r;
  }
  const size_t colon = node.find(':');
  std::string prefix = colon == std::string::npos ? node : node.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : node.substr(colon + 1);
  if (node == "sys") prefix = "sys";
  if (prefix.size() == 1) {
    switch (prefix[0]) {
      case 't':
        return rest == "off" ? openOff(v) : openTask(rest, v);
      case 'x':
        return openStep(rest, node, v);
      case 's':
        return openSession(rest, v);
      case 'g':
        return openTratto(rest, "", v);
      case 'p': {
        // Persons are found among the children already built. In the member view there are none,
        // so every person ID ends in the 404 below.
        for (OVNode& c : dayKids)
          if (c.ID == node) {
            // The children are moved out before the node is copied, so they appear once, in
            // v.Children, and not again inside v.Node.
            v.Children = std::move(c.Children);
            c.Children.clear();
            v.Node = c;
            v.Path.push_back(ovCrumb(c));
            return {};
          }
        return fail(404, "person not in this window");
      }
      case 'r':
        return openRequest(rest, v);
      default:
        return fail(400, "unknown node");
    }
  }
  if (prefix == "sys") {
    v.Path.push_back(kSysCrumb);
    v.Node = sysNode(true);
    v.Children = sysSteps();
    return {};
  }
  return fail(400, "unknown node");
}

OVResult ovModel::teamOpen(const std::string& node, OVView& v) {
  const size_t colon = node.find(':');
  const std::string prefix = colon == std::string::npos ? node : node.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : node.substr(colon + 1);
  // Takes the day's children out of v, so a task opened here is answered with no children.
  std::vector<OVNode> kids = std::move(v.Children);
  v.Children.clear();
  if (prefix == "p") {
    for (OVNode& c : kids)
      if (c.ID == "p:" + rest) {
        v.Children = std::move(c.Children);
        c.Children.clear();
        v.Node = c;
        v.Path.push_back(ovCrumb(c));
        return {};
      }
    return fail(404, "person not in this window");
  }
  if (prefix == "t") {
    const Task* t = windowTask(rest);
    if (!t) return fail(404, "task not in this window");
    // Built in the detailed form and then stripped of agents and children, as dayChildren does for
    // the list.
    OVNode n = taskNode(true, *t);
    n.HasChildren = false;
    n.Agents = 0;
    personCrumb(v.Path, t->AssigneeEmail);
    v.Path.push_back(ovCrumb(n));
    v.Node = std::move(n);
    return {};
  }
  // Any other prefix is refused without a lookup, so the answer does not tell whether the node
  // exists.
  return fail(403, "the team plan shows the work level only");
}

// ---- Deeper nodes ------------------------------------------------------------------------

OVResult ovModel::openTask(const std::string& id, OVView& v) {
  const Task* t = windowTask(id);
  if (!t) return fail(404, "task not in this window");
  OVNode n = taskNode(true, *t);
  personCrumb(v.Path, t->AssigneeEmail);
  v.Path.push_back(ovCrumb(n));
  // Holds the requests listed under this task, so the sessions they led to are not listed twice.
  std::set<std::string> seen;
  for (const OVRequest& r : reqs) {
    if (r.Task != id) continue;
    OVNode c = reqNode(r);
    c.Parent = n.ID;
    v.Children.push_back(std::move(c));
    seen.insert(r.ID);
  }
  for (const std::string& code : order) {
    const ovSess& s = sess.at(code);
    // A session whose request is shown above is reached through that request. If its request
    // belongs to another task, it is listed here directly.
    if (s.task != id || (!s.req.empty() && seen.count(s.req))) continue;
    OVNode c = sessNode(code);
    c.Parent = n.ID;
    v.Children.push_back(std::move(c));
  }
  ovSortByFrom(v.Children);
  v.Node = std::move(n);
  return {};
}

OVResult ovModel::openOff(OVView& v) {
  std::optional<OVNode> off = offNode();
  if (!off) return fail(404, "nothing off plan in this window");
  v.Path.push_back(kOffCrumb);
  v.Children = std::move(off->Children);
  off->Children.clear();
  // Adds requests with no task as well as those whose task lies outside the window.
  for (const OVRequest& r : reqs)
    if (!windowTask(r.Task)) v.Children.push_back(reqNode(r));
  ovSortByFrom(v.Children);
  v.Node = std::move(*off);
  return {};
}

// The children are the asking session, limited to the time this request covers, and then each
// session that the request led to.
OVResult ovModel::openRequest(const std::string& id, OVView& v) {
  const OVRequest* r = nullptr;
  for (const OVRequest& q : reqs)
    if (q.ID == id) {
      r = &q;
      break;
    }
  if (!r) return fail(404, "request not in this window");
  OVNode n = reqNode(*r);
  if (const Task* t = windowTask(r->Task)) {
    personCrumb(v.Path, t->AssigneeEmail);
    v.Path.push_back(OVCrumb{"t:" + t->ID, 2, "task", t->Key});
  } else {
    v.Path.push_back(kOffCrumb);
  }
  v.Path.push_back(ovCrumb(n));
  if (sess.count(r->Session)) {
    // Every request needs an entry in reqEnd, since at() throws without one.
    OVNode c = sessNode(r->Session, r->At, reqEnd.at(r->ID));
    c.Parent = n.ID;
    v.Children.push_back(std::move(c));
  }
  for (const std::string& code : order)
    if (sess.at(code).req == id) {
      OVNode c = sessNode(code);
      c.Parent = n.ID;
      v.Children.push_back(std::move(c));
    }
  // Counts all the children, including the asking session when it is in the window.
  n.Agents = static_cast<int64_t>(v.Children.size());
  v.Node = std::move(n);
  return {};
}

// Appends crumbs from the outside in: person, task or off-plan, request, session. A top-level
// session without a task gets neither of the middle two groups. The code must be in sess, so
// callers check it first.
void ovModel::sessPath(std::vector<OVCrumb>& path, const std::string& code) const {
  const ovSess& s = sess.at(code);
  if (const Task* t = windowTask(s.task)) {
    personCrumb(path, t->AssigneeEmail);
    path.push_back(OVCrumb{"t:" + t->ID, 2, "task", t->Key});
  } else if (!s.st.Parent.empty()) {
    path.push_back(kOffCrumb);
  }
  if (!s.req.empty())
    for (const OVRequest& r : reqs)
      if (r.ID == s.req) path.push_back(ovCrumb(reqNode(r)));
  path.push_back(ovCrumb(sessNode(code)));
}

OVResult ovModel::openSession(const std::string& code, OVView& v) {
  if (!sess.count(code)) return fail(404, "session not in this window");
  sessPath(v.Path, code);
  v.Node = sessNode(code);
  v.Children = tratti(code);
  return {};
}

std::vector<OVNode> ovModel::tratti(const std::string& code) const {
  std::vector<OVNode> out;
  for (const OVSeg& g : sess.at(code).segs) {
    // Idle time gets no node of its own.
    if (g.State == "off") continue;
    OVNode n;
    // The ID holds the ends in whole seconds, for example "g:cc-1:100:160", and openTratto finds
    // the segment again by these two numbers.
    n.ID = "g:" + code + ":" + std::to_string(unixSeconds(g.From)) + ":" +
           std::to_string(unixSeconds(g.To));
    n.Parent = "s:" + code;
    n.Level = 5;
    n.Kind = "tratto";
    n.Title = n.State = g.State;
    n.From = g.From;
    n.To = g.To;
    n.Session = code;
    OVCount c;
    c.Steps = g.Steps;
    n.Count = c;
    n.Segs = {g};
    // An error stretch can be opened even when it counted no steps.
    n.HasChildren = g.Steps > 0 || g.State == "err";
    out.push_back(std::move(n));
  }
  return out;
}

OVResult ovModel::openTratto(const std::string& id, const std::string& selected, OVView& v) {
  std::vector<std::string_view> parts;
  splitViewsInto(id, ':', parts);
  if (parts.size() < 3) return fail(400, "bad tratto id");
  int64_t a = 0, b = 0;
  // The two times are cut from the right, so the code may contain colons. In "cc-1:100:160", 12
  // characters less 3, 3 and the 2 colons leave 4, which is "cc-1".
  const size_t tail =
      id.size() - parts[parts.size() - 1].size() - parts[parts.size() - 2].size() - 2;
  const std::string code = id.substr(0, tail);
  if (!decimal64(parts[parts.size() - 2], a) || !decimal64(parts.back(), b) || !sess.count(code))
    return fail(404, "tratto not in this window");
  sessPath(v.Path, code);
  OVNode n;
  n.Kind = "tratto";
  n.Level = 5;
  // The default for a range that matches no segment exactly, as openStep may pass one; the loop
  // below replaces it when a segment matches.
  n.State = "work";
  n.HasChildren = true;
  n.ID = "g:" + id;
  n.Parent = "s:" + code;
  n.From = fromUnixSeconds(a);
  n.To = fromUnixSeconds(b);
  n.Session = code;
  for (const OVSeg& g : sess.at(code).segs)
    if (unixSeconds(g.From) == a && unixSeconds(g.To) == b) {
      n.State = n.Title = g.State;
      n.Segs = {g};
      OVCount c;
      c.Steps = g.Steps;
      n.Count = c;
    }
  if (n.Title.empty()) n.Title = n.State;
  v.Path.push_back(ovCrumb(n));
  v.Children = steps(code, n.From, n.To);
  if (!selected.empty()) {
    // The selection is handed on even when no step matches it; only the crumb depends on finding
    // the step.
    v.Selected = selected;
    for (const OVNode& c : v.Children)
      if (c.ID == selected) v.Path.push_back(ovCrumb(c));
  }
  v.Node = std::move(n);
  return {};
}

// Reads each day's tree on which the session appears and that overlaps the range, then merges the
// steps in order of time. A day that cannot be parsed, or has no tree or no such session, adds
// nothing.
std::vector<OVNode> ovModel::steps(const std::string& code, SysTime from, SysTime to) const {
  std::vector<OVNode> out;
  std::set<std::string> done;
  for (const std::string& day : sess.at(code).days) {
    if (!done.insert(day).second) continue;
    std::optional<CivilDate> d = parseCivilDate(day);
    if (!d) continue;
    const SysTime start = localMidnight(*d);
    const SysTime end = localMidnight(civilFromDays(daysFromCivil(*d) + 1));
    // Days and range are compared as half-open spans, so a day that merely touches the range is
    // not loaded.
    if (!(start < to && end > from) || !in.tree) continue;
    std::shared_ptr<const STView> view = in.tree(day, code, 3000);
    if (!view || !view->Days || view->Days->empty()) continue;
    std::vector<STSession> found = sessiontree::stFind(view->Days->front().Sessions, code);
    if (found.empty()) continue;
    // The second of slack makes up for IDs that hold whole seconds: a stretch ending at 160.7
    // comes back as 160, and a step at 160.5 must still be shown.
    for (const STNode& s : found.front().Nodes)
      if (s.At >= from - std::chrono::seconds(1) && s.At <= to + std::chrono::seconds(1))
        out.push_back(ovStepNode(code, "g:" + code, s));
  }
  ovSortByFrom(out);
  return out;
}

std::vector<OVNode> ovModel::sysSteps() const {
  std::vector<OVNode> out;
  for (const STNode& s : system)
    out.push_back(ovStepNode("sys", "sys", s));
  ovSortByFrom(out);
  return out;
}

// Turns a step into the stretch that holds it and opens that with the step selected. System steps
// have no stretch, so they open the system node instead.
OVResult ovModel::openStep(const std::string& rest, const std::string& whole, OVView& v) {
  std::string code;
  SysTime at{};
  if (!ovStepID(rest, code, at)) return fail(400, "bad step id");
  if (code == "sys") {
    v.Path.push_back(kSysCrumb);
    v.Node = sysNode(false);
    v.Children = sysSteps();
    v.Selected = whole;
    return {};
  }
  if (!sess.count(code)) return fail(404, "session not in this window");
  std::string tr;
  // An exact match is tried on all segments before one within a minute. With segments 100 to 160
  // and 200 to 260, a step at 210 belongs to the second, but the tolerance alone would stop at the
  // first, stretched to 220.
  for (int tol : {0, 60}) {
    const auto d = std::chrono::seconds(tol);
    for (const OVSeg& g : sess.at(code).segs) {
      if (g.State == "off") continue;
      if (at >= g.From - d && at < g.To + d) {
        tr = code + ":" + std::to_string(unixSeconds(g.From)) + ":" +
             std::to_string(unixSeconds(g.To));
        break;
      }
    }
    if (!tr.empty()) break;
  }
  // With no segment near, a two-minute range is made around the step: second 1000 gives 940 to
  // 1060.
  if (tr.empty()) {
    const int64_t s = unixSeconds(at);
    tr = code + ":" + std::to_string(s - 60) + ":" + std::to_string(s + 60);
  }
  return openTratto(tr, whole, v);
}

}  // namespace zv::overview
