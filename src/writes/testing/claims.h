// The claims' clock and host name as a test sets them on its run's services
// object (the daemon keeps the system clock and the operating system's name).
//
// Thread-safety: set from the test's thread; readers take a snapshot
// (base/seam.h).
#pragma once

#include <functional>
#include <string>

#include "base/timefmt.h"

namespace zv::writes {

// An empty function restores the default.
void setClaimsClock(std::function<SysTime()> now);
void setClaimsHostName(std::function<std::string()> fn);

}  // namespace zv::writes
