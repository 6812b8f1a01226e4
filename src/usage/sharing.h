// Team usage sharing. After each collection pass this machine's daily usage
// rows of each team project are sealed, one share per project and day, for
// the devices of those who may read them (the team's owners, admins and
// organisation admins, and the member), and published as team events of
// kind "usage_sealed" (usagePublishTeam). A receiving machine opens a share
// with its device key when it is a reader, checks it and stores the rows
// (applyRemoteSealedUsage). The wipe retracts what was shared with empty
// shares (usageRetractShared); the manager may share every stored row again
// (POST /api/project/{id}/manager/costs/reshare).
//
// The envelope, the team's device keys, this device's key and the team
// author rule live above this area and arrive as UsageUpperServices (api.h).
//
// Usage store meta "shared": share key (team|team project|day) to the mark
// {hash, at, root} of what was last published. Project bucket
// "usage_shares": share id to the updated_at (RFC 3339 text) of the share
// last applied.
//
// Thread-safety: one sharing lock (in the run's services object) serialises
// publishing passes and retractions; reshareUsage takes no lock;
// applyRemoteSealedUsage changes a project's rows in one write transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/teamstub.h"
#include "usage/api.h"
#include "usage/store.h"
#include "web/request.h"

namespace zv::usage {

inline constexpr std::string_view kUsageSharesBucket = "usage_shares";
inline constexpr int kUsageShareMaxRows = 500;

// One member's rows of one day in one team project.
struct UsageShare {
  std::string ID;                // id: usageShareID
  std::string ProjectID;         // project_id: the team project id
  std::string Member;            // member
  std::string Day;               // day
  std::vector<UsageDaily> Rows;  // rows (an empty list retracts the day)
  SysTime UpdatedAt{};           // updated_at (UTC)
};
Json usageShareToJson(const UsageShare& s);
std::optional<UsageShare> usageShareFromJson(const Json& j);

// What this machine last published for one project and day.
struct UsageSharedMark {
  std::string Hash;  // hash
  SysTime At{};      // at
  std::string Root;  // root
};
std::map<std::string, UsageSharedMark> usageSharedMarks();

// "u_" + team project id + "_" + day + "_" + member in lower case.
std::string usageShareID(std::string_view teamProjectID, std::string_view day,
                         std::string_view member);
// SHA-256 (lower-case hex) of the rows without their update times and
// project ids, in key order: the same for any order and update times.
std::string usageRowsHash(const std::vector<UsageDaily>& rows);

Result<Json> sealUsageFor(const std::string& teamID, const std::vector<UsageTeamKey>& keys,
                          const UsageShare& share);
Result<UsageShare> openSealedUsage(const std::string& teamID, const std::string& priv,
                                   const std::string& pubB64, const Json& envelope);
projects::TeamShareResult publishUsageShare(const std::string& root, const std::string& teamID,
                                            const std::vector<UsageTeamKey>& keys,
                                            const UsageShare& share);
// "malformed usage record" / "malformed usage row", or ok.
Status validUsageShare(const UsageShare& s);
// A received "usage_sealed" envelope; only a failed store transaction is an
// error.
Status applyRemoteSealedUsage(const projects::SessionsDBPtr& sdb, const std::string& teamID,
                              const std::string& author, bool authorConfirmed,
                              const Json& envelope);

// The usage shares published or queued.
int64_t usagePublishTeam(SysTime now);
// The marks retracted.
int64_t usageRetractShared(SysTime now);
// Every stored row of the project shared again: the count and the failures.
std::pair<int64_t, std::vector<std::string>> reshareUsage(const std::string& root,
                                                          const std::string& teamID,
                                                          const std::string& teamProjectID,
                                                          const projects::SessionsDBPtr& sdb);
void apiManagerCostsReshare(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::usage
