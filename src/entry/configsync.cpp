/*
 * Moves the machine's configuration to and from the account service and brings the running process
 * in line with it. A refresh holds one lock while it installs the fetched document, updates the
 * team state and starts a background task per enabled project; a failed fetch or team query is
 * logged and the later steps still run. A fetched document is parsed in full before the shared
 * settings and the project list are replaced, and only then are the databases of dropped projects
 * closed. Sending works on a filtered copy and does not take the refresh lock.
 */
#include "entry/configsync.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/text.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "team/envelopeinfo.h"

namespace zv::entry {
namespace {

constexpr std::string_view kConfigPrefix = "[config] ";

bool isTeamProject(const AppProject& p) {
  return !p.Path.empty() && projects::teamProjectForRoot(p.Path).has_value();
}

// The roots a bootstrap task works on now.
struct Bootstrapping {
  std::mutex mu;
  std::set<std::string> keys;
};
Bootstrapping& bootstrapping() {
  // Process-wide: it orders the index runs over a folder on disk, whichever
  // run started them, and is read by tasks that may outlive the caller.
  static auto* b = new Bootstrapping();
  return *b;
}

// Takes the root key for this task; false when another task holds it.
bool claimRoot(const std::string& key) {
  Bootstrapping& b = bootstrapping();
  std::lock_guard lk(b.mu);
  // The second member is false when the key was already there, so looking and taking are one step
  // under the lock.
  return b.keys.insert(key).second;
}
void releaseRoot(const std::string& key) {
  Bootstrapping& b = bootstrapping();
  std::lock_guard lk(b.mu);
  b.keys.erase(key);
}

// A root counts as watched when its text or its root key is equal. Without a watchedRoots service
// nothing counts as watched, and the bootstrap goes on.
bool watched(const std::string& path) {
  const projects::IndexServices& svc = projects::indexServices();
  if (!svc.watchedRoots) return false;
  const std::string key = projects::projectRootKey(path);
  for (const std::string& r : svc.watchedRoots())
    if (r == path || projects::projectRootKey(r) == key) return true;
  return false;
}

void bootstrapOne(const std::string& path) {
  Result<projects::StorePtr> store = projects::registryGet(path);
  if (!store) {
    logLine("refresh: cannot open store for " + path + ": " + store.message());
    return;
  }
  if (watched(path)) return;
  const std::string key = projects::projectRootKey(path);
  if (!claimRoot(key)) return;
  // Gives the key back on every way out, also on an exception; a key left in the set would keep
  // the root from being bootstrapped again in this process.
  struct Release {
    std::string key;
    ~Release() { releaseRoot(key); }
  } release{key};
  logLine("auto-index (project new to this process): " + path);
  const projects::IndexServices& svc = projects::indexServices();
  if (svc.enrichAndSave)
    ignoreError(svc.enrichAndSave(path, *store),
                "the indexer reports its own failure in the index log and the run state");
  // Runs even when the indexing failed, and while the key is still held, so that a task coming
  // later can find the root watched.
  if (svc.startWatchIfNeeded) svc.startWatchIfNeeded(path, *store);
}

// The received entries the project list would accept on load.
std::vector<AppProject> acceptable(const std::vector<AppProject>& received) {
  std::vector<AppProject> out;
  for (const AppProject& p : received) {
    // Each entry is checked against those accepted before it, so the order of the received list
    // matters and a rejected entry does not count against later ones.
    std::string why = ProjectList::loadedEntryProblem(p, out);
    if (why.empty()) {
      out.push_back(p);
    } else {
      logLineWithPrefix(kConfigPrefix, "project " + p.Path + " left out: " + why);
    }
  }
  return out;
}

}  // namespace

// Example: with a received, and a, b and the team project t live, the result is a, t; b is left
// out because it is no team project. Folders are compared, not ids, so a team project the service
// already lists is not added again.
std::vector<AppProject> carryOverSharedProjects(const std::vector<AppProject>& received) {
  std::vector<AppProject> out = received;
  for (const AppProject& live : projectsSnapshot()) {
    if (!isTeamProject(live)) continue;
    bool listed = false;
    for (const AppProject& p : out)
      if (samePhysicalPath(p.Path, live.Path)) listed = true;
    if (!listed) out.push_back(live);
  }
  return out;
}

// A project that only got a new name or id, or another spelling of the same physical path, counts
// as kept and its databases stay open.
void releaseDroppedProjects(const std::vector<AppProject>& before,
                            const std::vector<AppProject>& after) {
  for (const AppProject& old : before) {
    if (old.Path.empty()) continue;
    bool kept = false;
    for (const AppProject& p : after)
      if (samePhysicalPath(p.Path, old.Path)) kept = true;
    if (kept) continue;
    logLineWithPrefix(kConfigPrefix,
                      "project " + old.Path + " removed from the list: closing its databases");
    projects::closeProjectStoresOpt(old.Path, false);
    projects::releaseAbandonedRootLater(old.Path);
  }
}

Status loadConfigFromServerAt(const ServiceTarget& target) {
  Result<std::string> answer = licenseRequestAt(target, "GET", "/config", std::nullopt);
  if (!answer) return answer.status().wrap("config fetch");
  Result<Json> doc = parseJSON(*answer);
  if (!doc) return doc.status().wrap("config decode");
  if (doc->is_null()) return Status::ok();
  if (!doc->is_object()) return Status::error("config decode: not a JSON object");
  std::string text;
  if (auto it = doc->find("config"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return Status::error("config decode: member config: not a text");
    text = it->get<std::string>();
  }
  std::string_view trimmed = trimSpace(text);
  // An empty text would fail the JSON parse below, so it has to be caught here; it ends as a
  // success that leaves the live list alone.
  if (trimmed.empty() || trimmed == "{}") return Status::ok();
  Result<Json> parsed = parseJSON(text);
  if (!parsed) return parsed.status().wrap("config parse");
  Result<GlobalConfig> received = globalConfigFromJson(*parsed);
  if (!received) return received.status().wrap("config parse");

  GlobalConfig cfg = std::move(*received);
  std::vector<AppProject> next = carryOverSharedProjects(acceptable(cfg.Projects));
  // Port and UILang are read from the live settings inside the update and put into the received
  // object, which then replaces the live one as a whole.
  globalConfigUpdate([&](GlobalConfig& live) {
    cfg.UILang = live.UILang;
    cfg.Port = live.Port;
    cfg.Projects = next;
    live = cfg;
  });
  // Must be taken before the list is replaced; afterwards both lists would be the same and nothing
  // would be closed.
  std::vector<AppProject> before = projectsSnapshot();
  projectsUpdate([&](const std::vector<AppProject>&) { return next; });
  releaseDroppedProjects(before, next);
  logLineWithPrefix(kConfigPrefix,
                    "loaded from server (" + std::to_string(projectsLen()) + " projects)");
  return Status::ok();
}

Status loadConfigFromServer() {
  return loadConfigFromServerAt(buildServiceTarget());
}

void bootstrapNewProjects() {
  for (const AppProject& p : enabledProjects()) {
    // The task may outlive this loop, so it captures its own copy of the path.
    std::string path = p.Path;
    goSafe("bootstrap " + path, [path] { bootstrapOne(path); });
  }
}

Status refreshTeamsThroughPlatform() {
  return team::refreshTeamList();
}

bool refreshCloudConfigAndProjectsAt(const ServiceTarget& target, std::string_view reason) {
  // Process-wide: one refresh of the machine's cloud config at a time.
  static std::mutex* mu = new std::mutex();
  std::lock_guard lk(*mu);
  if (Status st = loadConfigFromServerAt(target); !st.isOk())
    logLineWithPrefix(kConfigPrefix, std::string(reason) + ": refresh warning: " + st.message());
  loadLocalConfig();
  if (Status st = refreshTeamsThroughPlatform(); !st.isOk())
    logLineWithPrefix("[team] ", std::string(reason) + ": refresh warning: " + st.message());
  // Comes before the bootstrap, so that folders registered here can be among the projects it goes
  // through.
  ensureSharedProjectsRegistered();
  bootstrapNewProjects();
  return projectsLen() > 0;
}

bool refreshCloudConfigAndProjects(std::string_view reason) {
  return refreshCloudConfigAndProjectsAt(buildServiceTarget(), reason);
}

GlobalConfig configToSend(GlobalConfig c) {
  c.Port.clear();
  c.UILang.clear();
  c.PlannerAutoPropose.reset();
  std::erase_if(c.Projects, isTeamProject);
  return c;
}

Status flushConfigToServerAt(const ServiceTarget& target) {
  std::vector<AppProject> live = projectsSnapshot();
  GlobalConfig cfg;
  // The live settings keep the team projects; configToSend later removes them from the copy only.
  globalConfigUpdate([&](GlobalConfig& c) {
    c.Projects = live;
    cfg = c;
  });
  std::string text;
  try {
    text = encodeJSON(globalConfigToJson(configToSend(std::move(cfg))));
  } catch (const std::exception& e) {
    return Status::error(std::string("config marshal: ") + e.what());
  }
  Json body = Json::object();
  body["config"] = text;
  Result<std::string> answer = licenseRequestAt(target, "POST", "/config", encodeJSON(body));
  if (!answer) return answer.status().wrap("config flush");
  Result<Json> reply = parseJSON(*answer);
  bool ok = false;
  // Only a boolean true counts: an unreadable reply, a missing member, 1 or the text "true" all
  // leave ok false.
  if (reply && reply->is_object()) {
    auto it = reply->find("ok");
    ok = it != reply->end() && it->is_boolean() && it->get<bool>();
  }
  if (!ok) return Status::error("config flush: server returned not-ok");
  return Status::ok();
}

Status flushConfigToServer() {
  return flushConfigToServerAt(buildServiceTarget());
}

void flushConfigAsync() {
  goSafe("config-flush", [] {
    if (Status st = flushConfigToServer(); !st.isOk())
      logLineWithPrefix(kConfigPrefix, "flush error: " + st.message());
  });
}

}  // namespace zv::entry
