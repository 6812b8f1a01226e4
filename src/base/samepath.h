// Comparison of two paths by the place they name: both are resolved through
// links (evalRealPath) and turned into the platform's path key ("/"
// separators, cleaned; case-sensitive on POSIX) before comparing.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string_view>

namespace zv {

// False when either path is empty after trimming white space; a path that
// cannot be resolved is compared in its cleaned form. Never fails.
bool samePhysicalPath(std::string_view a, std::string_view b);

}  // namespace zv
