// Which AI tools are there and is each one connected and current; the runs
// of the connect engine over several tools; the refresh of every recorded
// installation at daemon start; and the cached per-tool summary that the
// hooks status carries as its `connect` member.
//
// A tool's installation is made of pieces: "mcp" (the MCP entry), "hooks"
// (the hook configuration), "scripts" (the installed hook scripts are
// current; shared by every tool) and "skills" (Claude Code). A scope is
// connected when it has a manifest entry, every piece is present, and the
// entry's port, assets hash and bash path are the current ones.
//
// Thread-safety: connectStatus and connectPieces only read files and take no
// lock. The hooks information cache (30 s) belongs to the run's services
// object and has its own lock, held while the status is built and released
// before the last hooks are merged.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/hookstatus.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "connect/detect.h"
#include "connect/engine.h"

namespace zv::connect {

inline constexpr std::chrono::seconds kConnectHooksInfoTTL{30};

struct connectProvStatus {
  std::string Provider;
  std::string Label;
  connectMachine Machine;
  std::vector<std::string> Markers;
  std::optional<SysTime> SeenAt;
  bool SeenKnown = false;
  std::string Override;
  bool UsedHere = false;
  std::map<std::string, bool> Pieces;
  bool Connected = false;
  std::string Scope;
  std::string Version;
  std::optional<SysTime> At;
  std::vector<std::string> Plugin;
  std::optional<SysTime> LastHook;
  std::string Badge;
  std::string Status;
};

struct connectStatusAll {
  std::string Home;
  std::string Port;
  std::string Assets;
  std::string Version;
  std::string HooksDir;
  connectBash Bash;
  std::string Root;
  std::vector<connectProvStatus> Providers;
};
Json connectProvStatusJson(const connectProvStatus& p);
Json connectStatusJson(const connectStatusAll& s);

struct connectHookInfo {
  bool Connected = false;
  std::string Status;
  std::optional<SysTime> LastHook;
};
Json connectHooksInfoJson(const std::map<std::string, connectHookInfo>& info);

std::map<std::string, bool> connectPieces(const std::string& provider, const std::string& scope,
                                          const std::string& root, const connectEnv& env,
                                          const connectBash& bash);
connectStatusAll connectStatus(const std::string& root, const connectEnv& env);
// The tools a word names ("all" or "" for every fitting tool, else one tool
// name or alias); an unknown word is refused.
Result<std::vector<std::string>> connectPick(const std::string& word, const std::string& root,
                                             bool remove, const connectEnv& env);
Result<std::vector<connectResult>> connectRun(const std::string& word, const std::string& scope,
                                              const std::string& root, bool dryRun, bool remove,
                                              const connectEnv& env);
std::vector<connectResult> connectSelfUpdateEnv(const std::function<void(const std::string&)>& logf,
                                                const connectEnv& env);

// The status of every tool that is not "not_installed" (built at most every
// 30 s in defaultConnectEnv, or in the environment set by
// connectHooksInfoUseEnv), merged with the last hook per tool name.
std::map<std::string, connectHookInfo> connectHooksInfo(
    const std::map<std::string, agents::HookSeen>& lastHooks);
void connectHooksInfoReset();
// The environment the hooks information builds its status in (tests give a
// home of their own); none goes back to defaultConnectEnv.
void connectHooksInfoUseEnv(std::optional<connectEnv> env);
// How many times the hooks information built its status in this run.
int connectHooksInfoBuilds();

// Fills the hooks status's `connect` member from this area.
void installConnectHooksInfo();

}  // namespace zv::connect
