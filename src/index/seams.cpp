#include "index/seams.h"

#include "base/pathguard.h"
#include "index/watcher.h"

namespace zv::index {
namespace {

IndexHooks& hooks() {
  static auto* h = new IndexHooks();  // never destroyed: read by detached tasks
  return *h;
}

}  // namespace

void setIndexHooks(IndexHooks h) {
  hooks() = std::move(h);
}

void scheduleCodemapRetire(const StorePtr& store) {
  if (hooks().scheduleCodemapRetire) hooks().scheduleCodemapRetire(store);
}

bool indexingDeniedIn(const std::string& root, const std::string& rel) {
  if (hooks().indexingDeniedIn) return hooks().indexingDeniedIn(root, rel);
  if (indexingDenied(rel)) return true;
  std::string norm = normalizeProtectedPath(rel);
  if (norm.empty()) return false;
  return !policyDeniedReason(root, norm).empty();
}

ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                               const StorePtr& store, const std::string& author) {
  if (hooks().reindexAndRecord) return hooks().reindexAndRecord(root, rel, store, author);
  return reindexOneFile(root, rel, store);
}

void seedSnapshots(const std::string& root, const StorePtr& store) {
  if (hooks().seedSnapshots) hooks().seedSnapshots(root, store);
}

int recordOfflineChanges(const std::string& root, const StorePtr& store, SysTime watchStart) {
  if (hooks().recordOfflineChanges) return hooks().recordOfflineChanges(root, store, watchStart);
  return 0;
}

void claimWatchNotice(const std::string& root, const std::string& rel) {
  if (hooks().claimWatchNotice) hooks().claimWatchNotice(root, rel);
}

}  // namespace zv::index
