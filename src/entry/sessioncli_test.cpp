#include "entry/sessioncli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(SessionTreeWords, DayLimitSessionAndFormat) {
  struct Case {
    CommandArgs words;
    QueryValues want;
  };
  const Case cases[] = {
      {{"P1", "2025-03-04", "--limit=50", "--verbose"},
       {{"day", {"2025-03-04"}}, {"format", {"text"}}, {"limit", {"50"}}}},
      {{"P1"}, {{"format", {"text"}}}},
      {{"P1", "--format=json", "--session=cc-0123abcd", "2025-03-01", "2025-03-02"},
       {{"day", {"2025-03-02"}}, {"session", {"cc-0123abcd"}}}},
      {{"P1", "--limit=5", "--limit=7", "--format=xml"}, {{"format", {"text"}}, {"limit", {"7"}}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionTreeQuery(c.words), c.want) << c.words.size();
}

TEST(SessionDeleteWords, PrintsTheTotalThenTheBucketsWithRows) {
  const std::string dry =
      R"({"ok":true,"dry_run":true,"session":"cc-0123abcd","sessions":["cc-0123abcd","cc-99999999"],)"
      R"("removed":{"agent_sessions":2,"planner_live":0,"trace":14,"savings":0,"brief_code":0,)"
      R"("zorvane_reports":0,"zorvane_reports_id":0,"agent_tasks":0,"agent_turns":0,"agent_reads":0,)"
      R"("agent_reports":0,"events":0,"events_by_id":0,"claims":1},"total":17,"skipped":["events"]})";
  EXPECT_EQ(sessionDeleteText(dry),
            "session cc-0123abcd dry run, nothing deleted: — 17 rows (cc-0123abcd, cc-99999999)\n"
            "  agent_sessions       2\n"
            "  trace                14\n"
            "  claims               1\n"
            "  not touched (team project): events\n");
  const std::string real =
      R"({"ok":true,"dry_run":false,"session":"cc-0123abcd","sessions":["cc-0123abcd"],)"
      R"("removed":{"agent_sessions":1},"total":1})";
  EXPECT_EQ(sessionDeleteText(real),
            "session cc-0123abcd deleted — 1 rows (cc-0123abcd)\n  agent_sessions       1\n");
  EXPECT_EQ(sessionDeleteText("not json"), "");
}

}  // namespace
}  // namespace zv::entry
