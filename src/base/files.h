// File helpers: the atomic file write every stored file goes through, the
// one reader of files, and existence tests.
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
// Same; on failure *renameFailed tells whether the temporary file was written
// completely and only its rename over the path failed.
Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                       bool* renameFailed);
// True when the path's status can be read and says it is a folder (links followed).
bool dirExists(const std::string& path);
// True when the path's status can be read and says it is a regular file (links followed).
bool fileExists(const std::string& path);
// True when anything exists at the path (links not followed).
bool pathExists(const std::string& path);
// The one reader of files: the path's status is read first and only a regular
// file is opened, non-blocking (a FIFO put in its place after the stat cannot
// block the caller), and the open descriptor is checked again (a regular
// file, the same one). At most maxBytes are read: a longer file fails with
// "larger than <n> bytes", or with cut is cut to its first maxBytes bytes.
// Project files also pass the path guard's link rule first (readProjectFile
// in base/pathguard.h).
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool cut = false);
// readRegularFile failing on a longer file.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes);
// readRegularFile cutting a longer file.
Result<std::string> readFileHead(const std::string& path, size_t maxBytes);
// readRegularFile with the general cap kReadFileMaxBytes.
inline constexpr size_t kReadFileMaxBytes = size_t{1} << 30;
Result<std::string> readFile(const std::string& path);

}  // namespace zv
