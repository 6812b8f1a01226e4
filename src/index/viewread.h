// The one reader of the files the code views read whole (the compact view, the
// declaration ranges of an outline): only a regular file is opened, without
// blocking (a FIFO or a device in a project never holds up a request), and at
// most kViewMaxBytes are read, so a huge log never lands in memory.
//
// Errors: "read file <path>: not a regular file", "read file <path>: larger
// than 32 MiB", or the system's reason for a file that cannot be opened.
//
// Thread-safety: a free function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zv::index {

// The same cap as the proof source (kProofMaxBytes).
inline constexpr int64_t kViewMaxBytes = int64_t{32} << 20;

Result<std::string> readViewFile(const std::string& absPath);

}  // namespace zv::index
