// The manager meta store in least form (the bucket "manager_meta" of the
// project's knowledge database: one JSON document per key) and the two
// records of it that arrive from the team: the manager settings ("settings")
// and the connector status of an owner's or admin's machine
// ("connector_status:" + author). The manager view owns them; the team event
// apply stores what the team sends.
//
// Thread-safety: writes of manager meta values take the run's manager-meta
// write lock (managerMetaMu); reads take none.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"

namespace zv::team {

inline constexpr std::string_view kManagerMetaBucket = "manager_meta";

// The run's manager-meta write lock.
std::mutex& managerMetaMu();

// The JSON stored under the key; false without a store, bucket or key, or
// when the value does not decode.
bool getManagerMeta(const projects::SessionsDBPtr& sdb, const std::string& key, Json& target);
// Stores the value's JSON under the key; "no project store" without a store.
Status putManagerMeta(const projects::SessionsDBPtr& sdb, const std::string& key,
                      const Json& value);

std::string connectorStatusKey(const std::string& author);

// The connector status reports stored in the project, newest "updated_at"
// first; empty without a store.
std::vector<Json> publishedConnectorStatus(const projects::SessionsDBPtr& sdb);

// Stores a connector status report from an owner or admin (verified) unless
// the stored one is newer ("updated_at"); others are logged and ignored.
// Only the report's own members are kept. Returns only the store's error.
Status applyRemoteConnectorStatus(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                                  const std::string& author, bool verified, const Json& report);
// Stores manager settings from an owner or admin (verified) whose "planning"
// has at most 40 bytes and no blank, tab, CR, LF or "/", with "channel"
// cleared, unless the stored ones are newer. Returns only the store's error.
Status applyRemoteManagerSettings(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                                  const std::string& author, bool verified, const Json& settings);

}  // namespace zv::team
