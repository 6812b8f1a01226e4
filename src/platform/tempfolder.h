// Temporary folders for work that must leave nothing behind: a new empty
// folder (mode 0700) named a prefix plus a random suffix in the system's
// temporary folder ($TMPDIR when absolute, else /tmp), the hand-over of such
// a folder to another account, and its removal with all it holds.
//
// Thread-safety: safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::platform {

zv::Result<std::string> makeTempFolder(std::string_view prefix);
// Makes the account the owner of the folder itself (not of what it holds).
zv::Status giveFolderTo(const std::string& dir, uid_t uid, gid_t gid);
// Removes the folder and everything in it; links are removed, not followed.
void removeTree(const std::string& dir);

}  // namespace zv::platform
