// The cleaning of an agent codename as given by a flag, a variable, a query
// parameter, a header or a body field.
//
// Thread-safety: pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// Trims, drops control characters (U+0000-U+001F, U+007F-U+009F; an invalid
// UTF-8 byte counts as U+FFFD and is kept as such), keeps at most 64
// characters, trims again. Empty when nothing is left.
std::string cleanAgentName(std::string_view s);

}  // namespace zv
