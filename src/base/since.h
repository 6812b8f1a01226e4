// The window of a "since" argument: how far back a listing reaches.
//
// Empty text or "1h" give one hour; "today" gives the time since local
// midnight; a positive duration ("90m", "2h", "1h30m") is taken as written;
// anything else gives one hour. Case and surrounding blanks are ignored.
//
// Thread-safety: a pure function of its arguments.
#pragma once

#include <chrono>
#include <string_view>

#include "base/timefmt.h"

namespace zv {

std::chrono::nanoseconds parseSince(std::string_view text, SysTime now);
std::chrono::nanoseconds parseSince(std::string_view text);

}  // namespace zv
