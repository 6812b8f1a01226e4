// File delete, move and copy for agents: the shorter road beside the write
// pipeline. Each operation passes, in order, the project's team write gate,
// the agent identity, the gates every agent write meets for the paths it
// changes (another agent's lease, the Git LFS lock, the Perforce checks,
// review: under review level "write" the operation is held as a review item
// of kind "delete", "move" or "copy" and applied once when a member approves
// it), the cooperative team lock on every changed path (held to the end and
// handed back as a written file's is), Perforce's open-for-edit of an
// existing destination, the backup run, a path guard (containment, the
// protected-file table, read-deny, team scope; for a delete also a probe of
// what a folder holds), the per-file locks of its paths, the operation with
// its own pre-write backups, the index update, verification, Perforce's add
// of a new destination and one agent-change audit row per path. No signature
// warning is given and no "file"/"edited" event is recorded. A refused or
// held operation leaves a "lock"/"refused" event.
//
// Answers are one line for a language model: "✅ …" on success; refusals
// begin with the operation name ("file_delete: ", "file_move: ",
// "file_copy: ") or "REFUSED: " and say that nothing was changed. The result
// carries the affected project-relative paths with "/": every removed file of
// a delete (sorted), source and destination of a move, the destination of a
// copy.
//
// Limits: a folder delete of more than 200 files needs confirm_count equal to
// the file count; a folder delete never covers more than 20000 files; a copy
// reads at most 64 MiB of its source.
//
// Safety beyond the path guard:
//  - a folder delete stops at any link, any entry that is neither a folder
//    nor a regular file, any protected file and any file that may not be read
//    (a .env file, a policy-protected path), so a recursive delete never
//    removes what deleting that file alone would refuse;
//  - a move whose rename fails because source and destination lie on
//    different file systems (EXDEV) leaves the destination in place;
//  - a copy gives the destination its source's permission bits;
//  - every file is examined without following links and read only when it is
//    a regular file, so a FIFO answers at once and never holds a lock slot.
//
// Thread-safety: the operations run on the caller's thread and hold the slots
// of their paths in the per-file lock table (writes/lockkey.h) from the
// start of the operation to the answer. The rename seam is a function value
// of the run behind a mutex, copied before it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"
#include "projects/teamstub.h"

namespace zv::writes {

inline constexpr size_t kDeleteConfirmThreshold = 200;
inline constexpr size_t kDeleteMaxFiles = 20000;
inline constexpr size_t kCopyMaxBytes = size_t{64} << 20;

// One operation request (the REST body of file-delete, file-move, file-copy).
struct FileOpRequest {
  std::string op;  // "file_delete", "file_move" or "file_copy"
  std::string path;
  std::string from;
  std::string to;
  std::string agent;
  std::string runID;
  bool recursive = false;
  bool overwrite = false;
  std::optional<int64_t> confirmCount;
};

struct FileOpResult {
  std::string answer;
  bool ok = false;
  std::vector<std::string> paths;
  // The team link's refusal, when it refused the operation (answer is its
  // text).
  std::optional<projects::TeamWriteRefusal> team;
};

struct PendingReview;
// The operation a held review item of kind "delete", "move" or "copy" stands for.
FileOpRequest fileOpOfReview(const PendingReview& item);

// The whole road of one operation.
FileOpResult fileOpViaPipeline(const std::string& root, const index::StorePtr& store,
                               const FileOpRequest& req);

// The three operations after the gate, the identity and the backup run.
FileOpResult runFileDelete(const std::string& root, const index::StorePtr& store,
                           const FileOpRequest& req, const std::string& runID,
                           const std::string& owner);
FileOpResult runFileMove(const std::string& root, const index::StorePtr& store,
                         const FileOpRequest& req, const std::string& runID,
                         const std::string& owner);
FileOpResult runFileCopy(const std::string& root, const index::StorePtr& store,
                         const FileOpRequest& req, const std::string& runID,
                         const std::string& owner);

// The path guard: the joined path, or the refusal. label is "'path'",
// "'from'" or "'to'"; probe adds the test of what a folder of that name holds.
struct GuardedPath {
  std::string abs;
  std::string refusal;
};
GuardedPath guardOpPath(std::string_view op, const std::string& root, std::string_view path,
                        std::string_view label, bool probe);

// The files below a folder, relative with "/" and sorted, or the reason the
// folder may not be deleted whole.
struct DeleteTargets {
  std::vector<std::string> paths;
  std::string reason;
};
DeleteTargets collectDeleteTargets(const std::string& root, const std::string& folderAbs);

// Removes each path's index record; a failure goes to the index log.
void purgeIndexPaths(const std::string& root, const index::StorePtr& store,
                     const std::vector<std::string>& rels);

// The path relative to the root with "/"; the path itself with "/" when it
// lies outside.
std::string relSlash(std::string_view root, std::string_view path);

// The rename step of a move in this run (rename(2)'s signature: 0, else -1
// with errno set), kept in the run's services object (projects/services.h);
// a test replaces it (writes/testing/fileops.h).
using RenameFn = std::function<int(const char* from, const char* to)>;

}  // namespace zv::writes
