#include "vcs/gitagent.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/brand.h"
#include "base/files.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/gitdeny.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/gitscreen.h"
#include "vcs/gitview.h"
#include "vcs/p4gate.h"

namespace zv::vcs {

namespace {

// Process-wide: a root's lock orders the git commands on its folder on disk,
// which two runs of one process would share.
std::mutex gLocksMu;
std::map<std::string, std::unique_ptr<std::mutex>> gLocks;  // guarded by gLocksMu

// A seam of the run's services object (projects/services.h).
struct CommitLinkSeamSlot {
  Seam<CommitLinkFn> value;
};
Seam<CommitLinkFn>& commitLinkSeam() {
  return projects::services().state<CommitLinkSeamSlot>().value;
}

const std::string kName(brand::kName);

GitOpReply refuse(std::string text) {
  return {std::move(text), false, std::nullopt};
}

// The team link's refusal: its text, and the refusal beside it.
GitOpReply refuse(projects::TeamWriteRefusal team) {
  GitOpReply r{team.text(), false, std::nullopt};
  r.team = std::move(team);
  return r;
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// The non-blank trimmed lines of a text.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = trimmed(text.substr(at, nl - at));
    if (!line.empty()) out.push_back(std::move(line));
    at = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Trimmed output of a git run, "" on failure.
std::string gitValue(const std::string& root, const std::vector<std::string>& args) {
  GitOut out = gitRun(root, args);
  return out.ok() ? trimmed(out.output) : std::string();
}

void recordCommit(const std::string& root, const std::string& agent, const std::string& detail) {
  auto record = projects::timelineServices().recordAgentChange;
  if (record) record(root, "", "commit", agent, detail);
}

std::string conflictReply(const std::vector<std::string>& files) {
  return "git_commit: this repository is in the middle of a merge and " +
         std::to_string(files.size()) +
         " file(s) still contain conflict markers — nothing was staged or committed:\n  " +
         joined(files, "\n  ") +
         "\nGit stopped the merge on purpose. Open each file, remove the '<<<<<<<', '=======' "
         "and '>>>>>>>' lines keeping the code that should survive, then call git_commit again "
         "— it will conclude the merge. To throw the merge away instead, the project owner runs "
         "`git merge --abort` in their own git client. " +
         kName + " never commits conflict markers.";
}

// Why an agent may not commit a project path: a row of the protected-file
// table (what the write pipeline refuses), else the read rule; "" when it may.
std::string commitDenied(const std::string& root, const std::string& rel) {
  if (std::string why = protectedFileReason(rel); !why.empty()) return why;
  return gitFileDenied(root, rel);
}

std::string commitRefusal(const std::string& path, const std::string& why) {
  return "git_commit: " + path + " may not be committed by an agent \xE2\x80\x94 it is " + why +
         ". Nothing was staged or committed. Leave it out of 'paths'; if it really belongs in "
         "the repository, the project owner commits it in their own git client.";
}

// The NUL-separated names of a git run made project-relative.
std::vector<std::string> zNames(const std::string& root, std::string_view out) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string_view::npos) end = out.size();
    if (end > at) names.push_back(gitPathToProject(root, out.substr(at, end - at)));
    at = end + 1;
  }
  return names;
}

// What `git add` would stage for the agent's pathspecs, as project paths;
// nullopt with the refusal in *why when git cannot tell.
std::optional<std::vector<std::string>> expandedPaths(const std::string& root,
                                                      const std::vector<std::string>& gitPaths,
                                                      std::string* why) {
  std::vector<std::string> args = {"add", "--dry-run", "--ignore-errors", "--"};
  args.insert(args.end(), gitPaths.begin(), gitPaths.end());
  GitOut out = gitRunEnv(root, kGitStageLimit, gitNonInteractiveEnv(root), args);
  if (!out.ok()) {
    *why = "git_commit: staging failed: " + gitErrText(out.output, out.err) +
           " \xE2\x80\x94 nothing was committed.";
    return std::nullopt;
  }
  // "add 'name'" and "remove 'name'", one a line, the name as it is.
  std::vector<std::string> names;
  size_t at = 0;
  while (at < out.output.size()) {
    size_t nl = out.output.find('\n', at);
    if (nl == std::string::npos) nl = out.output.size();
    std::string_view line = std::string_view(out.output).substr(at, nl - at);
    at = nl + 1;
    for (std::string_view tag : {"add '", "remove '"}) {
      if (line.substr(0, tag.size()) == tag && line.size() > tag.size() && line.back() == '\'')
        names.push_back(
            gitPathToProject(root, line.substr(tag.size(), line.size() - tag.size() - 1)));
    }
  }
  return names;
}

// The staged files an agent may not commit, each with its reason: the
// names of the staged set, and every staged change whose text holds a PEM
// private key.
std::vector<std::pair<std::string, std::string>> deniedStaged(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  GitOut names = gitRunEnv(root, kGitStagedSetLimit, gitNonInteractiveEnv(root),
                           {"diff", "--cached", "--name-only", "-z", "--no-renames"});
  std::set<std::string> seen;
  if (names.ok()) {
    for (const std::string& f : zNames(root, names.output)) {
      if (std::string why = commitDenied(root, f); !why.empty() && seen.insert(f).second)
        out.emplace_back(f, why);
    }
  }
  GitOut keys = gitRunEnv(root, kGitStagedSetLimit, gitNonInteractiveEnv(root),
                          {"diff", "--cached", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                           "--no-textconv", "-G-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY( BLOCK)?-----"});
  if (keys.ok()) {
    for (const std::string& f : zNames(root, keys.output))
      if (seen.insert(f).second) out.emplace_back(f, kPrivateKeyTextReason);
  }
  return out;
}

// Takes the files out of the staged set (back to HEAD, or out of the index
// before the first commit); false when git refused.
bool unstage(const std::string& root,
             const std::vector<std::pair<std::string, std::string>>& files) {
  const bool born = gitRun(root, {"rev-parse", "--verify", "-q", "HEAD"}).ok();
  std::vector<std::string> args = born ? std::vector<std::string>{"reset", "-q", "HEAD", "--"}
                                       : std::vector<std::string>{"rm", "--cached", "-q", "--"};
  for (const auto& [f, why] : files) {
    auto [gitPath, inside] = gitPathFromProject(root, f);
    args.push_back(":(literal)" + gitPath);
  }
  return gitRunEnv(root, kGitStageLimit, gitNonInteractiveEnv(root), args).ok();
}

// Stages the given paths or everything; an empty text on success, else the
// refusal or failure reply. Every path git would stage for a pathspec is
// checked first; pathspec magic, which git reads in ways no check can
// follow, is refused.
std::string stage(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> args;
  if (paths.empty()) {
    args = {"add", "-A", "--", "."};
    // The data folder is never committed; with a git sub-folder it lies
    // outside the working copy anyway.
    if (gitDirClean(root).empty()) args.push_back(":(exclude)" + std::string(brand::kDataDir));
  } else {
    args = {"add", "--"};
    for (const std::string& raw : paths) {
      std::string p = trimmed(raw);
      std::string refusal = screenGitUserValue("git_commit", "path " + quoteQ(p), p, false);
      if (!refusal.empty()) return refusal;
      if (!containedPath(root, p))
        return "git_commit: the path " + p +
               " is not inside the project — nothing was staged or committed. Paths are relative "
               "to the project root: no absolute path, no '..'.";
      if (p.front() == ':')
        return "git_commit: the path " + p + " uses git's pathspec magic, which " + kName +
               " cannot check \xE2\x80\x94 nothing was staged or committed. Name the files, or "
               "a folder or a glob such as 'src/*.go'.";
      auto [gitPath, inside] = gitPathFromProject(root, p);
      if (!inside)
        return "git_commit: the path " + p + " is outside the git folder of this project (" +
               gitDirClean(root) + ") — nothing was staged or committed.";
      if (std::string why = commitDenied(root, p); !why.empty()) return commitRefusal(p, why);
      args.push_back(gitPath);
    }
    std::string why;
    std::optional<std::vector<std::string>> expanded =
        expandedPaths(root, std::vector<std::string>(args.begin() + 2, args.end()), &why);
    if (!expanded) return why;
    for (const std::string& f : *expanded)
      if (std::string r = commitDenied(root, f); !r.empty()) return commitRefusal(f, r);
  }
  GitOut out = gitRunOp(root, kGitStageLimit, {}, args);
  if (!out.ok())
    return "git_commit: staging failed: " + gitErrText(out.output, out.err) +
           " — nothing was committed.";
  return "";
}

// The gates a write meets that a commit meets too, for every committed file:
// Perforce's lock of someone else, and the cooperative team lock, held while
// the commit runs and handed back when it ends.
class CommitLocks {
 public:
  explicit CommitLocks(const std::string& root) : root_(root) {}
  ~CommitLocks() {
    for (const std::string& f : held_)
      logIfFailed("team lock release", projects::teamReleaseMyLock(root_, f));
  }
  CommitLocks(const CommitLocks&) = delete;
  CommitLocks& operator=(const CommitLocks&) = delete;

  // The refusal, or "" with every lock held.
  std::string take(const std::vector<std::string>& files) {
    for (const std::string& f : files)
      if (P4Gate g = p4WriteGate(root_, f); !g.refusal.empty()) return g.refusal;
    if (!projects::teamLockingActive(root_)) return "";
    for (const std::string& f : files) {
      projects::TeamLockTry t = projects::teamTryLock(root_, f);
      if (!t.error.empty()) return t.error;
      if (!t.held) return projects::coopLockRefusal(t.holder, f, t.expiry);
      held_.push_back(f);
    }
    return "";
  }

 private:
  const std::string& root_;
  std::vector<std::string> held_;
};

}  // namespace

std::string gitAgentName() {
  return kName + " Agent";
}

std::string gitAgentEmail() {
  return "agent@" + std::string(brand::kSlug) + ".invalid";
}

GitOpReply gitAgentCommit(const std::string& root, const std::string& rawMessage,
                          const std::vector<std::string>& paths, const std::string& agent) {
  if (std::optional<projects::TeamWriteRefusal> gate = projects::teamWriteGate(root))
    return refuse(std::move(*gate));
  if (!gitIsRepo(root))
    return refuse(
        "git_commit: this project is not a git repository (no .git) — nothing was committed.");
  const std::string message = trimmed(rawMessage);
  if (std::string r = screenGitUserValue("git_commit", "'message'", message, true); !r.empty())
    return refuse(r +
                  " A commit message is a sentence describing the change, e.g. \"Fix "
                  "off-by-one in pagination\".");
  if (message.size() > kCommitMessageMax)
    return refuse(fmt::format(
        "git_commit: 'message' is {} characters, over the {} limit — nothing was committed. Put "
        "the summary on the first line and keep the body short.",
        message.size(), kCommitMessageMax));

  std::lock_guard<std::mutex> held(gitRepoLock(root));
  if (std::vector<std::string> c = gitUnresolvedConflicts(root); !c.empty())
    return refuse(conflictReply(c));
  if (std::string failed = stage(root, paths); !failed.empty()) return refuse(failed);
  // Whatever is staged now (also what was staged before this call) is
  // checked again: a denied file is taken out and named, never committed.
  std::vector<std::pair<std::string, std::string>> left = deniedStaged(root);
  if (!left.empty() && !unstage(root, left))
    return refuse(
        "git_commit: files an agent may not commit are staged and could not be taken "
        "out of the staged set \xE2\x80\x94 nothing was committed.");
  std::string leftOut;
  for (const auto& [f, why] : left)
    leftOut += "  " + f + " \xE2\x80\x94 " + why + "\n";
  if (!leftOut.empty())
    leftOut = "Left out of the commit and unstaged (an agent never commits them):\n" + leftOut;

  GitOut staged = gitRunOp(root, kGitStagedSetLimit, {}, {"diff", "--cached", "--name-only"});
  if (!staged.ok())
    return refuse("git_commit: cannot read the staged set: " +
                  gitErrText(staged.output, staged.err));
  std::vector<std::string> files;
  for (const std::string& l : lines(staged.output))
    files.push_back(gitPathToProject(root, l));
  if (files.empty())
    return refuse(leftOut + "git_commit: nothing is staged — no commit was created (" + kName +
                  " never makes an empty commit). Either you have not changed anything yet, or "
                  "the paths you passed match no modified file. Call git_status to see what the "
                  "working tree actually holds.");

  CommitLocks locks(root);
  if (std::string t = locks.take(files); !t.empty())
    return refuse(leftOut + "git_commit: " + t +
                  " The changes are still staged \xE2\x80\x94 nothing was committed.");

  GitOut done = gitRunOpMsg(root, kGitCommitLimit, gitIdentityEnv(root), message, {"commit", "-m"});
  if (!done.ok())
    return refuse("git_commit: commit failed: " + gitErrText(done.output, done.err) +
                  ". The changes are still staged — fix the cause and retry.");

  const std::string shortHash = gitValue(root, {"rev-parse", "--short", "HEAD"});
  const std::string branch = gitValue(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string reply = fmt::format("✅ committed {} on {}: {} file(s) (as '{}').\n", shortHash,
                                  branch, files.size(), agent);
  for (size_t i = 0; i < files.size() && i < kCommitListMax; ++i)
    reply += "  " + files[i] + "\n";
  if (files.size() > kCommitListMax)
    reply += fmt::format("  … and {} more\n", files.size() - kCommitListMax);
  reply += leftOut;
  reply += "The commit is LOCAL. It is not on any remote until git_push is called.";

  const std::string title = message.substr(0, message.find('\n'));
  recordCommit(root, agent, shortHash + " " + title);
  GitOut head = gitRun(root, {"rev-parse", "HEAD"});
  if (head.ok()) plannerLinkAgentCommit(root, agent, trimmed(head.output), title);
  return {std::move(reply), true};
}

GitOpReply gitAgentPush(const std::string& root, const std::string& rawRemote,
                        const std::string& rawBranch, const std::string& agent) {
  if (std::optional<projects::TeamWriteRefusal> gate = projects::teamWriteGate(root))
    return refuse(std::move(*gate));
  if (!gitIsRepo(root)) return refuse("git_push: this project is not a git repository (no .git).");
  std::lock_guard<std::mutex> held(gitRepoLock(root));

  std::string remote = trimmed(rawRemote);
  if (remote.empty()) remote = "origin";
  if (std::string r = screenGitUserValue("git_push", "'remote'", remote, false); !r.empty())
    return refuse(r);
  if (!safeGitRev(remote))
    return refuse("git_push: " + remote + " is not a valid remote name — refused.");

  std::string branch = trimmed(rawBranch);
  if (branch.empty()) {
    branch = gitValue(root, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (branch.empty() || branch == "HEAD")
      return refuse(
          "git_push: cannot determine the current branch (detached HEAD?) — pass 'branch' "
          "explicitly.");
  }
  if (std::string r = screenGitUserValue("git_push", "'branch'", branch, false); !r.empty())
    return refuse(r);
  if (!safeGitRev(branch))
    return refuse("git_push: " + branch + " is not a valid branch name — refused.");

  GitOut listed = gitRun(root, {"remote"});
  std::vector<std::string> remotes =
      listed.ok() ? lines(listed.output) : std::vector<std::string>{};
  if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end())
    return refuse("git_push: this repository has no remote called '" + remote +
                  "' (it has: " + joined(remotes, ", ") + ") — nothing was pushed.");

  // The branch pushed decides: one that tracks nothing gets its upstream.
  const bool tracks = gitRun(root, {"rev-parse", "--abbrev-ref", branch + "@{u}"}).ok();
  std::vector<std::string> args = tracks ? std::vector<std::string>{"push", remote, branch}
                                         : std::vector<std::string>{"push", "-u", remote, branch};
  GitOut out = gitRunOp(root, kGitPushLimit, {}, args);
  if (!out.ok())
    return refuse("git_push: push to " + remote + "/" + branch +
                  " failed: " + gitErrText(out.output, out.err) +
                  ". Nothing was pushed. A rejection usually means the remote moved on — the "
                  "human has to pull/rebase; " +
                  kName + " will not force-push under any circumstances.");
  return {
      fmt::format("✅ pushed {} to '{}' (as '{}').\n{}", branch, remote, agent, trimmed(out.output)),
      true};
}

GitOpReply gitAgentBranch(const std::string& root, const std::string& requested, bool, bool,
                          const std::string&) {
  if (!gitIsRepo(root))
    return refuse("git_branch: this project is not a git repository (no .git).");
  Result<std::vector<GitBranch>> branches = gitBranches(root);
  if (!branches) return refuse("git_branch: " + branches.message());
  std::string reply =
      fmt::format("{} branch(es); '*' marks the one you are on:\n", branches->size());
  for (size_t i = 0; i < branches->size(); ++i) {
    if (i == kBranchListMax) {
      reply += fmt::format("  … and {} more not listed\n", branches->size() - kBranchListMax);
      break;
    }
    const GitBranch& b = (*branches)[i];
    reply += fmt::format("{} {}  [{} {}]\n", b.current ? "*" : " ", b.name,
                         b.remote ? "remote" : "local", b.hash);
  }
  const std::string name = trimmed(requested);
  if (!name.empty())
    reply += "git_branch is read-only: it cannot switch to '" + name +
             "' or any other branch. Ask the project owner to switch it in their own git client.";
  else
    reply +=
        "git_branch is read-only: listing only. Ask the project owner to switch or create a "
        "branch.";
  return {std::move(reply), true};
}

std::mutex& gitRepoLock(const std::string& root) {
  std::lock_guard<std::mutex> g(gLocksMu);
  std::unique_ptr<std::mutex>& m = gLocks[root];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::vector<std::string> gitIdentityEnv(const std::string& root) {
  if (!gitValue(root, {"config", "--get", "user.name"}).empty() &&
      !gitValue(root, {"config", "--get", "user.email"}).empty())
    return {};
  const std::string name = gitAgentName(), email = gitAgentEmail();
  return {"GIT_AUTHOR_NAME=" + name, "GIT_COMMITTER_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email,
          "GIT_COMMITTER_EMAIL=" + email};
}

std::vector<std::string> gitUnresolvedConflicts(const std::string& root) {
  Result<std::string> dir = gitRepoDir(root);
  if (!dir) return {};
  // NUL-separated records keep paths unquoted, as they are on disk.
  GitOut out = gitRun(root, {"ls-files", "--unmerged", "-z"});
  if (!out.ok() || trimSpace(out.output).empty()) return {};
  std::vector<std::string> conflicted;
  std::set<std::string> seen;
  std::string_view all = out.output;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view rec = all.substr(at, end - at);
    at = end + 1;
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string path = trimmed(rec.substr(tab + 1));
    if (path.empty() || !seen.insert(path).second) continue;
    bool counts = true;
    if (std::optional<std::string> abs = containedPath(*dir, path)) {
      Result<std::string> head = readFileHead(*abs, kConflictReadMax);
      counts = !head || hasConflictMarkers(*head);
    }
    if (counts) conflicted.push_back(gitPathToProject(root, path));
  }
  return conflicted;
}

bool hasConflictMarkers(std::string_view text) {
  bool open = false, close = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (hasPrefix(line, "<<<<<<< ")) open = true;
    if (hasPrefix(line, ">>>>>>> ")) close = true;
    if (open && close) return true;
    at = nl + 1;
  }
  return false;
}

void setPlannerLinkAgentCommit(CommitLinkFn fn) {
  commitLinkSeam().set(std::move(fn));
}

void plannerLinkAgentCommit(const std::string& root, const std::string& agent,
                            const std::string& hash, const std::string& title) {
  CommitLinkFn fn = commitLinkSeam().get();
  if (fn) fn(root, agent, hash, title);
}

}  // namespace zv::vcs
