/*
 * Wraps raw descriptors so that interrupted calls are retried and each descriptor has one owner
 * that closes it. The two read opens differ only in starting from a path or from a held folder;
 * both end in openedAs, which sorts the error or reads the status and hands the descriptor to a
 * ReadDescriptor. Moving an owner leaves -1 behind, the mark for holding nothing.
 */
#include "platform/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zv::platform {

int writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // Earlier rounds may already have written part of the buffer; the caller learns only the
      // errno.
      return errno;
    }
    // After a short write of 4 out of 10 bytes, the next round starts at the fifth with 6 left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

OpenersState waitNoOtherOpener(int fd, std::chrono::milliseconds bound) {
  // A steady clock keeps the bound right when the wall clock is changed.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      return OpenersState::None;
    }
    // These two mean that the file is in use for now; any other error would not pass with waiting.
    if (errno != EAGAIN && errno != EBUSY) return OpenersState::Unknown;
    // Tested after the attempt, so even a bound of zero tries the lease once.
    if (std::chrono::steady_clock::now() >= until) return OpenersState::Open;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReadDescriptor::~ReadDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

ReadDescriptor::ReadDescriptor(ReadDescriptor&& o) noexcept
    : fd_(o.fd_), regular_(o.regular_), size_(o.size_), modNs_(o.modNs_) {
  // Without this both objects would close the same number, which by then might belong to another
  // file.
  o.fd_ = -1;
}

ReadDescriptor& ReadDescriptor::operator=(ReadDescriptor&& o) noexcept {
  // A self-move would otherwise close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    regular_ = o.regular_;
    size_ = o.size_;
    modNs_ = o.modNs_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {
// Shared by both read opens so that they behave alike; O_CLOEXEC keeps the descriptor out of
// programs started later.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}  // namespace

// The descriptor an open answered (or -1 with errno) made an OpenedForRead.
OpenedForRead openedAs(int fd, bool followLast) {
  OpenedForRead out;
  // Relies on errno from the open, so nothing may run between the two. ELOOP while following links
  // means too many links, and counts as Failed.
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link as the last element.
    out.error = !followLast && errno == ELOOP         ? OpenReadError::Link
                : errno == ENOENT || errno == ENOTDIR ? OpenReadError::Missing
                                                      : OpenReadError::Failed;
    return out;
  }
  struct stat sb;
  // No object owns fd yet, so it is closed by hand on this path.
  if (::fstat(fd, &sb) != 0) {
    ::close(fd);
    out.error = OpenReadError::Failed;
    return out;
  }
  out.file.fd_ = fd;
  out.file.regular_ = S_ISREG(sb.st_mode);
  out.file.size_ = static_cast<int64_t>(sb.st_size);
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  out.file.modNs_ = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  return out;
}

OpenedForRead openForRead(const std::string& path, bool followLast) {
  const int flags = kReadFlags | (followLast ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return openedAs(fd, followLast);
}

OpenedForRead openForReadIn(const FolderDescriptor& folder, const char* name, bool followLast) {
  // Refused up front, because openat ignores the folder descriptor when the name is absolute.
  if (!folder.open()) {
    OpenedForRead out;
    out.error = OpenReadError::Failed;
    return out;
  }
  const int flags = kReadFlags | (followLast ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(folder.fd(), name, flags);
  } while (fd < 0 && errno == EINTR);
  return openedAs(fd, followLast);
}

FolderDescriptor::~FolderDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FolderDescriptor::FolderDescriptor(FolderDescriptor&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}

FolderDescriptor& FolderDescriptor::operator=(FolderDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderDescriptor openFolder(const std::string& path) {
  // O_DIRECTORY matters beside O_PATH: with O_NOFOLLOW alone, a link as the last element would
  // itself be opened.
  FolderDescriptor out;
#ifdef O_PATH
  // Held only to open names in it: no read right on the folder is needed.
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  // Without O_PATH, the read right on the folder is needed.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  // May be -1, which open() reports as no folder; the reason is not kept.
  out.fd_ = fd;
  return out;
}

bool statIn(const FolderDescriptor& folder, const char* name, struct ::stat* out) {
  // With no folder held, *out is left untouched.
  return folder.open() && ::fstatat(folder.fd(), name, out, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace zv::platform
