/*
 * Shares one open index store and one open SessionsDB per project folder among all who ask through
 * the registry. A get looks the folder's key up, and on a miss takes an open lock, looks again and
 * only then opens. closeRegisteredStores takes the same open locks, removes the entries and closes
 * them afterwards. ProjectHandles puts project ids and a local project on top of this. The request
 * helpers at the end name a request's sender, and runBootstrap drives the installed index
 * services.
 */
#include "projects/registry.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/agentname.h"
#include "base/brand.h"
#include "base/httpreq.h"
#include "base/json.h"
#include "base/log.h"
#include "base/samepath.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/datadir.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

constexpr const char* kProjectNotFound = "project not found";

// The spelling is kept beside the handle because the map key is a derived form: closing compares
// real paths, and the root lists and log lines need the path as it was given.
template <class H>
struct Entry {
  std::string root;  // the first opener's spelling
  H handle;
};

// Locks are taken in the order open lock of the key, sdbOpenMu, mu. Opening and closing databases
// happens without mu, so a slow one does not hold up lookups for other folders.
struct Registries {
  std::shared_mutex mu;  // guards the two maps (held only to look up, insert, remove)
  std::map<std::string, Entry<StorePtr>> stores;     // root key -> index store
  std::map<std::string, Entry<SessionsDBPtr>> sdbs;  // root key -> SessionsDB
  std::mutex openLocksMu;
  std::map<std::string, std::shared_ptr<std::mutex>> openLocks;  // root key -> open lock
  std::mutex sdbOpenMu;  // the one lock around SessionsDB opens
  std::mutex senderMu;
  SenderServices sender;
};

// The run's registries, in its services object: a test that installs its own
// starts with none, and the daemon joins its tasks before its object ends.
Registries& reg() {
  return services().state<Registries>();
}

std::shared_ptr<std::mutex> openLockFor(const std::string& key) {
  Registries& r = reg();
  std::lock_guard<std::mutex> lk(r.openLocksMu);
  // A new key gets a null pointer here and its mutex just below, still under openLocksMu, so two
  // first callers receive the same one. Entries are not erased, which keeps one mutex per key for
  // the whole run.
  std::shared_ptr<std::mutex>& m = r.openLocks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The map passed in has to be one of the two guarded by mu. The handle is copied under the lock,
// so it stays usable if the entry is removed afterwards; an unknown key gives a null handle.
template <class H>
H lookup(std::map<std::string, Entry<H>>& m, const std::string& key) {
  std::shared_lock<std::shared_mutex> lk(reg().mu);
  auto it = m.find(key);
  return it == m.end() ? H() : it->second.handle;
}

SenderServices senderServices() {
  std::lock_guard<std::mutex> lk(reg().senderMu);
  return reg().sender;
}

}  // namespace

Status errProjectNotFound() {
  return Status::notFound(kProjectNotFound);
}
bool isProjectNotFound(const Status& s) {
  return s.isNotFound();
}

// ---- Index stores ----------------------------------------------------------------

Result<StorePtr> registryGet(const std::string& root) {
  std::string key = projectRootKey(root);
  if (key.empty()) return Status::error("open index: empty project root");
  if (StorePtr s = lookup(reg().stores, key)) return s;
  std::shared_ptr<std::mutex> lock = openLockFor(key);
  std::lock_guard<std::mutex> lk(*lock);
  // Another thread may have opened this folder while this one waited for the lock; without the
  // second look it would be opened twice.
  if (StorePtr s = lookup(reg().stores, key)) return s;
  const IndexServices& svc = indexServices();
  if (!svc.openStore) return Status::error("open index: index services not installed");
  Result<StorePtr> opened = svc.openStore(root);
  if (!opened.isOk()) return opened.status();
  StorePtr fresh = opened.value();
  StorePtr kept;
  {
    std::unique_lock<std::shared_mutex> g(reg().mu);
    // registryPut does not take the open lock, so it may have registered a store for this key
    // during the open. emplace then leaves that one in place, and the store opened here is the one
    // to close.
    auto [it, inserted] = reg().stores.emplace(key, Entry<StorePtr>{root, fresh});
    kept = it->second.handle;
  }
  if (kept != fresh && svc.closeStore)
    logIfFailed("close the second open of an index", svc.closeStore(fresh));
  return kept;
}

// The first store registered for a folder stays, so the returned handle can differ from the one
// passed in. With an empty key or a null store nothing is registered and the argument comes back.
StorePtr registryPut(const std::string& root, StorePtr store) {
  std::string key = projectRootKey(root);
  if (key.empty() || !store) return store;
  std::unique_lock<std::shared_mutex> g(reg().mu);
  auto [it, inserted] = reg().stores.emplace(key, Entry<StorePtr>{root, store});
  return it->second.handle;
}

StorePtr storeOpenFor(const std::string& root) {
  std::string key = projectRootKey(root);
  return key.empty() ? nullptr : lookup(reg().stores, key);
}

// ---- Project database handles ----------------------------------------------------

Result<SessionsDBPtr> sdbRegistryGet(const std::string& root) {
  std::string key = projectRootKey(root);
  if (key.empty()) return Status::error("open project databases: empty project root");
  if (SessionsDBPtr h = lookup(reg().sdbs, key)) return h;
  // One lock serves all folders here, unlike the index stores, so SessionsDB opens run one after
  // another.
  std::lock_guard<std::mutex> lk(reg().sdbOpenMu);
  if (SessionsDBPtr h = lookup(reg().sdbs, key)) return h;
  Result<SessionsDBPtr> opened = OpenSessionsDB(root);
  if (!opened.isOk()) return opened.status();
  std::unique_lock<std::shared_mutex> g(reg().mu);
  // Plain assignment cannot replace a live handle: entries are added only here, under sdbOpenMu
  // and after the second lookup found none.
  reg().sdbs[key] = Entry<SessionsDBPtr>{root, opened.value()};
  return opened.value();
}

SessionsDBPtr sdbOpenFor(const std::string& root) {
  std::string key = projectRootKey(root);
  return key.empty() ? nullptr : lookup(reg().sdbs, key);
}

// For callers that can go on without the database: the error is logged and becomes null, which
// they have to check for.
SessionsDBPtr sessionsDBFor(const std::string& root) {
  Result<SessionsDBPtr> h = sdbRegistryGet(root);
  if (!h.isOk()) {
    logf("sessions.db open error: {}", h.message());
    return nullptr;
  }
  return h.value();
}

int closeRegisteredStores(const std::string& root) {
  std::string key = projectRootKey(root);
  if (key.empty()) return 0;
  Registries& r = reg();
  // The same folder may be registered under another key, for example when it was opened through a
  // link, so real paths are compared too.
  auto matches = [&](const std::string& k, const std::string& entryRoot) {
    return k == key || samePhysicalPath(entryRoot, root);
  };
  std::vector<Entry<StorePtr>> stores;
  std::vector<Entry<SessionsDBPtr>> sdbs;
  {
    // Opens in progress finish first (they hold these locks), so nothing they
    // insert for this folder is left behind.
    std::shared_ptr<std::mutex> openLock = openLockFor(key);
    std::lock_guard<std::mutex> ol(*openLock);
    std::lock_guard<std::mutex> sl(r.sdbOpenMu);
    std::unique_lock<std::shared_mutex> g(r.mu);
    for (auto it = r.stores.begin(); it != r.stores.end();) {
      if (matches(it->first, it->second.root)) {
        stores.push_back(std::move(it->second));
        it = r.stores.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = r.sdbs.begin(); it != r.sdbs.end();) {
      if (matches(it->first, it->second.root)) {
        sdbs.push_back(std::move(it->second));
        it = r.sdbs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The entries are out of the maps and the locks released by now. A get that arrives during the
  // closing opens the folder anew and does not receive a handle that is being closed.
  const IndexServices& svc = indexServices();
  for (Entry<StorePtr>& e : stores) {
    if (!svc.closeStore) continue;
    Status s = svc.closeStore(e.handle);
    if (!s.isOk()) logf("{}: closing a database failed: {}", e.root, s.message());
  }
  for (Entry<SessionsDBPtr>& e : sdbs) {
    Status s = e.handle->close();
    if (!s.isOk()) logf("{}: closing a database failed: {}", e.root, s.message());
  }
  // Counts the entries taken out, also those whose close failed: a folder with an index store and
  // a SessionsDB gives 2.
  return static_cast<int>(stores.size() + sdbs.size());
}

std::vector<std::string> storeRegistryRoots() {
  std::shared_lock<std::shared_mutex> lk(reg().mu);
  std::vector<std::string> out;
  for (const auto& [k, e] : reg().stores)
    out.push_back(e.root);
  return out;
}

std::vector<std::string> sdbRegistryRoots() {
  std::shared_lock<std::shared_mutex> lk(reg().mu);
  std::vector<std::string> out;
  for (const auto& [k, e] : reg().sdbs)
    out.push_back(e.root);
  return out;
}

// Both sides go through pathKey, so a different spelling with the same key still matches. The
// first match wins, and "" means that no project has this folder.
std::string projectIDForRoot(const std::string& folder) {
  std::string want = platform::pathKey(folder);
  for (const AppProject& p : projectsSnapshot()) {
    if (platform::pathKey(p.Path) == want) return p.ID;
  }
  return "";
}

// ---- ProjectHandles ----------------------------------------------------------------

namespace {}  // namespace

Result<StorePtr> ProjectHandles::store(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  std::optional<AppProject> p = projectByID(id);
  auto it = stores_.find(id);
  if (it != stores_.end()) {
    // The cached handle is good only while the registry holds the same one for this folder; after
    // a close it would point to a closed store. An id without a project, as the "local" entry can
    // be, is checked against the local root.
    std::string check = p ? p->Path : root_;
    if (!check.empty() && storeOpenFor(check) == it->second) return it->second;
    stores_.erase(it);  // the registry closed or replaced it meanwhile
  }
  // Comes after the cache check on purpose, so that a local store whose folder is no registered
  // project is still served.
  if (!p) return errProjectNotFound();
  Result<StorePtr> s = registryGet(p->Path);
  if (!s.isOk()) return Status::error("cannot open index: " + s.message());
  stores_[id] = s.value();
  return s.value();
}

// Asks the registry on each call and so needs no check for a stale handle. An unknown id and a
// failed open both give null.
SessionsDBPtr ProjectHandles::sdb(const std::string& id) {
  std::optional<AppProject> p = projectByID(id);
  if (!p) return nullptr;
  Result<SessionsDBPtr> h = sdbRegistryGet(p->Path);
  return h.isOk() ? h.value() : nullptr;
}

// The registry's store for the local root comes first. If there is no root or it cannot be opened,
// the "local" entry follows, then the first entry in map order, then null.
StorePtr ProjectHandles::localStore() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!root_.empty()) {
    Result<StorePtr> s = registryGet(root_);
    if (s.isOk()) return s.value();
  }
  auto it = stores_.find("local");
  if (it != stores_.end()) return it->second;
  return stores_.empty() ? nullptr : stores_.begin()->second;
}

SessionsDBPtr ProjectHandles::localSdb() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!root_.empty()) {
    Result<SessionsDBPtr> h = sdbRegistryGet(root_);
    if (h.isOk()) return h.value();
  }
  auto it = sdbs_.find("local");
  if (it != sdbs_.end()) return it->second;
  return sdbs_.empty() ? nullptr : sdbs_.begin()->second;
}

void ProjectHandles::setLocal(const std::string& root, StorePtr store) {
  std::lock_guard<std::mutex> lk(mu_);
  root_ = root;
  registryPut(root, store);
  Result<SessionsDBPtr> h = sdbRegistryGet(root);
  // The entry goes under the id of the project whose Path equals the root, else under "local".
  // That is why localStore and localSdb cannot rely on finding "local".
  std::string id = "local";
  for (const AppProject& p : projectsSnapshot()) {
    if (p.Path == root) {
      id = p.ID;
      break;
    }
  }
  stores_[id] = store;
  if (h.isOk()) sdbs_[id] = h.value();
}

// Drops only this object's references. The registry keeps its handles open until
// closeRegisteredStores is called for the folder.
void ProjectHandles::forget(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  stores_.erase(id);
  sdbs_.erase(id);
}

std::string ProjectHandles::localRoot() {
  std::lock_guard<std::mutex> lk(mu_);
  return root_;
}

// ---- Request helpers -------------------------------------------------------------

void setSenderServices(SenderServices s) {
  std::lock_guard<std::mutex> lk(reg().senderMu);
  reg().sender = std::move(s);
}

// The request context comes before the query, and the query before the header. Each value is
// cleaned first, so a name that cleans to nothing lets the next source speak.
std::string resolveAgentFromRequest(const web::Request& r) {
  if (const std::string* id = r.ctxAs<std::string>(kCtxAgent)) {
    std::string v = cleanAgentName(*id);
    if (!v.empty()) return v;
  }
  std::string v = cleanAgentName(r.queryValue("agent"));
  if (!v.empty()) return v;
  // The body is the request's own stream, read by its handler; this least form
  // leaves it alone.
  return cleanAgentName(r.header("X-Zorvane-Agent"));
}

std::string determineSender(const web::Request& r) {
  // A copy, so the installed functions run without senderMu held.
  SenderServices svc = senderServices();
  std::string agent = svc.resolveAgent ? svc.resolveAgent(r) : resolveAgentFromRequest(r);
  if (!agent.empty()) return agent;
  std::string ua = asciiLower(r.header("User-Agent"));
  if (ua.find("curl") != std::string::npos) return "cURL";
  if (ua.find("postman") != std::string::npos) return "Postman";
  if (ua.find("thunderclient") != std::string::npos) return "Thunder Client";
  if (ua.find("insomnia") != std::string::npos) return "Insomnia";
  if (hasPrefix(ua, std::string(brand::kSlug) + "-cli")) return "CLI";
  // Browsers put "mozilla" in their user agent. Any other client is shown by its lower-cased
  // product name: "Wget/1.21" is cut at the slash and becomes "wget". A separator in the first
  // place is not cut at, since nothing would be left.
  if (ua.find("mozilla") == std::string::npos) {
    if (ua.empty()) return "Unknown";
    size_t cut = ua.find_first_of("/ (");
    if (cut != std::string::npos && cut > 0) ua.resize(cut);
    return std::string(utf8CutBytes(ua, 30));
  }
  // With no isWebAuthed installed the request counts as not logged in and is shown as "Browser".
  bool authed = svc.isWebAuthed ? svc.isWebAuthed(r) : false;
  if (!authed) return "Browser";
  LoginIdentity who = svc.loginIdentity ? svc.loginIdentity() : LoginIdentity{};
  if (!who.email.empty()) return "Dashboard (" + who.email + ")";
  return "Dashboard";
}

void enrichStatFromCtx(const web::Request& r, SavedRecord& rec) {
  if (const std::string* raw = r.ctxAs<std::string>(kCtxRawReq)) rec.RawRequest = *raw;
  if (const std::string* cm = r.ctxAs<std::string>(kCtxCMRef)) rec.CodeMapRef = *cm;
}

// Only an exception takes the failure path: it is logged, passed to idxFail, and the return keeps
// idxEndAs from marking the run done. An error status from enrichAndSave does not stop the steps
// after it, so the watcher is still started.
void runBootstrap(const std::string& root, const StorePtr& store, int64_t generation) {
  const IndexServices& svc = indexServices();
  try {
    if (svc.enrichAndSave)
      ignoreError(svc.enrichAndSave(root, store),
                  "the indexer reports its own failure in the index log and the run state");
    if (svc.startWatchIfNeeded) svc.startWatchIfNeeded(root, store);
  } catch (const std::exception& e) {
    logf("bootstrap panic: {}", e.what());
    if (svc.idxFail) svc.idxFail(root, std::string("Failed: ") + e.what());
    return;
  } catch (...) {
    logf("bootstrap panic: {}", "unknown exception");
    if (svc.idxFail) svc.idxFail(root, "Failed: unknown exception");
    return;
  }
  if (svc.idxEndAs) svc.idxEndAs(root, generation, "done", "Done");
}

}  // namespace zv::projects
