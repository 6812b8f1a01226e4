// The team file locks as the dashboard sees them: one row per lock of a
// team project, the cached snapshot of a project's locks and the table of
// who is editing which file.
//
// Thread-safety: every function is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zv::teamrt {

struct TeamLockRow {
  std::string path;
  std::string userID;
  std::string email;
  std::string name;  // left out when empty
  std::string since;
  std::string expiresAt;  // left out when empty
};
Json teamLockRowToJson(const TeamLockRow& r);

// The locks of a team project: available is false when the team transport
// offers no lock listing.
struct TeamLockSnapshot {
  std::vector<TeamLockRow> rows;
  bool available = false;
  Status error;
};
TeamLockSnapshot teamLocksSnapshotCached(const std::string& teamID, const std::string& projectID);
// Lower-cased user id and lower-cased e-mail of each holder → its path; a
// later row replaces an earlier one.
std::map<std::string, std::string> teamEditingByIdentity(const std::vector<TeamLockRow>& rows);

}  // namespace zv::teamrt
