/*
 * Finds AI tools by probing files, search path, environment and session history, with a static
 * table giving the programs, home folder and project markers looked for under each id. The
 * machine, plugin and bash probes work through the fields of a connectEnv, while the marker,
 * override and history probes start from a project root. History has two routes to the same kind
 * of map: connectSeenDaemon walks the session records directly, and connectSeenCLI requests
 * /api/connect/seen on loopback and parses the times. connectFindBash takes the first usable path
 * from connectBashCandidates, so the order of that list decides which bash wins.
 */
#include "connect/detect.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agents/callbind.h"
#include "agents/hookstatus.h"
#include "agents/sessions.h"
#include "base/config.h"
#include "base/files.h"
#include "base/loopbackhttp.h"
#include "base/statedir.h"
#include "base/text.h"
#include "base/userhome.h"
#include "base/version.h"
#include "connect/jobj.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zv::connect {

namespace {

// The programs are tried in order and the first hit wins. A marker ending in "/" stands for a
// folder, one without it for something that is not a folder; a marker must not be empty, because
// its last character is read.
struct ProviderInfo {
  std::string id;
  std::vector<std::string> programs;
  std::string configDir;
  std::vector<std::string> markers;
};

// Built once on first use and kept until the program ends, so pointers into it stay valid. The ids
// are spelled again in connectProviders; an id listed there but absent here would be reported as
// not installed and without markers.
const std::vector<ProviderInfo>& providerTable() {
  static const std::vector<ProviderInfo> t = {
      {"claude-code", {"claude"}, ".claude", {".claude/", "CLAUDE.md", ".mcp.json"}},
      {"codex", {"codex"}, ".codex", {"AGENTS.md", ".codex/"}},
      {"gemini", {"gemini"}, ".gemini", {"GEMINI.md", ".gemini/"}},
      {"cursor", {"cursor", "cursor-agent"}, ".cursor", {".cursor/"}},
  };
  return t;
}

// Matches the exact id, so names must be normalised beforehand. An unknown id gives null, which
// the callers turn into an empty answer.
const ProviderInfo* providerInfo(const std::string& id) {
  for (const auto& p : providerTable())
    if (p.id == id) return &p;
  return nullptr;
}

// Windows paths of the injected environment: joined with "\".
std::string joinWin(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return (a.back() == '\\' || a.back() == '/') ? a + b : a + "\\" + b;
}

// Repeated calls climb to the drive root and stay there: "C:\Git\cmd" gives "C:\Git", then "C:\",
// then "C:\" again. A path without a separator comes back unchanged.
std::string winParent(const std::string& p) {
  auto cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return p;
  if (cut == 0) return p.substr(0, 1);
  // The separator is kept because "C:" alone means the current folder of that drive, not its root.
  if (cut == 2 && p[1] == ':') return p.substr(0, 3);  // "C:\"
  return p.substr(0, cut);
}

// A missing, unreadable or oversized file all end as nullopt, so callers cannot tell them apart
// and treat each as no answer.
std::optional<std::string> readSmall(const std::string& path) {
  auto r = readFileCapped(path, kConnectFileMax);
  if (!r.isOk()) return std::nullopt;
  return std::move(*r);
}

// Entries that are not strings or name no known tool are dropped one by one without losing the
// rest. Duplicates are kept and the order is that of the file.
std::vector<std::string> normList(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) continue;
    auto id = agents::connectProviderNorm(v.get<std::string>());
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

constexpr std::string_view kGitDownload = "https://git-scm.com/download/win";

// The entries of a folder that are folders (names only).
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing; it simply yields no names. A
  // failed is_directory does not end the walk, since increment resets ec before the condition
  // reads it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path().filename().string());
  // Directory order is unspecified, so sorting makes repeated walks visit folders in the same
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const std::vector<std::string>& connectProviders() {
  static const std::vector<std::string> ids = {"claude-code", "codex", "gemini", "cursor"};
  return ids;
}

// Empty fields are left out rather than written as "", while "installed" is written even when
// false.
Json connectMachineJson(const connectMachine& m) {
  Json j = Json::object();
  if (!m.CLI.empty()) j["cli"] = m.CLI;
  if (!m.ConfigDir.empty()) j["config_dir"] = m.ConfigDir;
  j["installed"] = m.Installed;
  return j;
}

Json connectBashJson(const connectBash& b) {
  Json j = {{"path", b.Path}, {"kind", b.Kind}};
  if (!b.Warning.empty()) j["warning"] = b.Warning;
  return j;
}

connectEnv connectEnvWithHome(const std::function<std::string()>& homeFn) {
  connectEnv e;
  // An empty function is skipped here, as calling it would throw; an empty answer from it also
  // falls through to the system's home folder.
  if (homeFn) e.home = homeFn();
  if (e.home.empty()) e.home = platform::homeDir();
  // homeSource, seen, emit and projects stay unset, so a caller that needs them fills them in
  // afterwards.
  e.os = "linux";
  e.port = configuredPort();
  if (!validPort(e.port)) e.port = std::string(kDefaultPort);
  e.version = appVersion();
  e.lookPath = [](const std::string& name) -> Result<std::string> {
    auto p = platform::findExecutable(name);
    if (p.empty()) return Status::notFound(name + ": executable file not found in $PATH");
    return p;
  };
  e.getenv = [](const std::string& name) {
    // getenv returns null for an unset name, and building a string from null is undefined. Unset
    // and empty variables therefore look the same to the probes.
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  e.now = [] { return SysTime(std::chrono::system_clock::now()); };
  e.logf = [](const std::string& msg) { logCritical(msg); };
  return e;
}

connectEnv defaultConnectEnv() {
  return connectEnvWithHome([] { return userHomeDir(); });
}

// An empty folder gives the bare name, a path relative to the working directory; that is why the
// probes check root or home before joining.
std::string connectJoin(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

bool connectIsDir(const std::string& path) {
  return !path.empty() && dirExists(path);
}

// Either sign is enough: a program on the path or the configuration folder. For "cursor" the
// program "cursor" is tried first and "cursor-agent" only if that fails.
connectMachine connectDetectMachine(const std::string& provider, const connectEnv& env) {
  connectMachine m;
  const auto* info = providerInfo(provider);
  if (!info) return m;
  if (env.lookPath) {
    for (const auto& prog : info->programs) {
      auto p = env.lookPath(prog);
      if (p.isOk() && !p->empty()) {
        m.CLI = *p;
        break;
      }
    }
  }
  if (!env.home.empty()) {
    auto dir = connectJoin(env.home, info->configDir);
    if (connectIsDir(dir)) m.ConfigDir = dir;
  }
  m.Installed = !m.CLI.empty() || !m.ConfigDir.empty();
  return m;
}

std::vector<std::string> connectDetectMarkers(const std::string& root,
                                              const std::string& provider) {
  std::vector<std::string> out;
  const auto* info = providerInfo(provider);
  if (root.empty() || !info) return out;
  for (const auto& mk : info->markers) {
    // The slash is cut for the test but kept in the result: ".claude/" checks the folder ".claude"
    // and reports ".claude/". The other branch rejects folders, so a folder called CLAUDE.md does
    // not count.
    if (mk.back() == '/') {
      if (connectIsDir(connectJoin(root, mk.substr(0, mk.size() - 1)))) out.push_back(mk);
    } else {
      auto p = connectJoin(root, mk);
      if (pathExists(p) && !dirExists(p)) out.push_back(mk);
    }
  }
  return out;
}

connectOverride connectReadOverride(const std::string& root) {
  connectOverride o;
  if (root.empty()) return o;
  auto text = readSmall(connectJoin(root, ".zorvane/settings.json"));
  if (!text) return o;
  // The false argument makes bad JSON a discarded value instead of an exception; it is not an
  // object, so the next line returns no overrides.
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("providers") || !j["providers"].is_object()) return o;
  const auto& p = j["providers"];
  if (p.contains("add")) o.Add = normList(p["add"]);
  if (p.contains("remove")) o.Remove = normList(p["remove"]);
  return o;
}

connectSeenMap connectSeenDaemon(const std::string& root, SysTime now) {
  connectSeenMap out;
  if (root.empty()) return out;
  auto proj = agents::agentProjectFor(root, "");
  if (!proj) return out;
  // 2592000 seconds are 30 days of 86400. The comparison below is strict, so a session seen
  // exactly 30 days ago still counts.
  auto cut = now - std::chrono::seconds(2592000);
  for (const auto& s : agents::agentSessionsFor(proj->root, proj->sdb)) {
    if (s.LastSeen < cut) continue;
    auto id = agents::connectProviderNorm(agents::agentTypeNorm(s.AgentType));
    if (id.empty()) continue;
    auto it = out.find(id);
    // Several sessions of one tool collapse to the latest time, whatever order they come in: seen
    // 60 and 5 seconds ago, the entry says 5.
    if (it == out.end() || it->second < s.LastSeen) out[id] = s.LastSeen;
  }
  return out;
}

connectSeenMap connectSeenDaemon(const std::string& root) {
  return connectSeenDaemon(root, SysTime(std::chrono::system_clock::now()));
}

// An empty map means the daemon answered and saw no tool; nullopt means there is no usable answer.
// Callers must keep the two apart.
std::optional<connectSeenMap> connectSeenCLI(const std::string& root, const std::string& port) {
  if (root.empty()) return std::nullopt;
  // The port is validated first because portNumber is dereferenced below without a check.
  std::string p = validPort(port) ? port : std::string(kDefaultPort);
  LoopbackRequest req;
  req.port = *portNumber(p);
  req.method = "GET";
  req.target = "/api/connect/seen?root=" + escapePathSegment(root);
  req.hosts = {"127.0.0.1"};
  req.timeoutSeconds = 3;
  req.maxBodyBytes = 65536;
  auto a = loopbackExchange(req);
  if (a.status != 200) return std::nullopt;
  Json j = Json::parse(a.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  connectSeenMap out;
  // A missing or null "seen" is a valid answer with no tools, unlike one of another type.
  if (!j.contains("seen") || j["seen"].is_null()) return out;
  if (!j["seen"].is_object()) return std::nullopt;
  for (const auto& [k, v] : j["seen"].items()) {
    // One malformed entry rejects the whole answer, so a partial map is never returned as if
    // complete.
    if (!v.is_string()) return std::nullopt;
    auto t = parseRFC3339(v.get<std::string>());
    if (!t.isOk()) return std::nullopt;
    out[k] = *t;
  }
  return out;
}

std::vector<std::string> connectClaudePlugin(const connectEnv& env) {
  std::vector<std::string> out;
  if (!env.home.empty()) {
    if (auto text = readSmall(connectJoin(env.home, ".claude/settings.json"))) {
      auto doc = jParse(*text);
      if (doc.isOk()) {
        if (auto* ep = (*doc)->Get("enabledPlugins"); ep && ep->obj()) {
          auto plugins = ep->obj();
          for (const auto& k : plugins->keys) {
            const auto& v = plugins->vals.at(k);
            auto b = std::get_if<bool>(&v.v);
            // Only a real JSON true counts; the text "yes" makes get_if return null. Any
            // marketplace after the "@" is accepted.
            if (k.rfind("zorvane@", 0) == 0 && b && *b)
              out.push_back(k + " (enabled in ~/.claude/settings.json)");
          }
        }
      }
    }
    // Consulted only when the settings gave no enabled plugin. It is a plain text search for a
    // quoted name starting with zorvane@, so an entry here is reported even if the settings say
    // false.
    if (out.empty()) {
      auto text = readSmall(connectJoin(env.home, ".claude/plugins/installed_plugins.json"));
      if (text && text->find("\"zorvane@") != std::string::npos)
        out.push_back("zorvane@zorvane (installed_plugins.json)");
    }
  }
  if (env.os == "windows" && env.getenv) {
    auto appdata = env.getenv("APPDATA");
    if (!appdata.empty()) {
      // <APPDATA>/Claude/local-agent-mode-sessions/*/*/rpm/plugin_*/.claude-plugin/plugin.json
      auto base = connectJoin(platform::toSlash(appdata), "Claude/local-agent-mode-sessions");
      bool found = false;
      for (const auto& a : subdirs(base)) {
        for (const auto& b : subdirs(connectJoin(base, a))) {
          auto rpm = connectJoin(connectJoin(connectJoin(base, a), b), "rpm");
          for (const auto& pl : subdirs(rpm)) {
            // The first match sets found, and the remaining passes skip reading, so several copies
            // give one line.
            if (found || pl.rfind("plugin_", 0) != 0) continue;
            auto text = readSmall(connectJoin(rpm, pl + "/.claude-plugin/plugin.json"));
            if (text && text->find("\"zorvane\"") != std::string::npos) {
              out.push_back("the Claude desktop app's account plugin \"Zorvane\" (Directory)");
              found = true;
            }
          }
        }
      }
    }
  }
  return out;
}

// Lower case and forward slashes come first, so "C:\Windows\System32\bash.exe" is matched as
// "c:/windows/system32/bash.exe".
bool connectIsWSLBash(std::string_view path) {
  auto p = toLower(platform::toSlash(std::string(path)));
  return p.find("/windows/system32/") != std::string::npos ||
         p.find("/windowsapps/") != std::string::npos;
}

std::vector<std::string> connectBashCandidates(const connectEnv& env) {
  std::vector<std::string> c;
  if (env.os != "windows") return c;
  auto get = [&](const char* k) { return env.getenv ? env.getenv(k) : std::string(); };
  if (auto v = get("CLAUDE_CODE_GIT_BASH_PATH"); !v.empty()) c.push_back(v);
  if (env.lookPath) {
    auto git = env.lookPath("git");
    if (git.isOk() && !git->empty()) {
      auto dir = winParent(*git);
      // Git may sit at different depths: from "C:\Git\cmd\git.exe" the second pass reaches
      // "C:\Git", from "C:\Git\mingw64\bin\git.exe" the third does.
      for (int i = 0; i < 3; ++i) {
        c.push_back(joinWin(dir, "bin\\bash.exe"));
        c.push_back(joinWin(dir, "usr\\bin\\bash.exe"));
        dir = winParent(dir);
      }
    }
  }
  // These variables can name the same folder; the duplicate is harmless, as the search stops at
  // the first file that exists.
  for (const char* k : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"})
    if (auto v = get(k); !v.empty()) c.push_back(joinWin(v, "Git\\bin\\bash.exe"));
  if (auto v = get("LOCALAPPDATA"); !v.empty())
    c.push_back(joinWin(v, "Programs\\Git\\bin\\bash.exe"));
  c.push_back("C:\\Program Files\\Git\\bin\\bash.exe");
  return c;
}

connectBash connectFindBash(const connectEnv& env) {
  if (env.os != "windows") return {"bash", "system", ""};
  std::string found;
  for (const auto& cand : connectBashCandidates(env)) {
    auto p = platform::toSlash(cand);
    // A candidate that is a folder is passed over, so a wrong CLAUDE_CODE_GIT_BASH_PATH does not
    // stop the search.
    if (fileExists(p) || (pathExists(p) && !dirExists(p))) {
      found = p;
      break;
    }
  }
  // Worked out even when Git Bash was found: there it becomes the warning beside a usable path,
  // otherwise it selects the longer "missing" text.
  std::string wsl;
  if (env.lookPath) {
    auto b = env.lookPath("bash");
    if (b.isOk() && connectIsWSLBash(*b))
      wsl = "the bash first on PATH is WSL's (" + *b +
            "): the hooks are written with the full Git Bash path";
  }
  std::string notFound =
      "Git Bash not found: the hooks need bash and curl — install Git for Windows (" +
      std::string(kGitDownload) + ") and run `zorvane connect` again";
  if (!found.empty()) return {found, "git-bash", wsl};
  if (wsl.empty()) return {"bash", "missing", notFound};
  return {"bash", "missing", "the only bash on PATH is WSL's; " + notFound};
}

}  // namespace zv::connect
