/*
 * Drives the topic rows, the sub-topic list, the word search and the rendering of both lists
 * against known records. Two fixture helpers store journal events and memory records, and both
 * take their ID and time from one shared counter, so a later call in a test means a newer record.
 * The tests with a database rely on that: their expected order is the reverse of the order of
 * storing. The rendering and number tests build their input by hand and use no database.
 */
#include "knowledge/topics.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "knowledge/testing/memoryfixture.h"
#include "memory/journal.h"
#include "memory/records.h"

namespace zv::knowledge {
namespace {

class TopicsTest : public testing::MemoryFixture {
 protected:
  // A journal event stored as received, at the fixture clock.
  std::string event(const std::string& topic, const std::string& type, const std::string& payload,
                    const std::string& actor = "ann") {
    memory::JournalEvent e;
    // The increment comes first and the next line reads the same value, so each record gets its
    // own ID and a time later than the one before.
    e.ID = "ev_" + std::to_string(++clock_);
    e.TS = localOffsetTime(fromUnixNano(clock_));
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    e.Actor = actor;
    // EXPECT and not ASSERT, because gtest's fatal assertions compile only in functions returning
    // void. A failed store is reported and the test goes on.
    EXPECT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
    return e.ID;
  }
  // The agent bob differs from the default actor ann of event(), so a row's LastBy shows which
  // kind of record came last.
  std::string mem(const std::string& topic, const std::string& summary) {
    memory::Memory m;
    m.ID = "m_" + std::to_string(++clock_);
    m.TS = localOffsetTime(fromUnixNano(clock_));
    m.Topic = topic;
    m.Summary = summary;
    m.Status = "open";
    m.Agent = "bob";
    EXPECT_TRUE(memory::putMemory(sdb_, m).isOk());
    return m.ID;
  }
};

TEST_F(TopicsTest, RowsCountByTopicIgnoringCase) {
  event("Editor.Move", "checkpoint", R"({"status":"a"})");
  event("editor.move", "decision", R"({"decision":"b"})");
  event("Editor.Undo", "fact", R"({"text":"c"})", "cy");
  event("  ", "todo", "{}");
  mem("", "no topic");
  std::vector<TopicRow> rows = listTopics(sdb_, "");
  // Five records give three rows: the two spellings of editor.move share one, the blank event has
  // none, and the memory gets its own.
  ASSERT_EQ(rows.size(), 3u);
  // Latest first: the memory without topic, then Editor.Undo, then Editor.Move.
  EXPECT_EQ(
      encodeJSON(topicRowToJson(rows[0])).find(R"({"topic":"Memory","events":0,"memories":1,)"),
      0u);
  EXPECT_EQ(rows[0].LastBy, "bob");
  EXPECT_EQ(rows[1].Topic, "Editor.Undo");
  EXPECT_EQ(rows[1].LastBy, "cy");
  EXPECT_EQ(rows[2].Topic, "Editor.Move");
  EXPECT_EQ(rows[2].Events, 2);
  EXPECT_EQ(rows[2].Checkpoints, 1);
  EXPECT_EQ(rows[2].Decisions, 1);
  EXPECT_EQ(listTopics(sdb_, "editor").size(), 2u);
  EXPECT_TRUE(listTopics(nullptr, "").empty());

  // Sub-topics: a prefix naming only its own row gives none unless forced.
  EXPECT_FALSE(journalSubtopics(sdb_, "EDITOR.UNDO", false));
  ASSERT_TRUE(journalSubtopics(sdb_, "EDITOR.UNDO", true));
  EXPECT_EQ(journalSubtopics(sdb_, "EDITOR.UNDO", true)->size(), 1u);
  // No row is named Editor itself, yet two lie under it, so the list comes without force.
  EXPECT_EQ(journalSubtopics(sdb_, "Editor", false)->size(), 2u);
  EXPECT_FALSE(journalSubtopics(sdb_, "", true));
  EXPECT_FALSE(journalSubtopics(sdb_, "Nothing", false));
}

TEST_F(TopicsTest, QueryMatchesKeepTheBestNewestFirst) {
  const std::string a = event("Net", "decision", R"({"decision":"lock before retry"})");
  event("Net", "fact", R"({"text":"lock only"})");
  const std::string b = mem("Net.Client", "retry then lock again");
  event("Net", "todo", R"({"text":"retry only"})");
  event("Other", "decision", R"({"decision":"lock retry elsewhere"})");
  // With the words lock and retry, the first decision and the memory score 2, the records holding
  // one word score 1 and drop out, and Other lies outside the prefix.
  std::vector<JournalMatch> m = journalQueryMatches(sdb_, "net", "LOCK retry", 0);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].ID, b);
  EXPECT_EQ(m[0].Kind, "memory");
  EXPECT_EQ(m[0].Hits, 2);
  EXPECT_EQ(m[1].ID, a);
  EXPECT_EQ(m[1].Type, "decision");
  EXPECT_EQ(m[1].By, "ann");
  EXPECT_EQ(journalQueryMatches(sdb_, "net", "lock retry", 1).size(), 1u);
  EXPECT_TRUE(journalQueryMatches(sdb_, "net", "  ", 0).empty());
  // A word given twice counts twice.
  EXPECT_EQ(journalQueryMatches(sdb_, "net", "lock lock", 0)[0].Hits, 2);

  std::vector<JournalMatch> s = {{"1", localOffsetTime(fromUnixSeconds(1))},
                                 {"2", localOffsetTime(fromUnixSeconds(3))},
                                 {"3", localOffsetTime(fromUnixSeconds(1))},
                                 {"4", localOffsetTime(fromUnixSeconds(2))}};
  sortMatchesNewest(s);
  // The times are 3, 2, 1 and 1 seconds; records 1 and 3 tie, so an unstable sort could also give
  // 2431.
  EXPECT_EQ(s[0].ID + s[1].ID + s[2].ID + s[3].ID, "2413");
}

TEST(JournalExtras, JsonAndText) {
  Json answer = Json::object();
  answer["status"] = "s";
  answer["checkpoint"] = nullptr;
  // The keys are out of order at both levels, so the expected text below proves that nested
  // objects are sorted too.
  answer["delta"] = Json::array({Json{{"path", "a"}, {"changed_since_checkpoint", false}}});
  JournalExtras none;
  EXPECT_EQ(encodeJSON(journalGetExtras(answer, none)), encodeJSON(answer));
  EXPECT_EQ(journalGetExtrasText(none), "");

  const OffsetTime t = localOffsetTime(fromUnixSeconds(1'741'183'620));
  // Formatted from the same local time, so the expected text holds in whatever time zone the test
  // runs.
  const std::string shown = formatLocal(t.time, "%Y-%m-%d %H:%M");
  JournalExtras ex;
  ex.topics = std::vector<TopicRow>{{"A.B", 3, 1, 0, 0, 0, 2, t, "ann"}};
  // Present but empty, which is not the same as absent: JSON shows an empty array and the text a
  // heading with 0.
  ex.matches = std::vector<JournalMatch>{};
  EXPECT_EQ(encodeJSON(journalGetExtras(answer, ex)),
            R"({"checkpoint":null,"delta":[{"changed_since_checkpoint":false,"path":"a"}],)"
            R"("matches":[],"status":"s","topics":[{"topic":"A.B","events":3,"checkpoints":1,)"
            R"("memories":2,"last":")" +
                formatOffsetTime(t) + R"(","last_by":"ann"}]})");
  // The row ends with a line break and the next block opens with two, hence three in a row.
  EXPECT_EQ(journalGetExtrasText(ex),
            "\n\nTOPICS under this prefix (1):\n- A.B \xE2\x80\x94 3 events, 2 "
            "memories, last " +
                shown + "\n\n\nMATCHES for query (0):\n");
  // An empty topic list prints no heading, unlike an empty match list.
  ex.topics = std::vector<TopicRow>{};
  ex.matches = std::vector<JournalMatch>{{"m_1", t, "memory", "A", "", "title", "", 1},
                                         {"ev_2", t, "journal", "A", "fact", "t2", "bo", 1}};
  EXPECT_EQ(journalGetExtrasText(ex), "\n\nMATCHES for query (2):\n- " + shown +
                                          " m_1 [A ] title\n- " + shown + " ev_2 [A fact] t2\n");
}

TEST(AtoiOr, Table) {
  struct Case {
    const char* text;
    int def, want;
  } cases[] = {{" 7 ", 0, 7}, {"-3", 300, 300}, {"x", 300, 300},      {"", 5, 5},
               {"0", 5, 0},   {"12x", 1, 1},    {"99999999999", 4, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(atoiOr(c.text, c.def), c.want) << c.text;
}

}  // namespace
}  // namespace zv::knowledge
