/*
 * Checks the grouping of steps by code and day, the split between direct and Zorvane steps, and
 * the cap on re-read files. Each test sends its rows through buildProcedure first, as
 * buildActivity needs both the rows and the view made from them.
 */
#include <gtest/gtest.h>

#include "reports/reports.h"
#include "reports/testing/rows.h"

namespace zv::reports {
namespace {

using testing::at;
using testing::row;
using testing::saving;

TEST(Activity, GroupsPerSessionAndDay) {
  const std::string a = "cc-0000000a", b = "cc-0000000b";
  TraceRec zsh = row(at(100), a, "Bash", "shell");
  // The command makes this shell row a Zorvane one, so it raises Commands but not Direct.
  zsh.Cmd = "zorvane query x";
  std::vector<TraceRec> rows = {
      row(at(-3600), a, "Read", "read", "/p/x.go", 1, 10),  // yesterday
      zsh,
      row(at(200), a, "Edit", "edit", "/p/x.go"),
      row(at(300), b, "Grep", "search"),
  };
  std::vector<SavedRecord> saved = {saving(at(400), "alice", "code_search")};
  ProcView v = buildProcedure(rows, saved, "", 0, nullptr);
  std::vector<ActivityGroup> g = buildActivity(rows, "/p", v);
  ASSERT_EQ(g.size(), 4u);
  // Latest last step first: alice's savings group, then b, then a today, a yesterday.
  EXPECT_EQ(g[0].Code, "alice");
  EXPECT_EQ(g[0].Zorvane, 1);
  EXPECT_EQ(g[0].Reads, 0);
  EXPECT_EQ(g[0].Provider, "zorvane");
  EXPECT_EQ(g[1].Code, b);
  EXPECT_EQ(g[1].Searches, 1);
  EXPECT_EQ(g[2].Code, a);
  EXPECT_EQ(g[2].Day, formatLocal(at(100), "%Y-%m-%d"));
  EXPECT_EQ(g[2].Commands, 1);
  EXPECT_EQ(g[2].Direct, 1);  // the edit; the daemon's shell is no direct step
  EXPECT_EQ(g[2].Steps, 1);
  EXPECT_EQ(g[3].Day, formatLocal(at(-3600), "%Y-%m-%d"));
  EXPECT_EQ(g[3].Reads, 1);

  // Limiting the view to b leaves one group even though buildActivity still gets every row,
  // because groups come from steps alone. HookRows still counts all four rows.
  ProcView only = buildProcedure(rows, saved, b, 0, nullptr);
  std::vector<ActivityGroup> gb = buildActivity(rows, "/p", only);
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_EQ(only.Summary.HookRows, 4);
  Json j = activityGroupToJson(gb[0]);
  EXPECT_EQ(j["code"], b);
  EXPECT_FALSE(j.contains("reread_files"));
}

TEST(Activity, AtMostFiveRereadFiles) {
  std::vector<TraceRec> rows;
  // Seven files read twice over the same lines give one re-read each, 7 in total, while the name
  // list stops at five.
  for (int f = 0; f < 7; ++f)
    for (int k = 0; k < 2; ++k)
      rows.push_back(row(at(f * 10 + k), "cc-0000000a", "Read", "read",
                         "/p/f" + std::to_string(f) + ".go", 1, 5));
  ProcView v = buildProcedure(rows, {}, "", 0, nullptr);
  std::vector<ActivityGroup> g = buildActivity(rows, "/p", v);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Rereads, 7);
  EXPECT_EQ(g[0].RereadFiles,
            (std::vector<std::string>{"f0.go", "f1.go", "f2.go", "f3.go", "f4.go"}));
}

}  // namespace
}  // namespace zv::reports
