/*
 * Covers calendar days, local times and base-36 numbers, comparing results with fixed dates and
 * texts. The day tests do not depend on a time zone, while the local-time test sets its own.
 */
#include "base/civildate.h"

#include <gtest/gtest.h>

#include "base/idtext.h"
#include "base/testing/state_env.h"

namespace zv {
namespace {

TEST(CivilDate, ReadsOnlyRealDays) {
  // 1900 and 2000 check the century rule: divisible by 100 is a leap year only when also divisible
  // by 400. "2024-2-3" is a real day but lacks the zero padding.
  const std::pair<const char*, bool> cases[] = {{"2024-02-29", true},   {"2023-02-29", false},
                                                {"2024-02-30", false},  {"2024-2-3", false},
                                                {"2024-13-01", false},  {"2024-04-31", false},
                                                {"1900-02-29", false},  {"2000-02-29", true},
                                                {"2024-05-02x", false}, {"", false}};
  for (auto [text, ok] : cases)
    EXPECT_EQ(parseCivilDate(text).has_value(), ok) << text;
}

TEST(CivilDate, DayArithmeticWalksTheCalendar) {
  EXPECT_EQ(daysFromCivil({1970, 1, 1}), 0);
  EXPECT_EQ(daysFromCivil({1969, 12, 31}), -1);
  const std::pair<const char*, const char*> plusTwo[] = {
      {"2024-02-28", "2024-03-01"}, {"2023-02-28", "2023-03-02"}, {"2024-12-31", "2025-01-02"}};
  for (auto [from, want] : plusTwo)
    EXPECT_EQ(formatCivilDate(civilFromDays(daysFromCivil(*parseCivilDate(from)) + 2)), want);
}

// Wall-clock times of Rome: a time in the spring gap moves forward by the
// gap; an instant reads back as its local day and time.
TEST(CivilDate, LocalTimesFollowTheZone) {
  {
    // The C library takes up a changed TZ on tzset(). The inner block ends this object's life
    // before the closing tzset(), so that call reads TZ afresh.
    testing::ScopedEnv tz("TZ", std::string("Europe/Rome"));
    ::tzset();
    // Rome's clocks go from 02:00 to 03:00 on this day, so 02:30 does not exist and becomes 03:30.
    const CivilDateTime gap{{2024, 3, 31}, 2, 30, 0};
    EXPECT_EQ(localCivil(localInstant(gap)), (CivilDateTime{{2024, 3, 31}, 3, 30, 0}));
    const CivilDateTime summer{{2024, 7, 1}, 9, 15, 7};
    EXPECT_EQ(localCivil(localInstant(summer)), summer);
    EXPECT_EQ(formatRFC3339(localInstant(summer)), "2024-07-01T09:15:07+02:00");
    EXPECT_EQ(localInstant({{2024, 1, 1}, 0, 0, 0}), localMidnight({2024, 1, 1}));
  }
  ::tzset();
}

TEST(IdText, Base36) {
  // INT64_MAX checks the full 13-digit width.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {-36, "-10"}, {INT64_MAX, "1y2p0ij32e8e7"}};
  for (auto [v, want] : cases)
    EXPECT_EQ(formatBase36(v), want) << v;
}

}  // namespace
}  // namespace zv
