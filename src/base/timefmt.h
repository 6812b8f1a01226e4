// Time texts. Local times use the C library's time-zone rules (TZ and the
// system zone database), which follow daylight saving changes.
//
// Forms:
//   formatRFC3339       local, seconds, with the zone offset: 2024-03-31T03:30:00+02:00
//                       (a zero offset is written "Z", as RFC 3339 writers usually do)
//   formatRFC3339Nano   the same with up to nine fraction digits, trailing zeros
//                       trimmed (no fraction at all for whole seconds)
//   formatRFC3339UTC / formatRFC3339NanoUTC   the same in UTC, ending in "Z"
//   dayKey              the local day as eight digits, YYYYMMDD
//
// Thread-safety: safe from any thread (localtime_r, gmtime_r, timegm). The C
// library reads the zone once; after changing TZ call tzset().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime nowTime();
int64_t unixNano(SysTime t);
int64_t unixSeconds(SysTime t);
SysTime fromUnixNano(int64_t ns);
SysTime fromUnixSeconds(int64_t s);

std::string formatRFC3339(SysTime t);
std::string formatRFC3339Nano(SysTime t);
std::string formatRFC3339UTC(SysTime t);
std::string formatRFC3339NanoUTC(SysTime t);
std::string dayKey(SysTime t);
// strftime over the local time (seconds precision).
std::string formatLocal(SysTime t, const char* strftimeFormat);
// Offset of local time from UTC at t, in seconds east.
int localOffsetSeconds(SysTime t);
// Midnight that starts t's local day.
SysTime startOfLocalDay(SysTime t);

// Time values of the store's JSON.
std::string formatStoreTime(SysTime t);
// The time of a JSON text value (as written by formatStoreTime).
Result<SysTime> parseStoreTime(std::string_view text);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)".
Result<SysTime> parseRFC3339(std::string_view s);
// Parses an eight-digit local day key; the result is the local midnight.
Result<SysTime> parseDayKey(std::string_view s);

}  // namespace zv
