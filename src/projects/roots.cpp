/*
 * Turns a path into one project folder by trying, in order, a moved project's new place, the
 * folder itself, and the indexed folders below it, where only a single hit counts. Opening builds
 * on that result: index.db is checked before the registry is asked for the store, and the session
 * databases before their handle is taken. A failure on the index side refuses the root, while one
 * on the session side is logged and leaves that handle null.
 */
#include "projects/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "base/brand.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/paths.h"
#include "projects/movedroots.h"
#include "projects/registry.h"

namespace zv::projects {

namespace {

const std::string kDataDir(brand::kDataDir);

// An entry of any type counts, even a dangling link, because lstat does not follow the last path
// component.
bool holdsDataDir(const std::string& folder) {
  if (!platform::isAbsPath(folder)) return false;
  struct stat st;
  return ::lstat(platform::joinPath(folder, kDataDir).c_str(), &st) == 0;
}

// Matches whole path components: for p "/a/b", the key "/a/b/c" is under it but "/a/bc" is not. A
// p of "/" already ends in a slash, and adding another would make a prefix that no normal key has.
bool under(const std::string& key, const std::string& p) {
  if (key == p) return true;
  std::string prefix = p.ends_with('/') ? p : p + "/";
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Status checkDBFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status::ok();  // opened (created) by us later
  // lstat describes the link itself, so a symbolic link fails here even when its target is a
  // regular file.
  if (!S_ISREG(st.st_mode)) return Status::error(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Status::error(path + ": not owned by the current user");
  return Status::ok();
}

constexpr const char* kIndexDB = "index.db";
constexpr const char* kSessionDBs[] = {"sessions.db", "knowledge.db", "writes.db", "logs.db"};

}  // namespace

RootResolution resolveRoot(const std::string& path) {
  const std::string p = platform::pathKey(path);
  // Moved projects.
  if (auto target = projects::movedRootTarget(p, nowTime())) {
    // The move counts only if its target gives a registered root; otherwise the lookup goes on
    // with the path as it was named.
    std::string reg = projects::registeredProjectRoot(*target);
    if (!reg.empty()) return {platform::pathKey(reg), {}};
  }
  // Tested before any subfolder, so a project that contains other indexed projects still resolves
  // to itself.
  if (holdsDataDir(p)) return {p, {}};

  std::vector<std::string> cands;
  std::set<std::string> seen;
  std::vector<AppProject> projects = projectsSnapshot();
  // Registered projects match at any depth below p, while the directory scan further down adds
  // direct children only, registered or not.
  for (const AppProject& pr : projects) {
    std::string k = platform::pathKey(pr.Path);
    if (!under(k, p) || !holdsDataDir(k)) continue;
    // A folder found both here and by the scan must count once, or a sole sub-project would be
    // reported as ambiguous.
    if (seen.insert(k).second) cands.push_back(k);
  }
  if (platform::isAbsPath(p)) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder end the loop instead of
    // throwing.
    for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2)) names.push_back(it->path().filename().string());
    }
    // Directory iteration has no defined order; sorting keeps the candidate list in the message
    // stable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string sub = platform::joinPath(p, n);
      if (!holdsDataDir(sub)) continue;
      if (seen.insert(sub).second) cands.push_back(sub);
    }
  }
  if (cands.size() == 1) return {cands[0], {}};
  if (cands.size() > 1)
    return {{},
            "root " + quoteQ(path) + " matches multiple indexed sub-projects: " +
                join(cands, ", ") + " \xE2\x80\x94 please pass one of these as root"};
  std::vector<std::string> paths;
  for (const AppProject& pr : projects)
    paths.push_back(pr.Path);
  return {{},
          "root " + quoteQ(path) +
              " is not indexed and no indexed sub-projects found. Registered projects: " +
              (paths.empty() ? std::string("(none)") : join(paths, ", "))};
}

Status checkProjectDBFiles(const std::string& root) {
  std::string dir = platform::joinPath(root, kDataDir);
  ZV_RETURN_IF_ERROR(checkDBFile(platform::joinPath(dir, kIndexDB)));
  for (const char* f : kSessionDBs)
    ZV_RETURN_IF_ERROR(checkDBFile(platform::joinPath(dir, f)));
  return Status::ok();
}

OpenedRoot openRoot(const std::string& path) {
  RootResolution rr = resolveRoot(path);
  OpenedRoot out;
  if (rr.root.empty()) {
    out.refusal = RootRefusal::NotAProject;
    out.status = Status::invalidArgument(rr.reason);
    return out;
  }
  const std::string& root = rr.root;
  auto indexErr = [&](const std::string& err) {
    OpenedRoot o;
    o.refusal = RootRefusal::IndexUnavailable;
    o.status = Status::ioError("index for " + root + " unavailable: " + err);
    return o;
  };
  if (Status s = checkDBFile(platform::joinPath(platform::joinPath(root, kDataDir), kIndexDB));
      !s.isOk())
    return indexErr(s.message());
  auto st = registryGet(root);
  if (!st) return indexErr(st.message());
  if (Status s = checkProjectDBFiles(root); s.isOk()) {
    out.sdb = sessionsDBFor(root);
  } else {
    logLine("sessions.db open error: " + s.message());
  }
  out.store = *st;
  out.root = root;
  return out;
}

}  // namespace zv::projects
