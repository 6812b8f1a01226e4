#include "writes/refusal.h"

#include <nlohmann/json.hpp>

namespace zv::writes {

std::optional<Json> teamLockRefusalObject(std::string_view text) {
  auto v = parseJSON(text);
  if (!v.isOk() || !v.value().is_object()) return std::nullopt;
  const Json* code = findKey(v.value(), "code");
  if (!code || !code->is_string() || code->get<std::string>() != kTeamLockUnavailableCode)
    return std::nullopt;
  return std::move(v).value();
}

}  // namespace zv::writes
