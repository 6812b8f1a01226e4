#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/settings.h"

namespace zv {
namespace {

TEST(FmtWindow, WritesHoursMinutesOrTheFullText) {
  using namespace std::chrono;
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {hours(2), "2h"},
      {hours(24), "24h"},
      {minutes(90), "90m"},
      {minutes(5), "5m"},
      {seconds(90), "1m30s"},
      {seconds(300) + milliseconds(1), "5m0.001s"},
      {milliseconds(1500), "1.5s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {nanoseconds(0), "0h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtWindow(c.d), c.want) << c.d.count();
    // What is written reads back to the same length.
    EXPECT_EQ(parseDuration(fmtWindow(c.d)), c.d) << c.want;
  }
}

}  // namespace
}  // namespace zv
