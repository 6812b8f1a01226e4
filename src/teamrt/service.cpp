// The team state's calls to the hosted team service: a team's member list
// and the registration of this machine's public key.
#include <fmt/format.h>

#include "base/account.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "team/devicekp.h"
#include "team/service.h"
#include "teamrt/apiparts.h"
#include "teamrt/state.h"

namespace zv::teamrt {

Result<std::vector<TeamMember>> fetchTeamMembers(const std::string& teamID) {
  if (Status st = team::teamAccountRefusal(); !st.isOk()) return st;
  Result<std::string> r = team::teamServiceRequest(
      "GET", "/team/members?team_id=" + escapePathSegment(teamID), std::nullopt);
  if (!r) return r.status();
  const Status malformed = Status::error("team/members: malformed response");
  nlohmann::json j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object()) return malformed;
  std::vector<TeamMember> out;
  auto ms = j.find("members");
  if (ms != j.end() && !ms->is_null()) {
    if (!ms->is_array()) return malformed;
    for (const nlohmann::json& m : *ms) {
      if (!m.is_object()) return malformed;
      for (const char* k : {"user_id", "email", "name", "role", "status"})
        if (auto it = m.find(k); it != m.end() && !it->is_null() && !it->is_string())
          return malformed;
      TeamMember t;
      t.UserID = textOf(m, "user_id");
      t.Email = textOf(m, "email");
      t.Name = textOf(m, "name");
      t.Role = textOf(m, "role");
      t.Status = textOf(m, "status");
      t.InvitedAt = textOf(m, "invited_at");
      t.JoinedAt = textOf(m, "joined_at");
      t.RemovedAt = textOf(m, "removed_at");
      out.push_back(std::move(t));
    }
  }
  return withOnline(teamID, std::move(out));
}

void registerDevicePubKey() {
  const std::string user = accountUserID();
  if (accountToken().empty() || user.empty() || user == kNoAccountUserID) return;
  Result<team::DeviceKeyPair> kp = team::loadOrCreateDeviceKP();
  if (!kp || kp->publicKey.empty()) return;
  nlohmann::json body = {{"pubkey_x25519_b64", base64Encode(kp->publicKey)}};
  Result<nlohmann::json> r = team::teamServerCall("POST", "/device/pubkey", body);
  if (!r) {
    logLine("could not register this machine's team public key: " + r.message());
    return;
  }
  logLine("sealed reports enabled for this machine (public key registered)");
}

}  // namespace zv::teamrt
