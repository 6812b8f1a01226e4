/*
 * Keeps JSON values under string keys in one bucket of a project's session database, with reads
 * and writes each running in a database transaction and writes also serialised by a mutex held in
 * the shared services.
 */
#include "projects/managermeta.h"

#include <mutex>
#include <optional>
#include <string>

#include "kv/kv.h"
#include "projects/services.h"

namespace zv::projects {

namespace {

struct ManagerMetaLock {
  std::mutex mu;
};

}  // namespace

// Returns false for a missing store, a missing bucket or key, and text that does not parse. In
// these cases "out" keeps its previous value, so a caller can fill in a default first.
bool getManagerMeta(const SessionsDBPtr& sdb, std::string_view key, Json& out) {
  if (!sdb || !sdb->sessions()) return false;
  std::optional<std::string> raw;
  (void)sdb->view(kManagerMetaBucket, [&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kManagerMetaBucket)) raw = b->get(key);
    return Status::ok();
  });
  if (!raw) return false;
  Result<Json> j = parseJSON(*raw);
  if (!j) return false;
  out = std::move(j.value());
  return true;
}

Status putManagerMeta(const SessionsDBPtr& sdb, std::string_view key, const Json& value) {
  if (!sdb || !sdb->sessions()) return Status::error("no project store");
  const std::string text = encodeJSON(value);
  std::lock_guard lk(services().state<ManagerMetaLock>().mu);
  return sdb->update(kManagerMetaBucket, [&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kManagerMetaBucket);
    if (!b) return b.status();
    return (*b)->put(key, text);
  });
}

}  // namespace zv::projects
