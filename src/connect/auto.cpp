#include "connect/auto.h"
#include "connect/testing/auto.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/agentsblock.h"
#include "agents/callbind.h"
#include "agents/hookstatus.h"
#include "agents/sessions.h"
#include "base/brand.h"
#include "base/files.h"
#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "connect/alerts.h"
#include "connect/history.h"
#include "platform/tasks.h"
#include "projects/movedroots.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "web/routes.h"

namespace zv::connect {

namespace {

// The automatic connect's state of this run.
struct AutoRun {
  std::mutex seamsMu;
  ConnectAutoSeams seams;  // guarded by seamsMu

  std::mutex modeMu;  // the mode file

  std::mutex runMu;                         // whole runs; guards the members below
  std::map<std::string, SysTime> examined;  // root key -> last examination
  std::map<std::string, SysTime> failed;    // provider id -> last failed attempt
  bool homeProblemReported = false;
};

AutoRun& autoRun() {
  return projects::services().state<AutoRun>();
}

ConnectAutoSeams seams() {
  AutoRun& a = autoRun();
  std::lock_guard lk(a.seamsMu);
  return a.seams;
}

SysTime clockNow() {
  ConnectAutoSeams s = seams();
  return s.clock ? s.clock() : SysTime(std::chrono::system_clock::now());
}

const char* const kToolOrder[] = {"claude-code", "codex", "gemini", "cursor"};

bool candidateStatus(const std::string& s) {
  return s == "to_update" || s == "to_connect" || s == "seen_not_connected";
}

void keepLatest(std::map<std::string, SysTime>& m, std::string_view name, SysTime t) {
  if (t == SysTime{}) return;
  std::string id = agents::connectProviderNorm(name);
  if (id.empty()) return;
  auto it = m.find(id);
  if (it == m.end() || it->second < t) m[id] = t;
}

Json statusAnswer(const std::string& root, const connectEnv& env, SysTime now) {
  connectStatusAll st = connectStatus(root, env);
  connectDecorate(st, root, now);
  return connectStatusJson(st);
}

Json resultsArray(const std::vector<connectResult>& rs) {
  Json a = Json::array();
  for (const connectResult& r : rs)
    a.push_back(connectResultJson(r));
  return a;
}

std::string queryFirst(const web::Request& r, std::string_view key, bool* present = nullptr) {
  std::vector<std::string> v = r.queryValues(key);
  if (present) *present = !v.empty();
  return v.empty() ? std::string() : v.front();
}

// A decoded body: nullopt when it is not a JSON object (an empty body is
// the empty object).
std::optional<Json> bodyObject(web::Request& r, size_t limit) {
  web::BodyRead b = r.readBody(limit);
  if (!b.ok()) return std::nullopt;
  if (trimSpace(b.bytes).empty()) return Json::object();
  Result<Json> v = parseJSON(b.bytes);
  if (!v.isOk() || !v->is_object()) return std::nullopt;
  return *v;
}

// Reads an optional member of the given kind; false when it has another.
bool optText(const Json& o, const char* key, std::string& out) {
  if (!o.contains(key) || o[key].is_null()) return true;
  if (!o[key].is_string()) return false;
  out = o[key].get<std::string>();
  return true;
}
bool optBool(const Json& o, const char* key, std::optional<bool>& out) {
  if (!o.contains(key) || o[key].is_null()) return true;
  if (!o[key].is_boolean()) return false;
  out = o[key].get<bool>();
  return true;
}

}  // namespace

void editConnectAutoSeams(const std::function<void(ConnectAutoSeams&)>& edit) {
  AutoRun& a = autoRun();
  std::lock_guard lk(a.seamsMu);
  edit(a.seams);
}

void connectAutoResetState() {
  AutoRun& a = autoRun();
  std::lock_guard lk(a.runMu);
  a.examined.clear();
  a.failed.clear();
  a.homeProblemReported = false;
}

// ---- Mode --------------------------------------------------------------------

std::string connectAutoModePath() {
  ConnectAutoSeams s = seams();
  if (s.modePath) return s.modePath();
  return stateDir() + "/zorvane.connect.json";
}

std::string connectAutoState() {
  AutoRun& a = autoRun();
  std::lock_guard lk(a.modeMu);
  Result<std::string> text = readRegularFile(connectAutoModePath(), 1 << 20);
  if (!text.isOk()) return "ask";
  std::string_view t = *text;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  Json j = Json::parse(t, nullptr, false);
  if (!j.is_object() || !j.contains("connect_auto") || !j["connect_auto"].is_boolean())
    return "ask";
  return j["connect_auto"].get<bool>() ? "on" : "off";
}

Status connectAutoSet(bool allowed) {
  AutoRun& a = autoRun();
  std::lock_guard lk(a.modeMu);
  std::string body = "{\"at\":" + Json(formatRFC3339(clockNow())).dump() +
                     ",\"connect_auto\":" + (allowed ? "true" : "false") + "}";
  return writeFileAtomic(connectAutoModePath(), body, 0600);
}

// ---- Environment, home and project ---------------------------------------------

connectEnv connectDaemonEnvBuilt() {
  ConnectAutoSeams s = seams();
  PickedHome picked = s.pickHome ? s.pickHome() : userHomePicked();
  connectEnv env = connectEnvWithHome([&] { return picked.folder; });
  env.homeSource = picked.source;
  env.seen = [](const std::string& root) -> std::optional<connectSeenMap> {
    return connectSeenDaemon(root);
  };
  env.projects = [] { return projectsSnapshot(); };
  env.emit = [](const std::string& root, const projects::Event& ev) {
    connectEmitDaemon(root, ev);
  };
  if (s.clock) env.now = s.clock;
  return env;
}

connectEnv connectDaemonEnv() {
  ConnectAutoSeams s = seams();
  return s.daemonEnv ? s.daemonEnv() : connectDaemonEnvBuilt();
}

std::string connectHomeUsable(const connectEnv& env) {
  const std::string bin(brand::kBinary);
  if (toLower(env.home).find("\\systemprofile") != std::string::npos)
    return "Zorvane runs as a Windows service: its home is the system profile. Run `" + bin +
           " connect all` in a terminal of your own user.";
  if (env.homeSource == "system")
    return std::string(brand::kName) + " runs as a system service without your home folder. Run `" +
           bin + " connect all` in a terminal of your own user.";
  return "";
}

std::pair<std::string, bool> connectRootOf(const web::Request& r, const std::string& projectID,
                                           const std::string& root) {
  std::string id = projectID.empty() ? queryFirst(r, "project") : projectID;
  if (!id.empty()) {
    for (const AppProject& p : projectsSnapshot())
      if (p.ID == id) return {p.Path, true};
    return {"", false};
  }
  if (!root.empty()) return {root, true};
  return {queryFirst(r, "root"), true};
}

std::optional<std::string> connectRegisteredRoot(const std::string& root) {
  if (root.empty()) return std::nullopt;
  const std::string key = projects::agentRootKey(root);
  for (const AppProject& p : projectsSnapshot())
    if (!p.Path.empty() && projects::agentRootKey(p.Path) == key) return p.Path;
  return std::nullopt;
}

// ---- The automatic run -----------------------------------------------------------

std::vector<connectResult> connectAutoRun(const std::vector<std::string>& roots, bool forced,
                                          const connectEnv& env) {
  std::vector<connectResult> answer;
  if (connectAutoState() != "on") return answer;
  AutoRun& a = autoRun();
  std::lock_guard lk(a.runMu);

  if (std::string problem = connectHomeUsable(env); !problem.empty()) {
    if (!a.homeProblemReported) {
      a.homeProblemReported = true;
      connectResult res;
      res.Label = "AI tools";
      res.Scope = "user";
      res.Error = problem;
      connectRecord(false, true, "", env, res);
    }
    return answer;
  }

  const SysTime now = env.now ? env.now() : clockNow();
  std::vector<std::string> examine{""};
  examine.insert(examine.end(), roots.begin(), roots.end());
  std::map<std::string, std::string> candidates;  // provider -> root
  for (const std::string& root : examine) {
    if (!root.empty()) {
      const std::string key = projects::agentRootKey(root);
      auto it = a.examined.find(key);
      if (!forced && it != a.examined.end() && now - it->second < kConnectAutoRootEvery) continue;
      a.examined[key] = now;
    }
    connectStatusAll st = connectStatus(root, env);
    for (const connectProvStatus& p : st.Providers) {
      if (p.Scope == "project" || !candidateStatus(p.Status)) continue;
      candidates.emplace(p.Provider, root);  // the first qualifying root wins
    }
  }

  for (const char* tool : kToolOrder) {
    auto c = candidates.find(tool);
    if (c == candidates.end()) continue;
    auto f = a.failed.find(tool);
    if (f != a.failed.end() && now - f->second < kConnectAutoRetryAfter) continue;
    connectResult res = connectOneRec(tool, "user", c->second, false, false, true, env, c->second);
    if (!res.Error.empty())
      a.failed[tool] = now;
    else
      a.failed.erase(tool);
    if (res.Changed || !res.Error.empty()) answer.push_back(std::move(res));
  }
  if (!answer.empty()) connectHooksInfoReset();
  return answer;
}

std::vector<std::string> connectAutoRoots(const connectEnv& env) {
  std::vector<std::string> out;
  if (!env.projects) return out;
  for (const AppProject& p : env.projects())
    if (!p.Path.empty() && connectIsDir(p.Path)) out.push_back(p.Path);
  return out;
}

void connectAutoStart(std::stop_token tok) {
  connectEnv env = connectDaemonEnv();
  env.logf = nullptr;
  connectSelfUpdateEnv(nullptr, env);
  if (platform::waitForStop(tok, seams().startDelay)) return;
  env = connectDaemonEnv();
  std::vector<std::string> roots = connectAutoRoots(env);
  agents::agentsBlockRefreshRoots(roots);
  if (tok.stop_requested()) return;
  connectAutoRun(roots, true, env);
}

void connectAutoProject(const std::string& root, bool forced) {
  if (root.empty()) return;
  agents::agentsBlockRefreshRoots({root});
  connectAutoRun({root}, forced, connectDaemonEnv());
}

void connectAutoRoute(web::Response& w, web::Request& r, const std::string& projectID,
                      const connectEnv& env) {
  std::optional<Json> body = bodyObject(r, kConnectAutoBodyMax);
  std::optional<bool> consent;
  std::string project;
  if (!body || !optBool(*body, "consent", consent) || !optText(*body, "project", project)) {
    writeErr(w, 400, "invalid JSON");
    return;
  }
  std::vector<connectResult> results;
  if (consent) {
    if (Status st = connectAutoSet(*consent); !st.isOk()) {
      writeErr(w, 500, st.message());
      return;
    }
    if (*consent) results = connectAutoRun(connectAutoRoots(env), true, env);
  } else {
    auto [root, found] = connectRootOf(r, projectID.empty() ? project : projectID, "");
    if (!found) {
      writeErr(w, 404, "project not found");
      return;
    }
    if (!root.empty()) results = connectAutoRun({root}, false, env);
  }
  connectHooksInfoReset();
  Json out = Json::object();
  out["ok"] = true;
  out["auto"] = connectAutoState();
  out["results"] = resultsArray(results);
  writeJSON(w, out);
}

// ---- Badges --------------------------------------------------------------------

std::map<std::string, SysTime> connectProjectHooks(const std::string& root, SysTime now) {
  std::map<std::string, SysTime> out;
  for (const auto& [name, t] : agents::hooksStatusRootLast(root))
    keepLatest(out, name, t);
  auto proj = agents::agentProjectFor(root, "");
  if (!proj) return out;
  for (const agents::AgentSession& s : agents::agentSessionsFor(proj->root, proj->sdb)) {
    if (s.Source != "hook" || !s.MergedInto.empty()) continue;
    SysTime act = s.LastActivity != SysTime{} ? s.LastActivity : s.Started;
    SysTime hook = agents::hooksStatusSessionLast(s.ID);
    keepLatest(out, agents::agentTypeNorm(s.AgentType), std::max(act, hook));
  }
  if (proj->sdb)
    for (const auto& [name, t] : alertsTraceDigest(proj->sdb, now).lastHook)
      keepLatest(out, name, t);
  return out;
}

std::string connectBadge(const std::string& provider, const std::string& status,
                         std::optional<SysTime> lastHook, SysTime now) {
  if (status != "connected" && status != "to_update") return "not_connected";
  if (provider == "cursor") return "mcp_only";
  if (!lastHook) return "waiting";
  if (now - *lastHook > kConnectStaleAfter) return "stale";
  return "ready";
}

void connectDecorate(connectStatusAll& st, const std::string& root, SysTime now) {
  std::map<std::string, SysTime> project;
  if (!root.empty()) project = connectProjectHooks(root, now);
  agents::HooksStatus snap = agents::hooksStatusSnapshot(now);
  for (connectProvStatus& p : st.Providers) {
    p.LastHook.reset();
    if (!root.empty()) {
      auto it = project.find(p.Provider);
      if (it != project.end()) p.LastHook = it->second;
    } else {
      for (const auto& [name, seen] : snap.providers) {
        if (agents::connectProviderNorm(name) != p.Provider || seen.at == SysTime{}) continue;
        if (!p.LastHook || *p.LastHook < seen.at) p.LastHook = seen.at;
      }
    }
    p.Badge = connectBadge(p.Provider, p.Status, p.LastHook, now);
  }
}

// ---- Routes --------------------------------------------------------------------

void routeConnect(web::Response& w, web::Request& r, std::string_view rest,
                  const std::string& projectID) {
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  const connectEnv env = connectDaemonEnv();
  const SysTime now = env.now ? env.now() : clockNow();

  if (rest == "auto" && r.method == "POST" && projectID.empty()) {
    connectAutoRoute(w, r, "", env);
    return;
  }
  if (rest == "seen" && r.method == "GET" && projectID.empty()) {
    auto [root, found] = connectRootOf(r, "", "");
    if (!found) {
      writeErr(w, 404, "project not found");
      return;
    }
    Json seen = Json::object();
    for (const auto& [id, t] : connectSeenDaemon(root, now))
      seen[id] = formatRFC3339Nano(t);
    Json out = Json::object();
    out["root"] = root;
    out["seen"] = std::move(seen);
    writeJSON(w, out);
    return;
  }
  if (!rest.empty() || (r.method != "GET" && r.method != "POST")) {
    writeErr(w, 404, "unknown connect route");
    return;
  }

  if (r.method == "GET") {
    auto [root, found] = connectRootOf(r, projectID, "");
    if (!found) {
      writeErr(w, 404, "project not found");
      return;
    }
    // Each record names the projects whose timeline got its event; the
    // page links them by id.
    const std::vector<AppProject> list = projectsSnapshot();
    Json history = Json::array();
    for (const connectAction& a : connectHistoryFor(root, env)) {
      Json j = connectActionJson(a);
      Json links = Json::array();
      for (const std::string& name : a.Projects)
        for (const AppProject& p : list)
          if (p.Name == name) {
            links.push_back({{"id", p.ID}, {"name", p.Name}});
            break;
          }
      if (!links.empty()) j["timelines"] = std::move(links);
      history.push_back(std::move(j));
    }
    Json out = Json::object();
    out["status"] = statusAnswer(root, env, now);
    out["home_problem"] = connectHomeUsable(env);
    out["auto"] = connectAutoState();
    out["history"] = std::move(history);
    writeJSON(w, out);
    return;
  }

  // POST: connect or remove.
  std::optional<Json> body = bodyObject(r, kConnectBodyMax);
  std::string provider, rootArg, project, scope;
  std::optional<bool> dry, remove;
  if (!body || !optText(*body, "provider", provider) || !optText(*body, "root", rootArg) ||
      !optText(*body, "project", project) || !optText(*body, "scope", scope) ||
      !optBool(*body, "dry_run", dry) || !optBool(*body, "remove", remove)) {
    writeErr(w, 400, "invalid JSON");
    return;
  }
  if (std::string problem = connectHomeUsable(env); !problem.empty()) {
    writeErr(w, 409, problem);
    return;
  }
  auto [root, found] = connectRootOf(r, projectID.empty() ? project : projectID, rootArg);
  if (!found) {
    writeErr(w, 404, "project not found");
    return;
  }
  if (!scope.empty() && scope != "user" && scope != "project") {
    writeErr(w, 400, "scope is user or project");
    return;
  }
  // The daemon writes into a project's own files only for a registered
  // project: any local caller may reach this route.
  std::optional<std::string> registered = connectRegisteredRoot(root);
  if (scope == "project" && !registered) {
    writeErr(w, 404, "project not found");
    return;
  }
  if (scope == "project") root = *registered;
  const bool isDry = dry.value_or(false), isRemove = remove.value_or(false);
  auto results = connectRun(provider, scope, root, isDry, isRemove, env);
  if (!results.isOk()) {
    writeErr(w, 400, results.message());
    return;
  }
  connectHooksInfoReset();
  if (!isDry && !isRemove && registered) agents::agentsBlockRefreshRoots({*registered});
  Json out = Json::object();
  out["ok"] = true;
  out["results"] = resultsArray(*results);
  out["status"] = statusAnswer(root, env, env.now ? env.now() : clockNow());
  out["auto"] = connectAutoState();
  writeJSON(w, out);
}

Status installConnectRoutes() {
  projects::TeamServices t = projects::teamServicesTable();
  t.connectAutoProject = [](const std::string& root, bool forced) {
    connectAutoProject(root, forced);
  };
  projects::setTeamServices(std::move(t));
  return web::setRouteHandler("routeConnect",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeConnect(w, r, a.rest, a.project);
                              });
}

}  // namespace zv::connect
