/*
 * Checks the short token form, the tool table, the merging of raw rows and their JSON form. The
 * JSON test also hands the encoded row to python3 through the shell, so that interpreter must be
 * on the path, and then reads the row back with the decoder.
 */
#include "usage/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zv::usage {
namespace {

TEST(UsageRecords, HumanTokens) {
  // The values sit at the unit limits, such as 999 and 1000 or 999999 and 1000000, so a shifted
  // comparison shows up here.
  const std::pair<int64_t, const char*> cases[] = {
      {999, "999"},      {1000, "1.0k"},        {999999, "1000.0k"},
      {1000000, "1.0M"}, {1000000000, "1.00B"}, {0, "0"},
  };
  for (auto [n, want] : cases)
    EXPECT_EQ(usageHumanTokens(n), want) << n;
}

TEST(UsageRecords, ToolLabels) {
  EXPECT_EQ(usageToolOrder(), (std::vector<std::string>{"claude_code", "codex", "gemini_cli",
                                                        "cursor", "copilot", "other"}));
  EXPECT_EQ(usageToolLabel("codex"), "Codex CLI");
  EXPECT_EQ(usageToolLabel("copilot"), "GitHub Copilot");
  EXPECT_EQ(usageToolLabel("vim"), "");
}

SysTime at(const char* s) {
  return parseRFC3339(s).value();
}

TEST(UsageRecords, MergeOfRawRows) {
  UsageSessionRow a;
  // Positional in field order, Input to Reasoning, with a different value in each slot, so two
  // counters swapped in the sum would fail the comparison.
  a.Tokens = {1, 2, 3, 4, 5, 6};
  a.Messages = 1;
  a.LimitHits = 1;
  a.LimitKinds["five_hour"] = 1;
  a.First = at("2026-12-01T10:00:00Z");
  a.Last = at("2026-12-01T10:30:00Z");
  UsageSessionRow b;
  b.Tokens = {10, 20, 30, 40, 50, 60};
  b.Messages = 2;
  b.LimitHits = 2;
  // One kind is shared with the first row and one is new, which covers both adding to an entry and
  // creating one.
  b.LimitKinds = {{"five_hour", 1}, {"rate_limit", 1}};
  b.First = at("2026-12-01T09:00:00Z");
  b.Last = at("2026-12-01T11:00:00Z");
  // The first row has no member, so the merge takes this one; bob below shows that a set member
  // stays.
  b.Member = "ann";
  a.merge(b);
  EXPECT_EQ(a.Tokens, (UsageTokens{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(a.Messages, 3);
  EXPECT_EQ(a.LimitHits, 3);
  EXPECT_EQ(a.LimitKinds, (std::map<std::string, int64_t>{{"five_hour", 2}, {"rate_limit", 1}}));
  EXPECT_EQ(a.First, at("2026-12-01T09:00:00Z"));
  EXPECT_EQ(a.Last, at("2026-12-01T11:00:00Z"));
  EXPECT_EQ(a.Member, "ann");

  // An unset First never wins over a set one; into an unset First the
  // other's is taken, even when unset too.
  UsageSessionRow unset;
  UsageSessionRow c = a;
  c.Member = "bob";
  c.merge(unset);
  EXPECT_EQ(c.First, at("2026-12-01T09:00:00Z"));
  EXPECT_EQ(c.Member, "bob");
  UsageSessionRow d;
  d.merge(a);
  EXPECT_EQ(d.First, a.First);
  UsageSessionRow e;
  e.merge(unset);
  EXPECT_EQ(e.First, SysTime{});
}

TEST(UsageRecords, JsonLeavesEmptyKeysOutAndReadsBack) {
  UsageSessionRow r;
  r.Day = "2026-12-01";
  r.Tool = "codex";
  r.Session = "s";
  r.Model = "gpt-5";
  // The zeros are the one-hour cache and reasoning counters, whose keys must then be missing.
  r.Tokens = {1, 2, 3, 0, 5, 0};
  r.Messages = 1;
  // Half a second and an offset: equality after reading back needs both the fraction and the
  // instant, 09:00:00.5 UTC, to survive.
  r.First = at("2026-12-01T10:00:00.5+01:00");
  const std::string text = usageSessionRowToJson(r).dump();
  // python3's json reads the encoded row; the keys left out when empty are absent.
  const std::string cmd =
      "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); "
      "assert \"cache_write_1h\" not in d[\"tokens\"]; "
      "assert \"reasoning\" not in d[\"tokens\"]; "
      "assert \"limit_kinds\" not in d and \"cwd\" not in d and \"member\" not in d; "
      "assert d[\"first\"]!=\"0001-01-01T00:00:00Z\"; "
      "assert d[\"last\"]==\"0001-01-01T00:00:00Z\"' '" +
      text + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  auto back = usageSessionRowFromJson(Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tokens, r.Tokens);
  EXPECT_EQ(back->First, r.First);
  EXPECT_EQ(back->Last, SysTime{});
  EXPECT_FALSE(usageSessionRowFromJson(Json::parse(R"({"messages":"1"})")));
  EXPECT_FALSE(usageTokensFromJson(Json::parse(R"({"input":1.5})")));
}

}  // namespace
}  // namespace zv::usage
