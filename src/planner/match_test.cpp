// The task match: qualification, ambiguity between close scores, the order of
// equal scores, word and prefix hits, and the file hits.
#include "planner/match.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::planner {
namespace {

using tasks::Task;

Task cand(std::string id, std::string title, std::string status = "open") {
  Task t;
  t.ID = std::move(id);
  t.Key = t.ID;
  t.Title = std::move(title);
  t.Status = std::move(status);
  return t;
}

std::string answer(const PlMatch& m) {
  return m.task ? m.task->ID : "none";
}

TEST(PlannerMatch, QualificationAndWholeTitles) {
  struct Case {
    const char* name;
    std::vector<Task> cands;
    const char* prompt;
    std::vector<std::string> files;
    const char* want;
  };
  Task withFile = cand("f", "Rework the storage engine");
  withFile.ProgressFiles = {"./src/app.go", "src/db.go"};
  Task deploy = cand("d", "Release pipeline work");
  deploy.Checklist = {{"deployment scripts", false}};
  const Case cases[] = {
      {"no candidates", {}, "fix the parser", {}, "none"},
      {"no tokens, no files", {cand("a", "Parser")}, "a b", {}, "none"},
      {"one-word title", {cand("a", "Parser")}, "please fix the parser now", {}, "a"},
      {"one title hit of three", {cand("a", "Parser error messages")}, "the parser", {}, "none"},
      {"two title hits", {cand("a", "Parser error messages")}, "parser messages", {}, "a"},
      {"title and file", {withFile}, "the storage", {"SRC/../x", "src/app.go"}, "f"},
      {"two files", {withFile}, "nothing here", {"app.go", "src/db.go"}, "f"},
      {"a body word alone", {deploy}, "deploy it", {}, "none"},
      {"four letters only equal", {cand("a", "Apis")}, "apig", {}, "none"},
      {"prefix from five bytes", {cand("a", "Configuration")}, "config", {}, "a"},
      {"prefix the other way", {cand("a", "Config")}, "configuration", {}, "a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(plannerLiveMatch(c.cands, c.prompt, c.files)), c.want) << c.name;
}

TEST(PlannerMatch, WeightsFollowHowManyCandidatesHoldAWord) {
  // One word of three candidates: ln 3 per weight, three times for a title.
  std::vector<Task> cands = {cand("a", "Parser"), cand("b", "Lexer"), cand("c", "Printer")};
  PlMatch m = plannerLiveMatch(cands, "parser", {});
  ASSERT_EQ(answer(m), "a");
  EXPECT_NEAR(m.score, 3 * std::log(3.0), 1e-9);
  // A body hit adds its single weight (one candidate: ln 2).
  Task deploy = cand("d", "Release pipeline");
  deploy.Checklist = {{"deployment scripts", false}};
  m = plannerLiveMatch({deploy}, "release pipeline deploy", {});
  EXPECT_NEAR(m.score, 2 * 3 * std::log(2.0) + std::log(2.0), 1e-9);
}

TEST(PlannerMatch, CloseScoresOfOneStatusAreAmbiguous) {
  // Two-title-hit candidates whose scores differ by the extra body and file
  // weight; the runner-up within a tenth of the best makes no answer unless
  // their statuses differ.
  auto pair = [](double second, std::string s1, std::string s2) {
    Task a = cand("a", "alpha beta", s1);
    Task b = cand("b", "alpha beta gamma", s2);
    // Scores are shaped by file hits: every hit file adds 2.5.
    a.ProgressFiles = {"f1", "f2"};
    b.ProgressFiles.clear();
    for (int i = 0; i < static_cast<int>(second); ++i)
      b.ProgressFiles.push_back("f" + std::to_string(i + 1));
    return std::vector<Task>{a, b};
  };
  // With equal files both score alike: ambiguous for one status...
  EXPECT_EQ(
      answer(plannerLiveMatch(pair(2, "in_progress", "in_progress"), "alpha beta", {"f1", "f2"})),
      "none");
  // ...and the in-progress one wins when the statuses differ.
  EXPECT_EQ(answer(plannerLiveMatch(pair(2, "open", "in_progress"), "alpha beta", {"f1", "f2"})),
            "b");
  // A clear lead (second below 0.9 of the first) answers the first.
  EXPECT_EQ(
      answer(plannerLiveMatch(pair(0, "in_progress", "in_progress"), "alpha beta", {"f1", "f2"})),
      "a");
}

TEST(PlannerMatch, EqualScoresPreferInProgressThenTheNewerUpdate) {
  Task a = cand("a", "Parser", "open"), b = cand("b", "Parser", "open");
  a.UpdatedAt = OffsetTime{fromUnixSeconds(100), 0};
  b.UpdatedAt = OffsetTime{fromUnixSeconds(200), 0};
  b.Status = "in_progress";
  EXPECT_EQ(answer(plannerLiveMatch({a, b}, "parser", {})), "b");
}

TEST(PlannerMatch, FileHitsInTheirPosixForm) {
  const struct {
    const char *f, *g;
    bool want;
  } cases[] = {
      {"SRC\\App.go", "./SRC/App.go", true}, {"src/App.go", "src/app.go", false},
      {"app.go", "src/app.go", true},        {"src/", "src/app.go", true},
      {"rc/app.go", "src/app.go", false},    {"lib/src/app.go", "src/app.go", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plLiveFileHit(plLiveNormFile(c.f), plLiveNormFile(c.g)), c.want) << c.f;
  EXPECT_EQ(plLiveNormFile(" ./a\\b "), "a/b");
}

}  // namespace
}  // namespace zv::planner
