// The content hash of a project file as it is on disk now: the hash an agent
// passes back as base_hash to replace a file it has read.
//
// Reads follow the program's rule: the status first, regular files only, so a
// FIFO, socket or device answers "not a regular file" at once and never holds
// a caller (or the lock slot it holds) blocked.
//
// Thread-safety: any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::writes {

// hashString of the file's bytes. A missing file gives "" and no error; a path
// not contained in the project gives "file outside project root"; any other
// failure (a folder, a FIFO, an unreadable file) is returned.
Result<std::string> fileHashOnDisk(std::string_view root, std::string_view rel);

}  // namespace zv::writes
