// The seam through which the project layer reaches the symbol store and the
// indexer, which sit above it: a table of function values that the index area
// fills at start (zv::index::installIndexServices(), called by the daemon, the
// index commands and the tests that need it). The project layer holds index
// stores only as std::shared_ptr<zv::index::Store>, never looking inside.
//
// An absent member means the service is not installed: callers treat it as
// "nothing to do" (stopWatch, closeIndexLog, ...) or as an error
// (openStore answers "index services not installed").
//
// Thread-safety: setIndexServices is called at start (or by a test) before any
// task uses the table; indexServices() then hands out the same table to every
// thread (its members must be safe to call from any thread).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zv::index {
struct Store;
}

namespace zv::projects {

using Json = nlohmann::ordered_json;
using StorePtr = std::shared_ptr<index::Store>;

struct IndexServices {
  // Opens the index store of a root: runs migrateProjectDBs(root), has the
  // data folder created, opens <data folder>/index.db read-write (1 s lock
  // wait, mode 0644) through projects::openDbFile and creates its buckets.
  std::function<Result<StorePtr>(const std::string& root)> openStore;
  // Marks a store closed and lets go of its database (projects::releaseDb):
  // later calls on it answer an error; the file closes when the last user lets
  // go. Returns the close error when this was the last user.
  std::function<Status(const StorePtr& store)> closeStore;
  // Full index of the root into the store; the run's statistics as JSON
  // (file_count, symbol_count, languages) or the error.
  std::function<Result<Json>(const std::string& root, const StorePtr& store)> enrichAndSave;
  std::function<void(const std::string& root, const StorePtr& store)> startWatchIfNeeded;
  std::function<void(const std::string& root)> stopWatch;
  // The roots (exact text) that have a watcher now.
  std::function<std::vector<std::string>()> watchedRoots;
  // The store's statistics as JSON (symbol_count, edge_count, file_count,
  // languages, extensions, kinds, last_update).
  std::function<Result<Json>(const StorePtr& store)> getStats;
  std::function<void(const std::string& root)> closeIndexLog;
  // Whether any index run is in progress, and the id of the first project
  // with a run in progress ("" when none).
  std::function<std::pair<bool, std::string>()> indexingProjectID;
  std::function<void(const std::string& root, const std::string& msg)> idxFail;
  std::function<void(const std::string& root, int64_t generation, const std::string& phase,
                     const std::string& msg)>
      idxEndAs;
};

void setIndexServices(IndexServices services);
const IndexServices& indexServices();

}  // namespace zv::projects
