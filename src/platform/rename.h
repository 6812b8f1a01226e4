// Moving a file to a name that must not exist yet: the stand-in for
// MoveFileEx without MOVEFILE_REPLACE_EXISTING. rename(2) would replace a
// file already at the new name; this never does.
//
// Thread-safety: safe from any thread (one system call, or a link and an
// unlink where the file system lacks renameat2's no-replace flag).
#pragma once

#include <string>

namespace zv::platform {

// 0 on success, else the errno: EEXIST when the new name is taken, ENOENT
// when the old file is gone.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace zv::platform
