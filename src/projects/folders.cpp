/*
 * Decides which folders may become projects and serves the project list and the folder picker. A
 * request body goes through pmDecode, names through pmCleanName and folders through
 * pmValidateFolder; each gives either a refusal, which writePMRefusal can send, or nothing when
 * the input is accepted. Folder checks compare resolved paths, so a link is judged by its target,
 * against the system folders and the projects already known. pmLoadedEntryCheck applies the same
 * rules of place to stored entries, without asking that the folder exist.
 */
#include "projects/folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/brand.h"
#include "base/files.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "projects/indexservices.h"
#include "projects/registry.h"
#include "projects/teamstub.h"

namespace zv::projects {

namespace {

PMRefusal refusal(int status, std::string code, std::string message) {
  return PMRefusal{status, std::move(code), std::move(message)};
}

PMRefusal badBody() {
  return refusal(400, "bad_request", "invalid JSON body");
}

// The error text of a failed system call on a path, the way the file layer
// words it: "<op> <path>: <reason>" with the reason in lower case.
std::string sysErrText(const char* op, const std::string& path, int err) {
  // Gives, for example, "open /srv/x: permission denied". The cast below is needed because tolower
  // is undefined for negative char values.
  std::string reason = std::error_code(err, std::system_category()).message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + path + ": " + reason;
}

// The folders directly under "/" whose names begin with "lib".
std::vector<std::string> libFolders() {
  // "/lib" is in the list even when "/" cannot be read. The size test below keeps it from being
  // added twice, while "/lib64" passes.
  std::vector<std::string> out{"/lib"};
  DIR* d = ::opendir("/");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 3 && hasPrefix(name, "lib")) out.push_back("/" + name);
  }
  ::closedir(d);
  // readdir promises no order; the sort starts after "/lib", which stays first.
  std::sort(out.begin() + 1, out.end());
  return out;
}

// The candidate must already be a path key. The folder is tried as written and then with links
// resolved; one that cannot be resolved, perhaps because it does not exist, counts only as
// written.
bool samePathOrReal(const std::string& candidate, const std::string& folder) {
  if (candidate == platform::pathKey(folder)) return true;
  Result<std::string> real = evalRealPath(folder);
  return real.isOk() && candidate == platform::pathKey(real.value());
}

// The same two tries for a whole tree. A system where /bin is a link to /usr/bin needs the second,
// since a resolved candidate never begins with /bin there.
bool withinOrReal(const std::string& candidate, const std::string& tree) {
  if (pathWithin(platform::pathKey(tree), candidate)) return true;
  Result<std::string> real = evalRealPath(tree);
  return real.isOk() && pathWithin(platform::pathKey(real.value()), candidate);
}

// Only marks the entry in the picker's answer; apiFSDirs lists hidden folders too.
bool isHiddenName(const std::string& name) {
  return (!name.empty() && name[0] == '.') || name == "$Recycle.Bin" ||
         name == "System Volume Information";
}

// The last-update text of the index statistics as RFC 3339 with seconds, or ""
// for the zero time.
std::string lastIndexedText(const std::string& s) {
  if (s.empty() || hasPrefix(s, "0001-01-01")) return "";
  Result<SysTime> t = parseRFC3339(s);
  // Text that is no RFC 3339 time is passed on unchanged rather than dropped.
  if (!t.isOk()) return s;
  return formatRFC3339(t.value());
}

}  // namespace

void writePMRefusal(HttpResponse& w, const PMRefusal& r) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = r.Code;
  body["message"] = r.Message;
  writeJSON5(w, r.Status, body);
}

// No refusal means the body was accepted. A key that is absent or null leaves its target as the
// caller set it, so defaults belong in the targets beforehand; a body of just null is accepted the
// same way.
std::optional<PMRefusal> pmDecode(web::Request& r, const std::vector<PMField>& fields) {
  web::BodyRead b = r.readBody(kPMBodyLimit);
  // These three cases leave nothing worth parsing. tooLarge is not among them: a first value that
  // is complete within the limit is still accepted.
  if (b.busy) return refusal(503, "busy", web::kBodyBusyText);
  if (b.bad) return refusal(400, "bad_request", "bad request: malformed chunked body");
  if (b.failed) return badBody();
  Json v;
  try {
    // Only the first value counts; what follows it is left unread.
    std::istringstream in{std::string(b.bytes)};
    in >> v;
  } catch (...) {
    // A first value cut by the limit: the body is too large, not malformed.
    if (b.tooLarge) return refusal(413, "body_too_large", "request body too large");
    return badBody();
  }
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return badBody();
  // Targets are written as the loop goes, so after a refusal for a later field the earlier ones
  // may already have changed.
  for (const PMField& f : fields) {
    const Json* m = findKeyCI(v, f.key);
    if (m == nullptr || m->is_null()) continue;
    if (f.text) {
      if (!m->is_string()) return badBody();
      *f.text = m->get<std::string>();
    } else if (f.flag) {
      if (!m->is_boolean()) return badBody();
      *f.flag = m->get<bool>();
    }
  }
  return std::nullopt;
}

// Writes the cleaned name only on success. A name longer than kPMNameMax is cut, not refused, and
// the cut goes by characters, so none is split.
std::optional<PMRefusal> pmCleanName(std::string_view name, std::string* cleaned) {
  std::string_view t = trimSpace(name);
  if (t.empty()) return refusal(400, "name_required", "a project name is required");
  for (size_t i = 0; i < t.size();) {
    DecodedRune d = decodeRune(t, i);
    // A decoded size of 0 would never move the loop forward.
    if (d.size == 0) break;
    i += d.size;
    // C0 controls, DEL and the bidirectional controls (U+061C,
    // U+200E-U+200F, U+202A-U+202E, U+2066-U+2069) that reorder what follows.
    const uint32_t c = static_cast<uint32_t>(d.rune);
    if (c < 0x20 || c == 0x7f || c == 0x061c || c == 0x200e || c == 0x200f ||
        (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
      return refusal(400, "name_invalid",
                     "the name cannot contain line breaks or control characters");
  }
  *cleaned = std::string(utf8CutRunes(t, kPMNameMax));
  return std::nullopt;
}

// An exact folder is refused only itself, a protected one with everything below it: "/home" is
// refused, "/home/user/shop" is not, and "/etc/shop" is.
PMSystemDirs pmSystemDirs() {
  PMSystemDirs d;
  std::string home = userHomeDir();
  if (!trimSpace(home).empty()) d.exact.push_back(platform::pathKey(trimSpace(home)));
  // The account's own home from the password database: $HOME may name
  // another folder, and the account's home is never a project either.
  if (std::string own = platform::homeDirOfUid(static_cast<unsigned>(::geteuid()));
      !own.empty() && own != "/")
    d.exact.push_back(platform::pathKey(own));
  d.exact.push_back("/home");
  std::string state = stateDir();
  if (!state.empty() && state != ".") d.protected_.push_back(platform::pathKey(state));
  if (const char* pd = ::getenv("ProgramData")) {
    std::string_view v = trimSpace(pd);
    if (!v.empty()) d.protected_.push_back(platform::pathKey(v));
  }
  for (const char* t : {"/etc", "/usr", "/bin", "/sbin"})
    d.protected_.push_back(t);
  for (std::string& lib : libFolders())
    d.protected_.push_back(std::move(lib));
  for (const char* t : {"/boot", "/proc", "/sys", "/dev", "/var", "/run"})
    d.protected_.push_back(t);
  return d;
}

// Expects a path with links already resolved. The second test below catches any path that is its
// own parent. The folder lists are built anew on each call, so a changed environment counts at
// once.
bool pmIsSystemDir(const std::string& resolved) {
  std::string c = platform::pathKey(resolved);
  if (c == "/" || platform::dirName(c) == c) return true;
  PMSystemDirs dirs = pmSystemDirs();
  for (const std::string& e : dirs.exact) {
    if (samePathOrReal(c, e)) return true;
  }
  for (const std::string& t : dirs.protected_) {
    if (withinOrReal(c, t)) return true;
  }
  // A folder holding the state folder would serve its files (the sign-in
  // link among them) as project files.
  std::string state = stateDir();
  if (!state.empty() && state != "." && withinOrReal(platform::pathKey(state), c)) return true;
  return false;
}

// A folder that cannot be resolved keeps its written path, so a project on a missing disk can
// still be compared with others.
std::string pmRealPath(const std::string& path) {
  Result<std::string> real = evalRealPath(path);
  if (real.isOk()) return platform::pathKey(real.value());
  return platform::pathKey(path);
}

// Runs the checks on the text first, then those on the disk, then the system folders and the other
// projects. leaveOutID exempts one project, so that its own entry is not reported as a clash. The
// resolved path is written only when the folder is accepted.
std::optional<PMRefusal> pmValidateFolder(std::string_view folder, const std::string& leaveOutID,
                                          std::string* resolved) {
  std::string_view t = trimSpace(folder);
  if (t.empty()) return refusal(400, "path_required", "a folder is required");
  std::string f = platform::pathKey(t);
  if (!platform::isAbsPath(f))
    return refusal(400, "path_invalid", "the folder must be an absolute path");
  if (hasReservedNameComponent(f))
    return refusal(400, "path_invalid", "the path contains a reserved device name");
  struct stat sb {};
  if (::stat(f.c_str(), &sb) != 0)
    return refusal(400, "path_not_found", "folder not found on this machine: " + f);
  if (!S_ISDIR(sb.st_mode)) return refusal(400, "path_not_dir", "not a folder: " + f);
  // stat succeeds on a folder that may not be listed, so opening it and reading one entry is the
  // real test.
  DIR* d = ::opendir(f.c_str());
  if (d == nullptr)
    return refusal(400, "path_unreadable",
                   "the folder cannot be read: " + sysErrText("open", f, errno));
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be 0 beforehand.
  errno = 0;
  struct dirent* e = ::readdir(d);
  // Kept before closedir, which may change errno.
  int readErr = (e == nullptr) ? errno : 0;
  ::closedir(d);
  if (readErr != 0)
    return refusal(400, "path_unreadable",
                   "the folder cannot be read: " + sysErrText("readdirent", f, readErr));
  // From here on the resolved path counts: a link in the home folder that points to /etc is
  // refused as /etc.
  Result<std::string> real = evalRealPath(f);
  if (!real.isOk()) return refusal(400, "path_invalid", real.message());
  std::string r = platform::pathKey(real.value());
  if (pmIsSystemDir(r))
    return refusal(400, "path_system",
                   "this is a system folder (a drive root, the home folder itself, an OS or "
                   "program directory, or " +
                       std::string(brand::kName) + "'s own data) — pick the project's own folder");
  // Equality is tested before nesting, so the same folder is answered "duplicate". With a project
  // at /srv/shop, /srv/shop/api is "inside_project" and /srv is "contains_project".
  for (const AppProject& p : projectsSnapshot()) {
    if (p.ID == leaveOutID || trimSpace(p.Path).empty()) continue;
    std::string other = pmRealPath(p.Path);
    if (samePhysicalPath(r, other))
      return refusal(409, "duplicate", "this folder is already the project \"" + p.Name + "\"");
    if (pathWithin(other, r))
      return refusal(409, "inside_project",
                     "this folder is inside the project \"" + p.Name + "\" (" + p.Path +
                         ") — one folder, one project");
    if (pathWithin(r, other))
      return refusal(409, "contains_project",
                     "this folder contains the project \"" + p.Name + "\" (" + p.Path +
                         ") — one folder, one project");
  }
  *resolved = r;
  return std::nullopt;
}

// Returns the reason for turning the entry down, or "" when it may stay. It is compared only with
// the entries accepted so far, so of two that clash the one checked first stays.
std::string pmLoadedEntryCheck(const AppProject& e, const std::vector<AppProject>& accepted) {
  std::string f = platform::pathKey(trimSpace(e.Path));
  if (hasReservedNameComponent(f)) return "the path contains a reserved device name";
  // A folder that is missing now (an unplugged disk) keeps its entry.
  std::string r = platform::pathKey(pmRealPath(f));
  if (pmIsSystemDir(r))
    return "a system folder (a drive root, the home folder itself, an OS or program directory, "
           "or " +
           std::string(brand::kName) + "'s own data)";
  for (const AppProject& p : accepted) {
    std::string other = pmRealPath(p.Path);
    if (samePhysicalPath(r, other)) return "the same folder as the project \"" + p.ID + "\"";
    if (pathWithin(other, r) || pathWithin(r, other))
      return "nested with the project \"" + p.ID + "\" (one folder, one project)";
  }
  return {};
}

void apiProjectsManage(web::Request& /*r*/, HttpResponse& w) {
  const IndexServices& svc = indexServices();
  // Without the service the id is empty, and the test below then reports no project as indexing.
  std::string indexing = svc.indexingProjectID ? svc.indexingProjectID().second : std::string();
  std::vector<AppProject> list = projectsSnapshot();
  std::string active = globalConfigSnapshot().ActiveProject;
  // With no active project set, the first in the list counts as active.
  if (active.empty() && !list.empty()) active = list.front().ID;
  Json projects = Json::array();
  for (const AppProject& p : list) {
    Json e = Json::object();
    e["id"] = p.ID;
    e["name"] = p.Name;
    e["path"] = p.Path;
    e["enabled"] = !p.Disabled;
    e["active"] = p.ID == active;
    e["exists"] = dirExists(p.Path);
    e["indexing"] = !indexing.empty() && p.ID == indexing;
    e["can_manage"] = true;
    // A shared project can be managed by its team's owner only; when the team is not known here,
    // can_manage turns false and name and role are left out.
    if (std::optional<TeamProjectRef> team = teamProjectForRoot(p.Path)) {
      e["shared"] = true;
      e["team_id"] = team->teamID;
      if (std::optional<TeamInfo> info = teamByID(team->teamID)) {
        e["team_name"] = info->name;
        e["team_role"] = info->role;
        e["can_manage"] = equalFold(info->role, "owner");
      } else {
        e["can_manage"] = false;
      }
    }
    // Without a store or readable statistics the project is still listed, only without the file,
    // symbol and time fields.
    if (StorePtr store = storeOpenFor(p.Path); store && svc.getStats) {
      Result<Json> stats = svc.getStats(store);
      if (stats.isOk() && stats.value().is_object()) {
        e["files"] = getIntCI(stats.value(), "file_count");
        e["symbols"] = getIntCI(stats.value(), "symbol_count");
        std::string last = lastIndexedText(getStringCI(stats.value(), "last_update"));
        if (!last.empty()) e["last_indexed"] = last;
      }
    }
    projects.push_back(std::move(e));
  }
  Json body = Json::object();
  body["ok"] = true;
  body["projects"] = std::move(projects);
  writeJSON(w, body);
}

void apiFSDirs(web::Request& r, HttpResponse& w) {
  std::string q(trimSpace(r.queryValue("path")));
  Json body = Json::object();
  body["ok"] = true;
  // An empty path asks for the starting points: the home folder, when there is one, and "/". This
  // answer carries no "truncated".
  if (q.empty()) {
    Json dirs = Json::array();
    std::string home(trimSpace(userHomeDir()));
    if (!home.empty()) {
      home = platform::pathKey(home);
      dirs.push_back(Json{{"name", home}, {"path", home}, {"home", true}});
    }
    dirs.push_back(Json{{"name", "/"}, {"path", "/"}});
    body["path"] = "";
    body["parent"] = "";
    body["sep"] = "/";
    body["dirs"] = std::move(dirs);
    writeJSON(w, body);
    return;
  }
  std::string dir = platform::pathKey(q);
  if (!platform::isAbsPath(dir) || hasReservedNameComponent(dir)) {
    writePMRefusal(w, refusal(400, "path_invalid", "the folder must be an absolute path"));
    return;
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    writePMRefusal(w, refusal(404, "path_not_found", "folder not found on this machine"));
    return;
  }
  if (!S_ISDIR(sb.st_mode)) {
    writePMRefusal(w, refusal(400, "path_not_dir", "not a folder"));
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    writePMRefusal(w, refusal(403, "path_unreadable", "the folder cannot be read"));
    return;
  }
  struct Named {
    std::string name;
    unsigned char type;
  };
  std::vector<Named> names;
  while (struct dirent* e = ::readdir(d)) {
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(Named{std::move(name), e->d_type});
  }
  ::closedir(d);
  // Sorted before the limit is applied, so a cut list holds the first folders by byte order and
  // not whichever the file system returned first.
  std::sort(names.begin(), names.end(),
            [](const Named& a, const Named& b) { return a.name < b.name; });
  // Keeps the children of "/" from being written as "//etc".
  std::string prefix = dir == "/" ? std::string("/") : dir + "/";
  std::vector<std::string> kept;
  bool truncated = false;
  for (const Named& n : names) {
    std::string full = prefix + n.name;
    unsigned char type = n.type;
    // Some file systems do not report the type, so lstat is asked. An entry that has vanished
    // meanwhile is skipped, and DT_REG here stands for anything that is neither folder nor link.
    if (type == DT_UNKNOWN) {
      struct stat lb {};
      if (::lstat(full.c_str(), &lb) != 0) continue;
      type = S_ISDIR(lb.st_mode) ? DT_DIR : S_ISLNK(lb.st_mode) ? DT_LNK : DT_REG;
    }
    bool counts = type == DT_DIR;
    // A link is listed when its target is a folder; a dangling one fails stat and drops out.
    if (type == DT_LNK) {
      struct stat tb {};
      counts = ::stat(full.c_str(), &tb) == 0 && S_ISDIR(tb.st_mode);
    }
    if (!counts) continue;
    // Tested only once a further folder turns up, so exactly kFSDirsLimit folders are not reported
    // as truncated.
    if (kept.size() == kFSDirsLimit) {
      truncated = true;
      break;
    }
    kept.push_back(n.name);
  }
  std::vector<std::pair<std::string, std::string>> sorted;  // lower-cased, name
  sorted.reserve(kept.size());
  for (std::string& n : kept)
    sorted.emplace_back(toLower(n), std::move(n));
  // Stable, so names that differ only in case keep their byte order: "Docs" before "docs".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json dirs = Json::array();
  for (const auto& [lower, name] : sorted) {
    Json e = Json::object();
    e["name"] = name;
    e["path"] = prefix + name;
    e["hidden"] = isHiddenName(name);
    dirs.push_back(std::move(e));
  }
  body["path"] = dir;
  // The parent of "/" is "", which, sent back as the path, gives the starting points again.
  body["parent"] = dir == "/" ? std::string() : platform::dirName(dir);
  body["sep"] = "/";
  body["dirs"] = std::move(dirs);
  body["truncated"] = truncated;
  writeJSON(w, body);
}

}  // namespace zv::projects
