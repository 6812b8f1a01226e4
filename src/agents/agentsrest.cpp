/*
 * Serves the agents REST resource. routeAgents splits the path and picks a handler by method,
 * number of parts and first part; paths below a task go on to underTask, which resolves the id
 * before choosing the action. The list handlers share selectProject, and each handler writes
 * exactly one answer, so a helper that has already answered an error makes its caller return at
 * once. The session deletion is not done here but handed to a function installed through
 * setAgentSessionDeleteHandler. The time is passed in from the top, so one request works with a
 * single now.
 */
#include "agents/agentsrest.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agents/callbind.h"
#include "agents/ingest.h"
#include "agents/taskend.h"
#include "agents/tasks.h"
#include "agents/taskstools.h"
#include "agents/usagereport.h"
#include "base/http_iface.h"
#include "base/result.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "web/routes.h"

namespace zv::agents {

namespace {

// The first two cap the bytes read from a request body; the third is the limit given to
// compactText for a finish note.
constexpr size_t kCreateBodyMax = 65536;
constexpr size_t kFinishBodyMax = 8192;
constexpr size_t kFinishNoteMax = 200;

const char* const kUnknownEndpoint = "unknown agents endpoint";
const char* const kUnknownProject = "unknown project";
const char* const kUnknownTask = "unknown task";

// Slashes at both ends are dropped, so "/tasks/abc/report/" gives tasks, abc, report, and "" or
// "/" gives no parts. A double slash inside is kept as an empty part: "tasks//x" has three.
std::vector<std::string> splitPath(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  std::vector<std::string> parts;
  if (rest.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    // Without a further slash the length is npos, which takes the rest of the string.
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

void notYet(web::Response& w, const std::string& route, const std::string& what) {
  writeErr(w, 501, "not implemented yet: " + route + " (" + what + ")");
}

// The project selection of the list routes; false when answered (404).
struct Selection {
  // When all is set, root and sdb keep their defaults, and the list functions are called with
  // those.
  bool all = false;
  std::string root;
  SessionsDBPtr sdb;
};

// An empty result means the 404 is already written, so the caller must return without writing
// anything more.
std::optional<Selection> selectProject(web::Response& w, const web::Request& r) {
  Selection sel;
  const std::string all = r.queryValue("all");
  // Only "1" and "true" count, and they win over project and root, which are then not looked at.
  // The projects are loaded before the caller lists anything.
  if (all == "1" || all == "true") {
    agentLoadAllProjects();
    sel.all = true;
    return sel;
  }
  std::optional<CallProject> p = agentAPIProject(r.queryValue("project"), r.queryValue("root"));
  if (!p) {
    writeErr(w, 404, kUnknownProject);
    return std::nullopt;
  }
  sel.root = p->root;
  sel.sdb = p->sdb;
  return sel;
}

// A CSV download named by the file name.
void writeCSV(web::Response& w, const std::string& csv, const std::string& fileName) {
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.setHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  w.write(csv);
}

Json okWith(const char* key, Json value) {
  Json o = Json::object();
  o["ok"] = true;
  o[key] = std::move(value);
  return o;
}

void listSessions(web::Response& w, const web::Request& r, SysTime now) {
  std::optional<Selection> sel = selectProject(w, r);
  if (!sel) return;
  Json list = Json::array();
  for (const AgentSession& s : agentSessionsFor(sel->root, sel->sdb)) {
    Json j = agentSessionToJson(s);
    // Replaces the status in the answer with the one to show at now; the session itself is not
    // altered.
    j["status"] = agentSessionShownStatus(s, now);
    list.push_back(std::move(j));
  }
  writeJSON(w, okWith("sessions", std::move(list)));
}

void listTasks(web::Response& w, const web::Request& r) {
  std::optional<Selection> sel = selectProject(w, r);
  if (!sel) return;
  // Any other value of status, or none, lists the running tasks only.
  const bool all = r.queryValue("status") == "all";
  Json list = Json::array();
  for (const AgentTask& t : agentTasksFor(sel->root, sel->sdb))
    if (all || t.Status == "running") list.push_back(agentTaskAnswerJson(t));
  writeJSON(w, okWith("tasks", std::move(list)));
}

// Every task's usage report at now from what is stored: no ingest, nothing
// stored.
void listReports(web::Response& w, const web::Request& r, SysTime now) {
  std::optional<Selection> sel = selectProject(w, r);
  if (!sel) return;
  std::vector<AgentUsageReport> reports;
  for (const AgentTask& t : agentTasksFor(sel->root, sel->sdb)) {
    std::optional<AgentUsageReport> rep = agentReportBuild(now, t);
    // One task without a report turns the whole listing into a 501. That is possible because the
    // reports are gathered before anything is written.
    if (!rep) {
      notYet(w, "GET /api/agents/reports", "usage reports");
      return;
    }
    reports.push_back(std::move(*rep));
  }
  if (r.queryValue("format") == "csv") {
    writeCSV(w, agentReportsCSVOf(reports), "zorvane-usage-reports.csv");
    return;
  }
  // An empty list is answered as null, unlike sessions and tasks, which answer []. Clients must
  // expect both forms.
  Json list = reports.empty() ? Json(nullptr) : Json::array();
  for (const AgentUsageReport& rep : reports)
    list.push_back(agentUsageReportToJson(rep));
  writeJSON(w, okWith("reports", std::move(list)));
}

// The task's report brought up to date (ingest, ignoring its errors) and
// stored under the task id.
void taskReport(web::Response& w, const web::Request& r, const AgentTask& t, SysTime now) {
  (void)agentTaskIngest(t.ID, now);
  // Read again because the ingest may have changed the stored task; the earlier copy serves when
  // it can no longer be found.
  const AgentTask fresh = agentTaskGet(t.ID, "", nullptr).value_or(t);
  std::optional<AgentUsageReport> rep = agentReportBuild(now, fresh);
  if (!rep) {
    notYet(w, "GET /api/agents/tasks/{id}/report", "usage reports");
    return;
  }
  // Stored before the format is examined, so a CSV request updates the saved report too.
  agentReportSave(fresh, *rep);
  if (r.queryValue("format") == "csv") {
    writeCSV(w, agentReportsCSVOf({*rep}), fresh.ID + ".csv");
    return;
  }
  writeJSON(w, okWith("report", agentUsageReportToJson(*rep)));
}

void createTask(web::Response& w, web::Request& r, SysTime now) {
  web::BodyRead body = r.readBody(kCreateBodyMax);
  Result<Json> j = parseJSON(body.bytes);
  // A failed read, bad JSON and a value such as 5 or [] all get the same 400. A JSON null passes
  // and is treated as an empty object.
  if (!body.ok() || !j || !(j->is_object() || j->is_null())) {
    writeErr(w, 400, "invalid JSON");
    return;
  }
  Json in = j->is_null() ? Json::object() : *j;
  AgentTaskRequest req = agentTaskRequestFromJson(in);
  // A project id in the body takes precedence over its root.
  std::optional<CallProject> p = agentAPIProject(getStringCI(in, "project"), req.Root);
  if (!p) {
    writeErr(w, 404, kUnknownProject);
    return;
  }
  // The resolved root replaces the one the client sent, so the request and the project it is
  // created in agree.
  req.Root = p->root;
  Result<AgentTask> t = agentTaskCreate(p->root, p->sdb, now, req);
  if (!t) {
    writeErr(w, 400, t.message());
    return;
  }
  writeJSON(w, okWith("task", agentTaskAnswerJson(*t)));
}

void finish(web::Response& w, web::Request& r, const AgentTask& t, SysTime now) {
  web::BodyRead body = r.readBody(kFinishBodyMax);
  std::string status, note;
  // The body is optional: if it is no JSON object both texts stay empty, and the empty status then
  // becomes "done".
  if (Result<Json> j = parseJSON(body.bytes); j && j->is_object()) {
    status = getStringCI(*j, "status");
    note = getStringCI(*j, "note");
  }
  if (status.empty()) status = "done";
  if (status != "done" && status != "stopped" && status != "error") {
    writeErr(w, 400, "status must be done, stopped or error");
    return;
  }
  AgentFinish f = agentTaskFinish(t.ID, status, compactText(note, kFinishNoteMax), now);
  // The id was resolved before, but the finish can still find no task to act on; that is answered
  // like an unknown id.
  if (!f.done) {
    writeErr(w, 404, kUnknownTask);
    return;
  }
  Json o = Json::object();
  o["ok"] = true;
  if (f.report) {
    o["report"] = std::move(*f.report);
  } else {
    // Without a report the key is still present, as null, and the fixed note goes with it.
    o["report"] = nullptr;
    o["note"] = std::string(kFinishNote);
  }
  writeJSON(w, o);
}

void showTask(web::Response& w, const AgentTask& t) {
  Json o = Json::object();
  o["ok"] = true;
  o["task"] = agentTaskAnswerJson(t);
  o["session"] = agentTaskSessionJson(t);
  std::vector<AgentTurn> turns = agentTaskTurns(t);
  if (turns.empty()) {
    // No turns are answered as null, not as an empty array.
    o["turns"] = nullptr;
  } else {
    Json list = Json::array();
    for (const AgentTurn& x : turns)
      list.push_back(agentTurnToJson(x));
    o["turns"] = std::move(list);
  }
  writeJSON(w, o);
}

// Needs at least two parts, since parts[1] is read unchecked; routeAgents calls it only then.
void underTask(web::Response& w, web::Request& r, const std::vector<std::string>& parts,
               SysTime now) {
  std::optional<AgentTask> t = agentResolveID(parts[1], "", nullptr);
  // The id is first sought among what is already loaded. Only a miss pays for loading every
  // project, followed by one more try.
  if (!t) {
    agentLoadAllProjects();
    t = agentResolveID(parts[1], "", nullptr);
  }
  if (!t) {
    writeErr(w, 404, kUnknownTask);
    return;
  }
  if (parts.size() == 2 && r.method == "GET") {
    showTask(w, *t);
  } else if (parts.size() == 3 && parts[2] == "report" && r.method == "GET") {
    taskReport(w, r, *t, now);
  } else if (parts.size() == 3 && parts[2] == "finish" && r.method == "POST") {
    finish(w, r, *t, now);
  } else {
    // A known path with the wrong method also ends here, as a 404 rather than a 405.
    writeErr(w, 404, kUnknownEndpoint);
  }
}

}  // namespace

// A project id, once trimmed, wins over root. An id that is unknown or has no path gives an empty
// result and does not fall back to root.
std::optional<CallProject> agentAPIProject(std::string_view project, std::string_view root) {
  std::string want(trimSpace(project));
  std::string path(root);
  if (!want.empty()) {
    std::optional<AppProject> p = projectByID(want);
    if (!p || p->Path.empty()) return std::nullopt;
    path = p->Path;
  }
  return agentProjectFor(path, "");
}

namespace {
// The session deletion's handler, a seam of the run's services object.
struct DeleteSlot {
  Seam<AgentSessionDeleteFn> fn;
};
// Both the setter and the DELETE route go through here, so they see the same slot of the current
// services object.
Seam<AgentSessionDeleteFn>& deleteSlot() {
  return projects::services().state<DeleteSlot>().fn;
}
}  // namespace

void setAgentSessionDeleteHandler(AgentSessionDeleteFn fn) {
  deleteSlot().set(std::move(fn));
}

void routeAgents(web::Response& w, web::Request& r, std::string_view rest, SysTime now) {
  const std::vector<std::string> parts = splitPath(rest);
  const std::string& m = r.method;
  // Stays empty for the bare resource path, which then matches no branch and gets the 404.
  const std::string first = parts.empty() ? std::string() : parts[0];
  if (m == "DELETE" && parts.size() == 2 && first == "sessions") {
    // The shared pointer is held during the call, so replacing the handler meanwhile does not
    // destroy the one running. The test below asks whether a function is set; if none is, the
    // answer is 501.
    const std::shared_ptr<const AgentSessionDeleteFn> del = deleteSlot().ref();
    if (*del)
      (*del)(w, r, parts[1]);
    else
      notYet(w, "DELETE /api/agents/sessions/{code}", "apiAgentSessionDelete");
  } else if (m == "GET" && parts.size() == 1 && first == "sessions") {
    listSessions(w, r, now);
  } else if (m == "GET" && parts.size() == 1 && first == "tasks") {
    listTasks(w, r);
  } else if (m == "POST" && parts.size() == 1 && first == "tasks") {
    createTask(w, r, now);
  } else if (m == "GET" && parts.size() == 1 && first == "reports") {
    listReports(w, r, now);
  } else if (parts.size() >= 2 && first == "tasks") {
    underTask(w, r, parts, now);
  } else {
    writeErr(w, 404, kUnknownEndpoint);
  }
}

Status installAgentsRoutes() {
  // The clock is read inside the handler, once per request and not at installation.
  return web::setRouteHandler("routeAgents",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeAgents(w, r, a.rest, nowTime());
                              });
}

}  // namespace zv::agents
