#include "connect/history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/hookstatus.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/assets.h"
#include "projects/movedroots.h"
#include "projects/registry.h"

namespace zv::connect {

namespace {

std::mutex& historyLock() {
  // Process-wide: it orders the reads and writes of the history file on disk.
  static std::mutex mu;
  return mu;
}

constexpr size_t kHistoryFileMax = size_t{16} << 20;

std::string eventText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> jsonList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string joinedBy(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::vector<connectAction> loadUnlocked(const connectEnv& env) {
  std::vector<connectAction> out;
  if (env.home.empty()) return out;
  auto text = readFileCapped(connectHistoryPath(env), kHistoryFileMax);
  if (!text.isOk()) return out;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_object()) out.push_back(connectActionFromJson(v));
  return out;
}

}  // namespace

Json connectActionJson(const connectAction& a) {
  Json j = Json::object();
  j["at"] = formatRFC3339Nano(a.At);
  j["provider"] = a.Provider;
  j["label"] = a.Label;
  j["action"] = a.Action;
  if (!a.Scope.empty()) j["scope"] = a.Scope;
  if (!a.Root.empty()) j["root"] = a.Root;
  if (!a.Version.empty()) j["version"] = a.Version;
  if (a.Auto) j["auto"] = true;
  if (!a.Pieces.empty()) j["pieces"] = a.Pieces;
  if (!a.Files.empty()) j["files"] = a.Files;
  if (!a.Backups.empty()) j["backups"] = a.Backups;
  if (!a.Projects.empty()) j["projects"] = a.Projects;
  if (!a.Error.empty()) j["error"] = a.Error;
  if (!a.Fix.empty()) j["fix"] = a.Fix;
  return j;
}

connectAction connectActionFromJson(const Json& j) {
  connectAction a;
  if (auto t = parseRFC3339(eventText(j, "at")); t.isOk()) a.At = *t;
  a.Provider = eventText(j, "provider");
  a.Label = eventText(j, "label");
  a.Action = eventText(j, "action");
  a.Scope = eventText(j, "scope");
  a.Root = eventText(j, "root");
  a.Version = eventText(j, "version");
  if (auto it = j.find("auto"); it != j.end() && it->is_boolean()) a.Auto = it->get<bool>();
  a.Pieces = eventText(j, "pieces");
  a.Files = jsonList(j, "files");
  a.Backups = jsonList(j, "backups");
  a.Projects = jsonList(j, "projects");
  a.Error = eventText(j, "error");
  a.Fix = eventText(j, "fix");
  return a;
}

std::string connectHistoryPath(const connectEnv& env) {
  return connectJoin(env.home, ".zorvane/connect-history.json");
}

connectResult connectOneRec(const std::string& provider, const std::string& scope,
                            const std::string& root, bool dryRun, bool remove, bool automatic,
                            const connectEnv& env, const std::string& hereRoot) {
  bool existed = false;
  if (!dryRun) {
    connectManifest m = connectLoadManifest(env);
    std::string sc = scope.empty() ? "user" : scope;
    existed = m.Entries.count(connectEntryKey(provider, sc, sc == "project" ? root : "")) > 0;
  }
  connectResult res = connectOne(provider, scope, root, dryRun, remove, env);
  if (!dryRun) connectRecord(existed, automatic, hereRoot, env, res);
  return res;
}

void connectRecord(bool existed, bool automatic, const std::string& hereRoot, const connectEnv& env,
                   const connectResult& res) {
  std::string word;
  if (!res.Error.empty())
    word = "failed";
  else if (!res.Changed)
    return;
  else if (res.Remove)
    word = "disconnected";
  else
    word = existed ? "updated" : "connected";
  connectAction a;
  a.At = env.now ? env.now() : nowTime();
  a.Provider = res.Provider;
  a.Label = res.Label;
  a.Action = word;
  a.Scope = res.Scope;
  a.Root = res.Root;
  a.Version = connectVersionOf(env);
  a.Auto = automatic;
  a.Pieces = connectPiecesWord(res.Provider);
  a.Backups = res.Backups;
  for (const auto& s : res.Steps)
    if (s.Action != "unchanged" && s.Action != "skip") connectAppendUnique(a.Files, s.File);
  if (word == "failed") {
    a.Error = res.Error;
    a.Fix = connectFixFor(res.Provider, res.Error);
  }
  auto targets = connectEventTargets(res.Provider, res.Scope, res.Root, hereRoot, env);
  for (const auto& t : targets)
    a.Projects.push_back(t.name);
  if (env.logf) env.logf(connectLogLine(a));
  ignoreError(connectHistoryAdd(env, a), "a history that cannot be written loses the record");
  if (env.emit)
    for (const auto& t : targets)
      env.emit(t.root, connectEvent(t.global, a));
}

std::vector<connectAction> connectHistoryLoad(const connectEnv& env) {
  return loadUnlocked(env);
}

std::vector<connectAction> connectHistoryGet(const connectEnv& env) {
  std::lock_guard lk(historyLock());
  auto list = loadUnlocked(env);
  std::reverse(list.begin(), list.end());
  return list;
}

Status connectHistoryAdd(const connectEnv& env, const connectAction& a) {
  if (env.home.empty()) return Status::ok();
  std::lock_guard lk(historyLock());
  auto list = loadUnlocked(env);
  list.push_back(a);
  if (list.size() > kConnectHistoryMax)
    list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - kConnectHistoryMax));
  Json arr = Json::array();
  for (const auto& x : list)
    arr.push_back(connectActionJson(x));
  return connectWriteFile(connectHistoryPath(env), encodeJSONIndent(arr, 2) + "\n", 0600);
}

std::vector<connectAction> connectHistoryFor(const std::string& root, const connectEnv& env) {
  auto list = connectHistoryGet(env);
  if (root.empty()) return list;
  const std::string key = projects::agentRootKey(root);
  std::vector<connectAction> out;
  for (auto& a : list)
    if (a.Root.empty() || projects::agentRootKey(a.Root) == key) out.push_back(std::move(a));
  return out;
}

std::string connectVersionOf(const connectEnv& env) {
  std::string v(trimSpace(env.version));
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return v.empty() ? connectAssetsHash() : v;
}

std::string connectPiecesWord(const std::string& provider) {
  if (provider == "cursor") return "MCP";
  if (provider == "claude-code") return "hooks, MCP, skills";
  return "hooks, MCP";
}

std::string connectFixFor(const std::string& provider, const std::string& error) {
  const std::string cmd = "zorvane connect " + provider;
  const std::string e = toLower(error);
  if (contains(e, "permission") || contains(e, "denied") || contains(e, "read-only"))
    return "Close the AI tool, make the file named in the reason writable, then run `" + cmd + "`.";
  if (contains(e, "backup"))
    return "Free some space under ~/.zorvane/backups (or fix its permissions), then run `" + cmd +
           "`.";
  if (contains(e, "json") || contains(e, "parse") || contains(e, "toml"))
    return "Fix the syntax of the file named in the reason (Zorvane never overwrites a file it "
           "cannot read), then run `" +
           cmd + "`.";
  if (contains(e, "no home")) return "Start Zorvane as your own user, then run `" + cmd + "`.";
  return "Run `" + cmd +
         " --dry-run` to see the step that fails, fix the file named in the reason, then run `" +
         cmd + "`.";
}

std::string connectLogLine(const connectAction& a) {
  const std::string mode = a.Auto ? "automatic" : "by hand";
  const std::string n = std::to_string(a.Files.size());
  const std::string backups = joinedBy(a.Backups, ", ");
  if (a.Action == "connected")
    return "connect: " + a.Label + " connected (" + a.Pieces + ") v" + a.Version + " [" + mode +
           "]; " + n + " file(s) written; backups: " + backups;
  if (a.Action == "updated")
    return "connect: " + a.Label + " updated to v" + a.Version + " [" + mode + "]; " + n +
           " file(s) written; backups: " + backups;
  if (a.Action == "disconnected")
    return "connect: " + a.Label + " disconnected [" + mode + "]; " + n +
           " file(s) changed; backups: " + backups;
  return "connect: connection of " + a.Label + " failed: " + a.Error + ". Fix: " + a.Fix;
}

bool connectUsedHere(const std::string& provider, const std::string& root, const connectEnv& env) {
  connectOverride ov = connectReadOverride(root);
  auto has = [&](const std::vector<std::string>& l) {
    return std::find(l.begin(), l.end(), provider) != l.end();
  };
  if (has(ov.Remove)) return false;
  if (has(ov.Add)) return true;
  if (!connectDetectMarkers(root, provider).empty()) return true;
  if (env.seen) {
    auto seen = env.seen(root);
    if (seen && seen->count(provider)) return true;
  }
  return false;
}

std::vector<connectEventTarget> connectEventTargets(const std::string& provider,
                                                    const std::string& scope,
                                                    const std::string& root,
                                                    const std::string& hereRoot,
                                                    const connectEnv& env) {
  std::vector<connectEventTarget> out;
  if (!env.emit || !env.projects) return out;
  auto projects = env.projects();
  if (projects.empty()) return out;
  const std::string rootKey = projects::agentRootKey(root);
  std::set<std::string> taken;
  for (const auto& p : projects) {
    if (p.Path.empty()) continue;
    std::string k = projects::agentRootKey(p.Path);
    if (!taken.insert(k).second) continue;
    bool hit = scope == "project" ? (k == rootKey) : connectUsedHere(provider, p.Path, env);
    if (hit) out.push_back({p.Path, p.Name, false});
  }
  if (!out.empty() || scope == "project") return out;
  const AppProject* pick = &projects.front();
  if (!hereRoot.empty()) {
    const std::string hk = projects::agentRootKey(hereRoot);
    for (const auto& p : projects)
      if (!p.Path.empty() && projects::agentRootKey(p.Path) == hk) {
        pick = &p;
        break;
      }
  }
  out.push_back({pick->Path, pick->Name, true});
  return out;
}

projects::Event connectEvent(bool global, const connectAction& a) {
  projects::Event ev;
  ev.Agent = "zorvane";
  ev.Kind = "connect";
  ev.Action = a.Action;
  ev.ObjectID = a.Provider;
  ev.TS = a.At;
  if (a.Action == "connected")
    ev.Summary = "Provider " + a.Label + " connected (" + a.Pieces + ") \xC2\xB7 v" + a.Version;
  else if (a.Action == "updated")
    ev.Summary = "Provider " + a.Label + " updated to v" + a.Version;
  else if (a.Action == "disconnected")
    ev.Summary = "Provider " + a.Label + " disconnected";
  else
    ev.Summary = "Connection of " + a.Label + " failed: " + a.Error;
  std::map<std::string, std::string> d;
  if (!a.Backups.empty()) d["backups"] = joinedBy(a.Backups, "\n");
  d["by"] = a.Auto ? "automatic" : "manual";
  if (!a.Files.empty()) d["files"] = joinedBy(a.Files, "\n");
  if (!a.Error.empty()) {
    d["fix"] = a.Fix;
    d["reason"] = a.Error;
  }
  d["pieces"] = a.Pieces;
  d["provider"] = a.Label;
  d["scope"] = a.Scope;
  d["version"] = a.Version;
  if (global) d["where"] = "this computer";
  Json o = Json::object();
  for (const auto& [k, v] : d)
    o[k] = v;
  ev.DiffJSON = encodeJSON(o);
  return ev;
}

void connectEmitDaemon(const std::string& root, const projects::Event& ev) {
  if (root.empty() || !connectIsDir(root)) return;
  projects::SessionsDBPtr sdb = projects::sdbOpenFor(root);
  if (!sdb) {
    auto r = projects::sdbRegistryGet(root);
    if (!r.isOk() || !*r) return;
  }
  projects::emitEventLocal(root, ev);
}

}  // namespace zv::connect
