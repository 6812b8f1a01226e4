/*
 * Pins the results and message texts of the link functions by calling them with literal input.
 * Times are passed in as at(n), so which entry is newer is fixed by the test and not by a clock.
 * In the set-and-remove test one task goes through a chain of calls, so an expectation there rests
 * on the state left by the calls before it.
 */
#include "tasks/links.h"

#include <gtest/gtest.h>

#include "tasks/testing/fixtures.h"

namespace zv::tasks {
namespace {

using testing::at;
using testing::task;

TEST(TaskLinks, Normalisation) {
  // The value is checked before the kind: "v\t1" under the unknown kind "tag" is refused for its
  // inner tab, while "\tv1\n" loses its outer whitespace, passes, and is then refused for the
  // kind. The long hash has 41 digits, one over the limit.
  struct Case {
    const char *kind, *value, *want;  // want: the value, or the error
  } cases[] = {
      {"Commit", "3F2A9C1", "3f2a9c1"},
      {"commit", "abc", "commit \"abc\": a hash, 4-40 hex characters"},
      {"commit", "0123456789abcdef0123456789abcdef012345678",
       "commit \"0123456789abcdef0123456789abcdef012345678\": a hash, 4-40 hex characters"},
      {"pr", "#42", "#42"},
      {"pr", "42", "42"},
      {"pr", "https://git.example/p/1", "https://git.example/p/1"},
      {"pr", "1234567890", "pr \"1234567890\": a link (https://\xE2\x80\xA6) or a number"},
      {"pr", "https://a b", "pr \"https://a b\": a link (https://\xE2\x80\xA6) or a number"},
      {"pr", "ftp://x/1", "pr \"ftp://x/1\": a link (https://\xE2\x80\xA6) or a number"},
      {"branch", "feature/T-12", "feature/T-12"},
      {"branch", "feature/a b", "branch \"feature/a b\": not a git branch name"},
      {"branch", "a~1", "branch \"a~1\": not a git branch name"},
      // ";" is allowed in git branch names.
      {"branch", "a;b", "a;b"},
      {"branch", "",
       "value: a branch name, a commit hash or a PR link (one line, up to 300 "
       "characters)"},
      {"tag", "\tv1\n", "kind \"tag\": branch, commit or pr"},
      {"tag", "v\t1",
       "value: a branch name, a commit hash or a PR link (one line, up to 300 "
       "characters)"},
  };
  for (const Case& c : cases) {
    Result<NormLink> r = normTaskLink(c.kind, c.value);
    // One column serves both outcomes, so a refused input is compared by its whole message. The
    // streamed kind and value name the failing row.
    EXPECT_EQ(r.isOk() ? r->value : r.message(), c.want) << c.kind << " " << c.value;
  }
  // The limit of 300 characters is for values; a kind of 301 is still quoted whole in its message.
  EXPECT_EQ(normTaskLink(std::string(301, 'b'), "x").message(),
            "kind \"" + std::string(301, 'b') + "\": branch, commit or pr");
}

TEST(TaskLinks, Notation) {
  // The value holds a colon itself, so this fails if the split is made anywhere but at the first
  // one.
  Result<NormLink> pr = parseLinkSpec("pr:https://git.example/p/1");
  ASSERT_TRUE(pr.isOk());
  EXPECT_EQ(pr->kind, "pr");
  EXPECT_EQ(pr->value, "https://git.example/p/1");
  const std::string hint =
      ": write kind:value, e.g. branch:feature/T-12, commit:3f2a9c1, pr:https://\xE2\x80\xA6";
  EXPECT_EQ(parseLinkSpec(":x").message(), "link \":x\"" + hint);
  EXPECT_EQ(parseLinkSpec("x").message(), "link \"x\"" + hint);
}

TEST(TaskLinks, SetRemoveAndMerge) {
  Task t = task("T-1");
  EXPECT_TRUE(taskSetLink(t, false, "branch", "feature/T-1", "", at(1), "ann", ""));
  EXPECT_FALSE(taskSetLink(t, false, "branch", "feature/T-1", "", at(2), "ann", ""));
  // Removing an unknown link reports no change and must add no removed entry either; the size
  // check further down would count it.
  EXPECT_FALSE(taskSetLink(t, true, "branch", "other", "", at(2), "ann", ""));
  EXPECT_TRUE(taskSetLink(t, true, "branch", "feature/T-1", "", at(3), "ann", ""));
  EXPECT_EQ(linksLine(t.Links), "");
  // The new entry at 4 is later than the removal at 3, so it wins the merge and the link is back
  // in the same single entry.
  EXPECT_TRUE(taskSetLink(t, false, "branch", "feature/T-1", "", at(4), "ann", ""));
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_FALSE(t.Links[0].Removed);
  EXPECT_EQ(t.Links[0].At, at(4));
  // Short then full hash: one key, the short entry stays.
  EXPECT_TRUE(taskSetLink(t, false, "commit", "abc1234", "", at(5), "ann", ""));
  EXPECT_FALSE(taskSetLink(t, false, "commit", "abc1234deadbeef", "", at(6), "ann", ""));
  EXPECT_EQ(linksLine(t.Links), "branch:feature/T-1, commit:abc1234");
  // Equal times merge into the full hash.
  TaskLink shortL{"commit", "abc1234", "", at(7), "", "", false};
  // The copy keeps time 7, so the time cannot decide between the two entries.
  TaskLink fullL = shortL;
  fullL.Value = "abc1234deadbeef";
  std::vector<TaskLink> m = mergeTaskLinks({shortL}, {fullL});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Value, "abc1234deadbeef");
  // 201 links: the oldest goes.
  std::vector<TaskLink> many;
  // The index doubles as the time, which makes b0 the oldest of b0 to b200. Dropping it leaves b1
  // in front, so the result runs from oldest to newest.
  for (int i = 0; i < 201; ++i)
    many.push_back({"branch", "b" + std::to_string(i), "", at(i), "", "", false});
  m = mergeTaskLinks({}, many);
  ASSERT_EQ(m.size(), 200u);
  EXPECT_EQ(m.front().Value, "b1");
}

TEST(TaskLinks, ApplyAndEvent) {
  Task t = task("T-3");
  t.Title = "Fix login";
  Result<LinkApplied> r =
      plannerLinkApply("COMMIT", " ABCDEF1 ", "  fix   the\nlogin ", "ann", false, t, at(9));
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->task.UpdatedAt, at(9));
  EXPECT_EQ(r->task.Links[0].Title, "fix the login");
  Result<LinkApplied> again =
      plannerLinkApply("commit", "abcdef1", "", "ann", false, r->task, at(10));
  // A repeat is a success with changed false, and the task keeps its update time of 9 although the
  // call came at 10.
  ASSERT_TRUE(again.isOk());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->task.UpdatedAt, at(9));
  EXPECT_EQ(plannerLinkApply("commit", "xyz", "", "ann", false, t, at(9)).message(),
            "commit \"xyz\": a hash, 4-40 hex characters");
  // The task passed in still has this link: the event is worded from the arguments, not from the
  // list. The action stays "linked" for a removal; the summary and the reason tell the difference.
  projects::Event ev = linkEvent("Claude", "ann", "commit", "abcdef1", true, r->task);
  EXPECT_EQ(ev.Kind, "task");
  EXPECT_EQ(ev.Action, "linked");
  EXPECT_EQ(ev.ObjectID, "tk_T-3");
  EXPECT_EQ(ev.Agent, "Claude");
  EXPECT_EQ(ev.Summary, "ann unlinked commit abcdef1 to T-3 Fix login");
  EXPECT_EQ(
      ev.DiffJSON,
      R"({"task":"T-3","title":"Fix login","reason":"removed","note":"abcdef1","kind":"commit"})");
}

}  // namespace
}  // namespace zv::tasks
