// The three narrow ways in which agents record their work in git: commit,
// push and the branch list. Each operation builds every git argument itself,
// takes from the agent only values (a message, paths, a remote, a branch
// name), screens each value, never forces, rewrites, switches or creates
// anything, and answers one plain-text reply meant for a language model plus
// a success flag.
//
// - gitAgentCommit stages the given paths (or everything but the data folder
//   when the git folder is the project root), refuses while files still hold
//   conflict markers, never makes an empty commit, commits under the
//   repository's identity or the fallback "<product> Agent" identity, and
//   leaves an agent-change audit row ("commit", "<short hash> <title>") and
//   the commit binding's task link.
// - gitAgentPush pushes one branch to one configured remote ("origin" by
//   default), with -u when the branch tracks nothing; never a force option
//   and never a retry.
// - gitAgentBranch lists at most 200 branches and says that it is read-only.
//
// Every git run goes through the runner of vcs/gitrun.h (argument vector, the
// git folder as working folder, time limits, no prompts) and the screened
// runs of vcs/gitscreen.h.
//
// Thread-safety: commit and push on one project root run one at a time,
// serialised by that root's mutex (gitRepoLock, held from before the first
// git run until the reply is built); the lock table is guarded by one global
// mutex held only for the lookup, and entries live as long as the process.
// The commit binding is a function value swapped under a lock and called
// outside it. Everything else keeps no state; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/teamstub.h"

namespace zv::vcs {

// The answer of an agent git operation: the reply text and the success flag.
struct GitOpReply {
  std::string reply;
  bool success = false;
  // The team link's refusal, when it refused the operation (reply is its
  // text).
  std::optional<projects::TeamWriteRefusal> team;
};

// Time limits of the agent operations' git runs (others: kGitTimeLimit).
inline constexpr std::chrono::milliseconds kGitStageLimit{30000};
inline constexpr std::chrono::milliseconds kGitStagedSetLimit{20000};
inline constexpr std::chrono::milliseconds kGitCommitLimit{60000};
inline constexpr std::chrono::milliseconds kGitPushLimit{180000};

// Reply limits and the message cap (bytes, after trimming).
inline constexpr size_t kCommitListMax = 20;
inline constexpr size_t kBranchListMax = 200;
inline constexpr size_t kCommitMessageMax = 8000;
// The most of a conflicted file that is searched for markers.
inline constexpr size_t kConflictReadMax = size_t{1} << 20;

// The fallback identity: "<product> Agent" and an address in the reserved
// ".invalid" domain, both built from the brand values.
std::string gitAgentName();
std::string gitAgentEmail();

GitOpReply gitAgentCommit(const std::string& root, const std::string& message,
                          const std::vector<std::string>& paths, const std::string& agent);
GitOpReply gitAgentPush(const std::string& root, const std::string& remote,
                        const std::string& branch, const std::string& agent);
// The create and allow-dirty flags and the agent are taken and not used:
// nothing is ever created or switched.
GitOpReply gitAgentBranch(const std::string& root, const std::string& requested, bool create,
                          bool allowDirty, const std::string& agent);

// The mutex of a project root (the text exactly as given).
std::mutex& gitRepoLock(const std::string& root);

// No entries when the repository's configuration gives both user.name and
// user.email; else the four GIT_AUTHOR_/GIT_COMMITTER_ entries of the
// fallback identity ("NAME=value").
std::vector<std::string> gitIdentityEnv(const std::string& root);

// The project-relative paths of unmerged files that still hold conflict
// markers (or cannot be opened, or are no regular files), in git's order;
// empty when none is left.
std::vector<std::string> gitUnresolvedConflicts(const std::string& root);

// True once a line beginning "<<<<<<< " and one beginning ">>>>>>> " have
// both been seen (either order; a trailing CR of a line is ignored).
bool hasConflictMarkers(std::string_view text);

// The commit binding: after a successful commit, (root, agent, full hash,
// title). The least form does nothing; the planner installs its own. An
// empty function restores the least form.
using CommitLinkFn = std::function<void(const std::string& root, const std::string& agent,
                                        const std::string& hash, const std::string& title)>;
void setPlannerLinkAgentCommit(CommitLinkFn fn);
void plannerLinkAgentCommit(const std::string& root, const std::string& agent,
                            const std::string& hash, const std::string& title);

}  // namespace zv::vcs
