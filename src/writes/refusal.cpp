/*
 * Builds the team lock refusal and finds it again in an answer text. The finder tries the rest of
 * the text from each line start that opens with a brace, and the object reader decides whether it
 * is the refusal.
 */
#include "writes/refusal.h"

namespace zv::writes {

nlohmann::json teamLockRefusalFields(int retryAfterSeconds) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = std::string(kTeamLockUnavailableCode);
  j["error"] = std::string(kTeamLockUnavailableError);
  j["message"] = std::string(kTeamLockUnavailableMessage);
  j["retry_after_seconds"] = retryAfterSeconds;
  return j;
}

std::string teamLockRefusalJSON(int retryAfterSeconds) {
  return teamLockRefusalFields(retryAfterSeconds).dump();
}

std::optional<nlohmann::json> teamLockRefusalObject(std::string_view text) {
  // With exceptions off, bad input gives a discarded value. Text after the object also fails the
  // parse.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("code");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != kTeamLockUnavailableCode)
    return std::nullopt;
  return j;
}

std::optional<TeamLockRefusalFound> parseTeamLockRefusalIn(std::string_view text) {
  size_t at = 0;
  while (at <= text.size()) {
    if (at < text.size() && text[at] == '{') {
      if (std::optional<nlohmann::json> obj = teamLockRefusalObject(text.substr(at)))
        return TeamLockRefusalFound{std::move(*obj), std::string(text.substr(0, at))};
    }
    // A failed try moves on to the next line, so a brace in mid-line is not looked at.
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace zv::writes
