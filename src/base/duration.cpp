#include "base/duration.h"

#include "base/settings.h"

namespace zv {

std::string fmtWindow(std::chrono::nanoseconds d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const int64_t n = d.count();
  constexpr int64_t kHour = std::chrono::nanoseconds(hours(1)).count();
  constexpr int64_t kMinute = std::chrono::nanoseconds(minutes(1)).count();
  if (n % kHour == 0) return std::to_string(n / kHour) + "h";
  if (n % kMinute == 0) return std::to_string(n / kMinute) + "m";
  return formatDuration(d);
}

}  // namespace zv
