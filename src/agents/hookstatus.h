// The hooks status: do the agent hosts' hook scripts reach the daemon? Every
// hook event that gets past the repeat check is marked here, by POST /hook
// and by the session_hook tool: per AI tool (the hook's agent type as the
// script names it), per project root (per AI tool id) and per host session,
// the time of the last hook. It also counts hook answers that ran late, notes
// hosts that still load an older distribution as a host plugin (the version
// they report, and calls of the old tool name code_memory), and says how to
// remove it.
//
// The per-tool and per-root marks are kept in "zorvane.hooks.json" in the
// state folder (compact JSON, mode 0600, written atomically, at most once per
// 30 s, with the hook's own time deciding) and merged back on first use after
// a restart; everything else lives for the daemon's run only.
//
// Times in the file and in the snapshot's JSON are RFC 3339 with the
// fraction and the local offset.
//
// The marks in memory, the loaded flag and the save throttle belong to the
// run's services object (projects/services.h): a new run (a restart, or a
// test's own) starts empty, loads the file at its first use and saves at once.
//
// Thread-safety: every function may be called from any thread. One status
// mutex guards the in-memory marks; the save throttle has a mutex of its own,
// taken before the status mutex and never inside it; the file is written
// outside both. The snapshot releases the status mutex before it takes the
// session registry's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::string_view kHooksStatusFile = "zorvane.hooks.json";
inline constexpr std::chrono::seconds kHooksSaveEvery{30};
inline constexpr size_t kHooksSessionsMax = 4000;
// The version the old account plugin calls itself.
inline constexpr std::string_view kOldPluginVersion = "3.5.1";

// How to get rid of a plugin that still loads beside the direct integration.
extern const std::string kHooksFixText;

// The last hook of one AI tool.
struct HookSeen {
  SysTime at{};
  std::string event;
  std::string session;  // host session id; not written to the file
  int64_t count = 0;
};

struct HooksStatus {
  bool active = false;
  std::optional<SysTime> last;
  std::string lastEvent;
  std::map<std::string, HookSeen> providers;
  int64_t mcpOnlySessions = 0;
  std::optional<SysTime> mcpOnlyLast;
  std::optional<SysTime> oldPluginSeen;
  std::string oldPluginVersion;
  std::optional<SysTime> pluginSeen;
  std::string pluginVersion;
  std::map<std::string, int64_t> late;
  std::map<std::string, int64_t> lateMaxMS;
  std::string fix;
  Json connect;  // AI tool id -> connection hook info; null when none
};

// The snapshot as the readers' JSON (keys as the struct, snake case; the
// optional ones omitted when empty).
Json hooksStatusJson(const HooksStatus& s);

// The AI tool id of an agent type ("claude-code", "codex", "gemini",
// "cursor"; case-insensitive spellings of each), "" for any other word.
std::string connectProviderNorm(std::string_view agentType);

// Marks one hook of the agent type (trimmed; empty is "claude-code") with
// its event and host session id, then saves (throttled).
void hooksStatusMark(std::string_view agentType, std::string_view event,
                     std::string_view hostSession, SysTime at);
// Marks the root for the agent type's AI tool (a blank type counts as
// claude-code; an unknown one marks nothing).
void hooksStatusMarkRoot(std::string_view root, std::string_view agentType, SysTime at);
// Both marks from the arguments of a session_hook call (event, agent_type
// and hook.session_id); nothing when they are not JSON.
void hooksStatusMarkSessionHook(std::string_view rawArgs, std::string_view root, SysTime at);

// AI tool id -> time of the last hook of that tool in that project.
std::map<std::string, SysTime> hooksStatusRootLast(std::string_view root);
// The last hook of a host session; the zero time when none.
SysTime hooksStatusSessionLast(std::string_view hostSession);
// One hook answer of that kind ran late by that much.
void hooksStatusLate(std::string_view kind, std::chrono::nanoseconds lateness);
// A host reported its plugin version: the notice to put in front of the
// answer ("" for an empty version, which records nothing).
std::string hooksStatusPlugin(std::string_view version, SysTime now);
// The old tool name code_memory was called at now.
void hooksStatusOldPlugin(SysTime now);
// The newest sign of a plugin: (time, version); the zero time when none.
std::pair<SysTime, std::string> hooksPluginSeen();

// (major, minor, ok) of a "major.minor" text.
struct MajorMinor {
  int major = 0;
  int minor = 0;
  bool ok = false;
};
MajorMinor splitMajorMinor(std::string_view mm);
// Whether the version's major.minor is below the program's (or the given
// program version's).
bool pluginOlderThanDaemon(std::string_view version);
bool pluginOlderThan(std::string_view version, std::string_view programVersion);

HooksStatus hooksStatusSnapshot(SysTime now);
// The connection view's per-tool info for the snapshot's `connect` member,
// given the last hook per tool name; installed once by the program's wiring.
// Unset, `connect` stays null. Called without any lock of this area held.
using HooksConnectInfoFn = std::function<Json(const std::map<std::string, HookSeen>&)>;
void setHooksConnectInfo(HooksConnectInfoFn fn);
// "hooks active: yes, last 14:05" (local time), or "..., none since Zorvane
// started", with " — the old account plugin 3.5.1 is loaded" when it was.
std::string hooksStatusLine(const HooksStatus& s);

// Loads the file once per run (every mark, root query and snapshot calls it
// first).
void hooksPersistLoad();
// Saves the marks unless the last save's time is less than 30 s before at.
void hooksPersistSave(SysTime at);

// The plugin reports are compared with the program's own version, unless a
// test gave a fixed one (agents/testing/hookstatus.h).

}  // namespace zv::agents
