// Writing a whole buffer to a file descriptor: short writes are continued and
// an interrupted write is retried, so callers never loop over write(2)
// themselves.
//
// Thread-safety: safe from any thread; concurrent writers to one descriptor
// may interleave their buffers.
#pragma once

#include <string_view>

namespace zv::platform {

// Writes every byte; 0 on success, else the errno of the failed write.
int writeAllFd(int fd, std::string_view bytes);

}  // namespace zv::platform
