// Index candidates and skip rules: which files of a project are indexed and
// which folders are walked. listIndexCandidates walks the project's include
// folders (sorted names, depth first, links never followed into folders) and
// writes every skipped file or folder to the project's index log with its
// reason; the watcher, the single-file reindex and share polling ask for the
// reason of one path; grep uses shouldSkip.
//
// Safety rules of the walk (beyond the skip reasons): only regular files are
// candidates (FIFOs, sockets and devices are passed over, so reading a
// candidate never blocks); a link is a candidate only when it leads to a
// regular file inside the project root that the path guard would let be read
// where it really is (others are passed over and logged as "link outside the
// project" or "link to a protected file"); an include folder that lies outside
// the root is not walked.
//
// The walk of listIndexCandidates runs on the calling thread and up to seven
// threads of its own (a folder at a time each, joined before it returns); the
// settings, the exclude patterns and the deny test are read once per call.
// What each folder gives is kept apart and put together in walk order at the
// end, so the list and the index-log lines are those of a one-thread
// depth-first walk; the lines are written then, in order, a few hundred to an
// append.
//
// Thread-safety: pure functions apart from the settings and policy reads;
// safe from any thread. listIndexCandidates keeps its state local to a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::index {

// Skip reasons, the exact texts written to the index log.
inline constexpr const char* kSkipFloor = "floor (absolute)";
inline constexpr const char* kSkipBinary = "binary/lock/minified";
inline constexpr const char* kSkipExcluded = "excluded";
inline constexpr const char* kSkipUnknownExt = "unknown extension";
inline constexpr const char* kSkipLinkOutside = "link outside the project";
// A link whose real place the path guard refuses (a credential file, git
// internals, an excluded file).
inline constexpr const char* kSkipLinkProtected = "link to a protected file";
// Agents' own checkouts (".claude/worktrees" of the root or of a direct
// sub-folder): the index describes the main tree only.
inline constexpr const char* kSkipWorktree = "agent worktrees";

// One file the walk found indexable.
struct IndexCandidate {
  std::string Rel;  // relative to the project root, "/" separators
  std::string Abs;  // the walk folder joined with the names below it
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix nanoseconds
};

// Folders of a name the default excludes hold that may keep a project's own
// sources ("packages" of a JavaScript monorepo, "vendor", "bin", "build"),
// and how many files of an indexed language the walk left out under them.
struct DroppedFolders {
  std::string name;  // the folder name, as the exclude list has it
  int64_t folders = 0;
  int64_t files = 0;  // counted up to kDroppedCountCap over all folders
};
inline constexpr int64_t kDroppedCountCap = 100000;
// The names looked at (the rest of the default list holds what tools make:
// caches, virtual environments, installed dependencies, build outputs).
const std::vector<std::string>& droppedSourceNames();
// "Left out by the default excludes: packages/ (2 folders, 524 files), … —
// take a name out of "exclude" in .zorvane/settings.json to index them", or
// "" when nothing with files was dropped.
std::string droppedFoldersLine(const std::vector<DroppedFolders>& dropped);

struct CandidateList {
  std::vector<IndexCandidate> files;  // in walk order
  // Folders skipped by one of droppedSourceNames() that hold indexable
  // files, in the order of droppedSourceNames(); only names with files.
  std::vector<DroppedFolders> dropped;
  // Relative paths of folders that could not be listed and of entries whose
  // status could not be read: records under them must not be taken as gone.
  std::vector<std::string> unreadable;
  // Set when the root or a walk folder cannot be reached at all; the list is
  // then incomplete and must not be used to remove records.
  Status err;
};

// The candidate files of a project root (see above).
CandidateList listIndexCandidates(const std::string& root);

// The walk folders of the settings' include list: the root for "*", the root
// joined with the entry otherwise; entries outside the root are dropped, and
// with keepMissing false, entries that do not exist. Empty list: the root.
std::vector<std::string> includeFolders(const std::string& root,
                                        const std::vector<std::string>& include, bool keepMissing);

// The path guard's link rule for the index: kSkipLinkOutside or
// kSkipLinkProtected when a path reached through links is refused, else "".
std::string linkSkipReason(const std::string& root, const std::string& rel);

// The reason a file is not indexed, or "".
std::string indexSkipReason(const std::string& root, const std::string& rel,
                            std::string_view diskPath, const std::vector<std::string>& excludes);
// The reason a folder is not walked, or "".
// True for the folders that hold agents' worktrees: ".claude/worktrees" at the
// root or in a direct sub-folder (rel uses "/").
bool isWorktreesFolder(std::string_view rel);

std::string indexDirSkipReason(const std::string& root, const std::string& rel,
                               const std::vector<std::string>& excludes);
// Binary, lock or minified file.
bool shouldSkip(std::string_view path);
bool isBinaryExt(std::string_view name);

// One entry met by walkTree (status not following links).
struct WalkEntry {
  std::string abs;
  std::string rel;
  bool isDir = false;
  bool isLink = false;
  bool isRegular = false;
  int64_t size = 0;
  int64_t modTime = 0;  // Unix nanoseconds
};
// Walks the folder startAbs (relative path startRel) depth first, names in
// ascending byte order, links never followed into folders; calls fn for every
// entry below the start. For a folder, fn returning false skips its subtree.
// Entries that cannot be read are passed over.
void walkTree(const std::string& startAbs, const std::string& startRel,
              const std::function<bool(const WalkEntry&)>& fn);

// True when the relative path lies in (or is) one of the given relative
// folders or entries.
bool underAny(std::string_view rel, const std::vector<std::string>& prefixes);

}  // namespace zv::index
