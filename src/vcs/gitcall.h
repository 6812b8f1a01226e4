// The views' one way of running git: a call of the git runner with its output
// and error text side by side, and the runner's helpers the views use.
//
// Thread-safety: no state of its own; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "web/request.h"

namespace zv::vcs {

struct GitCall {
  std::string output;   // git's combined output, trailing CR and LF removed
  std::string errText;  // the run's error text; empty on success
  bool failed = false;
  bool ok() const { return !failed; }
};

// gitRun (10 s, non-interactive, in the git folder).
GitCall gitCall(const std::string& root, const std::vector<std::string>& args);
// gitPathFromProject as a pair (git path, inside).
std::pair<std::string, bool> gitPathFromProjectPair(const std::string& root,
                                                    const std::string& path);
// The ownership hint for the project's git folder and git's output.
std::string gitOwnershipHintFor(const std::string& root, const std::string& output);

// --- provisional until the runner lands ---
bool gitIsRepo(const std::string& root);
bool safeGitRev(std::string_view text);
bool gitIsOwnershipRefusal(std::string_view text);
std::string gitPathToProject(const std::string& root, const std::string& path);
Result<std::string> gitRepoDir(const std::string& root);
// POST git-run: the screened git command line.
void serveGitRun(web::Response& w, web::Request& r, const std::string& root);

}  // namespace zv::vcs
