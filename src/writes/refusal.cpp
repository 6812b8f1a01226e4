#include "writes/refusal.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

namespace zv::writes {

const re2::RE2& refusalCodePattern() {
  static const re2::RE2* re = new re2::RE2(R"(\[([a-z_]+)\])");
  return *re;
}

const re2::RE2& refusalPathPattern() {
  static const re2::RE2* re = new re2::RE2(R"(\(([^()]+)\))");
  return *re;
}

std::string refusalCode(std::string_view text) {
  std::string code;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), refusalCodePattern(),
                              &code))
    return "";
  return code;
}

std::string refusalPattern(std::string_view text) {
  std::string group;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), refusalPathPattern(),
                              &group))
    return "";
  if (group.find_first_of("*/.") == std::string::npos) return "";
  if (group.find(' ') != std::string::npos) return "";
  return group;
}

std::optional<Json> teamLockRefusalObject(std::string_view text) {
  auto v = parseJSON(text);
  if (!v.isOk() || !v.value().is_object()) return std::nullopt;
  const Json* code = findKey(v.value(), "code");
  if (!code || !code->is_string() || code->get<std::string>() != kTeamLockUnavailableCode)
    return std::nullopt;
  return std::move(v).value();
}

std::optional<TeamLockRefusalFound> parseTeamLockRefusalIn(std::string_view text) {
  size_t pos = 0;
  for (;;) {
    if (pos < text.size() && text[pos] == '{') {
      if (auto obj = teamLockRefusalObject(text.substr(pos)))
        return TeamLockRefusalFound{std::move(*obj), std::string(text.substr(0, pos))};
    }
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    pos = lf + 1;
  }
}

}  // namespace zv::writes
