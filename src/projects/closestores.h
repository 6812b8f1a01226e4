// Closing everything the process holds open for a project folder, so that the
// databases reopen at their (new) place at the next use: the folder's
// watchers, index store, project databases, system log and index log; and
// the late release of a folder a project has just left.
//
// Thread-safety: every function is safe from any thread. The late release
// runs on a background task of its own (45 s later); a panic in it is caught
// and logged, the daemon goes on.
#pragma once

#include <chrono>
#include <string>

namespace zv::projects {

// Stops the watchers of the root (and of any watched root that is the same
// physical folder), closes its registered index stores and SessionsDB handles,
// its system log and its index log; logs "<root>: <n> database(s) closed —
// they will reopen at their new location" when any database was closed. With
// reopen, the stopped watchers start again on a freshly opened index store.
// Returns the number of databases closed.
int closeProjectStoresOpt(const std::string& root, bool reopen);

// Notes the folder as just abandoned (moved roots) and, 45 s later, closes its
// open databases unless a registered project uses that folder again. The
// delay is the installed services' lateReleaseDelay (projects/services.h).
void releaseAbandonedRootLater(const std::string& folder);

}  // namespace zv::projects
