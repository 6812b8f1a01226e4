/*
 * Checks that day labels and day groups follow calendar dates rather than elapsed hours, using
 * days on which the clocks change. The fixture switches the whole process to one time zone for
 * each test and restores the old one afterwards. Times are written as Unix seconds and converted
 * by at(), which depends on that switch.
 */
#include "knowledge/notesrest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"

namespace zv::knowledge {
namespace {

// Local times of Europe/Rome, whose clocks move on 2026-03-29 and 2026-10-25.
class RomeDays : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "Europe/Rome", 1);
    tzset();
  }
  void TearDown() override {
    // had_ tells an unset variable from an empty one, so each is restored as it was. tzset makes
    // the C library read the restored value, or later tests would keep this zone.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The local time of that UTC instant.
  static OffsetTime at(int64_t unixSeconds) {
    return localOffsetTime(fromUnixSeconds(unixSeconds));
  }

  std::string old_;
  bool had_ = false;
};

TEST_F(RomeDays, LabelsCountCalendarDaysAcrossClockChanges) {
  // 2026-03-29 08:00 local (+02:00) and 2026-10-25 08:00 local (+01:00).
  const OffsetTime spring = at(1774764000);
  const OffsetTime autumn = at(1792911600);
  // Guards the cases below: without the zone's data both offsets would be wrong and the labels
  // would prove nothing.
  ASSERT_EQ(spring.offset, 7200);
  ASSERT_EQ(autumn.offset, 3600);
  struct Case {
    OffsetTime now;
    int64_t unixSeconds;
    const char* want;
  } cases[] = {
      {spring, 1774764000 - 60, "Today"},                // 07:59 the same day
      {spring, 1774738800 + 60, "Today"},                // 00:01 local, still +01:00
      {spring, 1774738800 - 60, "Yesterday"},            // 23:59 on the 28th
      {spring, 1774652400 + 60, "Yesterday"},            // 00:01 on the 28th: 32 hours back
      {spring, 1774652400 - 60, "Mar 27, 2026"},         // 23:59 on the 27th
      {autumn, 1792879200 - 60, "Yesterday"},            // 23:59 on the 24th (+02:00)
      {autumn, 1792792800 - 60, "Oct 23, 2026"},         // 23:59 on the 23rd
      {autumn, 1792911600 + 86400 * 3, "Oct 28, 2026"},  // a date after today
  };
  // 23:59 on the 28th is only 7 hours 1 minute before spring yet must be "Yesterday", and 23:59 on
  // October 23rd is 33 hours 1 minute before autumn yet two dates back.
  for (const Case& c : cases)
    EXPECT_EQ(dayLabel(at(c.unixSeconds), c.now), c.want) << c.unixSeconds;
  EXPECT_EQ(dayLabel(at(1772697600), at(1774764000)), "Mar 5, 2026");
}

TEST_F(RomeDays, GroupsRunNewestDayFirstAndKeepTheirOrder) {
  struct Item {
    std::string name;
    OffsetTime t;
  };
  const OffsetTime now = at(1774764000);
  // The days alternate and the older one comes first, so the expected order of groups must come
  // from groupByDay itself.
  std::vector<Item> items = {{"a", at(1774652400 + 100)},
                             {"b", at(1774764000 - 10)},
                             {"c", at(1774652400 + 50)},
                             {"d", at(1774764000 - 20)}};
  auto groups = groupByDay<Item>(items, now, [](const Item& i) { return i.t; });
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].day, "2026-03-29");
  EXPECT_EQ(groups[0].label, "Today");
  EXPECT_EQ(groups[0].items[0].name + groups[0].items[1].name, "bd");
  EXPECT_EQ(groups[1].day, "2026-03-28");
  EXPECT_EQ(groups[1].label, "Yesterday");
  EXPECT_EQ(groups[1].items[0].name + groups[1].items[1].name, "ac");
}

}  // namespace
}  // namespace zv::knowledge
