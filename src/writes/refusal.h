// The refusal codes of the write road's gates, as the gates hand them to the
// lock-refused event (writes/lockevent.h) beside their texts, and the team
// link's refusal object.
//
// The team-lock refusal object is the whole answer of the team write gate
// (projects::teamWriteGate) while the team link is down:
//   {"code":"team_lock_unavailable","error":"realtime_unreachable",
//    "message":"Team sync is offline: ...","retry_after_seconds":<n>}
//
// Thread-safety: constants and a pure function; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace zv::writes {

inline constexpr std::string_view kTeamLockUnavailableCode = "team_lock_unavailable";
inline constexpr std::string_view kProtectedPathCode = "protected_path";
inline constexpr std::string_view kReviewRequiredCode = "review_required";
inline constexpr std::string_view kOutsideTeamPathsCode = "outside_team_paths";
inline constexpr std::string_view kP4LockedCode = "p4_locked";

// The team write gate's answer as its object: one JSON object whose "code" is
// "team_lock_unavailable" (white space may follow), or none.
std::optional<Json> teamLockRefusalObject(std::string_view text);

}  // namespace zv::writes
