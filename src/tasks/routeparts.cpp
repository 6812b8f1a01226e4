/*
 * Shared helpers for task request handlers: they resolve the project context, decode the request
 * body, look up a task, test for a stale edit and write JSON replies. The lookups and readers
 * return nullopt when they have no result, and the caller must stop there. Tasks put into a reply
 * pass through one view conversion, so a conflict reply has the same shape as any other use of
 * that view. No state is kept here between calls.
 */
#include "tasks/routeparts.h"

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/text.h"
#include "tasks/mytasks.h"
#include "tasks/taskroutes.h"
#include "tasks/views.h"

namespace zv::tasks::routes {

std::string lowerTrim(std::string_view s) {
  return asciiLower(trimSpace(s));
}

void writeForbidden(web::Response& w, std::string_view message) {
  writeJSON5(w, 403,
             Json{{"ok", false},
                  {"error", "forbidden"},
                  {"code", "manager_admin_only"},
                  {"message", std::string(message)}});
}

// The code goes out under "error"; writeForbidden differs, with a fixed "error" and its detail
// under "code".
void writeRefusal(web::Response& w, int status, std::string_view code, std::string_view message) {
  writeJSON5(w, status,
             Json{{"ok", false}, {"error", std::string(code)}, {"message", std::string(message)}});
}

Json viewOf(const Task& t) {
  return taskViewToJson(taskView(t));
}

// The task by id, else by key.
std::optional<Task> findTask(const SessionsDBPtr& db, std::string_view ref) {
  if (std::optional<Task> t = getTask(db, ref)) return t;
  // A blank reference ends here, so the key lookup never runs on one.
  if (trimSpace(ref).empty()) return std::nullopt;
  return taskByKey(db, ref);
}

std::optional<Task> findMyTask(const SessionsDBPtr& db, std::string_view ref) {
  if (std::optional<Task> t = getMyTask(db, ref)) return t;
  if (trimSpace(ref).empty()) return std::nullopt;
  return myTaskByKey(db, ref);
}

void writeStale(web::Response& w, const Task& stored) {
  writeJSON5(
      w, 409,
      Json{
          {"ok", false}, {"error", "stale"}, {"message", kStaleMessage}, {"task", viewOf(stored)}});
}

// Without a sent time, or with a zero one, the check is skipped and the edit counts as current.
// Otherwise the test is equality, not order: a sent time later than UpdatedAt is stale too.
bool staleAgainst(const std::optional<OffsetTime>& sent, const Task& stored) {
  return sent && !sent->isZero() && !(*sent == stored.UpdatedAt);
}

// The key, a blank and the title, " → " and the assignee when there is one.
std::string taskLine(const Task& t) {
  std::string s = t.Key + " " + t.Title;
  if (!t.AssigneeEmail.empty()) s += " \xE2\x86\x92 " + t.AssigneeEmail;
  return s;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    // Tests the text so far, not the position: with "," the list "", "a", "b" gives "a,b", but
    // "a", "", "b" gives "a,,b".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

projects::Event taskEvent(std::string action, const std::string& agent, const Task& t,
                          std::string summary, std::string diff) {
  projects::Event ev;
  ev.Kind = "task";
  ev.Action = std::move(action);
  ev.Agent = agent;
  ev.ObjectID = t.ID;
  ev.Summary = std::move(summary);
  ev.DiffJSON = std::move(diff);
  return ev;
}

// A small JSON body; nullopt when it cannot be read or decoded.
std::optional<Json> readSmallBody(web::Request& r, std::string& err) {
  web::BodyRead b = r.readBody(kTaskSmallBodyLimit);
  // The read flags must be checked before parsing, as b.bytes is used only once none is set. err
  // is written only on failure.
  if (b.busy) {
    err = web::kBodyBusyText;
    return std::nullopt;
  }
  if (b.tooLarge) {
    err = "body larger than " + std::to_string(kTaskSmallBodyLimit) + " bytes";
    return std::nullopt;
  }
  if (b.failed) {
    err = "the body could not be read";
    return std::nullopt;
  }
  Result<Json> j = parseJSON(b.bytes);
  if (!j) {
    err = j.message();
    return std::nullopt;
  }
  // Valid JSON such as [1] or 5 is refused here, so callers can look up members directly.
  if (!j->is_object()) {
    err = "the body is no JSON object";
    return std::nullopt;
  }
  return std::move(*j);
}

std::optional<TaskScope> taskScope(web::Response& w, const std::string& project, bool personal) {
  if (personal) {
    std::optional<MyTasksCtx> c = myTasksContext(w, project);
    if (!c) return std::nullopt;
    // A personal scope never carries admin rights; the other branch takes them from the manager
    // context.
    return TaskScope{c->root, c->me, c->sdb, false};
  }
  std::optional<ManagerCtx> c = managerContext(w, project, false);
  if (!c) return std::nullopt;
  return TaskScope{c->root, c->me, c->sdb, c->admin};
}

}  // namespace zv::tasks::routes
