// Team project folders: the saved folder map, moves of a team project's
// folder, the folder → team project lookup and the registration of mapped
// folders as local projects.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/carry.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "team/lookup.h"
#include "teamrt/state.h"

#include "teamrt/locks.h"

namespace zv::teamrt {

namespace {

// Not recursive: a function here that holds this lock must release it before calling another that
// takes it, as setTeamProjectPath does before saveTeamPaths.
std::shared_mutex& mu() {
  return projects::teamStateLock().mu;
}

bool existingDir(const std::string& path) {
  return !trimSpace(path).empty() && dirExists(path);
}

// The project of the team state that has this folder, first by list order.
std::optional<TeamProjectRef> projectOfFolderLocked(const std::string& root) {
  // The caller holds mu(), shared or exclusive. The first match ends the search, so the order of
  // known decides when two teams share a folder.
  for (const TeamInfo& t : teamStateLocked().known)
    for (const TeamProject& p : t.projects)
      if (!p.pathLocal.empty() && samePhysicalPath(p.pathLocal, root))
        return TeamProjectRef{t.teamID, p.projectID};
  return std::nullopt;
}

}  // namespace

std::string teamPathsFileName() {
  return "zorvane.teampaths";
}

// Checks the file into a local map without the lock and swaps it in only when every value passed,
// so a bad or missing file leaves the map in memory as it was.
void loadTeamPaths() {
  const std::string file = stateFile(teamPathsFileName());
  if (!fileExists(file)) return;
  Result<std::string> text = readFile(file);
  std::map<std::string, std::string> map;
  bool ok = false;
  if (text) {
    Result<Json> j = parseJSON(*text);
    if (j && j->is_object()) {
      ok = true;
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (!it.value().is_string()) {
          // One bad value rejects the whole map: {"a": "/x", "p": 3} loses a as well.
          ok = false;
          break;
        }
        map[it.key()] = it.value().get<std::string>();
      }
    }
  }
  if (!ok) {
    // Kept aside whole, so the next save cannot overwrite what it held.
    std::error_code ec;
    std::filesystem::rename(file, file + ".corrupt", ec);
    logLine(
        fmt::format("team folders: {} is not a JSON object of folders — set aside as {}.corrupt",
                    teamPathsFileName(), teamPathsFileName()));
    return;
  }
  std::unique_lock lk(mu());
  teamStateLocked().paths = std::move(map);
}

// Copies the map under a shared lock and writes after releasing it, so the lock is not held during
// disk work. A failed write is only logged; the map in memory stays in force.
void saveTeamPaths() {
  Json j = Json::object();
  {
    std::shared_lock lk(mu());
    for (const auto& [id, folder] : teamStateLocked().paths)
      j[id] = folder;
  }
  Status st = writeFileAtomic(stateFile(teamPathsFileName()), encodeJSONIndent(j, 2), 0600);
  if (!st.isOk()) logLine("cannot persist team project paths: " + st.message());
}

std::string teamProjectPath(const std::string& teamProjectID) {
  std::shared_lock lk(mu());
  const auto& paths = teamStateLocked().paths;
  auto it = paths.find(teamProjectID);
  return it == paths.end() ? std::string() : it->second;
}

// Updates memory, saves the map, takes the project off its old folder if that is physically
// another one, then registers the new folder. Callers must not hold mu().
void setTeamProjectPath(const std::string& teamProjectID, const std::string& folder) {
  std::string old;
  {
    std::unique_lock lk(mu());
    TeamState& st = teamStateLocked();
    // Read before the overwrite below. On a first mapping old stays empty and the move steps are
    // skipped.
    if (auto it = st.paths.find(teamProjectID); it != st.paths.end()) old = it->second;
    st.paths[teamProjectID] = folder;
    // teamProjectForRoot looks only at pathLocal, so these copies have to change together with the
    // map.
    for (TeamInfo& t : st.known)
      for (TeamProject& p : t.projects)
        if (p.projectID == teamProjectID) p.pathLocal = folder;
    forgetWriteRoots();
  }
  saveTeamPaths();
  // Spelling alone is no move: going from "/old" to "/old/" saves the new string but leaves the
  // project list and the stores as they are.
  if (!old.empty() && !samePhysicalPath(old, folder)) {
    bool removed = false;
    projectsUpdate([&](const std::vector<AppProject>& cur) {
      std::vector<AppProject> next;
      for (const AppProject& p : cur) {
        // Drops each entry at the old folder, whatever its ID, and entries of this project in any
        // folder but the new one. An entry already at the new folder stays.
        const bool drop = samePhysicalPath(p.Path, old) ||
                          (p.ID == teamProjectID && !samePhysicalPath(p.Path, folder));
        if (drop) {
          removed = true;
        } else {
          next.push_back(p);
        }
      }
      return next;
    });
    const std::string oldData = projects::projectDataDir(old);
    projects::closeProjectStoresOpt(old, false);
    projects::releaseAbandonedRootLater(old);
    projects::carryKnowledgeAfterMove(teamProjectID, oldData, folder);
    if (removed) {
      if (Status st = saveGlobalConfig(); !st.isOk())
        logCritical(
            fmt::format("cannot persist the project list after moving team project {} off {}: {}",
                        teamProjectID, old, st.message()));
    }
    logLine(fmt::format("team project {} moved: {} → {}", teamProjectID, old, folder));
  }
  // Runs for first mappings and respellings too. After a move it appends the new folder, since the
  // update above only removes entries.
  ensureSharedProjectsRegistered();
}

void setTeamProjectName(const std::string& teamID, const std::string& teamProjectID,
                        const std::string& name) {
  std::unique_lock lk(mu());
  for (TeamInfo& t : teamStateLocked().known) {
    if (t.teamID != teamID) continue;
    for (TeamProject& p : t.projects)
      if (p.projectID == teamProjectID) p.name = name;
  }
}

std::optional<TeamProjectRef> teamProjectForRoot(const std::string& root) {
  if (trimSpace(root).empty()) return std::nullopt;
  std::shared_lock lk(mu());
  return projectOfFolderLocked(root);
}

// A project's own pathLocal wins and the saved map fills the gap: an empty pathLocal with
// paths["pm"] = "/b" gives pm → "/b". Projects with neither are left out.
std::map<std::string, std::string> teamProjectRootsFor(const std::string& teamID) {
  std::map<std::string, std::string> out;
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  for (const TeamInfo& t : st.known) {
    if (t.teamID != teamID) continue;
    for (const TeamProject& p : t.projects) {
      if (!p.pathLocal.empty()) {
        out[p.projectID] = p.pathLocal;
      } else if (auto it = st.paths.find(p.projectID);
                 it != st.paths.end() && !it->second.empty()) {
        out[p.projectID] = it->second;
      }
    }
  }
  return out;
}

std::map<std::string, std::string> teamProjectRootsAny(const std::string& teamID) {
  std::map<std::string, std::string> out = teamProjectRootsFor(teamID);
  if (!out.empty()) return out;
  // A second, separate locking: teamProjectRootsFor released its own on return. Dormant teams
  // count only when that first lookup found no folder at all.
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  auto d = st.dormant.find(teamID);
  if (d == st.dormant.end()) return out;
  for (const TeamProject& p : d->second.team.projects)
    if (!p.pathLocal.empty()) out[p.projectID] = p.pathLocal;
  return out;
}

// A project's own mode goes before the team's: "" on the project and "push" on the team give
// "push". nullopt means no project has the folder, an empty string that neither level sets a mode.
std::optional<std::string> teamShareModeForRoot(const std::string& root) {
  if (trimSpace(root).empty()) return std::nullopt;
  std::shared_lock lk(mu());
  for (const TeamInfo& t : teamStateLocked().known)
    for (const TeamProject& p : t.projects)
      if (!p.pathLocal.empty() && samePhysicalPath(p.pathLocal, root))
        return p.shareMode.empty() ? t.shareMode : p.shareMode;
  return std::nullopt;
}

// Can be repeated: folders already on the list are left alone, and without a new one nothing is
// saved, logged or bootstrapped.
void ensureSharedProjectsRegistered() {
  int registered = 0;
  for (const TeamInfo& t : knownTeams()) {
    for (const TeamProject& p : t.projects) {
      // A folder that is not on disk is passed over without a message; a later call registers it
      // once it exists.
      if (p.pathLocal.empty() || p.projectID.empty() || !existingDir(p.pathLocal)) continue;
      bool appended = false;
      projectsUpdate([&](const std::vector<AppProject>& cur) {
        // Searches the list the update hands over, so check and append see the same entries.
        // Folders are compared, not IDs.
        for (const AppProject& e : cur)
          if (samePhysicalPath(e.Path, p.pathLocal)) return cur;
        std::vector<AppProject> next = cur;
        next.push_back({p.projectID, p.name.empty() ? p.projectID : p.name, p.pathLocal, false});
        appended = true;
        return next;
      });
      if (!appended) continue;
      if (!fileExists(settingsPath(p.pathLocal))) {
        Settings s;
        s.Include = {"*"};
        s.Exclude = defaultExcludes();
        if (Status st = saveConfig(p.pathLocal, s); !st.isOk())
          logCritical(
              fmt::format("team {}: cannot create settings.json for shared project {} ({}): {}",
                          t.teamID, p.projectID, p.pathLocal, st.message()));
      }
      ++registered;
    }
  }
  if (registered == 0) return;
  if (Status st = saveGlobalConfig(); !st.isOk())
    logCritical(fmt::format(
        "cannot persist the project list after registering {} shared team project(s): {}",
        registered, st.message()));
  if (auto boot = teamRuntimeHooks().bootstrapNewProjects) boot();
  logLine(fmt::format("{} shared team project(s) registered on this machine", registered));
}

// Goes from the ID to the registered folder and from there to the team state, so the folder makes
// a project shared, even if the team knows it under another ID.
bool isTeamSharedProjectID(const std::string& projectID) {
  if (projectID.empty()) return false;
  for (const AppProject& p : globalConfigSnapshot().Projects) {
    if (p.ID != projectID) continue;
    if (p.Path.empty()) return false;
    return teamProjectForRoot(p.Path).has_value();
  }
  return false;
}

std::vector<SharedProjectRow> sharedProjectRows() {
  std::vector<SharedProjectRow> rows;
  const std::vector<AppProject> registered = projectsSnapshot();
  for (const TeamInfo& t : knownTeams()) {
    const bool hasKey = team::teamLatestKey(t.teamID).has_value();
    std::vector<TeamProject> ps = t.projects;
    std::stable_sort(ps.begin(), ps.end(),
                     [](const TeamProject& a, const TeamProject& b) { return a.name < b.name; });
    for (const TeamProject& p : ps) {
      SharedProjectRow r;
      r.teamID = t.teamID;
      r.teamName = t.name;
      r.role = t.role;
      r.projectID = p.projectID;
      r.name = p.name;
      r.path = p.pathLocal;
      r.hasPath = !p.pathLocal.empty();
      r.hasKey = hasKey;
      if (r.hasPath)
        for (const AppProject& a : registered)
          if (samePhysicalPath(a.Path, p.pathLocal)) r.registered = true;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

}  // namespace zv::teamrt
