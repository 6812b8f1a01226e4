/*
 * Dispatches a project's manager endpoints and builds the planner answer itself, one row per
 * member with tasks, counts and recent files. Most other handlers, and optionally the roster, come
 * from seams kept in projects::services(). They are looked up per request, so a handler can be set
 * at any time. A view, connections or costs path without its handler answers 501, while a report
 * path without one ends in the 404. installPlannerRoutes ties the two routers to the project
 * router.
 */
#include "tasks/managerview.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "base/brand.h"
#include "base/buildinputs.h"
#include "base/http_iface.h"
#include "base/localuser.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/eventexport.h"
#include "projects/managermeta.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "tasks/mytaskroutes.h"
#include "tasks/routeparts.h"
#include "tasks/views.h"
#include "web/projectrouter.h"

namespace zv::tasks {

using namespace routes;

namespace {

constexpr size_t kMemberFiles = 30;

// One member's row of the planner answer. A task raises exactly one of open, proposed, sentBack
// and done, so these add up to the number of tasks; pending is counted on top of them.
struct MemberRow {
  std::string email, name, role;
  OffsetTime lastActivity;
  std::vector<std::string> files;
  // Starts as an array so that a member without tasks is sent as [] and not as null.
  Json tasks = Json::array();
  int64_t open = 0, proposed = 0, sentBack = 0, done = 0, pending = 0;
};

// Appends the paths not listed yet (empty ones dropped) and keeps the last 30.
void addFiles(std::vector<std::string>& files, const std::vector<std::string>& more) {
  // A path listed already keeps its old place and does not move to the end.
  for (const std::string& p : more) {
    if (p.empty()) continue;
    bool seen = false;
    for (const std::string& f : files)
      if (f == p) seen = true;
    if (!seen) files.push_back(p);
  }
  // The test also guards the subtraction, which is valid only with more than 30 entries. With 32,
  // the first two go.
  if (files.size() > kMemberFiles)
    files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(kMemberFiles));
}

// Name and role are left out when empty. The other fields are always written, including
// last_activity for a member without events, which is then the zero time.
Json rowToJson(const MemberRow& r) {
  Json j{{"email", r.email}};
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.role.empty()) j["role"] = r.role;
  j["last_activity"] = formatOffsetTime(r.lastActivity);
  j["files"] = r.files;
  j["tasks"] = r.tasks;
  j["open"] = r.open;
  j["proposed"] = r.proposed;
  j["sent_back"] = r.sentBack;
  j["done"] = r.done;
  j["pending"] = r.pending;
  return j;
}

Seam<ManagerReportRoutes>& reportRoutesSeam() {
  return projects::services().state<Seam<ManagerReportRoutes>>();
}

// The standup report forms: true when the path is one of them and its
// handler is installed (the handler then answered).
bool routeReports(web::Response& w, web::Request& r, const std::string& project,
                  std::string_view path) {
  // Held to the end of the function, because h points into this object while the handler runs.
  std::shared_ptr<const ManagerReportRoutes> routes = reportRoutesSeam().ref();
  const ManagerHandler* h = nullptr;
  if (r.method == "GET" && path == "reports")
    h = &routes->list;
  else if (r.method == "POST" && path == "reports/generate")
    h = &routes->generate;
  else if (r.method == "POST" && path == "reports/reshare")
    h = &routes->reshare;
  if (h) {
    // Returning false lets the caller go on to its 404.
    if (!*h) return false;
    (*h)(w, r, project);
    return true;
  }
  // "reports", one report id, "confirm": exactly three segments.
  constexpr std::string_view head = "reports/", tail = "/confirm";
  // The length test comes before the subtraction below. "reports/confirm" has 15 characters and
  // matches both head and tail by sharing one slash; without the test, 15 - 8 - 8 would wrap
  // around.
  if (r.method != "POST" || !routes->confirm || path.size() <= head.size() + tail.size() ||
      !path.starts_with(head) || !path.ends_with(tail))
    return false;
  // For "reports/r7/confirm" this is 18 - 8 - 8 = 2 characters, "r7".
  std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return false;
  routes->confirm(w, r, project, std::string(id));
  return true;
}

}  // namespace

// Replaces the whole set, so a handler left empty in it counts as not installed.
void setManagerReportRoutes(ManagerReportRoutes routes) {
  reportRoutesSeam().set(std::move(routes));
}

namespace {
struct CostsRoute {
  Seam<ManagerCostsHandler> seam;
};
}  // namespace

void setManagerCostsRoute(ManagerCostsHandler h) {
  projects::services().state<CostsRoute>().seam.set(std::move(h));
}

// Whether the event's Agent names a coding agent. The kind outweighs the label: a "task" event
// from "Claude" is still refused. "Dashboard" is matched as a prefix and "cURL" as the whole
// label, both with exact case.
bool managerIsAgentLabel(const projects::Event& ev) {
  const std::string_view agent = trimSpace(ev.Agent);
  if (agent.empty()) return false;
  for (std::string_view k : {"audit", "connect", "manager", "project", "task"})
    if (ev.Kind == k) return false;
  return !agent.starts_with("Dashboard") && agent != "cURL";
}

namespace {
struct RosterSource {
  Seam<ManagerRosterSource> seam;
};
}  // namespace

void setManagerRosterSource(ManagerRosterSource src) {
  projects::services().state<RosterSource>().seam.set(std::move(src));
}

// An installed source wins even if it returns nobody; the team is looked up only without one, and
// an unknown team gives an empty roster. Removed members stay in the result with their status, so
// a caller that does not want them has to filter.
std::vector<RosterMember> managerRoster(const ManagerCtx& c) {
  std::vector<projects::TeamMember> members;
  if (std::shared_ptr<const ManagerRosterSource> src =
          projects::services().state<RosterSource>().seam.ref();
      *src)
    members = (*src)(c);
  else if (std::optional<projects::TeamInfo> t = projects::teamByID(c.teamID))
    members = t->members;
  std::vector<RosterMember> out;
  for (const projects::TeamMember& m : members)
    out.push_back({m.Email, m.Name, m.Role, m.Status, m.UserID, m});
  return out;
}

// Trimmed and lower-cased, so it can be compared directly. Missing settings, a value that is not a
// string and a blank one all fall back to the built-in name.
std::string managerPlanningFor(const SessionsDBPtr& sdb) {
  Json settings;
  std::string planning;
  if (projects::getManagerMeta(sdb, "settings", settings) && settings.is_object())
    if (auto it = settings.find("planning"); it != settings.end() && it->is_string())
      planning = asciiLower(trimSpace(it->get<std::string>()));
  return planning.empty() ? std::string(brand::kSlug) : planning;
}

// A planner chosen in the settings wins. Under the built-in one, the first task with a foreign
// source decides, so the order of listTasks matters when there are several; personal tasks do not
// count.
std::string managerTaskSource(const SessionsDBPtr& sdb) {
  std::string planning = managerPlanningFor(sdb);
  if (planning != brand::kSlug) return planning;
  for (const Task& t : listTasks(sdb))
    if (!t.Source.empty() && t.Source != brand::kSlug && t.Source != "personal") return t.Source;
  return planning;
}

// Works in three passes whose order matters: the roster creates the rows, the tasks fill them and
// may add more, and the events then update rows that exist.
void apiManagerPlanner(web::Response& w, web::Request&, const std::string& project) {
  std::optional<ManagerCtx> c = managerContext(w, project, true);
  if (!c) return;
  // Rows stay in place while the index points at them.
  std::deque<MemberRow> rows;
  std::map<std::string, MemberRow*, std::less<>> byEmail;
  for (const RosterMember& m : managerRoster(*c)) {
    // A removed member gets no row here, but one appears in the next pass, with just the address,
    // if tasks are still assigned to it.
    if (m.status == "removed" || m.email.empty()) continue;
    MemberRow& row = rows.emplace_back();
    row.email = asciiLower(m.email);
    row.name = m.name;
    row.role = m.role;
    byEmail[row.email] = &row;
  }
  MemberRow unassigned;
  int64_t pendingTotal = 0;
  const OffsetTime now = taskNow();
  const SysTime nowSys = now.time;
  for (const Task& t : listTasks(c->sdb)) {
    const std::string email = asciiLower(t.AssigneeEmail);
    MemberRow* row = nullptr;
    if (auto it = byEmail.find(email); it != byEmail.end()) {
      row = it->second;
    } else if (!email.empty()) {
      // An assignee missing from the roster gets a row at the first such task, and the index entry
      // sends later tasks to the same row.
      row = &rows.emplace_back();
      row->email = email;
      byEmail[email] = row;
    } else {
      row = &unassigned;
    }
    row->tasks.push_back(taskViewToJson(taskView(t, nowSys)));
    // Whatever is not one of the three named states counts as open, "in_progress" included.
    if (t.Status == "done")
      ++row->done;
    else if (t.Status == "sent_back")
      ++row->sentBack;
    else if (t.Status == "proposed_done")
      ++row->proposed;
    else
      ++row->open;
    if (t.PendingSend) {
      ++row->pending;
      ++pendingTotal;
    }
    addFiles(row->files, t.ProgressFiles);
  }
  const SysTime cutoff = nowSys - std::chrono::days(7);
  // Oldest first, so newly edited files land at the end of a row's list and the limit of 30 drops
  // the older ones.
  Status walked = projects::forEachEventAsc(
      c->sdb,
      [&](const projects::Event& ev) {
        auto it = byEmail.find(asciiLower(trimSpace(ev.Author)));
        // An event by somebody without a row is skipped; activity alone does not add a member.
        if (it == byEmail.end()) return Status::ok();
        MemberRow& row = *it->second;
        // Events of any age count for the last activity, while the seven-day cutoff applies to the
        // files only. The offset 0 gives the time in UTC.
        if (ev.TS > row.lastActivity.time) row.lastActivity = OffsetTime{ev.TS, 0};
        if (ev.Kind == "file" && ev.Action == "edited" && !ev.ObjectID.empty() && ev.TS > cutoff)
          addFiles(row.files, {ev.ObjectID});
        return Status::ok();
      },
      projects::EventFilter{});
  if (!walked.isOk()) return writeErr(w, 500, walked.message());
  Json members = Json::array();
  for (const MemberRow& r : rows)
    members.push_back(rowToJson(r));
  // Sent last, with an empty address, and only when some task has no assignee.
  if (!unassigned.tasks.empty()) members.push_back(rowToJson(unassigned));
  writeJSON(
      w,
      Json{
          {"ok", true}, {"members", std::move(members)}, {"pending", pendingTotal}, {"me", c->me}});
}

namespace {
struct ViewRoutes {
  Seam<ManagerViewRoutes> seam;
};

// A row whose handler another area has not installed yet.
void notYet(web::Response& w, std::string_view handler) {
  writeErr(w, 501, "not implemented yet: /api/project/{id}/manager (" + std::string(handler) + ")");
}
}  // namespace

void setManagerViewRoutes(ManagerViewRoutes routes) {
  projects::services().state<ViewRoutes>().seam.set(std::move(routes));
}

// The fixed views match on the whole path and on GET alone; connections and costs match on the
// first segment and pass method and remainder on. For "/costs//x/" the path is "costs//x", the
// first segment "costs" and the remainder "/x"; for "costs" alone the remainder is "/".
void routeManager(web::Response& w, web::Request& r, const std::string& project,
                  const std::string& rest) {
  std::string_view path = rest;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  // The rest behind the first segment with one leading "/".
  std::string_view after = path.substr(first.size());
  while (!after.empty() && after.front() == '/')
    after.remove_prefix(1);
  const std::string sub = "/" + std::string(after);
  std::shared_ptr<const ManagerViewRoutes> views =
      projects::services().state<ViewRoutes>().seam.ref();
  const bool get = r.method == "GET";
  struct Row {
    std::string_view path;
    const ManagerHandler* handler;
    const char* name;
  };
  // Wrapped as a handler so that the table can point to it like the installed ones. It must
  // outlive the loop.
  const ManagerHandler planner = apiManagerPlanner;
  const Row rows[] = {
      {"", &views->summary, "apiManagerSummary"},
      {"planner", &planner, "apiManagerPlanner"},
      {"overview", &views->overview, "apiManagerOverview"},
      {"members", &views->members, "apiManagerMembers"},
      {"member-export", &views->memberExport, "apiManagerMemberExport"},
      {"ci", &views->ci, "apiManagerCI"},
  };
  // Another method on one of these paths matches no row and falls through to the 404.
  for (const Row& row : rows)
    if (get && path == row.path) {
      if (!*row.handler) return notYet(w, row.name);
      return (*row.handler)(w, r, project);
    }
  if (first == "connections") {
    if (!views->connections) return notYet(w, "routeManagerConnections");
    return views->connections(w, r, project, sub);
  }
  if (routeReports(w, r, project, path)) return;
  if (first == "costs") {
    std::shared_ptr<const ManagerCostsHandler> costs =
        projects::services().state<CostsRoute>().seam.ref();
    if (!*costs) return notYet(w, "routeManagerCosts");
    return (*costs)(w, r, project, sub);
  }
  writeErr(w, 404, "unknown manager endpoint");
}

// The first failing registration is returned and the second is then not tried.
Status installPlannerRoutes() {
  // The test-only program may sign a person in before it serves.
  if (const std::string& email = buildInputs().signedInEmail; !email.empty())
    saveActiveUser(email, "", "", "", 0);
  projects::TimelineServices tl = projects::timelineServices();
  // Fills the identity only if nobody has set it. The services are read, changed in one field and
  // written back, which keeps the others.
  if (!tl.teamAuthorIdentity) {
    // Reads the login at each call, so a later sign-in is picked up without installing again.
    tl.teamAuthorIdentity = [] { return asciiLower(trimSpace(loginIdentity().email)); };
    projects::setTimelineServices(std::move(tl));
  }
  Status st = web::setProjectHandler(
      "routeMyTasks", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        routeMyTasks(w, r, a.project, a.extra);
      });
  if (!st.isOk()) return st;
  return web::setProjectHandler(
      "routeManager", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        routeManager(w, r, a.project, a.extra);
      });
}

}  // namespace zv::tasks
