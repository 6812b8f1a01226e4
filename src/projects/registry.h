// The store registry: the one place that opens a project's index store and
// its project database handle (SessionsDB) and keeps them for the life of the
// daemon, plus the request helpers every request path uses with them.
//
// Keys: the registries key open handles by the project folder's identity
// (projectRootKey: links resolved, case kept), so two spellings of one folder
// reach the same handle; each handle keeps the root text of its first opener.
// Entries leave only through closeRegisteredStores (a project removed or moved,
// its data folder changed), which marks them closed; users still holding one
// get "database closed" answers, and a new open waits for the old files to
// drain (dbfile.h).
//
// Index stores are opened through the index seam (indexservices.h, openStore).
//
// The registries (and the sender seam) belong to the run's services object
// (projects/services.h): a test that installs its own starts with none, and
// what it opened is released with that object.
//
// ProjectHandles: the project accessors of the daemon's request handler (its
// `mu`, `stores`, `sdbs` and default `root`).
//
// Thread-safety: all functions are safe from any thread. Lookups of open
// handles take only a shared lock; opens of one root's index store are
// serialised by that root's open lock, opens of SessionsDB handles by the one
// registry lock. Lock order: ProjectHandles::mu, then a root's open lock or the
// registry lock, then the split guard, then the database files' locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/localuser.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"

namespace zv::web {
class Request;
}

namespace zv::projects {

// The shared "project not found" error; test with isProjectNotFound.
Status errProjectNotFound();
bool isProjectNotFound(const Status& s);

// The open index store of a root, opening it on first use.
Result<StorePtr> registryGet(const std::string& root);
// Puts an already open store under the root unless the root has one; returns
// the store kept.
StorePtr registryPut(const std::string& root, StorePtr store);
// The open index store of a root, or none (never opens).
StorePtr storeOpenFor(const std::string& root);

// The open SessionsDB of a root, opening it on first use.
Result<SessionsDBPtr> sdbRegistryGet(const std::string& root);
inline Result<SessionsDBPtr> sdbGet(const std::string& root) {
  return sdbRegistryGet(root);
}
// The open SessionsDB of a root, or none (never opens).
SessionsDBPtr sdbOpenFor(const std::string& root);
// sdbRegistryGet, or none after logging " sessions.db open error: <err>".
SessionsDBPtr sessionsDBFor(const std::string& root);

// Closes every index store and SessionsDB whose folder is the root or the same
// physical folder: removes the entries, then closes them (a failure logs
// "<root>: closing a database failed: <err>"). Returns the number removed.
int closeRegisteredStores(const std::string& root);
// The roots (first spelling) of the open entries.
std::vector<std::string> storeRegistryRoots();
std::vector<std::string> sdbRegistryRoots();

// The id of the registered project whose path is that folder (both cleaned,
// exact comparison), or "".
std::string projectIDForRoot(const std::string& folder);

// The project accessors of the request handler; one per daemon.
class ProjectHandles {
 public:
  // The project's store, errProjectNotFound, or "cannot open index: <err>".
  Result<StorePtr> store(const std::string& id);
  // The project's SessionsDB, or none (unknown id, or it cannot be opened).
  SessionsDBPtr sdb(const std::string& id);
  StorePtr localStore();
  SessionsDBPtr localSdb();
  // Makes root the default root, with its open store.
  void setLocal(const std::string& root, StorePtr store);
  // Drops the cached entries of a project id (project removed, moved or reopened).
  void forget(const std::string& id);
  std::string localRoot();

 private:
  std::mutex mu_;
  std::map<std::string, StorePtr> stores_;
  std::map<std::string, SessionsDBPtr> sdbs_;
  std::string root_;
};

// ---- Request helpers --------------------------------------------------------

// The person signed in on this machine.
using LoginIdentity = zv::LoginIdentity;
// What determineSender uses of the layers above: installed at start. Absent
// members use their least forms: no dashboard session is valid, nobody is
// signed in, and the agent is taken from the request (resolveAgentFromRequest).
struct SenderServices {
  std::function<bool(const web::Request&)> isWebAuthed;
  std::function<LoginIdentity()> loginIdentity;
  std::function<std::string(const web::Request&)> resolveAgent;
};
void setSenderServices(SenderServices s);

// The least form of the caller's codename: the identity in the request context
// (key kCtxAgent, a std::string), else the query's "agent", else (unless the
// request is a signed-in dashboard request) the body's "agent" of a JSON body,
// else the header X-Zorvane-Agent; trimmed, control characters dropped, at most
// 64 characters.
inline constexpr const char* kCtxAgent = "agent";
std::string resolveAgentFromRequest(const web::Request& r);

// The caller label of a REST request: the agent's codename, "cURL", "Postman",
// "Thunder Client", "Insomnia", "CLI", "Unknown", the program name of the
// User-Agent, "Browser", "Dashboard (<e-mail>)" or "Dashboard".
std::string determineSender(const web::Request& r);

// Request-context keys of the code search router (std::string values).
inline constexpr const char* kCtxRawReq = "ctxRawReq";
inline constexpr const char* kCtxCMRef = "ctxCMRef";
// Copies the raw request text and the code-map references of the request
// context into the record.
void enrichStatFromCtx(const web::Request& r, SavedRecord& rec);

// Runs the full index of the root and starts its watcher; ends the run of that
// generation as "done", or as failed when the index run throws ("bootstrap
// panic" logged). Meant for a background task.
void runBootstrap(const std::string& root, const StorePtr& store, int64_t generation);

}  // namespace zv::projects
