/*
 * Checks the word rule on plain strings, then the conflict map and its announcement on a store
 * filled by the fixture. In the store tests note() creates a decision and returns its id, and
 * memoryOf() lists ids under a topic; without that second step a decision has no topic and cannot
 * conflict. A later memory can supersede a note through its payload, which takes the note out of
 * the map.
 */
#include "knowledge/conflicts.h"
#include "knowledge/testing/memoryfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/testing/env.h"
#include "knowledge/level1.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

TEST(ConflictWords, TrimsByCodePointAndTellsNegation) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    bool negated;
  };
  const std::vector<Case> cases = {
      {"Use tabs for indentation in source files.",
       {"files", "indentation", "source", "tabs"},
       false},
      {"Don't use TABS for indentation", {"indentation", "tabs"}, true},
      // Three-byte words never count; guillemets, brackets and the em dash go.
      {"\u00abtabs\u00bb (indentation) \u2014cat\u2014 dog", {"indentation", "tabs"}, false},
      // A hyphenated word stays one word and is no negation word.
      {"non-blocking sockets", {"non-blocking", "sockets"}, false},
      {"evitare\u2014 le \u00abglobals\u00bb!", {"globals"}, true},
      {"sempre usare always must --- ... ", {}, false},
  };
  for (const Case& c : cases) {
    ConflictWords w = conflictWords(c.text);
    // The set iterates in sorted order, so the wanted words are written alphabetically and not as
    // they occur in the text.
    EXPECT_EQ(std::vector<std::string>(w.words.begin(), w.words.end()), c.words) << c.text;
    EXPECT_EQ(w.negated, c.negated) << c.text;
  }
  EXPECT_EQ(negationWords().size(), 19u);
  EXPECT_EQ(conflictStopWords().size(), 28u);
}

using ConflictsTest = testing::MemoryFixture;

// The plain text and each of the first two negated ones share "tabs" and "indentation", which is
// just enough. The fourth note shares "indentation" alone. Titles are part of the compared text
// too.
TEST_F(ConflictsTest, PairsOfOneTopicWithOneNegatedSide) {
  const std::string tabs = note("Tabs", "use tabs for indentation in source files");
  const std::string noTabs = note("No tabs", "don't use tabs for indentation");
  const std::string bothNeg = note("Never", "never tabs for indentation");
  const std::string oneWord = note("Spaces", "not indentation of spaces");
  memoryOf("Style", {tabs, noTabs, bothNeg, oneWord});
  ConflictMap got = decisionConflicts(sdb_);
  // tabs conflicts with both negated texts sharing two words; the two
  // negated ones never conflict with each other; one shared word is not enough.
  EXPECT_EQ(got[tabs], (std::vector<std::string>{noTabs, bothNeg}));
  EXPECT_EQ(got[noTabs], std::vector<std::string>{tabs});
  EXPECT_EQ(got[bothNeg], std::vector<std::string>{tabs});
  // Uses count() because operator[] would insert the missing id and hide the difference between no
  // entry and an empty one.
  EXPECT_EQ(got.count(oneWord), 0u);
}

// " style " and "STYLE" both reduce to the key "style", while "style.go" stays a group of its own.
// The third note is negated and shares two words with the first, so the topic alone keeps them
// apart.
TEST_F(ConflictsTest, TopicsGroupIgnoringCaseAndBlanksButNotSubTopics) {
  const std::string a = note("A", "use tabs for indentation");
  const std::string b = note("B", "don't use tabs for indentation");
  const std::string c = note("C", "never tabs for indentation");
  memoryOf(" style ", {a});
  memoryOf("STYLE", {b});
  memoryOf("style.go", {c});
  ConflictMap got = decisionConflicts(sdb_);
  EXPECT_EQ(got[a], std::vector<std::string>{b});
  EXPECT_EQ(got.count(c), 0u);
}

TEST_F(ConflictsTest, UnlistedOldAndSupersededDecisionsNeverConflict) {
  const std::string a = note("A", "use tabs for indentation");
  const std::string unlisted = note("B", "don't use tabs for indentation");
  const std::string old = note("C", "never tabs for indentation");
  const std::string gone = note("D", "avoid tabs for indentation");
  // Worded like a conflicting decision but of another kind, so the kind filter has to drop it.
  const std::string fact = note("E", "not tabs for indentation", "fact");
  memoryOf("style", {old});
  memoryOf("style", {a, fact});
  memoryOf("style", {gone});
  // Hides the note by its id, through a memory of an unrelated topic.
  memoryOf("other", {}, R"({"supersedes":[")" + gone + R"("]})");
  // As many fillers as the topic window holds, so all the memories above fall out of it and their
  // notes lose their topic.
  for (int i = 0; i < kDecisionTopicMemories; ++i)
    memoryOf("filler", {});
  // "old" is listed only by a memory older than the 500 newest.
  const std::map<std::string, std::string> topics = decisionTopics(sdb_);
  EXPECT_EQ(topics.count(old), 0u);
  EXPECT_EQ(topics.count(a), 0u) << "also beyond the newest 500";
  EXPECT_TRUE(decisionConflicts(sdb_).empty());
}

TEST_F(ConflictsTest, SupersededDecisionDropsOut) {
  const std::string a = note("A", "use tabs for indentation");
  const std::string b = note("B", "don't use tabs for indentation");
  // Would oppose the first note if it had a topic; a wrong match would raise the size below to 3.
  const std::string unlisted = note("C", "never tabs for indentation");
  memoryOf("style", {a, b});
  // One pair makes two entries, since each side is a key.
  EXPECT_EQ(decisionConflicts(sdb_).size(), 2u);
  // Once the second decision is superseded, the first has no partner left and its entry disappears
  // as well.
  memoryOf("other", {}, R"({"supersedes":[")" + b + R"("]})");
  EXPECT_TRUE(decisionConflicts(sdb_).empty());
}

// Relies on the earlier note having the smaller id: the event and the remembered pair are expected
// on that one, and nothing on the other.
TEST_F(ConflictsTest, AnnouncesEachPairOnceOnTheSmallerId) {
  const std::string a = note("A", "use tabs for indentation");
  const std::string b = note("B", "don't use tabs for indentation");
  memoryOf("style", {a, b});
  ConflictMap m = decisionConflicts(sdb_);
  EXPECT_EQ(announceConflicts(sdb_, m), 1);
  // The same map is passed again, so the 0 comes from the stored level-1 state and not from a
  // changed map.
  EXPECT_EQ(announceConflicts(sdb_, m), 0);
  EXPECT_EQ(l1Get(sdb_, a).Conflicts, std::vector<std::string>{b});
  EXPECT_TRUE(l1Get(sdb_, b).Conflicts.empty());
  projects::EventFilter f;
  f.Kind = "decision";
  auto evs = projects::listEvents(sdb_, f);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "conflict");
  EXPECT_EQ(evs[0].Agent, "zorvane");
  EXPECT_EQ(evs[0].ObjectID, a);
  EXPECT_EQ(evs[0].Summary, "decisioni in contrasto: " + a + " e " + b +
                                " (stesso argomento) \u2014 decide una persona");
}

}  // namespace
}  // namespace zv::knowledge
