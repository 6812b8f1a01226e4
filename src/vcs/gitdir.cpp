#include "vcs/gitdir.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"

namespace zv::vcs {

namespace {

struct CacheEntry {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  std::string value;
};

std::mutex gCacheMu;  // Process-wide: guards the process-wide cache below
std::map<std::string, CacheEntry, std::less<>>& cache() {
  // Process-wide and never destroyed: an entry is the file's own value (kept
  // with its size and time), the same for every run, read by late tasks too.
  static auto* m = new std::map<std::string, CacheEntry, std::less<>>();
  return *m;
}

std::string readGitDirValue(const std::string& path) {
  std::string bytes;
  Result<std::string> content = readFileCapped(path, size_t{16} << 20);
  if (!content) return "";
  bytes = std::move(content.value());
  if (hasPrefix(bytes, "\xEF\xBB\xBF")) bytes.erase(0, 3);
  Result<Json> parsed = parseJSON(bytes);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("git_dir");
  if (it == parsed->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool forbiddenRune(char32_t r) {
  if (r < 32 || r == 127) return true;
  switch (r) {
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string gitDirRaw(const std::string& root) {
  const std::string path = settingsPath(root);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t size = int64_t(st.st_size);
  std::lock_guard lk(gCacheMu);
  auto& m = cache();
  if (auto it = m.find(root);
      it != m.end() && it->second.mtimeNs == mtimeNs && it->second.size == size)
    return it->second.value;
  CacheEntry e{mtimeNs, size, readGitDirValue(path)};
  std::string value = e.value;
  m[root] = std::move(e);
  return value;
}

void gitDirForget(const std::string& root) {
  std::lock_guard lk(gCacheMu);
  cache().erase(root);
}

Result<std::string> cleanGitDir(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  if (v.size() > 512) return Status::invalidArgument("the folder path is too long");
  for (size_t i = 0; i < v.size();) {
    DecodedRune d = decodeRune(v, i);
    if (forbiddenRune(d.rune))
      return Status::invalidArgument(
          "the folder path contains a character that cannot be in a folder name");
    i += d.size ? d.size : 1;
  }
  std::string s = platform::toSlash(v);
  if (s.front() == '/' || platform::isAbsPath(s))
    return Status::invalidArgument(
        "the folder must be relative to the project root, not an absolute path");
  for (std::string_view seg : splitSlash(s)) {
    if (seg == "..")
      return Status::invalidArgument("the folder must stay inside the project (no ..)");
    if (equalFold(seg, ".git") || equalFold(seg, brand::kDataDir))
      return Status::invalidArgument("the folder cannot be inside " + std::string(seg));
  }
  std::string clean = platform::cleanPath(s);
  if (clean == ".") clean.clear();
  return clean;
}

Result<std::string> validateGitDir(const std::string& root, std::string_view value) {
  Result<std::string> clean = cleanGitDir(value);
  if (!clean) return clean;
  if (clean->empty()) return clean;
  std::optional<std::string> full = containedPath(root, *clean);
  if (!full)
    return Status::invalidArgument(
        "the folder must stay inside the project (no .., no absolute path, no link that leaves "
        "it)");
  struct stat st;
  if (::stat(full->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Status::invalidArgument("the folder does not exist: " + *clean);
  if (!pathExists(*full + "/.git"))
    return Status::invalidArgument("there is no .git in " + *clean +
                                   ": it is not the root of a git repository");
  return clean;
}

Result<std::string> gitRepoDir(const std::string& root) {
  std::string raw = gitDirRaw(root);
  if (trimSpace(raw).empty()) return root;
  Result<std::string> clean = validateGitDir(root, raw);
  if (!clean)
    return Status::invalidArgument("the git folder set for this project is not usable (" +
                                   clean.message() + ") — choose it again in the Git page, Setup");
  if (clean->empty()) return root;
  return platform::joinPath(root, *clean);
}

std::string gitDirClean(const std::string& root) {
  Result<std::string> clean = cleanGitDir(gitDirRaw(root));
  return clean ? clean.value() : std::string();
}

std::string gitPathToProject(const std::string& root, std::string_view gitPath) {
  std::string dir = gitDirClean(root);
  if (dir.empty() || gitPath.empty()) return std::string(gitPath);
  if (gitPath.front() == '"') return "\"" + dir + "/" + std::string(gitPath.substr(1));
  return dir + "/" + std::string(gitPath);
}

std::pair<std::string, bool> gitPathFromProject(const std::string& root,
                                                std::string_view projectPath) {
  std::string dir = gitDirClean(root);
  if (dir.empty()) return {std::string(projectPath), true};
  std::string p = platform::toSlash(trimSpace(projectPath));
  if (hasPrefix(p, "./")) p.erase(0, 2);
  if (p == "." || p == dir) return {".", true};
  if (p.size() > dir.size() + 1 && hasPrefix(p, dir) && p[dir.size()] == '/')
    return {p.substr(dir.size() + 1), true};
  return {"", false};
}

}  // namespace zv::vcs
