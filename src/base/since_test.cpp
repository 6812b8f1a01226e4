/*
 * Runs a table of texts through parseSince and compares the windows to the nanosecond.
 */
#include "base/since.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(ParseSince, WindowTable) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // One instant serves both the table and the calls; a second clock reading would shift the
  // "today" rows by some nanoseconds and fail them.
  const SysTime now = nowTime();
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", hours(1)},
      {"1h", hours(1)},
      {" 1H ", hours(1)},
      {"90m", minutes(90)},
      {"2h", hours(2)},
      {"1h30m", minutes(90)},
      {"-2h", hours(1)},
      {"0s", hours(1)},
      {"soon", hours(1)},
      {"today", now - startOfLocalDay(now)},
      {" Today", now - startOfLocalDay(now)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseSince(c.text, now).count(), c.want.count()) << c.text;
}

}  // namespace
}  // namespace zv
