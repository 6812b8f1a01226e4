/*
 * Keeps what a run learns about incoming hooks and turns it into a snapshot with a verdict, a JSON
 * form and a one-line text. The mark functions change the run's state under its mutex; the last
 * events per agent type and the last times per project also go to a status file, which is loaded
 * at first use and written at a limited rate, while the rest lives in memory only. The snapshot
 * joins this state with the agent registry's MCP-only sessions and the installed connect view, and
 * the two formatting functions work from the snapshot alone.
 */
#include "agents/hookstatus.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>

#include "agents/sessions.h"
#include "agents/testing/hookstatus.h"
#include "base/files.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/version.h"
#include "projects/movedroots.h"
#include "base/seam.h"
#include "projects/services.h"

namespace zv::agents {

const std::string kHooksFixText =
    "Zorvane is integrated directly (`zorvane connect claude`): remove the plugin zorvane@zorvane "
    "and the Directory plugin \"Zorvane\" \xE2\x80\x94 `claude plugin uninstall zorvane@zorvane`, "
    "in the Claude desktop app + > Plugins > Manage plugins > Zorvane > Remove \xE2\x80\x94 then "
    "start a new session.";

namespace {

using namespace std::chrono_literals;

// The two tables are keyed differently: tools by the agent type as it was sent, only trimmed,
// roots by agentRootKey and then the normalized provider. Type "cc" is therefore "cc" in tools and
// "claude-code" in roots. For reportAt and oldPluginAt, SysTime{} means never.
struct State {
  bool loaded = false;
  std::map<std::string, HookSeen> tools;
  std::unordered_map<std::string, SysTime> sessions;
  std::map<std::string, std::map<std::string, SysTime>> roots;
  std::map<std::string, int64_t> late;
  std::map<std::string, std::chrono::nanoseconds> lateMax;
  std::string oldVersion, version;
  SysTime reportAt{};
  SysTime oldPluginAt{};
  std::string programVersion;  // "" : the program's own
};

// The status of one run, in its services object: a new run starts with
// nothing in memory, loads the file at its first use and saves at once.
struct HooksRun {
  std::mutex mu;  // the status mutex
  State st;       // guarded by mu

  std::mutex saveMu;   // the save throttle; taken before mu, never inside it
  bool saved = false;  // guarded by saveMu
  SysTime lastSave{};  // guarded by saveMu
};

// Looked up at each call: a reference kept in a static would go on pointing at an earlier run's
// state.
HooksRun& hooksRun() {
  return projects::services().state<HooksRun>();
}

std::string statusPath() {
  return stateFile(kHooksStatusFile);
}

Json timeJson(SysTime t) {
  return Json(formatRFC3339Nano(t));
}

// Empty for anything but a readable time string, null included, so that a loader can skip one bad
// entry and keep the others.
std::optional<SysTime> timeOf(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = parseStoreTime(v.get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

// The status file is written without the session id; the snapshot's JSON carries it.
Json seenJson(const HookSeen& s, bool withSession) {
  Json o = Json::object();
  o["at"] = timeJson(s.at);
  o["event"] = s.event;
  if (withSession && !s.session.empty()) o["session"] = s.session;
  o["count"] = s.count;
  return o;
}

std::string typeOrDefault(std::string_view agentType) {
  std::string_view t = trimSpace(agentType);
  return t.empty() ? std::string("claude-code") : std::string(t);
}

// The caller holds mu. The mutex is not recursive, so locking here would deadlock.
std::string programVersionLocked() {
  HooksRun& hr = hooksRun();
  return hr.st.programVersion.empty() ? appVersion() : hr.st.programVersion;
}

}  // namespace

// Ignores case and outer blanks: " Codex-CLI " gives "codex". An unknown type gives the empty
// string, which hooksStatusMarkRoot takes as "do not record".
std::string connectProviderNorm(std::string_view agentType) {
  std::string t = toLower(trimSpace(agentType));
  if (t == "cc" || t == "claude" || t == "claudecode" || t == "claude-code") return "claude-code";
  if (t == "codex" || t == "codex-cli" || t == "openai") return "codex";
  if (t == "gemini" || t == "gemini-cli" || t == "google") return "gemini";
  if (t == "cursor" || t == "cursor-agent") return "cursor";
  return {};
}

void hooksPersistLoad() {
  HooksRun& hr = hooksRun();
  {
    std::lock_guard lk(hr.mu);
    if (hr.st.loaded) return;
    // Set before the read, so a file that is absent or does not decode is tried once per run. It
    // also lets the read go on without mu, and hooks are not held up by the disk.
    hr.st.loaded = true;
  }
  Result<std::string> text = readFileCapped(statusPath(), size_t{16} << 20);
  if (!text) return;
  Result<Json> v = parseJSON(*text);
  if (!v || !v->is_object()) return;
  // Other threads may have marked tools or roots while the file was being read, so the entries are
  // merged into the tables and do not replace them.
  std::lock_guard lk(hr.mu);
  if (const Json* p = findKey(*v, "providers"); p && p->is_object()) {
    for (const auto& [name, m] : p->items()) {
      if (!m.is_object()) continue;
      // value throws on anything but an object, hence the check above. An absent "at" becomes
      // null, which timeOf refuses, and the entry is skipped.
      std::optional<SysTime> at = timeOf(m.value("at", Json()));
      if (!at) continue;
      HookSeen f;
      f.at = *at;
      f.event = getStringCI(m, "event");
      f.count = getIntCI(m, "count");
      auto it = hr.st.tools.find(name);
      if (it == hr.st.tools.end()) {
        hr.st.tools.emplace(name, std::move(f));
      } else if (f.at > it->second.at) {
        f.count += it->second.count;
        it->second = std::move(f);
      }
    }
  }
  if (const Json* r = findKey(*v, "roots"); r && r->is_object()) {
    for (const auto& [key, tools] : r->items()) {
      if (!tools.is_object()) continue;
      for (const auto& [tool, tv] : tools.items()) {
        std::optional<SysTime> at = timeOf(tv);
        if (!at) continue;
        // A new entry starts at SysTime{}, so a later time from the file fills it; a fresher mark
        // already in memory is not set back.
        SysTime& cur = hr.st.roots[key][tool];
        if (*at > cur) cur = *at;
      }
    }
  }
}

// Holds saveMu to the end, so two saves cannot overlap, but mu only while the document is built,
// so marks need not wait for the disk.
void hooksPersistSave(SysTime at) {
  HooksRun& hr = hooksRun();
  std::lock_guard slk(hr.saveMu);
  // Both differences are tested because the clock may step back. With the first alone, a clock set
  // back an hour would block saving for that hour. Marks skipped here stay in memory and go out
  // with a later save.
  if (hr.saved && at - hr.lastSave < kHooksSaveEvery && hr.lastSave - at < kHooksSaveEvery) return;
  hr.saved = true;
  hr.lastSave = at;
  Json doc = Json::object();
  {
    std::lock_guard lk(hr.mu);
    if (!hr.st.tools.empty()) {
      Json p = Json::object();
      for (const auto& [name, s] : hr.st.tools)
        p[name] = seenJson(s, false);
      doc["providers"] = std::move(p);
    }
    if (!hr.st.roots.empty()) {
      Json r = Json::object();
      for (const auto& [key, tools] : hr.st.roots) {
        Json t = Json::object();
        for (const auto& [tool, when] : tools)
          t[tool] = timeJson(when);
        r[key] = std::move(t);
      }
      doc["roots"] = std::move(r);
    }
  }
  ignoreError(writeFileAtomic(statusPath(), encodeJSON(doc), 0600),
              "the status file is saved again at the next hook call; a line per call would "
              "flood the log");
}

void hooksStatusMark(std::string_view agentType, std::string_view event,
                     std::string_view hostSession, SysTime at) {
  const std::string type = typeOrDefault(agentType);
  // Must come before the lock, since loading takes mu itself. It also lets the count continue from
  // the file: 5 stored there becomes 6 with this mark.
  hooksPersistLoad();
  {
    HooksRun& hr = hooksRun();
    std::lock_guard lk(hr.mu);
    HookSeen& s = hr.st.tools[type];
    s.at = at;
    s.event = std::string(event);
    s.count++;
    if (!hostSession.empty()) {
      s.session = std::string(hostSession);
      // A sweep runs only above the limit and removes only sessions idle for more than 24 h, so
      // the map can stay above it while its sessions are recent.
      if (hr.st.sessions.size() > kHooksSessionsMax) {
        for (auto it = hr.st.sessions.begin(); it != hr.st.sessions.end();) {
          if (at - it->second > 24h)
            it = hr.st.sessions.erase(it);
          else
            ++it;
        }
      }
      hr.st.sessions[std::string(hostSession)] = at;
    }
  }
  // Called after mu is released: saving takes saveMu and then mu, so calling it under the lock
  // would deadlock.
  hooksPersistSave(at);
}

void hooksStatusMarkRoot(std::string_view root, std::string_view agentType, SysTime at) {
  HooksRun& hr = hooksRun();
  if (trimSpace(root).empty()) return;
  // Only an empty type falls back to claude-code. An unknown one is not recorded here, although
  // hooksStatusMark counts it under its own name.
  std::string tool =
      trimSpace(agentType).empty() ? std::string("claude-code") : connectProviderNorm(agentType);
  if (tool.empty()) return;
  hooksPersistLoad();
  std::lock_guard lk(hr.mu);
  // Nothing is saved here; the mark reaches the file with a later save.
  hr.st.roots[projects::agentRootKey(root)][tool] = at;
}

// Makes the same two marks as the POST door, from the tool's arguments. Arguments that are not an
// object mark nothing; a "hook" that is absent or no object still counts, without a session.
void hooksStatusMarkSessionHook(std::string_view rawArgs, std::string_view root, SysTime at) {
  Result<Json> a = parseJSON(rawArgs);
  if (!a || !a->is_object()) return;
  std::string event = std::string(trimSpace(getStringCI(*a, "event")));
  std::string type = std::string(trimSpace(getStringCI(*a, "agent_type")));
  std::string session;
  if (const Json* h = findKeyCI(*a, "hook"); h && h->is_object())
    session = getStringCI(*h, "session_id");
  hooksStatusMark(type, event, session, at);
  hooksStatusMarkRoot(root, type, at);
}

// Returns a copy, since the table may change as soon as mu is released.
std::map<std::string, SysTime> hooksStatusRootLast(std::string_view root) {
  HooksRun& hr = hooksRun();
  hooksPersistLoad();
  std::lock_guard lk(hr.mu);
  auto it = hr.st.roots.find(projects::agentRootKey(root));
  if (it == hr.st.roots.end()) return {};
  return it->second;
}

// SysTime{} for a session not seen. The file is not loaded first because it holds no sessions.
SysTime hooksStatusSessionLast(std::string_view hostSession) {
  HooksRun& hr = hooksRun();
  std::lock_guard lk(hr.mu);
  auto it = hr.st.sessions.find(std::string(hostSession));
  return it == hr.st.sessions.end() ? SysTime{} : it->second;
}

void hooksStatusLate(std::string_view kind, std::chrono::nanoseconds lateness) {
  HooksRun& hr = hooksRun();
  std::lock_guard lk(hr.mu);
  const std::string k(kind);
  hr.st.late[k]++;
  // A new kind starts at zero, so a lateness of zero or less is counted but leaves the maximum at
  // 0.
  auto& m = hr.st.lateMax[k];
  if (lateness > m) m = lateness;
}

// Takes exactly two numbers: "3.5" gives 3 and 5, while "3", "3." and "3.5.1" come back without
// ok.
MajorMinor splitMajorMinor(std::string_view mm) {
  size_t dot = mm.find('.');
  if (dot == std::string_view::npos) return {};
  auto num = [](std::string_view s, int& out) {
    // Nine digits at most, so the value cannot overflow a 32-bit int.
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  MajorMinor r;
  if (!num(mm.substr(0, dot), r.major) || !num(mm.substr(dot + 1), r.minor)) return {};
  r.ok = true;
  return r;
}

// Compares numbers, not text: 3.9 is older than 3.10. When either side cannot be read the answer
// is false, so an odd version is not called old.
bool pluginOlderThan(std::string_view version, std::string_view programVersion) {
  MajorMinor v = splitMajorMinor(majorMinor(version));
  MajorMinor p = splitMajorMinor(majorMinor(programVersion));
  if (!v.ok || !p.ok) return false;
  return v.major < p.major || (v.major == p.major && v.minor < p.minor);
}

bool pluginOlderThanDaemon(std::string_view version) {
  HooksRun& hr = hooksRun();
  std::string prog;
  {
    std::lock_guard lk(hr.mu);
    prog = programVersionLocked();
  }
  return pluginOlderThan(version, prog);
}

std::string hooksStatusPlugin(std::string_view version, SysTime now) {
  HooksRun& hr = hooksRun();
  std::string v(trimSpace(version));
  if (v.empty()) return {};
  // Worked out before the lock, because pluginOlderThanDaemon takes mu too.
  const bool older = pluginOlderThanDaemon(v);
  {
    // The slot matters later: an older version makes the snapshot show the fix for the rest of the
    // run, any other only for 24 h after the report.
    std::lock_guard lk(hr.mu);
    (older ? hr.st.oldVersion : hr.st.version) = v;
    hr.st.reportAt = now;
  }
  return "\xE2\x9A\xA0 Zorvane: this session also runs the Zorvane plugin " + v + ". " +
         kHooksFixText;
}

void hooksStatusOldPlugin(SysTime now) {
  HooksRun& hr = hooksRun();
  std::lock_guard lk(hr.mu);
  hr.st.oldPluginAt = now;
}

namespace {
// The caller holds mu. The later of the two signs wins, a tie going to the report; for a report,
// an older version is named before a current one. With neither sign the result is SysTime{} and an
// empty version.
std::pair<SysTime, std::string> pluginSeenLocked() {
  HooksRun& hr = hooksRun();
  if (hr.st.oldPluginAt != SysTime{} && hr.st.oldPluginAt > hr.st.reportAt)
    return {hr.st.oldPluginAt, std::string(kOldPluginVersion)};
  return {hr.st.reportAt, hr.st.oldVersion.empty() ? hr.st.version : hr.st.oldVersion};
}
}  // namespace

std::pair<SysTime, std::string> hooksPluginSeen() {
  HooksRun& hr = hooksRun();
  std::lock_guard lk(hr.mu);
  return pluginSeenLocked();
}

namespace {
// The installed connection view, a seam of the run (the connect area fills it).
struct ConnectInfoSeam {
  Seam<HooksConnectInfoFn> fn;
};

HooksConnectInfoFn hooksConnectInfo() {
  return projects::services().state<ConnectInfoSeam>().fn.get();
}
}  // namespace

void setHooksConnectInfo(HooksConnectInfoFn fn) {
  projects::services().state<ConnectInfoSeam>().fn.set(std::move(fn));
}

HooksStatus hooksStatusSnapshot(SysTime now) {
  HooksRun& hr = hooksRun();
  hooksPersistLoad();
  HooksStatus s;
  std::pair<SysTime, std::string> sign;
  {
    std::lock_guard lk(hr.mu);
    s.providers = hr.st.tools;
    for (const auto& [name, m] : hr.st.tools) {
      if (!s.last || m.at > *s.last) {
        s.last = m.at;
        s.lastEvent = m.event;
      }
    }
    if (hr.st.oldPluginAt != SysTime{}) s.oldPluginSeen = hr.st.oldPluginAt;
    s.oldPluginVersion = hr.st.oldVersion;
    s.pluginVersion = hr.st.version;
    if (hr.st.reportAt != SysTime{} && now - hr.st.reportAt < 24h) s.pluginSeen = hr.st.reportAt;
    s.late = hr.st.late;
    for (const auto& [k, d] : hr.st.lateMax)
      s.lateMaxMS[k] = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    sign = pluginSeenLocked();
  }
  // Runs after mu is released, so this function does not hold the status mutex while it walks the
  // registry.
  agentRegistryLocked([&](AgentRegistryState& st) {
    for (const auto& [code, e] : st.sessions) {
      const AgentSession& a = e.s;
      // Left to count are live, unmerged sessions known only by their MCP connection and seen in
      // the last 2 h.
      if (a.Source != "mcp-connection" || !a.MergedInto.empty() || a.Status == "ended") continue;
      if (now - a.LastSeen > 2h) continue;
      s.mcpOnlySessions++;
      if (!s.mcpOnlyLast || a.LastSeen > *s.mcpOnlyLast) s.mcpOnlyLast = a.LastSeen;
    }
  });
  if (s.last) {
    // Hooks count as silent when such a session was seen more than 15 min after the last hook:
    // last hook 10:00 and session 10:20 gives no, 10:15 still yes. mcpOnlyLast is set whenever the
    // count is above 0, so it can be read here.
    s.active = !(s.mcpOnlySessions > 0 && *s.mcpOnlyLast - *s.last > 15min);
  }
  // The fix is shown when hooks are silent and something else points to a running agent or old
  // plugin, or once an older plugin version was reported. The second branch adds any plugin sign
  // of the last 24 h.
  if ((!s.active && (s.mcpOnlySessions > 0 || s.oldPluginSeen)) || !s.oldPluginVersion.empty()) {
    s.fix = kHooksFixText;
  } else if (sign.first != SysTime{} && now - sign.first < 24h) {
    s.fix = kHooksFixText;
  }
  // Called without mu, so the installed function may itself use the status functions.
  if (HooksConnectInfoFn fn = hooksConnectInfo()) s.connect = fn(s.providers);
  return s;
}

// Only "active" and "mcp_only_sessions" are written every time; a reader must take any other
// member as optional.
Json hooksStatusJson(const HooksStatus& s) {
  Json o = Json::object();
  o["active"] = s.active;
  if (s.last) o["last"] = timeJson(*s.last);
  if (!s.lastEvent.empty()) o["last_event"] = s.lastEvent;
  if (!s.providers.empty()) {
    Json p = Json::object();
    for (const auto& [name, m] : s.providers)
      p[name] = seenJson(m, true);
    o["providers"] = std::move(p);
  }
  o["mcp_only_sessions"] = s.mcpOnlySessions;
  if (s.mcpOnlyLast) o["mcp_only_last"] = timeJson(*s.mcpOnlyLast);
  if (s.oldPluginSeen) o["old_plugin_seen"] = timeJson(*s.oldPluginSeen);
  if (!s.oldPluginVersion.empty()) o["old_plugin_version"] = s.oldPluginVersion;
  if (s.pluginSeen) o["plugin_seen"] = timeJson(*s.pluginSeen);
  if (!s.pluginVersion.empty()) o["plugin_version"] = s.pluginVersion;
  if (!s.late.empty()) o["late"] = Json(s.late);
  if (!s.lateMaxMS.empty()) o["late_max_ms"] = Json(s.lateMaxMS);
  if (!s.fix.empty()) o["fix"] = s.fix;
  if (s.connect.is_object() && !s.connect.empty()) o["connect"] = s.connect;
  return o;
}

// Gives for example "hooks active: yes, last 14:05", in local time and without the date.
std::string hooksStatusLine(const HooksStatus& s) {
  std::string out = "hooks active: ";
  out += s.active ? "yes" : "no";
  if (s.last)
    out += ", last " + formatLocal(*s.last, "%H:%M");
  else
    out += ", none since Zorvane started";
  if (s.oldPluginSeen) out += " \xE2\x80\x94 the old account plugin 3.5.1 is loaded";
  return out;
}

// An empty string brings back the program's own version.
void setHooksProgramVersion(std::string v) {
  HooksRun& hr = hooksRun();
  std::lock_guard lk(hr.mu);
  hr.st.programVersion = std::move(v);
}

}  // namespace zv::agents
