// Writing a whole buffer to a file descriptor: short writes are continued and
// an interrupted write is retried, so callers never loop over write(2)
// themselves. And waiting until no other program holds a file open.
//
// Thread-safety: safe from any thread; concurrent writers to one descriptor
// may interleave their buffers.
#pragma once

#include <chrono>
#include <string_view>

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

}  // namespace zv::platform
