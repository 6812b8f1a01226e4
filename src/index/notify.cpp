#include "index/notify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::index {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVED_FROM | IN_ATTRIB;

}  // namespace

Result<std::unique_ptr<FsNotifier>> FsNotifier::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Status::error(std::strerror(errno));
  return std::unique_ptr<FsNotifier>(new FsNotifier(fd));
}

FsNotifier::~FsNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status FsNotifier::add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    if (errno == ENOSPC)
      return Status::exhausted("inotify: watch limit reached (fs.inotify.max_user_watches)");
    return Status::error("inotify: watch " + dir + ": " + std::strerror(errno));
  }
  dirs_[wd] = dir;
  return Status::ok();
}

void FsNotifier::drain(std::vector<FsEvent>& events, std::vector<std::string>& errors) {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        errors.push_back(std::string("inotify: read: ") + std::strerror(errno));
      return;
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        errors.push_back("inotify: event queue overflowed, some changes were missed");
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      FsEvent e;
      e.path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (e.path != "/") e.path.push_back('/');
        e.path.append(ev->name);
      }
      e.isDir = (ev->mask & IN_ISDIR) != 0;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) e.ops |= kFsCreate;
      if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) e.ops |= kFsWrite;
      if (ev->mask & (IN_DELETE | IN_DELETE_SELF)) e.ops |= kFsRemove;
      if (ev->mask & IN_MOVED_FROM) e.ops |= kFsRename;
      if (ev->mask & IN_ATTRIB) e.ops |= kFsChmod;
      if (e.ops) events.push_back(std::move(e));
    }
  }
}

}  // namespace zv::index
