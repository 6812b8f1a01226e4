/*
 * Runs retractions against a real sessions database in a temporary project and checks what they
 * leave behind: the stored memory, the supersede index, the timeline events, the code map stamp
 * and the answer text. Refusals are checked by comparing full dumps of the database files from
 * before and after. The decision lines and the topic marks are tested on their order, limit and
 * boundary cases. The fixture's helpers write the records first, and each test then reads the
 * results back through the stores.
 */
#include "knowledge/retract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/testing/env.h"
#include "knowledge/codemap.h"
#include "knowledge/testing/memoryfixture.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "platform/process.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

// Needs LMDB's mdb_dump on the PATH. -n takes the path as a plain file instead of a directory, -a
// includes the named databases, and -p prints readable characters as they are, which lets a test
// search for a bucket name. A failed run gives an empty string, so a caller has to check that the
// dump has content.
std::string mdbDumpAll(const std::string& file) {
  platform::ProcessSpec s;
  s.argv = {"mdb_dump", "-n", "-a", "-p", file};
  auto r = platform::runProcess(s);
  return r.isOk() ? r.value().out : "";
}

class RetractTest : public testing::MemoryFixture {
 protected:
  std::string journal(const std::string& topic, const std::string& type,
                      const std::string& payload) {
    // e starts without an id; the append has to fill it in, since the tests match decision lines
    // against the returned value.
    memory::JournalEvent e;
    e.Topic = topic;
    e.Type = type;
    e.Payload = payload;
    auto r = memory::JournalStore(sdb_).AppendShared(e);
    EXPECT_TRUE(r.isOk()) << r.message();
    return e.ID;
  }
  Result<std::string> retract(const std::string& agent, RetractArgs a) {
    // The index store is null, so ids are resolved without it. now keeps its default, so
    // retractions carry the real time while the fixture's notes and memories carry the test
    // clock's.
    return memoryRetract(nullptr, sdb_, root_, agent, a);
  }
  std::vector<projects::Event> eventsOf(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    return projects::listEvents(sdb_, f);
  }
  // Covers both database files of the project, so a write to either one changes the text.
  std::string dumpAll() {
    const std::string dir = projects::projectDataDir(root_);
    return mdbDumpAll(dir + "/sessions.db") + mdbDumpAll(dir + "/knowledge.db");
  }
};

TEST_F(RetractTest, RetractsEachIdOnceWithTheExactPayload) {
  const std::string a = note("A", "alpha", "fact");
  const std::string b = memoryOf("Area.sub");
  RetractArgs args;
  args.ID = a;
  // Names a a second time and pads both b and the reason with spaces. Trimming and dropping
  // repeats leave a, b and "wrong".
  args.Payload = R"({"ids":[")" + a + R"(", " )" + b + R"( "],"reason":" wrong "})";
  auto r = retract("ann", args);
  ASSERT_TRUE(r.isOk()) << r.message();

  memory::SupersedeIndex idx = memory::loadSupersedeIndex(sdb_);
  auto ra = idx.retractedBy(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Targets, (std::vector<std::string>{a, b}));
  auto m = memory::getMemory(sdb_, ra->ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, "closed");
  EXPECT_EQ(m->Agent, "ann");
  EXPECT_EQ(m->Topic, "Area.sub") << "the topic of the retracted memory";
  const std::string summary = "retracted " + a + ", " + b + ": wrong";
  EXPECT_EQ(m->Summary, summary);
  // Compared as text, so key names, key order and spacing are all fixed by this check.
  EXPECT_EQ(m->Payload, R"({"op":"retract","reason":"wrong","retracts":[")" + a + R"(",")" + b +
                            R"("],"summary":")" + summary + R"("})");
  EXPECT_EQ(r.value(), "retracted: " + a + ", " + b + " \u2014 wrong (trace " + ra->ID +
                           "; hidden from normal reads, shown with history: "
                           "memory_get{kind:\"history\"} / ?history=1)");

  // Only the closed memory's own event is filed under the trace id; the level-1 events are filed
  // under the retracted ids.
  auto closed = eventsOf(ra->ID);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Kind + "/" + closed[0].Action, "memory/closed");
  auto l1 = eventsOf(a);
  ASSERT_FALSE(l1.empty());
  EXPECT_EQ(l1[0].Action, "retracted");
  EXPECT_EQ(l1[0].Kind, "fact");
  EXPECT_EQ(l1[0].Summary, "ritirato da ann: " + a + " \u2014 wrong");
}

TEST_F(RetractTest, RefusalsInOrderWriteNothing) {
  const std::string a = note("A", "alpha", "fact");
  struct Case {
    RetractArgs args;
    std::string error;
  };
  // The first case has a reason but no id. The second has an unknown id and no reason, and gets
  // the reason error, which shows that the lookup comes last. In the third, a exists, yet two
  // unknown ids refuse the whole call and both are named.
  const std::vector<Case> cases = {
      {{"", "", "why", R"({"reason":"x"})"},
       "op=retract needs the id of the record to retract (id, or payload.id / payload.ids) "
       "\u2014 nothing was changed"},
      {{"n_missing", "", "", ""},
       "op=retract needs a reason (payload.reason): the trace says who, when and WHY "
       "\u2014 nothing was changed"},
      {{a, "", "", R"({"ids":["n_missing","m_gone"],"why":"x"})"},
       "no record with id n_missing, m_gone \u2014 nothing was retracted (ids are exact: "
       "m_\u2026 memory, ev_\u2026 journal, n_\u2026 note)"},
      // A payload that does not decode counts as empty: no reason left.
      {{a, "", "", R"({"reason":5})"},
       "op=retract needs a reason (payload.reason): the trace says who, when and WHY "
       "\u2014 nothing was changed"},
  };
  // Taken after the note is written, so the dump has content. Without the check on "notes", a
  // missing mdb_dump would leave both dumps empty and the last comparison would prove nothing.
  const std::string before = dumpAll();
  ASSERT_NE(before.find("notes"), std::string::npos) << "the dump lists the buckets";
  for (const Case& c : cases) {
    auto r = retract("ann", c.args);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_EQ(dumpAll(), before);
}

TEST_F(RetractTest, SecondRetractionNamesTheFirstAndCodeMapsAreStamped) {
  CodeMapStore cms = *CodeMapStore::of(sdb_);
  CodeMapEntry cm;
  cm.ID = "cm_1";
  cm.Label = "auth flow";
  cm.Key = labelToKey(cm.Label);
  cm.Status = "done";
  cm.Symbols = {"Store.Get"};
  ASSERT_TRUE(cms.PutAs("ann", cm).isOk());
  auto first = retract("ann", {"cm_1", "", "stale map", ""});
  ASSERT_TRUE(first.isOk()) << first.message();
  // The listing hides the map while Get still finds it: a retraction stamps the record and does
  // not delete it.
  EXPECT_TRUE(cms.List().empty());
  auto stamped = cms.Get("cm_1");
  ASSERT_TRUE(stamped && stamped->Retracted);
  EXPECT_EQ(stamped->Retracted->Reason, "stale map");
  // Kept from the first stamp, because the second answer has to name this memory and not its own.
  const std::string trace = stamped->Retracted->Trace;

  auto second = retract("zorvane", {"cm_1", "", "auto: no symbol found since 2026-01-01", ""});
  ASSERT_TRUE(second.isOk()) << second.message();
  EXPECT_NE(second.value().find("\n  ! already retracted: cm_1 (by " + trace + ")"),
            std::string::npos)
      << second.value();
  // Both retractions left events under cm_1, so reading index 0 relies on listEvents giving the
  // newest first.
  auto evs = eventsOf("cm_1");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].Action, "archived");
  EXPECT_EQ(evs[0].Kind, "codemap");
  EXPECT_EQ(evs[0].Summary,
            "archiviato da Zorvane: cm_1 \u2014 auto: no symbol found since 2026-01-01");
  // The same reason from another agent is a plain retraction.
  const std::string n = note("B", "beta", "fact");
  ASSERT_TRUE(retract("ann", {n, "", "auto: x", ""}).isOk());
  EXPECT_EQ(eventsOf(n)[0].Action, "retracted");
}

TEST_F(RetractTest, DecisionLinesPutJournalFirstAtMostFive) {
  const std::string n1 = note("Use LMDB", "one store\nsecond line", "decision");
  const std::string n2 = note("Old", "hidden", "decision");
  const std::string other = note("Fact", "not a decision", "fact");
  // The memory lists all three notes, but n2 is retracted below and other is a fact, so only n1
  // may appear.
  memoryOf("db", {n1, n2, other});
  ASSERT_TRUE(retract("ann", {n2, "", "wrong", ""}).isOk());
  const std::string e1 = journal("db", "decision", R"({"summary":"first"})");
  // A subtopic counts as part of "db", while "dbx" does not: a topic prefix matches up to a dot,
  // not inside a word.
  const std::string e2 = journal("db.schema", "decision", R"({"decision":"second"})");
  journal("db", "fact", R"({"summary":"no"})");
  journal("dbx", "decision", R"({"summary":"other topic"})");
  EXPECT_EQ(
      topicDecisionLines(sdb_, " db "),
      (std::vector<std::string>{"decision: second [" + e2 + "]", "decision: first [" + e1 + "]",
                                "decision: Use LMDB \u2014 one store [" + n1 + "]"}));
  EXPECT_TRUE(topicDecisionLines(sdb_, "  ").empty());
  // Brings the journal decisions to eight. The five newest, d5 to d1, fill the limit, so d0, the
  // two earlier ones and the note line drop out.
  for (int i = 0; i < 6; ++i)
    journal("db", "decision", R"({"summary":"d)" + std::to_string(i) + R"("})");
  auto lines = topicDecisionLines(sdb_, "db");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("decision: d5 [", 0), 0u);
}

TEST(JournalTopicSpec, CutsOneTrailingPrefixMark) {
  struct Case {
    const char* in;
    const char* topic;
    bool flag;
  };
  // The padded entry shows that trimming comes before the cut; without it the final space would
  // hide the dot.
  const std::vector<Case> cases = {
      {"Hull7X.*", "Hull7X", true},
      {"Hull7X*", "Hull7X", true},
      {" Hull7X. ", "Hull7X", true},
      {".*", ".", true},
      {"*", "*", false},
      {".", ".", false},
      {"a.b", "a.b", false},
      {"", "", false},
      {"a..", "a.", true},
  };
  for (const Case& c : cases) {
    auto [topic, flag] = journalTopicSpec(c.in);
    EXPECT_EQ(topic, c.topic) << c.in;
    EXPECT_EQ(flag, c.flag) << c.in;
  }
}

}  // namespace
}  // namespace zv::knowledge
