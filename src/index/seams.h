// What the indexer uses of other layers that are not built yet or sit above it
// (code maps, write governance, the project system log and timeline),
// as replaceable function values with their least forms. Those layers install
// their real functions at start with setIndexHooks; a member left empty keeps
// its least form:
//   scheduleCodemapRetire  nothing (no code maps to retire yet);
//   indexingDeniedIn       the built-in indexing deny rules of the path guard
//                          and the project policy (policyDeniedReason);
//   reindexAndRecord       reindexOneFile (no history entry is recorded);
//   seedSnapshots          nothing;
//   recordOfflineChanges   nothing, 0;
//   claimWatchNotice       nothing;
//   sysLog                 nothing (the project's system log is not built yet;
//                          the index log line is written regardless);
//   systemNoteIndex        nothing (no timeline yet).
//
// Thread-safety: setIndexHooks is called at start (or by a test) before any
// task runs the indexer; the free functions may then be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/timefmt.h"
#include "index/record.h"
#include "parsers/manifest.h"

namespace zv::index {

struct Store;
using StorePtr = std::shared_ptr<Store>;

// The outcome of reindexing one file: an empty record path means the skip
// rules keep the file out of the index (nothing was written).
struct ReindexResult {
  FileRecord record;
  FileManifest manifest;
  Status status;
};

// The counts of a full run handed to the project timeline.
struct IndexRunCounts {
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t removed = 0;
  int64_t files = 0;
  int64_t symbols = 0;
  double seconds = 0;
};

struct IndexHooks {
  std::function<void(const StorePtr& store)> scheduleCodemapRetire;
  std::function<bool(const std::string& root, const std::string& rel)> indexingDeniedIn;
  std::function<ReindexResult(const std::string& root, const std::string& rel,
                              const StorePtr& store, const std::string& author)>
      reindexAndRecord;
  std::function<void(const std::string& root, const StorePtr& store)> seedSnapshots;
  std::function<int(const std::string& root, const StorePtr& store, SysTime watchStart)>
      recordOfflineChanges;
  std::function<void(const std::string& root, const std::string& rel)> claimWatchNotice;
  // Offers (root, category, message) to the project's system log; never blocks.
  std::function<void(const std::string& root, const std::string& category,
                     const std::string& message)>
      sysLog;
  std::function<void(const std::string& root, const IndexRunCounts& counts)> systemNoteIndex;
};

void setIndexHooks(IndexHooks hooks);

// Arranges a later code-map retirement pass for the store's root; returns at once.
void scheduleCodemapRetire(const StorePtr& store);
// True when the project-relative path must not be indexed.
bool indexingDeniedIn(const std::string& root, const std::string& rel);
// Reindexes one file under the write layer's per-file lock and records the
// change; the watcher's sweep reindexes only through this.
ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                               const StorePtr& store, const std::string& author);
void seedSnapshots(const std::string& root, const StorePtr& store);
int recordOfflineChanges(const std::string& root, const StorePtr& store, SysTime watchStart);
void claimWatchNotice(const std::string& root, const std::string& rel);
void sysLog(const std::string& root, const std::string& category, const std::string& message);
// Hands the outcome of a full run to the project timeline; the timeline writes
// a note only when updated + removed reaches 20 or the run took 5 s or more.
void systemNoteIndex(const std::string& root, const IndexRunCounts& counts);

}  // namespace zv::index
