/*
 * Connects the project layer to the index code by filling one table of callbacks and handing it
 * over, then gives the script readers a callback for their log lines. The wrappers translate
 * between the two sides: statistics become JSON, and failures of a store travel back as a Status.
 */
#include "index/install.h"

#include <nlohmann/json.hpp>

#include "index/indexer.h"
#include "index/indexlog.h"
#include "index/progress.h"
#include "index/store.h"
#include "index/watcher.h"
#include "parsers/javascript.h"
#include "projects/indexservices.h"

namespace zv::index {

void installIndexServices() {
  projects::IndexServices s;
  s.openStore = [](const std::string& root) -> Result<projects::StorePtr> {
    auto st = openStore(root);
    if (!st) return st.status();
    return projects::StorePtr(*st);
  };
  s.closeStore = [](const projects::StorePtr& store) -> Status {
    // Closing a null store succeeds, as there is nothing to close; the wrappers that need data
    // from a store return an error instead.
    if (!store) return Status::ok();
    return store->close();
  };
  s.enrichAndSave = [](const std::string& root,
                       const projects::StorePtr& store) -> Result<projects::Json> {
    if (!store) return Status::error("no index store");
    // Filled by the call below through its pointer, and turned into JSON only when that call
    // succeeds.
    Stats stats;
    Status st = enrichAndSave(root, store, &stats);
    if (!st) return st;
    return statsToJson(stats);
  };
  s.startWatchIfNeeded = [](const std::string& root, const projects::StorePtr& store) {
    startWatchIfNeeded(root, store);
  };
  s.stopWatch = [](const std::string& root) { stopWatch(root); };
  s.watchedRoots = [] { return watchedRoots(); };
  s.getStats = [](const projects::StorePtr& store) -> Result<projects::Json> {
    if (!store) return Status::error("no index store");
    Result<Stats> stats = store->getStats();
    if (!stats) return stats.status();
    return statsToJson(*stats);
  };
  s.closeIndexLog = [](const std::string& root) { closeIndexLog(root); };
  s.indexingProjectID = [] { return indexingProjectID(); };
  s.idxFail = [](const std::string& root, const std::string& msg) { idxFail(root, msg); };
  s.idxEndAs = [](const std::string& root, int64_t gen, const std::string& phase,
                  const std::string& msg) {
    // The seam carries the run number signed. The cast keeps the value modulo 2^64, so a number
    // that began as unsigned comes back unchanged.
    idxEndAs(root, static_cast<uint64_t>(gen), phase, msg);
  };
  projects::setIndexServices(std::move(s));
  // The script readers' index-log lines go to the log of the project whose
  // root holds the parsed file.
  parsers::setJsIndexLog(
      [](std::string_view path, std::string_view message) { idxLogByPath(path, message); });
}

}  // namespace zv::index
