// The optional members of the agent records' JSON: a member is written only
// when it holds more than its zero value (an empty text, 0), so a record
// carries what it knows and nothing else.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zv::agents {

inline void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace zv::agents
