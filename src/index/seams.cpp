/*
 * Routes the indexer's calls through a table of replaceable functions held by the run's services
 * object. Each forwarding call takes one shared reference to the table, runs the member if it is
 * set and otherwise uses the fallback here. Because the call holds that reference, a table swapped
 * in meanwhile affects later calls only.
 */
#include "index/seams.h"

#include "base/pathguard.h"
#include "base/seam.h"
#include "index/watcher.h"
#include "platform/paths.h"
#include "projects/services.h"

namespace zv::index {
namespace {

// A snapshot of the run's hooks (a call keeps using the one it took).
std::shared_ptr<const IndexHooks> hooksRef() {
  return projects::services().state<Seam<IndexHooks>>().ref();
}

}  // namespace

void setIndexHooks(IndexHooks hooks) {
  projects::services().state<Seam<IndexHooks>>().set(std::move(hooks));
}

IndexHooks indexHooks() {
  return *hooksRef();
}

void scheduleCodemapRetire(const StorePtr& store) {
  auto h = hooksRef();
  if (h->scheduleCodemapRetire) h->scheduleCodemapRetire(store);
}

namespace {

bool deniedBy(const IndexHooks& h, const std::string& root, const std::string& rel) {
  // An installed hook decides alone: neither the built-in rules nor the policy is asked after it.
  if (h.indexingDeniedIn) return h.indexingDeniedIn(root, rel);
  if (indexingDenied(rel)) return true;
  // A path that normalizes to nothing counts as not denied, and the policy never sees it.
  if (normalizeProtectedPath(rel).empty()) return false;
  return !policyDeniedReason(root, platform::cleanPath(platform::toSlash(rel))).empty();
}

}  // namespace

bool indexingDeniedIn(const std::string& root, const std::string& rel) {
  return deniedBy(*hooksRef(), root, rel);
}

// The fallback test owns its table, so it outlives a later setIndexHooks and keeps answering by
// the old hooks.
std::function<bool(const std::string& rel)> indexingDenyTestFor(const std::string& root) {
  auto h = hooksRef();
  if (h->indexingDenyTestFor) return h->indexingDenyTestFor(root);
  // The per-path form, with the table taken now.
  return [h, root](const std::string& rel) { return deniedBy(*h, root, rel); };
}

ReindexResult reindexAndRecord(const std::string& root, const std::string& rel,
                               const StorePtr& store, const std::string& author) {
  auto h = hooksRef();
  if (h->reindexAndRecord) return h->reindexAndRecord(root, rel, store, author);
  // Without the hook, author goes unused.
  return reindexOneFile(root, rel, store);
}

void seedSnapshots(const std::string& root, const StorePtr& store) {
  auto h = hooksRef();
  if (h->seedSnapshots) h->seedSnapshots(root, store);
}

int recordOfflineChanges(const std::string& root, const StorePtr& store, SysTime watchStart) {
  auto h = hooksRef();
  if (h->recordOfflineChanges) return h->recordOfflineChanges(root, store, watchStart);
  return 0;
}

void claimWatchNotice(const std::string& root, const std::string& rel) {
  auto h = hooksRef();
  if (h->claimWatchNotice) h->claimWatchNotice(root, rel);
}

}  // namespace zv::index
