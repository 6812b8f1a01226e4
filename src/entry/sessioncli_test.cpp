/*
 * Checks the query builders and the text makers with fixed words and bodies, so no daemon is
 * needed. The printed forms are compared whole, which pins spacing, order and line ends as well as
 * the values. A change to the layout in the code therefore has to be made here too.
 */
#include "entry/sessioncli.h"

#include <gtest/gtest.h>

namespace zv::entry {
namespace {

TEST(SessionTreeWords, DayLimitSessionAndFormat) {
  struct Case {
    CommandArgs words;
    QueryValues want;
  };
  // Covers an unknown option being dropped, the project alone, the last of two days or limits
  // winning, and --format=json removing the format key while --format=xml keeps it as text.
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
  // The total matches the buckets, 2 + 14 + 1 = 17. Only those three have rows, so the zero
  // buckets must leave no line.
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
  // Buckets missing from "removed" count as 0, and without "skipped" the line about the team
  // project is left out.
  const std::string real =
      R"({"ok":true,"dry_run":false,"session":"cc-0123abcd","sessions":["cc-0123abcd"],)"
      R"("removed":{"agent_sessions":1},"total":1})";
  EXPECT_EQ(sessionDeleteText(real),
            "session cc-0123abcd deleted — 1 rows (cc-0123abcd)\n  agent_sessions       1\n");
  EXPECT_EQ(sessionDeleteText("not json"), "");
}

TEST(OverviewWords, QueryAndText) {
  // Neither --format=json nor the unknown --other may reach the query.
  EXPECT_EQ(overviewQuery({"P1", "2026-03-05", "--to=2026-03-07", "--node=s:cc-1", "--view=team",
                           "--res=hour", "--format=json", "--other"}),
            (QueryValues{{"day", {"2026-03-05"}},
                         {"node", {"s:cc-1"}},
                         {"res", {"hour"}},
                         {"to", {"2026-03-07"}},
                         {"view", {"team"}}}));
  // The day is not filled in when absent, and no format is set, unlike in sessionTreeQuery.
  EXPECT_EQ(overviewQuery({"P1"}), QueryValues{});
  // The session has no key, done or expected, so those parts drop out of its line. The task starts
  // the day before the shown one, so its start carries the date, 03-04 08:00, while its end is a
  // clock alone. The single crumb prints no path line.
  const std::string body =
      R"({"project":"Shop","day":"2026-03-05","view":"member","res":"min",)"
      R"("node":{"id":"day:2026-03-05","kind":"day","title":"2026-03-05"},)"
      R"("path":[{"id":"day:2026-03-05","title":"2026-03-05"}],)"
      R"("now":{"working":1,"waiting":0,"idle":2,"errors":0,"off_plan":1,"late":["T-3"]},)"
      R"("children":[{"id":"s:cc-1","kind":"session","title":"claude-code","state":"work",)"
      R"("from":"2026-03-05T09:00:00+01:00","to":"2026-03-05T10:30:00+01:00"},)"
      R"({"id":"t:a","kind":"task","key":"T-3","title":"Invoices","state":"late",)"
      R"("from":"2026-03-04T08:00:00+01:00","to":"2026-03-05T20:00:00+01:00","done":40,"expected":60}]})";
  EXPECT_EQ(overviewText(body),
            "Shop · 2026-03-05 (member, min)\n"
            "now: 1 working, 0 waiting, 2 idle, 0 with errors, 1 off plan; late: T-3\n"
            "  session  claude-code  [work]  09:00–10:30  s:cc-1\n"
            "  task  T-3 Invoices  [late]  03-04 08:00–20:00  40% of 60% expected  t:a\n");
  EXPECT_EQ(overviewText("not json"), "");
  // Only the node is required: a missing view and res leave "(, )", and a missing "now" leaves out
  // its line.
  EXPECT_EQ(overviewText(R"({"project":"Shop","node":{"title":"x"},"children":[]})"),
            "Shop · x (, )\n(nothing in this window)\n");
}

}  // namespace
}  // namespace zv::entry
