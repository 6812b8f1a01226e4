// The program version the hooks status compares plugin reports with, as a
// test fixes it for its run (the daemon keeps the program's own).
//
// Thread-safety: set from the test's thread before the reports it checks.
#pragma once

#include <string>

namespace zv::agents {

// "" is the program's own.
void setHooksProgramVersion(std::string v);

}  // namespace zv::agents
