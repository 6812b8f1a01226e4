// The rename step of a move as a test sets it on its run's services object:
// one that fails as a file system would (the daemon keeps rename(2)).
//
// Thread-safety: set from the test's thread; a move takes a snapshot
// (base/seam.h).
#pragma once

#include "writes/fileops.h"

namespace zv::writes {

// An empty function restores rename(2).
void setFileOpRename(RenameFn fn);

}  // namespace zv::writes
