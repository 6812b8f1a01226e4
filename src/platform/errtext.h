// The text of an errno value, for error messages of every area.
//
// Thread-safety: safe from any thread (strerror's text of a known value).
#pragma once

#include <string>

namespace zv::platform {

std::string errnoText(int e);

}  // namespace zv::platform
