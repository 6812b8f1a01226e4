#include "base/paging.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zv {
namespace {

constexpr int64_t kBig = std::numeric_limits<int64_t>::max();

struct Row {
  const char* raw;  // nullptr: absent
  CountRule rule;
  std::optional<int64_t> want;  // nullopt: refused
  const char* text;             // part of the refusal
};

TEST(Paging, QueryValuesTable) {
  const CountRule page{"limit", 0, 1000};
  const CountRule offset{"offset"};
  const CountRule bounded{.name = "limit", .min = 0, .max = 1000, .refuseHigh = true};
  const CountRule tree{.name = "up",
                       .min = 0,
                       .max = 5,
                       .absent = 1,
                       .unreadable = 0,
                       .clampLow = true,
                       .leading = true};
  const Row rows[] = {
      {nullptr, page, 0, ""},
      {"", page, 0, ""},
      {"  7 ", page, 7, ""},
      {"+7", page, 7, ""},
      {"1001", page, 1000, ""},
      {"9223372036854775807", offset, kBig, ""},
      {"99999999999999999999", page, std::nullopt, "got '99999999999999999999'"},
      {"99999999999999999999", offset, std::nullopt, "offset must be a non-negative integer"},
      {"-5", page, std::nullopt, "limit must be a non-negative integer, got '-5'"},
      {"-99999999999999999999", page, std::nullopt, "got '-99999999999999999999'"},
      {"abc", page, std::nullopt, "got 'abc'"},
      {"5x", page, std::nullopt, "got '5x'"},
      {"0x10", page, std::nullopt, "got '0x10'"},
      {"1e3", page, std::nullopt, "got '1e3'"},
      {"-", page, std::nullopt, "got '-'"},
      {"1000", bounded, 1000, ""},
      {"1001", bounded, std::nullopt, "limit must be an integer from 0 to 1000, got '1001'"},
      {"-1", bounded, std::nullopt, "from 0 to 1000"},
      {"99999999999999999999", bounded, std::nullopt, "from 0 to 1000"},
      {nullptr, tree, 1, ""},
      {"9", tree, 5, ""},
      {"-1", tree, 0, ""},
      {"abc", tree, 0, ""},
      {" 3rd", tree, 3, ""},
      {"99999999999999999999", tree, 5, ""},
      {"-99999999999999999999", tree, 0, ""},
      {"99999999999999999999", CountRule{.name = "limit", .unreadable = 0}, kBig, ""},
  };
  for (const Row& r : rows) {
    std::string raw = r.raw ? r.raw : "";
    Result<int64_t> got = readCount(r.raw ? &raw : nullptr, r.rule);
    SCOPED_TRACE(std::string(r.rule.name) + "=" + (r.raw ? r.raw : "(absent)"));
    if (r.want) {
      ASSERT_TRUE(got.isOk()) << got.message();
      EXPECT_EQ(got.value(), *r.want);
    } else {
      ASSERT_FALSE(got.isOk()) << got.value();
      EXPECT_NE(got.message().find(r.text), std::string::npos) << got.message();
    }
  }
}

TEST(Paging, JsonArgumentsTable) {
  const CountRule budget{.name = "max_tokens",
                         .min = 1,
                         .max = 1000000,
                         .absent = 1000,
                         .unreadable = 1000,
                         .below = 1000};
  struct JRow {
    Json v;
    int64_t want;
  };
  const JRow rows[] = {
      {Json(nullptr), 1000},
      {Json(50), 50},
      {Json(-3), 1000},
      {Json(0), 1000},
      {Json(1), 1},
      {Json(18446744073709551615ull), 1000000},  // never wraps to a negative
      {Json(1e30), 1000000},
      {Json(5.0), 5},
      {Json(2.5), 1000},
      {Json("40"), 40},
      {Json("lots"), 1000},
      {Json(true), 1000},
      {Json::object(), 1000},
  };
  for (const JRow& r : rows) {
    Result<int64_t> got = readCountArg(&r.v, budget);
    ASSERT_TRUE(got.isOk()) << r.v.dump() << ": " << got.message();
    EXPECT_EQ(got.value(), r.want) << r.v.dump();
  }
  Json neg = -4;
  Result<int64_t> refused = readCountArg(&neg, CountRule{"limit"});
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.message(), "limit must be a non-negative integer, got '-4'");
  EXPECT_EQ(readCountArg(nullptr, CountRule{"limit"}).value(), 0);
}

TEST(Paging, SaturatedIntEnds) {
  size_t used = 0;
  EXPECT_EQ(saturatedInt("9223372036854775807", &used), kBig);
  EXPECT_EQ(saturatedInt("-9223372036854775808", &used), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(saturatedInt("9223372036854775808", &used), kBig);
  EXPECT_EQ(saturatedInt("12ab", &used), 12);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(saturatedInt("+", &used), std::nullopt);
}

}  // namespace
}  // namespace zv
