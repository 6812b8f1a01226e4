// Reading one optional field of a stored usage record decoded into a Json
// tree: an absent or null field leaves `out` as it is and is no error; a
// field of another type is (false), so a damaged record is refused whole.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zv::usage {

inline bool jText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
inline bool jInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
inline bool jNum(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}
inline bool jBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace zv::usage
