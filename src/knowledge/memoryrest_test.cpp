/*
 * Checks leadingInt against a table of texts and results: what follows the digits is ignored ("3x"
 * gives 3), a leading space or letter gives 0, and numbers outside the int range stop at INT_MAX
 * or INT_MIN.
 */
#include "knowledge/memoryrest.h"

#include <gtest/gtest.h>

#include <climits>

namespace zv::knowledge {
namespace {

TEST(MemoryRest, LeadingInt) {
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {{"", 0},
                        {"3", 3},
                        {"3x", 3},
                        {"x3", 0},
                        {" 3", 0},
                        {"-2", -2},
                        {"+7", 7},
                        {"-", 0},
                        {"007", 7},
                        {"99999999999", INT_MAX},
                        {"-99999999999", INT_MIN}};
  for (const Case& c : cases)
    EXPECT_EQ(leadingInt(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
}  // namespace zv::knowledge
