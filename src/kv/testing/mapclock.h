// The clock that stamps the uses of one open database, as a test sets it to
// move time instead of waiting (the daemon keeps the system clock).
//
// Thread-safety: set before the uses it is meant for; the clock must outlive
// the database or be reset first.
#pragma once

#include <string>

#include "base/clock.h"

namespace zv::kv {

// The open database of the file at `path` (the same file by device and
// inode; null: the system clock); false when no open database is that file.
bool setMapUseClock(const std::string& path, const Clock* clock);

}  // namespace zv::kv
