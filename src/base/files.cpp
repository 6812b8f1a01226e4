#include "base/files.h"

#include "base/filestamp.h"

#include "base/hash.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "platform/errtext.h"
#include "platform/fdio.h"
#include "platform/paths.h"
#include "platform/secure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace zv {
namespace {

using platform::errnoText;

Status failure(std::string_view step, const std::string& path, int e) {
  StatusCode code = e == ENOENT                 ? StatusCode::notFound
                    : e == EACCES || e == EPERM ? StatusCode::permissionDenied
                                                : StatusCode::ioError;
  return Status::error(code, std::string(step) + " " + path + ": " + errnoText(e));
}

std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

bool writeAll(int fd, std::string_view bytes, int* err) {
  *err = platform::writeAllFd(fd, bytes);
  return *err == 0;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  return writeFileAtomic(path, bytes, mode, nullptr);
}

namespace {

// The steps both writers share: a complete, synced temporary file beside the
// path, then `place` puts it there (0 or an errno); the temporary name is gone
// afterwards either way, and a placed file's folder is synced.
Status writeThrough(const std::string& path, std::string_view bytes, unsigned mode,
                    const std::function<int(const std::string& tmp)>& place, const char* placeStep,
                    bool* placeFailed) {
  if (placeFailed) *placeFailed = false;
  if (path.empty()) return Status::error("write file: empty path");
  // A unique name in the same folder: <path>.XXXXXX.tmp
  std::string tmpl = path + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return failure("write file", path, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(step, path, e);
  };
  int err = 0;
  if (!writeAll(fd, bytes, &err)) return fail("write file", err);
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail("chmod file", errno);
  if (::fsync(fd) != 0) return fail("sync file", errno);
  int c = ::close(fd);
  fd = -1;
  if (c != 0) return fail("close file", errno);
  if (int e = place(tmp); e != 0) {
    if (placeFailed) *placeFailed = true;
    return fail(placeStep, e);
  }
  // Make the new name itself durable.
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                       bool* renameFailed) {
  return writeThrough(
      path, bytes, mode,
      [&](const std::string& tmp) { return ::rename(tmp.c_str(), path.c_str()) != 0 ? errno : 0; },
      "rename file", renameFailed);
}

Status writeFileNew(const std::string& path, std::string_view bytes, unsigned mode, bool* existed) {
  if (existed) *existed = false;
  bool linkFailed = false;
  int linkErr = 0;
  Status st = writeThrough(
      path, bytes, mode,
      [&](const std::string& tmp) {
        linkErr = ::link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
        if (linkErr == EPERM || linkErr == EOPNOTSUPP || linkErr == EMLINK) {
          // A file system without hard links: a rename unless the path exists
          // by now (the narrow race the link closes elsewhere).
          struct stat sb {};
          if (::lstat(path.c_str(), &sb) == 0) {
            linkErr = EEXIST;
          } else {
            linkErr = ::rename(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
          }
        }
        ::unlink(tmp.c_str());
        return linkErr;
      },
      "link file", &linkFailed);
  if (linkFailed && linkErr == EEXIST) {
    if (existed) *existed = true;
    return Status::ok();
  }
  return st;
}

namespace {

// The real path of an open descriptor; "" when it cannot be read.
std::string descriptorPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void stampFrom(const struct stat& st, FileStamp& s) {
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool sameStatus(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtimeNs == b.mtimeNs;
}

// The bytes of an open file from its start; nullopt on a read error.
std::optional<std::string> readAllFd(int fd) {
  std::string bytes;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

// The stamp of base in the open folder, hash included when hashIt; nullopt
// when the status or the content cannot be read.
std::optional<FileStamp> stampAt(int dfd, const std::string& base, bool hashIt) {
  FileStamp s;
  struct stat st {};
  if (::fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return s;
    return std::nullopt;
  }
  stampFrom(st, s);
  if (!hashIt || !S_ISREG(st.st_mode)) return s;
  FdCloser f{::openat(dfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::optional<std::string> bytes = readAllFd(f.fd);
  if (!bytes) return std::nullopt;
  s.hash = hashString(*bytes);
  return s;
}

}  // namespace

Result<StampedRead> readStamped(const std::string& path, size_t maxBytes) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    StampedRead out;
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
      if (errno == ENOENT) return out;
      return failure("stat", path, errno);
    }
    Result<std::string> bytes = readRegularFile(path, maxBytes);
    if (!bytes) return bytes.status();
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0) continue;
    stampFrom(before, out.stamp);
    FileStamp again;
    stampFrom(after, again);
    if (!sameStatus(out.stamp, again)) continue;
    out.text = std::move(*bytes);
    out.stamp.hash = hashString(out.text);
    return out;
  }
  return Status::busy(path + " keeps changing on disk while it is read");
}

namespace {

Status writeProjectFileImpl(const std::string& root, const std::string& rel,
                            std::string_view content, const ProjectWriteOps* ops,
                            WriteCheck* check) {
  const Status escapes = Status::invalidArgument("path escapes project root");
  auto joined = containedPath(root, rel);
  if (!joined) return escapes;
  const std::string rootReal = realRoot(std::string(trimSpace(root)));
  auto real = evalRealPath(*joined);
  if (!real.isOk() || real.value() == rootReal || !pathWithin(rootReal, real.value()))
    return escapes;
  const std::string target = real.value();
  const std::string dir = platform::dirName(target);
  const std::string base = platform::baseName(target);

  std::string failedAt;
  if (int e = platform::makeFolderChain(dir, 0755, &failedAt); e != 0)
    return failure("create folder", failedAt, e);
  FdCloser dfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dfd.fd < 0) return failure("open folder", dir, errno);
  const std::string dirReal = descriptorPath(dfd.fd);
  if (dirReal.empty() || !pathWithin(rootReal, dirReal)) return escapes;
  const std::string targetPath = dirReal + "/" + base;

  struct stat old {};
  const bool replacing = ::fstatat(dfd.fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  const bool keepAttrs = replacing && S_ISREG(old.st_mode);

  const std::string tmp = base + ".tmp-" + randomHex(6);
  const std::string tmpPath = dirReal + "/" + tmp;
  int fd =
      ::openat(dfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure("create temporary file", tmpPath, errno);
  auto fail = [&](std::string_view step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd.fd, tmp.c_str(), 0);
    return failure(step, tmpPath, e);
  };
  int err = 0;
  if (!writeAll(fd, content, &err)) return fail("write file", err);
  if (keepAttrs) {
    // Owner first: a change of owner clears the set-id bits the mode then restores.
    // Not being allowed to give the file away (not root) keeps the writer's owner.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
  }
  mode_t mode = keepAttrs ? (old.st_mode & 07777) : 0644;
  if (ops && ops->mode) mode = static_cast<mode_t>(*ops->mode & 0777);
  if (::fchmod(fd, mode) != 0) return fail("chmod file", errno);
  if (::fsync(fd) != 0) return fail("sync file", errno);
  int c = ::close(fd);
  fd = -1;
  if (c != 0) return fail("close file", errno);

  // The replaced file, kept open across the rename (see ProjectWriteOps).
  FdCloser oldFd;
  FileStamp checked;
  if (check) {
    // The content first (the slow part), the status last: a change after the
    // hash moves the status, and after the last status only the rename runs.
    const FileStamp& want = check->expect;
    bool same = true;
    if (want.exists) {
      oldFd.fd = ::openat(dfd.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      std::optional<std::string> bytes;
      struct stat st {};
      if (oldFd.fd >= 0 && ::fstat(oldFd.fd, &st) == 0 && S_ISREG(st.st_mode))
        bytes = readAllFd(oldFd.fd);
      same = bytes && hashString(*bytes) == want.hash;
    }
    if (same) {
      std::optional<FileStamp> last = stampAt(dfd.fd, base, false);
      same = last && last->exists == want.exists && (!want.exists || sameStatus(*last, want));
      if (same) checked = *last;
    }
    if (!same) {
      ::unlinkat(dfd.fd, tmp.c_str(), 0);
      check->changed = true;
      return Status::error(rel + " changed on disk since it was read");
    }
    if (check->afterCheck) check->afterCheck();
  }
  auto renameAt = [&]() -> int {
    int r = ops && ops->renameAt ? ops->renameAt(dfd.fd, tmp.c_str(), dfd.fd, base.c_str())
                                 : ::renameat(dfd.fd, tmp.c_str(), dfd.fd, base.c_str());
    return r == 0 ? 0 : errno;
  };
  int first = renameAt();
  if (first != 0) {
    struct stat now {};
    bool exists = ::fstatat(dfd.fd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists || ::unlinkat(dfd.fd, base.c_str(), 0) != 0) {
      ::unlinkat(dfd.fd, tmp.c_str(), 0);
      return failure("rename file", targetPath, first);
    }
    if (int second = renameAt(); second != 0) {
      return Status::ioError("rename file " + targetPath + ": " + errnoText(first) +
                             "; after removing it, again: " + errnoText(second) +
                             "; the new content is kept in " + tmpPath);
    }
  }
  ::fsync(dfd.fd);
  if (oldFd.fd >= 0 && check) {
    // A writer that had the old file open wrote into it after the check. The
    // name leads to the new file now, so once nobody else holds the old one
    // open its content is final: wait for that (briefly) before reading it.
    (void)platform::waitNoOtherOpener(oldFd.fd, std::chrono::milliseconds(250));
    struct stat st {};
    FileStamp after;
    if (::fstat(oldFd.fd, &st) == 0) stampFrom(st, after);
    if (!sameStatus(after, checked)) {
      check->lateChanged = true;
      std::optional<std::string> bytes = readAllFd(oldFd.fd);
      check->lateContent = bytes ? std::move(*bytes) : std::string();
    }
  }
  return Status::ok();
}

}  // namespace

Status writeProjectFile(const std::string& root, const std::string& rel, std::string_view content,
                        const ProjectWriteOps* ops) {
  return writeProjectFileImpl(root, rel, content, ops, nullptr);
}

Status writeProjectFileChecked(const std::string& root, const std::string& rel,
                               std::string_view content, WriteCheck& check,
                               const ProjectWriteOps* ops) {
  return writeProjectFileImpl(root, rel, content, ops, &check);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, bool cut) {
  auto tooLarge = [&] {
    return Status::error("read file " + path + ": larger than " + std::to_string(maxBytes) +
                         " bytes");
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failure("read file", path, errno);
  if (S_ISDIR(st.st_mode)) return failure("read file", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::error("read file " + path + ": not a regular file");
  if (!cut && static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // Non-blocking: a FIFO put in place after the stat cannot hold us up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure("read file", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat fst;
  if (::fstat(fd, &fst) != 0) return failure("read file", path, errno);
  if (!S_ISREG(fst.st_mode) || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino)
    return Status::error("read file " + path + ": not a regular file");
  std::string out;
  out.reserve(std::min<size_t>(static_cast<size_t>(fst.st_size), maxBytes));
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (cut) want = std::min(want, maxBytes - out.size());
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read file", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!cut && out.size() > maxBytes) return tooLarge();  // grew while reading
  }
  return out;
}

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) {
  return readRegularFile(path, maxBytes, false);
}

Result<std::string> readFileHead(const std::string& path, size_t maxBytes) {
  return readRegularFile(path, maxBytes, true);
}

Result<std::string> readFile(const std::string& path) {
  return readRegularFile(path, kReadFileMaxBytes, false);
}

}  // namespace zv
