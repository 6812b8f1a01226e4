/*
 * Serves the routes that read and change a project's settings, its name and folder, and the active
 * project. The list routes share one path: decode the body, find the project, normalise the entry,
 * change the settings under the project's lock, then start an index run. An add that finds its
 * entry present answers early without writing or indexing. The edit route works on the project
 * list instead: it validates first, applies the change in one update of the list, carries the
 * stores over if the folder changed, and saves the configuration last.
 */
#include "views/projectsettings.h"

#include <algorithm>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/carry.h"
#include "projects/closestores.h"
#include "projects/datadir.h"
#include "projects/folders.h"
#include "projects/manage.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamroles.h"
#include "projects/teamstub.h"
#include "views/indexroutes.h"
#include "web/guards.h"

namespace zv::views {

namespace {

// Adds the entry unless the list has it; false when it was already there.
bool appendOnce(std::vector<std::string>& list, const std::string& entry) {
  // Compares the exact text, so callers must normalise an entry first or the same folder could be
  // stored under two spellings.
  if (std::find(list.begin(), list.end(), entry) != list.end()) return false;
  list.push_back(entry);
  return true;
}

using Json = nlohmann::ordered_json;

// One lock per project id around each read-change-write of its settings.
struct SettingsLocks {
  // Guards the map alone; it is held just long enough to find or create a project's mutex, so work
  // on one project does not block another.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> byID;
};

// Hands out shared ownership, so the caller can lock the mutex after the map's lock is released.
// The same id gives the same mutex for the whole run.
std::shared_ptr<std::mutex> settingsLock(const std::string& id) {
  SettingsLocks& s = projects::services().state<SettingsLocks>();
  std::lock_guard lk(s.mu);
  std::shared_ptr<std::mutex>& m = s.byID[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The body's "path" member as text; nullopt when the body does not decode.
std::optional<std::string> bodyPath(web::Request& r) {
  web::BodyRead b = r.readBody(64u << 20);
  if (!b.ok()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(b.bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("path");
  // A missing or null path is empty text rather than a decoding failure; the handlers answer "path
  // required" to both.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json textAnswer(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json j = Json::object();
  j["ok"] = "true";
  for (const auto& [k, v] : members)
    j[k] = v;
  return j;
}

// Reads, changes and writes the project's settings under its lock; the
// change answers false to write nothing. The write's error, if any.
Status changeSettings(const AppProject& p, const std::function<bool(Settings&)>& change,
                      bool* wrote) {
  // Declared before the guard, so the mutex outlives the lock held on it.
  std::shared_ptr<std::mutex> mu = settingsLock(p.ID);
  std::lock_guard lk(*mu);
  // Loaded inside the lock: a copy read earlier could miss another request's entry, and saving it
  // would drop that entry.
  Settings s = loadConfig(p.Path);
  *wrote = change(s);
  if (!*wrote) return Status::ok();
  return saveConfig(p.Path, s);
}

// Inner slashes stay. For "/gen_out/" the first other character is at 1 and the last at 7, so 7 -
// 1 + 1 = 7 characters remain: "gen_out". Text of slashes alone becomes empty.
std::string stripSlashes(std::string s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string excludeEntryFor(const std::string& value) {
  // Backslashes are turned before the strip, so a leading one goes too: "\gen_out/" is stored as
  // "gen_out".
  return stripSlashes(platform::toSlash(trimSpace(value)));
}

std::string includeEntryFor(const std::string& root, const std::string& value, bool* outside) {
  *outside = false;
  std::string v(trimSpace(value));
  if (v == "*") return v;
  // Both sides are cleaned first, so the project folder written with a trailing slash still
  // becomes "*".
  if (platform::cleanPath(platform::toSlash(v)) == platform::cleanPath(platform::toSlash(root)))
    return "*";
  std::string rel;
  if (platform::isAbsPath(v)) {
    // Both paths are compared in their key form, and the relative entry is taken from that form.
    std::optional<std::string> within = relWithin(platform::pathKey(root), platform::pathKey(v));
    if (!within) {
      *outside = true;
      return "";
    }
    rel = *within;
    if (rel == ".") return "*";
  } else {
    rel = platform::toSlash(v);
    // Gives "./src" and "src" the same entry, which the duplicate check relies on.
    if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
  }
  // Blanks make an empty entry, which stays the project folder.
  if (rel.empty()) return rel;
  // Catches relative values that climb out, such as "../x", which the branch above does not check.
  if (!containedPath(root, rel)) {
    *outside = true;
    return "";
  }
  return rel;
}

void apiConfig(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  Settings s = loadConfig(p->Path);
  Json j = Json::object();
  j["root"] = p->Path;
  j["include"] = s.Include;
  j["exclude"] = s.Exclude;
  // Comes from the global configuration, not from the project's own settings.
  j["ui_lang"] = globalConfigSnapshot().UILang;
  writeJSON(w, j);
}

void apiExcludeAdd(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<std::string> path = bodyPath(r);
  if (!path || trimSpace(*path).empty()) return writeErr(w, 400, "path required");
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  std::string entry = excludeEntryFor(*path);
  bool wrote = false;
  Status st = changeSettings(
      *p, [&](Settings& s) { return appendOnce(s.Exclude, entry); }, &wrote);
  if (!st.isOk()) return writeErr(w, 500, st.message());
  // Nothing was written, so no index run is started either.
  if (!wrote) return writeJSON(w, textAnswer({{"msg", "already present"}}));
  triggerBootstrap(id);
  writeJSON(w, textAnswer({{"excluded", entry}}));
}

void apiExcludeRemove(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<std::string> path = bodyPath(r);
  if (!path || trimSpace(*path).empty()) return writeErr(w, 400, "path required");
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  // Trimmed but not normalised, so it must equal the stored text: "/gen_out" does not remove
  // "gen_out".
  std::string entry(trimSpace(*path));
  bool wrote = false;
  Status st = changeSettings(
      *p,
      [&](Settings& s) {
        std::erase(s.Exclude, entry);
        // Returns true even when nothing matched, so a removal always saves and re-indexes.
        return true;
      },
      &wrote);
  if (!st.isOk()) return writeErr(w, 500, st.message());
  triggerBootstrap(id);
  writeJSON(w, textAnswer({{"removed", entry}}));
}

void apiPathAdd(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<std::string> path = bodyPath(r);
  // Tests the untrimmed text, unlike the exclude routes: a value of blanks passes and becomes the
  // empty entry.
  if (!path || path->empty()) return writeErr(w, 400, "path required");
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  bool outside = false;
  std::string entry = includeEntryFor(p->Path, *path, &outside);
  if (outside) return writeErr(w, 400, "path outside the project: " + *path);
  bool wrote = false;
  Status st = changeSettings(
      *p, [&](Settings& s) { return appendOnce(s.Include, entry); }, &wrote);
  if (!st.isOk()) return writeErr(w, 500, st.message());
  if (!wrote) return writeJSON(w, textAnswer({{"msg", "already present"}}));
  triggerBootstrap(id);
  writeJSON(w, textAnswer({{"path", entry}}));
}

void apiPathRemove(web::Request& r, HttpResponse& w, const std::string& id) {
  std::optional<std::string> path = bodyPath(r);
  if (!path || path->empty()) return writeErr(w, 400, "path required");
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  std::string entry(trimSpace(*path));
  bool wrote = false;
  Status st = changeSettings(
      *p,
      [&](Settings& s) {
        std::erase(s.Include, entry);
        return true;
      },
      &wrote);
  if (!st.isOk()) return writeErr(w, 500, st.message());
  triggerBootstrap(id);
  writeJSON(w, textAnswer({{"removed", entry}}));
}

void apiActivate(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  if (!projectByID(id)) return writeErr(w, 404, "project not found");
  globalConfigUpdate([&](GlobalConfig& c) { c.ActiveProject = id; });
  Status st = saveGlobalConfig();
  if (!st.isOk()) return writeErr(w, 500, "cannot save config: " + st.message());
  logf("active project \xE2\x86\x92 {}", id);
  writeJSON(w, textAnswer({{"active_project", id}}));
}

namespace {

constexpr const char* kTeamEditRefusal =
    "this is a team project \xE2\x80\x94 change its folder from the Team section, so the change "
    "reaches your team's server too";

// Shared by the early check and the one inside the list update, so the caller gets the same text
// whichever finds the clash.
std::string folderTakenText(const std::string& name) {
  return "that folder is already the folder of project \"" + name +
         "\" \xE2\x80\x94 pick another one";
}

// The other registered project whose folder is that place, if any.
std::optional<AppProject> folderOwner(const std::vector<AppProject>& list, const std::string& id,
                                      const std::string& folder) {
  for (const AppProject& o : list)
    if (o.ID != id && samePhysicalPath(o.Path, folder)) return o;
  return std::nullopt;
}

// Closes the old folder's stores, carries the knowledge over and opens and
// indexes the new folder.
void carryMove(const std::string& id, const std::string& oldRoot, const std::string& newRoot,
               const std::string& oldData) {
  // The order matters: the old stores are closed before the knowledge is carried, and the new
  // folder is opened and indexed after it.
  projects::services().handles().forget(id);
  projects::closeProjectStoresOpt(oldRoot, false);
  projects::releaseAbandonedRootLater(oldRoot);
  projects::projectDataDirInvalidate(oldRoot);
  projects::markRootReleased(oldRoot);
  // Clears the mark that an earlier move away from this folder may have left through the call
  // above.
  projects::clearRootReleased(newRoot);
  projects::projectDataDirInvalidate(newRoot);
  projects::carryKnowledgeAfterMove(id, oldData, newRoot);
  projects::pmOpenAndIndex(id, newRoot);
}

}  // namespace

void apiProjectEdit(web::Request& r, web::Response& w, const std::string& id) {
  web::BodyRead b = r.readBody(projects::kPMBodyLimit);
  if (b.tooLarge) return writeErr(w, 400, "invalid JSON: body larger than 65536 bytes");
  if (!b.ok()) return writeErr(w, 400, "invalid JSON: the body could not be read");
  // An absent or null member stays empty, which further down means "keep the present value".
  std::string name, path;
  try {
    nlohmann::json j = nlohmann::json::parse(b.bytes);
    if (!j.is_object()) return writeErr(w, 400, "invalid JSON: the body is not an object");
    // get throws for a value that is not text, so {"name": 5} ends in the catch below as a 400.
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) name = it->get<std::string>();
    if (auto it = j.find("path"); it != j.end() && !it->is_null()) path = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return writeErr(w, 400, std::string("invalid JSON: ") + e.what());
  }
  std::optional<AppProject> p = projectByID(id);
  if (!p) return writeErr(w, 404, "project not found");
  // Comes before name and path are looked at, so even an empty edit of a team project is refused.
  if (projects::teamProjectForRoot(p->Path)) return writeErr(w, 403, kTeamEditRefusal);

  std::string newName(trimSpace(name));
  if (newName.empty()) newName = p->Name;
  // Counts code points and cuts between them, so a long name cannot end in half a character.
  if (runeCount(newName) > kEditNameMax) newName = std::string(utf8CutRunes(newName, kEditNameMax));

  std::string newRoot = p->Path;
  bool pathGiven = !trimSpace(path).empty();
  bool moved = false;
  if (pathGiven) {
    Result<std::string> resolved = projects::resolveExistingDir(path);
    // A folder that does not resolve counts as a move, so the session check runs before its error
    // is reported: without a session the answer does not tell whether the folder exists.
    moved = !resolved.isOk() || !samePhysicalPath(p->Path, resolved.value());
    // Pointing a project at another folder serves that folder to every agent:
    // only the person at the dashboard may do it.
    if (moved && !web::requireWebAuth(w, r)) return;
    if (!resolved.isOk()) return writeErr(w, 400, resolved.message());
    newRoot = resolved.value();
  }
  if (moved) {
    // An early answer from a snapshot; the check inside the list update is the one that decides.
    if (std::optional<AppProject> o = folderOwner(projectsSnapshot(), id, newRoot))
      return writeErr(w, 409, folderTakenText(o->Name));
    std::string checked;
    if (std::optional<projects::PMRefusal> bad = projects::pmValidateFolder(newRoot, id, &checked))
      return writeErr(w, bad->Status, bad->Message);
  }
  // Reached for an empty body, or for the present folder in another spelling with the same name.
  // Nothing is saved.
  if (!moved && newName == p->Name) {
    Json j = Json::object();
    j["ok"] = true;
    j["id"] = id;
    j["name"] = p->Name;
    j["path"] = p->Path;
    j["unchanged"] = true;
    return writeJSON(w, j);
  }

  std::string oldRoot = p->Path;
  // Taken before the list changes and before carryMove invalidates the old folder's data
  // directory.
  std::string oldData = moved ? projects::projectDataDir(oldRoot) : std::string();
  bool found = false;
  std::optional<AppProject> taken;
  projectsUpdate([&](const std::vector<AppProject>& cur) {
    if (moved) {
      // Checked again against the list being changed: two moves to one
      // folder at once cannot both pass.
      if ((taken = folderOwner(cur, id, newRoot))) return cur;
    }
    std::vector<AppProject> next = cur;
    for (AppProject& e : next) {
      if (e.ID != id) continue;
      e.Name = newName;
      // Also applies without a move: the same place given in another spelling is stored in its
      // resolved form.
      if (pathGiven) e.Path = newRoot;
      found = true;
      break;
    }
    return next;
  });
  if (taken) return writeErr(w, 409, folderTakenText(taken->Name));
  // The project can have been removed between the lookup above and the update.
  if (!found) return writeErr(w, 404, "project not found");
  // Runs after the list holds the new folder and before the configuration is saved.
  if (moved) carryMove(id, oldRoot, newRoot, oldData);
  Status st = saveGlobalConfig();
  if (!st.isOk()) return writeErr(w, 500, "cannot save config: " + st.message());
  if (moved)
    logf("project {} moved: {} \xE2\x86\x92 {}", id, oldRoot, newRoot);
  else
    logf("project {} renamed \xE2\x86\x92 {}", id, newName);
  Json j = Json::object();
  j["ok"] = true;
  j["id"] = id;
  j["name"] = newName;
  j["path"] = newRoot;
  j["moved"] = moved;
  writeJSON(w, j);
}

}  // namespace zv::views
