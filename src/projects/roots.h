// Root resolution: a path an agent names (the "root" of a tool call or of a
// hook) to a registered project folder, and that folder's opened Store and
// SessionsDB. The MCP tool calls, the hook endpoint and the session binding
// all resolve through here.
//
// Normal form: platform::pathKey ("/" separators, cleaned, case kept);
// comparisons of normal forms are exact. A folder is an indexed project
// folder when it holds an entry named ".zorvane"; these tests look at the
// real folders on disk. A relative root never names a folder on disk (it
// would depend on the daemon's working folder): only registered projects can
// match it, and they are absolute, so it gets the "not indexed" reason.
//
// Before the stores of a folder are opened, the database files already in its
// ".zorvane" folder must be regular files owned by the current user (an
// agent may name any folder; a planted file or a link is never mapped).
//
// Thread-safety: every function is safe from any thread; the project list and
// the store registry have their own locks.
#pragma once

#include <string>

#include "base/result.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::projects {

// Exactly one of the two is non-empty.
struct RootResolution {
  std::string root;    // normal form
  std::string reason;  // why the path names no project
};
RootResolution resolveRoot(const std::string& path);

// Why a root opened no project: it names none, or its index cannot open.
enum class RootRefusal { None, NotAProject, IndexUnavailable };

struct OpenedRoot {
  StorePtr store;
  SessionsDBPtr sdb;  // null when its database files fail the check
  std::string root;   // the root in use (normal form) when opened
  RootRefusal refusal = RootRefusal::None;
  // The refusal's text: the resolution's reason, or "index for <root>
  // unavailable: <why>"; ok when opened.
  Status status;
};
// Resolves path and opens its stores.
OpenedRoot openRoot(const std::string& path);

// The database files of <root>/.zorvane that exist must be regular files owned
// by the current user; the error names the first one that is not.
Status checkProjectDBFiles(const std::string& root);

}  // namespace zv::projects
