// The clock of the task routes as a test sets it on its run's services object
// (the daemon reads now).
//
// Thread-safety: set from the test's thread; the routes take a snapshot.
#pragma once

#include <functional>

#include "base/timefmt.h"

namespace zv::tasks {

// Empty restores now.
void setTaskClock(std::function<OffsetTime()> fn);

}  // namespace zv::tasks
