#include "web/routes.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/http_iface.h"

namespace zv::web {

namespace {

std::shared_mutex gMu;
std::map<std::string, RouteHandler, std::less<>> gHandlers;
std::map<std::string, RouteRouter, std::less<>> gRouters;

const RouteSlot* findSlot(std::string_view name) {
  for (const auto& s : routeSlots())
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

const std::vector<RouteSlot>& routeSlots() {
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
  std::unique_lock lk(gMu);
  if (h) {
    gHandlers[std::string(name)] = std::move(h);
  } else {
    gHandlers.erase(std::string(name));
  }
  return Status::ok();
}

Status setRouteRouter(std::string_view name, RouteRouter r) {
  const RouteSlot* s = findSlot(name);
  if (s == nullptr) return errorStatus("register route: unknown slot " + std::string(name));
  if (s->kind != SlotKind::Router)
    return errorStatus("register route: " + std::string(name) + " is a handler slot");
  std::unique_lock lk(gMu);
  if (r) {
    gRouters[std::string(name)] = std::move(r);
  } else {
    gRouters.erase(std::string(name));
  }
  return Status::ok();
}

void clearRoute(std::string_view name) {
  std::unique_lock lk(gMu);
  if (auto it = gHandlers.find(name); it != gHandlers.end()) gHandlers.erase(it);
  if (auto it = gRouters.find(name); it != gRouters.end()) gRouters.erase(it);
}

void clearRoutesForTest() {
  std::unique_lock lk(gMu);
  gHandlers.clear();
  gRouters.clear();
}

bool routeRegistered(std::string_view name) {
  std::shared_lock lk(gMu);
  return gHandlers.find(name) != gHandlers.end() || gRouters.find(name) != gRouters.end();
}

void callRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a) {
  RouteHandler h;
  {
    std::shared_lock lk(gMu);
    auto it = gHandlers.find(name);
    if (it != gHandlers.end()) h = it->second;
  }
  if (h) {
    h(w, r, a);
    return;
  }
  const RouteSlot* s = findSlot(name);
  std::string route = s ? std::string(s->route) : std::string(r.path);
  writeErr(w, 501, "not implemented yet: " + route + " (" + std::string(name) + ")");
}

bool tryRoute(std::string_view name, Response& w, Request& r, const RouteArgs& a) {
  RouteRouter fn;
  {
    std::shared_lock lk(gMu);
    auto it = gRouters.find(name);
    if (it != gRouters.end()) fn = it->second;
  }
  return fn ? fn(w, r, a) : false;
}

}  // namespace zv::web
