// The two records of the manager meta store that arrive from the team: the
// manager settings ("settings") and the connector status of an owner's or
// admin's machine ("connector_status:" + author). The manager view owns them; the team event
// apply stores what the team sends.
//
// Thread-safety: a received record's read, compare and write holds
// managerMetaMu; each write also takes the store's own write lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/dbs.h"
#include "projects/managermeta.h"

namespace zv::team {

// The store itself is the project layer's (projects/managermeta.h).
using projects::getManagerMeta;
using projects::kManagerMetaBucket;
using projects::putManagerMeta;

// The lock a read, compare and write of a received record holds around the
// sequence (the store's own write lock is taken inside each put).
std::mutex& managerMetaMu();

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
