// Small pure helpers shared by the project list and the team views: the
// dashboard role of a team role, the order of project rows, and the check of a
// folder path sent by a request.
//
// Thread-safety: every function is safe from any thread; none keeps state
// (resolveExistingDir reads the file system once).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::projects {

// "manager" for "owner" and "admin" (trimmed, any letter case), else "member".
std::string appRoleFor(std::string_view teamRole);

// Sorts n rows stably: dashboard roles other than "member" and "manager"
// first, then "member", then "manager"; equal ranks by the lower-cased name,
// byte by byte. role(i) and name(i) read row i, swap(i, j) exchanges two rows.
void sortProjectRows(size_t n, const std::function<std::string(size_t)>& role,
                     const std::function<std::string(size_t)>& name,
                     const std::function<void(size_t, size_t)>& swap);

// Trims the path, cleans it and makes it absolute, and checks that it is an
// existing folder. Errors: "invalid path: <cause>", "folder not found on this
// machine: <path>", "not a folder: <path>".
Result<std::string> resolveExistingDir(std::string_view path);

}  // namespace zv::projects
