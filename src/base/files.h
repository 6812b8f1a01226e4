// File helpers: the atomic file write every stored file goes through, and
// simple existence and capped reads.
//
// writeFileAtomic writes into a temporary file with a unique name in the same
// folder (so parallel writers of one path never share a temporary file), syncs
// it, gives it `mode` exactly (no umask), renames it over the path and syncs the
// folder. On any failure the temporary file is removed and the old file is left
// untouched. Writers of one path are not serialised: the last rename wins and
// the file always holds one writer's complete bytes.
//
// Thread-safety: all functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);
// True when the path's status can be read and says it is a folder (links followed).
bool dirExists(const std::string& path);
// True when the path's status can be read and says it is a regular file (links followed).
bool fileExists(const std::string& path);
// True when anything exists at the path (links not followed).
bool pathExists(const std::string& path);
// Reads a whole regular file; fails when it is larger than maxBytes.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes);
// Reads at most the first maxBytes bytes of a file (a longer file is cut).
Result<std::string> readFileHead(const std::string& path, size_t maxBytes);
// Reads a whole file without a cap.
Result<std::string> readFile(const std::string& path);

}  // namespace zv
