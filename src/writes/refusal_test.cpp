/*
 * Pins the exact text of the team lock refusal and where the finder accepts it: at the start of a
 * line, with nothing but white space behind it. The expected text is compared byte for byte, so
 * key order counts as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "writes/refusal.h"

namespace zv::writes {
namespace {

TEST(TeamLockRefusal, TheObjectAndItsFinder) {
  EXPECT_EQ(
      teamLockRefusalJSON(2),
      R"({"code":"team_lock_unavailable","error":"realtime_unreachable","message":"Team sync )"
      R"(is offline: the write lock cannot be taken. Retry when the connection is back; )"
      R"(read-only tools keep working.","retry_after_seconds":2})");
  // 30 is checked again in the loop, so rows marked as found must be built from this object.
  const std::string obj = teamLockRefusalJSON(30);
  const struct {
    std::string text;
    bool found;
    std::string before;
  } cases[] = {
      {obj, true, ""},
      {"agent messages\nline two\n" + obj, true, "agent messages\nline two\n"},
      {"note\n" + obj + "\n  \n", true, "note\n"},  // white space may follow
      {"see " + obj, false, ""},                    // in mid-line
      {obj + " and more", false, ""},               // text after it
      {R"({"code":"other","retry_after_seconds":2})", false, ""},
      {"{ not json\n" + obj, true, "{ not json\n"},  // the search goes on
      {"", false, ""},
      {"\n", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<TeamLockRefusalFound> f = parseTeamLockRefusalIn(c.text);
    ASSERT_EQ(f.has_value(), c.found) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->before, c.before);
    EXPECT_EQ(f->object["retry_after_seconds"], 30);
    // Dumping gives the same bytes again, so trailing white space is not part of the object.
    EXPECT_EQ(f->object.dump(), obj);
  }
  // Valid JSON that is not an object is turned down.
  EXPECT_FALSE(teamLockRefusalObject("[1]").has_value());
  EXPECT_TRUE(teamLockRefusalObject(obj + "\n").has_value());
}

}  // namespace
}  // namespace zv::writes
