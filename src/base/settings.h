// The registered projects and each project's settings file.
//
// Project list: the daemon's registered projects (AppProject) in registration
// order, with the set of project ids seen since the process started, held in
// memory behind one read-write lock. Readers take copies (projectsSnapshot);
// writers pass a change function (projectsUpdate) that runs under the write
// lock. The list is kept across restarts in the state file
// "zorvane.projects.json": written atomically after every change, read at start
// (loadProjectList) before the first project is served.
//
// GlobalConfig: the one process-wide configuration record (the list copy for
// the account sync, the port, the active project, the dashboard language, the
// planner default), behind its own lock.
//
// Settings: "<root>/.zorvane/settings.json" — folders to index, exclude
// patterns and per-project tunables; loadConfig/saveConfig/updateSettingsFields
// and the exclude matcher used by every file walk (matchesExclude, and
// ExcludeMatcher for a walk that tests many paths against one list).
//
// Thread-safety: every free function is safe from any thread. A ProjectList is
// safe from any thread; its change function must not call back into the list.
// Settings files have no lock: the atomic rename serialises writers, the last
// one wins.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv {

using Json = nlohmann::ordered_json;

// One registered project; also the JSON form of a list entry
// ({"id","name","path","disabled" (omitted when false)}).
struct AppProject {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Disabled = false;

  bool operator==(const AppProject&) const = default;
};

Json appProjectToJson(const AppProject& p);
// Reads the members id, name, path (texts) and disabled (bool); fails on a
// non-object or a member of the wrong type.
Result<AppProject> appProjectFromJson(const Json& j);

// The process-wide configuration record.
struct GlobalConfig {
  std::vector<AppProject> Projects;        // "projects": copy of the list for the account sync
  std::string Port;                        // "port" (omitted when empty)
  std::string ActiveProject;               // "active_project" (omitted when empty)
  std::string UILang;                      // "ui_lang" (omitted when empty)
  std::optional<bool> PlannerAutoPropose;  // "planner_auto_propose" (omitted when unset)
};

Json globalConfigToJson(const GlobalConfig& c);
// The members above (null counts as absent); fails on a non-object or a
// member of the wrong type.
Result<GlobalConfig> globalConfigFromJson(const Json& j);

// A copy of the process-wide record.
GlobalConfig globalConfigSnapshot();
// Runs fn on the record under its lock (fn must not call these two functions).
void globalConfigUpdate(const std::function<void(GlobalConfig&)>& fn);

// The project list with its persistent file. The process-wide list is
// projectList(); tests make their own objects on a temporary file.
class ProjectList {
 public:
  // file: where the list is kept; "" keeps it in memory only.
  explicit ProjectList(std::string file = {});

  // Reads the file, replacing the list (and adding its ids to the ids seen).
  // A missing file gives an empty list and no error. A file that cannot be
  // parsed leaves the list empty, is kept aside as "<file>.invalid" (or
  // ".invalid.2", ".invalid.3", ... when that exists: every copy is kept, so
  // no write can lose one) and is reported in the error. Entries that parse
  // are checked in order (loadedEntryProblem, then the installed entry
  // check); a refused one is left out with a console line.
  Status load();

  // A check of one loaded entry against the entries accepted before it: the
  // reason to leave it out, or "". Installed once by the project layer (the
  // checks of an added project); must not use the process-wide list.
  using EntryCheck =
      std::function<std::string(const AppProject& e, const std::vector<AppProject>& accepted)>;
  static void setEntryCheck(EntryCheck fn);
  static EntryCheck entryCheck();
  // The checks every entry gets: an id, an absolute folder, no id twice.
  static std::string loadedEntryProblem(const AppProject& e,
                                        const std::vector<AppProject>& accepted);

  std::vector<AppProject> snapshot() const;
  std::vector<AppProject> enabled() const;
  size_t size() const;
  // Installs fn(current) as the list under the write lock, writes the file
  // and records the ids. When the write fails the list goes back to what it
  // was (memory never holds what the file does not) and the failure is
  // logged and returned.
  Status tryUpdate(
      const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn);
  // Like tryUpdate, but a write failure is only logged and the change stands.
  void update(const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn);
  // False for "" and for an id in the list; else whether the id was seen.
  bool registering(const std::string& id) const;
  // Drops an id from the ids seen (a project removed for good).
  void forget(const std::string& id);

  const std::string& file() const { return file_; }
  // Error of the last write ("" after a good write).
  std::string lastWriteError() const;

 private:
  Status writeLocked() const;
  Status change(const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn,
                bool undoOnFailure);

  std::string file_;
  mutable std::shared_mutex mu_;
  std::vector<AppProject> list_;
  std::set<std::string> seen_;
  mutable std::string lastWriteErr_;
};

// The process-wide list, kept in stateFile("zorvane.projects.json") (the path
// is taken on first use).
ProjectList& projectList();
// Name of the persisted list file in the state folder.
std::string projectListFileName();

// Reads the persisted list into projectList() once per process (later calls
// return the first call's result). The daemon start and the index commands
// call it before their first look at the list.
Status loadProjectList();

// Shorthands over projectList().
std::vector<AppProject> projectsSnapshot();
// The registered project with that id, from a snapshot of the list.
std::optional<AppProject> projectByID(const std::string& id);
std::vector<AppProject> enabledProjects();
size_t projectsLen();
void projectsUpdate(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn);
Status projectsTryUpdate(
    const std::function<std::vector<AppProject>(const std::vector<AppProject>&)>& fn);
bool projectRegistering(const std::string& id);
void projectForgetID(const std::string& id);

// The root folder of the daemon and of the index commands: after
// loadProjectList, the path of the first registered project when the list is
// not empty, else the program's own folder (zorvaneSelfDir).
std::string registeredRootFolder();

// Copies the list into GlobalConfig.Projects and hands it to the account sync
// (no transport in this build: the hook below, a no-op by default). Never fails.
Status saveGlobalConfig();
void setConfigFlushHook(std::function<void()> fn);

// ---- Per-project settings ------------------------------------------------

struct Settings {
  std::vector<std::string> Include;             // "include" (always written)
  std::vector<std::string> Exclude;             // "exclude" (always written)
  std::string CollabMode;                       // "collab_mode"
  std::string ShareMode;                        // "share_mode"
  std::string GitDir;                           // "git_dir"
  std::string VerifyCommand;                    // "verify_command"
  std::string VerifyTimeout;                    // "verify_timeout" (duration text)
  std::string VerifyDebounce;                   // "verify_debounce" (duration text)
  std::optional<int64_t> CodemapRetractDays;    // "codemap_retract_days"
  std::optional<int64_t> MemoryUnresolvedDays;  // "memory_unresolved_days"
  std::optional<int64_t> MemoryIdleDays;        // "memory_idle_days"
  std::optional<bool> PlannerAutoPropose;       // "planner_auto_propose"
  std::optional<int64_t> PlannerIdleMin;        // "planner_idle_min"
  std::string PlannerWorkHours;                 // "planner_work_hours"
  std::optional<int64_t> PlannerLinkIdleH;      // "planner_link_idle_h"
  std::optional<int64_t> AgentsMemMB;           // "agents_mem_mb"
  std::optional<int64_t> AgentsTurnMaxMin;      // "agents_turn_max_min"
  std::optional<int64_t> AgentsIdleMin;         // "agents_idle_min"

  // The values the readers use, with their defaults applied.
  std::chrono::milliseconds verifyTimeout() const;   // 120 s unless positive
  std::chrono::milliseconds verifyDebounce() const;  // 8 s unless >= 0
  bool hasVerifyCommand() const;                     // non-blank command
  int64_t codemapRetractDays() const;                // 3
  int64_t memoryUnresolvedDays() const;              // 30
  int64_t memoryIdleDays() const;                    // 60
  // The project's value, else the machine default, else on.
  bool plannerAutoPropose(std::optional<bool> machineDefault) const;
  int64_t plannerIdleMin() const;  // 10
  // Start and end hour; 8..20 unless the text is valid.
  std::pair<int, int> plannerWorkHours() const;
  int64_t plannerLinkIdleH() const;  // 1..336, else 8
  int64_t agentsMemMB() const;       // 256..65536, else 4096
  int64_t agentsTurnMaxMin() const;  // 1..1440, else 60
  int64_t agentsIdleMin() const;     // 1..1440, else 15
};

Json settingsToJson(const Settings& s);
// Fails on a non-object or a known key of the wrong type (null counts as absent).
Result<Settings> settingsFromJson(const Json& j);

// The 24 default exclude patterns (a fresh copy each call).
std::vector<std::string> defaultExcludes();
// The defaults of a project without settings: include ["*"], the default excludes.
Settings defaultSettings();

// "<root>/.zorvane" and "<root>/.zorvane/settings.json".
std::string settingsDir(std::string_view root);
std::string settingsPath(std::string_view root);

// Reads the project's settings (legacy "zorvane.project.json" as fallback);
// a missing file writes and returns the defaults; unparsable content returns
// the defaults (not written) and the parse error in *err. The record is always
// usable. Include entries are normalised in memory (see the .cpp).
Settings loadConfig(const std::string& root, Status* err = nullptr);
// Writes the whole record (indented by two blanks, mode 0600) atomically.
Status saveConfig(const std::string& root, const Settings& s);
// Writes s as the project's first settings file, never over one that exists
// (a file the person wrote meanwhile stays whole).
Status createConfig(const std::string& root, const Settings& s);
// Merges the given top-level members of `fields` (an object) into the file,
// keeping every other key; unparsable content is dropped. Nothing for {}.
Status updateSettingsFields(const std::string& root, const Json& fields);
// Reads settings.json for a single-value reader (no defaults written);
// nullopt when missing or unparsable. dropBOM removes a leading UTF-8 BOM;
// without it a file that begins with one is unparsable.
std::optional<Settings> readSettingsFile(const std::string& root, bool dropBOM);

// Parses a duration text of the form used in settings ("120s", "1m30s",
// "1.5h", "250ms"); nullopt when invalid.
// Accepted: an optional leading sign, then one or more decimal numbers (with
// an optional fraction) each followed by a unit ns, us (or µs), ms, s, m or h;
// "0" alone is zero.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The text form parseDuration reads back: hours, minutes and seconds
// ("2m0s", "1h0m0s", "1.5s"), below one second in ms, µs or ns ("500ms",
// "1.5µs", "12ns"), "0s" for zero; negative values carry a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

// The exclude test of every file walk: true when a project-relative path
// (either separator, any letter case) matches one of the patterns.
bool matchesExclude(const std::vector<std::string>& patterns, std::string_view relPath);

// The exclude patterns made ready once, for a walk that tests many paths
// against one list (matchesExclude builds one per call): every pattern
// trimmed, given "/" separators, cut of its leading and trailing "/", lower
// cased, split into elements and each element's glob compiled. A pattern
// without "/" is tested against every element of a path, one with "/" as an
// anchored element match ("**" spans zero or more elements). matches answers
// what matchesExclude answers for the same patterns; the path is folded into a
// per-thread buffer, so testing allocates nothing for ASCII paths of
// reasonable length.
// Thread-safety: immutable once built; matches may run on any thread at once.
class ExcludeMatcher {
 public:
  // One compiled glob element.
  struct GlobToken {
    enum Kind { Literal, Any, Star, Class };
    explicit GlobToken(Kind k, char32_t r = 0) : kind(k), rune(r) {}
    Kind kind;
    char32_t rune;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  struct Element {
    std::string text;         // lower case
    bool doubleStar = false;  // "**"
    bool literal = false;     // compared as bytes
    bool valid = true;        // false: a malformed glob, which never matches
    std::vector<GlobToken> tokens;
  };

  ExcludeMatcher() = default;
  explicit ExcludeMatcher(const std::vector<std::string>& patterns);
  bool matches(std::string_view relPath) const;
  bool empty() const { return names_.empty() && nameGlobs_.empty() && paths_.empty(); }

 private:
  std::vector<std::string> names_;           // patterns without "/" nor glob syntax, shortest first
  std::vector<Element> nameGlobs_;           // valid globs without "/"
  std::vector<std::vector<Element>> paths_;  // patterns with "/", by element
};

// Anchored match of pattern elements against path elements ("**" spans zero
// or more elements; a pattern that matches a leading part covers what is below).
bool excludePathMatch(const std::vector<std::string>& patternSegs,
                      const std::vector<std::string>& pathSegs);
// Shell-style glob of one element: "*", "?", "[...]" classes ("^" negates,
// ranges with "-"). A malformed pattern never matches.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace zv
