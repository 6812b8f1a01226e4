// Calendar days of the proleptic Gregorian calendar, with day arithmetic
// that never leans on mktime's normalisation: 2024-02-30 is no day at all,
// and adding days walks the calendar (2024-02-28 plus 2 is 2024-03-01).
// localMidnight turns a day into the instant its local day starts (the zone's
// rules decide the offset, so a day of a daylight-saving change may last 23
// or 25 hours); localInstant does the same for a wall-clock time of a day,
// and localCivil reads an instant back as its local day and time.
// Implemented beside the other time texts (timefmt.cpp).
//
// Thread-safety: pure functions; localMidnight reads the C library's zone
// (call tzset() after changing TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace zv {

struct CivilDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Whether year-month-day names a real day.
bool validCivilDate(int year, int month, int day);
// Days since 1970-01-01 (negative before it).
int64_t daysFromCivil(const CivilDate& d);
CivilDate civilFromDays(int64_t days);
// Exactly "YYYY-MM-DD" naming a real day; none otherwise.
std::optional<CivilDate> parseCivilDate(std::string_view s);
// "YYYY-MM-DD".
std::string formatCivilDate(const CivilDate& d);
// The local midnight that starts the day.
SysTime localMidnight(const CivilDate& d);

// A local wall-clock time of a day.
struct CivilDateTime {
  CivilDate date;
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
  bool operator==(const CivilDateTime&) const = default;
};
// The local day and time of an instant (fractions of a second dropped).
CivilDateTime localCivil(SysTime t);
// The instant of a local wall-clock time, by mktime's rules (the zone decides
// the offset): a time inside a spring-forward gap moves forward by the gap.
SysTime localInstant(const CivilDateTime& t);

}  // namespace zv
