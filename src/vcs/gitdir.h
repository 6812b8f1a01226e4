// The git folder of a project. A project's git working copy need not be the
// project root: the settings key "git_dir" may name a folder inside the
// project, relative to the root, that is the root of the working copy. Every
// git command of the project runs in that folder (gitRepoDir), and paths are
// converted between git's view (relative to the git folder) and the project's
// (relative to the root).
//
// The stored value is in clean form: forward slashes, no leading or trailing
// slash, no "." or ".." segment; empty means the project root. Path rule: all
// comparisons are case-sensitive (two folders that differ only in case are
// different folders); the one text rule that ignores case is the refusal of a
// ".git" or ".zorvane" segment, which costs nothing.
//
// The setting is read on every git call, so the raw value is cached per root
// (the root exactly as the caller passes it) together with the settings file's
// modification time and size; the file is read again only when one of them
// changed, or after gitDirForget.
//
// Thread-safety: every function is safe from any thread. The cache is one map
// behind one mutex, held across the lookup, the file read and the store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zv::vcs {

// The raw "git_dir" text of the project's settings file, as found (not
// trimmed); empty when the file cannot be examined, read or decoded.
std::string gitDirRaw(const std::string& root);
// Drops the root's cache entry (after the setting was saved).
void gitDirForget(const std::string& root);

// Syntax check and normal form; no file-system access. Errors are
// invalid-argument statuses with the texts the Git page shows.
Result<std::string> cleanGitDir(std::string_view value);
// cleanGitDir plus the checks on disk: inside the project (links resolved), an
// existing folder, holding a ".git" entry. Returns the clean value.
Result<std::string> validateGitDir(const std::string& root, std::string_view value);

// The absolute folder in which git runs: the root, or the root joined with "/"
// and the valid setting. A stored value that is not usable fails with
// "the git folder set for this project is not usable (<why>) — choose it again
// in the Git page, Setup".
Result<std::string> gitRepoDir(const std::string& root);

// cleanGitDir of the raw setting, or empty when it fails. Path conversion uses
// this form, also when the folder is no longer usable on disk.
std::string gitDirClean(const std::string& root);

// A path printed by git (relative to the git folder) as a project path. Git's
// quoted form ("\"...") keeps its quote in front, the folder inserted after it.
std::string gitPathToProject(const std::string& root, std::string_view gitPath);

// A project path as git sees it: {path relative to the git folder, inside}.
// With the git folder at the root the path comes back unchanged. "." and the
// folder itself give "."; a path outside the git folder gives {"", false}.
std::pair<std::string, bool> gitPathFromProject(const std::string& root,
                                                std::string_view projectPath);

}  // namespace zv::vcs
