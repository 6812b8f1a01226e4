// The path guard: the one place that turns a project root and a project-relative
// path into a file path certain to lie inside the project, and that says why a
// project file must not be read, indexed or changed by an agent.
//
// Path rule: input may use "/" or "\" as separators; every path built, returned
// or compared here uses "/"; comparisons are case-sensitive (POSIX). Windows
// device names (CON, NUL, COM1, ... with or without an extension, trailing
// blanks and dots ignored) are refused in every path element on every platform.
//
// Write protection is a table of its own in two parts (protectedFileReason):
// rows that bind every writer, then the host and editor configuration rows
// that bind agents only (protectedFileReasonFor in base/protectedfiles.h);
// never lifted by a review, a policy or a setting.
//
// Refusals of reads combine three sources: the ten built-in read-deny rules (git
// internals, the program's own data folder, credential files), the project's
// exclude patterns from its settings.json, and the project policy (a
// replaceable function value set by the write-governance layer).
//
// Thread-safety: every function is safe from any thread. The only shared state
// is the real-root cache (a locked map; entries are added, never removed) and
// the policy function value, which is set once at start before any request.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/fdio.h"

namespace zv {

// Resolves every symbolic link of a path. The path need not exist: up to 64
// rounds strip missing trailing elements until the remaining leading part
// resolves, then the missing names are appended again. A missing element that
// is itself a (dangling) link is followed to its target, so a name cannot lead
// out through a link that points at a file not yet created.
// Errors: "cannot resolve <path>" (nothing along the path resolves) and
// "path too deep: <path>" (64 rounds were not enough, or a link loop).
Result<std::string> evalRealPath(const std::string& path);

// The real path of a project root (cached on first success); the cleaned root
// when it cannot be resolved (nothing cached then).
std::string realRoot(const std::string& root);

// True when path equals root or lies below it (both cleaned, "/" separators,
// case-sensitive, whole elements).
bool pathWithin(std::string_view root, std::string_view path);

// The path relative to base with "/" separators ("." when equal), when base's
// elements are a leading part of path's; nullopt otherwise.
std::optional<std::string> relWithin(std::string_view base, std::string_view path);

// True when any element (either separator), with trailing blanks and dots
// removed, is non-empty and a reserved device name.
bool hasReservedNameComponent(std::string_view path);

// The root joined with the relative path ("/" separators, cleaned, spelled as
// given, not resolved) when the path is safe to touch: both non-empty after
// trimming; the relative path not ".", not absolute, without a drive or volume
// name, without ".." that leaves it and without reserved names; and the join,
// links resolved, lies within the root's real path. nullopt otherwise. A path
// that does not exist yet passes when its existing part does.
std::optional<std::string> containedPath(std::string_view root, std::string_view rel);

// The project-relative spelling ("/" separators) of where rel really lands once
// links are resolved, only when it lies inside the root's real path, is not the
// root itself and differs (after normalisation) from the given spelling.
std::optional<std::string> physicalProjectRel(std::string_view root, std::string_view rel);

// The link rule, applied wherever a project file is read or indexed: a path
// that, links resolved, lands somewhere else than it is spelled is refused
// when that real place lies outside the root (kLinkOutsideReason) or may not
// be read (the read-deny reason of the real place: built-in rule, the
// settings' excludes, the policy). "" when allowed, also when no link is on
// the way. The spelling itself is the caller's to check.
inline constexpr const char* kLinkOutsideReason = "a link leading outside the project";
std::string linkedPlaceDeniedReason(std::string_view root, std::string_view rel);

// containedPath with the link rule: the joined path, or nullopt when the
// spelling is refused, the real place lies outside the root or may not be read.
std::optional<std::string> readablePath(std::string_view root, std::string_view rel);

// readablePath for many files of one root, as a search over the whole tree
// asks it: each folder's real place is resolved once, and a file that is not
// itself a link lands in its folder's real place under its own name, so one
// lstat of the file stands for the walk over every element of its path. A
// file that is a link, or one whose folder does not resolve, takes
// readablePath's own road. The answers are readablePath's; the status is the
// one stat (following a final link) gives of the path it returns. Meant for
// one search (a folder turned into a link meanwhile is seen by the next).
//
// With a FolderCursor (one per thread), the files of one folder asked one
// after another are looked up and opened by name in the folder, held open
// from the first of them: one element walked per file instead of its whole
// path, and every file in the folder that was judged.
//
// Thread-safety: `stat` may be called from many threads at once (the folder
// table is behind a reader-writer lock, or read-only after `prepare`); a
// FolderCursor belongs to one thread.
struct ReadableFileStat {
  std::string path;  // readablePath's answer
  bool regular = false;
  int64_t size = 0;
  int64_t modNs = 0;  // modification time, nanoseconds since 1970
  // With ReadableFiles::open, the file opened for reading: the status above
  // is this descriptor's, so what was checked is what gets read.
  platform::ReadDescriptor file;
};
// The folder of the files a thread asked about last, held open (see above).
class FolderCursor {
 public:
  FolderCursor() = default;

 private:
  friend class ReadableFiles;
  std::string dir_;                  // the folder's joined path; "" before the first file
  std::optional<std::string> real_;  // its real place, links resolved (none: it does not resolve)
  std::optional<std::string> rel_;   // that place relative to the real root, when within
  platform::FolderDescriptor fd_;    // none: its files take their paths' road
  // The folders this cursor resolved (joined path -> real place, and that
  // place relative to the real root): a thread's own table, without a lock.
  std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>
      seen_;
};

class ReadableFiles {
 public:
  explicit ReadableFiles(std::string_view root);
  // nullopt when readablePath refuses rel or the stat of its answer fails.
  // With `at`, the lookup goes through the cursor's folder (the answer is
  // the same).
  std::optional<ReadableFileStat> stat(std::string_view rel, FolderCursor* at = nullptr);
  // The same answer as stat, the file opened: its spelled path opened
  // without following a link as its last element and its status read from
  // the descriptor (one walk of the path); a link there takes readablePath's
  // road and opens its answer.
  std::optional<ReadableFileStat> open(std::string_view rel, FolderCursor* at = nullptr);
  // Resolves the folders of these paths up front (on the calling thread) and
  // makes the table read-only: later `stat` calls take no lock. Call before
  // sharing the object.
  void prepare(const std::vector<std::string_view>& rels);

 private:
  // The root joined with rel (cleaned) when placeOf's spelling checks pass.
  std::optional<std::string> joined(std::string_view rel) const;
  struct Folder {
    std::optional<std::string> real;  // links resolved; none when it does not resolve
    std::optional<std::string> rel;   // real relative to the real root, when within
  };
  // The folder's real place; with `memo`, resolved through the cursor's own
  // table instead of the shared one (unless prepared).
  Folder folder(const std::string& path, FolderCursor* memo = nullptr);
  std::optional<ReadableFileStat> look(std::string_view rel, bool openIt, FolderCursor* at);

  std::string root_;       // as given
  std::string cleanRoot_;  // trimmed and cleaned
  std::string realRoot_;
  bool frozen_ = false;  // set by prepare: folders_ no longer changes
  std::shared_mutex mu_;
  std::unordered_map<std::string, Folder> folders_;  // joined path -> place; guarded by mu_
};

// The one reader of a project file read for a request or an index run: the
// link rule, then readRegularFile (base/files.h) capped at maxBytes.
Result<std::string> readProjectFile(std::string_view root, std::string_view rel, size_t maxBytes,
                                    bool cut = false);

// The canonical form of a path for protection tests: "\" turned into "/",
// white space trimmed, lower case, cleaned, a leading "./" removed, trailing
// blanks and dots cut from every element. "" for an empty path (and for ".").
std::string normalizeProtectedPath(std::string_view path);

// The lock key of a path, shared by the per-file locks, the leases and the
// timeline's lease lookup: trimmed, then platform::pathKey ("/" separators,
// lexically cleaned, case kept). "" for a blank path.
std::string normalizeLockKey(std::string_view path);

// The reason of the first built-in read-deny rule that matches the normalised
// path, or "" (also for an empty path).
std::string protectedReadReason(std::string_view rel);

// True when a built-in read-deny rule matches the normalised path; an empty
// path is never denied.
bool indexingDenied(std::string_view rel);

// The project policy's refusal for a root and a normalised relative path: its
// reason ("" when allowed) and whether it refuses reads only (data kept from
// agents may still be changed through the write road) or changes as well.
struct PolicyDenial {
  std::string reason;
  bool readsOnly = false;
  // The refusal code the reason carries in square brackets ("protected_path",
  // "data_excluded"), "" when it carries none; the project policy's path
  // pattern that refused, "" for a built-in rule.
  std::string code;
  std::string pattern;
  PolicyDenial() = default;
  PolicyDenial(std::string why, bool onlyReads = false)  // NOLINT: a reason alone refuses both
      : reason(std::move(why)), readsOnly(onlyReads) {}
};
// A replaceable function value; the default allows everything.
using PolicyDeniedFn =
    std::function<PolicyDenial(const std::string& root, const std::string& normRel)>;
void setPolicyDeniedReason(PolicyDeniedFn fn);
PolicyDenial policyDenial(const std::string& root, const std::string& normRel);
std::string policyDeniedReason(const std::string& root, const std::string& normRel);

// The exclude list of the project's settings.json when the file parses and
// holds the key, else a copy of the default excludes. Reads; never writes.
std::vector<std::string> projectReadExcludes(const std::string& root);

// A private key is refused by its text as well as by its name: the reason
// when the bytes hold the opening line of a PEM private-key block
// ("-----BEGIN <kind> PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY
// BLOCK-----"), else "". Every road that shows file text (reads, the index,
// grep, the git views) applies it to the bytes it would show.
inline constexpr const char* kPrivateKeyTextReason =
    "a private key (its text holds a PEM key block)";
std::string privateKeyTextReason(std::string_view bytes);
// The bytes of a project file the content rule reads (its head).
inline constexpr size_t kPrivateKeyHeadBytes = 64 * 1024;

// Why the path as spelled may not be read: a built-in rule, then "excluded by
// this project's settings.json", then the policy, then the content rule for an
// existing regular file (its first kPrivateKeyHeadBytes); "" when allowed.
// This is the one read rule: /read, the file views, the editor, the git views
// and the commit check all ask it (through readDeniedReason).
std::string readDeniedReasonSpelling(std::string_view root, std::string_view rel);

// The reason for the path as spelled, else for the place it really lands
// (physicalProjectRel); "" when reading is allowed.
std::string readDeniedReason(std::string_view root, std::string_view rel);

// readDeniedReason without the settings' exclude patterns (which keep folders
// out of the index, not secrets out of sight): the rule of the views that show
// files whatever the index holds (the git views, the commit check). A file
// that is gone from the working tree is judged by its name alone; its text
// from git is checked with privateKeyTextReason.
std::string secretDeniedReason(std::string_view root, std::string_view rel);

// The fixed table of files no agent may ever write: the rows that bind
// everyone (git internals, CI and pipeline definitions, git hook scripts,
// editor task definitions, the Perforce workspace config, the program's
// configuration files and data folder), then the host and editor
// configuration files agents may not write (base/protectedfiles.h). The
// reason of the first row whose expression matches the normalised path, ""
// for an empty path or no match. The expressions are
// written in lower case and matched against the lower-cased normal form, so
// protection ignores letter case (unlike the other path rules).
std::string protectedFileReason(std::string_view path);

// The refusal of an agent's write of a protected file: the reason for the path
// as written, else for the place it lands once links inside the project are
// followed (physicalProjectRel), named in the text. "" when the write may go on.
std::string protectedWriteRefusal(std::string_view root, std::string_view path);

// A refusal for changing an existing file that may not be read, or for
// creating a new file (existingFile false) under a built-in read-deny name
// (credentials, keys); "" for an allowed file or a data-exclusion reason.
// The same with the code and the policy pattern of the refusing rule
// (PolicyDenial), for the refusal's timeline event.
struct WriteDenial {
  std::string text;  // "" when the write may go on
  std::string code;
  std::string pattern;
};
WriteDenial writeDenial(std::string_view op, std::string_view root, std::string_view rel,
                        bool existingFile);
std::string writeDeniedAsUnreadable(std::string_view op, std::string_view root,
                                    std::string_view rel, bool existingFile);

}  // namespace zv
