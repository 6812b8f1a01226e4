#include "projects/manage.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/brand.h"
#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/carry.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::projects {

namespace {

constexpr int kDeleteTries = 30;

// Serialises the folder check and the list change of adds and moves.
std::mutex& changeMu() {
  static std::mutex mu;
  return mu;
}

PMRefusal notFound() {
  return PMRefusal{404, "not_found", "project not found"};
}

Json projectJSON(const std::string& id, const std::string& name, const std::string& path) {
  Json p = Json::object();
  p["id"] = id;
  p["name"] = name;
  p["path"] = path;
  return p;
}

// Applies the change to the first entry with that id; refreshes the
// configuration record when one was found.
// The project list could not be written: the change did not happen.
PMRefusal saveFailed(std::string_view what, const Status& st) {
  return PMRefusal{500, "save_failed",
                   "the project was not " + std::string(what) + ": " + st.message()};
}

bool pmUpdateEntry(const std::string& id, const std::function<void(AppProject&)>& change,
                   Status* saved) {
  bool found = false;
  Status st = projectsTryUpdate([&](const std::vector<AppProject>& cur) {
    std::vector<AppProject> next = cur;
    for (AppProject& p : next) {
      if (p.ID == id) {
        change(p);
        found = true;
        break;
      }
    }
    return next;
  });
  if (saved) *saved = st;
  if (!st) return false;
  if (found) logIfFailed("save global configuration", saveGlobalConfig());
  return found;
}

void bootstrapTask(const std::string& root, const StorePtr& store) {
  const IndexServices& svc = indexServices();
  bool empty = true;
  if (svc.getStats) {
    Result<Json> stats = svc.getStats(store);
    if (stats.isOk() && getIntCI(stats.value(), "file_count") > 0) empty = false;
  }
  if (empty) {
    logf("auto-bootstrap: {}", root);
    if (svc.enrichAndSave) {
      Result<Json> run = svc.enrichAndSave(root, store);
      if (!run.isOk()) logf("bootstrap {}: {}", root, run.message());
    }
  }
  // A project removed or moved away while it was being indexed gets no watcher.
  if (storeOpenFor(root) != store) return;
  if (svc.startWatchIfNeeded) svc.startWatchIfNeeded(root, store);
}

bool insideStateProjects(const std::string& c) {
  std::string base = platform::pathKey(stateDir()) + "/projects";
  if (!pathWithin(base, c) || c == base) return false;
  // Judged again where the folder really is: no link along its parents may
  // lead the deletion elsewhere.
  std::string realBase = pmRealPath(base);
  std::string realC = pmRealPath(platform::dirName(c)) + "/" + platform::baseName(c);
  return pathWithin(realBase, realC) && realC != realBase;
}

bool mayDelete(const std::string& c, const std::string& projectRoot) {
  if (platform::baseName(c) == std::string(brand::kDataDir) &&
      samePhysicalPath(platform::dirName(c), projectRoot))
    return true;
  return insideStateProjects(c);
}

}  // namespace

void setManageHandles(ProjectHandles* handles) {
  services().useHandles(handles);
}

std::string pmLocalSlug(std::string_view cleanedName) {
  std::string out;
  for (size_t i = 0; i < cleanedName.size();) {
    DecodedRune d = decodeRune(cleanedName, i);
    if (d.size == 0) break;
    i += d.size;
    char32_t c = d.rune;
    bool keep = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') ||
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out += keep ? static_cast<char>(c) : '-';
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "project";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::optional<PMRefusal> pmTeamGuard(const std::string& root, PMTeam* out) {
  *out = PMTeam{};
  std::optional<TeamProjectRef> t = teamProjectForRoot(root);
  if (!t) return std::nullopt;
  out->teamID = t->teamID;
  out->teamProjectID = t->teamProjectID;
  out->isTeam = true;
  std::optional<TeamInfo> info = teamByID(t->teamID);
  if (info && equalFold(info->role, "owner")) return std::nullopt;
  return PMRefusal{403, "team_owner_only",
                   "this project belongs to a team — only the team owner can rename, move or "
                   "remove it"};
}

std::optional<PMRefusal> pmCheckRename(const std::string& id, std::string_view name,
                                       AppProject* project, std::string* cleaned, PMTeam* team) {
  if (auto bad = pmCleanName(name, cleaned)) return bad;
  std::optional<AppProject> p = projectByID(id);
  if (!p) return notFound();
  PMTeam t;
  if (auto bad = pmTeamGuard(p->Path, &t)) return bad;
  *project = std::move(*p);
  if (team) *team = t;
  return std::nullopt;
}

std::optional<PMRefusal> pmCheckMove(const std::string& id, std::string_view folder,
                                     AppProject* project, std::string* resolved, PMTeam* team) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return notFound();
  PMTeam t;
  if (auto bad = pmTeamGuard(p->Path, &t)) return bad;
  if (auto bad = pmValidateFolder(folder, id, resolved)) return bad;
  *project = std::move(*p);
  if (team) *team = t;
  return std::nullopt;
}

void pmOpenAndIndex(const std::string& id, const std::string& root) {
  // Only a missing file gets the defaults: one the person writes meanwhile is
  // never replaced.
  struct stat sb {};
  if (::stat(settingsPath(root).c_str(), &sb) != 0 && errno == ENOENT) {
    Status s = createConfig(root, defaultSettings());
    if (!s.isOk())
      logCriticalf("cannot create settings.json for {} ({}): {}", id, root, s.message());
  }
  Result<StorePtr> store = registryGet(root);
  if (!store.isOk()) {
    logf("{}: cannot open the index yet: {}", id, store.message());
    return;
  }
  logIfFailed("open the project's index", services().handles().store(id));
  logIfFailed("open the project's sessions", sdbRegistryGet(root));
  StorePtr s = store.value();
  goSafe("bootstrap " + root, [root, s] { bootstrapTask(root, s); });
  goSafe("connect-auto-project", [root] { connectAutoProject(root, true); });
}

void pmEmit(const std::string& root, const std::string& action, const std::string& objectID,
            const std::string& summary,
            const std::vector<std::pair<std::string, std::string>>& diff,
            const std::string& eventID) {
  Event ev;
  ev.ID = eventID;
  ev.Kind = "project";
  ev.Action = action;
  ev.ObjectID = objectID;
  ev.Summary = summary;
  if (!diff.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : diff)
      d[k] = v;
    ev.DiffJSON = encodeJSON(d);
  }
  emitEvent(root, std::move(ev));
}

PMDeleted pmDeleteIndexData(const std::string& projectRoot, const std::string& dataDir) {
  PMDeleted out;
  std::vector<std::string> cands{
      platform::joinPath(platform::pathKey(projectRoot), std::string(brand::kDataDir))};
  if (!trimSpace(dataDir).empty() && !samePhysicalPath(dataDir, cands.front()))
    cands.push_back(platform::pathKey(trimSpace(dataDir)));
  for (const std::string& c : cands) {
    if (!mayDelete(c, projectRoot)) {
      out.err = Status::error("refusing to delete " + c + ": not a " + std::string(brand::kName) +
                              " data folder");
      continue;
    }
    std::error_code ec;
    std::filesystem::file_status fs = std::filesystem::symlink_status(c, ec);
    if (fs.type() == std::filesystem::file_type::not_found) continue;
    Status last;
    bool done = false;
    for (int attempt = 0; attempt < kDeleteTries; ++attempt) {
      ec.clear();
      // remove_all never follows links: a link is removed, not what it names.
      std::filesystem::remove_all(c, ec);
      if (!ec) {
        done = true;
        break;
      }
      last = Status::error("remove " + c + ": " + ec.message());
      services().timerClock().sleepFor(services().deleteRetryWait.load());
    }
    if (done) {
      out.dirs.push_back(c);
    } else {
      out.err = last;
    }
  }
  return out;
}

// ---- Handlers ------------------------------------------------------------------

void apiProjectManageAdd(web::Request& r, HttpResponse& w) {
  std::string name, path;
  if (auto bad = pmDecode(r, {{"name", &name}, {"path", &path}})) return writePMRefusal(w, *bad);
  std::string folder, cleaned, stem, id;
  {
    std::lock_guard<std::mutex> lk(changeMu());
    if (auto bad = pmValidateFolder(path, "", &folder)) return writePMRefusal(w, *bad);
    std::string proposed(trimSpace(name));
    if (proposed.empty()) proposed = platform::baseName(folder);
    if (auto bad = pmCleanName(proposed, &cleaned)) return writePMRefusal(w, *bad);
    stem = pmLocalSlug(cleaned);
    Status saved = projectsTryUpdate([&](const std::vector<AppProject>& cur) {
      auto taken = [&](const std::string& want) {
        for (const AppProject& p : cur)
          if (p.ID == want) return true;
        return false;
      };
      id = stem;
      while (taken(id))
        id += "_";
      std::vector<AppProject> next = cur;
      next.push_back(AppProject{id, cleaned, folder, false});
      return next;
    });
    if (!saved) return writePMRefusal(w, saveFailed("added", saved));
  }
  if (id != stem) logf("project id {} is taken — registered as {}", stem, id);
  globalConfigUpdate([&](GlobalConfig& c) {
    if (c.ActiveProject.empty()) c.ActiveProject = id;
  });
  logIfFailed("save global configuration", saveGlobalConfig());
  clearRootReleased(folder);
  projectDataDirInvalidate(folder);
  pmOpenAndIndex(id, folder);
  pmEmit(folder, "added", id, "Project added: " + cleaned + " (" + folder + ")",
         {{"name", cleaned}, {"path", folder}});
  logf("project added: {} ({})", id, folder);
  Json body = Json::object();
  body["ok"] = true;
  body["project"] = projectJSON(id, cleaned, folder);
  body["indexing"] = true;
  writeJSON(w, body);
}

void apiProjectManageRename(web::Request& r, HttpResponse& w, const std::string& id) {
  std::string name;
  if (auto bad = pmDecode(r, {{"name", &name}})) return writePMRefusal(w, *bad);
  std::string cleaned;
  AppProject p;
  PMTeam team;
  if (auto bad = pmCheckRename(id, name, &p, &cleaned, &team)) return writePMRefusal(w, *bad);
  if (cleaned == p.Name) {
    Json body = Json::object();
    body["ok"] = true;
    body["unchanged"] = true;
    body["project"] = projectJSON(p.ID, p.Name, p.Path);
    return writeJSON(w, body);
  }
  Status saved;
  if (!pmUpdateEntry(
          id, [&](AppProject& e) { e.Name = cleaned; }, &saved))
    return writePMRefusal(w, saved ? notFound() : saveFailed("renamed", saved));
  if (team.isTeam) setTeamProjectName(team.teamID, team.teamProjectID, cleaned);
  pmEmit(p.Path, "renamed", id, "Project renamed: " + p.Name + " → " + cleaned,
         {{"from", p.Name}, {"to", cleaned}});
  logf("project {} renamed → {}", id, cleaned);
  Json body = Json::object();
  body["ok"] = true;
  body["project"] = projectJSON(id, cleaned, p.Path);
  writeJSON(w, body);
}

void apiProjectManageMove(web::Request& r, HttpResponse& w, const std::string& id) {
  std::string path;
  if (auto bad = pmDecode(r, {{"path", &path}})) return writePMRefusal(w, *bad);
  std::string oldRoot, newRoot, name, oldData;
  PMTeam team;
  {
    std::lock_guard<std::mutex> lk(changeMu());
    AppProject p;
    if (auto bad = pmCheckMove(id, path, &p, &newRoot, &team)) return writePMRefusal(w, *bad);
    oldRoot = p.Path;
    name = p.Name;
    if (samePhysicalPath(oldRoot, newRoot)) {
      Json body = Json::object();
      body["ok"] = true;
      body["unchanged"] = true;
      body["project"] = projectJSON(id, name, oldRoot);
      return writeJSON(w, body);
    }
    oldData = projectDataDir(oldRoot);
    std::string awayID = "e_" + newEventID();
    noteMovedAwayEvent(awayID);
    pmEmit(oldRoot, "moved", id, "Project moved away: " + oldRoot + " → " + newRoot,
           {{"from", oldRoot}, {"to", newRoot}}, awayID);
    services().handles().forget(id);
    Status saved;
    if (!pmUpdateEntry(
            id, [&](AppProject& e) { e.Path = newRoot; }, &saved))
      return writePMRefusal(w, saved ? notFound() : saveFailed("moved", saved));
  }
  closeProjectStoresOpt(oldRoot, false);
  releaseAbandonedRootLater(oldRoot);
  projectDataDirInvalidate(oldRoot);
  markRootReleased(oldRoot);
  clearRootReleased(newRoot);
  projectDataDirInvalidate(newRoot);
  int64_t carried = carryKnowledgeAfterMove(id, oldData, newRoot);
  if (team.isTeam) {
    setTeamProjectPath(team.teamProjectID, newRoot);
    goSafe("team-sync", [] { teamSyncNow(); });
  }
  pmOpenAndIndex(id, newRoot);
  pmEmit(newRoot, "moved", id, "Project moved: " + oldRoot + " → " + newRoot,
         {{"from", oldRoot}, {"to", newRoot}});
  logf("project {} moved: {} → {}", id, oldRoot, newRoot);
  Json body = Json::object();
  body["ok"] = true;
  body["moved"] = true;
  body["indexing"] = true;
  body["knowledge_carried"] = carried;
  body["project"] = projectJSON(id, name, newRoot);
  writeJSON(w, body);
}

void apiProjectManageRemove(web::Request& r, HttpResponse& w, const std::string& id) {
  bool deleteData = false;
  if (r.hasBody()) {
    if (auto bad = pmDecode(r, {{"delete_index_data", nullptr, &deleteData}}))
      return writePMRefusal(w, *bad);
  }
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writePMRefusal(w, notFound());
  PMTeam team;
  if (auto bad = pmTeamGuard(p->Path, &team)) return writePMRefusal(w, *bad);
  if (team.isTeam)
    return writePMRefusal(w, PMRefusal{409, "team_shared",
                                       "this project is shared with your team — stop sharing it "
                                       "first, then remove it"});
  const std::string root = p->Path;
  const std::string dataDir = projectDataDir(root);
  if (!deleteData) logIfFailed("open the project's sessions", sdbRegistryGet(root));
  pmEmit(root, "removed", id,
         "Project removed from " + std::string(brand::kName) + ": " + p->Name + " (" + root +
             ") — its files were not touched",
         {{"name", p->Name}, {"path", root}});
  std::string firstLeft;
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    std::vector<AppProject> next;
    for (const AppProject& e : cur) {
      if (e.ID != id) next.push_back(e);
    }
    firstLeft = next.empty() ? std::string() : next.front().ID;
    return next;
  });
  projectForgetID(id);
  globalConfigUpdate([&](GlobalConfig& c) {
    if (c.ActiveProject == id) c.ActiveProject = firstLeft;
  });
  logIfFailed("save global configuration", saveGlobalConfig());
  services().handles().forget(id);
  const IndexServices& svc = indexServices();
  if (svc.stopWatch) svc.stopWatch(root);
  closeProjectStoresOpt(root, false);
  releaseAbandonedRootLater(root);
  projectDataDirInvalidate(root);
  markRootReleased(root);
  Json body = Json::object();
  body["ok"] = true;
  body["removed"] = id;
  body["files_touched"] = false;
  if (deleteData) {
    PMDeleted del = pmDeleteIndexData(root, dataDir);
    body["index_data_deleted"] = del.err.isOk();
    body["deleted_dirs"] = del.dirs.empty() ? Json(nullptr) : Json(del.dirs);
    if (!del.err.isOk())
      body["warning"] =
          "the project was removed, but its index data could not be deleted: " + del.err.message();
  }
  logf("project {} removed ({}) — files untouched, index data deleted: {}", id, root,
       deleteData ? "true" : "false");
  writeJSON(w, body);
}

}  // namespace zv::projects
