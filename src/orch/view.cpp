/*
 * Builds a view of the agent work done in a time window and writes it out as JSON. All data comes
 * through a set of replaceable source functions: the run's own set is copied under a lock and its
 * gaps are filled with defaults. The build first indexes sessions, events and edits by session
 * code, then makes a tab for each conversation, then one for each remaining top-level session with
 * something to show. That order matters, because conversations record which sessions they already
 * show. Afterwards the tabs are sorted, their agents get lanes, and the totals are summed. Windows
 * include their start and exclude their end, and a default SysTime stands for a time that is not
 * set.
 */
#include "orch/view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "agents/trace.h"
#include "base/text.h"
#include "orch/providers.h"
#include "orch/testing/view.h"
#include "planner/links.h"
#include "projects/services.h"
#include "tasks/mytasks.h"
#include "tasks/planner.h"
#include "tasks/store.h"
#include "writes/claims.h"

namespace zv::orch {

using agents::AgentSession;
using std::chrono::seconds;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return toLower(a) == toLower(b);
}

std::string dayOf(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

// Lives in the run's services object, so each run has its own replacement set. The optional stays
// empty until setOrchViewSources is called.
struct RunSources {
  std::mutex mu;
  std::optional<OrchViewSources> s;  // guarded by mu
};
RunSources& runSources() {
  return projects::services().state<RunSources>();
}

// Works per member, so a set that replaces only one source still gets the defaults for the others.
template <class F>
void fill(F& dst, const F& def) {
  if (!dst) dst = def;
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

namespace {

// One JSON object written straight into the answer's text: a view holds
// tens of thousands of small objects, which a document tree would allocate
// one by one.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace is written on destruction, so an object's C++ scope decides where its JSON
  // ends. A nested Obj must be destroyed before its parent gets another key.
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // Writes the separator and the key, then returns the buffer. The caller must append exactly one
  // value before the next key, or the text is no longer valid JSON.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJSONString(out_, k);
    out_ += ':';
    return out_;
  }
  void text(const char* k, std::string_view v) { appendJSONString(key(k), v); }
  void num(std::string_view k, int64_t v) { key(k) += std::to_string(v); }
  // An empty value leaves the key out altogether, so a reader must treat a missing key as empty.
  void textIf(const char* k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void time(const char* k, SysTime t) { appendJSONString(key(k), formatStoreTime(t)); }
  // Same rule for times: one that is not set gives no key, as with "ended" on something still
  // running.
  void timeIf(const char* k, SysTime t) {
    if (t != SysTime{}) time(k, t);
  }
  void real(const char* k, double v) { key(k) += encodeJSON(Json(v)); }
  void flag(const char* k, bool v) { key(k) += v ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void writeTexts(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, v[i]);
  }
  out += ']';
}

// The callback must write one complete value per item; the commas between items come from here.
template <class T, class F>
void writeList(std::string& out, const std::vector<T>& v, F each) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    each(out, v[i]);
  }
  out += ']';
}

void writePoint(std::string& out, const AVPoint& p) {
  Obj o(out);
  o.text("id", p.ID);
  o.time("ts", p.TS);
  o.text("kind", p.Kind);
  o.textIf("action", p.Action);
  o.text("summary", p.Summary);
  o.textIf("object", p.Object);
}

void writeTask(std::string& out, const AVTask& t) {
  Obj o(out);
  o.text("id", t.ID);
  o.text("key", t.Key);
  o.text("title", t.Title);
  o.num("pct", t.Pct);
  o.text("status", t.Status);
  writeList(o.key("checklist"), t.Checklist, [](std::string& s, const tasks::CheckItem& c) {
    Obj i(s);
    i.text("text", c.Text);
    i.flag("done", c.Done);
  });
  if (!t.Files.empty()) writeTexts(o.key("files"), t.Files);
  o.textIf("note", t.Note);
}

void writeAgent(std::string& out, const AVAgent& a) {
  Obj o(out);
  o.text("id", a.ID);
  o.textIf("branch", a.Branch);
  o.textIf("parent", a.Parent);
  o.textIf("session", a.Session);
  o.text("name", a.Name);
  o.textIf("type", a.Type);
  o.textIf("model", a.Model);
  o.time("at", a.At);
  o.timeIf("ended", a.Ended);
  o.text("status", a.Status);
  o.num("lane", a.Lane);
  o.textIf("result", a.Result);
  if (a.Task) writeTask(o.key("task"), *a.Task);
  writeList(o.key("points"), a.Points, writePoint);
  if (!a.Files.empty()) writeTexts(o.key("files"), a.Files);
}

void writeTab(std::string& out, const AVTab& t) {
  Obj o(out);
  o.text("id", t.ID);
  o.text("kind", t.Kind);
  o.text("name", t.Name);
  o.textIf("title", t.Title);
  o.text("provider", t.Provider);
  o.textIf("model", t.Model);
  o.textIf("effort", t.Effort);
  o.textIf("perm", t.Perm);
  o.textIf("session", t.Session);
  o.text("status", t.Status);
  o.textIf("err", t.Err);
  o.time("started", t.Started);
  o.timeIf("ended", t.Ended);
  o.time("last_at", t.LastAt);
  // Zero cost, sequence and pending count are left out rather than written as 0.
  if (t.CostUSD != 0) o.real("cost_usd", t.CostUSD);
  if (t.Seq != 0) o.num("seq", t.Seq);
  if (t.Pending != 0) o.num("pending", t.Pending);
  writeList(o.key("turns"), t.Turns, [](std::string& s, const AVTurn& u) {
    Obj x(s);
    x.num("n", u.N);
    x.time("at", u.At);
    x.timeIf("ended", u.Ended);
    x.text("status", u.Status);
    x.text("text", u.Text);
    x.textIf("result", u.Result);
  });
  writeList(o.key("agents"), t.Agents, writeAgent);
  writeList(o.key("points"), t.Points, writePoint);
  if (!t.Files.empty()) writeTexts(o.key("files"), t.Files);
  if (t.Task) writeTask(o.key("task"), *t.Task);
}

// Goes through the text writer and parses the result, so the document form and the text form have
// one definition of the fields and cannot drift apart.
template <class T, class F>
Json viaText(const T& v, F write) {
  std::string out;
  write(out, v);
  return *parseJSON(out);
}

}  // namespace

Json avPointToJson(const AVPoint& p) {
  return viaText(p, writePoint);
}
Json avTaskToJson(const AVTask& t) {
  return viaText(t, writeTask);
}
Json avAgentToJson(const AVAgent& a) {
  return viaText(a, writeAgent);
}
Json avTabToJson(const AVTab& t) {
  return viaText(t, writeTab);
}

std::string orchViewJSON(const OrchView& v) {
  std::string out;
  // Only a size guess to avoid repeated regrowth: 10 tabs reserve 4096 + 10 * 1024 = 14336 bytes,
  // and longer answers still grow as needed.
  out.reserve(4096 + v.Tabs.size() * 1024);
  {
    // The enclosing block ends before the return so that the destructors have appended their
    // closing braces by the time the text is handed back.
    Obj o(out);
    o.time("from", v.From);
    o.time("to", v.To);
    o.time("now", v.Now);
    // Anything but an array, such as a null left by a source, is written as an empty list, so
    // readers can always iterate over it.
    o.key("providers") += encodeJSON(v.Providers.is_array() ? v.Providers : Json::array());
    writeList(o.key("tabs"), v.Tabs, writeTab);
    writeList(o.key("shared"), v.Shared, [](std::string& s, const AVShared& x) {
      Obj i(s);
      i.text("path", x.Path);
      writeTexts(i.key("who"), x.Who);
    });
    writeTexts(o.key("overlaps"), v.Overlaps);
    // Declared after the outer object and so destroyed before it, which closes "summary" first and
    // the whole answer last.
    Obj sum(o.key("summary"));
    sum.num("sessions", v.Summary.Sessions);
    sum.num("agents", v.Summary.Agents);
    sum.num("tasks_closed", v.Summary.TasksClosed);
    {
      // The inner block closes "memory" before "minutes" is added; without it that key would land
      // inside the memory object.
      Obj mem(sum.key("memory"));
      for (const auto& [k, n] : v.Summary.Memory)
        mem.num(k, n);
    }
    sum.num("minutes", v.Summary.Minutes);
  }
  return out;
}

Json orchViewToJson(const OrchView& v) {
  return *parseJSON(orchViewJSON(v));
}

// ---- Sources ----------------------------------------------------------------

OrchViewSources orchDefaultSources() {
  OrchViewSources s;
  s.sessions = [](const std::string& root, const projects::SessionsDBPtr& sdb) {
    return agents::agentSessionsFor(root, sdb);
  };
  s.session = [](const std::string& code, const std::string& root,
                 const projects::SessionsDBPtr& sdb) {
    return agents::agentSessionGet(code, root, sdb);
  };
  s.events = [](const projects::SessionsDBPtr& sdb, SysTime from, SysTime to, int64_t limit) {
    projects::EventFilter f;
    f.Since = from;
    f.Until = to;
    f.Limit = limit;
    return projects::listEvents(sdb, f);
  };
  s.trace = [](const projects::SessionsDBPtr& sdb, const std::string& fromDay,
               const std::string& toDay,
               SysTime now) { return agents::traceList(sdb, fromDay, toDay, now); };
  s.conversations = [](const projects::SessionsDBPtr& sdb, SysTime from, SysTime to) {
    return orchList(sdb, from, to);
  };
  s.live = [](const std::string& id) { return static_cast<bool>(orchLiveGet(id)); };
  s.pending = [](const std::string& id) { return orchPending(id); };
  // Reduces each overlap pair to its "text" field; a result that is not an array gives no lines.
  s.overlaps = [](const std::string& root, SysTime now) {
    std::vector<std::string> out;
    Json pairs = writes::claimOverlapPairs(writes::claimsLocal(root, now), {});
    if (pairs.is_array())
      for (const Json& p : pairs)
        out.push_back(getStringCI(p, "text"));
    return out;
  };
  s.projectTasks = [](const projects::SessionsDBPtr& sdb) { return tasks::listTasks(sdb); };
  s.personalTasks = [](const projects::SessionsDBPtr& sdb) { return tasks::listMyTasks(sdb); };
  // No live link is reported as an empty id, which avTaskOf reads as "no task".
  s.liveTaskID = [](const projects::SessionsDBPtr& sdb, const std::string& code) {
    std::optional<planner::plannerLiveLink> l = planner::plannerLiveGet(sdb, code);
    return l ? l->taskID : std::string();
  };
  s.findTask = [](const std::string& root, const projects::SessionsDBPtr& sdb,
                  const std::string& ref) { return tasks::plannerStoreFor(root, sdb).find(ref); };
  s.requests = [](const projects::SessionsDBPtr& sdb, SysTime from, SysTime to) {
    return views::overviewRequestsIn(sdb, from, to);
  };
  s.reports = [](const projects::SessionsDBPtr& sdb, SysTime since) {
    return reports::listAgentReports(sdb, since);
  };
  s.providers = [](const std::string& root) { return orchProvidersFor(root); };
  return s;
}

// Returns a complete set that belongs to the caller. The lock covers only the copy, so a later
// replacement does not change a set already handed out.
OrchViewSources orchViewSources() {
  OrchViewSources s;
  {
    RunSources& r = runSources();
    std::lock_guard lk(r.mu);
    if (r.s) s = *r.s;
  }
  OrchViewSources d = orchDefaultSources();
  fill(s.sessions, d.sessions);
  fill(s.session, d.session);
  fill(s.events, d.events);
  fill(s.trace, d.trace);
  fill(s.conversations, d.conversations);
  fill(s.live, d.live);
  fill(s.pending, d.pending);
  fill(s.overlaps, d.overlaps);
  fill(s.projectTasks, d.projectTasks);
  fill(s.personalTasks, d.personalTasks);
  fill(s.liveTaskID, d.liveTaskID);
  fill(s.findTask, d.findTask);
  fill(s.requests, d.requests);
  fill(s.reports, d.reports);
  fill(s.providers, d.providers);
  return s;
}

void setOrchViewSources(OrchViewSources s) {
  RunSources& r = runSources();
  std::lock_guard lk(r.mu);
  // Replaces the whole set: members given in an earlier call and left empty now fall back to the
  // defaults.
  r.s = std::move(s);
}

// ---- Conversions ------------------------------------------------------------

bool avSkipKind(std::string_view kind) {
  // The set holds views of string literals, which live as long as the program, so it can be
  // static.
  static const std::unordered_set<std::string_view> skip = {
      "file",   "lock",    "agent",   "team", "project", "usage", "audit", "manager",
      "system", "session", "connect", "read", "shell",   "edit",  "commit"};
  return skip.count(kind) != 0;
}

// Works by exclusion: a kind that is not in the skip list is shown, so a new noisy kind has to be
// added there to stay out of the points and the memory counts.
bool avShownKind(std::string_view kind) {
  return !kind.empty() && !avSkipKind(kind);
}

// Gives the first text that is not blank, trimmed: {"  ", " fix ", "agent"} yields "fix". With
// nothing but blanks the result is empty.
std::string avFirst(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = trimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

AVPoint avPointOf(const projects::Event& e) {
  // Filled by position, so the order here must follow the field order of AVPoint; indexEvents does
  // the same with moved strings.
  return AVPoint{e.ID, e.TS, e.Kind, e.Action, e.Summary, e.ObjectID};
}

AVTask avTaskOfRecord(const tasks::Task& t) {
  AVTask a;
  a.ID = t.ID;
  a.Key = t.Key;
  a.Title = t.Title;
  a.Pct = t.ProgressAgent;
  a.Status = t.Status;
  a.Checklist = t.Checklist;
  a.Files = t.ProgressFiles;
  a.Note = t.ProgressNote;
  return a;
}

AVTurn avTurnOf(const OrchTurn& t) {
  return AVTurn{t.N, t.At, t.Ended, t.Status, t.Prompt, t.Result};
}

AVAgent avAgentOfBranch(const OrchBranch& b) {
  AVAgent a;
  // The "b:" prefix keeps a branch's id apart from task rows ("t:") and from sessions, which use
  // their bare code. Branch holds the raw id, and it stays even when conversationTab swaps ID for
  // a session's code.
  a.ID = "b:" + b.ID;
  a.Branch = b.ID;
  if (!b.Parent.empty()) a.Parent = "b:" + b.Parent;
  a.Name = avFirst({b.Desc, b.Type, "agent"});
  a.Type = b.Type;
  a.At = b.At;
  a.Ended = b.Ended;
  a.Status = b.Status;
  a.Result = b.Result;
  return a;
}

// Shows a task as an agent row. Only the status "done" gives it an end; any other status counts as
// running, so the row keeps its lane to itself.
AVAgent avAgentOfTask(const tasks::Task& t) {
  AVAgent a;
  a.ID = "t:" + t.ID;
  a.Name = avFirst({t.Title, t.Key});
  a.At = t.CreatedAt.time;
  if (t.Status == "done") {
    a.Status = "done";
    a.Ended = t.StatusAt.time;
  } else {
    a.Status = "running";
  }
  a.Task = avTaskOfRecord(t);
  return a;
}

// A recorded end wins over recency. Otherwise a session seen at most 1800 seconds ago is active:
// seen 30 minutes ago exactly is active, one second more is idle.
std::string avSessionState(const AgentSession& s, SysTime now) {
  if (s.Status == "ended") return "ended";
  if (now - s.LastSeen <= seconds(1800)) return "active";
  return "idle";
}

// Tells whether the session's span touches the window. The span runs from its start to its last
// activity (last seen if there is none), or to its end if that is later. A session that began
// before the window still counts if it was active at or after the window's start.
bool avIn(SysTime from, SysTime to, const AgentSession& s) {
  SysTime last = s.LastActivity != SysTime{} ? s.LastActivity : s.LastSeen;
  if (s.Ended != SysTime{} && s.Ended > last) last = s.Ended;
  return s.Started < to && last >= from;
}

AVAgent avAgentOfSession(SysTime now, std::vector<AVPoint> points, std::vector<std::string> files,
                         const AgentSession& s, std::optional<AVTask> task) {
  AVAgent a;
  a.ID = s.ID;
  a.Session = s.ID;
  a.Name = avFirst({s.Declared, s.SubagentType, s.Name});
  a.Type = s.SubagentType;
  a.Model = s.Model;
  a.At = s.Started;
  a.Ended = s.Ended;
  // An idle session is still "running" here; only an ended one is "done".
  a.Status = avSessionState(s, now) == "ended" ? "done" : "running";
  a.Points = std::move(points);
  a.Files = std::move(files);
  a.Task = std::move(task);
  return a;
}

// Empty when the code is empty, when it has no live link, or when the linked id no longer finds a
// task. The code may be a sub-agent's as well as a top-level session's.
std::optional<AVTask> avTaskOf(const OrchViewSources& src, const std::string& root,
                               const projects::SessionsDBPtr& sdb, const std::string& code) {
  if (code.empty()) return std::nullopt;
  std::string id = src.liveTaskID(sdb, code);
  if (id.empty()) return std::nullopt;
  std::optional<tasks::Task> t = src.findTask(root, sdb, id);
  if (!t) return std::nullopt;
  return avTaskOfRecord(*t);
}

// Finds the session that belongs to a branch: the first unpaired child that started from 5 seconds
// before to 120 seconds after it. For a branch at 10:00:00 that is 09:59:55 to 10:02:00, both ends
// included. Types must match without regard to case, but an empty type on either side matches
// anything. The caller must add the result to the paired list, or the next branch could get the
// same session.
const AgentSession* avPairSub(const std::vector<const AgentSession*>& children,
                              const std::vector<std::string>& paired, const OrchBranch& b) {
  for (const AgentSession* c : children) {
    if (std::find(paired.begin(), paired.end(), c->ID) != paired.end()) continue;
    if (c->Started < b.At - seconds(5) || c->Started > b.At + seconds(120)) continue;
    if (b.Type.empty() || c->SubagentType.empty() || iequals(b.Type, c->SubagentType)) return c;
  }
  return nullptr;
}

// Gives each agent the lowest lane that is free when it starts, counted from 1. With A 10:00 to
// 10:10, B from 10:05 and still running, and C from 10:10, A gets lane 1, B lane 2, and C lane 1
// again. Sorting by start first is required, since the lane ends are only compared with later
// starts. The agents stay in that sorted order.
void avLanes(std::vector<AVAgent>& agents) {
  std::stable_sort(agents.begin(), agents.end(),
                   [](const AVAgent& a, const AVAgent& b) { return a.At < b.At; });
  // One entry per lane, holding the end of its latest agent. An empty entry means that agent still
  // runs, so the lane is never reused.
  std::vector<std::optional<SysTime>> ends;
  for (AVAgent& a : agents) {
    std::optional<SysTime> end;
    // A finished agent without an end time is taken to end at its start, which frees its lane at
    // once.
    if (a.Status != "running") end = a.Ended != SysTime{} ? a.Ended : a.At;
    size_t lane = ends.size();
    for (size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] && *ends[i] <= a.At) {
        lane = i;
        break;
      }
    }
    if (lane == ends.size())
      ends.push_back(end);
    else
      ends[lane] = end;
    a.Lane = static_cast<int>(lane) + 1;
  }
}

// ---- Assembly ---------------------------------------------------------------

namespace {

// Working state of one build. It refers to the caller's sources, root and store, which must
// outlive it, and the index methods must run before tabs are made.
struct Builder {
  const OrchViewSources& src;
  const std::string& root;
  const projects::SessionsDBPtr& sdb;
  SysTime from, to, now;

  std::vector<AgentSession> all;
  // These pointers, and those in the children lists, point into the session vector, so that vector
  // must not change once indexSessions has filled them.
  std::unordered_map<std::string, const AgentSession*> sessions;
  std::unordered_map<std::string, std::vector<const AgentSession*>> children;
  std::unordered_map<std::string, std::vector<AVPoint>> points;
  // Editor code -> files in first-edit order; editors in first-edit order.
  std::unordered_map<std::string, std::vector<std::string>> edited;
  std::vector<std::string> editors;
  // Sessions that a conversation tab stands for; hookTab skips them so that they do not get a
  // second tab.
  std::unordered_set<std::string> shown;
  std::optional<std::vector<tasks::Task>> taskList;  // project then personal, read once

  const AgentSession* find(const std::string& code) const {
    auto it = sessions.find(code);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Sessions whose points are asked for more than once: one that several
  // conversations show (its sub-agents' too, once per conversation), and a
  // sub-agent that a conversation shows (its parent's tab lists it as well).
  std::unordered_set<std::string> sharedSessions;
  // A session's points. Every other session's are asked for once (by its
  // conversation or its hook tab, a sub-agent's under its parent's), so
  // they are moved out instead of copied.
  std::vector<AVPoint> pointsOf(const std::string& code) {
    auto it = points.find(code);
    if (it == points.end()) return {};
    const AgentSession* s = find(code);
    if (sharedSessions.count(code) != 0 ||
        (s && !s->Parent.empty() && sharedSessions.count(s->Parent) != 0))
      return it->second;
    std::vector<AVPoint> out = std::move(it->second);
    // From here on a second call for this code returns nothing. Code that needs a session's points
    // twice must first put it into sharedSessions.
    points.erase(it);
    return out;
  }
  // Copies, unlike pointsOf, because orchBuildView reads the edit index again for the shared files
  // after the tabs are made.
  std::vector<std::string> filesOf(const std::string& code) const {
    auto it = edited.find(code);
    return it == edited.end() ? std::vector<std::string>{} : it->second;
  }
  const std::vector<const AgentSession*>& childrenOf(const std::string& code) const {
    // Lets a session without children return a reference as well.
    static const std::vector<const AgentSession*> none;
    auto it = children.find(code);
    return it == children.end() ? none : it->second;
  }
  const std::vector<tasks::Task>& allTasks() {
    if (!taskList) {
      taskList = src.projectTasks(sdb);
      std::vector<tasks::Task> mine = src.personalTasks(sdb);
      taskList->insert(taskList->end(), std::make_move_iterator(mine.begin()),
                       std::make_move_iterator(mine.end()));
    }
    return *taskList;
  }

  AVAgent childAgent(const AgentSession& c) {
    return avAgentOfSession(now, pointsOf(c.ID), filesOf(c.ID), c, avTaskOf(src, root, sdb, c.ID));
  }

  // Adds tasks the session created within the window as extra agent rows. The creator is matched,
  // ignoring case, against the session's ID, declared name and name. Sessions of the claude-code
  // provider and sessions without an ID get none.
  void taskBranches(const std::string& provider, const AgentSession& s,
                    std::vector<AVAgent>& agents) {
    if (provider == "claude-code" || s.ID.empty()) return;
    std::vector<std::string> owners;
    for (const std::string* n : {&s.ID, &s.Declared, &s.Name})
      if (!n->empty()) owners.push_back(toLower(*n));
    // A task already attached to one of the agents is not listed again as a row of its own, so
    // this must run after the other agents are in place.
    std::unordered_set<std::string> carried;
    for (const AVAgent& a : agents)
      if (a.Task) carried.insert(a.Task->ID);
    std::vector<AVAgent> add;
    for (const tasks::Task& t : allTasks()) {
      std::string by = toLower(t.CreatedBy);
      if (std::find(owners.begin(), owners.end(), by) == owners.end()) continue;
      if (t.CreatedAt.time < from || t.CreatedAt.time >= to) continue;
      if (carried.count(t.ID) != 0) continue;
      add.push_back(avAgentOfTask(t));
    }
    agents.insert(agents.end(), std::make_move_iterator(add.begin()),
                  std::make_move_iterator(add.end()));
  }

  void indexSessions() {
    all = src.sessions(root, sdb);
    for (const AgentSession& s : all) {
      // On a repeated ID the first record stays, as emplace does not overwrite.
      sessions.emplace(s.ID, &s);
      if (!s.Parent.empty()) children[s.Parent].push_back(&s);
    }
    // Start order makes avPairSub pick the earliest matching child.
    for (auto& [code, list] : children)
      std::stable_sort(list.begin(), list.end(), [](const AgentSession* a, const AgentSession* b) {
        return a->Started < b->Started;
      });
  }

  void indexEvents(OrchView& v) {
    // The events are this call's own: their texts move into the points.
    for (projects::Event& e : src.events(sdb, from, to, 20000)) {
      // The window is checked again here, so the result does not depend on how the source treats
      // its bounds.
      if (e.TS < from || e.TS >= to || !avShownKind(e.Kind)) continue;
      // Counted before the session check: an event without a session adds to the memory totals but
      // appears on no tab.
      v.Summary.Memory[e.Kind]++;
      if (e.Session.empty()) continue;
      points[e.Session].push_back(AVPoint{std::move(e.ID), e.TS, std::move(e.Kind),
                                          std::move(e.Action), std::move(e.Summary),
                                          std::move(e.ObjectID)});
    }
    // The timeline hands its events over in time order: most lists are sorted.
    auto byTime = [](const AVPoint& a, const AVPoint& b) { return a.TS < b.TS; };
    for (auto& [code, list] : points)
      if (!std::is_sorted(list.begin(), list.end(), byTime))
        std::stable_sort(list.begin(), list.end(), byTime);
  }

  void indexEdits() {
    // The trace is read by whole local days. The end is exclusive, so one second is taken off: a
    // window ending at midnight on the 2nd asks only up to the 1st. The exact times are checked in
    // the loop.
    for (const agents::TraceRec& r : src.trace(sdb, dayOf(from), dayOf(to - seconds(1)), now)) {
      if (r.Kind != "edit" || r.File.empty() || r.TS < from || r.TS >= to) continue;
      // An edit made by a sub-agent is credited to the sub-agent, not to the session it ran under.
      const std::string& who = r.Sub.empty() ? r.Session : r.Sub;
      if (who.empty()) continue;
      auto [it, fresh] = edited.try_emplace(who);
      if (fresh) editors.push_back(who);
      if (std::find(it->second.begin(), it->second.end(), r.File) == it->second.end())
        it->second.push_back(r.File);
    }
  }

  // Joins a stored conversation with its session's points, files and live task. Its agents are the
  // recorded branches, then child sessions no branch claimed, then created tasks. An empty session
  // code finds nothing in any index, so such a tab has only what the conversation itself holds.
  AVTab conversationTab(const Orch& o) {
    AVTab t;
    t.ID = o.ID;
    t.Kind = "page";
    t.Name = o.Name.empty() ? o.Title : o.Name;
    t.Title = o.Title;
    t.Provider = o.Provider;
    t.Model = o.Model;
    t.Effort = o.Effort;
    t.Perm = o.Perm;
    t.Session = o.Session;
    t.Status = o.Status;
    // The stored status can outlast the process behind it; without a live conversation, running or
    // waiting is shown as idle.
    if ((t.Status == "running" || t.Status == "waiting") && !src.live(o.ID)) t.Status = "idle";
    t.Err = o.Err;
    t.Started = o.Started;
    t.Ended = o.Ended;
    t.LastAt = o.LastAt;
    t.CostUSD = o.CostUSD;
    t.Seq = o.Seq;
    t.Pending = static_cast<int64_t>(src.pending(o.ID).size());
    for (const OrchTurn& u : o.Turns)
      t.Turns.push_back(avTurnOf(u));
    t.Points = pointsOf(o.Session);
    t.Files = filesOf(o.Session);
    t.Task = avTaskOf(src, root, sdb, o.Session);
    const AgentSession* s = o.Session.empty() ? nullptr : find(o.Session);
    if (s) {
      shown.insert(s->ID);
      if (t.Model.empty()) t.Model = s->Model;
    }
    const std::vector<const AgentSession*>& kids = childrenOf(o.Session);
    std::vector<std::string> paired;
    for (const OrchBranch& b : o.Branches) {
      AVAgent a = avAgentOfBranch(b);
      // A paired branch keeps its own name, type, times, status and result, and takes the
      // session's ID, model, points, files and task.
      if (const AgentSession* c = avPairSub(kids, paired, b)) {
        paired.push_back(c->ID);
        a.ID = c->ID;
        a.Session = c->ID;
        a.Model = c->Model;
        a.Points = pointsOf(c->ID);
        a.Files = filesOf(c->ID);
        a.Task = avTaskOf(src, root, sdb, c->ID);
      }
      t.Agents.push_back(std::move(a));
    }
    for (const AgentSession* c : kids) {
      if (std::find(paired.begin(), paired.end(), c->ID) != paired.end()) continue;
      // Only unpaired children have to touch the window; a paired one appears with its branch
      // whatever its times.
      if (!avIn(from, to, *c)) continue;
      t.Agents.push_back(childAgent(*c));
    }
    // With no known session an empty one is passed, whose blank ID makes taskBranches return at
    // once.
    taskBranches(o.Provider, s ? *s : AgentSession{}, t.Agents);
    return t;
  }

  // Makes a tab for a session without a stored conversation. Sub-agents, sessions already shown,
  // merged ones and those outside the window give none.
  std::optional<AVTab> hookTab(const AgentSession& s,
                               const std::unordered_map<std::string, std::vector<AVTurn>>& turns) {
    if (!s.Parent.empty() || shown.count(s.ID) != 0 || !s.MergedInto.empty()) return std::nullopt;
    if (!avIn(from, to, s)) return std::nullopt;
    AVTab t;
    if (auto it = turns.find(s.ID); it != turns.end()) t.Turns = it->second;
    for (const AgentSession* c : childrenOf(s.ID))
      if (avIn(from, to, *c)) t.Agents.push_back(childAgent(*c));
    taskBranches(s.AgentType, s, t.Agents);
    t.Points = pointsOf(s.ID);
    t.Files = filesOf(s.ID);
    // Tested only after turns, agents, points and files are gathered; a session with none of them
    // gets no tab.
    if (t.Turns.empty() && t.Agents.empty() && t.Points.empty() && t.Files.empty())
      return std::nullopt;
    t.Status = avSessionState(s, now);
    // A notice newer than the last activity means the session waits for an answer. A notice at
    // 10:05 after activity at 10:04 shows "waiting", and new activity at 10:06 clears it again.
    if (t.Status != "ended" && s.NoticeAt != SysTime{} && s.NoticeAt > s.LastActivity) {
      t.Status = "waiting";
      t.Err = s.Notice;
    }
    t.ID = s.ID;
    t.Session = s.ID;
    t.Kind = "hook";
    t.Name = avFirst({s.Declared, s.Name, s.ID});
    t.Provider = s.AgentType;
    t.Model = s.Model;
    t.Started = s.Started;
    t.Ended = s.Ended;
    t.LastAt = s.LastActivity != SysTime{} ? s.LastActivity : s.LastSeen;
    t.Task = avTaskOf(src, root, sdb, s.ID);
    return t;
  }

  std::string editorName(const std::string& code) const {
    const AgentSession* s = find(code);
    return s ? avFirst({s->Declared, s->Name, code}) : code;
  }
};

}  // namespace

OrchView orchBuildView(const OrchViewSources& src, const std::string& root,
                       const projects::SessionsDBPtr& sdb, SysTime from, SysTime to, SysTime now) {
  OrchView v;
  v.From = from;
  v.To = to;
  v.Now = now;
  v.Providers = src.providers(root);
  // Filled by position: the empty braces stand for the containers in declaration order, so a
  // member added to Builder needs a place here too.
  Builder b{src, root, sdb, from, to, now, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  b.indexSessions();
  b.indexEvents(v);
  b.indexEdits();

  const std::vector<Orch> convs = src.conversations(sdb, from, to);
  {
    // Marks sessions whose points are needed more than once: those with a second conversation, and
    // sub-agents with a conversation of their own. This pass must finish before the first tab is
    // made, as pointsOf would otherwise move the points into the first tab and leave later ones
    // empty.
    std::unordered_set<std::string> seen;
    for (const Orch& o : convs) {
      const AgentSession* s = b.find(o.Session);
      if (!seen.insert(o.Session).second || (s && !s->Parent.empty()))
        b.sharedSessions.insert(o.Session);
    }
  }
  for (const Orch& o : convs)
    v.Tabs.push_back(b.conversationTab(o));

  std::unordered_map<std::string, std::vector<AVTurn>> turns;
  for (const views::OVRequest& r : src.requests(sdb, from, to)) {
    std::vector<AVTurn>& list = turns[r.Session];
    AVTurn u;
    // Numbers a session's requests from 1 in the order the source returns them.
    u.N = static_cast<int>(list.size()) + 1;
    u.At = r.At;
    u.Ended = r.Ended;
    u.Text = r.Text;
    u.Status = r.Ended != SysTime{} ? "done" : "running";
    list.push_back(std::move(u));
  }
  for (const AgentSession& s : b.all)
    if (std::optional<AVTab> t = b.hookTab(s, turns)) v.Tabs.push_back(std::move(*t));

  // Being stable, the sort leaves conversation tabs ahead of hook tabs that started at the same
  // moment.
  std::stable_sort(v.Tabs.begin(), v.Tabs.end(),
                   [](const AVTab& a, const AVTab& c) { return a.Started < c.Started; });
  for (AVTab& t : v.Tabs)
    avLanes(t.Agents);

  // Files edited by more than one agent.
  std::map<std::string, std::vector<std::string>> who;
  for (const std::string& code : b.editors) {
    // Editors are compared by shown name, so two codes with the same name count as one and do not
    // make a file shared.
    std::string name = b.editorName(code);
    for (const std::string& f : b.edited[code]) {
      std::vector<std::string>& names = who[f];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  // The map is ordered by path, so the shared list comes out sorted by path.
  for (auto& [path, names] : who)
    if (names.size() > 1) v.Shared.push_back(AVShared{path, std::move(names)});

  v.Overlaps = src.overlaps(root, now);

  // Summary.
  v.Summary.Sessions = static_cast<int64_t>(v.Tabs.size());
  // Adds up each tab's time within the window, and parallel tabs each count in full. For a window
  // from 09:00, a tab from 08:30 to 09:20 adds 20 minutes. A tab without an end counts up to its
  // last activity, and nothing counts past the window's end or now.
  double minutes = 0;
  for (const AVTab& t : v.Tabs) {
    v.Summary.Agents += static_cast<int64_t>(t.Agents.size());
    SysTime start = t.Started < from ? from : t.Started;
    SysTime end = t.Ended != SysTime{} ? t.Ended : t.LastAt;
    if (end > to) end = to;
    if (end > now) end = now;
    if (end > start) minutes += std::chrono::duration<double, std::ratio<60>>(end - start).count();
  }
  // Rounded once over the total, half up, so short tabs are not lost one by one: three of 0.4
  // minutes make 1.2 and give 1.
  v.Summary.Minutes = static_cast<int64_t>(std::floor(minutes + 0.5));
  // Covers all project and personal tasks, whether or not a tab shows them.
  for (const tasks::Task& t : b.allTasks())
    if (t.Status == "done" && t.StatusAt.time >= from && t.StatusAt.time < to)
      v.Summary.TasksClosed++;
  return v;
}

}  // namespace zv::orch
