#include "platform/fdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zv::platform {

int writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

OpenersState waitNoOtherOpener(int fd, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
      return OpenersState::None;
    }
    if (errno != EAGAIN && errno != EBUSY) return OpenersState::Unknown;
    if (std::chrono::steady_clock::now() >= until) return OpenersState::Open;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zv::platform
