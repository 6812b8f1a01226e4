// The code-map retirement's clock and timers as a test sets them on its run's
// services object (the daemon keeps the real ones).
//
// Thread-safety: set from the test's thread before the timers run; readers
// take a snapshot (base/seam.h).
#pragma once

#include <functional>

#include "base/timefmt.h"
#include "projects/dbs.h"

namespace zv::knowledge {

// The clock and timer factory of the loop and the scheduler. Empty members
// are the real ones (the system clock; a background task per timer that the
// daemon's stop cancels).
struct RetireTimers {
  std::function<SysTime()> now;
  projects::AfterFunc after;
};
void setRetireTimers(RetireTimers t);

}  // namespace zv::knowledge
