#include "index/viewread.h"

#include <sys/stat.h>

#include "base/files.h"

namespace zv::index {

Result<std::string> readViewFile(const std::string& absPath) {
  struct stat st;
  // The size is told in the reader's own words before anything is opened;
  // readFileCapped still refuses a file that grows past the cap meanwhile.
  if (::stat(absPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > static_cast<off_t>(kViewMaxBytes))
    return Status::error("read file " + absPath + ": larger than 32 MiB");
  return readFileCapped(absPath, static_cast<size_t>(kViewMaxBytes));
}

}  // namespace zv::index
