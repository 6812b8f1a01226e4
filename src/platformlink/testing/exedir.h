// The folder where the platform link looks for the pairing package, as a test
// replaces it for its run (the daemon keeps the program's folder).
//
// Thread-safety: set from the test's thread before the link starts.
#pragma once

#include <string>

namespace zv::platformlink {

// Empty: the program's folder.
void setPFExeDirForRun(std::string dir);

}  // namespace zv::platformlink
