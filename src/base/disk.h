// Free space of the volume holding a path, as a replaceable function value so
// that callers (the disk-space alert) can be tested with any figures.
//
// Thread-safety: diskSpace may be called from any thread; replace
// diskSpaceFunc only at start or in tests, before other threads use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace zv {

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to the calling account
  uint64_t totalBytes = 0;  // size of the volume
};

using DiskSpaceFunc = std::function<Result<DiskSpace>(const std::string& path)>;
// The platform query; tests assign another function and restore it.
extern DiskSpaceFunc diskSpaceFunc;

Result<DiskSpace> diskSpace(const std::string& path);

}  // namespace zv
