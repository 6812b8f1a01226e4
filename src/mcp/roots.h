// Root resolution of tool calls: the "root" argument (the absolute path of a
// project folder) to a project folder with its Store and SessionsDB (the
// resolution itself is the project layer's, projects/roots.h), the
// refusal of look-alike parameters ("project", "cwd", …) used instead of
// "root", and, on the /mcp transport only, the fill-in of a missing root when
// exactly one project is enabled.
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
// agent may name any folder; a planted file or a link is never mapped); a
// file that fails is an index that cannot open (or, for the sessions
// databases, no SessionsDB).
//
// Thread-safety: every function is safe from any thread; the project list and
// the store registry have their own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/services.h"
#include "mcp/types.h"
#include "projects/roots.h"

namespace zv::mcp {

using projects::checkProjectDBFiles;
using projects::resolveRoot;
using projects::RootResolution;

struct StoreForResult {
  StorePtr store;
  SessionsDBPtr sdb;
  std::string text;  // the root in use ("" when refused)
  // Ok with the root in use; else the refusal, with the code invalidArgument
  // for a root that names no project (answered as the tool's text) or ioError
  // for an index that cannot open (answered as an error).
  Status status;
};
StoreForResult storeFor(const std::string& rootArg, StorePtr store, SessionsDBPtr sdb,
                        const std::string& defaultRoot);

// The refusal of a look-alike parameter; empty when there is nothing to refuse.
std::string wrongRootParamRefusal(std::string_view tool, std::string_view rawArgs);
// The same for arguments already decoded (argsObject's value; nullptr when
// the text is not a JSON object).
std::string wrongRootParamRefusal(std::string_view tool, const Json* args);

// For /mcp: may rewrite req.params (fills "root"); returns a refusal text,
// empty when none.
std::string httpCallRoot(McpReq& req);

}  // namespace zv::mcp
