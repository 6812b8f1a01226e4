#include "web/router.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "projects/personconfirm.h"
#include "web/agentdoor.h"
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

void writeHelpRow(Response& w, Request& r) {
  writeHelp(w, r);
}
void writeFirstInstallationRow(Response& w, Request&) {
  writeFirstInstallation(w);
}
void writeHealthRow(Response& w, Request&) {
  writeHealth(w);
}
void writeIndexingRow(Response& w, Request&) {
  writeIndexing(w);
}

// The dashboard page: the UI files when they are there, else the page that
// says how to get them.
void serveDashboard(Response& w, Request& r) {
  if (!tryRoute("serveUIBundle", w, r, RouteArgs{}))
    callRoute("serveUIBootstrap", w, r, RouteArgs{});
}

constexpr std::string_view kProject = "/api/project/";

// The per-project router takes "/api/project/<word>/<sub>"; a word with no
// sub is not found.
void serveProject(Response& w, Request& r) {
  std::string_view rest = std::string_view(r.path).substr(kProject.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    writeNotFound(w, &r, r.path);
    return;
  }
  callRoute("routeProject", w, r,
            RouteArgs{std::string(rest.substr(slash + 1)), std::string(rest.substr(0, slash))});
}

// The alerts of one project: the list and its dismissal.
std::optional<RouteArgs> projectAlertsArgs(std::string_view p) {
  auto ar = alertsProjectRoute(p);
  if (!ar || !(ar->sub.empty() || ar->sub == "dismiss")) return std::nullopt;
  return RouteArgs{ar->sub, ar->project};
}

// The connect route of one project; the word may hold "/".
std::optional<RouteArgs> projectConnectArgs(std::string_view p) {
  constexpr std::string_view kConnect = "/connect";
  if (!startsWith(p, kProject) || !endsWith(p, kConnect) ||
      p.size() < kProject.size() + kConnect.size())
    return std::nullopt;
  return RouteArgs{
      "", std::string(p.substr(kProject.size(), p.size() - kProject.size() - kConnect.size()))};
}

// How a row recognises its path.
enum class Match {
  Exact,      // the path itself
  AtOrBelow,  // the path or one below it ("/api/usage", "/api/usage/x")
  Prefix,     // any path that starts with it
  Custom,     // the row's own reader (RouteRow::custom) says so
};

// Who may use the row, beside the guards every request passes.
enum class Guard {
  None,
  Session,   // the dashboard session, even from a loopback caller
  Loopback,  // loopback callers only
};

// What the row's slot receives.
enum class Pass {
  Nothing,
  WholePath,  // RouteArgs::rest = the whole path
  Rest,       // RouteArgs::rest = what follows the row's path
};

// What the row does once it matched.
enum class Then {
  Call,             // the handler slot answers (501 while empty)
  TryElseNotFound,  // a router slot; a declined path is not found
  TryElseNext,      // a router slot; a declined path goes on down the table
  Local,            // an answer written here (RouteRow::local)
};

struct RouteRow {
  Match match;
  std::string_view path;
  std::string_view method;  // empty: any method
  Guard guard;
  Then then;
  std::string_view slot;  // the slot of Call and Try…
  Pass pass;
  std::optional<RouteArgs> (*custom)(std::string_view path) = nullptr;  // Match::Custom
  void (*local)(Response&, Request&) = nullptr;                         // Then::Local
};

using enum Match;
using enum Guard;
using enum Then;
using enum Pass;

// The table, in order: the first row that matches answers.
// clang-format off
constexpr RouteRow kRoutes[] = {
    // match    path                          method  guard     then    slot, pass, reader, answer
    // The dashboard page: session needed even from a loopback caller.
    {Exact,     "/",                          "",     Session,  Local,  "", Nothing, nullptr, serveDashboard},
    {Exact,     "/index.html",                "",     Session,  Local,  "", Nothing, nullptr, serveDashboard},
    // MCP and hook endpoints.
    {Exact,     "/sse",                       "",     Loopback, Call,   "handleSSE", Nothing},
    {Exact,     "/messages",                  "",     Loopback, Call,   "handleMessages", Nothing},
    {Exact,     "/mcp",                       "",     Loopback, Call,   "handleStreamableHTTP", Nothing},
    {Exact,     "/hook",                      "",     Loopback, Call,   "handleHook", Nothing},
    // Texts that need no session; the status probe of a starting daemon.
    {Exact,     "/help",                      "",     None,     Local,  "", Nothing, nullptr, writeHelpRow},
    {Exact,     "/first-installation",        "",     None,     Local,  "", Nothing, nullptr, writeFirstInstallationRow},
    {Exact,     kHealthPath,                  "GET",  None,     Local,  "", Nothing, nullptr, writeHealthRow},
    // Updates and self-update.
    {Exact,     "/api/updates",               "GET",  None,     Call,   "updatesView", Nothing},
    {Exact,     "/api/updates/apply",         "POST", None,     Call,   "apiUpdatesApply", Nothing},
    {Exact,     "/api/updates/policy",        "PUT",  None,     Call,   "apiUpdatesPolicy", Nothing},
    {AtOrBelow, "/api/self-update",           "",     None,     Call,   "apiSelfUpdate", WholePath},
    // The person's feedback routes (the owner checks the session too).
    {Exact,     "/api/feedback",              "POST", Session,  Call,   "apiFeedback", Nothing},
    {Exact,     "/api/feedback/diagnostics",  "GET",  Session,  Call,   "apiFeedbackDiagnostics", Nothing},
    // Teams: a path the teams router does not know is not found.
    {Prefix,    "/api/teams",                 "",     Session,  TryElseNotFound, "routeTeams", WholePath},
    // The UI API: a path or method it does not serve goes on down the table.
    {Exact,     "/api/ui-status",             "GET",  None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui/manifest",           "GET",  None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/brand",                 "GET",  None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui-reload",             "POST", None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui-lang",               "GET",  None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui-lang",               "POST", None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui-langs",              "",     None,     TryElseNext, "routeUIAPI", WholePath},
    {Exact,     "/api/ui-prefs",              "",     None,     TryElseNext, "routeUIAPI", WholePath},
    // Indexing state, the outbox and the projects.
    {Exact,     "/api/indexing",              "GET",  None,     Local,  "", Nothing, nullptr, writeIndexingRow},
    {Exact,     "/api/outbox",                "",     None,     Call,   "apiOutboxFlush", Nothing},
    {Exact,     "/api/outbox/flush",          "",     None,     Call,   "apiOutboxFlush", Nothing},
    {Exact,     "/api/projects",              "GET",  None,     Call,   "apiProjects", Nothing},
    {Exact,     "/api/project/add",           "POST", Session,  Call,   "apiProjectManageAdd", Nothing},
    {AtOrBelow, "/api/project-requests",      "",     None,     Call,   "routeProjectRequests", Rest},
    {Exact,     "/api/projects/manage",       "GET",  None,     Call,   "apiProjectsManage", Nothing},
    {Exact,     "/api/fs/dirs",               "GET",  Session,  Call,   "apiFSDirs", Nothing},
    {AtOrBelow, "/api/usage",                 "",     None,     Call,   "routeUsage", Rest},
    {AtOrBelow, "/api/agents",                "",     None,     Call,   "routeAgents", Rest},
    {AtOrBelow, "/api/alerts",                "",     None,     Call,   "routeAlerts", Rest},
    {Custom,    "/api/project/{id}/alerts",   "",     None,     Call,   "routeAlerts", Nothing, projectAlertsArgs},
    {AtOrBelow, "/api/agenda",                "",     None,     Call,   "routeAgenda", Rest},
    {Prefix,    "/api/help/",                 "",     None,     Call,   "routeHelpAI", Rest},
    {AtOrBelow, "/api/connect",               "",     None,     Call,   "routeConnect", Rest},
    {Custom,    "/api/project/{id}/connect",  "",     None,     Call,   "routeConnect", Nothing, projectConnectArgs},
    // The per-project router.
    {Prefix,    kProject,                     "",     None,     Local,  "", Nothing, nullptr, serveProject},
};
// clang-format on

// The arguments the row hands on when it matches the request, else nothing.
std::optional<RouteArgs> matchRow(const RouteRow& row, std::string_view p, std::string_view m) {
  if (!row.method.empty() && row.method != m) return std::nullopt;
  bool hit = false;
  switch (row.match) {
    case Match::Exact:
      hit = p == row.path;
      break;
    case Match::AtOrBelow:
      hit = atOrBelow(p, row.path);
      break;
    case Match::Prefix:
      hit = startsWith(p, row.path);
      break;
    case Match::Custom:
      return row.custom(p);
  }
  if (!hit) return std::nullopt;
  switch (row.pass) {
    case Pass::Nothing:
      return RouteArgs{};
    case Pass::WholePath:
      return RouteArgs{std::string(p), ""};
    case Pass::Rest:
      return RouteArgs{std::string(p.substr(row.path.size())), ""};
  }
  return RouteArgs{};
}

// Runs one matched row. False when its router declined and the table goes on.
bool runRow(const RouteRow& row, const RouteArgs& args, Response& w, Request& r) {
  if (row.guard == Guard::Session && !requireWebAuth(w, r)) return true;
  if (row.guard == Guard::Loopback && !isLoopbackReq(r)) {
    writeErr(w, 403, "forbidden");
    return true;
  }
  switch (row.then) {
    case Then::Call:
      callRoute(row.slot, w, r, args);
      return true;
    case Then::TryElseNotFound:
      if (!tryRoute(row.slot, w, r, args)) writeNotFound(w, &r, r.path);
      return true;
    case Then::TryElseNext:
      return tryRoute(row.slot, w, r, args);
    case Then::Local:
      row.local(w, r);
      return true;
  }
  return true;
}

// The routes of the table, in order. True when one answered.
bool routeTable(Response& w, Request& r) {
  for (const RouteRow& row : kRoutes) {
    auto args = matchRow(row, r.path, r.method);
    if (args && runRow(row, *args, w, r)) return true;
  }
  return false;
}

// The guard of the first guarded row that matches the path, checked before
// the body is read.
Guard guardBeforeBody(std::string_view p, std::string_view m) {
  for (const RouteRow& row : kRoutes) {
    if (row.guard != Guard::None && matchRow(row, p, m)) return row.guard;
  }
  return Guard::None;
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
  Guard guard = guardBeforeBody(r.path, r.method);
  if (guard == Guard::Loopback && !isLoopbackReq(r)) {
    writeErr(w, 403, "forbidden");
    return false;
  }
  if (guard == Guard::Loopback && !requireAgentDoorCaller(w, r)) return false;
  if (guard == Guard::Session && !requireWebAuth(w, r)) return false;
  // The person's own requests: the routes whose changes only the person
  // decides ask for this mark.
  if (isWebAuthed(r)) r.setCtx(projects::kCtxPersonSession, true);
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
