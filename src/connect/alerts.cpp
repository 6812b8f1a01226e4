// The alert list: kept state, snapshot, order and REST (see alerts.h).
#include "connect/alerts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "connect/stablesort.h"
#include "connect/testing/alerts.h"
#include "projects/freshstart.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "sessiontree/service.h"
#include "web/routes.h"

namespace zv::connect {

namespace {

// Builds the list of alerts, merges it with what a person decided about each key, and serves it
// over REST and to the session tree. A snapshot request gets the cached result or runs a pass:
// alertsCompute gathers from the sources without the alerts lock, then applyStateLocked adds the
// kept state under it, and the list is sorted and published. An action goes through
// alertsSetState, which saves the state and marks the cache stale, so the next snapshot shows it.
// Helpers ending in Locked need mu held by the caller. Sources that were not installed beforehand
// fall back to the defaults.
constexpr const char* kUsageText =
    "GET lists the alerts, POST /dismiss {key, op: snooze|dismiss|restore}";

// The run's alert state (the alerts lock and what it guards) and sources.
struct AlertsRun {
  std::mutex mu;  // the alerts lock
  std::map<std::string, alertState> states;
  // Set by the first load attempt, successful or not; from then on the map is used and the file is
  // not read again.
  bool loaded = false;
  alertsResultPtr cache;
  // The zero time marks the cache as stale even while the pointer still holds a snapshot.
  SysTime cacheAt{};
  // Guards only src. The functions here release it before they take mu, so the two are not nested.
  std::mutex srcMu;
  std::optional<AlertSources> src;
};

AlertsRun& run() {
  return projects::services().state<AlertsRun>();
}

std::string timeText(SysTime t) {
  return formatRFC3339Nano(t);
}

std::optional<SysTime> timeOf(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  Result<SysTime> t = parseRFC3339(v.get<std::string>());
  if (!t.isOk()) return std::nullopt;
  return t.value();
}

// Fills the map from the state file once. The flag goes up before the read, so an empty path, an
// unreadable file or text that does not parse leaves an empty map and is not tried again.
// src.stateFile runs with mu held, so it must not call back into a function that locks mu:
// std::mutex is not recursive.
void loadLocked(AlertsRun& st, const AlertSources& src) {
  if (st.loaded) return;
  st.loaded = true;
  st.states.clear();
  std::string path = src.stateFile ? src.stateFile() : std::string();
  if (path.empty()) return;
  Result<std::string> text = readFileCapped(path, 64 << 20);
  if (!text.isOk()) return;
  if (auto m = alertStatesParse(*text)) st.states = std::move(*m);
}

// Writes the whole map, not just the key that changed. With an empty path the state lives in
// memory only.
void saveLocked(AlertsRun& st, const AlertSources& src) {
  std::string path = src.stateFile ? src.stateFile() : std::string();
  if (path.empty()) return;
  std::string bytes = alertStatesJson(st.states).dump(1);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  bool renameFailed = false;
  Status s = writeFileAtomic(path, bytes, 0600, &renameFailed);
  // Only a failed rename leads on to the direct write; after any other failure the path is not
  // opened here.
  if (s.isOk() || !renameFailed) return;
  // The rename over the path failed: write the path itself (mode 0600).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // direct write does not go through one.
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  // write may take fewer bytes than asked, so each round continues at the offset reached: of 5000
  // bytes, if the first call takes 4096, the second is given the last 904.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The kept state merged into a fresh list; true when the map changed.
bool applyStateLocked(AlertsRun& st, const AlertSources& src, std::vector<Alert>& alerts,
                      SysTime now) {
  // Must come before the loop: with the map not yet loaded, known alerts would look new and lose
  // their first-seen time, dismissal and snooze.
  loadLocked(st, src);
  bool changed = false;
  for (Alert& a : alerts) {
    auto it = st.states.find(a.Key);
    if (it == st.states.end()) {
      it = st.states.emplace(a.Key, alertState{now, now, false, std::nullopt}).first;
      changed = true;
    }
    alertState& s = it->second;
    // The gap is measured from the previous sighting in memory, which moves on with each pass. A
    // sighting 30 seconds after the last one therefore causes no write by itself, while one after
    // two hours does.
    if (now - s.LastSeen > std::chrono::hours(1)) changed = true;
    s.LastSeen = now;
    a.FirstSeen = s.FirstSeen;
    a.LastSeen = s.LastSeen;
    a.Dismissed = s.Dismissed;
    // Whatever the source put here is discarded; the kept state alone decides the snooze.
    a.SnoozedUntil.reset();
    if (s.SnoozedUntil) {
      // The end is exclusive: at exactly SnoozedUntil the snooze is over and is removed from the
      // kept state. hiddenAt draws the line at the same instant.
      if (now < *s.SnoozedUntil) {
        a.SnoozedUntil = s.SnoozedUntil;
      } else {
        s.SnoozedUntil.reset();
        changed = true;
      }
    }
  }
  // Runs after the merge, so the keys of this pass carry LastSeen equal to now and survive.
  // Dismissed and snoozed entries expire too, once their alert has been absent for more than 30
  // days. erase returns the next iterator, hence no increment in that branch.
  for (auto it = st.states.begin(); it != st.states.end();) {
    if (now - it->second.LastSeen > std::chrono::hours(24 * 30)) {
      it = st.states.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) saveLocked(st, src);
  return changed;
}

// Takes the reader's time because a cached snapshot can outlive a snooze: one that ends 10 seconds
// after the pass stops hiding the alert at once, without a new pass.
bool hiddenAt(const Alert& a, SysTime now) {
  return a.Dismissed || (a.SnoozedUntil && *a.SnoozedUntil > now);
}

}  // namespace

// ---- Records -----------------------------------------------------------------

Json providerHealthJson(const ProviderHealth& h) {
  Json j = Json::object();
  j["provider"] = h.Provider;
  j["label"] = h.Label;
  j["state"] = h.State;
  if (!h.Connect.empty()) j["connect"] = h.Connect;
  if (h.LastHook) j["last_hook"] = timeText(*h.LastHook);
  if (h.Sessions != 0) j["sessions"] = h.Sessions;
  return j;
}

// False and absent values are left out; alertStatesParse reads a missing member back as the same
// value, so the two must be changed together.
Json alertStatesJson(const std::map<std::string, alertState>& m) {
  Json j = Json::object();
  for (const auto& [k, s] : m) {
    Json e = Json::object();
    e["first_seen"] = timeText(s.FirstSeen);
    e["last_seen"] = timeText(s.LastSeen);
    if (s.Dismissed) e["dismissed"] = true;
    if (s.SnoozedUntil) e["snoozed_until"] = timeText(*s.SnoozedUntil);
    j[k] = std::move(e);
  }
  return j;
}

std::optional<std::map<std::string, alertState>> alertStatesParse(std::string_view text) {
  Result<Json> v = parseJSON(text);
  if (!v.isOk() || !v->is_object()) return std::nullopt;
  std::map<std::string, alertState> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One entry that is not an object rejects the whole text, whereas a bad or missing member
    // inside an entry only keeps its default. A default LastSeen is the epoch, so the next pass
    // prunes that entry unless its alert is present.
    if (!it.value().is_object()) return std::nullopt;
    const Json& e = it.value();
    alertState s;
    if (auto t = e.contains("first_seen") ? timeOf(e["first_seen"]) : std::nullopt)
      s.FirstSeen = *t;
    if (auto t = e.contains("last_seen") ? timeOf(e["last_seen"]) : std::nullopt) s.LastSeen = *t;
    s.Dismissed =
        e.contains("dismissed") && e["dismissed"].is_boolean() && e["dismissed"].get<bool>();
    if (e.contains("snoozed_until")) s.SnoozedUntil = timeOf(e["snoozed_until"]);
    out[it.key()] = s;
  }
  return out;
}

// Optional members are omitted when empty or false, so a reader must take a missing one as that;
// key, kind, severity, title, lang_key and the two times are written in each case.
Json alertJson(const Alert& a) {
  Json j = Json::object();
  j["key"] = a.Key;
  if (!a.Project.empty()) j["project"] = a.Project;
  if (!a.ProjectName.empty()) j["project_name"] = a.ProjectName;
  j["kind"] = a.Kind;
  j["severity"] = a.Severity;
  j["title"] = a.Title;
  if (!a.Detail.empty()) j["detail"] = a.Detail;
  if (!a.Fix.empty()) j["fix"] = a.Fix;
  j["lang_key"] = a.LangKey;
  if (!a.Params.empty()) {
    Json p = Json::object();
    for (const auto& [k, v] : a.Params)
      p[k] = v;
    j["params"] = std::move(p);
  }
  if (!a.Projects.empty()) j["projects"] = a.Projects;
  if (!a.Route.empty()) j["route"] = a.Route;
  j["first_seen"] = timeText(a.FirstSeen);
  j["last_seen"] = timeText(a.LastSeen);
  if (a.Dismissed) j["dismissed"] = true;
  if (a.SnoozedUntil) j["snoozed_until"] = timeText(*a.SnoozedUntil);
  return j;
}

// ---- Sources -----------------------------------------------------------------

AlertSources alertSources() {
  AlertsRun& st = run();
  std::lock_guard lk(st.srcMu);
  // The defaults are built on first use with srcMu held, so alertSourceDefaults must not call
  // alertSources itself. The copy returned lets callers run the sources after the lock is
  // released.
  if (!st.src) st.src = alertSourceDefaults();
  return *st.src;
}

void setAlertSources(AlertSources s) {
  AlertsRun& st = run();
  std::lock_guard lk(st.srcMu);
  st.src = std::move(s);
}

// Reads the usage figures on the first call of a pass; later calls return at once, so projects
// sharing one alertEnv see the same numbers. An unset source leaves its map empty.
void alertEnv::usageLoad() {
  if (usageLoaded) return;
  usageLoaded = true;
  if (src.usageToday) usageToday = src.usageToday(now);
  if (src.planHits) planHits = src.planHits(now);
}

// ---- Snapshot ------------------------------------------------------------------

std::pair<std::vector<Alert>, std::map<std::string, std::vector<ProviderHealth>>> alertsCompute(
    const std::vector<AlertProject>& projects, SysTime now) {
  // One environment serves all projects and the global sources, which is what makes usageLoad a
  // single read per pass.
  alertEnv env;
  env.now = now;
  env.src = alertSources();
  std::vector<Alert> all;
  std::map<std::string, std::vector<ProviderHealth>> health;
  for (const AlertProject& p : projects) {
    auto [alerts, lines] = alertsForProject(env, p);
    for (Alert& a : alerts) {
      // Set here for the sort, since alertsLess compares project names. Alerts from the global and
      // disk sources keep the name they came with.
      a.ProjectName = p.Name;
      all.push_back(std::move(a));
    }
    if (!lines.empty()) health[p.ID] = std::move(lines);
  }
  for (Alert& a : alertsGlobal(env))
    all.push_back(std::move(a));
  if (env.src.diskVolumes)
    for (Alert& a : env.src.diskVolumes(projects))
      all.push_back(std::move(a));
  // The first alert of a key wins, so the order of gathering matters: if a project and diskVolumes
  // both yield the same key, the project's alert stays and the other is dropped.
  std::set<std::string> seen;
  std::vector<Alert> out;
  out.reserve(all.size());
  for (Alert& a : all)
    if (seen.insert(a.Key).second) out.push_back(std::move(a));
  return {std::move(out), std::move(health)};
}

std::vector<AlertProject> alertProjectsLive(projects::ProjectHandles* h) {
  std::vector<AlertProject> out;
  for (const AppProject& p : enabledProjects()) {
    if (p.Path.empty() || projectRegistering(p.ID)) continue;
    AlertProject a;
    a.ID = p.ID;
    a.Name = p.Name.empty() ? p.ID : p.Name;
    a.Root = p.Path;
    if (h != nullptr) {
      a.DB = h->sdb(p.ID);
      Result<projects::StorePtr> s = h->store(p.ID);
      // A project that is not found is not reported as an index error; other failures to open the
      // store are passed on as text.
      if (!s.isOk() && !projects::isProjectNotFound(s.status())) a.IndexErr = s.message();
    }
    out.push_back(std::move(a));
  }
  return out;
}

alertsResultPtr alertsSnapshot(bool fresh, SysTime now) {
  AlertsRun& st = run();
  {
    std::lock_guard lk(st.mu);
    // The limit is exclusive: a snapshot 29 seconds old is served, one of exactly 30 seconds is
    // computed again.
    if (!fresh && st.cache && st.cacheAt != SysTime{} && now - st.cacheAt < kAlertsCacheFor)
      return st.cache;
  }
  AlertSources src = alertSources();
  std::vector<AlertProject> projects =
      src.projectList ? src.projectList() : std::vector<AlertProject>{};
  auto [alerts, health] = alertsCompute(projects, now);
  auto res = std::make_shared<alertsResult>();
  res->At = now;
  for (const AlertProject& p : projects)
    res->Names[p.ID] = p.Name;
  res->Health = std::move(health);
  // The lock is taken again only for the merge and the publishing. The result is filled before it
  // goes into the cache, because readers share it from then on without a lock.
  std::lock_guard lk(st.mu);
  applyStateLocked(st, src, alerts, now);
  alertsSortStable(alerts, alertsLess);
  res->Alerts = std::move(alerts);
  st.cache = res;
  st.cacheAt = now;
  return res;
}

bool alertsSetState(const std::string& key, const std::string& op, SysTime now) {
  AlertsRun& st = run();
  AlertSources src = alertSources();
  std::lock_guard lk(st.mu);
  loadLocked(st, src);
  auto it = st.states.find(key);
  // A key no pass has seen yet is accepted and gets a fresh entry, so an action does not depend on
  // an earlier snapshot.
  if (it == st.states.end())
    it = st.states.emplace(key, alertState{now, now, false, std::nullopt}).first;
  alertState& s = it->second;
  if (op == "snooze" || op.empty()) {
    // Counted from now, not from an earlier end: snoozing again on day 3 moves the end to day 10.
    s.SnoozedUntil = now + std::chrono::hours(24 * 7);
  } else if (op == "dismiss") {
    s.Dismissed = true;
  } else if (op == "restore") {
    s.Dismissed = false;
    // Restore undoes both decisions, as a dismissed key may also carry a snooze.
    s.SnoozedUntil.reset();
  } else {
    return false;
  }
  saveLocked(st, src);
  st.cacheAt = SysTime{};
  return true;
}

int64_t alertsCount(const std::vector<Alert>& alerts, SysTime now) {
  int64_t n = 0;
  for (const Alert& a : alerts)
    if (!hiddenAt(a, now) && (a.Severity != "info" || a.Kind == "reminder")) ++n;
  return n;
}

void alertsInvalidate() {
  AlertsRun& st = run();
  std::lock_guard lk(st.mu);
  st.cacheAt = SysTime{};
}

std::map<std::string, alertState> alertsStateCopy() {
  AlertsRun& st = run();
  AlertSources src = alertSources();
  std::lock_guard lk(st.mu);
  loadLocked(st, src);
  return st.states;
}

void alertsResetForTest() {
  AlertsRun& st = run();
  std::lock_guard lk(st.mu);
  st.states.clear();
  st.loaded = false;
  st.cache.reset();
  st.cacheAt = SysTime{};
}

// ---- Order ---------------------------------------------------------------------

int alertSevRank(std::string_view severity) {
  // An unknown severity ranks with "info", at the end of the list.
  if (severity == "error") return 0;
  if (severity == "warn") return 1;
  return 2;
}

bool alertsLess(const Alert& a, const Alert& b) {
  int ra = alertSevRank(a.Severity), rb = alertSevRank(b.Severity);
  if (ra != rb) return ra < rb;
  // Titles decide only for identical names. "Alpha" and "alpha" fall through to the lower-case
  // comparison, where neither is less, so the stable sort leaves them in pass order.
  if (a.ProjectName == b.ProjectName) return a.Title < b.Title;
  return toLower(a.ProjectName) < toLower(b.ProjectName);
}

void alertsSortStable(std::vector<Alert>& v,
                      const std::function<bool(const Alert&, const Alert&)>& less) {
  stableMergeSort(v, less);
}

// ---- REST ----------------------------------------------------------------------

void routeAlerts(web::Response& w, web::Request& r, std::string_view rest,
                 const std::string& project) {
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  if (!project.empty()) {
    bool known = false;
    for (const AppProject& p : projectsSnapshot())
      if (p.ID == project) known = true;
    if (!known) {
      writeErr(w, 404, "project not found");
      return;
    }
  }
  AlertSources src = alertSources();
  // A single time serves the snapshot, the hidden test and the count, so they agree within one
  // answer.
  SysTime now = src.clock ? src.clock() : nowTime();
  if (rest.empty() && r.method == "GET") {
    std::vector<std::string> fv = r.queryValues("fresh");
    bool fresh = !fv.empty() && fv.front() == "1";
    alertsResultPtr snap = alertsSnapshot(fresh, now);
    std::vector<Alert> visible;
    Json alerts = Json::array(), hidden = Json::array();
    for (const Alert& a : snap->Alerts) {
      // An alert can belong to several projects, so the Projects list is searched as well as the
      // single owner.
      if (!project.empty() && a.Project != project &&
          std::find(a.Projects.begin(), a.Projects.end(), project) == a.Projects.end())
        continue;
      if (hiddenAt(a, now)) {
        hidden.push_back(alertJson(a));
      } else {
        alerts.push_back(alertJson(a));
        visible.push_back(a);
      }
    }
    Json health = Json::object();
    for (const auto& [id, lines] : snap->Health) {
      if (!project.empty() && id != project) continue;
      Json arr = Json::array();
      for (const ProviderHealth& h : lines)
        arr.push_back(providerHealthJson(h));
      health[id] = std::move(arr);
    }
    Json names = Json::object();
    for (const auto& [id, name] : snap->Names)
      names[id] = name;
    Json out = Json::object();
    out["ok"] = true;
    out["at"] = timeText(snap->At);
    out["count"] = alertsCount(visible, now);
    out["alerts"] = std::move(alerts);
    out["hidden"] = std::move(hidden);
    out["health"] = std::move(health);
    out["projects"] = std::move(names);
    writeJSON(w, out);
    return;
  }
  if (rest == "dismiss" && r.method == "POST") {
    std::string key, op;
    web::BodyRead b = r.readBody(kAlertsBodyMax);
    if (b.ok()) {
      Result<Json> v = parseJSON(b.bytes);
      if (v.isOk() && v->is_object()) {
        if (v->contains("key") && (*v)["key"].is_string()) key = (*v)["key"].get<std::string>();
        if (v->contains("op") && (*v)["op"].is_string()) op = (*v)["op"].get<std::string>();
      }
    }
    // An unreadable body, invalid JSON or a key that is not a string all leave the key empty and
    // end in the same 400 answer.
    key = std::string(trimSpace(key));
    if (key.empty()) {
      writeErr(w, 400, "key is required");
      return;
    }
    // The separator is part of the test: for project "p1" the key "p10|x" is refused, though it
    // starts with "p1".
    if (!project.empty() && !hasPrefix(key, project + "|")) {
      writeErr(w, 400, "the key is not an alert of this project");
      return;
    }
    Json ok = Json::object();
    ok["ok"] = true;
    ok["key"] = key;
    if (src.agendaAlertOp) {
      // The agenda is asked first; when it reports the key as handled, its answer is final and
      // alertsSetState is not called.
      auto [handled, err] = src.agendaAlertOp(key, op, now);
      if (handled) {
        if (!err.empty()) {
          writeErr(w, 400, err);
        } else {
          writeJSON(w, ok);
        }
        return;
      }
    }
    if (!alertsSetState(key, std::string(trimSpace(op)), now)) {
      writeErr(w, 400, "op: snooze | dismiss | restore");
      return;
    }
    writeJSON(w, ok);
    return;
  }
  writeErr(w, 405, kUsageText);
}

// ---- Install -------------------------------------------------------------------

Status installAlerts(AlertSources sources) {
  // Comes first so that the callbacks registered below find these sources rather than the
  // defaults.
  setAlertSources(std::move(sources));
  // The session tree reads the snapshot without forcing a fresh one.
  sessiontree::setAlertsSnapshotSource(
      [](bool force, SysTime now) { return alertsSnapshot(force, now)->Alerts; });
  // A fresh start of a project's data drops the cache.
  projects::FreshServices fs = projects::freshServices();
  // The earlier callback is captured and called after the cache drop; replacing it without this
  // would lose what was registered before.
  auto before = fs.forget;
  fs.forget = [before](const std::set<std::string>& sessions, const std::set<std::string>& ids) {
    alertsInvalidate();
    if (before) before(sessions, ids);
  };
  projects::setFreshServices(std::move(fs));
  return web::setRouteHandler("routeAlerts",
                              [](web::Response& w, web::Request& r, const web::RouteArgs& a) {
                                routeAlerts(w, r, a.rest, a.project);
                              });
}

}  // namespace zv::connect
