// Moved roots and hook routing.
//
// The moved-roots table keeps, per moved project, an alias from its old folder
// to its new one, so that hook events, tool paths and MCP roots that still
// name the old folder reach the project at its new place. An alias is honoured
// for 30 days after the move, and after that while it keeps being used (each
// use keeps it for another 2 hours). The table lives in the state file
// "zorvane.movedroots.json" (a JSON array of {"id","from","to","at","seen"},
// indented by two blanks; times RFC 3339 with up to nine fraction digits and
// the zone offset, the zero time as "0001-01-01T00:00:00Z"), read on first use
// in a process and written after every alias recorded or recovered and, for
// last uses, at most every 5 minutes; every save drops the aliases that died.
// Lost aliases are rebuilt from the "moved" events of the project timelines
// (each project's timeline is scanned once per process, once its databases
// are open).
//
// Path rule: folders are stored as their path key (platform::pathKey: "/"
// separators, cleaned, case kept); two folders are the same root when their
// keys are equal (case-sensitive). Git Bash spellings (/c/src) are real paths
// here and are used as they are.
//
// Hook routing decides which registered project a hook event belongs to: the
// host's claimed root, the event's working folder, then the tool call's paths,
// each directly or through an alias.
//
// The table in memory (read from its file on first use), the abandoned
// folders and the scanned projects belong to the run's services object
// (projects/services.h): a test that installs its own reads the file again.
//
// Thread-safety: every function is safe from any thread. One mutex guards the
// table, the loaded flag, the abandoned folders, the set of scanned projects
// and the time of the last save; it is held while the file is read or written
// and may be held while the project list's read lock is taken, never the other
// way round. It is not held while timelines are read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace zv::projects {

// One alias.
struct MovedRoot {
  std::string ID;    // "id": the project that moved; "" matches any project at To
  std::string From;  // "from": the old folder (path key)
  std::string To;    // "to": the new folder (path key)
  SysTime At{};      // "at": when the move happened
  SysTime Seen{};    // "seen": when the alias last routed a path; zero when never
};

inline constexpr std::string_view kMovedRootsFile = "zorvane.movedroots.json";

// The comparison key of a folder (platform::pathKey of the trimmed text).
std::string agentRootKey(std::string_view p);
// True when both keys are equal (and not empty).
bool sameRootPath(std::string_view a, std::string_view b);

// Whether an alias is honoured at `now`.
bool movedRootAlive(SysTime now, const MovedRoot& a);

// Records the alias old -> new of a moved project (nothing when either is
// blank or both are the same root) and saves the table.
void movedRootRecord(const std::string& id, const std::string& oldFolder,
                     const std::string& newFolder, SysTime at);
// Notes that a project has just left the folder (kept 60 s, in memory only).
void movedRootNoteAbandoned(const std::string& folder, SysTime now);
// The project folder a former data folder belonged to: its parent when it is a
// ".zorvane" folder, else the folder abandoned most recently within the last
// 60 s; "" when none.
std::string movedRootFromDataDir(const std::string& dataDir, SysTime now);
// Rebuilds missing aliases from the timelines of projects not scanned yet
// whose databases are open; logs "moved-folder aliases recovered from the
// timeline: <n>" when the table changed.
void movedRootsBackfill(SysTime now);
// The same place under a moved project's new folder, or nullopt. A path inside
// a registered enabled project is never redirected.
std::optional<std::string> movedRootTarget(const std::string& path, SysTime now);
// The aliases alive at `now` whose new folder is the given root (table order).
std::vector<MovedRoot> movedRootsAliveTo(const std::string& root, SysTime now);

// ---- Routing ---------------------------------------------------------------

// The path relative to the root ("/" separators, "" for the root itself) when
// the path is the root or lies under it.
std::optional<std::string> pathUnder(std::string_view path, std::string_view root);
// The Path (as registered) of the enabled project that contains the path: the
// longest root key wins, of equally long ones the first in list order; "".
std::string registeredProjectRoot(const std::string& path);
// Git Bash spellings are Windows-only: on this platform the text is returned
// unchanged.
std::string msysToWindows(std::string_view s);
// The registered project folder a path belongs to, directly or through an
// alias; "" when none (also for a relative path).
std::string hookProjectOf(const std::string& path, SysTime now);
// The paths a hook's tool_input (raw JSON) names: file_path, path,
// notebook_path (non-blank strings, as given), then up to 8 absolute paths
// found in command.
std::vector<std::string> hookToolPaths(std::string_view rawToolInput);
// The registered project folder a hook event (raw JSON) belongs to, given the
// root its host claims; "" when none.
std::string hookRouteRoot(const std::string& claimedRoot, std::string_view rawHook, SysTime now);

// The arguments of a session_hook call to use, and the skip answer ("" when
// the call goes on).
struct SessionHookRouting {
  std::string args;
  std::string skip;
};
inline constexpr std::string_view kHookSkipNotRegistered = "skip: not a registered project";
SessionHookRouting sessionHookRoute(std::string_view rawArgs, SysTime now);

// The root resolution of MCP calls, used by hookRouteRoot as its last resort:
// a folder, or "" with a refusal text. Installed by the MCP layer; absent, the
// last resort is skipped.
struct ResolvedRoot {
  std::string folder;
  std::string refusal;
};
void setHookRootResolver(std::function<ResolvedRoot(const std::string& root)> fn);

// ---- Table internals (tests and the agents' block) -------------------------
namespace movedroots_detail {
// The table's JSON text as it is written to the file.
std::string encodeTable(const std::vector<MovedRoot>& t);
// Parses the file's text; nullopt when it is not a list of aliases.
std::optional<std::vector<MovedRoot>> decodeTable(std::string_view text);
// The add rule of the table (newer alias of one old folder wins; an old
// folder that becomes a project folder again loses its alias). True when the
// table changed.
bool addAlias(std::vector<MovedRoot>& table, const MovedRoot& a);
// A copy of the table (loads it first).
std::vector<MovedRoot> tableSnapshot();
// Saves the table now (drops dead aliases first).
void saveNow(SysTime now);
}  // namespace movedroots_detail

}  // namespace zv::projects
