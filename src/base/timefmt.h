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
//   formatStoreTime     formatRFC3339Nano, except that SysTime{} (the zero time)
//                       is written "0001-01-01T00:00:00Z"; parseStoreTime reads
//                       that text (and any text of that second in year 1,
//                       whatever its offset) back as SysTime{}
//   OffsetTime          an instant with the UTC offset it was made or read with,
//                       written back in that offset (formatOffsetTime: RFC 3339,
//                       up to nine fraction digits trimmed, "Z" for a zero
//                       offset; the zero time as "0001-01-01T00:00:00Z")
//
// Thread-safety: safe from any thread (localtime_r, gmtime_r, timegm). The C
// library reads the zone once; after changing TZ call tzset().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
// The same, with the offset the text carries (seconds east of UTC).
Result<std::pair<SysTime, int>> parseRFC3339Offset(std::string_view s);

// A time that keeps the UTC offset it was made or read with: a record made
// here carries the local offset of its moment, one received from elsewhere
// the offset it was written with, and both are written back unchanged.
// Comparisons look at the instant only. The zero value (SysTime{}, offset 0)
// is the unset time.
struct OffsetTime {
  SysTime time{};
  int offset = 0;  // seconds east of UTC

  bool isZero() const { return time == SysTime{}; }
  bool operator==(const OffsetTime& o) const { return time == o.time; }
  auto operator<=>(const OffsetTime& o) const { return time <=> o.time; }
};
// The instant in the machine's local offset at that moment (zero stays zero).
OffsetTime localOffsetTime(SysTime t);
// Now, in the local offset.
OffsetTime offsetNow();
// RFC 3339 in the carried offset, fraction trimmed; "0001-01-01T00:00:00Z"
// for the zero time.
std::string formatOffsetTime(const OffsetTime& t);
// Reads formatOffsetTime's texts and any RFC 3339 time; the zero-time texts
// of year 1 ("0001-01-01T00:00:00" with "Z" or "+00:00") read as zero.
Result<OffsetTime> parseOffsetTime(std::string_view s);
// strftime over the time in its own offset (seconds precision), e.g.
// "%Y-%m-%d %H:%M".
std::string formatInOffset(const OffsetTime& t, const char* strftimeFormat);
// Parses an eight-digit local day key; the result is the local midnight.
Result<SysTime> parseDayKey(std::string_view s);

}  // namespace zv
