// Process-wide values set while the program starts: the service flag, the
// working folder read at start, and the memory target.
//
// serviceMode is false at start and set once when the process runs under the
// service manager (or when the daemon is started with "--service").
//
// Memory target: the program aims to stay below 1.5 GiB of its own
// allocations. It is a target, never a cap that fails allocations, so no
// address-space limit (RLIMIT_AS) is set: applySoftMemoryLimit only records the
// figure for the daemon's diagnostics. glibc's allocator already returns freed
// memory at the top of the heap to the system.
//
// Thread-safety: all functions are safe from any thread; the values are
// written during start-up, before background tasks read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::entry {

inline constexpr uint64_t kSoftMemoryLimitBytes = 1610612736;  // 1.5 GiB

void applySoftMemoryLimit();
uint64_t softMemoryLimit();  // 0 until applySoftMemoryLimit ran

bool serviceMode();
void setServiceMode();

// The working folder read at start ("" when it could not be read).
std::string startFolder();
void readStartFolder();

// Starts the service manager's side of a service process as a background task.
// On systemd there is no conversation to hold (a stop request arrives as
// SIGTERM, which the daemon's signal handling takes), so the task ends at once.
void startServiceDispatcher();

}  // namespace zv::entry

namespace zv::entry {

// The process's argument list (program path first) as the start-up left it:
// the service start appends "start" and "--service", the client path removes
// the identity flags.
std::vector<std::string> programArgs();
void setProgramArgs(std::vector<std::string> args);

}  // namespace zv::entry
