// The "project is being registered" test of the project router as a test
// replaces it on its run's services object (the daemon keeps
// projectRegistering).
//
// Thread-safety: set from the test's thread; a request takes a snapshot.
#pragma once

#include <functional>
#include <string>

namespace zv::web {

// Empty restores the default.
void setProjectRegisteringFn(std::function<bool(const std::string& id)> fn);

}  // namespace zv::web
