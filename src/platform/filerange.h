// Append-only files and reads at an offset: the stand-in for a file opened for
// appending and for a positioned read (ReadFile with an offset).
//
// appendOnce opens the file for appending (created with `mode` when missing;
// a symbolic link is refused), writes the bytes
// with one write call and closes it, so a batch of lines lands whole beside
// concurrent readers. FileReader reads ranges of one open file.
//
// Thread-safety: appendOnce and fileSizeOf are safe from any thread; callers
// that need batches in order serialise their appends. A FileReader belongs to
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::platform {

// Size of the file at path; -1 when it does not exist or cannot be read.
int64_t fileSizeOf(const std::string& path);

Status appendOnce(const std::string& path, std::string_view bytes, unsigned mode);

class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // Opens for reading; false when it cannot be opened.
  bool open(const std::string& path);
  int64_t size() const;
  // Up to n bytes at offset `off` into out (replaced); the count read, -1 on error.
  int64_t readAt(int64_t off, size_t n, std::string& out) const;

 private:
  int fd_ = -1;
};

}  // namespace zv::platform
