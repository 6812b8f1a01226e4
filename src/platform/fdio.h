// Writing a whole buffer to a file descriptor: short writes are continued and
// an interrupted write is retried, so callers never loop over write(2)
// themselves. Waiting until no other program holds a file open. And a file
// opened for reading together with the status of that very descriptor, so
// that what was checked and what is read are one file. A folder held open
// so that the files in it are opened by their names alone (a walk of one
// element, in the folder that was opened whatever its path leads to later).
//
// Thread-safety: safe from any thread; concurrent writers to one descriptor
// may interleave their buffers; a ReadDescriptor or FolderDescriptor belongs
// to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace zv::platform {

// Writes every byte; 0 on success, else the errno of the failed write.
int writeAllFd(int fd, std::string_view bytes);

// What waitNoOtherOpener found.
enum class OpenersState {
  None,     // no other descriptor of the file is open anywhere
  Open,     // still open elsewhere when the wait ended
  Unknown,  // this system cannot tell (not the file's owner, a file system without leases)
};

// Waits, at most `bound`, until `fd` (opened read-only) is the file's only
// open descriptor. Taken by trying a write lease, which the kernel grants only
// then; a granted lease is given back at once.
OpenersState waitNoOtherOpener(int fd, std::chrono::milliseconds bound);

struct OpenedForRead;
class FolderDescriptor;
OpenedForRead openForRead(const std::string& path, bool followLast);
OpenedForRead openForReadIn(const FolderDescriptor& folder, const char* name, bool followLast);

// A descriptor opened read-only and the status read from it; closed with
// the object (a default one holds none).
class ReadDescriptor {
 public:
  ReadDescriptor() = default;
  ~ReadDescriptor();
  ReadDescriptor(ReadDescriptor&& o) noexcept;
  ReadDescriptor& operator=(ReadDescriptor&& o) noexcept;
  ReadDescriptor(const ReadDescriptor&) = delete;
  ReadDescriptor& operator=(const ReadDescriptor&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool regular() const { return regular_; }
  int64_t size() const { return size_; }
  int64_t modNs() const { return modNs_; }  // modification time, nanoseconds since 1970

 private:
  friend OpenedForRead openedAs(int fd, bool followLast);
  int fd_ = -1;
  bool regular_ = false;
  int64_t size_ = 0;
  int64_t modNs_ = 0;
};

enum class OpenReadError {
  None,
  Link,     // the last element is a link and was not to be followed
  Missing,  // no such file (or a folder on its way is missing)
  Failed,   // any other refusal of the system
};
struct OpenedForRead {
  ReadDescriptor file;
  OpenReadError error = OpenReadError::None;
};
// Opens the path read-only without blocking (a FIFO or device answers at
// once) and never as the controlling terminal, then reads the descriptor's
// status. With followLast false a link as the last element is not followed:
// OpenReadError::Link, nothing opened.
OpenedForRead openForRead(const std::string& path, bool followLast);

// A folder opened to open the files in it by name; closed with the object (a
// default one holds none).
class FolderDescriptor {
 public:
  FolderDescriptor() = default;
  ~FolderDescriptor();
  FolderDescriptor(FolderDescriptor&& o) noexcept;
  FolderDescriptor& operator=(FolderDescriptor&& o) noexcept;
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  friend FolderDescriptor openFolder(const std::string& path);
  int fd_ = -1;
};
// Opens the folder at path; none when it is missing, no folder, or a link as
// its last element (links before it are followed).
FolderDescriptor openFolder(const std::string& path);
// openForRead of `name`, one element without "/", in the opened folder.
OpenedForRead openForReadIn(const FolderDescriptor& folder, const char* name, bool followLast);
// The status of `name` in the opened folder, a link itself when it is one
// (lstat relative to the folder); false when it cannot be read.
bool statIn(const FolderDescriptor& folder, const char* name, struct ::stat* out);

}  // namespace zv::platform
