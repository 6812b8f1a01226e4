// Automatic mapping of unmapped team projects to local projects (by the slug
// of the local project's id), its back-off, and the share modes written into
// the mapped projects' settings.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/services.h"
#include "projects/teamroles.h"
#include "team/apply.h"
#include "team/kickloop.h"
#include "team/runtime.h"
#include "team/service.h"
#include "teamrt/state.h"

namespace zv::teamrt {

namespace {

// Back-off record of one team project. Once done is set, the project is not tried again; until
// then nextTry holds the earliest time of the next try. A fresh entry has the zero time there, so
// it blocks nothing.
struct AutoMapEntry {
  bool done = false;
  SysTime nextTry{};
  std::chrono::seconds backoff{0};
};

struct AutoMapState {
  std::mutex mu;
  // Keyed by the team project id alone; the team id plays no part in the back-off.
  std::map<std::string, AutoMapEntry> entries;  // guarded by mu
  team::KickLoop kick;
};

AutoMapState& autoMap() {
  return projects::services().state<AutoMapState>();
}

// The lock of the team state shared with the projects code. Functions here that read
// teamStateLocked() hold it in shared mode for as long as they use the returned reference.
std::shared_mutex& mu() {
  return projects::teamStateLock().mu;
}

// Dash and underscore count as word characters, so teamProjectSlug copies them as they are. Bytes
// of non-ASCII letters do not count and end up in a dash.
bool asciiWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The folder as a table key: the POSIX path rule (cleaned, "/" separators,
// letter case kept).
std::string folderKey(const std::string& folder) {
  return platform::pathKey(folder);
}

// True only for a finished project. One that is merely waiting out its back-off is not settled, so
// teamPendingMapForRoot still reports it as pending.
bool settled(const std::string& id) {
  AutoMapState& s = autoMap();
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(id);
  return it != s.entries.end() && it->second.done;
}

struct Unmapped {
  std::string teamID, projectID;
};

// The candidates of one team project among the registered projects: folders
// of projects not disabled, with a path, whose id's slug is the project id
// and whose folder is not mapped to another team project. `refusals` gets
// the critical lines of the folders mapped elsewhere.
std::vector<std::string> candidatesFor(const Unmapped& u, const std::vector<AppProject>& local,
                                       const std::map<std::string, std::string>& mapped,
                                       std::vector<std::string>* refusals) {
  std::vector<std::string> out;
  for (const AppProject& p : local) {
    if (p.Disabled || trimSpace(p.Path).empty()) continue;
    if (teamProjectSlug(p.ID) != u.projectID) continue;
    // A folder mapped to this same team project stays a candidate; only a mapping to a different
    // one rules it out. Callers that pass no refusals list get the same result without the
    // message.
    auto m = mapped.find(folderKey(p.Path));
    if (m != mapped.end() && m->second != u.projectID) {
      if (refusals)
        refusals->push_back(
            fmt::format("team {}: local project {} ({}) is already mapped to team project {} - not "
                        "auto-mapping it to {}",
                        u.teamID, p.ID, p.Path, m->second, u.projectID));
      continue;
    }
    out.push_back(p.Path);
  }
  return out;
}

}  // namespace

// Each run of other characters becomes one dash, then outer dashes go and letters are lowered: "My
// App (v2)" turns into "My-App-v2-" and ends as "my-app-v2". Team project ids are compared with
// this result byte for byte, so a change to any step changes which local projects match.
std::string teamProjectSlug(std::string_view text) {
  std::string s;
  bool run = false;
  for (unsigned char c : text) {
    if (asciiWordChar(c)) {
      s.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      s.push_back('-');
      run = true;
    }
  }
  auto trimDash = [](std::string& v) {
    size_t a = v.find_first_not_of('-');
    if (a == std::string::npos) {
      v.clear();
      return;
    }
    size_t b = v.find_last_not_of('-');
    v = v.substr(a, b - a + 1);
  };
  trimDash(s);
  s = asciiLower(s);
  // Dashes from the text can stand next to inserted ones: "a - b" gives "a---b" after the loop
  // above. One dash is erased per pass until no pair is left, giving "a-b".
  for (size_t at; (at = s.find("--")) != std::string::npos;)
    s.erase(at, 1);
  trimDash(s);
  // Text without a usable character, such as "" or "!!!", gets this fixed slug, so the result is
  // never empty.
  if (s.empty()) return "team";
  // By now the text is plain ASCII, so cutting at 48 bytes cannot split a character.
  if (s.size() > 48) s.resize(48);
  return s;
}

// An unknown project is free to try, a done one is blocked for good, and the rest are blocked
// until nextTry; at exactly that time the try is allowed.
bool teamAutoMapBlocked(const std::string& teamProjectID) {
  const SysTime now = team::teamWallNow();
  AutoMapState& s = autoMap();
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(teamProjectID);
  if (it == s.entries.end()) return false;
  if (it->second.done) return true;
  return now < it->second.nextTry;
}

// A settled result covers success as well as a failure that a retry would not be tried for, and
// nothing here clears it again. An unsettled one pushes the next try further out.
void noteTeamAutoMapResult(const std::string& teamProjectID, bool isSettled) {
  const SysTime now = team::teamWallNow();
  AutoMapState& s = autoMap();
  std::lock_guard lk(s.mu);
  AutoMapEntry& e = s.entries[teamProjectID];
  if (isSettled) {
    e.done = true;
    return;
  }
  constexpr std::chrono::seconds kCap{900};
  if (e.backoff.count() == 0) {
    e.backoff = std::chrono::seconds(30);
  } else if (e.backoff < kCap) {
    // Repeated failures wait 30, 60, 120, 240, 480 and then 900 seconds: doubling 480 would give
    // 960, which the cap cuts. At the cap the wait stays the same.
    e.backoff = std::min(e.backoff * 2, kCap);
  }
  e.nextTry = now + e.backoff;
}

// A project counts as mapped when either its own pathLocal or the paths table holds a non-blank
// folder. Back-off is not looked at, so true does not mean that a try is due.
bool teamHasUnmappedProject() {
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  for (const TeamInfo& t : st.known)
    for (const TeamProject& p : t.projects) {
      if (p.projectID.empty() || !trimSpace(p.pathLocal).empty()) continue;
      auto it = st.paths.find(p.projectID);
      if (it == st.paths.end() || trimSpace(it->second).empty()) return true;
    }
  return false;
}

void autoMapTeamProjects() {
  // Folders taken by the projects of all known teams are gathered before any matching, so a
  // conflict is seen even when the other project belongs to a team handled later.
  std::map<std::string, std::string> mapped;
  for (const TeamInfo& t : knownTeams())
    for (const TeamProject& p : t.projects)
      if (!p.pathLocal.empty() && !p.projectID.empty())
        mapped[folderKey(p.pathLocal)] = p.projectID;
  const std::vector<AppProject> local = projectsSnapshot();
  int count = 0;
  for (const TeamInfo& t : knownTeams()) {
    for (const TeamProject& p : t.projects) {
      if (!p.pathLocal.empty() || p.projectID.empty()) continue;
      std::vector<std::string> refusals;
      const std::vector<std::string> cands =
          candidatesFor({t.teamID, p.projectID}, local, mapped, &refusals);
      for (const std::string& line : refusals)
        logCritical(line);
      if (cands.empty()) continue;
      // Several matches are refused before the back-off is touched. The project therefore keeps no
      // entry from this, and can be mapped on a later pass once a single candidate remains.
      if (cands.size() > 1) {
        logCritical(fmt::format(
            "team {}: {} local projects map to the slug {} ({}) - refusing to guess; set the "
            "folder for this project by hand",
            t.teamID, cands.size(), quoteQ(p.projectID), fmt::join(cands, ", ")));
        continue;
      }
      if (teamAutoMapBlocked(p.projectID)) continue;
      Result<std::string> dir = projects::resolveExistingDir(cands[0]);
      if (!dir) {
        logCritical(fmt::format("team {}: project {} matches a local project but {}", t.teamID,
                                p.projectID, dir.message()));
        // A folder that cannot be resolved settles the project, so later passes stop at
        // teamAutoMapBlocked instead of failing here again.
        noteTeamAutoMapResult(p.projectID, true);
        continue;
      }
      // The server is told first. If the call fails, the local path stays unset and only the
      // back-off advances, so a later pass can repeat the whole step.
      Result<nlohmann::json> told = team::teamServerCall(
          "POST", "/team/project-path", {{"project_id", p.projectID}, {"path", *dir}});
      if (!told) {
        logCritical(fmt::format("team {}: could not register folder {} for project {}: {}",
                                t.teamID, *dir, p.projectID, told.message()));
        noteTeamAutoMapResult(p.projectID, false);
        continue;
      }
      noteTeamAutoMapResult(p.projectID, true);
      setTeamProjectPath(p.projectID, *dir);
      // Keeps the table current within this pass, so a later team project that matches the same
      // folder is refused.
      mapped[folderKey(*dir)] = p.projectID;
      logLine(fmt::format("team {}: project {} mapped to existing local folder {}", t.teamID,
                          p.projectID, *dir));
      ++count;
    }
  }
  // Runs once after the loop, and only if something was mapped, because the new folders still need
  // their team's share mode.
  if (count > 0) {
    applyTeamShareModes();
    team::teamSyncNow();
  }
}

void teamKickAutoMap() {
  autoMap().kick.run("team-auto-map", [] { autoMapTeamProjects(); });
}

std::optional<TeamProjectRef> teamPendingMapForRoot(const std::string& root) {
  if (trimSpace(root).empty()) return std::nullopt;
  std::map<std::string, std::string> mapped;
  std::vector<Unmapped> unmapped;
  {
    std::shared_lock lk(mu());
    const TeamState& st = teamStateLocked();
    for (const TeamInfo& t : st.known)
      for (const TeamProject& p : t.projects) {
        std::string folder = p.pathLocal;
        if (trimSpace(folder).empty()) {
          auto it = st.paths.find(p.projectID);
          folder = it == st.paths.end() ? std::string() : it->second;
        }
        if (!trimSpace(folder).empty()) {
          mapped[folderKey(folder)] = p.projectID;
        } else if (!p.projectID.empty()) {
          unmapped.push_back({t.teamID, p.projectID});
        }
      }
  }
  const std::vector<AppProject> local = projectsSnapshot();
  for (const Unmapped& u : unmapped) {
    if (settled(u.projectID)) continue;
    std::vector<std::string> cands = candidatesFor(u, local, mapped, nullptr);
    // Mirrors the rule of autoMapTeamProjects: with two or more candidates nothing would be
    // mapped, so nothing is pending either.
    if (cands.size() == 1 && samePhysicalPath(cands[0], root))
      return TeamProjectRef{u.teamID, u.projectID};
  }
  return std::nullopt;
}

// Looks through dormant teams and returns the first whose project folder is physically the given
// root, with the team id standing in for an empty name.
std::optional<projects::TeamInactive> teamInactiveForRoot(const std::string& root) {
  if (trimSpace(root).empty()) return std::nullopt;
  std::shared_lock lk(mu());
  const TeamState& st = teamStateLocked();
  for (const auto& [id, d] : st.dormant)
    for (const TeamProject& p : d.team.projects) {
      std::string folder = p.pathLocal;
      if (trimSpace(folder).empty()) {
        auto it = st.paths.find(p.projectID);
        folder = it == st.paths.end() ? std::string() : it->second;
      }
      if (!trimSpace(folder).empty() && samePhysicalPath(folder, root))
        return projects::TeamInactive{d.team.name.empty() ? d.team.teamID : d.team.name, d.status};
    }
  return std::nullopt;
}

void applyTeamShareModes() {
  for (const TeamInfo& t : knownTeams()) {
    if (t.shareMode.empty()) continue;
    for (const TeamProject& p : t.projects) {
      if (p.pathLocal.empty() || !dirExists(p.pathLocal)) continue;
      const std::string& folder = p.pathLocal;
      Status err;
      Settings s = loadConfig(folder, &err);
      // Settings that cannot be read are left untouched, and the remaining projects are still
      // handled.
      if (!err.isOk()) {
        logLine(fmt::format("team {}: cannot read settings of {}: {}", t.teamID, folder,
                            err.message()));
        continue;
      }
      // The project's own mode wins over the team's: with "save" on the team and none on the
      // project, the project gets "save".
      const std::string want = p.shareMode.empty() ? t.shareMode : p.shareMode;
      // An unchanged mode ends here, so repeated calls neither rewrite settings nor close open
      // stores.
      if (s.ShareMode == want) continue;
      const bool wasSave = s.ShareMode == "save";
      if (Status st = updateSettingsFields(folder, Json{{"share_mode", want}}); !st.isOk()) {
        logCritical(fmt::format("team {}: cannot write share mode to {}: {}", t.teamID, folder,
                                st.message()));
        continue;
      }
      if (wasSave && want != "save") projects::markProjectPushPeriod(folder);
      // The data folder depends on the share mode just written. What is remembered about it is
      // dropped before the stores close and once more afterwards, so a lookup made during the
      // close does not linger.
      projects::projectDataDirInvalidate(folder);
      projects::closeProjectStoresOpt(folder, true);
      projects::projectDataDirInvalidate(folder);
      logLine(fmt::format("team {}: project {} now in share mode {}", t.teamID, p.projectID,
                          quoteQ(want)));
    }
  }
}

}  // namespace zv::teamrt
