// Writes that never replace a file changed beside them: the stamp of a file's
// content as it was read, and the project-file write (writeProjectFile of
// base/files.h) checked against that stamp.
//
// writeProjectFileChecked checks, just before its rename, that the file is
// still the one the caller read (same existence, inode, size, modification
// time and content hash). A file changed meanwhile by anyone else is never
// written over: the temporary file is removed, `changed` is set, and the
// error is "<path> changed on disk since it was read". The content is hashed
// first (through a descriptor kept open) and the status read last, so only
// the rename follows the last check. A writer that opened the old file before
// the rename may still write into it just after; the kept descriptor sees
// that: the write then succeeds with `lateChanged` set and `lateContent`
// holding the replaced file's bytes as they ended, for the caller to merge or
// restore.
//
// Thread-safety: all functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace zv {

struct FileStamp {
  bool exists = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  std::string hash;  // hashString of the bytes; "" when missing
};

// The file's content (at most maxBytes, else "larger than <n> bytes") with the
// stamp of exactly that content: the status is read before and after the read
// and the read repeated (a few times) until both agree, so a stamp never pairs
// one version's status with another's bytes. A missing file is a stamp with
// exists false and empty content. A file that keeps changing through every
// read is an error (code busy).
struct StampedRead {
  std::string text;
  FileStamp stamp;
};
Result<StampedRead> readStamped(const std::string& path, size_t maxBytes);

// The check of one write and what it found.
struct WriteCheck {
  FileStamp expect;  // what the file must still be at the rename
  // Called between the last check and the rename (tests change the file there).
  std::function<void()> afterCheck;
  bool changed = false;      // refused: the file changed before the check
  bool lateChanged = false;  // written, but someone wrote into the old file after it
  std::string lateContent;   // the replaced file's last bytes, when lateChanged
};
Status writeProjectFileChecked(const std::string& root, const std::string& rel,
                               std::string_view content, WriteCheck& check,
                               const ProjectWriteOps* ops = nullptr);

}  // namespace zv
