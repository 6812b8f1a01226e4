// The process-wide budget of request bodies held in memory, as a test lowers
// it (the daemon keeps 256 MiB).
//
// Thread-safety: set from the test's thread before the requests it checks.
#pragma once

#include <cstddef>

namespace zv::web {

void setBodyBudget(size_t bytes);

}  // namespace zv::web
