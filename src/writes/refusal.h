// The refusal codes of the write road's gates, as the gates hand them to the
// lock-refused event (writes/lockevent.h) beside their texts. The team link's
// refusal is a value of its own (projects::TeamWriteRefusal), whose object
// carries kTeamLockUnavailableCode as its "code".
//
// Thread-safety: constants; any thread.
#pragma once

#include <string_view>

namespace zv::writes {

inline constexpr std::string_view kTeamLockUnavailableCode = "team_lock_unavailable";
inline constexpr std::string_view kProtectedPathCode = "protected_path";
inline constexpr std::string_view kReviewRequiredCode = "review_required";
inline constexpr std::string_view kOutsideTeamPathsCode = "outside_team_paths";
inline constexpr std::string_view kP4LockedCode = "p4_locked";

}  // namespace zv::writes
