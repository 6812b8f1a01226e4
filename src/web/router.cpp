#include "web/router.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "web/guards.h"
#include "web/notfound.h"
#include "web/routes.h"
#include "web/services.h"
#include "web/signin.h"

namespace zv::web {

namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A path that is the prefix itself or lies below it ("/api/usage", "/api/usage/x").
bool atOrBelow(std::string_view path, std::string_view base) {
  return path == base || startsWith(path, std::string(base) + "/");
}

void writeHelp(Response& w, const Request& r) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  std::string tool(trimSpace(r.queryValue("tool")));
  if (!tool.empty()) {
    if (auto guide = toolGuideText(tool)) {
      w.setStatus(200);
      w.write(*guide);
      return;
    }
    w.setStatus(404);
    w.write("unknown tool " + quoteQ(tool) + " - " + hiddenByCoreProfile());
    return;
  }
  w.write(zorvaneHelpText() + "\n" + hiddenByCoreProfile());
}

void writeFirstInstallation(Response& w) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setStatus(200);
  w.write(firstInstallationGuide());
}

void writeIndexing(Response& w) {
  IndexingDetail d = indexingProjectsDetail();
  Json obj = Json::object();
  obj["project_id"] = d.ids.empty() ? std::string() : d.ids.front();
  obj["project_ids"] = d.ids;
  Json briefs = Json::array();
  for (const auto& b : d.projects) {
    Json o = Json::object();
    o["id"] = b.id;
    o["current"] = b.current;
    o["total"] = b.total;
    o["phase"] = b.phase;
    o["paused"] = b.paused;
    briefs.push_back(std::move(o));
  }
  obj["projects"] = std::move(briefs);
  obj["running"] = d.running;
  writeJSON(w, obj);
}

void writeHealth(Response& w) {
  Json obj = Json::object();
  obj["ok"] = true;
  obj["pid"] = static_cast<int64_t>(::getpid());
  obj["port"] = dashboardPort();
  obj[std::string(kHealthMarker)] = std::string(brand::kSlug);
  writeJSON(w, obj);
}

void writePreflight(Response& w) {
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  w.setHeader("Access-Control-Allow-Headers",
              "Content-Type, Accept, Mcp-Session-Id, Last-Event-ID, X-Zorvane-Agent, "
              "X-Zorvane-Session, X-Zorvane-Subagent, X-Zorvane-Provider");
  w.setStatus(204);
}

bool isUIAPIRoute(std::string_view path, std::string_view method) {
  if (path == "/api/ui-status" || path == "/api/ui/manifest" || path == "/api/brand")
    return method == "GET";
  if (path == "/api/ui-reload") return method == "POST";
  if (path == "/api/ui-lang") return method == "GET" || method == "POST";
  return path == "/api/ui-langs" || path == "/api/ui-prefs";
}

// The routes of the table, in order. True when one answered.
bool routeTable(Response& w, Request& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  RouteArgs none;

  // 1. The dashboard page: session needed even from a loopback caller.
  if (p == "/" || p == "/index.html") {
    if (!requireWebAuth(w, r)) return true;
    if (!tryRoute("serveUIBundle", w, r, none)) callRoute("serveUIBootstrap", w, r, none);
    return true;
  }
  // 2-5. MCP and hook endpoints: loopback callers only.
  static constexpr std::pair<std::string_view, std::string_view> kLoopbackOnly[] = {
      {"/sse", "handleSSE"},
      {"/messages", "handleMessages"},
      {"/mcp", "handleStreamableHTTP"},
      {"/hook", "handleHook"}};
  for (const auto& [route, slot] : kLoopbackOnly) {
    if (p == route) {
      if (!isLoopbackReq(r)) {
        writeErr(w, 403, "forbidden");
        return true;
      }
      callRoute(slot, w, r, none);
      return true;
    }
  }
  // 6-7. Texts that need no session.
  if (p == "/help") {
    writeHelp(w, r);
    return true;
  }
  if (p == "/first-installation") {
    writeFirstInstallation(w);
    return true;
  }
  // The status probe of a starting daemon.
  if (p == kHealthPath && m == "GET") {
    writeHealth(w);
    return true;
  }
  // 8-11. Updates and self-update.
  if (p == "/api/updates" && m == "GET") {
    callRoute("updatesView", w, r, none);
    return true;
  }
  if (p == "/api/updates/apply" && m == "POST") {
    callRoute("apiUpdatesApply", w, r, none);
    return true;
  }
  if (p == "/api/updates/policy" && m == "PUT") {
    callRoute("apiUpdatesPolicy", w, r, none);
    return true;
  }
  if (atOrBelow(p, "/api/self-update")) {
    callRoute("apiSelfUpdate", w, r, RouteArgs{p, ""});
    return true;
  }
  // The person's feedback routes (the owner checks the session too).
  if ((p == "/api/feedback" && m == "POST") || (p == "/api/feedback/diagnostics" && m == "GET")) {
    if (!requireWebAuth(w, r)) return true;
    callRoute(p == "/api/feedback" ? "apiFeedback" : "apiFeedbackDiagnostics", w, r, none);
    return true;
  }
  // 12. Teams: cookie only; a path the teams router does not know is not found.
  if (startsWith(p, "/api/teams")) {
    if (!requireWebAuth(w, r)) return true;
    if (!tryRoute("routeTeams", w, r, RouteArgs{p, ""})) writeNotFound(w, &r, p);
    return true;
  }
  // 13. UI API: a path or method it does not serve goes on down the table.
  if (isUIAPIRoute(p, m) && tryRoute("routeUIAPI", w, r, RouteArgs{p, ""})) return true;
  // 14. Indexing state.
  if (p == "/api/indexing" && m == "GET") {
    writeIndexing(w);
    return true;
  }
  // 15-22.
  if (p == "/api/outbox" || p == "/api/outbox/flush") {
    callRoute("apiOutboxFlush", w, r, none);
    return true;
  }
  if (p == "/api/projects" && m == "GET") {
    callRoute("apiProjects", w, r, none);
    return true;
  }
  if (p == "/api/project/add" && m == "POST") {
    if (!requireWebAuth(w, r)) return true;
    callRoute("apiProjectManageAdd", w, r, none);
    return true;
  }
  if (atOrBelow(p, "/api/project-requests")) {
    callRoute("routeProjectRequests", w, r,
              RouteArgs{p.substr(std::string_view("/api/project-requests").size()), ""});
    return true;
  }
  if (p == "/api/projects/manage" && m == "GET") {
    callRoute("apiProjectsManage", w, r, none);
    return true;
  }
  if (p == "/api/fs/dirs" && m == "GET") {
    if (!requireWebAuth(w, r)) return true;
    callRoute("apiFSDirs", w, r, none);
    return true;
  }
  static constexpr std::pair<std::string_view, std::string_view> kPrefixRouters[] = {
      {"/api/usage", "routeUsage"}, {"/api/agents", "routeAgents"}, {"/api/alerts", "routeAlerts"}};
  for (const auto& [base, slot] : kPrefixRouters) {
    if (atOrBelow(p, base)) {
      callRoute(slot, w, r, RouteArgs{p.substr(base.size()), ""});
      return true;
    }
  }
  // 24. Alerts of one project.
  if (auto ar = alertsProjectRoute(p); ar && (ar->sub.empty() || ar->sub == "dismiss")) {
    callRoute("routeAlerts", w, r, RouteArgs{ar->sub, ar->project});
    return true;
  }
  // 25-27.
  if (atOrBelow(p, "/api/agenda")) {
    callRoute("routeAgenda", w, r, RouteArgs{p.substr(std::string_view("/api/agenda").size()), ""});
    return true;
  }
  if (startsWith(p, "/api/help/")) {
    callRoute("routeHelpAI", w, r, RouteArgs{p.substr(std::string_view("/api/help/").size()), ""});
    return true;
  }
  if (atOrBelow(p, "/api/connect")) {
    callRoute("routeConnect", w, r,
              RouteArgs{p.substr(std::string_view("/api/connect").size()), ""});
    return true;
  }
  constexpr std::string_view kProject = "/api/project/";
  // 28. The connect route of one project: the word may hold "/".
  constexpr std::string_view kConnect = "/connect";
  if (startsWith(p, kProject) && endsWith(p, kConnect) &&
      p.size() >= kProject.size() + kConnect.size()) {
    callRoute(
        "routeConnect", w, r,
        RouteArgs{"", p.substr(kProject.size(), p.size() - kProject.size() - kConnect.size())});
    return true;
  }
  // 29. The per-project router.
  if (startsWith(p, kProject)) {
    std::string_view rest = std::string_view(p).substr(kProject.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      writeNotFound(w, &r, p);
      return true;
    }
    callRoute("routeProject", w, r,
              RouteArgs{std::string(rest.substr(slash + 1)), std::string(rest.substr(0, slash))});
    return true;
  }
  return false;
}

}  // namespace

std::optional<AlertsRoute> alertsProjectRoute(std::string_view path) {
  constexpr std::string_view kProject = "/api/project/";
  if (!startsWith(path, kProject)) return std::nullopt;
  std::string_view rest = path.substr(kProject.size());
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view word = rest.substr(0, slash);
  std::string_view after = rest.substr(slash);
  if (after == "/alerts") return AlertsRoute{std::string(word), ""};
  if (!startsWith(after, "/alerts/")) return std::nullopt;
  return AlertsRoute{std::string(word), std::string(after.substr(8))};
}

namespace {

// The routes with a guard of their own, checked before the body is read.
bool loopbackOnlyRoute(std::string_view p) {
  return p == "/sse" || p == "/messages" || p == "/mcp" || p == "/hook";
}

bool cookieOnlyRoute(std::string_view p, std::string_view m) {
  return p == "/" || p == "/index.html" || startsWith(p, "/api/teams") ||
         (p == "/api/project/add" && m == "POST") || (p == "/api/fs/dirs" && m == "GET") ||
         (p == "/api/feedback" && m == "POST") || (p == "/api/feedback/diagnostics" && m == "GET");
}

}  // namespace

bool applyGuards(Response& w, Request& r) {
  // 1. Host and origin.
  if (!enforceLocalOrigin(w, r)) return false;
  // 2. CORS preflight, on any path.
  if (r.method == "OPTIONS") {
    writePreflight(w);
    return false;
  }
  // Local sign-in comes before any session rule.
  if (r.path == "/signin") return true;
  // 3. API guard.
  if (startsWith(r.path, "/api/") && r.path != "/api/ui-status") {
    if (!requireLocalAPIAuth(w, r)) return false;
  }
  if (loopbackOnlyRoute(r.path) && !isLoopbackReq(r)) {
    writeErr(w, 403, "forbidden");
    return false;
  }
  if (cookieOnlyRoute(r.path, r.method) && !requireWebAuth(w, r)) return false;
  return true;
}

void dispatch(Response& w, Request& r) {
  if (r.path == "/signin") {
    serveSignIn(w, r);
    return;
  }
  // 4. The platform link's own pages, while it is active.
  if (tryRoute("pfServe", w, r, RouteArgs{})) return;
  // The sign-in page and the end of a session while no platform link answers them.
  if (r.path == "/login") {
    serveSignInHelp(w, r, 200);
    return;
  }
  if (r.path == "/logout" && r.method == "POST") {
    clearWebSession(w, r);
    w.setStatus(204);
    return;
  }
  // 5. The route table.
  if (routeTable(w, r)) return;
  // 6. The UI files, else not found.
  if (tryRoute("serveUIBundle", w, r, RouteArgs{})) return;
  writeNotFound(w, &r, r.path);
}

void serveHTTP(Response& w, Request& r) {
  if (applyGuards(w, r)) dispatch(w, r);
}

}  // namespace zv::web
