// Small readers the team routes share: a request body decoded as one JSON
// object under a size limit, and a member's text.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "base/httpreq.h"

namespace zv::teamrt {

// The body as an object; nullopt when it is longer than limit, does not
// decode, or is not an object.
std::optional<nlohmann::json> readBodyObject(web::Request& r, size_t limit);
// Member key when it is a text, else "".
std::string textOf(const nlohmann::json& j, const char* key);

}  // namespace zv::teamrt
