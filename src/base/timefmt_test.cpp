#include "base/timefmt.h"

#include "base/civildate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

namespace zv {
namespace {

// Runs a test in a chosen time zone and restores the previous one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    useZone("Europe/Rome");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* z) {
    setenv("TZ", z, 1);
    tzset();
  }
  static SysTime utc(std::string_view s) {
    auto r = parseRFC3339(s);
    EXPECT_TRUE(r.isOk()) << s;
    return r.valueOr(SysTime());
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, LocalFormsAcrossDaylightSavingChanges) {
  struct Case {
    const char* utc;
    const char* local;
    const char* day;
  };
  const Case cases[] = {
      {"2024-03-31T00:59:59Z", "2024-03-31T01:59:59+01:00", "20240331"},
      {"2024-03-31T01:00:00Z", "2024-03-31T03:00:00+02:00", "20240331"},
      {"2024-03-30T22:59:59Z", "2024-03-30T23:59:59+01:00", "20240330"},
      {"2024-03-30T23:00:00Z", "2024-03-31T00:00:00+01:00", "20240331"},
      {"2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00", "20241027"},
      {"2024-10-27T01:30:00Z", "2024-10-27T02:30:00+01:00", "20241027"},
      {"2024-12-31T23:00:00Z", "2025-01-01T00:00:00+01:00", "20250101"},
  };
  for (const auto& c : cases) {
    SysTime t = utc(c.utc);
    EXPECT_EQ(formatRFC3339(t), c.local) << c.utc;
    EXPECT_EQ(formatRFC3339UTC(t), c.utc);
    EXPECT_EQ(dayKey(t), c.day) << c.utc;
    EXPECT_EQ(unixNano(utc(c.local)), unixNano(t)) << c.local;  // reads back the same instant
  }
  EXPECT_EQ(localOffsetSeconds(utc("2024-07-01T00:00:00Z")), 7200);
  EXPECT_EQ(formatRFC3339(startOfLocalDay(utc("2024-03-31T12:00:00Z"))),
            "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(formatRFC3339UTC(*parseDayKey("20240331")), "2024-03-30T23:00:00Z");
  EXPECT_EQ(formatLocal(utc("2024-03-31T01:00:00Z"), "%H:%M %Z"), "03:00 CEST");
}

// The time texts are written digit by digit and read back by calendar
// arithmetic: the same texts and instants as printf over localtime_r /
// gmtime_r and timegm, in zones with and without daylight saving, with and
// without fractions, over four centuries and around the offset changes.
TEST_F(ZoneTest, TextsMatchTheCLibrarysForms) {
  auto printfForm = [](int64_t ns, bool local, bool nano) {
    int64_t s = ns / 1000000000, f = ns % 1000000000;
    if (f < 0) {
      f += 1000000000;
      --s;
    }
    time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    if (local)
      localtime_r(&tt, &tm);
    else
      gmtime_r(&tt, &tm);
    char b[96];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = b;
    if (nano && f != 0) {
      std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(f));
      std::string frac = b;
      while (frac.back() == '0')
        frac.pop_back();
      out += frac;
    }
    long off = local ? tm.tm_gmtoff : 0;
    if (off == 0) {
      out += 'Z';
    } else {
      long m = (off < 0 ? -off : off) / 60;
      std::snprintf(b, sizeof b, "%c%02ld:%02ld", off < 0 ? '-' : '+', m / 60, m % 60);
      out += b;
    }
    return out;
  };
  std::mt19937_64 rng(75);
  // 1700 to 2200, nanoseconds; every tenth one a whole second.
  std::uniform_int_distribution<int64_t> when(-8520336000LL * 1000000000LL,
                                              7258118400LL * 1000000000LL);
  for (const char* zone : {"UTC", "Europe/Rome", "Europe/Berlin", "America/New_York",
                           "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                           "America/Los_Angeles", "America/Sitka", "Pacific/Apia"}) {
    useZone(zone);
    std::vector<int64_t> times = {
        0, -1, 1, 999999999, 1711846799000000000LL, 1711846800000000000LL, 1729992600000000000LL};
    for (int i = 0; i < 4000; ++i) {
      int64_t ns = when(rng);
      if (i % 10 == 0) ns -= ((ns % 1000000000) + 1000000000) % 1000000000;
      times.push_back(ns);
    }
    for (int64_t ns : times) {
      SysTime t = fromUnixNano(ns);
      const std::string local = formatRFC3339Nano(t);
      ASSERT_EQ(local, printfForm(ns, true, true)) << zone << " " << ns;
      ASSERT_EQ(formatRFC3339(t), printfForm(ns, true, false)) << zone << " " << ns;
      ASSERT_EQ(formatRFC3339NanoUTC(t), printfForm(ns, false, true)) << zone << " " << ns;
      ASSERT_EQ(formatRFC3339UTC(t), printfForm(ns, false, false)) << zone << " " << ns;
      // Read back: the same instant, and the offset the text carries (old
      // local mean times have offsets with seconds, which the text drops).
      if (localOffsetSeconds(t) % 60 != 0) continue;
      auto back = parseRFC3339Offset(local);
      ASSERT_TRUE(back.isOk()) << local;
      ASSERT_EQ(unixNano(back->first), ns) << local;
      ASSERT_EQ(back->second, localOffsetSeconds(t)) << local;
    }
  }
  // Fields timegm would normalise are refused before any arithmetic.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z"})
    EXPECT_FALSE(parseRFC3339(bad).isOk()) << bad;
  EXPECT_EQ(unixNano(*parseRFC3339("2024-02-29T23:59:59.5-01:30")),
            (1709251199LL + 5400) * 1000000000LL + 500000000);
}

// A local day's start and a local reading are the instants mktime gives, in
// zones with and without daylight saving, half-hour changes and old local
// mean times, on every day of two years, around each change and over five
// centuries, for readings a change skips or repeats (a whole day repeated
// in Sitka in 1867, one skipped in Apia in 2011) and fields to normalise.
TEST_F(ZoneTest, LocalReadingsMatchMktime) {
  auto viaMktime = [](const CivilDate& d, int h, int m, int sec) {
    struct tm tm {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  };
  std::mt19937_64 rng(76);
  std::uniform_int_distribution<int64_t> day(daysFromCivil({1700, 1, 1}),
                                             daysFromCivil({2200, 1, 1}));
  for (const char* zone : {"UTC", "Europe/Rome", "Europe/Berlin", "America/New_York",
                           "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                           "America/Los_Angeles", "America/Sitka", "Pacific/Apia"}) {
    useZone(zone);
    std::vector<int64_t> days;
    for (int64_t n = daysFromCivil({2024, 1, 1}); n < daysFromCivil({2026, 1, 1}); ++n)
      days.push_back(n);
    for (int i = 0; i < 2000; ++i)
      days.push_back(day(rng));
    for (CivilDate d : {CivilDate{1867, 10, 17}, CivilDate{2011, 12, 28}})
      for (int64_t n = daysFromCivil(d); n < daysFromCivil(d) + 5; ++n)
        days.push_back(n);
    for (int64_t n : days) {
      const CivilDate d = civilFromDays(n);
      ASSERT_EQ(unixSeconds(localMidnight(d)), viaMktime(d, 0, 0, 0))
          << zone << " " << formatCivilDate(d);
      // A change of offset from a day and a half before the day to a day and
      // a half after it (a day's jump reaches that far): every quarter hour.
      bool change = false;
      const int offset = localOffsetSeconds(fromUnixSeconds(n * 86400));
      for (int64_t h = -36; h <= 60 && !change; h += 3)
        change = localOffsetSeconds(fromUnixSeconds(n * 86400 + h * 3600)) != offset;
      for (int q = 0; q < (change ? 96 : 3); ++q) {
        const int h = change ? q / 4 : static_cast<int>(rng() % 24);
        const int m = change ? (q % 4) * 15 : static_cast<int>(rng() % 60);
        ASSERT_EQ(unixSeconds(localInstant({d, h, m, 7})), viaMktime(d, h, m, 7))
            << zone << " " << formatCivilDate(d) << " " << h << ":" << m;
      }
    }
    // Fields past their range count on, as mktime counts them.
    for (CivilDateTime t :
         {CivilDateTime{{2024, 3, 30}, 24, 0, 0}, CivilDateTime{{2024, 2, 31}, 12, 0, 0},
          CivilDateTime{{2024, 10, 26}, 26, 90, -30}})
      EXPECT_EQ(unixSeconds(localInstant(t)), viaMktime(t.date, t.hour, t.minute, t.second))
          << zone;
  }
}

TEST_F(ZoneTest, NanoFormsTrimTrailingZeros) {
  SysTime base = utc("2024-01-02T03:04:05Z");
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "2024-01-02T04:04:05+01:00"},
      {500000000, "2024-01-02T04:04:05.5+01:00"},
      {123456789, "2024-01-02T04:04:05.123456789+01:00"},
      {100, "2024-01-02T04:04:05.0000001+01:00"},
      {120000000, "2024-01-02T04:04:05.12+01:00"},
  };
  for (const auto& c : cases) {
    SysTime t = base + std::chrono::nanoseconds(c.ns);
    EXPECT_EQ(formatRFC3339Nano(t), c.want);
    EXPECT_EQ(unixNano(utc(c.want)), unixNano(t)) << c.want;
  }
  EXPECT_EQ(formatRFC3339NanoUTC(base + std::chrono::nanoseconds(250)),
            "2024-01-02T03:04:05.00000025Z");
  EXPECT_EQ(formatRFC3339NanoUTC(fromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(unixSeconds(fromUnixNano(-1)), -1);
}

TEST_F(ZoneTest, ZeroOffsetIsWrittenZ) {
  useZone("UTC");
  EXPECT_EQ(formatRFC3339(fromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  useZone("America/St_Johns");  // half-hour offset
  EXPECT_EQ(formatRFC3339(fromUnixSeconds(0)), "1969-12-31T20:30:00-03:30");
}

TEST_F(ZoneTest, OffsetTimeKeepsItsOffset) {
  struct Case {
    const char* in;
    const char* out;  // written back
    int offset;
  };
  const Case cases[] = {
      {"2025-03-04T09:15:00.5+09:00", "2025-03-04T09:15:00.5+09:00", 9 * 3600},
      {"2025-03-04T09:15:00.120000000-03:30", "2025-03-04T09:15:00.12-03:30", -12600},
      {"2025-03-04T00:15:00+00:00", "2025-03-04T00:15:00Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto t = parseOffsetTime(c.in);
    ASSERT_TRUE(t.isOk()) << c.in;
    EXPECT_EQ(formatOffsetTime(*t), c.out) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
  EXPECT_TRUE(parseOffsetTime("0001-01-01T00:00:00Z")->isZero());
  // The instant is the same whatever the offset; comparisons ignore it.
  auto a = *parseOffsetTime("2025-03-04T09:15:00+09:00");
  auto b = *parseOffsetTime("2025-03-04T00:15:00Z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(formatInOffset(a, "%Y-%m-%d %H:%M"), "2025-03-04 09:15");
  EXPECT_EQ(formatInOffset(b, "%Y-%m-%d %H:%M"), "2025-03-04 00:15");
  // Made here: the local offset of the moment (Rome: +01:00 in winter, +02:00 in summer).
  EXPECT_EQ(formatOffsetTime(localOffsetTime(utc("2025-01-10T12:00:00Z"))),
            "2025-01-10T13:00:00+01:00");
  EXPECT_EQ(formatOffsetTime(localOffsetTime(utc("2025-07-10T12:00:00.25Z"))),
            "2025-07-10T14:00:00.25+02:00");
  EXPECT_TRUE(localOffsetTime(SysTime{}).isZero());
  // Years outside what 64-bit nanoseconds reach are refused, not wrapped.
  EXPECT_FALSE(parseOffsetTime("1000-01-01T00:00:00Z").isOk());
  EXPECT_FALSE(parseRFC3339("2300-01-01T00:00:00Z").isOk());
}

TEST(ParseRFC3339, Refusals) {
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-31 03:00:00Z",
        "2024-03-31T03:00:00", "2024-03-31T24:00:00Z", "2024-03-31T03:00:00.Z",
        "2024-03-31T03:00:00+0200", "2024-03-31T03:00:00Zjunk", "24-03-31T03:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).isOk()) << bad;
  }
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z").isOk());
  EXPECT_EQ(unixNano(*parseRFC3339("1970-01-01T00:00:00.1234567891Z")), 123456789);
  EXPECT_FALSE(parseDayKey("2024033").isOk());
  EXPECT_FALSE(parseDayKey("20240230").isOk());
}

TEST_F(ZoneTest, StoreTimeZeroPair) {
  EXPECT_EQ(formatStoreTime(SysTime{}), "0001-01-01T00:00:00Z");
  for (const char* zero :
       {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.000Z"}) {
    auto t = parseStoreTime(zero);
    ASSERT_TRUE(t.isOk()) << zero;
    EXPECT_EQ(*t, SysTime{}) << zero;
  }
  SysTime t = fromUnixNano(1700000000123456789);
  EXPECT_EQ(parseStoreTime(formatStoreTime(t)).value(), t);
  EXPECT_FALSE(parseStoreTime("0001-01-01").isOk());
}

}  // namespace
}  // namespace zv
