/*
 * Normalises the text, tries the fixed words and then the duration parser; the shorter overload
 * supplies the current time.
 */
#include "base/since.h"

#include <string>

#include "base/settings.h"
#include "base/text.h"

namespace zv {

std::chrono::nanoseconds parseSince(std::string_view text, SysTime now) {
  const std::string s = toLower(trimSpace(text));
  if (s.empty() || s == "1h") return std::chrono::hours(1);
  if (s == "today") return now - startOfLocalDay(now);
  // The count test sends "0s" and "-2h" on to the one-hour default.
  if (auto d = parseDuration(s); d && d->count() > 0) return *d;
  return std::chrono::hours(1);
}

std::chrono::nanoseconds parseSince(std::string_view text) {
  return parseSince(text, nowTime());
}

}  // namespace zv
