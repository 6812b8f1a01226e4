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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);
// Same; on failure *renameFailed tells whether the temporary file was written
// completely and only its rename over the path failed.
Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                       bool* renameFailed);
// Writes a new file the same way, but never over an existing one: the complete
// temporary file is linked to the path, which fails when the path exists.
// *existed (when given) tells that case apart; the file is then left as it is
// and the answer is ok.
Status writeFileNew(const std::string& path, std::string_view bytes, unsigned mode,
                    bool* existed = nullptr);
// The atomic write of a project file for an agent's edit or copy.
//
// The relative path must be contained in the project (containedPath of
// base/pathguard.h), else "path escapes project root". A link inside the
// project is written where it points, so the link stays a link: the target is
// resolved once and must lie inside the root's real path, its folder (missing
// folders created with 0755) is opened once and that descriptor's real path is
// checked again, and the temporary file "<base>.tmp-<random>" is created
// exclusively, written, synced and renamed relative to that descriptor, so a
// link re-pointed meanwhile cannot carry the write out of the project.
//
// A replaced regular file keeps its permission bits, and its owner and group
// where the process may set them; a new file gets 0644. When the rename fails
// and the target exists, the target is removed and the rename tried again; when
// that fails too the temporary file, then the only copy of the new content, is
// kept and named in the error. Otherwise a failure removes the temporary file
// and leaves the target untouched.
struct ProjectWriteOps {
  // The rename step (renameat's signature); the real renameat when empty.
  std::function<int(int, const char*, int, const char*)> renameAt;
  // The permission bits (0777 of them) the written file gets in place of the
  // old file's or 0644 (a copy takes its source's).
  std::optional<unsigned> mode;
};
Status writeProjectFile(const std::string& root, const std::string& rel, std::string_view content,
                        const ProjectWriteOps* ops = nullptr);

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
