#include "base/civildate.h"

#include <gtest/gtest.h>

#include "base/idtext.h"

namespace zv {
namespace {

TEST(CivilDate, ReadsOnlyRealDays) {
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

TEST(IdText, Base36) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {-36, "-10"}, {INT64_MAX, "1y2p0ij32e8e7"}};
  for (auto [v, want] : cases)
    EXPECT_EQ(formatBase36(v), want) << v;
}

}  // namespace
}  // namespace zv
