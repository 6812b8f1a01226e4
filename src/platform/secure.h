// Folders reserved to the account running the program: the POSIX stand-in for
// an access list that admits the owner only. A folder is exclusive when its
// owner is acceptable and its mode has no group or other bits.
//
// Owner rule: the folder's owner must be the effective user of the process;
// a folder owned by root is accepted only when the process itself runs as root.
//
// Thread-safety: stateless; safe from any thread (concurrent calls on the same
// folder race only as the file system itself does).
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::platform {

// Creates the folder (and its missing parents, parents with mode 0700) when
// needed, refuses a symbolic link or a non-folder, checks the owner rule,
// sets mode 0700 and checks that the process can write it.
// Errors: "secure folder: <dir>: <reason>".
zv::Status secureFolder(const std::string& dir);

// True when the folder exists, is not a symbolic link, its owner is acceptable
// and its mode has no group/other bits.
bool folderIsExclusive(const std::string& dir);

// Same rules with the identity of the process given explicitly (for tests and
// for callers that check on behalf of another uid).
zv::Status secureFolderAs(const std::string& dir, uid_t euid);
bool folderIsExclusiveAs(const std::string& dir, uid_t euid);

// mkdir -p: creates each missing folder of the cleaned path with the given
// mode (existing ones are left as they are). Returns 0, or the errno of the
// first mkdir that failed with the folder it was creating in *failedAt.
int makeFolderChain(const std::string& dir, unsigned mode, std::string* failedAt);

// The owner rule alone: owner == euid, or owner is root and euid is root.
bool ownerAcceptable(uid_t owner, uid_t euid);

// Makes a folder the program keeps for itself private again: the folder and
// every folder and regular file below it that the process owns lose their
// group and other bits (folders 0700, files 0600 or 0700), whatever mode an
// older version or a umask gave them. Links are never followed and linked
// folders never entered; other entries (sockets, FIFOs, files of other
// owners) are left as they are; at most 64 levels deep. `remove` (may be
// empty) names the regular files to delete instead (left-over temporary
// files). Answers the number of entries changed or removed.
struct TightenCounts {
  size_t changed = 0;
  size_t removed = 0;
};
TightenCounts tightenTree(const std::string& dir,
                          const std::function<bool(std::string_view name)>& remove = {});

}  // namespace zv::platform
