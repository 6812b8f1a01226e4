/*
 * Answers the Agents page's requests. routeOrch settles the right to act, then the project, then
 * its database, and only then picks a handler by exact path and method; a path of two segments
 * goes on to routeOrchOne with the loaded conversation. Handlers with a body decode it through
 * readObject and the take helpers, then leave the work to the orch operations or to orchTaskCheck.
 * A body that does not decode is answered 400 with its expected shape, while a refused operation
 * passes on its own message.
 */
#include "orch/routes.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <mutex>
#include <set>
#include <sstream>

#include "agents/hookstatus.h"
#include "base/civildate.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "orch/ops.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/planner.h"
#include "tasks/store.h"
#include "web/guards.h"
#include "web/projectrouter.h"

namespace zv::orch {

using std::chrono::seconds;

namespace {

// Non-GET requests act only from the person's own browser session.
bool mayAct(const web::Request& r) {
  return web::isWebAuthed(r);
}

// The whole value must be a number with at most a minus sign in front: "12x", "+5", an overflowing
// number and a missing parameter all read as 0. Callers cannot tell these from a real 0, so 0 has
// to be a harmless default for each key.
int64_t queryInt(const web::Request& r, std::string_view key) {
  std::string v = r.queryValue(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// One JSON object from the body read through the cap; bytes after it are
// ignored. None for a body that could not be read, is cut or is no object.
std::optional<Json> readObject(web::Request& r, size_t cap) {
  web::BodyRead b = r.readBody(cap);
  if (b.failed || b.busy) return std::nullopt;
  std::string text(b.bytes);
  // Stream extraction stops after one value, whereas parsing the whole string would throw on text
  // behind the object.
  std::istringstream in(text);
  Json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A member of the wanted type, or absent (null counts as absent); false for a
// member of another type.
bool takeText(const Json& o, std::string_view key, std::string& out) {
  // out is written only when a member of the right type is present, so the caller's initial value
  // doubles as the default for an absent or null one.
  const Json* v = findKeyCI(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool takeBool(const Json& o, std::string_view key, bool& out) {
  const Json* v = findKeyCI(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool takeInt(const Json& o, std::string_view key, int64_t& out) {
  const Json* v = findKeyCI(o, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  // A float passes when it has no fraction: 2.0 gives 2, while 2.5 turns into 2 in the cast, no
  // longer equals itself and is refused.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

Json okTrue() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

void serveView(web::Response& w, const web::Request& r, const std::string& root,
               const projects::SessionsDBPtr& sdb) {
  SysTime now = nowTime();
  // The same now picks the default window and builds the view, so a request around midnight cannot
  // mix two days.
  OrchWindow win = orchWindow(r, now);
  writeJSONText(w,
                orchViewJSON(orchBuildView(orchViewSources(), root, sdb, win.from, win.to, now)));
}

void serveStart(web::Response& w, web::Request& r, const std::string& root,
                const projects::SessionsDBPtr& sdb) {
  static constexpr const char* kBad = "body: {name, provider, perm, model, effort, prompt}";
  std::optional<Json> body = readObject(r, kOrchStartBodyMax);
  OrchStartArgs a;
  // The chain stops at the first wrongly typed member. Absent members pass with the defaults of
  // OrchStartArgs, which leaves it to orchStart to judge whether the arguments are enough.
  if (!body || !takeText(*body, "name", a.name) || !takeText(*body, "provider", a.provider) ||
      !takeText(*body, "perm", a.perm) || !takeText(*body, "model", a.model) ||
      !takeText(*body, "effort", a.effort) || !takeText(*body, "prompt", a.prompt)) {
    writeErr(w, 400, kBad);
    return;
  }
  // The author comes from the server's identity; a "by" member in the body is ignored like any
  // unknown key.
  a.by = projects::eventAuthorIdentity();
  Result<Orch> o = orchStart(root, sdb, a);
  if (!o.isOk()) {
    writeErr(w, 400, o.message());
    return;
  }
  Json j = okTrue();
  j["orch"] = orchToJson(*o);
  writeJSON(w, j);
}

void serveTaskCheck(web::Response& w, web::Request& r, const std::string& root,
                    const projects::SessionsDBPtr& sdb) {
  static constexpr const char* kBad = "body: {task, item, done}";
  std::optional<Json> body = readObject(r, kOrchCheckBodyMax);
  std::string task;
  int64_t item = 0;
  bool done = false;
  // An absent item stays 0 and an absent done stays false, so {"task":"ME-1"} alone unticks the
  // first item.
  if (!body || !takeText(*body, "task", task) || !takeInt(*body, "item", item) ||
      !takeBool(*body, "done", done)) {
    writeErr(w, 400, kBad);
    return;
  }
  Result<tasks::Task> t = orchTaskCheck(root, sdb, task, item, done, nowTime());
  // Each refusal is a 400 here, an unknown task included; the message tells the cases apart.
  if (!t.isOk()) {
    writeErr(w, 400, t.message());
    return;
  }
  Json j = okTrue();
  j["task"] = avTaskToJson(avTaskOfRecord(*t));
  writeJSON(w, j);
}

void serveHooks(web::Response& w) {
  Json j = okTrue();
  j["status"] = agents::hooksStatusJson(agents::hooksStatusSnapshot(nowTime()));
  j["install"] = kOrchHooksInstall;
  j["events"] = Json::array({"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                             "SubagentStop", "Stop", "Notification"});
  writeJSON(w, j);
}

void serveEvents(web::Response& w, const web::Request& r, const std::string& root, const Orch& o) {
  int64_t after = queryInt(r, "after");
  std::string branch(trimSpace(r.queryValue("branch")));
  OrchEventsPage page = orchEventsAfter(root, o.ID, after, branch);
  Orch rec = o;
  // A saved record can say "running" or "waiting" after its process is gone, so without a live
  // entry it is shown as idle. Only this copy changes, and both "status" and "orch" below are
  // taken from it; the stored record stays as it was.
  if ((rec.Status == "running" || rec.Status == "waiting") && !orchLiveGet(rec.ID))
    rec.Status = "idle";
  Json j = okTrue();
  Json evs = Json::array();
  for (const OrchEvent& e : page.events) {
    // Each event is encoded to its line form and parsed back, so the answer carries the members of
    // that line. An event that fails to parse is left out, yet "last" still counts it and polling
    // moves on.
    Result<Json> one = parseJSON(orchEventLine(e));
    if (one.isOk()) evs.push_back(std::move(*one));
  }
  j["events"] = std::move(evs);
  j["last"] = page.last;
  j["status"] = rec.Status;
  Json pend = Json::array();
  for (const OrchPermReq& p : orchPending(rec.ID))
    pend.push_back(orchPermReqToJson(p));
  j["pending"] = std::move(pend);
  j["orch"] = orchToJson(rec);
  writeJSON(w, j);
}

void serveSend(web::Response& w, web::Request& r, const std::string& root,
               const projects::SessionsDBPtr& sdb, const std::string& id) {
  std::optional<Json> body = readObject(r, kOrchSendBodyMax);
  std::string prompt;
  if (!body || !takeText(*body, "prompt", prompt)) {
    writeErr(w, 400, "body: {prompt}");
    return;
  }
  Status st = orchSend(root, sdb, id, prompt);
  // 409 marks a refusal by the conversation, an empty prompt included, as opposed to 400 for a
  // body that does not decode.
  if (!st.isOk()) {
    writeErr(w, 409, st.message());
    return;
  }
  writeJSON(w, okTrue());
}

void servePerm(web::Response& w, web::Request& r, const std::string& id) {
  std::optional<Json> body = readObject(r, kOrchPermBodyMax);
  std::string req, why;
  bool allow = false;
  // The request id is required, since it names what is being answered. An absent "allow" stays
  // false, so leaving it out denies.
  if (!body || !takeText(*body, "req", req) || !takeBool(*body, "allow", allow) ||
      !takeText(*body, "why", why) || req.empty()) {
    writeErr(w, 400, "body: {req, allow, why}");
    return;
  }
  Status st = orchAnswer(id, req, allow, orchCut(why, 300));
  if (!st.isOk()) {
    writeErr(w, 409, st.message());
    return;
  }
  writeJSON(w, okTrue());
}

void routeOrchOne(web::Response& w, web::Request& r, const std::string& root,
                  const projects::SessionsDBPtr& sdb, const Orch& o, const std::string& op) {
  const std::string& m = r.method;
  // A known operation with the wrong method matches none of these lines and ends in the 404 with
  // the usage text, as GET on send does.
  if (op == "events" && m == "GET") return serveEvents(w, r, root, o);
  if (op == "send" && m == "POST") return serveSend(w, r, root, sdb, o.ID);
  if (op == "stop" && m == "POST") {
    // The result is not looked at: stopping a conversation that has no process is answered ok as
    // well.
    orchStop(sdb, o.ID);
    return writeJSON(w, okTrue());
  }
  if (op == "perm" && m == "POST") return servePerm(w, r, o.ID);
  writeErr(w, 404, kOrchOneUsage);
}

// Empty pieces are kept: "a//b" gives three and an empty string gives one. A doubled slash inside
// a path therefore never passes for the two segments routeOrch asks for.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('/', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

OrchWindow orchWindow(const web::Request& r, SysTime now) {
  int64_t from = queryInt(r, "from");
  int64_t to = queryInt(r, "to");
  // The first two checks make both ends positive and ordered before the subtraction, so odd query
  // values cannot overflow it.
  if (from > 0 && from < to && to - from <= kOrchWindowMaxMS)
    return OrchWindow{fromUnixNano(from * 1000000), fromUnixNano(to * 1000000)};
  CivilDate today = localCivil(now).date;
  // The end is the midnight of the next calendar day, not the start plus 24 hours, because a day
  // on which the clocks change lasts 23 or 25 hours.
  return OrchWindow{localMidnight(today), localMidnight(civilFromDays(daysFromCivil(today) + 1))};
}

OrchEventsPage orchEventsAfter(const std::string& root, const std::string& id, int64_t after,
                               const std::string& branch) {
  OrchEventsPage page;
  // When nothing is read the caller's own position comes back: after=50 on a shorter conversation
  // answers last 50.
  page.last = after;
  std::vector<OrchEvent> read = orchRead(root, id, after, kOrchEventsMax);
  // Taken from the events read, before the filter and before read is moved from. If it followed
  // the filtered events, a page full of other branches would leave the poller stuck at the same
  // place.
  if (!read.empty() && read.back().Seq > page.last) page.last = read.back().Seq;
  if (branch.empty()) {
    page.events = std::move(read);
    return page;
  }
  // Holds the branch and the sub-agents found inside it so far. With branch B, a "Task" event C
  // whose parent is B adds C, and a later text with parent C is then kept. This works in one pass
  // because a sub-agent's start comes before its own events.
  std::set<std::string> ids{branch};
  for (OrchEvent& e : read) {
    // The events that carry the branch's own id, such as its start and its result, may have no
    // parent and would fail the test below.
    if (e.ID == branch) {
      page.events.push_back(std::move(e));
      continue;
    }
    if (e.Parent.empty() || ids.count(e.Parent) == 0) continue;
    // Only tools that start an agent widen the set; other tools of the branch are kept without
    // being followed.
    if (e.K == "tool" && (e.Name == "Agent" || e.Name == "Task") && !e.ID.empty()) ids.insert(e.ID);
    page.events.push_back(std::move(e));
  }
  return page;
}

Json orchAgentDetail(const OrchViewSources& src, const std::string& root,
                     const projects::SessionsDBPtr& sdb, const std::string& session, SysTime now) {
  std::optional<agents::AgentSession> s;
  if (!session.empty()) s = src.session(session, root, sdb);
  // The refusal is a plain object that routeOrch sends with status 200, so the page must look at
  // "ok". An empty session code is never passed to the source.
  if (!s) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = "no such session";
    return j;
  }
  // A minute of slack on both sides. The trace is asked for by local day, so a session started at
  // 00:00:30 also takes in the day before.
  const SysTime from = s->Started - seconds(60);
  const SysTime to = now + seconds(60);
  Json steps = Json::array();
  std::vector<std::string> files;
  size_t n = 0;
  for (const agents::TraceRec& r :
       src.trace(sdb, formatLocal(from, "%Y-%m-%d"), formatLocal(to, "%Y-%m-%d"), now)) {
    // A sub-agent's rows carry the parent's code in Session and its own in Sub. A main session
    // therefore claims only rows with an empty Sub, or its sub-agents' steps would be counted as
    // its own.
    bool mine = r.Sub == s->ID || (s->Parent.empty() && r.Session == s->ID && r.Sub.empty());
    if (!mine) continue;
    // Only matching rows count towards the cap. Past it the files list stops growing too, as it is
    // gathered in the same loop.
    if (n >= kOrchStepsMax) break;
    ++n;
    Json st = Json::object();
    st["ts"] = formatStoreTime(r.TS);
    st["tool"] = r.Tool;
    st["kind"] = r.Kind;
    st["what"] = orchCut(avFirst({r.File, r.Cmd, r.Pattern, r.Desc, r.Path}), 400);
    st["outcome"] = r.Outcome;
    steps.push_back(std::move(st));
    if (r.Kind == "edit" && !r.File.empty() &&
        std::find(files.begin(), files.end(), r.File) == files.end())
      files.push_back(r.File);
  }
  Json docs = Json::array();
  for (const projects::Event& e : src.events(sdb, from, to, 5000))
    if (e.Session == s->ID && avShownKind(e.Kind)) docs.push_back(avPointToJson(avPointOf(e)));
  Json report = nullptr;
  // There is no break, so the last matching report in the source's order is the one shown.
  for (const reports::AgentReport& a : src.reports(sdb, from))
    if (a.Session == s->ID) report = reports::agentReportToJson(a);
  std::optional<AVTask> task = avTaskOf(src, root, sdb, s->ID);

  Json j = Json::object();
  j["ok"] = true;
  j["session"] = agents::agentSessionToJson(*s);
  j["steps"] = std::move(steps);
  // No edited file gives null, not an empty array, unlike "steps" and "docs".
  if (files.empty()) {
    j["files"] = nullptr;
  } else {
    Json f = Json::array();
    for (const std::string& p : files)
      f.push_back(p);
    j["files"] = std::move(f);
  }
  j["docs"] = std::move(docs);
  j["task"] = task ? avTaskToJson(*task) : Json(nullptr);
  j["report"] = std::move(report);
  return j;
}

Result<tasks::Task> orchTaskCheck(const std::string& root, const projects::SessionsDBPtr& sdb,
                                  const std::string& ref, int64_t item, bool done, SysTime now) {
  const tasks::PlannerStore store = tasks::plannerStoreFor(root, sdb);
  tasks::Task t;
  {
    // Held across find, change and put, so that two ticks of one task cannot each start from the
    // same old checklist and lose the other's change.
    std::lock_guard lk(tasks::tasksMu());
    std::optional<tasks::Task> found = store.find(ref);
    if (!found) return Status::notFound("no such task");
    t = std::move(*found);
    // The range is checked before the cast to size_t; an empty checklist refuses every index.
    if (item < 0 || item >= static_cast<int64_t>(t.Checklist.size()))
      return Status::invalidArgument("no such checklist item");
    if (!t.Source.empty() && t.Source != "zorvane" && t.Source != "personal")
      return Status::invalidArgument("the checklist of this task is the manager's: read only");
    t.Checklist[static_cast<size_t>(item)].Done = done;
    t.UpdatedAt = localOffsetTime(now);
    // A failed write returns here, so no timeline event tells of a change that was not stored.
    ZV_RETURN_IF_ERROR(store.put(t));
  }
  projects::Event ev;
  ev.Agent = projects::eventAuthorIdentity();
  ev.Kind = "task";
  ev.Action = "updated";
  ev.ObjectID = t.ID;
  ev.Summary = t.Key + ": " + (done ? "ticked" : "unticked") + " «" +
               orchCut(t.Checklist[static_cast<size_t>(item)].Text, 80) + "» (Agents page)";
  store.event(std::move(ev), t);
  return t;
}

void routeOrch(web::Response& w, web::Request& r, const std::string& project,
               const std::string& rest) {
  const std::string& m = r.method;
  // Comes before the look-up, so a caller without the session gets the same 403 for a known and an
  // unknown project.
  if (m != "GET" && !mayAct(r)) {
    writeErr(w, 403, kOrchNeedsSession);
    return;
  }
  std::optional<AppProject> p;
  for (AppProject& a : projectsSnapshot())
    if (a.ID == project) {
      p = std::move(a);
      break;
    }
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  projects::SessionsDBPtr sdb = web::projectHandles().sdb(p->ID);
  if (!sdb) {
    writeErr(w, 503, "project not ready");
    return;
  }
  const std::string& root = p->Path;
  // These names match exactly: "view/" misses them, is trimmed to one segment below and ends in
  // the usage 404.
  if (rest == "view" && m == "GET") return serveView(w, r, root, sdb);
  if (rest == "start" && m == "POST") return serveStart(w, r, root, sdb);
  if (rest == "agent" && m == "GET") {
    std::string session(trimSpace(r.queryValue("session")));
    return writeJSON(w, orchAgentDetail(orchViewSources(), root, sdb, session, nowTime()));
  }
  if (rest == "task-check" && m == "POST") return serveTaskCheck(w, r, root, sdb);
  if (rest == "hooks" && m == "GET") return serveHooks(w);

  std::string_view trimmed = rest;
  while (!trimmed.empty() && trimmed.front() == '/')
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  std::vector<std::string> seg = splitSlash(trimmed);
  // A malformed id gets the usage text without a look-up; a well-formed one that is not stored
  // gets "no such conversation".
  if (seg.size() == 2 && validOrchID(seg[0])) {
    std::optional<Orch> o = orchGet(sdb, seg[0]);
    if (!o) {
      writeErr(w, 404, "no such conversation");
      return;
    }
    return routeOrchOne(w, r, root, sdb, *o, seg[1]);
  }
  writeErr(w, 404, kOrchUsage);
}

}  // namespace zv::orch
