// The refusal codes of the write road's gates, as the gates hand them to the
// lock-refused event (writes/lockevent.h) beside their texts, and the team
// link's refusal object: {"code":"team_lock_unavailable","error":
// "realtime_unreachable","message":...,"retry_after_seconds":n}, written
// compactly in that key order, which a writer refused while its team cannot
// be reached reads (projects::TeamWriteRefusal carries its members), and the
// finder of that object in an answer text.
//
// Thread-safety: pure functions and constants; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zv::writes {

inline constexpr std::string_view kTeamLockUnavailableCode = "team_lock_unavailable";
inline constexpr std::string_view kProtectedPathCode = "protected_path";
inline constexpr std::string_view kReviewRequiredCode = "review_required";
inline constexpr std::string_view kOutsideTeamPathsCode = "outside_team_paths";
inline constexpr std::string_view kP4LockedCode = "p4_locked";

inline constexpr std::string_view kTeamLockUnavailableError = "realtime_unreachable";
inline constexpr std::string_view kTeamLockUnavailableMessage =
    "Team sync is offline: the write lock cannot be taken. Retry when the connection is back; "
    "read-only tools keep working.";

// The refusal object's members for a retry after that many seconds (keys in
// byte order, which is the object's key order).
nlohmann::json teamLockRefusalFields(int retryAfterSeconds);
// The object as its one line of text.
std::string teamLockRefusalJSON(int retryAfterSeconds);

// The whole text read as one JSON object (white space may follow) whose
// "code" is "team_lock_unavailable"; nullopt for anything else.
std::optional<nlohmann::json> teamLockRefusalObject(std::string_view text);

// The refusal object standing at the start of the text or of one of its
// lines (and running to the end of the text), with the text before it;
// nullopt when there is none.
struct TeamLockRefusalFound {
  nlohmann::json object;
  std::string before;
};
std::optional<TeamLockRefusalFound> parseTeamLockRefusalIn(std::string_view text);

}  // namespace zv::writes
