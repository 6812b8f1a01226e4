// The paths git ignores in a project: untracked files and folders that the
// repository's ignore rules (.gitignore files, .git/info/exclude and the
// person's core.excludesFile) leave out, as project-relative paths with "/".
// A folder git reports as wholly ignored is one entry of the folder set; git
// does not list what is inside it.
//
// The answer is unknown (known false, both sets empty) when the project's git
// folder holds no repository or git fails.
//
// Thread-safety: no state; safe from any thread (one git child per call).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace zv::vcs {

struct GitIgnored {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;  // without the trailing "/"
  bool known = false;
};

// Runs `git -c core.quotepath=off ls-files --others --ignored
// --exclude-standard --directory -z` in the project's git folder (gitRun).
GitIgnored gitIgnoredPaths(const std::string& root);

// The parse of that output: entries split at NUL, each taken to its project
// form (the git folder put in front, as gitPathToProject does for unquoted
// names); a trailing "/" marks a folder. Sets known.
GitIgnored parseGitIgnored(const std::string& root, std::string_view output);

}  // namespace zv::vcs
