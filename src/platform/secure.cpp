/*
 * Makes folders private to one account and checks that they are. secureFolderAs creates what is
 * missing, then opens the folder and does its owner check, mode repair and write check through
 * that one descriptor. folderIsExclusiveAs only looks and changes nothing. tightenTree repairs a
 * whole existing tree, with tightenAt calling itself for each subfolder and adding to one shared
 * set of counts.
 */
#include "platform/secure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errtext.h"
#include "platform/paths.h"

namespace zv::platform {

namespace {

using platform::errnoText;

zv::Status fail(const std::string& dir, const std::string& why) {
  return zv::Status::error("secure folder: " + dir + ": " + why);
}

// mkdir -p with mode 0700 for every folder created.
zv::Status makeFolders(const std::string& dir) {
  std::string cur;
  int e = makeFolderChain(dir, 0700, &cur);
  if (e != 0) return fail(dir, "create " + cur + ": " + errnoText(e));
  return zv::Status::ok();
}

// Keeps probe names apart between calls in one process, as the pid does between processes; O_EXCL
// would make a shared name fail.
std::atomic<unsigned> probeCounter{0};

}  // namespace

// For "/a/b" cur grows from "/" to "/a" and then "/a/b", with one mkdir at each step; a relative
// "a/b" starts from an empty cur. EEXIST is accepted without asking what exists there, so
// secureFolderAs still has to check that the result is a folder.
int makeFolderChain(const std::string& dir, unsigned mode, std::string* failedAt) {
  std::string clean = cleanPath(dir);
  std::string cur;
  size_t i = 0;
  if (!clean.empty() && clean[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(clean, i, j - i);
      if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        // Saved before the string assignment, which may change errno.
        int e = errno;
        if (failedAt) *failedAt = cur;
        return e;
      }
    }
    i = j + 1;
  }
  return 0;
}

bool ownerAcceptable(uid_t owner, uid_t euid) {
  // Root may own the folder only when we are root ourselves; any other owner
  // must be us.
  if (owner == 0) return euid == 0;
  return owner == euid;
}

// euid is used only in the owner rule and its message; the system calls run with the identity of
// the process itself.
zv::Status secureFolderAs(const std::string& dir, uid_t euid) {
  if (dir.empty()) return zv::Status::error("secure folder: empty path");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(dir, errnoText(errno));
    ZV_RETURN_IF_ERROR(makeFolders(dir));
  } else if (S_ISLNK(st.st_mode)) {
    return fail(dir, "is a symbolic link");
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(dir, "is a symbolic link");
    if (errno == ENOTDIR) return fail(dir, "not a folder");
    return fail(dir, errnoText(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return fail(dir, errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir, "not a folder");
  if (!ownerAcceptable(st.st_uid, euid)) {
    return fail(dir, "owned by uid " + std::to_string(st.st_uid) +
                         ", not by the current user (uid " + std::to_string(euid) + ")");
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well. This
  // comes before the write check, so an owned folder with mode 0500 is repaired and not reported
  // as unwritable.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd, 0700) != 0) return fail(dir, "set mode 0700: " + errnoText(errno));
  }
  // The write check creates and removes a file: access() answers yes for root
  // even on a read-only mount.
  std::string probe = ".zv-write-check-" + std::to_string(::getpid()) + "-" +
                      std::to_string(probeCounter.fetch_add(1));
  int pf = ::openat(fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (pf < 0) return fail(dir, "not writable: " + errnoText(errno));
  ::close(pf);
  ::unlinkat(fd, probe.c_str(), 0);
  return zv::Status::ok();
}

zv::Status secureFolder(const std::string& dir) {
  return secureFolderAs(dir, ::geteuid());
}

bool folderIsExclusiveAs(const std::string& dir, uid_t euid) {
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (!ownerAcceptable(st.st_uid, euid)) return false;
  // Owner bits are not looked at: 0500 passes, while 0710 leaves 010 and fails.
  return (st.st_mode & 077) == 0;
}

bool folderIsExclusive(const std::string& dir) {
  return folderIsExclusiveAs(dir, ::geteuid());
}

namespace {

// Takes over dfd: closedir closes it at the end, or close does when fdopendir fails, so callers
// must not close it again.
void tightenAt(int dfd, const std::function<bool(std::string_view)>& remove, int depth,
               TightenCounts& n) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link would show its target's type; this way it matches neither
    // branch below and is left alone.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISREG(st.st_mode)) {
      if (remove && remove(name)) {
        if (::unlinkat(dfd, e->d_name, 0) == 0) ++n.removed;
        continue;
      }
      // Keeps the owner's bits and drops the rest: 0644 becomes 0600 and 0755 becomes 0700.
      if ((st.st_mode & 077) != 0 && ::fchmodat(dfd, e->d_name, st.st_mode & 0700, 0) == 0)
        ++n.changed;
    } else if (S_ISDIR(st.st_mode)) {
      // Done before the folder is opened, since one that lacks the owner's read bit could not be
      // listed otherwise.
      if ((st.st_mode & 07777) != 0700 && ::fchmodat(dfd, e->d_name, 0700, 0) == 0) ++n.changed;
      // A folder met at level 64 still gets its mode but is not entered. This also bounds the open
      // descriptors, as each level holds one.
      if (depth >= 64) continue;
      int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) tightenAt(sub, remove, depth + 1, n);
    }
  }
  ::closedir(d);
}

}  // namespace

// Reports no errors: zero counts can mean that nothing needed changing or that the folder could
// not be opened or belongs to another user.
TightenCounts tightenTree(const std::string& dir,
                          const std::function<bool(std::string_view name)>& remove) {
  TightenCounts n;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return n;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return n;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) ++n.changed;
  tightenAt(fd, remove, 1, n);
  return n;
}

}  // namespace zv::platform
