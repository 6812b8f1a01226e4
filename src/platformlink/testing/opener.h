// The browser opener of the platform sign-in as a test replaces it on its
// run's services object (the daemon keeps the desktop's).
//
// Thread-safety: set from the test's thread; the sign-in takes a snapshot.
#pragma once

#include "platformlink/serve.h"

namespace zv::platformlink {

// Empty: the desktop's.
void setBrowserOpener(BrowserOpener fn);

}  // namespace zv::platformlink
