// The launcher that shows a project folder in the file manager, as a test
// replaces it on its run's services object (the daemon keeps xdg-open).
//
// Thread-safety: set from the test's thread; a request takes a snapshot.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace zv::web {

// Empty restores the default.
void setRevealLauncher(std::function<Status(const std::string& folder)> fn);

}  // namespace zv::web
