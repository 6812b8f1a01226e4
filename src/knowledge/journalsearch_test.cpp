/*
 * Runs the journal search over five stored events and checks which rows come back, in what order,
 * and how they look as JSON and as text. The fixture opens the project's sessions database and
 * writes the events raw, so each test starts from the same topics, types and times. One table test
 * covers matching and cutting by passing text types through journalSearchTypes into journalSearch,
 * and compares the rows as a joined id string. The other two cover row output and the parsing of
 * type lists.
 */
#include "knowledge/journalsearch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "index/testing/env.h"
#include "memory/journal.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

class JournalSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    // The times are deliberately not in id order: by seconds the sequence is ev_1, ev_3, ev_2,
    // ev_4, ev_5. A search that returned rows in id or insertion order would therefore fail the
    // newest-first checks.
    add("ev_1", 100, "Editor.Move", "decision", R"({"summary":"Undo stays local","why":"Speed"})",
        "ann");
    add("ev_2", 300, "Editor.Move.Undo", "fact", R"({"title":"ring buffer"})", "");
    add("ev_3", 200, "editor.move", "Checkpoint", R"({"status":"half done"})", "bob");
    // Shares the letters "Editor.Move" without being a sub-topic of it, so it must stay out of the
    // "Editor.Move*" result: the star does not turn the topic into a plain text prefix.
    add("ev_4", 400, "Editor.Movement", "decision", R"({"summary":"other"})", "ann");
    add("ev_5", 500, "Net", "decision", R"({"summary":"speed of the editor"})", "ann");
  }
  void add(const std::string& id, int64_t sec, const std::string& topic, const std::string& type,
           const std::string& payload, const std::string& actor) {
    memory::JournalEvent e;
    e.ID = id;
    e.TS = OffsetTime{fromUnixSeconds(1'700'000'000 + sec), 0};
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    e.Actor = actor;
    ASSERT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
  }
  std::string ids(const std::vector<JournalSearchRow>& rows) {
    std::string out;
    for (const auto& r : rows)
      out += (out.empty() ? "" : ",") + r.ID;
    return out;
  }
  SysTime at(int64_t sec) { return fromUnixSeconds(1'700'000'000 + sec); }

  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(JournalSearchTest, TopicQueryTypesBoundsAndLimit) {
  struct Case {
    const char* name;
    const char* topic;
    const char* query;
    const char* types;
    SysTime since, until;
    int limit;
    const char* want;
  };
  // Both time bounds are inclusive: at(200) to at(300) keeps ev_3 at 200 and ev_2 at 300. In the
  // word case, ev_5 has both words in its payload, while ev_1 has "editor" in its topic and
  // "speed" in its payload.
  const Case cases[] = {
      {"topic and sub-topics, newest first", "editor.move", "", "", {}, {}, 0, "ev_2,ev_3,ev_1"},
      {"a trailing mark is dropped", " Editor.Move.* ", "", "", {}, {}, 0, "ev_2,ev_3,ev_1"},
      {"star", "Editor.Move*", "", "", {}, {}, 0, "ev_2,ev_3,ev_1"},
      {"every word, any case, over topic type payload",
       "",
       "SPEED editor",
       "",
       {},
       {},
       0,
       "ev_5,ev_1"},
      {"type set lower-cases the event's type",
       "editor",
       "",
       "checkpoint|fact",
       {},
       {},
       0,
       "ev_2,ev_3"},
      {"since and until", "editor", "", "", at(200), at(300), 0, "ev_2,ev_3"},
      {"limit", "editor", "", "", {}, {}, 2, "ev_4,ev_2"},
      {"nothing to search for", "  ", " ", "", {}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    auto rows = journalSearch(sdb_, c.topic, c.query, c.since, journalSearchTypes(c.types), c.until,
                              c.limit);
    EXPECT_EQ(ids(rows), c.want) << c.name;
  }
  EXPECT_TRUE(journalSearch(nullptr, "editor", "", {}, std::nullopt, {}, 0).empty());
}

TEST_F(JournalSearchTest, RowsAndTheirText) {
  auto rows = journalSearch(sdb_, "Editor.Move", "undo", {}, std::nullopt, {}, 0);
  ASSERT_EQ(ids(rows), "ev_2,ev_1");
  // The event has no actor, and the JSON then has no such key. Its time is 1,700,000,000 + 300
  // seconds, which is 22:18:20 UTC.
  EXPECT_EQ(encodeJSON(journalSearchRowToJson(rows[0])),
            "{\"id\":\"ev_2\",\"ts\":\"2023-11-14T22:18:20Z\",\"topic\":\"Editor.Move.Undo\","
            "\"type\":\"fact\",\"title\":\"ring buffer\"}");
  EXPECT_EQ(rows[1].Actor, "ann");
  // The rendered text uses local time, so the expected strings are built with the same formatter
  // and hold in any time zone.
  const std::string t1 = formatLocal(at(300), "%Y-%m-%d %H:%M");
  const std::string t2 = formatLocal(at(100), "%Y-%m-%d %H:%M");
  EXPECT_EQ(renderJournalSearch(rows),
            "2 journal record(s) (POST /set events: decision, doc, fact, checkpoint…), newest "
            "first — memory_get{id} opens one:\n  " +
                t1 + " [fact] Editor.Move.Undo — ring buffer (ev_2)\n  " + t2 +
                " [decision] Editor.Move — Undo stays local (ev_1)");
  EXPECT_EQ(renderJournalSearch({}), "");
}

TEST(JournalSearchTypes, Pieces) {
  // Separators alone give no set at all, not an empty set.
  EXPECT_FALSE(journalSearchTypes(" , | "));
  EXPECT_EQ(*journalSearchTypes("Decision, fact|doc checkpoint"),
            (JournalTypeSet{"checkpoint", "decision", "doc", "fact"}));
}

}  // namespace
}  // namespace zv::knowledge
