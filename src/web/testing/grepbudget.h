// The time budget of the grep route as a test shortens it (the daemon keeps
// the default).
//
// Thread-safety: set from the test's thread before the requests it times.
#pragma once

#include <chrono>

namespace zv::web {

// The budget of every grep request from now on.
void setGrepTimeBudget(std::chrono::nanoseconds budget);

}  // namespace zv::web
