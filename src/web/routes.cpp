/*
 * Keeps the handlers that other areas register by slot name and runs them when the router asks for
 * them. A fixed slot list says which names exist and of which kind; the setters check a name
 * against it, then store the function in one of two maps. Requests come in through callRoute or
 * tryRoute, which look only in the map of their own kind. Both maps share one lock, and the slot
 * list needs none because it is never changed.
 */
#include "web/routes.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/http_iface.h"
#include "projects/services.h"

namespace zv::web {

namespace {

// The registered handlers of one run, in its services object.
struct RouteTable {
  std::shared_mutex mu;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, RouteHandler, std::less<>> handlers;  // guarded by mu
  std::map<std::string, RouteRouter, std::less<>> routers;    // guarded by mu
};

RouteTable& table() {
  return projects::services().state<RouteTable>();
}

// The returned pointer stays valid for the rest of the run, since it points into a static const
// vector.
const RouteSlot* findSlot(std::string_view name) {
  for (const auto& s : routeSlots())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

const std::vector<RouteSlot>& routeSlots() {
  // Built once, on first use. The route text does no matching here; callRoute puts it into its 501
  // message.
  static const std::vector<RouteSlot> slots = {
      {"pfServe", SlotKind::Router,
       "/login, /login/done, /pair/start, /pair/done, /api/pf/login, /api/pf/status"},
      {"serveUIBundle", SlotKind::Router, "/, /index.html and the UI files"},
      {"serveUIBootstrap", SlotKind::Handler, "/ and /index.html"},
      {"handleSSE", SlotKind::Handler, "/sse"},
      {"handleMessages", SlotKind::Handler, "/messages"},
      {"handleStreamableHTTP", SlotKind::Handler, "/mcp"},
      {"handleHook", SlotKind::Handler, "/hook"},
      {"updatesView", SlotKind::Handler, "GET /api/updates"},
      {"apiUpdatesApply", SlotKind::Handler, "POST /api/updates/apply"},
      {"apiUpdatesPolicy", SlotKind::Handler, "PUT /api/updates/policy"},
      {"apiSelfUpdate", SlotKind::Handler, "/api/self-update and below"},
      {"apiFeedback", SlotKind::Handler, "POST /api/feedback"},
      {"apiFeedbackDiagnostics", SlotKind::Handler, "GET /api/feedback/diagnostics"},
      {"routeTeams", SlotKind::Router, "/api/teams and below"},
      {"routeUIAPI", SlotKind::Router,
       "/api/ui-status, /api/ui/manifest, /api/brand, /api/ui-reload, /api/ui-lang, "
       "/api/ui-langs, /api/ui-prefs"},
      {"apiOutboxFlush", SlotKind::Handler, "/api/outbox, /api/outbox/flush"},
      {"apiProjects", SlotKind::Handler, "GET /api/projects"},
      {"apiProjectManageAdd", SlotKind::Handler, "POST /api/project/add"},
      {"routeProjectRequests", SlotKind::Handler, "/api/project-requests and below"},
      {"apiProjectsManage", SlotKind::Handler, "GET /api/projects/manage"},
      {"apiFSDirs", SlotKind::Handler, "GET /api/fs/dirs"},
      {"routeUsage", SlotKind::Handler, "/api/usage and below"},
      {"routeAgents", SlotKind::Handler, "/api/agents and below"},
      {"routeAlerts", SlotKind::Handler,
       "/api/alerts and below, /api/project/{id}/alerts, /api/project/{id}/alerts/dismiss"},
      {"routeAgenda", SlotKind::Handler, "/api/agenda and below"},
      {"routeHelpAI", SlotKind::Handler, "/api/help/..."},
      {"routeConnect", SlotKind::Handler, "/api/connect and below, /api/project/{id}/connect"},
      {"routeProject", SlotKind::Handler, "/api/project/{id}/..."},
  };
  return slots;
}

Status setRouteHandler(std::string_view name, RouteHandler h) {
  const RouteSlot* s = findSlot(name);
  if (s == nullptr) return errorStatus("register route: unknown slot " + std::string(name));
  if (s->kind != SlotKind::Handler)
    return errorStatus("register route: " + std::string(name) + " is a router slot");
  RouteTable& t = table();
  std::unique_lock lk(t.mu);
  // An empty function clears the slot, so the map never holds one that can't be called. A second
  // registration under the same name replaces the first.
  if (h) {
    t.handlers[std::string(name)] = std::move(h);
  } else {
    t.handlers.erase(std::string(name));
  }
  return Status::ok();
}

Status setRouteRouter(std::string_view name, RouteRouter r) {
  const RouteSlot* s = findSlot(name);
  if (s == nullptr) return errorStatus("register route: unknown slot " + std::string(name));
  if (s->kind != SlotKind::Router)
    return errorStatus("register route: " + std::string(name) + " is a handler slot");
  RouteTable& t = table();
  std::unique_lock lk(t.mu);
  if (r) {
    t.routers[std::string(name)] = std::move(r);
  } else {
    t.routers.erase(std::string(name));
  }
  return Status::ok();
}

// Unlike the setters, this doesn't check the name: an unknown or already empty slot is left as it
// is, without an error.
void clearRoute(std::string_view name) {
  RouteTable& t = table();
  std::unique_lock lk(t.mu);
  if (auto it = t.handlers.find(name); it != t.handlers.end()) t.handlers.erase(it);
  if (auto it = t.routers.find(name); it != t.routers.end()) t.routers.erase(it);
}

// The answer can be out of date once the lock is released.
bool routeRegistered(std::string_view name) {
  RouteTable& t = table();
  std::shared_lock lk(t.mu);
  return t.handlers.find(name) != t.handlers.end() || t.routers.find(name) != t.routers.end();
}

void callRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a) {
  // The handler is copied under the lock and called after its release. A long-running handler
  // would otherwise block every registration, and one that registers a route itself would
  // deadlock. A call already under way therefore goes on with its copy after clearRoute.
  RouteHandler h;
  {
    RouteTable& t = table();
    std::shared_lock lk(t.mu);
    auto it = t.handlers.find(name);
    if (it != t.handlers.end()) h = it->second;
  }
  if (h) {
    h(w, r, a);
    return;
  }
  // With handleHook empty the message reads "not implemented yet: /hook (handleHook)"; a name not
  // in the list shows the request's path instead.
  const RouteSlot* s = findSlot(name);
  std::string route = s ? std::string(s->route) : std::string(r.path);
  writeErr(w, 501, "not implemented yet: " + route + " (" + std::string(name) + ")");
}

bool tryRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a) {
  RouteRouter fn;
  {
    RouteTable& t = table();
    std::shared_lock lk(t.mu);
    auto it = t.routers.find(name);
    if (it != t.routers.end()) fn = it->second;
  }
  // Calling an empty std::function would throw, so an empty slot, an unknown name or a handler
  // slot's name declines here.
  return fn ? fn(w, r, a) : false;
}

}  // namespace zv::web
