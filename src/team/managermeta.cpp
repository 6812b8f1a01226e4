/*
 * Takes in the manager records that a team event carries and hands out the stored connector
 * reports. Both apply functions follow one path: check that the author is a verified admin, copy
 * the accepted members into a fresh document, then compare times and write under managerMetaMu.
 * Input that is refused, malformed or out of date ends in an ok status, so the caller sees an
 * error only when the write itself fails.
 */
#include "team/managermeta.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/services.h"
#include "projects/teamstub.h"

namespace zv::team {

namespace {

struct ManagerMetaLock {
  std::mutex mu;
};

// The "updated_at" of a document; none when absent or unreadable.
std::optional<SysTime> updatedAt(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("updated_at");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  Result<SysTime> t = parseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

// True when a document is stored under key with a time and the received one
// is not strictly later: the received one is then dropped.
bool storedIsNewer(const projects::SessionsDBPtr& sdb, const std::string& key, const Json& recv) {
  Json stored;
  if (!getManagerMeta(sdb, key, stored)) return false;
  std::optional<SysTime> a = updatedAt(stored), b = updatedAt(recv);
  // A stored record without a readable time, or with the zero time, never blocks an update.
  if (!a || *a == SysTime{}) return false;
  // Equal times count as old, so a dated event applied twice writes once; a received record
  // without a time loses to a dated one.
  return !b || !(*b > *a);
}

// Empty passes, since it clears the setting; 41 bytes or "a/b" do not.
bool planningOK(const std::string& p) {
  if (p.size() > 40) return false;
  return p.find_first_of(" \t\r\n/") == std::string::npos;
}

}  // namespace

std::mutex& managerMetaMu() {
  return projects::services().state<ManagerMetaLock>().mu;
}

// Case and outer blanks are dropped so that " Ann" and "ann" share one record.
std::string connectorStatusKey(const std::string& author) {
  return "connector_status:" + asciiLower(trimSpace(author));
}

std::vector<Json> publishedConnectorStatus(const projects::SessionsDBPtr& sdb) {
  std::vector<Json> out;
  if (!sdb) return out;
  // An empty author leaves the bare prefix, and the scan below ends at the first key without it.
  const std::string prefix = connectorStatusKey("");
  (void)sdb->view(kManagerMetaBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kManagerMetaBucket);
    if (!b) return Status::ok();
    std::unique_ptr<kv::Cursor> c = b->cursor();
    for (bool at = c->seek(prefix); at && c->key().starts_with(prefix); at = c->next())
      if (Result<Json> j = parseJSON(c->value()); j && j->is_object())
        out.push_back(std::move(j.value()));
    return Status::ok();
  });
  // Compares parsed times, as RFC 3339 texts with different offsets do not sort by instant. An
  // undated report counts as SysTime{} and goes behind present-day ones; equal times keep the
  // order of the scan.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return updatedAt(a).value_or(SysTime{}) > updatedAt(b).value_or(SysTime{});
  });
  return out;
}

Status applyRemoteConnectorStatus(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                                  const std::string& author, bool verified, const Json& report) {
  if (!verified || !projects::teamAuthorIsAdmin(teamID, author)) {
    logLine(fmt::format(
        "team {}: connector status from \"{}\" ignored \xE2\x80\x94 only an owner or admin runs "
        "connectors",
        teamID, author));
    return Status::ok();
  }
  if (!report.is_object()) return Status::ok();
  Json kept;
  for (const char* k : {"runs_in", "by", "machine", "updated_at", "connectors", "repos", "slack"})
    if (auto it = report.find(k); it != report.end()) kept[k] = *it;
  // Held from the comparison through the put: otherwise two reports could both pass the test and
  // the older one be written last.
  std::lock_guard lk(managerMetaMu());
  const std::string key = connectorStatusKey(author);
  if (storedIsNewer(sdb, key, kept)) return Status::ok();
  return putManagerMeta(sdb, key, kept);
}

Status applyRemoteManagerSettings(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                                  const std::string& author, bool verified, const Json& settings) {
  if (!verified || !projects::teamAuthorIsAdmin(teamID, author)) {
    logLine(fmt::format(
        "team {}: manager settings from \"{}\" ignored \xE2\x80\x94 only an owner or admin may "
        "change them",
        teamID, author));
    return Status::ok();
  }
  if (!settings.is_object()) return Status::ok();
  // A missing or non-string value counts as empty, and kept then has no "planning" member.
  std::string planning;
  if (auto it = settings.find("planning"); it != settings.end() && it->is_string())
    planning = it->get<std::string>();
  if (!planningOK(planning)) return Status::ok();  // dropped without a word
  Json kept;
  if (!planning.empty()) kept["planning"] = planning;
  if (auto it = settings.find("updated_at"); it != settings.end()) kept["updated_at"] = *it;
  if (auto it = settings.find("updated_by");
      it != settings.end() && it->is_string() && !it->get<std::string>().empty())
    kept["updated_by"] = *it;
  std::lock_guard lk(managerMetaMu());
  if (storedIsNewer(sdb, "settings", kept)) return Status::ok();
  return putManagerMeta(sdb, "settings", kept);
}

}  // namespace zv::team
