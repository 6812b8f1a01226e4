// What the indexer uses of the layers above it (code maps, write governance),
// as replaceable function values with their least forms. Those layers install
// their real functions at start with setIndexHooks; a member left empty keeps
// its least form:
//   scheduleCodemapRetire  nothing (no code maps to retire yet);
//   indexingDeniedIn       the built-in indexing deny rules of the path guard
//                          and the project policy (policyDeniedReason);
//   indexingDenyTestFor    indexingDeniedIn for each path (the layer that sets
//                          indexingDeniedIn and can read its rules once per
//                          walk sets this too, answering the same);
//   reindexAndRecord       reindexOneFile (no history entry is recorded);
//   seedSnapshots          nothing;
//   recordOfflineChanges   nothing, 0;
//   claimWatchNotice       nothing.
//
// The table is a seam of the run's services object (projects/services.h).
//
// Thread-safety: every function may be called from any thread; setIndexHooks
// installs a new table atomically (calls already running finish with the
// table they started with).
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

struct IndexHooks {
  std::function<void(const StorePtr& store)> scheduleCodemapRetire;
  std::function<bool(const std::string& root, const std::string& rel)> indexingDeniedIn;
  std::function<std::function<bool(const std::string& rel)>(const std::string& root)>
      indexingDenyTestFor;
  std::function<ReindexResult(const std::string& root, const std::string& rel,
                              const StorePtr& store, const std::string& author)>
      reindexAndRecord;
  std::function<void(const std::string& root, const StorePtr& store)> seedSnapshots;
  std::function<int(const std::string& root, const StorePtr& store, SysTime watchStart)>
      recordOfflineChanges;
  std::function<void(const std::string& root, const std::string& rel)> claimWatchNotice;
};

void setIndexHooks(IndexHooks hooks);
// A copy of the installed table, so that a layer can set its own members and
// keep the others: auto h = indexHooks(); h.x = ...; setIndexHooks(h);
IndexHooks indexHooks();

// Arranges a later code-map retirement pass for the store's root; returns at once.
void scheduleCodemapRetire(const StorePtr& store);
// True when the project-relative path must not be indexed.
bool indexingDeniedIn(const std::string& root, const std::string& rel);
// indexingDeniedIn bound to one root, for a walk that asks for many paths:
// what the installed rules read (policy, settings) may be read once, when the
// test is made. The test may be called from any thread while the walk lasts.
std::function<bool(const std::string& rel)> indexingDenyTestFor(const std::string& root);
// Reindexes one file under the write layer's per-file lock and records the
// change; the watcher's sweep reindexes only through this.
ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                               const StorePtr& store, const std::string& author);
void seedSnapshots(const std::string& root, const StorePtr& store);
int recordOfflineChanges(const std::string& root, const StorePtr& store, SysTime watchStart);
void claimWatchNotice(const std::string& root, const std::string& rel);

}  // namespace zv::index
