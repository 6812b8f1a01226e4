#include "base/disk.h"

#include "platform/disk.h"

namespace zv {

DiskSpaceFunc diskSpaceFunc = [](const std::string& path) -> Result<DiskSpace> {
  DiskSpace d;
  Status st = platform::diskSpace(path, &d.freeBytes, &d.totalBytes);
  if (!st.isOk()) return st;
  return d;
};

Result<DiskSpace> diskSpace(const std::string& path) {
  if (!diskSpaceFunc) return Status::error("disk space: no query");
  return diskSpaceFunc(path);
}

}  // namespace zv
