// Git LFS file locking: which files of a project are lockable, who holds
// their locks, and the write gate that refuses an agent's write to a lockable
// file someone else has locked.
//
// Lockable files are named by the "lockable" or "filter=lfs" attributes of
// the git folder's .gitattributes (patterns relative to the git folder) and
// by the team's large-file policy (patterns relative to the project root).
// The locks come from the git-lfs program (`git lfs locks --verify --json`),
// which asks the LFS server of the repository's remote. The gate fails open:
// without git-lfs, outside a working copy, without credentials or a remote,
// or when the server or its answer fails, no write is refused.
//
// git-lfs runs as `git lfs ...` in the git folder, with the daemon's
// environment plus gitNonInteractiveEnv (it never prompts), standard output
// and standard error apart, and a 20 s limit. It keeps git's ownership
// protection: in a repository owned by another account git refuses, and the
// query fails with reason "server" and gitOwnershipHint as its message.
//
// Patterns (lfsGlob) are the .gitattributes syntax: anchored; a pattern
// without "/" matches in any folder; "**/" any run of folders, "**" anything,
// "*" and "?" within one path element; every other character literal.
//
// Thread-safety: every function is safe from any thread. Shared state: the
// compiled-pattern cache (text -> expression, entries never removed), the
// .gitattributes cache (root -> modification time and patterns; its mutex is
// held across the file read), the owner cache (root -> time, owners, success;
// its mutex is held only for the lookup and the store, so two callers that
// miss at once both ask git-lfs and the later store wins), and the three
// replaceable operations, each set at start or by a test. The .gitattributes
// and owner caches belong to the run's services object (projects/services.h),
// and the owner cache's time is its timer clock: a test that installs its own
// starts with both empty and may give it a clock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace zv::vcs {

inline constexpr std::chrono::seconds kLfsOwnersTTL{15};
inline constexpr std::chrono::milliseconds kLfsTimeLimit{20000};

// One lock as handed on and answered: path relative to the project root.
struct LfsLock44 {
  std::string id;
  std::string path;
  std::string owner;
  std::string locked_at;
};

// The output, the error output (cleaned by p43Scrub) and the error of one
// git-lfs run.
struct LfsRunOut {
  std::string out;
  std::string errOut;
  Status err;
  bool ok() const { return err.isOk(); }
};

struct LfsVerifyResult {
  std::vector<LfsLock44> ours;
  std::vector<LfsLock44> theirs;
  std::string reason;  // "", "lfs_missing", "not_git", "credentials", "no_remote", "server"
  std::string message;
};

// The three replaceable operations (function values); every caller goes
// through the free functions below. Empty members keep the built-in forms.
struct LfsOps {
  std::function<bool()> available;
  std::function<LfsRunOut(const std::string& root, const std::vector<std::string>& args)> run;
  std::function<std::pair<std::map<std::string, std::string>, bool>(const std::string& root)>
      lockOwners;
};

// git-lfs is found on the search path.
bool lfsAvailable();
// Runs `git lfs <args>` for the project (see above).
LfsRunOut lfsRun(const std::string& root, const std::vector<std::string>& args);
// The lock lists; on failure both are empty and reason names why.
LfsVerifyResult lfsVerify(const std::string& root);
// The message of reason "credentials".
extern const char* const kLfsCredentialsMessage;
bool lfsNoCredential(std::string_view text);

// The lockable patterns of a .gitattributes text: the first field of every
// line (trimmed, split at white space, at least two fields, not a comment)
// that has a later field exactly "lockable" or "filter=lfs".
std::vector<std::string> lfsParseAttributes(std::string_view text);
// One lock as git-lfs prints it ({"id", "path", "locked_at", "owner": {"name"}})
// with its path made project-relative; missing fields stay empty.
LfsLock44 lfsLockFromWire(const std::string& root, const Json& wire);

// The compiled expression of a pattern (cached by its text; shared, never
// freed). A pattern that does not compile matches no path.
const re2::RE2& lfsGlob(std::string_view pattern);
bool lfsMatchAny(const std::vector<std::string>& patterns, std::string_view path);

// The lockable patterns of the git folder's .gitattributes.
std::vector<std::string> lfsAttrPatterns(const std::string& root);
// The team's lockable patterns for the root's team project, or for ids.
std::vector<std::string> lfsRegistryPatterns(const std::string& root);
std::vector<std::string> lfsRegistryPatternsFor(const std::string& teamID,
                                                const std::string& projectID);

bool lfsLockable(const std::string& root, std::string_view projectPath);
// Path (project-relative) -> owner name of the locks others hold, and whether
// the query succeeded; cached 15 s per root.
std::pair<std::map<std::string, std::string>, bool> lfsLockOwners(const std::string& root);
void lfsForget(const std::string& root);
// Why the root's last cached lock query failed (lfsVerify's reason and
// message); empty when it succeeded or nothing is cached (a replaced
// lockOwners caches nothing).
struct LfsRefusedQuery {
  std::string reason;
  std::string message;
};
LfsRefusedQuery lfsLastFailure(const std::string& root);

// The LFS endpoint of a remote address the way git-lfs derives it: an http(s)
// address gets ".git/info/lfs" (or "/info/lfs" after ".git"), any other form
// (ssh, scp-like, a path) is kept as it is.
std::string lfsEndpointOf(std::string_view remoteURL);
// The endpoint every git-lfs run of the root is given ("-c lfs.url=…"): the
// person's git configuration only (lfs.url, else the lfsurl or the derived
// endpoint of remote "origin" or of the first remote), never a .lfsconfig of
// the working tree; "" when no remote is configured.
std::string lfsEndpoint(const std::string& root);

// The refusal of a write of a lockable file, "" when the write may go on:
// "[lfs_locked]" when another person holds its lock, "[lfs_unverified]" when
// the lock server refused or failed to answer (fails closed). No remote to
// ask, no git-lfs and no git working copy let the write on.
std::string lfsWriteRefusal(const std::string& root, std::string_view projectPath);
// The same with its code ("lfs_locked" or "lfs_unverified"; both "" when the
// write may go on).
struct LfsWriteGate {
  std::string code;
  std::string text;
};
LfsWriteGate lfsWriteGate(const std::string& root, std::string_view projectPath);

}  // namespace zv::vcs
