// Detection of the AI tools (Claude Code, Codex, Gemini CLI, Cursor): is a
// tool installed on this computer, used in a project, seen working lately,
// which bash its hook scripts run under; and connectEnv, the environment of
// one connect run, whose function fields let every probe be replaced.
//
// Every probe turns a failure into an empty answer and never logs. Files of
// the tools are read only when they are regular files (a FIFO in their place
// never blocks). Off Windows (`os` other than "windows") the bash is always
// the system's "bash"; the Windows branches (Git Bash candidates, the WSL
// launcher test, the desktop app's plugin files) run on an injected
// environment.
//
// Thread-safety: the probes hold no state; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "projects/timeline.h"

namespace zv::connect {

// The four AI tool ids in their order.
const std::vector<std::string>& connectProviders();

struct connectMachine {
  std::string CLI;        // cli: the program found on the search path
  std::string ConfigDir;  // config_dir: the tool's folder under the home folder
  bool Installed = false;
};
Json connectMachineJson(const connectMachine& m);

struct connectBash {
  std::string Path;  // forward slashes, or the bare word "bash"
  std::string Kind;  // "git-bash", "missing" or "system"
  std::string Warning;
};
Json connectBashJson(const connectBash& b);

using connectSeenMap = std::map<std::string, SysTime>;

// Passed by value; every function field may be empty and every user checks.
// seen answers none when it cannot tell; emit and projects are set only by
// the daemon's environment.
struct connectEnv {
  std::string home;
  std::string homeSource;  // how home was chosen (userhome.h); "" when given directly
  std::string os;          // "linux" here; "windows" selects the Git Bash search
  std::string port;        // the daemon's loopback port
  std::string version;     // the program's version text
  std::function<Result<std::string>(const std::string&)> lookPath;
  std::function<std::string(const std::string&)> getenv;
  std::function<SysTime()> now;
  std::function<std::optional<connectSeenMap>(const std::string&)> seen;
  std::function<void(const std::string&)> logf;
  std::function<void(const std::string&, const projects::Event&)> emit;
  std::function<std::vector<AppProject>()> projects;
};

// The standard environment; home from homeFn, else the system's home folder.
connectEnv connectEnvWithHome(const std::function<std::string()>& homeFn);
// connectEnvWithHome(userHomeDir).
connectEnv defaultConnectEnv();

connectMachine connectDetectMachine(const std::string& provider, const connectEnv& env);
std::vector<std::string> connectDetectMarkers(const std::string& root, const std::string& provider);

struct connectOverride {
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
};
// The `providers` member of <root>/.zorvane/settings.json, names normalised.
connectOverride connectReadOverride(const std::string& root);

// The daemon's answer: the tools whose sessions of the project were seen in
// the last 30 days, each with its latest time (now from the clock given).
connectSeenMap connectSeenDaemon(const std::string& root, SysTime now);
connectSeenMap connectSeenDaemon(const std::string& root);
// The command line's answer, asked of the running daemon on port; none when
// it cannot be told.
std::optional<connectSeenMap> connectSeenCLI(const std::string& root, const std::string& port);

std::vector<std::string> connectClaudePlugin(const connectEnv& env);
connectBash connectFindBash(const connectEnv& env);
// The Windows bash candidates in search order (empty off Windows).
std::vector<std::string> connectBashCandidates(const connectEnv& env);
bool connectIsWSLBash(std::string_view path);
bool connectIsDir(const std::string& path);

// A folder and a name joined with "/" as the probes and targets spell their
// paths; nothing is cleaned, so an injected Windows path keeps its form.
std::string connectJoin(const std::string& a, const std::string& b);

// At most this many bytes of a tool's configuration file are read.
inline constexpr size_t kConnectFileMax = size_t{64} << 20;

}  // namespace zv::connect
