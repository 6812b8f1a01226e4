// Prompt classification and proposal titles (pure), and the retraction of
// proposals made from questions over a real project store.
#include "planner/propose.h"

#include <gtest/gtest.h>

#include "kv/kv.h"
#include "planner/testing/fixture.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::planner {
namespace {

// The sizes are pinned, so adding or dropping a word in one of these sets fails here until its
// count is changed too. Swapping one word for another goes unnoticed.
TEST(PlannerPropose, WordSetsAsListed) {
  EXPECT_EQ(plQuestionWords().size(), 60u);
  EXPECT_EQ(plChatWords().size(), 49u);
  EXPECT_EQ(plFunctionWords().size(), 93u);
  EXPECT_EQ(plLeadWords().size(), 13u);
}

TEST(PlannerPropose, QuestionsAndOrders) {
  // The two results aren't opposites: a row may be neither, as the slash command and the markup
  // are, but no row is both. The first row has no question mark and counts as a question all the
  // same. In the "Fix this?" row the mark closes the first line, not the whole text, and that is
  // enough. The two "dov'è" rows differ by the question mark alone, which turns an order into a
  // question.
  const struct {
    const char* text;
    bool question, order;
  } cases[] = {
      {"Can you fix the login page so it redirects properly", true, false},
      {"Please fix the login redirect in the auth module now", false, true},
      {"ok now continue with the next file of the list", false, false},
      {"/review the diff of the auth module and the tests", false, false},
      {"<system>fix the diff of the auth module and the tests</system>", false, false},
      {"fix the redirect of the auth module", false, false},  // seven words
      {"dov'è il file di configurazione del server principale", false, true},
      {"dov'è il file di configurazione del server principale?", true, false},
      {"Perché il build fallisce sul server di integrazione continua", true, false},
      {"Fix this?\nThen run the tests of the whole auth module again", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plannerPromptIsQuestion(c.text), c.question) << c.text;
    EXPECT_EQ(plannerPromptIsOrder(c.text), c.order) << c.text;
  }
}

TEST(PlannerPropose, FirstWords) {
  // The typographic apostrophe is treated like the plain one and case is folded. An elided word is
  // cut at the apostrophe ("l'errore" gives "l"), while "don't" and "what's" stay whole. The fifth
  // word, "i've", isn't in the result.
  EXPECT_EQ(plFirstWords("Dov’è l'errore, don't WHAT'S i've"),
            (std::vector<std::string>{"dov", "l", "don't", "what's"}));
  // Quotation marks and a bare "--" yield no word, "c'è" isn't cut as "dov'è" is, and "e'" keeps
  // its final apostrophe.
  EXPECT_EQ(plFirstWords("  «c'è» e' -- x"), (std::vector<std::string>{"c'è", "e'", "x"}));
}

TEST(PlannerPropose, Titles) {
  const std::string hundred =
      "Fix the login form so that the redirect after a failed sign in lands on the page the "
      "person came fro";
  // The length matters to the expected title: "page" ends exactly at character 80 and is still
  // dropped, because the cut goes back to the last space, leaving 75 characters and the ellipsis.
  // The 90 x's have no space to go back to, so 80 of them stay.
  ASSERT_EQ(hundred.size(), 100u);
  const struct {
    std::string text, want;
  } cases[] = {
      {"## Fix the login form\nmore", "Fix the login form"},
      {"\n  \n> - `Fix` *it* -\n", "Fix` *it"},
      {hundred, "Fix the login form so that the redirect after a failed sign in lands on the…"},
      {std::string(90, 'x'), std::string(80, 'x') + "…"},
      {"###\n\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plannerLiveTitle(c.text), c.want) << c.text;
  EXPECT_EQ(plNormTitle("Fix: login-page (beta)"), "fix login page beta");
  tasks::Task t;
  t.Title = "Fix login page";
  // Both sides are compared in normalized form, so case and punctuation don't count, but the whole
  // title must agree: one extra "the" is enough to miss.
  ASSERT_TRUE(plannerLiveSameTitle({t}, "fix: login page!"));
  EXPECT_FALSE(plannerLiveSameTitle({t}, "fix the login page"));
}

TEST(PlannerPropose, WhoMayPropose) {
  AgentSession top, explore, sub;
  top.ID = "s1";
  explore.ID = "s2";
  explore.Parent = "s1";
  // The capital letter is deliberate input: the excluded kinds must match without regard to case.
  explore.SubagentType = "Explore";
  sub = explore;
  sub.SubagentType = "general-purpose";
  const std::string order = "Please fix the login redirect in the auth module now";
  EXPECT_TRUE(plannerLiveMayProposeFor("", order, false, top));
  EXPECT_FALSE(plannerLiveMayProposeFor("", order, true, top));  // a brief request
  EXPECT_FALSE(plannerLiveMayProposeFor("", order, false, explore));
  // This text is a question, which a top-level session couldn't propose; a sub-agent's text needs
  // no order.
  EXPECT_TRUE(
      plannerLiveMayProposeFor("", "why does the parser fail on nested generic types", false, sub));
  EXPECT_FALSE(plannerLiveMayCreate("fix parser", sub));  // two prompt tokens
  EXPECT_FALSE(plannerLiveMayCreate("/fix the parser module", top));
}

class PlannerRetract : public testing::PlannerTest {};

TEST_F(PlannerRetract, QuestionProposalsGoOnceWithTheirMarker) {
  // AutoCreated makes each task a candidate, so what keeps P-2 to P-5 is the single trait each one
  // varies: a title that is no question, reported progress, a finished status, or an update.
  auto proposal = [&](const std::string& key, const std::string& title) {
    tasks::Task t = mine(key, title, "in_progress");
    t.AutoCreated = true;
    return t;
  };
  tasks::Task q = proposal("P-1", "Why does the build fail?");
  tasks::Task order = proposal("P-2", "Fix the build");
  tasks::Task reported = proposal("P-3", "How is it going");
  reported.ProgressAgent = 1;
  tasks::Task done = proposal("P-4", "What now?");
  done.Status = "done";
  tasks::Task updated = proposal("P-5", "Is it fine?");
  updated.Updates.push_back({});
  for (const tasks::Task& t : {q, order, reported, done, updated})
    ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, t).isOk());
  plannerLiveLink l;
  l.session = "s1";
  l.taskID = q.ID;
  l.taskKey = q.Key;
  l.how = "create";
  plannerLivePut(sdb_, l);

  const PlannerStore store = tasks::plannerStoreFor(root_, sdb_);
  // The dry run returns P-1 alone; the deletion checked below is expected from the cleanup call
  // after it.
  ASSERT_EQ(plannerRetractQuestionProposals(store, true, now_).size(), 1u);
  plannerQuestionCleanupOnce(store, now_);
  EXPECT_FALSE(tasks::myTaskByKey(sdb_, "P-1"));
  for (const char* kept : {"P-2", "P-3", "P-4", "P-5"})
    EXPECT_TRUE(tasks::myTaskByKey(sdb_, kept)) << kept;
  // The session's link outlives the deleted task: it is unbound and marked as judged, not removed.
  std::optional<plannerLiveLink> after = plannerLiveGet(sdb_, "s1");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->taskID.empty());
  EXPECT_TRUE(after->judged);
  // The history can still be read by the deleted task's ID, which the local copy q keeps.
  std::vector<tasks::TaskHistoryEntry> h = tasks::listTaskHistory(sdb_, q.ID);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Old, "P-1 Why does the build fail?");
  EXPECT_EQ(h[0].New, "auto: proposal from a question");
  std::vector<projects::Event> ev = events("updated");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Summary,
            "auto: proposal from a question: P-1 Why does the build fail? retracted");
  std::string marker;
  (void)sdb_->sessions()->view([&](kv::Tx& tx) {
    // A missing bucket or key leaves the marker empty, and the search below then fails with it
    // printed.
    if (kv::Bucket* b = tx.bucket(kPlannerLiveBucket))
      marker = b->get(kQuestionCleanupMarker).value_or("");
    return Status::ok();
  });
  EXPECT_NE(marker.find("\"done\":\"2024-05-02T"), std::string::npos) << marker;

  // A second call in the same run does nothing, marker or not.
  (void)sdb_->sessions()->update([&](kv::Tx& tx) {
    if (kv::Bucket* b = tx.bucket(kPlannerLiveBucket)) return b->del(kQuestionCleanupMarker);
    return Status::ok();
  });
  // P-6 has the same shape as P-1 and the stored marker is gone, so its survival shows that the
  // record kept in memory for this run is what stops the second call.
  tasks::Task again = proposal("P-6", "Who broke it?");
  ASSERT_TRUE(tasks::putMyTaskRaw(sdb_, again).isOk());
  plannerQuestionCleanupOnce(store, now_);
  EXPECT_TRUE(tasks::myTaskByKey(sdb_, "P-6"));
}

}  // namespace
}  // namespace zv::planner
