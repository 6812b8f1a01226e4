// File snapshots and change recording: for every indexed file of a project
// the daemon keeps its whole content as last seen (the snapshot), and turns
// each settled change into a change-history entry (writes/history.h): the
// symbols that appeared or disappeared, a unified patch from the snapshot to
// the new content (writes/linediff.h), the line counts and who made it.
//
// Three roads lead here, all through the index hooks (index/seams.h):
//   reindexAndRecord      the watcher, for every settled file (no author), and
//                         the code_lock release (the releasing agent);
//   reindexAndCredit      the write road and the file operations, right after
//                         their write (the writing agent): the watcher then
//                         finds the snapshot and the index already current;
//   seedSnapshots         at watcher start: files without a snapshot get one;
//   recordOfflineChanges  right after, in the same "offline-catchup" task:
//                         files changed while the daemon was down, source
//                         "offline" (at most 200 a start). The last sign of
//                         life is the newest timeline event or history entry
//                         from before this process and this watcher started:
//                         the start's own full index run records an event,
//                         which must not hide the changes made while down.
//
// Snapshot store: bucket "shadow" of the project's writes database (sessions
// database standing in for it). Key: the project-relative path as the caller
// gives it, in the shared long-key form of kv/longkey.h when it is longer
// than the store accepts. Value: the gzip (default level) of the content. A
// missing key or a value that does not inflate is no snapshot. Snapshots are
// never removed here, also not when their file is deleted.
//
// Reads of project files: the path guard's link rule, then regular files
// only (status first, opened non-blocking and checked again), at most 64 MiB.
// A FIFO, a device or a larger file "cannot be read": its change carries only
// its symbol changes and its snapshot is left alone. Content with a zero byte
// in its first 8000 bytes is binary and never diffed: its change records
// nothing at all (it is still seeded).
//
// Concurrency: each file has one of 64 snapshot mutexes (the low 6 bits of
// its per-file lock slot, writes/lockkey.h); every read-compare-replace of a
// snapshot, seeding included, runs under it, and so does the history write of
// a recording. These are not the per-file write slots: a caller may hold its
// write slot while it records.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "index/seams.h"
#include "index/store.h"
#include "projects/dbs.h"
#include "writes/history.h"

namespace zv::writes {

inline constexpr std::string_view kShadowBucket = "shadow";
inline constexpr size_t kShadowLockCount = 64;
// Bytes looked at for a zero byte by the binary test.
inline constexpr size_t kBinaryProbeBytes = 8000;
// Largest project file read for a snapshot or a patch.
inline constexpr size_t kSnapshotReadMaxBytes = size_t{64} << 20;
// Most files the offline catch-up records in one run.
inline constexpr int kOfflineMaxRecorded = 200;
// The length of a code_lock lease: a lock acquired this long before the last
// sign of life still names the agent of an offline change.
inline constexpr std::chrono::seconds kDanglingLockWindow{120};
// The agent name of a lock taken without one.
inline constexpr std::string_view kNativeEditorAgent = "native-editor";

// A zero byte among the first 8000 bytes.
bool isBinaryContent(std::string_view content);

// Whole-buffer gzip at the default level, and its reverse.
Result<std::string> gzipBytes(std::string_view content);
Result<std::string> gunzip(std::string_view compressed);

// The snapshot of a path; none without databases, without a value, or when
// the value does not inflate.
std::optional<std::string> snapshotGet(const projects::SessionsDBPtr& sdb, std::string_view path);
// Compresses and stores the content (bucket created when missing). Without
// databases it does nothing and succeeds.
Status snapshotPut(const projects::SessionsDBPtr& sdb, std::string_view path,
                   std::string_view content);
// The file's snapshot mutex, locked.
std::unique_lock<std::mutex> lockShadow(std::string_view root, std::string_view path);

// A project file as the recording reads it (link rule, regular file, 64 MiB);
// none when it cannot be read.
std::optional<std::string> readSnapshotSource(const std::string& root, std::string_view path);

// The symbol changes of one file: without a previous record every new
// top-level name in order (repeats kept) is added; else the names of the two
// sets that the other lacks, each once.
FileDiff diffSymbols(const index::FileRecord* prev, const std::vector<Symbol>& syms,
                     std::string_view file);

// Reindexes one file and records its change (the snapshot mutex held
// throughout); the reindex error is returned, nothing is recorded then or
// when the index rules skip the file.
index::ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                                      const index::StorePtr& store, const std::string& author);
// The reindex after a write of the write road, the file operations or an
// editor save: the change is recorded at once with the writer's name (blank:
// resolved as below), so the watcher, which sees the same content next,
// records nothing more. A reindex failure goes to the index log.
void reindexAndCredit(const std::string& root, const std::string& rel, const index::StorePtr& store,
                      const std::string& agent);
// Records the change of one file whose snapshot mutex the caller holds. A
// blank author is resolved through the file's code_lock lease, else the
// source is "external".
void recordFileChangeBy(const std::string& root, const std::string& path,
                        const index::FileRecord* prev, const std::vector<Symbol>& syms,
                        const std::string& author);

void seedSnapshots(const std::string& root, const index::StorePtr& store);
int recordOfflineChanges(const std::string& root, const index::StorePtr& store, SysTime watchStart);
bool recordOfflineChange(const std::string& root, const std::string& path,
                         const projects::SessionsDBPtr& sdb, SysTime changeTime, SysTime lastAlive);
// The newest of the project's timeline events and history entries (zero when
// neither exists), only those strictly before the bound when one is given.
SysTime projectLastAlive(const projects::SessionsDBPtr& sdb, SysTime before = SysTime{});
// When this process started (read once, at program load): what the project
// wrote from then on is no sign of life from before the daemon was down.
SysTime processStartTime();
// The agent of the file's newest lock event when it is an "acquired" at most
// 120 s before the last sign of life; else empty.
std::string danglingLockAgent(const projects::SessionsDBPtr& sdb, const std::string& path,
                              SysTime lastAlive);

}  // namespace zv::writes
