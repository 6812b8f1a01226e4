/*
 * Converts between nanosecond instants, calendar fields and time texts. Formatting an instant
 * floors it to whole seconds, turns these into fields with the C library and then appends the
 * fraction and zone where the form has them. Parsing checks the fields first, then finds the
 * instant by day arithmetic for texts with an offset, or through the machine's time zone for local
 * days. SysTime{}, the 1970 epoch, doubles as the unset time, which the store and offset forms
 * write as a year 1 text.
 */
#include "base/timefmt.h"

#include "base/civildate.h"

#include <time.h>

#include <cstdio>
#include <optional>

namespace zv {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanos = 1000000000;

// parseStoreTime compares only the first 19 characters, the part before the zone, so changing this
// text changes what it accepts.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Whole seconds (rounded down) and the nanoseconds within the second.
void split(SysTime t, time_t* sec, int64_t* nsec) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / kNanos;
  int64_t r = ns % kNanos;
  // Division truncates toward zero, so times before 1970 need this step to round down: -1 ns gives
  // second 0 and remainder -1, which become second -1 and 999999999 ns.
  if (r < 0) {
    r += kNanos;
    --s;
  }
  *sec = static_cast<time_t>(s);
  *nsec = r;
}

// Writes v as exactly n decimal digits (v >= 0 and below 10^n).
char* putDigits(char* p, int64_t v, int n) {
  // Fills from the last digit backwards, so short values get leading zeros: 7 in two digits is
  // "07". No terminator is written, so callers append by length.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// "YYYY-MM-DDTHH:MM:SS", as "%04d-%02d-%02dT%02d:%02d:%02d" writes it; the
// digits are written by hand (printf is most of the cost of a time text) and
// a year outside 0..9999 goes to snprintf.
std::string dateTime(const struct tm& tm) {
  const int year = tm.tm_year + 1900;
  // putDigits needs non-negative values that fit its width; a field outside these ranges would
  // come out as wrong characters or lose its leading digits.
  if (year < 0 || year > 9999 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 0 ||
      tm.tm_mday > 99 || tm.tm_hour < 0 || tm.tm_hour > 99 || tm.tm_min < 0 || tm.tm_min > 99 ||
      tm.tm_sec < 0 || tm.tm_sec > 99) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  char buf[19];
  char* p = putDigits(buf, year, 4);
  *p++ = '-';
  p = putDigits(p, tm.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, tm.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, tm.tm_min, 2);
  *p++ = ':';
  putDigits(p, tm.tm_sec, 2);
  // Room for the fraction and the zone that usually follow.
  std::string out;
  // 19 for date and time, 10 for the point and nine digits, 6 for the zone.
  out.reserve(35);
  out.append(buf, sizeof buf);
  return out;
}

// ".fffffffff" with its trailing zeros dropped; nothing for a whole second.
void appendFraction(std::string& out, int64_t nsec) {
  if (nsec <= 0 || nsec >= kNanos) {
    if (nsec == 0) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nsec));
    std::string_view f(buf);
    while (f.back() == '0')
      f.remove_suffix(1);
    out.append(f);
    return;
  }
  char buf[10];
  buf[0] = '.';
  putDigits(buf + 1, nsec, 9);
  size_t n = sizeof buf;
  // Ends at a digit because nsec is not zero here: 120000000 shrinks n from 10 to 3 and leaves
  // ".12".
  while (buf[n - 1] == '0')
    --n;
  out.append(buf, n);
}

// "Z" for UTC, else "+HH:MM" or "-HH:MM".
void appendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that minutes divide cleanly: -12600 is 210 minutes, written
  // "-03:30". Seconds in an offset, as old local mean times have, are dropped.
  long m = (offset < 0 ? -offset : offset) / 60;
  if (m / 60 > 99) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, m / 60, m % 60);
    out += buf;
    return;
  }
  char buf[6];
  buf[0] = sign;
  putDigits(buf + 1, m / 60, 2);
  buf[3] = ':';
  putDigits(buf + 4, m % 60, 2);
  out.append(buf, sizeof buf);
}

// Common path of the four RFC 3339 forms. Without nano the fraction is cut off, not rounded, so
// the text never runs ahead of the instant.
std::string format(SysTime t, bool local, bool nano) {
  time_t sec;
  int64_t nsec;
  split(t, &sec, &nsec);
  struct tm tm {};
  if (local) {
    localtime_r(&sec, &tm);
  } else {
    gmtime_r(&sec, &tm);
  }
  std::string out = dateTime(tm);
  if (nano) appendFraction(out, nsec);
  appendZone(out, local ? tm.tm_gmtoff : 0);
  return out;
}

// Reads exactly n digits at pos and sets *out only on success. The length is checked before any
// character is read, so a pos past the end just fails.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12 because it indexes the table; callers test the month first and rely on
// short-circuit evaluation.
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : d[m - 1];
}

// The unset time as Go-style writers give it: year 1 at midnight, in UTC.
bool hasZeroTimePrefix(std::string_view s) {
  // The whole text must match. Year 1 with a fraction or another offset goes on to the parser,
  // which refuses it as out of range.
  return s == "0001-01-01T00:00:00Z" || s == "0001-01-01T00:00:00+00:00" ||
         s == "0001-01-01T00:00:00-00:00";
}

}  // namespace

SysTime nowTime() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}
int64_t unixNano(SysTime t) {
  return t.time_since_epoch().count();
}
int64_t unixSeconds(SysTime t) {
  time_t s;
  int64_t ns;
  split(t, &s, &ns);
  return static_cast<int64_t>(s);
}
SysTime fromUnixNano(int64_t ns) {
  return SysTime(nanoseconds(ns));
}
SysTime fromUnixSeconds(int64_t s) {
  // The product fits in 64 bits only for s within about 9223372036 either side of 1970.
  return SysTime(nanoseconds(s * kNanos));
}

std::string formatRFC3339(SysTime t) {
  return format(t, true, false);
}
std::string formatRFC3339Nano(SysTime t) {
  return format(t, true, true);
}
std::string formatRFC3339UTC(SysTime t) {
  return format(t, false, false);
}
std::string formatRFC3339NanoUTC(SysTime t) {
  return format(t, false, true);
}

std::string dayKey(SysTime t) {
  time_t sec;
  int64_t nsec;
  split(t, &sec, &nsec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string formatLocal(SysTime t, const char* strftimeFormat) {
  time_t sec;
  int64_t nsec;
  split(t, &sec, &nsec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[256];
  // strftime returns 0 when the text does not fit the buffer; taking n characters then gives an
  // empty string and leaves the buffer's content unread.
  size_t n = strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

int localOffsetSeconds(SysTime t) {
  time_t sec;
  int64_t nsec;
  split(t, &sec, &nsec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

SysTime startOfLocalDay(SysTime t) {
  time_t sec;
  int64_t nsec;
  split(t, &sec, &nsec);
  struct tm tm {};
  localtime_r(&sec, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out daylight saving for midnight itself, which can differ from t's: in Rome
  // on 2024-03-31 noon is at +02:00 but midnight was at +01:00.
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(mktime(&tm)));
}

Result<SysTime> parseRFC3339(std::string_view s) {
  auto r = parseRFC3339Offset(s);
  if (!r) return r.status();
  return r->first;
}

Result<std::pair<SysTime, int>> parseRFC3339Offset(std::string_view s) {
  auto bad = [&] { return Status::error("parse time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The shortest valid text is 19 characters and "Z". Testing the size first also covers the fixed
  // positions read below.
  if (s.size() < 20 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) ||
      s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
    return bad();
  // The month is tested before daysIn uses it as an index. A leap second (60) and hour 24 are
  // refused, not carried over.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = kNanos;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns, so ".5" gives 500000000. Digits after the ninth are
      // read but dropped: ".1234567891" gives 123456789.
      if (scale > 1) {
        scale /= 10;
        frac += (s[i] - '0') * scale;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    // Seconds east of UTC: "-03:30" gives -(10800 + 1800) = -12600.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The fields are checked above, so the calendar arithmetic gives what
  // timegm would (without its normalisation pass).
  int64_t sec = daysFromCivil(CivilDate{y, mo, d}) * 86400 + h * 3600 + mi * 60 + se - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (sec <= -9223372036LL || sec >= 9223372036LL)
    return Status::error("parse time \"" + std::string(s) + "\": out of range");
  // The strict bounds above leave room for the fraction: the last second let through is
  // 9223372035, and with 999999999 ns it still fits in 64 bits. The offset is already taken off
  // the instant and is returned only so that the text can be written back.
  return std::pair<SysTime, int>(SysTime(nanoseconds(sec * kNanos + frac)),
                                 static_cast<int>(offset));
}

OffsetTime localOffsetTime(SysTime t) {
  // Without this the unset time would pick up the local offset, such as 3600 in Rome, and no
  // longer equal the plain zero value in both fields.
  if (t == SysTime{}) return OffsetTime{};
  return OffsetTime{t, localOffsetSeconds(t)};
}

OffsetTime offsetNow() {
  return localOffsetTime(nowTime());
}

std::string formatOffsetTime(const OffsetTime& t) {
  if (t.isZero()) return std::string(kZeroTimeText);
  time_t sec;
  int64_t nsec;
  // Shifting the instant by its offset and reading it as UTC gives the clock of that offset
  // without any zone rules: 00:15 UTC at +09:00 reads 09:15.
  split(t.time + std::chrono::seconds(t.offset), &sec, &nsec);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  std::string out = dateTime(tm);
  appendFraction(out, nsec);
  appendZone(out, t.offset);
  return out;
}

Result<OffsetTime> parseOffsetTime(std::string_view s) {
  // Has to come before the parser, for which year 1 is out of range.
  if (hasZeroTimePrefix(s)) return OffsetTime{};
  auto r = parseRFC3339Offset(s);
  if (!r) return r.status();
  // The epoch itself counts as unset whatever its offset, so "1970-01-01T01:00:00+01:00" loses its
  // offset here.
  if (r->first == SysTime{}) return OffsetTime{};
  return OffsetTime{r->first, r->second};
}

std::string formatInOffset(const OffsetTime& t, const char* strftimeFormat) {
  time_t sec;
  int64_t nsec;
  // The zero time has no special text here and reads as 1970, so callers that may hold it test
  // isZero first.
  split(t.time + std::chrono::seconds(t.offset), &sec, &nsec);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  char buf[256];
  size_t n = strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

std::string formatStoreTime(SysTime t) {
  if (t == SysTime{}) return std::string(kZeroTimeText);
  return formatRFC3339Nano(t);
}

Result<SysTime> parseStoreTime(std::string_view text) {
  // Year 1 (the zero time of the stored form, in any offset spelling) lies
  // outside the nanosecond clock.
  if (text.substr(0, 19) == kZeroTimeText.substr(0, 19)) return SysTime{};
  return parseRFC3339(text);
}

Result<SysTime> parseDayKey(std::string_view s) {
  int y, m, d;
  if (s.size() != 8 || !digits(s, 0, 4, &y) || !digits(s, 4, 2, &m) || !digits(s, 6, 2, &d) ||
      m < 1 || m > 12 || d < 1 || d > daysIn(y, m))
    return Status::error("parse day \"" + std::string(s) + "\": not YYYYMMDD");
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(mktime(&tm)));
}

bool validCivilDate(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month);
}

// Howard Hinnant's days-from-civil and civil-from-days.
int64_t daysFromCivil(const CivilDate& d) {
  // Years are counted from March, which puts a leap day at the end of the year. For 1970-01-01 y
  // is 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  // Subtracting 399 makes the truncating division round down for negative years: -1 falls in era
  // -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = d.month > 2 ? d.month - 3 : d.month + 9;
  // The quotient is the number of days before month mp: 0, 31, 61 and so on from March. The day is
  // simply added, so 31 February 2024 counts on to 2 March.
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March year before, so the civil year is one higher.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<int>(y), m, d};
}

std::optional<CivilDate> parseCivilDate(std::string_view s) {
  int y, m, d;
  // The order matters: size before the fixed positions, digits before the date check, which needs
  // all three values set.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, &y) ||
      !digits(s, 5, 2, &m) || !digits(s, 8, 2, &d) || !validCivilDate(y, m, d))
    return std::nullopt;
  return CivilDate{y, m, d};
}

std::string formatCivilDate(const CivilDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

namespace {

// The zone's offset at an instant in seconds; nullopt when the C library
// cannot place it.
std::optional<long> zoneOffsetAt(int64_t secs) {
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

// The instant a local reading stands for, its fields counted as UTC seconds
// (`wall`), from the zone's offsets alone: mktime stats the zone file again on
// every call. Only for a reading that exactly one instant has and with no
// change of offset within 30 hours of it (the zones' largest jumps, a whole
// day skipped or repeated, stay under that); nullopt otherwise (a skipped or
// repeated reading, or a change nearby: mktime decides those as before).
std::optional<int64_t> steadyLocalInstant(int64_t wall) {
  // The reading taken as UTC is off by the offset itself, so this first lookup may fall on the
  // wrong side of a change; the second, at the corrected instant, settles it.
  const std::optional<long> guess = zoneOffsetAt(wall);
  if (!guess) return std::nullopt;
  const std::optional<long> o = zoneOffsetAt(wall - *guess);
  if (!o) return std::nullopt;
  const int64_t t = wall - *o;
  constexpr int64_t kNear = 30 * 3600;
  // At t itself the same offset proves that t reads as wall. An instant without an offset compares
  // unequal too and leaves the case to mktime.
  for (int64_t at : {t, t - kNear, t + kNear})
    if (zoneOffsetAt(at) != o) return std::nullopt;
  return t;
}

SysTime localReading(const CivilDate& d, int hour, int minute, int second) {
  // The day formula has no carry for months outside 1 to 12, so those go to mktime. Other fields
  // may run past their range, since they only add up: 26:90:-30 is 03:29:30 on the next day.
  if (d.month >= 1 && d.month <= 12 && d.year > -100000 && d.year < 100000)
    if (std::optional<int64_t> t = steadyLocalInstant(
            daysFromCivil(d) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second))
      return fromUnixSeconds(*t);
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(mktime(&tm)));
}

}  // namespace

SysTime localMidnight(const CivilDate& d) {
  return localReading(d, 0, 0, 0);
}

CivilDateTime localCivil(SysTime t) {
  const int64_t ns = unixNano(t);
  int64_t secs = ns / 1000000000;
  // Rounds down as split does, so -1 ns belongs to the last second of 1969 in UTC.
  if (ns % 1000000000 < 0) --secs;
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return CivilDateTime{CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour,
                       tm.tm_min, tm.tm_sec};
}

// Undoes localCivil to the whole second, except for a reading that occurs twice, such as 02:30 in
// Rome on 2024-10-27: the fields hold no offset, so mktime picks one of the two instants.
SysTime localInstant(const CivilDateTime& t) {
  return localReading(t.date, t.hour, t.minute, t.second);
}

}  // namespace zv
