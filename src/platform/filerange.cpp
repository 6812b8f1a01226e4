/*
 * Appends a batch to a file through a descriptor opened and closed within the call, and reads
 * ranges through one that FileReader keeps open. Failed appends carry the step, path and errno
 * text, while size and read failures are told by -1.
 */
#include "platform/filerange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errtext.h"
#include "platform/fdio.h"

namespace zv::platform {

int64_t fileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

Status appendOnce(const std::string& path, std::string_view bytes, unsigned mode) {
  // mode counts only when the file is created, and the process umask still narrows it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Status::ioError("open " + path + ": " + errnoText(errno));
  int err = writeAllFd(fd, bytes);
  // Closed before either error is returned, so a failed write leaks nothing; a write error is
  // reported ahead of a close error.
  int cerr = ::close(fd) != 0 ? errno : 0;
  if (err != 0) return Status::ioError("write " + path + ": " + errnoText(err));
  if (cerr != 0) return Status::ioError("close " + path + ": " + errnoText(cerr));
  return Status::ok();
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const std::string& path) {
  // Reopening drops the earlier file first, so a failed open leaves the reader holding none.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

int64_t FileReader::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileReader::readAt(int64_t off, size_t n, std::string& out) const {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Bytes already read are dropped, so an error never looks like a short read.
      out.clear();
      return -1;
    }
    // End of file: asking for 100 bytes at offset 50 of a 120-byte file returns 70.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return static_cast<int64_t>(got);
}

}  // namespace zv::platform
