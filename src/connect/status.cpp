/*
 * Works out for each tool whether its installation is recorded, complete and current, and drives
 * the connect engine over the tools that fit. connectStatus is the centre: it loads the manifest
 * once, tests the pieces of each scope and condenses them into one status word. connectPick
 * filters on that word and connectRun hands the picked ids to the engine, while
 * connectSelfUpdateEnv starts from the manifest entries and does not consult the status. The hooks
 * summary keeps a timed copy of the status without a project root, under a mutex, and lays the
 * last hook times over a copy of it.
 */
#include "connect/status.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "connect/assets.h"
#include "connect/history.h"
#include "projects/services.h"

namespace zv::connect {

namespace {

// Current scripts say nothing about one particular tool, so {mcp: false, scripts: true} gives
// false here.
bool anyTrueBesidesScripts(const std::map<std::string, bool>& pieces) {
  for (const auto& [k, v] : pieces)
    if (k != "scripts" && v) return true;
  return false;
}

// An empty map gives true, so a caller that needs real pieces has to test for emptiness first.
bool allTrue(const std::map<std::string, bool>& pieces) {
  for (const auto& [k, v] : pieces)
    if (!v) return false;
  return true;
}

bool has(const std::vector<std::string>& l, const std::string& v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

// The run's hooks information cache.
struct HooksInfoCache {
  std::mutex mu;
  std::map<std::string, connectHookInfo> info;  // guarded by mu
  // Steady clock: setting the wall clock neither stretches nor cuts the cache's lifetime.
  std::chrono::steady_clock::time_point built{};
  bool valid = false;
  int builds = 0;
  // While unset, each rebuild asks defaultConnectEnv() again.
  std::optional<connectEnv> env;
};

HooksInfoCache& hooksCache() {
  return projects::services().state<HooksInfoCache>();
}

}  // namespace

// Empty or unset values are left out, but seen_known is always written: without it a reader could
// not tell "never seen" from "no source of sightings". The pieces object is written even when it
// is empty.
Json connectProvStatusJson(const connectProvStatus& p) {
  Json j = Json::object();
  j["provider"] = p.Provider;
  j["label"] = p.Label;
  j["machine"] = connectMachineJson(p.Machine);
  if (!p.Markers.empty()) j["markers"] = p.Markers;
  if (p.SeenAt) j["seen_at"] = formatRFC3339Nano(*p.SeenAt);
  j["seen_known"] = p.SeenKnown;
  if (!p.Override.empty()) j["override"] = p.Override;
  j["used_here"] = p.UsedHere;
  Json pieces = Json::object();
  for (const auto& [k, v] : p.Pieces)
    pieces[k] = v;
  j["pieces"] = std::move(pieces);
  j["connected"] = p.Connected;
  if (!p.Scope.empty()) j["scope"] = p.Scope;
  if (!p.Version.empty()) j["version"] = p.Version;
  if (p.At) j["at"] = formatRFC3339Nano(*p.At);
  if (!p.Plugin.empty()) j["plugin"] = p.Plugin;
  if (p.LastHook) j["last_hook"] = formatRFC3339Nano(*p.LastHook);
  if (!p.Badge.empty()) j["badge"] = p.Badge;
  j["status"] = p.Status;
  return j;
}

Json connectStatusJson(const connectStatusAll& s) {
  Json j = Json::object();
  j["home"] = s.Home;
  j["port"] = s.Port;
  j["assets"] = s.Assets;
  j["version"] = s.Version;
  j["hooks_dir"] = s.HooksDir;
  j["bash"] = connectBashJson(s.Bash);
  if (!s.Root.empty()) j["root"] = s.Root;
  Json list = Json::array();
  for (const auto& p : s.Providers)
    list.push_back(connectProvStatusJson(p));
  j["providers"] = std::move(list);
  return j;
}

Json connectHooksInfoJson(const std::map<std::string, connectHookInfo>& info) {
  // Nothing to report is JSON null, not an empty object.
  if (info.empty()) return Json(nullptr);
  Json j = Json::object();
  for (const auto& [id, h] : info) {
    Json o = Json::object();
    o["connected"] = h.Connected;
    o["status"] = h.Status;
    if (h.LastHook) o["last_hook"] = formatRFC3339Nano(*h.LastHook);
    j[id] = std::move(o);
  }
  return j;
}

// Derives the pieces from the same target list that a connection edits, so the two cannot disagree
// about paths or wanted content. If no targets can be made the map is empty, which means "unknown"
// and must not be read as complete.
std::map<std::string, bool> connectPieces(const std::string& provider, const std::string& scope,
                                          const std::string& root, const connectEnv& env,
                                          const connectBash& bash) {
  std::map<std::string, bool> out;
  auto targets = connectTargets(provider, scope, root, env, bash);
  if (!targets.isOk()) return out;
  // Both mcp-json and mcp-toml count as "mcp". Codex, for example, gets "mcp" from its config.toml
  // and "hooks" from its hooks.json.
  for (const auto& t : *targets)
    out[t.Kind == "hooks-json" ? "hooks" : "mcp"] = present(t);
  if (connectHasHooks(provider)) out["scripts"] = connectScriptsCurrent(env);
  if (connectHasSkills(provider)) out["skills"] = connectSkillsCurrent(scope, root, env);
  return out;
}

connectStatusAll connectStatus(const std::string& root, const connectEnv& env) {
  connectStatusAll st;
  st.Home = env.home;
  st.Port = env.port;
  st.Assets = connectAssetsHash();
  st.Version = env.version;
  st.HooksDir = connectHooksDir(env);
  st.Bash = connectFindBash(env);
  st.Root = root;
  connectManifest man = connectLoadManifest(env);
  // An empty root means no project: no override, no markers, and only the user scope is looked at
  // below.
  connectOverride ov = root.empty() ? connectOverride{} : connectReadOverride(root);
  std::optional<connectSeenMap> seen;
  // Without a seen callback SeenKnown stays false for every tool, and no tool can become
  // "seen_not_connected".
  if (env.seen) seen = env.seen(root);
  const std::string clean = connectCleanRoot(root);
  for (const auto& id : connectProviders()) {
    connectProvStatus p;
    p.Provider = id;
    p.Label = connectProviderLabel(id);
    p.Machine = connectDetectMachine(id, env);
    if (!root.empty()) p.Markers = connectDetectMarkers(root, id);
    if (seen) {
      p.SeenKnown = true;
      if (auto it = seen->find(id); it != seen->end()) p.SeenAt = it->second;
    }
    // A tool listed under both remove and add counts as removed.
    if (has(ov.Remove, id))
      p.Override = "remove";
    else if (has(ov.Add, id))
      p.Override = "add";
    p.UsedHere = p.Override == "add" || !p.Markers.empty() || p.SeenAt.has_value();

    std::vector<std::pair<std::string, std::string>> scopes = {{"user", ""}};
    if (!root.empty()) scopes.emplace_back("project", clean);
    // Points into man.Entries, which must stay unchanged while it is in use. It remains null when
    // a scope was chosen for its pieces alone, without a manifest entry.
    const connectEntry* chosen = nullptr;
    bool haveChoice = false;
    // The first scope with an entry or a piece of its own is taken, and a later one replaces it
    // only if it is connected. A stale user scope with a current project scope gives "project";
    // two stale scopes give "user"; a current user scope ends the loop before the project is
    // tested.
    for (const auto& [scope, r] : scopes) {
      auto it = man.Entries.find(connectEntryKey(id, scope, r));
      const connectEntry* entry = it == man.Entries.end() ? nullptr : &it->second;
      auto pieces = connectPieces(id, scope, r, env, st.Bash);
      if (!entry && !anyTrueBesidesScripts(pieces)) continue;
      // The emptiness test is needed because allTrue accepts an empty map. The other comparisons
      // catch an entry written for a different port, asset set or bash even when the pieces look
      // right.
      bool connected = entry && !pieces.empty() && allTrue(pieces) && entry->Port == env.port &&
                       entry->Assets == st.Assets && entry->Bash == st.Bash.Path;
      if (!haveChoice || connected) {
        p.Pieces = std::move(pieces);
        p.Scope = scope;
        p.Connected = connected;
        chosen = entry;
        haveChoice = true;
      }
      if (connected) break;
    }
    if (chosen) {
      p.Version = chosen->App;
      p.At = chosen->At;
    }
    if (id == "claude-code") p.Plugin = connectClaudePlugin(env);
    // The first match wins, so the order matters: an exclusion beats a working connection, and
    // "to_update" covers both an entry that no longer fits and pieces without an entry. The
    // sighting test comes before UsedHere because a sighting also sets UsedHere, which would
    // otherwise turn the status into "to_connect".
    if (p.Override == "remove")
      p.Status = "excluded";
    else if (p.Connected)
      p.Status = "connected";
    else if (chosen || anyTrueBesidesScripts(p.Pieces))
      p.Status = "to_update";
    else if (p.SeenAt)
      p.Status = "seen_not_connected";
    else if (p.Machine.Installed || p.UsedHere)
      p.Status = "to_connect";
    else
      p.Status = "not_installed";
    st.Providers.push_back(std::move(p));
  }
  return st;
}

// Only "all" and the empty word go through the status. A tool named outright is returned whatever
// its status, so an excluded tool can still be picked by name.
Result<std::vector<std::string>> connectPick(const std::string& wordIn, const std::string& root,
                                             bool remove, const connectEnv& env) {
  std::string word(trimSpace(wordIn));
  std::vector<std::string> out;
  if (word.empty() || word == "all") {
    for (const auto& p : connectStatus(root, env).Providers) {
      if (remove) {
        if (p.Status == "connected" || p.Status == "to_update") out.push_back(p.Provider);
      } else if (p.Status != "not_installed" && p.Status != "excluded") {
        out.push_back(p.Provider);
      }
    }
    return out;
  }
  std::string id = agents::connectProviderNorm(word);
  if (id.empty())
    return Status::invalidArgument("unknown provider " + quoteQ(word) +
                                   " (claude, codex, gemini, cursor, all)");
  out.push_back(id);
  return out;
}

// Only a word that cannot be picked fails the whole run. A tool that fails carries its error in
// its own result, and the tools after it still run.
Result<std::vector<connectResult>> connectRun(const std::string& word, const std::string& scope,
                                              const std::string& root, bool dryRun, bool remove,
                                              const connectEnv& env) {
  auto pick = connectPick(word, root, remove, env);
  if (!pick.isOk()) return pick.status();
  std::vector<connectResult> out;
  for (const auto& id : *pick)
    out.push_back(connectOneRec(id, scope, root, dryRun, remove, false, env, root));
  return out;
}

std::vector<connectResult> connectSelfUpdateEnv(const std::function<void(const std::string&)>& logf,
                                                const connectEnv& env) {
  std::vector<connectResult> out;
  connectManifest man = connectLoadManifest(env);
  for (const auto& [key, e] : man.Entries) {  // a std::map: sorted keys
    // The engine is not run for a project whose folder is gone; the loop just moves on to the next
    // entry.
    if (e.Scope == "project" && !connectIsDir(e.Root)) continue;
    auto res = connectOneRec(e.Provider, e.Scope, e.Root, false, false, true, env, "");
    // Only changed or failed entries are reported, so an empty list means that no files had to
    // change.
    if (!res.Changed && res.Error.empty()) continue;
    if (logf) {
      if (res.Error.empty())
        logf("connect: " + res.Label + " updated to the app's hooks/MCP (" + connectAssetsHash() +
             ")");
      else
        logf("connect: " + res.Label + " not updated: " + res.Error);
    }
    out.push_back(std::move(res));
  }
  return out;
}

std::map<std::string, connectHookInfo> connectHooksInfo(
    const std::map<std::string, agents::HookSeen>& lastHooks) {
  HooksInfoCache& c = hooksCache();
  std::map<std::string, connectHookInfo> info;
  {
    std::lock_guard lk(c.mu);
    auto now = std::chrono::steady_clock::now();
    // The build happens under the lock, so callers that arrive together wait for one build instead
    // of each making their own. At exactly 30 s the old copy is still served.
    if (!c.valid || now - c.built > kConnectHooksInfoTTL) {
      connectEnv env = c.env ? *c.env : defaultConnectEnv();
      c.info.clear();
      for (const auto& p : connectStatus("", env).Providers)
        if (p.Status != "not_installed") c.info[p.Provider] = {p.Connected, p.Status, std::nullopt};
      c.built = now;
      c.valid = true;
      c.builds++;
    }
    // The hook times go into this copy, so the cache never holds a LastHook from an earlier call.
    info = c.info;
  }
  for (const auto& [name, seen] : lastHooks) {
    std::string id = agents::connectProviderNorm(name);
    if (id.empty()) continue;
    auto it = info.find(id);
    // A tool that has sent hooks but is absent from the status gets an entry of its own, marked
    // "plugin" and not connected.
    if (it == info.end())
      it = info.emplace(id, connectHookInfo{false, "plugin", std::nullopt}).first;
    it->second.LastHook = seen.at;
  }
  return info;
}

// The chosen environment and the build count survive a reset.
void connectHooksInfoReset() {
  HooksInfoCache& c = hooksCache();
  std::lock_guard lk(c.mu);
  c.valid = false;
  c.info.clear();
}

// Dropping validity makes the next call build in the new environment at once rather than serve up
// to 30 s of the old one.
void connectHooksInfoUseEnv(std::optional<connectEnv> env) {
  HooksInfoCache& c = hooksCache();
  std::lock_guard lk(c.mu);
  c.env = std::move(env);
  c.valid = false;
}

// The count is not set back by a reset, so compare two readings rather than expect an absolute
// number.
int connectHooksInfoBuilds() {
  HooksInfoCache& c = hooksCache();
  std::lock_guard lk(c.mu);
  return c.builds;
}

void installConnectHooksInfo() {
  // The callback captures nothing and looks the cache up on each call, so it holds no reference to
  // a particular services object.
  agents::setHooksConnectInfo([](const std::map<std::string, agents::HookSeen>& last) {
    return connectHooksInfoJson(connectHooksInfo(last));
  });
}

}  // namespace zv::connect
