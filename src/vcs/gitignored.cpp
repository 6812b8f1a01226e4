#include "vcs/gitignored.h"

#include <vector>

#include "vcs/gitdir.h"
#include "vcs/gitrun.h"

namespace zv::vcs {

GitIgnored parseGitIgnored(const std::string& root, std::string_view output) {
  GitIgnored g;
  g.known = true;
  // gitPathToProject, with the git folder looked up once: "-z" output is
  // never quoted, so a name that begins with a quote is a plain name here.
  const std::string dir = gitDirClean(root);
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\0', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view entry = output.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const bool folder = entry.back() == '/';
    if (folder) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string rel = dir.empty() ? std::string(entry) : dir + "/" + std::string(entry);
    (folder ? g.folders : g.files).insert(std::move(rel));
  }
  return g;
}

GitIgnored gitIgnoredPaths(const std::string& root) {
  if (!gitIsRepo(root)) return {};
  GitOut out = gitRun(root, {"-c", "core.quotepath=off", "ls-files", "--others", "--ignored",
                             "--exclude-standard", "--directory", "-z"});
  if (!out.ok()) return {};
  return parseGitIgnored(root, out.output);
}

}  // namespace zv::vcs
