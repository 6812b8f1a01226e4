// The project data folder: where one machine's working data of a project
// (index, sessions, knowledge, writes and logs databases, the index log,
// claims, backups, archives) lives, and the canonical key of a project folder.
//
// The data folder is "<root>/.zorvane", unless the project's share mode is
// "save" (its own settings.json first, else the team it belongs to): then it is
// "<state>/projects/<root hash>" out of the tree, and the first such decision
// moves the seven per-machine files out of the tree (only in the process that
// holds the instance lock, see setHoldsInstanceLock). The decision is cached
// per root key until projectDataDirInvalidate.
//
// Root key (projectRootKey): trimmed, links resolved (evalRealPath; the path as
// given when that fails), made absolute, platform::pathKey ("/" separators,
// cleaned, case kept: folders that differ in letter case are different folders).
//
// Released roots: a root whose project was removed or moved away is marked
// (markRootReleased); ensureDataDir then never creates its data folder again,
// so a late log write cannot bring the folder back. A missing folder of a
// currently registered project is not re-created either. Roots never
// registered (the program's own folder used as root) still get theirs.
//
// The decision cache, the handled .gitignore files, the released roots and the
// team share hook belong to the run's services object (projects/services.h): a
// test that installs its own starts with none.
//
// Thread-safety: every function is safe from any thread. The decision cache is
// a locked map held only for lookup and store; the decision and the migration
// run outside the lock (two first callers may both decide; they store the same
// answer).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::projects {

// The canonical key of a project folder; "" for an empty or blank path.
std::string projectRootKey(std::string_view root);
// The first 16 lower-case hex digits of SHA-256 of the root key.
std::string projectRootHash(std::string_view root);

// The seven files that make up one machine's data of a project, in move order:
// index.db, sessions.db, knowledge.db, writes.db, logs.db, index.log, index.log.old.
const std::vector<std::string>& perMachineDataFiles();

// True when the project's data belongs out of the tree: settings.json's
// non-empty "share_mode" decides ("save" or not); else the known team's share
// mode; else false.
bool projectSharedFolderMode(const std::string& root);

// The data folder of a root ("/" separators). ".zorvane" (relative) for an
// empty root. Not created here (ensureDataDir creates it).
std::string projectDataDir(const std::string& root);
// Forgets the cached decision of a root.
void projectDataDirInvalidate(const std::string& root);
// "<state folder>/projects/<root hash>".
std::string projectOutOfTreeDir(const std::string& root);

// Creates `dir` (and missing parents, mode 0700: the folder is the account's alone) and then the
// .gitignore of the root's data folder. Refused (nothing created) for a released root and for a
// registered project whose folder is missing.
Status ensureDataDir(const std::string& root, const std::string& dir);
// ensureDataDir(root, projectDataDir(root)).
Status ensureProjectDataDir(const std::string& root);
// Writes the data folder's .gitignore once per process and only when missing.
void ensureDataDirGitignore(const std::string& dir);
// The bytes of the .gitignore written into a data folder.
const std::string& dataDirGitignoreText();

// Records that the project left share mode "save" now: the push-period marker
// "push-period" (mode 0600) in the out-of-tree folder. Failures are logged.
void markProjectPushPeriod(const std::string& root);
// Moves the per-machine files of the root from the tree to `out` (first move,
// or reconciliation after a push period). Reports only through the log. Does
// nothing unless this process holds the instance lock.
void migrateProjectDataDir(const std::string& root, const std::string& out);
// Moves one file, also across file systems (copy through "<dst>.tmp", synced;
// the source is removed only after the rename succeeded; no .tmp is left).
Status moveFileAcrossVolumes(const std::string& src, const std::string& dst);

// Set by the daemon once it holds the single-instance lock (and cleared when
// it lets go). Archive markers are processed and data files moved only while
// it is set; the index commands beside a running daemon leave both alone.
void setHoldsInstanceLock(bool held);
bool holdsInstanceLock();

// Released roots (removed or moved-away projects), by root key.
void markRootReleased(const std::string& root);
void clearRootReleased(const std::string& root);
bool rootReleased(const std::string& root);

// Copies the rest of `in` to `out`, retrying interrupted calls. Returns 0, or
// the errno of the failing call with *readFailed telling a read from a write.
int copyFileData(int in, int out, bool* readFailed);

// Start-time care of what the program keeps for itself: each given project's
// data folder (and its out-of-tree folder in share mode), and the state
// folder when it is secured, made private again (platform::tightenTree:
// folders 0700, files without group and other bits), and the temporary files
// a backup killed mid-way left (names holding ".zip.tmp-") removed. Logs one
// line when anything changed. Run before requests are served.
void tightenPrivateFolders(const std::vector<std::string>& roots);

}  // namespace zv::projects
