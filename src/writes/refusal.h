// Reading refusal texts of the write road: the team-lock refusal object that
// a write gate puts on a line of its own while the team link is down, the
// bracketed refusal code ("[protected_path]") and the path pattern a refusal
// names in round brackets ("(*.pem)").
//
// The team-lock refusal object is
//   {"code":"team_lock_unavailable","error":"realtime_unreachable",
//    "message":"Team sync is offline: ...","retry_after_seconds":<n>}
// and is recognised only where it starts a line and fills the rest of the
// text (white space may follow it).
//
// Thread-safety: pure functions; the two patterns are compiled once and
// shared read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace re2 {
class RE2;
}

namespace zv::writes {

inline constexpr std::string_view kTeamLockUnavailableCode = "team_lock_unavailable";

// \[([a-z_]+)\]: the refusal code in square brackets.
const re2::RE2& refusalCodePattern();
// \(([^()]+)\): the text inside the first pair of round brackets holding no
// bracket itself.
const re2::RE2& refusalPathPattern();

// The first bracketed lower-case code of a text, or "".
std::string refusalCode(std::string_view text);
// The first round-bracketed group when it holds at least one of "*", "/" and
// "." and no blank; otherwise "".
std::string refusalPattern(std::string_view text);

// The whole text read as one JSON object whose "code" is
// "team_lock_unavailable" (white space may follow), or none.
std::optional<Json> teamLockRefusalObject(std::string_view text);

struct TeamLockRefusalFound {
  Json object;         // every member of the refusal object
  std::string before;  // the text before the line it starts
};
// The refusal object found at the start of the text or of one of its lines
// (and running to the end of the text), or none.
std::optional<TeamLockRefusalFound> parseTeamLockRefusalIn(std::string_view text);

}  // namespace zv::writes
