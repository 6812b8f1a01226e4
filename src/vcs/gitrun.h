// The git runner: every git command of the daemon runs through gitRunEnv. It
// starts the external `git` program (found on PATH) with an argument vector,
// never through a shell, in the project's git folder (gitRepoDir, resolved
// afresh on every call; gitRunIn takes the working folder itself), with
// standard input on /dev/null (or given bytes, for gitRunIn), standard error
// merged into standard output in the order git wrote them, and a time limit
// that kills the child's whole process group (platform::runProcess; after the
// child's exit its pipes are drained for at most 1 s more). Git never waits
// for a person: gitRun adds GIT_TERMINAL_PROMPT=0 and a batch-mode ssh
// command unless the user's environment or the repository chose otherwise.
//
// A run gives git's combined output with trailing CR and LF removed, and an
// error on failure: "exit status N", "killed after the time limit of 10s",
// or the start failure ("start git: ..."). When git refuses a folder owned by
// another account, the output is replaced by one hint that gives the exact
// command to run (gitOwnershipHint).
//
// Thread-safety: runs are independent child processes; any number may run at
// once from any thread. The one shared state is the ssh-command cache (git
// folder -> flag), whose mutex is held across its one git lookup, so
// concurrent first lookups wait for each other. Entries are never removed; the
// cache belongs to the run's services object (projects/services.h), so a test
// that installs its own starts with none.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::vcs {

// Output and error of one git run. The output is kept on failure too.
struct GitOut {
  std::string output;
  Status err;  // ok on success
  bool ok() const { return err.isOk(); }
};

inline constexpr std::chrono::milliseconds kGitTimeLimit{10000};

// Runs git once in the project's git folder. `extra` holds "NAME=value"
// entries added to the inherited environment (the later entry of a name
// counts); empty = the environment is inherited unchanged. An unusable git
// folder gives its text as output and error, and git is not started.
GitOut gitRunEnv(const std::string& root, std::chrono::milliseconds limit,
                 const std::vector<std::string>& extra, const std::vector<std::string>& args);
// The same runner in a working folder that need not hold a repository (a
// clone runs in its destination's parent): no git folder is resolved and no
// ownership hint is made. stdinBytes, when given, is git's standard input
// (then closed) instead of /dev/null, for "git credential approve".
GitOut gitRunIn(const std::string& workDir, std::chrono::milliseconds limit,
                const std::vector<std::string>& extra, const std::vector<std::string>& args,
                std::optional<std::string> stdinBytes = std::nullopt);
// gitRunEnv with the 10 s limit and gitNonInteractiveEnv: the ordinary way.
GitOut gitRun(const std::string& root, const std::vector<std::string>& args);
// gitRunEnv with the 10 s limit and no extra environment.
GitOut gitRunBare(const std::string& root, const std::vector<std::string>& args);

// "GIT_TERMINAL_PROMPT=0" unless the daemon's environment sets it (non-empty);
// "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=20" unless the
// environment sets GIT_SSH_COMMAND or GIT_SSH (non-empty) or the repository
// configures core.sshCommand.
std::vector<std::string> gitNonInteractiveEnv(const std::string& root);
// An extra HTTP header for git as configuration by environment:
// "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader" and
// "GIT_CONFIG_VALUE_0=<header>", so the header never appears on a command
// line, in an address or in a repository's configuration; none for "".
std::vector<std::string> p43GitConfigEnv(std::string_view extraHeader);
// Whether the repository sets core.sshCommand; looked up once per git folder
// and daemon lifetime (a failed lookup is cached as false).
bool gitRepoHasOwnSSHCommand(const std::string& root);

// True when the git folder resolves and holds a ".git" entry (folder or file).
bool gitIsRepo(const std::string& root);

// A reference, branch, remote name or commit hash safe to pass to git: not
// empty, not beginning with '-', only ASCII letters, digits and "._-/".
bool safeGitRev(std::string_view s);

// The output without surrounding white space when not empty; else the error's
// text; else "unknown git error".
std::string gitErrText(std::string_view output, const Status& err);

// Ownership refusal and its hint.
bool gitIsOwnershipRefusal(std::string_view text);
std::string gitSafeDirectoryPath(std::string_view folder);
std::string gitSafeDirectoryCommand(std::string_view folder);
// Empty when the output is no ownership refusal; the output itself when it is
// already a hint; else the hint, followed by git's own trimmed message.
std::string gitOwnershipHint(std::string_view folder, std::string_view output);

}  // namespace zv::vcs
