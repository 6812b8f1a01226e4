#include "index/candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/indexlog.h"
#include "index/seams.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

const std::set<std::string, std::less<>>& binaryExtensions() {
  static const auto* s = new std::set<std::string, std::less<>>{
      ".dll",   ".exe",  ".pdb",   ".so",     ".dylib",   ".a",     ".lib",  ".o",
      ".bin",   ".dat",  ".db",    ".sqlite", ".sqlite3", ".ldb",   ".mdb",  ".png",
      ".jpg",   ".jpeg", ".gif",   ".bmp",    ".ico",     ".webp",  ".tiff", ".woff",
      ".woff2", ".ttf",  ".eot",   ".otf",    ".zip",     ".7z",    ".rar",  ".gz",
      ".tar",   ".xz",   ".pdf",   ".doc",    ".docx",    ".xls",   ".xlsx", ".ppt",
      ".pptx",  ".mp3",  ".mp4",   ".wav",    ".avi",     ".mov",   ".mkv",  ".wasm",
      ".pyc",   ".pyd",  ".class", ".jar",    ".war",     ".nupkg", ".suo",  ".cache"};
  return *s;
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string lastComponent(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string childRel(const std::string& rel, const std::string& name) {
  return rel == "." || rel.empty() ? name : rel + "/" + name;
}

struct Walker {
  const std::string& root;
  const std::vector<std::string>& excludes;
  std::set<std::string>& listed;
  CandidateList& out;

  void skipFile(const std::string& reason, const std::string& rel) {
    idxLogR(root, "SKIP   {}  {}", reason, rel);
  }

  // A file entry met by the walk (lstat information in st).
  void file(const std::string& abs, const std::string& rel, const struct stat& lst) {
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      // A link counts only when it lands on a regular file inside the root
      // that could be read where it really is.
      std::string why = linkSkipReason(root, rel);
      if (!why.empty()) {
        skipFile(why, rel);
        return;
      }
      if (::stat(abs.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) out.unreadable.push_back(rel);
        return;
      }
    }
    if (!S_ISREG(st.st_mode)) return;
    std::string reason = indexSkipReason(root, rel, abs, excludes);
    if (!reason.empty()) {
      skipFile(reason, rel);
      return;
    }
    if (!listed.insert(rel).second) return;
    out.files.push_back(IndexCandidate{rel, abs, static_cast<int64_t>(st.st_size), mtimeNs(st)});
  }

  // Walks a folder's entries (the folder itself already accepted).
  void folder(const std::string& abs, const std::string& rel, bool isWalkFolder) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (isWalkFolder) {
        out.err = Status::error("list " + abs + ": " + std::strerror(errno));
      } else if (errno != ENOENT) {
        out.unreadable.push_back(rel);
      }
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    bool readFailed = errno != 0;
    int dfd = ::dirfd(d);
    std::sort(names.begin(), names.end());
    struct Entry {
      std::string name;
      struct stat st;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (auto& n : names) {
      Entry e{std::move(n), {}};
      if (::fstatat(dfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out.unreadable.push_back(childRel(rel, e.name));
        continue;
      }
      entries.push_back(std::move(e));
    }
    ::closedir(d);
    if (readFailed) {
      if (isWalkFolder) {
        out.err = Status::error("list " + abs + ": read failed");
      } else {
        out.unreadable.push_back(rel);
      }
    }
    for (const auto& e : entries) {
      std::string cabs = abs == "/" ? "/" + e.name : abs + "/" + e.name;
      std::string crel = childRel(rel, e.name);
      if (S_ISDIR(e.st.st_mode)) {
        std::string reason = indexDirSkipReason(root, crel, excludes);
        if (!reason.empty()) {
          idxLogR(root, "SKIP   {} dir  {}", reason, crel);
          continue;
        }
        folder(cabs, crel, false);
      } else {
        file(cabs, crel, e.st);
      }
    }
  }
};

}  // namespace

std::string linkSkipReason(const std::string& root, const std::string& rel) {
  std::string why = linkedPlaceDeniedReason(root, rel);
  if (why.empty()) return {};
  return why == kLinkOutsideReason ? kSkipLinkOutside : kSkipLinkProtected;
}

bool isWorktreesFolder(std::string_view rel) {
  constexpr std::string_view kTail = ".claude/worktrees";
  if (rel == kTail) return true;
  if (rel.size() <= kTail.size() + 1 || rel.substr(rel.size() - kTail.size()) != kTail)
    return false;
  std::string_view base = rel.substr(0, rel.size() - kTail.size());
  if (base.back() != '/') return false;
  base.remove_suffix(1);
  return base.find('/') == std::string_view::npos;  // a direct sub-folder of the root
}

bool isBinaryExt(std::string_view name) {
  std::string base = lastComponent(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = asciiLower(std::string_view(base).substr(dot));
  return binaryExtensions().count(ext) > 0;
}

bool shouldSkip(std::string_view path) {
  std::string base = asciiLower(lastComponent(path));
  for (const char* lock : {"go.sum", "yarn.lock", "cargo.lock", "composer.lock", "pnpm-lock.yaml",
                           "package-lock.json"}) {
    if (base == lock) return true;
  }
  if (base.find(".min.") != std::string::npos) return true;
  if (hasSuffix(base, ".map")) return true;
  return isBinaryExt(base);
}

std::string indexSkipReason(const std::string& root, const std::string& rel,
                            std::string_view diskPath, const std::vector<std::string>& excludes) {
  if (indexingDeniedIn(root, rel)) return kSkipFloor;
  if (shouldSkip(diskPath)) return kSkipBinary;
  if (matchesExclude(excludes, rel)) return kSkipExcluded;
  if (parsers::detectLanguage(diskPath).empty()) return kSkipUnknownExt;
  return {};
}

std::string indexDirSkipReason(const std::string& root, const std::string& rel,
                               const std::vector<std::string>& excludes) {
  if (indexingDeniedIn(root, rel)) return kSkipFloor;
  if (matchesExclude(excludes, rel)) return kSkipExcluded;
  if (isWorktreesFolder(rel)) return kSkipWorktree;
  return {};
}

std::vector<std::string> includeFolders(const std::string& root,
                                        const std::vector<std::string>& include, bool keepMissing) {
  std::string croot = platform::cleanPath(root);
  std::vector<std::string> out;
  for (const auto& inc : include) {
    if (inc == "*") {
      out.push_back(croot);
      continue;
    }
    std::string dir = platform::cleanPath(croot + "/" + inc);
    if (!platform::pathIsUnder(dir, croot)) continue;  // never outside the project
    struct stat st;
    if (!keepMissing && ::stat(dir.c_str(), &st) != 0) continue;
    out.push_back(dir);
  }
  if (out.empty()) out.push_back(croot);
  return out;
}

CandidateList listIndexCandidates(const std::string& root) {
  CandidateList out;
  // Checked before the settings are read: reading them writes the defaults,
  // which would create the folders of a root that is not there.
  std::string croot = platform::cleanPath(root);
  struct stat rs;
  if (root.empty() || ::stat(croot.c_str(), &rs) != 0 || !S_ISDIR(rs.st_mode)) {
    out.err = Status::error("project root not reachable: " + croot +
                            (root.empty() ? "" : std::string(": ") + std::strerror(errno)));
    return out;
  }
  Status cfgErr;
  Settings s = loadConfig(root, &cfgErr);
  std::vector<std::string> include, excludes;
  if (cfgErr) {
    include = s.Include;
    excludes = s.Exclude;
  }
  std::string realRootPath = realRoot(croot);
  std::set<std::string> listed;
  Walker w{root, excludes, listed, out};
  for (const auto& dir : includeFolders(root, include, false)) {
    idxLogR(root, "SCAN   dir  {}", dir);
    auto rel = relWithin(croot, dir);
    if (!rel) continue;
    // An include folder reached through a link must still lie inside the root.
    auto real = evalRealPath(dir);
    if (real && !pathWithin(realRootPath, *real)) continue;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      out.err = Status::error("walk folder not reachable: " + dir + ": " + std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      w.folder(dir, *rel, true);
    } else {
      struct stat lst;
      if (::lstat(dir.c_str(), &lst) == 0) w.file(dir, *rel, lst);
    }
  }
  return out;
}

void walkTree(const std::string& startAbs, const std::string& startRel,
              const std::function<bool(const WalkEntry&)>& fn) {
  DIR* d = ::opendir(startAbs.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  int dfd = ::dirfd(d);
  std::sort(names.begin(), names.end());
  std::vector<WalkEntry> entries;
  entries.reserve(names.size());
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WalkEntry e;
    e.abs = startAbs == "/" ? "/" + n : startAbs + "/" + n;
    e.rel = childRel(startRel, n);
    e.isDir = S_ISDIR(st.st_mode);
    e.isLink = S_ISLNK(st.st_mode);
    e.isRegular = S_ISREG(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.modTime = mtimeNs(st);
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  for (const auto& e : entries) {
    bool descend = fn(e);
    if (e.isDir && descend) walkTree(e.abs, e.rel, fn);
  }
}

bool underAny(std::string_view rel, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (p == "." || p.empty()) return true;
    if (rel.size() >= p.size() && rel.substr(0, p.size()) == p &&
        (rel.size() == p.size() || rel[p.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace zv::index
