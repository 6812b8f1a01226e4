/*
 * Checks the text of the project map by comparing whole pages byte for byte, so a changed
 * separator, blank or heading fails a test just as a wrong item does. Two table tests cover the
 * text helpers on their own. The others write journal events, code maps and notes into a fixture
 * project's sessions database, build the page and compare it with one put together from the shared
 * head and tail. Times count back from one fixed moment, which keeps dates and the recent-notes
 * window independent of the clock.
 */
#include "knowledge/projectmap.h"

#include <gtest/gtest.h>

#include "knowledge/codemap.h"
#include "knowledge/testing/codefixture.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

using std::chrono::hours;

// A fixed moment and zone: 2026-03-10 12:00 at UTC+01:00.
const SysTime kNow = fromUnixNano(int64_t(1'773'140'400) * 1'000'000'000);
// The offset is in seconds, so stored times print one hour ahead of UTC: kNow, 11:00 UTC, would
// show as 12:00 on 10/03.
OffsetTime at(SysTime t) {
  return OffsetTime{t, 3600};
}

// Non-ASCII characters are spelled as UTF-8 bytes. A hex escape takes in every hex digit that
// follows it, so the character after an escape must not be one; here a blank always follows.
const std::string kTail =
    "\n\xE2\x86\x92 deep dive: memory_get (resume, topic dossier, delta) \xC2\xB7 memory_get "
    "events:true (timeline) \xC2\xB7 notes_get op=get (one note)\n";
const std::string kNothing =
    "\nNothing persisted yet \xE2\x80\x94 no journal topics, codemaps or notes. Find code with "
    "code_query (symbols) or your own grep, and leave a memory (memory_set) when you learn the "
    "area.\n";

// The nouns stay plural for a count of one, as in "1 codemaps". The index part brings its own
// leading separator and is left out when no symbol store is given.
std::string head(int topics, int maps, int todos, int facts, const std::string& index = "") {
  return "ZORVANE MAP \xE2\x80\x94 " + std::to_string(topics) + " journal topics \xC2\xB7 " +
         std::to_string(maps) + " codemaps \xC2\xB7 " + std::to_string(todos) +
         " open todos \xC2\xB7 " + std::to_string(facts) + " facts" + index + "\n";
}

TEST(Clip, BlanksFoldAndLongTextsEndInAnEllipsis) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // The limit counts the ellipsis: seven letters at limit 6 keep five and add it, while exactly
  // six pass unchanged. At limit 1 only the ellipsis is left.
  const Case cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\xE2\x80\xA6"},
      {"\xC3\xA8\xC3\xA8\xC3\xA8", 2, "\xC3\xA8\xE2\x80\xA6"},  // code points, not bytes
      {"abc", 1, "\xE2\x80\xA6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clip(c.in, c.n), c.want) << c.in;
  EXPECT_EQ(clip(std::string(200, 's'), 90), std::string(89, 's') + "\xE2\x80\xA6");
}

TEST(CheckpointGist, ItalianKeysFillAndOtherTypesClear) {
  struct Case {
    std::string payload, status, agent, next;
  };
  // The Italian keys count only while the English one is empty, so "s" beats "v" in the third
  // case. A number as status, broken JSON and an empty payload give empty fields instead of an
  // error.
  const Case cases[] = {
      {R"({"status":"s","agent_type":"coder","next":"n"})", "s", "coder", "n"},
      {R"({"stato":"vecchio","prossimo":"poi"})", "vecchio", "", "poi"},
      {R"({"status":"s","stato":"v"})", "s", "", ""},
      {R"({"status":3})", "", "", ""},
      {"not json", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    CheckpointGist g = checkpointGist(c.payload);
    EXPECT_EQ(g.status, c.status) << c.payload;
    EXPECT_EQ(g.agentType, c.agent) << c.payload;
    EXPECT_EQ(g.next, c.next) << c.payload;
  }
}

class ProjectMapTest : public ::testing::Test {
 protected:
  void SetUp() override { sdb_ = projects::sdbRegistryGet(fx_.root()).value(); }

  // Ids come from a counter (ev_1, ev_2 and so on), so events of one test never overwrite each
  // other even with equal topics and times.
  void event(const std::string& type, const std::string& topic, SysTime t,
             const std::string& payload) {
    memory::JournalEvent e;
    e.ID = "ev_" + std::to_string(++seq_);
    e.TS = at(t);
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    ASSERT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
  }
  memory::Note note(const std::string& id, const std::string& kind, const std::string& title,
                    SysTime created) {
    memory::Note n;
    n.ID = id;
    n.Kind = kind;
    n.Title = title;
    n.Format = "md";
    n.CreatedAt = at(created);
    n.UpdatedAt = n.CreatedAt;
    return n;
  }
  void put(const memory::Note& n) { ASSERT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk()); }
  std::string map(bool withStore = false) {
    return buildOverview(withStore ? fx_.store() : nullptr, sdb_, fx_.root(), kNow);
  }

  // Declared before the database handle on purpose: members are destroyed in reverse order, so the
  // handle is released before the fixture that provides its project root.
  testing::CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
  int seq_ = 0;
};

TEST_F(ProjectMapTest, AnEmptyMemoryNamesTheIndexSizeAndSaysNothingIsPersisted) {
  index::Stats s = fx_.store()->getStats().value();
  ASSERT_GT(s.FileCount, 0);
  const std::string index = " \xC2\xB7 index " + std::to_string(s.FileCount) + " files / " +
                            std::to_string(s.SymbolCount) + " symbols";
  EXPECT_EQ(map(true), head(0, 0, 0, 0, index) + kNothing + kTail);
  // With both stores absent the page must still come out, only without the index size.
  EXPECT_EQ(buildOverview(nullptr, nullptr, "", kNow), head(0, 0, 0, 0) + kNothing + kTail);
}

// Topics differing only in case stay apart. "Auth" shows the time of its latest event, the
// decision at 09:00, but the status of its newer checkpoint at 08:00; the older checkpoint's next
// step and agent type must not leak in. The 200-letter status is clipped to 89 letters plus the
// ellipsis.
TEST_F(ProjectMapTest, TopicsShowTheirLastCheckpointNewestFirst) {
  event("checkpoint", "Auth", kNow - hours(5),
        R"({"status":"first","next":"do it","agent_type":"coder"})");
  event("checkpoint", "Auth", kNow - hours(4), R"({"stato":")" + std::string(200, 's') + R"("})");
  event("decision", "Auth", kNow - hours(3), R"({"summary":"x"})");
  event("decision", "auth", kNow - hours(1), R"({"summary":"y"})");
  EXPECT_EQ(map(), head(2, 0, 0, 0) +
                       "\nJOURNAL TOPICS (\xE2\x86\x92 memory_get topic=\xE2\x80\xA6) \xE2\x80\x94 "
                       "last checkpoint each:\n"
                       "  auth  [10/03 11:00, 1 ev]\n"
                       "  Auth  [10/03 09:00, 3 ev]  status: " +
                       std::string(89, 's') + "\xE2\x80\xA6\n" + kTail);
}

TEST_F(ProjectMapTest, CodeMapsSkipDisabledOnesAndNotesSortIntoTheirSections) {
  CodeMapStore cm = *CodeMapStore::of(sdb_);
  for (bool disabled : {false, true}) {
    CodeMapEntry m;
    m.ID = newCodeMapID();
    m.Label = disabled ? "hidden map" : "store helper";
    m.Key = labelToKey(m.Label);
    m.Symbols = {"load_config"};
    m.Summary = "what it is";
    m.Disabled = disabled;
    m.CreatedAt = at(kNow);
    m.UpdatedAt = m.CreatedAt;
    ASSERT_TRUE(cm.PutAs("", m).isOk());
  }
  // Each note aims at one section. An open to-do is listed at any age, here 30 days with one of
  // two items ticked. A finished one shows only within seven days, so n_2 (3 days) appears and n_3
  // (10 days) nowhere. An unsubmitted form waits for a person although its kind is "fact"; once
  // submitted it counts as a fact card, which leaves one fact in the head line.
  memory::Note todo = note("n_1", "todo", "open work", kNow - hours(30 * 24));
  todo.Checklist = {{"a", true}, {"b", false}};
  put(todo);
  memory::Note doneRecent = note("n_2", "todo", "done lately", kNow - hours(3 * 24));
  doneRecent.Done = true;
  put(doneRecent);
  memory::Note doneOld = note("n_3", "todo", "done long ago", kNow - hours(10 * 24));
  doneOld.Done = true;
  put(doneOld);
  memory::Note form = note("n_4", "fact", "please answer", kNow - hours(20 * 24));
  form.Format = "HTMLForm";
  put(form);
  memory::Note answered = note("n_5", "fact", "answered form", kNow - hours(21 * 24));
  answered.Format = "htmlform";
  answered.Submitted = true;
  put(answered);

  EXPECT_EQ(map(),
            head(0, 1, 1, 1) +
                "\nCODEMAPS (\xE2\x86\x92 code_query \"$key\" lists its files and symbols):\n"
                "  $stor.help  \"store helper\"  (1 files, 1 symbols)  \xE2\x80\x94 what it is\n"
                "\nOPEN TODOS (\xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n"
                "  n_1  \"open work\"  [1/2 done]\n"
                "\nFORMS AWAITING THE HUMAN (\xE2\x86\x92 notes_get op=wait id=\xE2\x80\xA6):\n"
                "  n_4  \"please answer\"\n"
                "\nFACT CARDS (\xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n"
                "  n_5  \"answered form\"  [17/02]\n"
                "\nRECENT NOTES (7d, \xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n"
                "  n_2  todo \"done lately\"  [07/03]\n" +
                kTail);
}

TEST_F(ProjectMapTest, ElevenFactsShowEightAndCountTheRest) {
  // Each fact is an hour older than the one before, so creation order is newest first. The eight
  // shown fall between 12:00 and 05:00 on the same day, 08/02, and 11 - 8 leaves 3 for the closing
  // line, while the head still counts all 11.
  for (int i = 0; i < 11; ++i)
    put(note("n_f" + std::to_string(10 + i), "fact", "fact " + std::to_string(i),
             kNow - hours(24 * 30 + i)));
  std::string want =
      head(0, 0, 0, 11) + "\nFACT CARDS (\xE2\x86\x92 notes_get op=get id=\xE2\x80\xA6):\n";
  for (int i = 0; i < 8; ++i)
    want += "  n_f" + std::to_string(10 + i) + "  \"fact " + std::to_string(i) + "\"  [" +
            (i < 12 ? "08/02" : "") + "]\n";
  want += "  \xE2\x80\xA6 and 3 more (notes_get op=list)\n" + kTail;
  EXPECT_EQ(map(), want);
}

}  // namespace
}  // namespace zv::knowledge
