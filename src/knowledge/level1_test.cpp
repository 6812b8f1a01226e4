/*
 * Checks the trust records of notes and code maps against a real sessions database: counting with
 * its hourly throttle, the stored JSON, idleness, day settings, marks, kinds, stamping and
 * correction events. Each test passes its own times, counted from one fixed instant, so no result
 * depends on the clock. The fixture opens the project's database and offers helpers that store raw
 * notes, write the settings file and list timeline events as joined strings. Several tests build
 * up state step by step, so the order of their statements matters.
 */
#include "knowledge/level1.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "index/testing/env.h"
#include "kv/kv.h"
#include "memory/notestore.h"
#include "projects/registry.h"
#include "projects/testing/ownservices.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed instant the tests count from.
const SysTime kT0 = fromUnixSeconds(1'760'000'000);

// days(61) is 61 times 24 hours after kT0, the same unit of day that level1Idle measures in.
SysTime days(int64_t d) {
  return kT0 + hours(24) * d;
}

class Level1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  // Builds the note without storing it; a test that needs it in the database calls put as well.
  memory::Note note(const std::string& id, const std::string& kind, int64_t createdNs) {
    memory::Note n;
    n.ID = id;
    n.Title = "t " + id;
    n.Kind = kind;
    n.Format = "md";
    n.CreatedAt = localOffsetTime(fromUnixNano(createdNs));
    return n;
  }
  void put(const memory::Note& n) { ASSERT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk()); }

  void writeSettings(const std::string& text) {
    index::testing::writeFile(settingsPath(env_.root()), text);
  }

  // "kind|action|agent|object|summary" of the timeline's events, oldest first.
  std::vector<std::string> events(const std::string& action) {
    projects::EventFilter f;
    std::vector<std::string> out;
    // The listing comes newest first, so each match is inserted at the front to turn the order
    // round.
    for (const auto& e : projects::listEvents(sdb_, f))
      if (e.Action == action)
        out.insert(out.begin(),
                   e.Kind + "|" + e.Action + "|" + e.Agent + "|" + e.ObjectID + "|" + e.Summary);
    return out;
  }

  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
};

TEST_F(Level1Test, ReadsAreCountedOnceAnHourPerProjectAndOnlyForNotesAndCodeMaps) {
  const std::string other = env_.makeDir("other");
  auto h2 = projects::sdbRegistryGet(other);
  ASSERT_TRUE(h2.isOk()) << h2.message();
  auto sdb2 = h2.value();

  level1Seen(sdb_, {"n_1", "cm_1"}, kT0);
  // The span is 59 minutes, below the window, so neither id counts again. This refused read must
  // not restart the window either, or the read at 60 minutes would be refused too.
  level1Seen(sdb_, {"n_1", "cm_1"}, kT0 + minutes(59));
  EXPECT_EQ(l1Get(sdb_, "n_1").Reads, 1) << "59 minutes after the counted read";
  level1Seen(sdb_, {"n_1"}, kT0 + minutes(60));
  L1State s = l1Get(sdb_, "n_1");
  EXPECT_EQ(s.Reads, 2) << "60 minutes after the counted read";
  EXPECT_EQ(s.LastRead.time, kT0 + minutes(60));
  EXPECT_EQ(l1Get(sdb_, "cm_1").Reads, 1);

  // The throttle key includes the project root, so one minute after the first project's read this
  // one still counts.
  level1Seen(sdb2, {"n_1"}, kT0 + minutes(1));
  EXPECT_EQ(l1Get(sdb2, "n_1").Reads, 1) << "the same id in another project counts there";
  EXPECT_EQ(l1Get(sdb_, "n_1").Reads, 2);

  // The capital in "N_1" makes it an unknown id. The two entries that remain are those of n_1 and
  // cm_1.
  level1Seen(sdb_, {"m_1", "ev_1", "e_1", "N_1"}, kT0);
  EXPECT_EQ(l1All(sdb_).size(), 2u) << "memory, journal and event ids change nothing";
}

TEST_F(Level1Test, ThrottleTableIsEmptiedPastItsCap) {
  const std::string root = env_.makeDir("cap");
  ASSERT_TRUE(level1ThrottlePass(root, "n_first", kT0));
  // The loop is bound by the table size and not by a fixed count, so entries already in the table
  // do no harm. It stops at 20,001 entries, the first size at which the next passing read empties
  // the table.
  for (size_t i = 0; level1ThrottleSize() <= kLevel1ThrottleMax; ++i)
    ASSERT_TRUE(level1ThrottlePass(root, "n_" + std::to_string(i), kT0));
  EXPECT_GT(level1ThrottleSize(), kLevel1ThrottleMax);
  ASSERT_TRUE(level1ThrottlePass(root, "n_next", kT0));
  EXPECT_EQ(level1ThrottleSize(), 1u) << "emptied, then the new key kept";
  // The time is the same as in the first call, so this would be refused if the old entry had
  // survived.
  EXPECT_TRUE(level1ThrottlePass(root, "n_first", kT0)) << "forgotten with the table";
}

TEST_F(Level1Test, ThrottleIsTheRuns) {
  const std::string root = env_.makeDir("runs");
  ASSERT_TRUE(level1ThrottlePass(root, "n_a", kT0));
  EXPECT_FALSE(level1ThrottlePass(root, "n_a", kT0));
  {
    // A second services object in the process throttles on its own.
    projects::testing::OwnServices second;
    // The table belongs to the current services object, so the second one starts with none of the
    // first one's entries.
    EXPECT_EQ(level1ThrottleSize(), 0u);
    EXPECT_TRUE(level1ThrottlePass(root, "n_a", kT0));
    EXPECT_FALSE(level1ThrottlePass(root, "n_a", kT0));
  }
  // Once the inner object is gone, the first table is in use again and still holds n_a.
  EXPECT_FALSE(level1ThrottlePass(root, "n_a", kT0)) << "the first run keeps its table";
}

TEST_F(Level1Test, StateLiesInTheSessionsDatabaseCreatedOnFirstUse) {
  // A precondition: the last check below tells the two databases apart only if the project has a
  // separate one for knowledge.
  ASSERT_TRUE(sdb_->hasOwnKnowledge());
  auto hasBucket = [](const projects::DbRef& db) {
    bool has = false;
    EXPECT_TRUE(db->view([&](kv::Tx& tx) -> Status {
                    has = tx.bucket(kL1StateBucket) != nullptr;
                    return Status::ok();
                  }).isOk());
    return has;
  };
  EXPECT_FALSE(hasBucket(sdb_->sessions()));
  // Reading with no bucket gives the zero state; the confirmation after it is the first write, and
  // that creates the bucket.
  EXPECT_EQ(l1Get(sdb_, "n_1"), L1State{});
  level1Confirm(sdb_, "n_1", "ann", kT0);
  EXPECT_TRUE(hasBucket(sdb_->sessions()));
  EXPECT_FALSE(hasBucket(sdb_->knowledge()));
}

TEST_F(Level1Test, StoredFormAndUndecodableEntries) {
  L1State s;
  // The 500 nanoseconds show that fractions of a second survive: they are written as .0000005 and
  // read back equal.
  s.Confirmed = OffsetTime{kT0 + std::chrono::nanoseconds(500), 0};
  s.Conflicts = {"n_2"};
  EXPECT_EQ(
      encodeL1State(s),
      "{\"last_read\":\"0001-01-01T00:00:00Z\",\"confirmed\":\"2025-10-09T08:53:20.0000005Z\","
      "\"missing_since\":\"0001-01-01T00:00:00Z\",\"review_since\":\"0001-01-01T00:00:00Z\","
      "\"conflicts\":[\"n_2\"]}");
  EXPECT_EQ(decodeL1State(encodeL1State(s)), s);

  // Writes the entries directly, since encodeL1State could not produce such text.
  ASSERT_TRUE(sdb_->sessions()
                  ->update([](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists(kL1StateBucket);
                    if (!b) return b.status();
                    ZV_RETURN_IF_ERROR((*b)->put("n_bad", "not json"));
                    return (*b)->put("n_typed", "{\"reads\":\"x\",\"confirmed_by\":\"bo\"}");
                  })
                  .isOk());
  // The two readers treat n_typed differently: l1Get returns what it could read, whereas l1All
  // leaves the entry out because "reads" failed.
  EXPECT_EQ(l1Get(sdb_, "n_typed").ConfirmedBy, "bo") << "fields that decode are read";
  EXPECT_TRUE(l1All(sdb_).empty()) << "entries that do not decode are skipped";
  // n_bad decodes to the zero state, the count makes it 1, and the entry written back is valid, so
  // l1All lists it from then on.
  level1Seen(sdb_, {"n_bad"}, kT0);
  EXPECT_EQ(l1Get(sdb_, "n_bad").Reads, 1) << "a damaged entry is written over";
  EXPECT_EQ(l1All(sdb_).count("n_bad"), 1u);
}

TEST_F(Level1Test, Idleness) {
  struct Case {
    const char* name;
    SysTime base;
    SysTime lastRead, confirmed;
    int64_t idleDays;
    bool idle;
  };
  // With `now` on day 61 and a limit of 60 days, a last touch on day 1 lies exactly on the
  // boundary. The two cases around it differ by one nanosecond and fix the comparison as strict.
  const SysTime now = days(61);
  const Case cases[] = {
      {"updated 61 days ago, read 10 days ago", days(0), days(51), {}, 60, false},
      {"created 61 days ago, never touched", days(0), {}, {}, 60, true},
      {"confirmed 5 days ago", days(0), {}, days(56), 60, false},
      {"exactly the span", days(1), {}, {}, 60, false},
      {"one nanosecond past the span", days(1) - std::chrono::nanoseconds(1), {}, {}, 60, true},
      {"idle days 0", days(0), {}, {}, 0, false},
      {"no time at all", {}, {}, {}, 60, false},
  };
  for (const Case& c : cases) {
    L1State s;
    s.LastRead.time = c.lastRead;
    s.Confirmed.time = c.confirmed;
    EXPECT_EQ(level1Idle(c.base, c.idleDays, now, s), c.idle) << c.name;
  }
}

TEST_F(Level1Test, DaySettingsAreReadOnEveryCallWithTheirDefaults) {
  struct Case {
    const char* file;  // nullptr: no file
    int64_t idle, unresolved;
  };
  const Case cases[] = {
      {nullptr, 60, 30},
      {"{\"memory_idle_days\": 0, \"memory_unresolved_days\": 7}", 0, 7},
      {"{\"memory_idle_days\": -5}", 60, 30},
      {"\xEF\xBB\xBF{\"memory_idle_days\": 5, \"memory_unresolved_days\": 7}", 60, 30},
      {"{\"memory_idle_days\": 5,", 60, 30},
      {"{\"memory_idle_days\": 5}", 5, 30},
  };
  for (const Case& c : cases) {
    // Each case starts without a settings file, so the text of the case before cannot leak into
    // the nullptr case or any other. The result is ignored because the file may not exist.
    std::remove(settingsPath(env_.root()).c_str());
    if (c.file) writeSettings(c.file);
    EXPECT_EQ(memoryIdleDays(env_.root()), c.idle) << (c.file ? c.file : "no file");
    EXPECT_EQ(memoryUnresolvedDays(env_.root()), c.unresolved) << (c.file ? c.file : "no file");
  }
  // Relies on the last case having left its file with 5 days on disk. Adding or moving cases
  // changes the number expected here.
  EXPECT_EQ(loadLevel1MarksLite(sdb_, kT0).idleDays, 5) << "the view reads the setting";
}

TEST_F(Level1Test, MarksOfNotesAndCodeMaps) {
  memory::Note n = note("n_10", "decision", unixNano(days(0)));
  n.Src = "ann";
  n.Session = "s1";
  n.Task = "T-1";
  // Sets the state directly, since nothing else called in this test starts a review or marks
  // symbols as missing.
  l1Update(sdb_, n.ID, [&](L1State& s) {
    s.ReviewSince = localOffsetTime(days(1));
    s.MissingSince = localOffsetTime(days(1));
    s.Reads = 4;
  });
  // The conflicts are passed in reverse order so that the check below proves the sorting. Created
  // on day 0 and viewed on day 61, the note is one day past the limit.
  Level1Marks view = loadLevel1MarksWith(sdb_, {{"n_10", {"n_30", "n_20"}}}, days(61));
  Level1Mark mk = view.Note(n);
  EXPECT_TRUE(mk.Review);
  EXPECT_TRUE(mk.Idle);
  EXPECT_EQ(mk.Reads, 4);
  EXPECT_EQ(mk.Source, "ann");
  EXPECT_EQ(mk.Task, "T-1");
  EXPECT_EQ(mk.Conflicts, (std::vector<std::string>{"n_20", "n_30"}));

  level1Confirm(sdb_, n.ID, "bob", days(60));
  L1State s = l1Get(sdb_, n.ID);
  EXPECT_TRUE(s.ReviewSince.isZero());
  EXPECT_TRUE(s.MissingSince.isZero());
  EXPECT_EQ(s.ConfirmedBy, "bob");
  EXPECT_EQ(s.Reads, 4) << "a confirmation keeps the reads";
  // A new view is needed: the earlier one holds the states from before the confirmation and would
  // still show the review.
  mk = loadLevel1MarksLite(sdb_, days(61)).Note(n);
  EXPECT_FALSE(mk.Review);
  EXPECT_FALSE(mk.Idle) << "confirmed a day ago";
  EXPECT_TRUE(mk.Conflicts.empty()) << "the light view scans no conflicts";

  CodeMapEntry m;
  m.ID = "cm_5";
  m.Author = "carl";
  m.CreatedAt = localOffsetTime(days(0));
  m.UpdatedAt = localOffsetTime(days(30));
  m.ReviewSince = localOffsetTime(days(2));
  l1Update(sdb_, m.ID, [](L1State& st) { st.Reads = 2; });
  // A conflict is supplied for cm_5 on purpose, to show that a code map's mark ignores it. The
  // last update on day 30 counts, not the creation on day 0, so the map is 31 days old and not
  // idle.
  mk = loadLevel1MarksWith(sdb_, {{"cm_5", {"n_1"}}}, days(61)).Codemap(m);
  EXPECT_TRUE(mk.Review) << "a code map's own review time marks it";
  EXPECT_FALSE(mk.Idle) << "updated 31 days ago";
  EXPECT_EQ(mk.Source, "carl");
  EXPECT_EQ(mk.Reads, 2);
  EXPECT_TRUE(mk.Conflicts.empty());
  // Swaps the two sources: the entry's own review time is cleared and the one in the state is set.
  // The mark must follow the entry.
  m.ReviewSince = {};
  l1Update(sdb_, m.ID, [&](L1State& st) { st.ReviewSince = localOffsetTime(days(3)); });
  EXPECT_FALSE(loadLevel1MarksLite(sdb_, days(61)).Codemap(m).Review)
      << "a code map's state entry does not put it under review";
}

TEST_F(Level1Test, KindOfAnId) {
  memory::Note trap = note("n_1", "decision", 1);
  // The spaces and the capital test the trimming and lower-casing, and the tag has to win over the
  // note's kind "decision".
  trap.Tags = {" Trappola "};
  put(trap);
  put(note("n_2", "decision", 2));
  put(note("n_3", "todo", 3));
  struct Case {
    const char* id;
    const char* kind;
  };
  const Case cases[] = {{"m_1", "memory"}, {"ev_1", "memory"}, {"cm_1", "codemap"},
                        {"n_9", "fact"},   {"n_1", "trap"},    {"n_2", "decision"},
                        {"n_3", "fact"}};
  for (const Case& c : cases)
    EXPECT_EQ(level1KindOf(sdb_, c.id), c.kind) << c.id;
  // The same id gives "decision" with a handle, so this shows the fallback for a missing one.
  EXPECT_EQ(level1KindOf(nullptr, "n_2"), "fact");
}

TEST_F(Level1Test, StampingLeavesNotesWithASessionOrTaskAlone) {
  memory::Note free = note("n_1", "fact", 1);
  memory::Note tasked = note("n_2", "fact", 2);
  tasked.Task = "T-9";
  put(free);
  put(tasked);
  // The session is empty but the task is not, which is enough for stamping to run. The unknown id
  // n_404 is passed over without disturbing the others.
  level1StampNotes(sdb_, {"n_1", "n_2", "n_404"}, "", "T-1");
  auto all = memory::NoteStore::of(sdb_).List();
  // Expects the id to be in the list; an id that is not there would dereference the end iterator.
  auto byID = [&](const std::string& id) {
    return *std::find_if(all.begin(), all.end(), [&](auto& n) { return n.ID == id; });
  };
  EXPECT_EQ(byID("n_1").Task, "T-1");
  EXPECT_EQ(byID("n_1").Session, "");
  EXPECT_EQ(byID("n_2").Task, "T-9");
  EXPECT_EQ(byID("n_2").Session, "") << "a note with a task keeps its empty session";
  EXPECT_TRUE(events("updated").empty()) << "stamping records no event";
}

TEST_F(Level1Test, FirstTaskKey) {
  EXPECT_EQ(firstTaskKey(R"({"task":" T-1 ","tasks":["T-2"]})"), "T-1");
  EXPECT_EQ(firstTaskKey(R"({"task":"  ","tasks":["T-2","T-3"]})"), "T-2");
  // Covers two things at once: the key matches without regard to case, and a plain string stands
  // for a list of one.
  EXPECT_EQ(firstTaskKey(R"({"Tasks":"T-4"})"), "T-4");
  // A payload that is not an object has no members, so the answer is empty.
  EXPECT_EQ(firstTaskKey("[1]"), "");
}

TEST_F(Level1Test, CorrectionsRecordOneEventPerDeclaredId) {
  put(note("n_7", "decision", 7));
  memory::Memory m;
  m.ID = "m_99";
  // One note child matches the payload's one decision item, so the item's ids are taken in.
  m.Children["notes"] = {"n_100"};
  const std::string payload =
      R"({"decisions":[{"title":"d","supersedes":["n_7","cm_1"]}],"supersedes":["n_7"," m_1 ","n_7"]})";
  auto ids = level1Corrections(sdb_, env_.root(), "ann", payload, m);
  // The payload's own ids lead although "decisions" is written first in the text. Of the three
  // mentions of n_7 the first is kept, and " m_1 " is trimmed.
  EXPECT_EQ(ids, (std::vector<std::string>{"n_7", "m_1", "cm_1"}));
  // Only n_7 is looked up, and its stored kind gives "decision"; the kinds of m_1 and cm_1 come
  // from their prefixes.
  EXPECT_EQ(events("corrected"),
            (std::vector<std::string>{"decision|corrected|ann|n_7|corretto da ann: n_7 → m_99",
                                      "memory|corrected|ann|m_1|corretto da ann: m_1 → m_99",
                                      "codemap|corrected|ann|cm_1|corretto da ann: cm_1 → m_99"}));

  m.ID = "m_100";
  // One item against no note children is a mismatch, so n_8 is left out of the result below.
  m.Children.clear();  // the items do not pair with note children
  ids = level1Corrections(sdb_, env_.root(), "ann", R"({"supersedes":["n_7","m_2","n_7"],
      "facts":[{"title":"f","supersedes":["n_8"]}]})",
                          m);
  EXPECT_EQ(ids, (std::vector<std::string>{"n_7", "m_2"}));
  // Three events from the first call and two from the second. Repeats are dropped within one call
  // only, so n_7 is recorded again for the new memory.
  EXPECT_EQ(events("corrected").size(), 5u);
}

}  // namespace
}  // namespace zv::knowledge
