// Pre-write backup runs: before an agent's write changes or removes a project
// file, what the file held is saved into the zip of the agent's run, so that a
// run's work can be undone by hand. The first write of a run to a file
// decides what is kept; later writes of the run to it leave the zip alone.
//
// One zip per run in the "tasks" folder of the project's data folder, named
// "<run key>.zip" or "<run key>_<owner slug>.zip" (an existing zip of the run
// is found whatever slug it was given). Layout (docs/backup-zips.md):
//   "manifest.json"   always the first entry: {"created", "modified", "task"}
//                     as JSON indented by two spaces; paths are the cleaned
//                     project-relative form with "/"
//   "files/<path>"    one entry per modified file, its content before the
//                     run's first write, sorted by name after the manifest
// Every entry is deflated and carries the same fixed date (1980-01-01 00:00).
//
// Memory stays bounded by one file: a rewrite copies the existing entries'
// compressed bytes (each is read through once to check its checksum when the
// zip is opened), and new files are read one at a time while the archive is
// written. The new archive is written under a unique temporary name and
// renamed over the old one; any failure (a file that cannot be read among
// them) leaves the old zip as it was. A zip whose content is damaged is set
// aside as "<zip>.corrupt-<unix seconds>" and the run starts a fresh zip; a
// zip that cannot be read for another reason is never written over.
//
// Thread-safety: every backup of one run key in one project is serialised by
// the run's mutex (runZipLock, keyed by the root and the run key, so two run
// ids that share a zip share its mutex); different runs proceed in parallel.
// The lock table's own mutex is held only to look up and sweep.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct zip;

namespace zv::writes {

// The text of the error that marks a damaged zip (code: corruption).
inline constexpr std::string_view kRunZipCorruptText = "run backup zip is corrupt";
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kFilesPrefix = "files/";

struct TaskBackupManifest {
  std::vector<std::string> Created;   // "created", left out when empty
  std::vector<std::string> Modified;  // "modified", left out when empty
  std::string Task;                   // "task", left out when empty: the run's backup owner
  bool listed(std::string_view path) const;
};
// The manifest as JSON indented by two spaces.
std::string encodeBackupManifest(const TaskBackupManifest& m);
// Decodes what it can: members of the wrong type are skipped, unreadable JSON
// gives an empty manifest.
TaskBackupManifest decodeBackupManifest(std::string_view json);

// The "tasks" folder inside the project's data folder.
std::string taskBackupDir(const std::string& root);
// The run id trimmed, every character other than ASCII letters, digits, "-"
// and "_" turned into "-", "-" cut from both ends, at most 120 bytes.
std::string backupRunKey(std::string_view runID);
// The owner trimmed and lower-cased; runs of other characters between kept
// a-z/0-9 become one "-"; at most 40 bytes, no "-" at the end.
std::string backupSlug(std::string_view owner);
// The entry name of a cleaned project-relative path: "files/<path>".
std::string backupEntryName(std::string_view cleanRel);

// The run's existing zip in the backup folder, or "".
std::string findRunZip(const std::string& root, std::string_view runID);
// The existing zip, else the one to create; "invalid run id %q" for an empty
// run key.
Result<std::string> runZipPath(const std::string& root, std::string_view runID,
                               std::string_view owner);
// The run's mutex, not locked.
std::shared_ptr<std::mutex> runZipLock(const std::string& root, std::string_view runID);
// Number of run mutexes held in the table (tests).
size_t runZipLockCount();

// An open run zip: the manifest and the names of its file entries, checked.
struct ZipCloser {
  void operator()(::zip* z) const;
};
struct RunZip {
  TaskBackupManifest manifest;
  // Entries other than the manifest, in archive order, with their indexes.
  std::vector<std::pair<std::string, uint64_t>> entries;
  std::unique_ptr<::zip, ZipCloser> archive;  // read-only; none for a new zip
};

// True for the errors that mean the zip's content is damaged.
bool isZipCorrupt(const Status& st);
// Opens a zip and reads every entry through (checksums). A missing zip is an
// empty RunZip. Damage: "run backup zip is corrupt: <zip>: <cause>" or
// "run backup zip is corrupt: entry %q of <zip>: <cause>" (code corruption);
// other failures "open <zip>: <cause>".
Result<RunZip> loadRunZip(const std::string& zipPath);
// loadRunZip; a damaged zip is set aside and an empty RunZip returned; any
// other failure is "existing backup for this run is unreadable, refusing to
// write over it: ...".
Result<RunZip> loadRunZipForWrite(const std::string& zipPath);
// Renames the zip to "<zip>.corrupt-<unix seconds>" and logs it.
Status quarantineRunZip(const std::string& zipPath, const Status& cause);

// A file to add: its entry name and the path to read it from.
struct NewBackupFile {
  std::string entry;
  std::string absPath;
};
// Writes the manifest, the old zip's entries (copied compressed) and the new
// files, sorted by name, under a temporary name, then renames it over zipPath.
Status saveRunZip(const std::string& zipPath, const RunZip& old, const TaskBackupManifest& m,
                  const std::vector<NewBackupFile>& files);

// Backs up one file before the run writes it. "file outside project root"
// when the path does not lie inside the root.
Status backupBeforeWrite(const std::string& root, std::string_view runID, std::string_view owner,
                         std::string_view path);
// Backs up every path of a batch, all or nothing: a path outside the root is
// refused ("file outside project root: <path>") before anything is read, and
// a file that cannot be read leaves the zip unchanged.
Status backupBeforeWriteBatch(const std::string& root, std::string_view runID,
                              std::string_view owner, const std::vector<std::string>& paths);

}  // namespace zv::writes
