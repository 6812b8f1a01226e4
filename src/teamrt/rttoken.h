// The realtime token: a bearer credential "payload.signature" that names the
// user and the teams (with role and project ids) it grants. The payload is
// standard base64 with padding of a JSON object {"user_id", "teams": [
// {"team_id", "role", "projects"}], "exp"}; the server checks the signature,
// this side only reads the payload. A token is never logged.
//
// A token *decodes* when it has a non-empty payload before its first ".",
// the payload decodes strictly and reads as that object, and "user_id" is
// not empty.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace zv::teamrt {

struct RtTokenTeam {
  std::string teamID;                 // "team_id"
  std::string role;                   // "role"
  std::vector<std::string> projects;  // "projects"
};

struct RtTokenPayload {
  std::string userID;              // "user_id"
  std::vector<RtTokenTeam> teams;  // "teams"
  int64_t exp = 0;                 // "exp", Unix seconds; 0 = none
  bool decodes = false;
};

RtTokenPayload rtTokenPayload(std::string_view token);
// The expiry when the token decodes and carries one.
std::optional<SysTime> rtTokenExp(std::string_view token);
// "user|team/role[p1,p2];…" with teams and projects in byte order; "" when
// the token does not decode.
std::string rtTokenClaims(std::string_view token);
// The team ids; nullopt when the token does not decode.
std::optional<std::set<std::string>> rtTokenTeamSet(std::string_view token);
// "role[p1,p2]" of one team of a payload (projects in byte order).
std::string rtTokenTeamEntry(const RtTokenTeam& t);

}  // namespace zv::teamrt
