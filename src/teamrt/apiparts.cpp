/*
 * Turns JSON that does not fit into nullopt or an empty text instead of throwing.
 */
#include "teamrt/apiparts.h"

#include <nlohmann/json.hpp>

namespace zv::teamrt {

std::optional<nlohmann::json> readBodyObject(web::Request& r, size_t limit) {
  web::BodyRead b = r.readBody(limit);
  if (!b.ok()) return std::nullopt;
  // Exceptions are off: broken text gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(b.bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace zv::teamrt
