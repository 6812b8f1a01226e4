// Members of a decoded JSON object read leniently, as the team service's
// answers are: a member that is absent or of another type reads as the
// type's zero value ("", 0, false).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zv::team {

inline std::string textOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
inline int64_t intOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
inline bool boolOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zv::team
