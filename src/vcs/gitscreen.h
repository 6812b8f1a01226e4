// Which git commands may run, and the screen of every argument before git
// sees it. Two entrances:
//
// - gitRunCmd: one git command sent to the project's "git-run" route (the
//   dashboard's Git page: initialise, stage, commit, list remotes, pull, set
//   the upstream). An allow-list of sub-commands; a refusal of those that move
//   or discard the working tree; list-only `branch`, `tag` and `remote`;
//   `init` only in the git folder itself; `fetch`/`pull` only from a
//   configured remote, without refspecs that write local refs; `commit`
//   screened like the agents' commit; the team write gate for the commands
//   that change the repository; project-relative paths after "--", each inside
//   the git folder; and a non-rebasing `pull` unless a strategy was chosen.
// - gitRunOp / gitRunOpMsg: the argument lists that the agent operations
//   build themselves, after screenGitOpArgs; screenGitUserValue checks every
//   value an agent supplies before it goes into such a list.
//
// Arguments are read the way git reads them: a long option is refused when
// its name (the part before "=") equals a refused name or is a prefix of one
// (git accepts unique prefixes), except the few exact names that git reads as
// options of their own ("--all" of commit, "--exclude" of ls-files,
// "--ignore-rev" of blame); a short-option cluster ("-aF<file>") is read
// letter by letter, a refused letter refusing the cluster and a letter that
// takes a value ending the reading. Refusal texts name the argument.
//
// Thread-safety: the tables are constants; every function is safe from any
// thread. gitRunCmd takes no lock of its own, so a git-run command may run
// beside an agent operation on the same repository.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vcs/gitrun.h"

namespace zv::vcs {

// Screens and runs one git command for the project (args[0] is the
// sub-command). A refusal is an error with an empty output, and git does not
// start; a failing git command keeps git's message as the output.
GitOut gitRunCmd(const std::string& root, const std::vector<std::string>& args);

// The screens, each over the arguments after the sub-command (args[0]); an
// invalid-argument error with the refusal text, or ok.
Status screenGitArgs(const std::vector<std::string>& args);
Status screenGitBranchArgs(const std::vector<std::string>& args);
Status screenGitTagArgs(const std::vector<std::string>& args);
Status screenGitOpArgs(const std::vector<std::string>& args);
// True for "--", the one member of the agent operations' refused list that
// their own lists use.
bool gitOpBuiltFlag(std::string_view arg);

// The position of the first "--", or -1.
int indexOfDashDash(const std::vector<std::string>& args);

// `pull` without a strategy of the caller or the repository becomes
// `pull --no-rebase ...`; every other list comes back unchanged.
std::vector<std::string> gitPullReconcile(const std::string& root,
                                          const std::vector<std::string>& args);

// Runs an argument list built by an agent operation: screenGitOpArgs, then
// gitRunEnv with gitNonInteractiveEnv followed by `extra`.
GitOut gitRunOp(const std::string& root, std::chrono::milliseconds limit,
                const std::vector<std::string>& extra, const std::vector<std::string>& args);
// As gitRunOp, the message appended after the screened list as one more,
// unscreened argument (the list ends with the option that takes it).
GitOut gitRunOpMsg(const std::string& root, std::chrono::milliseconds limit,
                   const std::vector<std::string>& extra, const std::string& message,
                   const std::vector<std::string>& args);

// The refusal of a value an agent supplies ("" when accepted): blank, NUL,
// a newline where none is allowed, or a leading '-'.
std::string screenGitUserValue(std::string_view tool, std::string_view label,
                               std::string_view value, bool newlinesAllowed);
// The text up to its first blank, tab, CR or LF; when there is none (or it
// stands first) the whole text cut to 40 bytes with "…" after a cut.
std::string firstToken(std::string_view text);

}  // namespace zv::vcs
