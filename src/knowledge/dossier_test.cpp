/*
 * Checks how a dossier is put together from journal events, change digests and files on disk, and
 * how it is printed as JSON, as full text and as a short brief. Helpers make events and digests at
 * times relative to one fixed clock value; the fixture stores the events, and tests either build a
 * whole dossier or call a single stage. The change-history source, the delta reader and the TZ
 * variable are global state, so whoever sets one puts it back. Many expected texts are exact, some
 * of them Italian, so a change of wording in the product has to be repeated here.
 */
#include "knowledge/dossier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>

#include "base/hash.h"
#include "base/text.h"
#include "knowledge/testing/codefixture.h"
#include "knowledge/testing/memoryfixture.h"
#include "memory/journal.h"
#include "projects/memreaders.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

using memory::JournalEvent;
using memory::JournalFile;
using std::chrono::hours;
using std::chrono::minutes;

// A fixed "now": 2026-03-10 12:00:00 UTC.
const SysTime kNow = fromUnixSeconds(1773144000);

// Installs a change-history source giving fixed digests; restores the
// previous one when it goes.
class FakeHistory {
 public:
  // The setter returns the source it replaces, and keeping that is what lets the destructor undo
  // the swap. The lambda ignores the database and the time it is given and returns the full list,
  // so the code under test has to do its own filtering by time and file.
  explicit FakeHistory(std::vector<HistoryDigest> d) {
    prev_ = setHistoryDigestSource(
        [d = std::move(d)](const projects::SessionsDBPtr&, SysTime) { return d; });
  }
  ~FakeHistory() { setHistoryDigestSource(prev_); }

 private:
  HistoryDigestSource prev_;
};

// Diffs stays empty; a test that needs symbol names adds them afterwards. The two counts are
// independent of Diffs, so a test can set either without the other.
HistoryDigest digest(SysTime t, std::vector<std::string> files, int added = 0, int removed = 0) {
  HistoryDigest d;
  d.Timestamp = t;
  d.Files = std::move(files);
  d.SymsAdded = added;
  d.SymsRemoved = removed;
  return d;
}

// The ID comes from the event's time in nanoseconds, so events of one test need different times to
// have different IDs. Five hours before kNow, for example, gives ev_1773126000000000000.
JournalEvent event(std::string type, std::string topic, SysTime t, std::string payload,
                   std::vector<JournalFile> files = {}) {
  JournalEvent e;
  e.ID = "ev_" + std::to_string(unixNano(t));
  e.TS = OffsetTime{t, 0};
  e.Type = std::move(type);
  e.Topic = std::move(topic);
  e.Payload = std::move(payload);
  e.Files = std::move(files);
  e.Actor = "claude";
  return e;
}

// Times print in UTC while a test of this fixture runs.
class DossierTest : public testing::MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. Whether TZ existed is kept apart from its text, since a variable can be set and
    // still be empty.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    hadTZ_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; localtime_r is not required to do that by itself.
    tzset();
  }
  // TZ belongs to the whole process, so later tests would inherit UTC without this. An unset
  // variable is removed again rather than set to empty, because the two can mean different zones.
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Returns the event so that a test can refer to its ID later. A failed write is reported, but
  // the test goes on.
  JournalEvent put(JournalEvent e) {
    EXPECT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
    return e;
  }
  // No code store is set, so dossiers built from these inputs work from the journal, the digests
  // and plain files. Tests set history or grep on the returned value.
  DossierInputs inputs(std::string topic, std::string query = "") {
    DossierInputs in;
    in.sdb = sdb_;
    in.root = root_;
    in.topic = std::move(topic);
    in.query = std::move(query);
    in.now = kNow;
    return in;
  }
  // Binary mode keeps the bytes exactly as given, which the hash comparisons need. The temporary
  // stream closes at the end of the statement, so the content is written before the next line
  // runs. No directories are made.
  void writeFile(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }

  std::string oldTZ_;
  bool hadTZ_ = false;
};

// Without a checkpoint there is no starting point for file changes, so the last 24 hours are used:
// the digest 23 hours old stays and the one 25 hours old goes. The decision is 30 hours old and
// still counts, both as a timeline row and as the event that ties a.go to the topic.
TEST_F(DossierTest, NoCheckpointGivesStatusNullAndFileItemsFromADayBack) {
  put(event("decision", "Editor", kNow - hours(30), R"({"title":"use rope"})", {{"a.go", ""}}));
  FakeHistory h({digest(kNow - hours(1), {"other.go"}),     // not a file of the topic
                 digest(kNow - hours(23), {"a.go"}, 2, 1),  // kept
                 digest(kNow - hours(25), {"a.go"})});      // older than a day
  Dossier d = buildDossierOpt(inputs("Editor"));
  EXPECT_EQ(d.Status, kNoCheckpointStatus);
  EXPECT_FALSE(d.Checkpoint);
  EXPECT_TRUE(d.Delta.empty());

  ASSERT_EQ(d.Timeline.size(), 2u);
  EXPECT_EQ(d.Timeline[0].Type, "decision");
  EXPECT_EQ(d.Timeline[1].Type, "file_changed");
  EXPECT_EQ(d.Timeline[1].Title, "a.go (+2/-1 simboli)");
  // 23 hours before 12:00 on 10 March is 13:00 on 9 March.
  EXPECT_EQ(d.Timeline[1].TS, "2026-03-09 13:00");

  Json j = dossierToJson(d);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  // Compares the order of the keys as well as their names. The optional keys trap_where and code
  // are absent here because there is nothing to put in them.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "checkpoint", "delta", "traps", "timeline",
                                            "where"}));
  // An absent checkpoint is written as null and an empty delta as [], so both keys stay present
  // for a reader.
  EXPECT_TRUE(j["checkpoint"].is_null());
  EXPECT_EQ(j["delta"], Json::array());
  // A file change comes from a digest and not from a journal event, so it has no ID to show.
  EXPECT_FALSE(j["timeline"][1].contains("id"));

  const std::string text = renderDossierText("", "Editor", d, kNow);
  EXPECT_NE(text.find("## DELTA (changed since the checkpoint)\n"
                      "(no file from the checkpoint has changed)\n"),
            std::string::npos)
      << text;
}

// A topic also covers its subtopics: "Editor" takes in Editor.Move and Editor.Undo. When a topic
// is given the query does not affect the choice, so "cursor" still yields the checkpoint at t + 2
// minutes.
TEST(PickCheckpoint, TopicTakesTheNewestAndAQueryTheBestMatch) {
  const SysTime t = kNow;
  std::vector<JournalEvent> evs = {
      event("checkpoint", "Editor.Move", t, R"({"status":"cursor moves by word"})"),
      event("decision", "Editor.Move", t + minutes(1), R"({"title":"newest is a decision"})"),
      event("checkpoint", "Editor.Undo", t + minutes(2), R"({"status":"undo stack"})"),
  };
  struct Case {
    std::string topic, query, wantStatus;
  } cases[] = {
      {"Editor", "cursor", "undo stack"},            // the topic's newest, not the query match
      {"", "CURSOR words", "cursor moves by word"},  // a query word, any case
      {"", "Editor.Undo", "undo stack"},             // the topic text counts too
      {"", "nothing-matches", "undo stack"},         // the fallback: the newest
  };
  for (const Case& c : cases) {
    auto cp = pickCheckpoint(evs, c.topic, c.query);
    ASSERT_TRUE(cp) << c.query;
    EXPECT_EQ(memory::decodeCheckpointPayload(cp->Payload).Status, c.wantStatus) << c.query;
  }
  // A matching topic is not enough: a lone decision gives no result.
  EXPECT_FALSE(pickCheckpoint({evs[1]}, "Editor", ""));
}

TEST_F(DossierTest, SupersededCheckpointIsNeverPickedButListedWithHistory) {
  JournalEvent old = put(event("checkpoint", "Editor", kNow - hours(3), R"({"status":"older"})"));
  JournalEvent newer = put(event("checkpoint", "Editor", kNow - hours(2), R"({"status":"newer"})"));
  // Written last because its payload has to contain the ID of the checkpoint it replaces.
  JournalEvent fix = put(event("decision", "Editor", kNow - hours(1),
                               R"({"title":"redo","supersedes":[")" + newer.ID + R"("]})"));
  // The history flag widens the timeline from two rows to three but does not change which
  // checkpoint is picked.
  for (bool history : {false, true}) {
    DossierInputs in = inputs("Editor");
    in.history = history;
    Dossier d = buildDossierOpt(in);
    ASSERT_TRUE(d.Checkpoint);
    EXPECT_EQ(d.Checkpoint->ID, old.ID);
    EXPECT_EQ(d.Status, "older");
    ASSERT_EQ(d.Timeline.size(), history ? 3u : 2u);
    if (history) {
      // Rows run from oldest to newest, at 3, 2 and 1 hours before now, so the replaced checkpoint
      // is in the middle.
      EXPECT_EQ(d.Timeline[1].ID, newer.ID);
      EXPECT_EQ(d.Timeline[1].SupersededBy, fix.ID);
      EXPECT_EQ(d.Timeline[1].HistoryNote, "SUPERSEDED by " + fix.ID);
      EXPECT_NE(renderDossierText("", "Editor", d, kNow).find("  (SUPERSEDED by " + fix.ID + ")"),
                std::string::npos);
    }
  }
}

// Both kinds share 30 rows and events are served first. 40 events leave no room for changes; 20
// events leave room for 10 of the 25 changes.
TEST_F(DossierTest, TimelineKeepsThirtyNewestEventsThenFileChanges) {
  struct Case {
    int events, changes, wantEvents, wantChanges;
  } cases[] = {{40, 10, 30, 0}, {20, 25, 20, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    // Clears the events of the previous case, which would otherwise raise the second case's 20
    // events to the limit of 30.
    ASSERT_TRUE(memory::JournalStore(sdb_).DeleteTopic("").isOk());
    for (int i = 0; i < c.events; ++i)
      put(event("decision", "T", kNow - hours(2) - minutes(i), R"({"title":"d"})"));
    std::vector<HistoryDigest> digests;
    for (int i = 0; i < c.changes; ++i)
      digests.push_back(digest(kNow - minutes(10 + i), {"f" + std::to_string(i) + ".go"}));
    FakeHistory h(digests);
    // With an empty topic changes are not tied to files named by events: these events list no
    // files, yet the changes are shown.
    Dossier d = buildDossierOpt(inputs(""));
    int events = 0, changes = 0;
    for (const auto& it : d.Timeline)
      (it.Type == "file_changed" ? changes : events)++;
    EXPECT_EQ(events, c.wantEvents);
    EXPECT_EQ(changes, c.wantChanges);
    // The two kinds are merged by time, oldest first, and not listed one after the other.
    for (size_t i = 1; i < d.Timeline.size(); ++i)
      EXPECT_LE(d.Timeline[i - 1].at, d.Timeline[i].at);
    if (c.wantChanges) {
      EXPECT_EQ(d.Timeline.back().Title, "f0.go");  // the newest change
    }
  }
}

// Each file stands for one outcome. The hash "h" cannot match real content, and an empty hash
// means there is nothing to compare. Results keep the order of the checkpoint's file list.
TEST_F(DossierTest, DeltaTexts) {
  writeFile("same.txt", "same\n");
  writeFile("edited.txt", "new text\n");
  // The explicit length keeps the NUL byte and what follows; a plain literal would end after "ab".
  // The NUL is what makes the file count as binary.
  writeFile("bin.dat", std::string("ab\0cd", 5));
  writeFile("empty.txt", "");
  writeFile("syms.txt", "changed\n");
  writeFile("touched.txt", "x\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so code that opened this
  // one would hang the test.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);

  JournalEvent cp = event("checkpoint", "T", kNow - hours(1), R"({"status":"s"})",
                          {{"same.txt", hashString("same\n")},
                           {"edited.txt", hashString("old text\n")},
                           {"bin.dat", "h"},
                           {"empty.txt", "h"},
                           {"gone.txt", "h"},
                           {"gone2.txt", ""},
                           {"../outside.txt", ""},
                           {"syms.txt", "h"},
                           {"pipe", "h"},
                           {"touched.txt", ""}});
  // An hour older than the checkpoint, so its symbol "Early" must not show up in the delta.
  HistoryDigest before = digest(kNow - hours(2), {"syms.txt"});
  before.Diffs.push_back({"syms.txt", {"Early"}, {}});
  HistoryDigest after1 = digest(kNow - minutes(30), {"syms.txt"});
  after1.Diffs.push_back({"syms.txt", {"Foo"}, {"Bar"}});
  HistoryDigest after2 = digest(kNow - minutes(20), {"syms.txt"});
  // Repeats Foo and adds an empty name: the merged text has to list Foo once and leave the empty
  // name out.
  after2.Diffs.push_back({"syms.txt", {"Foo", ""}, {}});

  // With a null store there is no indexed hash, so contents are read from disk. For syms.txt the
  // symbol names from the digests take the place of the general "content changed" text.
  auto delta = buildDelta(nullptr, root_, &cp, {after2, after1, before});
  std::vector<DossierDelta> want = {
      {"same.txt", false, ""},
      {"edited.txt", true, "content changed since the checkpoint (plain text file, not indexed)"},
      {"bin.dat", true, std::string(kDeltaUnreadable)},
      {"empty.txt", true, std::string(kDeltaUnreadable)},
      {"gone.txt", true, std::string(kDeltaUnreadable)},
      {"gone2.txt", true, "file non trovato"},
      {"../outside.txt", true, "file non trovato"},
      {"syms.txt", true, "simboli aggiunti: Foo · simboli rimossi: Bar"},
      {"pipe", true, std::string(kDeltaUnreadable)},  // a FIFO is never opened
      {"touched.txt", true, "modified since the checkpoint"},
  };
  // Stops the test on a size mismatch, since the loop below indexes both lists.
  ASSERT_EQ(delta.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(delta[i], want[i]) << want[i].Path;

  // A file without a hash, older than the checkpoint, is unchanged.
  JournalEvent future =
      event("checkpoint", "T", kNow + hours(24 * 365 * 10), "{}", {{"touched.txt", ""}});
  // The checkpoint lies ten years past kNow because the file's modification time comes from the
  // machine's clock and not from kNow.
  EXPECT_EQ(buildDelta(nullptr, root_, &future, {}),
            (std::vector<DossierDelta>{{"touched.txt", false, ""}}));
  EXPECT_TRUE(buildDelta(nullptr, root_, nullptr, {after1}).empty());
}

// The same path is listed twice, once with the hash the index holds and once with a wrong one, and
// each entry gets its own result. The summary lacks the "not indexed" note because the file is in
// the index.
TEST(DossierDelta, IndexedHashIsComparedFirst) {
  testing::CodeFixture fx;
  auto rec = fx.store()->getFile("store/store.go");
  ASSERT_TRUE(rec.isOk()) << rec.message();
  JournalEvent cp = event("checkpoint", "T", kNow, "{}",
                          {{"store/store.go", rec.value().Hash}, {"store/store.go", "stale"}});
  auto delta = buildDelta(fx.store(), fx.root(), &cp, {});
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_FALSE(delta[0].Changed);
  EXPECT_EQ(delta[1].Summary, "content changed since the checkpoint");
}

TEST(DossierDelta, JournalEventObjectsCarryTheCheckpointDelta) {
  JournalEvent cp = event("checkpoint", "T", kNow, R"({"status":"s"})", {{"gone.go", "h"}});
  const Json entry = memory::journalEventToJson(cp);
  // Needs the reader to be still unset when this test starts; the plain form is an empty array.
  EXPECT_EQ(projects::memCheckpointDelta(nullptr, nullptr, entry), Json::array());  // least form
  installDossierReaders();
  EXPECT_EQ(projects::memCheckpointDelta(nullptr, nullptr, entry).dump(),
            R"([{"path":"gone.go","changed_since_checkpoint":true,"summary":")" +
                std::string(kDeltaUnreadable) + R"("}])");
  // The reader is global, so it is cleared to give later tests the plain form again.
  projects::setCheckpointDeltaReader({});
}

TEST(DossierPlaces, TrapsCodeSymbolsAndQueryOverTheIndex) {
  testing::CodeFixture fx;
  auto sdb = projects::sdbRegistryGet(fx.root());
  ASSERT_TRUE(sdb.isOk()) << sdb.message();
  // The trap_refs entry repeats the trap's text exactly and adds the symbol Helper, which leads to
  // the place expected in TrapWhere.
  JournalEvent cp = event("checkpoint", "Store", kNow - hours(1),
                          R"({"status":"Store.Get is next","traps":["Helper twice"],)"
                          R"("trap_refs":[{"text":"Helper twice","symbols":["Helper"]}]})");
  ASSERT_TRUE(memory::JournalStore(sdb.value()).PutRaw(cp).isOk());
  DossierInputs in;
  in.store = fx.store();
  in.sdb = sdb.value();
  in.root = fx.root();
  in.topic = "Store";
  in.symbol = "Helper";
  in.now = kNow;
  Dossier d = buildDossierOpt(in);
  ASSERT_EQ(d.TrapWhere.size(), 1u);
  EXPECT_NE(d.TrapWhere[0].find("store/store.go"), std::string::npos) << d.TrapWhere[0];
  ASSERT_FALSE(d.Code.empty());
  ASSERT_FALSE(d.Where.empty());
  EXPECT_EQ(d.Where[0].Why, "from checkpoint");
  bool bySymbol = false;
  // Only the first place is fixed, as it comes from the checkpoint; the symbol's place may stand
  // anywhere, so the list is searched.
  for (const auto& w : d.Where)
    bySymbol |= w.Why == "symbol: Helper" && w.Symbol == "Helper";
  EXPECT_TRUE(bySymbol);
  EXPECT_LE(d.Where.size(), kDossierWhereMax);
  Json j = dossierToJson(d);
  EXPECT_TRUE(j.contains("trap_where"));
  EXPECT_TRUE(j.contains("code"));
}

// Limits 1 to 3 are taken as given, while 0, negative values and 7 all give three lines. Without a
// checkpoint there are no lines at all.
TEST(DossierBrief, LimitsAndThirdLine) {
  Dossier d;
  EXPECT_TRUE(dossierBrief(3, d).empty());
  d.Checkpoint = event("checkpoint", "Editor", kNow, R"({"next":"wire undo","open":["o1"]})");
  d.Status = "half done";
  d.Traps = {"cursor off by one"};
  struct Case {
    int limit;
    size_t want;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {-1, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(dossierBrief(c.limit, d).size(), c.want) << c.limit;
  auto lines = dossierBrief(0, d);
  EXPECT_EQ(lines[1], "next: wire undo");
  EXPECT_EQ(lines[2], "trap: cursor off by one");
  d.Traps.clear();
  // The third line shows a trap if there is one, and otherwise an open item.
  EXPECT_EQ(dossierBrief(0, d)[2], "open: o1");
  // Emptying the payload removes both "next" and "open", so the change moves up to the second
  // line. The unchanged a.go is passed over.
  d.Checkpoint->Payload = "{}";
  d.Delta = {{"a.go", false, ""}, {"b.go", true, "modified since the checkpoint"}};
  lines = dossierBrief(0, d);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "changed since: b.go — modified since the checkpoint");
}

// A note wins over "next" and is trimmed. Of several done items the last is used, and of several
// open items the first.
TEST(DossierStatus, FallbackTexts) {
  struct Case {
    std::string payload, want;
  } cases[] = {
      {R"({"note":"  a note  ","next":"n"})", "a note"},
      {R"({"next":"wire the undo stack"})",
       "(checkpoint without status) next: wire the undo stack"},
      {R"({"done":["a","b"]})", "(checkpoint without status) last done: b"},
      {R"({"open":["x","y"]})", "(checkpoint without status) open: x"},
  };
  for (const Case& c : cases) {
    JournalEvent e = event("checkpoint", "T", kNow, c.payload);
    EXPECT_EQ(checkpointStatusFallback(e, memory::decodeCheckpointPayload(c.payload)), c.want);
  }
  JournalEvent e = event("checkpoint", "Editor", kNow, "{}");
  // With nothing usable in the payload the text names actor and topic instead; only its stable
  // middle part is compared.
  EXPECT_NE(checkpointStatusFallback(e, {}).find(" by claude, topic Editor — its payload"),
            std::string::npos);
  // A blank topic with a blank query gives the fixed kManyCheckpoints even without a database,
  // while a real topic without one counts as 0.
  EXPECT_EQ(topicCheckpointCount(nullptr, "  ", ""), kManyCheckpoints);
  EXPECT_EQ(topicCheckpointCount(nullptr, "T", ""), 0);
}

TEST_F(DossierTest, StatusFallsBackToNext) {
  put(event("checkpoint", "Editor", kNow - hours(1), R"({"next":"wire undo"})"));
  Dossier d = buildDossierOpt(inputs("Editor"));
  EXPECT_EQ(d.Status, "(checkpoint without status) next: wire undo");
  // Stored as "Editor" and counted as "editor": the topic comparison ignores case.
  EXPECT_EQ(topicCheckpointCount(sdb_, "editor", ""), 1);
}

TEST_F(DossierTest, ContinueTextGolden) {
  writeFile("cursor.go", "package editor\n\n// needle: move by word\nfunc Move() {}\n");
  put(event("decision", "Editor.Move", kNow - hours(5),
            R"({"title":"rope","why":"fast inserts"})"));
  put(event("checkpoint", "Editor.Move", kNow - hours(2),
            R"({"status":"word moves work","done":["move by word"],"open":["move by line"],)"
            R"("next":"wire undo","traps":["CRLF counts as one"]})",
            {{"cursor.go", ""}, {"gone.go", "h"}}));
  // The counts feed the timeline row (+1/-0) and the Diffs entry feeds the DELTA line. The digest
  // is an hour newer than the checkpoint, so it appears in both sections.
  HistoryDigest dg = digest(kNow - hours(1), {"cursor.go"}, 1, 0);
  dg.Diffs.push_back({"cursor.go", {"Move"}, {}});
  FakeHistory h({dg});
  DossierInputs in = inputs("Editor.Move");
  in.grep = "needle";
  const std::string text = dossierContinueText(in);
  // Compared byte for byte, column padding included. The checkpoint shown above the timeline gets
  // no ID in its row, while the decision does. The grep hit is on the third line of cursor.go.
  EXPECT_EQ(text, R"(=== CONTINUE: Editor.Move — 2026-03-10 12:00 ===

## STATUS
word moves work

## CHECKPOINT 2026-03-10 10:00 [Editor.Move] by claude
  ✓ move by word
  ○ move by line
  → next: wire undo

## DELTA (changed since the checkpoint)
• cursor.go — simboli aggiunti: Move
• gone.go — file non trovato, binario o troppo grande per il confronto diretto

## TRAPS
⚠ CRLF counts as one

## TIMELINE
2026-03-10 07:00  decision     rope — fast inserts  [ev_1773126000000000000]
2026-03-10 10:00  checkpoint   word moves work
2026-03-10 11:00  file_changed cursor.go (+1/-0 simboli)

## WHERE
• cursor.go:3 — grep: // needle: move by word
)");
}

// 30 titles of 200 bytes make 6,000 bytes, more than the budget of 4,000, so rows have to be
// dropped. The line that reports the cut counts towards the budget too.
TEST(DossierText, StaysWithinItsBudget) {
  Dossier d;
  d.Status = "s";
  for (int i = 0; i < 30; ++i) {
    DossierTimelineItem it;
    it.TS = "2026-03-10 12:00";
    it.Type = "checkpoint";
    it.Title = std::string(200, 'x');
    d.Timeline.push_back(it);
  }
  const std::string text = renderDossierText("q", "", d, kNow);
  EXPECT_LE(text.size(), size_t(kDossierTextBudget));
  EXPECT_NE(text.find("… TRUNCATED: "), std::string::npos);
  EXPECT_NE(text.find("rows omitted (budget 4000 chars)\n"), std::string::npos);
}

}  // namespace
}  // namespace zv::knowledge
