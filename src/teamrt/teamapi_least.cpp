// Stand-ins until the team locks land here: no lock listing is offered.
#include "base/text.h"
#include "teamrt/teamlocks.h"

namespace zv::teamrt {

Json teamLockRowToJson(const TeamLockRow& r) {
  Json j;
  j["path"] = r.path;
  j["user_id"] = r.userID;
  j["email"] = r.email;
  if (!r.name.empty()) j["name"] = r.name;
  j["since"] = r.since;
  if (!r.expiresAt.empty()) j["expires_at"] = r.expiresAt;
  return j;
}

TeamLockSnapshot teamLocksSnapshotCached(const std::string&, const std::string&) {
  return {};
}

std::map<std::string, std::string> teamEditingByIdentity(const std::vector<TeamLockRow>& rows) {
  std::map<std::string, std::string> out;
  for (const TeamLockRow& r : rows) {
    if (!r.userID.empty()) out[asciiLower(r.userID)] = r.path;
    if (!r.email.empty()) out[asciiLower(r.email)] = r.path;
  }
  return out;
}

}  // namespace zv::teamrt
