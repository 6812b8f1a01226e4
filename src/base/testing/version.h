// The source of the "ui" member of the update state, as a test gives its own
// (the daemon reads zorvane.upd).
//
// Thread-safety: set from the test's thread before the calls it checks.
#pragma once

#include <functional>
#include <string>

namespace zv {

// An empty function restores the reading of zorvane.upd.
void setRecordedUISource(std::function<std::string()> fn);

}  // namespace zv
