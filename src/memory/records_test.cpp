/*
 * Tests memory records and the index that hides superseded ones, against a real knowledge database
 * in a temporary project. The fixture builds records a few minutes apart, writes them through
 * putMemory and reads them back through getMemory, listMemories and loadSupersedeIndex, so the
 * expected order and hiders follow from the minute passed to mem. Payload readers and history
 * flags need no store and run as plain tables. One test closes the registered store and reads the
 * bucket's raw keys to check the layout itself.
 */
#include "memory/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "kv/kv.h"
#include "memory/supersede.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::memory {
namespace {

using projects::testing::mdbKeys;
using projects::testing::ProjectsEnv;

// Each test gets its own root and store. Members are destroyed in reverse order, so the handle in
// sdb_ goes before env_.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is fixed because retraction notes print local time. Rome is at +01:00 in March, the
    // offset mem writes, so 09:03 in a record is also 09:03 in its note. tzset makes the C library
    // read the changed variable.
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    root_ = env_.makeRoot("proj");
    sdb_ = projects::sdbRegistryGet(root_).value();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // A record made at minute n of a fixed hour, with a payload.
  Memory mem(const std::string& id, int minute, const std::string& payload = "",
             const std::string& topic = "T") {
    Memory m;
    m.ID = id;
    char ts[64];
    // The minute fills two digits and must stay within 0 to 59, or the text no longer parses and
    // the dereference below has no value to read.
    std::snprintf(ts, sizeof ts, "2025-03-04T09:%02d:00+01:00", minute);
    m.TS = *parseOffsetTime(ts);
    m.Topic = topic;
    m.Summary = "summary of " + id;
    m.Status = "open";
    m.Payload = payload;
    m.Agent = "claude";
    return m;
  }
  // ASSERT_TRUE needs a void function and returns from this helper only. A failed write marks the
  // test failed, but the test body goes on.
  void put(const Memory& m) { ASSERT_TRUE(putMemory(sdb_, m).isOk()); }
  // The ids in listing order, newest first, so comparisons check order as well as membership.
  std::vector<std::string> ids(const MemoryQuery& q) {
    std::vector<std::string> out;
    for (const auto& m : listMemories(sdb_, q))
      out.push_back(m.ID);
    return out;
  }

  ProjectsEnv env_;
  std::string root_;
  projects::SessionsDBPtr sdb_;
};

// SupersededBy is set before the write and absent from the encoded result, which shows it is
// emptied on storing. The payload keeps its key order, b before a, but loses its blanks. UpdatedAt
// was left unset and is still written, as year 1.
TEST_F(MemoryTest, StoredFormAndLookupByID) {
  Memory m = mem("m_1", 1, R"({"b": 1, "a": "x"})");
  m.Children["journal"] = {"ev_1"};
  m.SupersededBy = "never stored";
  put(m);
  auto got = getMemory(sdb_, " m_1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(encodeMemory(*got),
            R"({"id":"m_1","ts":"2025-03-04T09:01:00+01:00","updated_at":"0001-01-01T00:00:00Z",)"
            R"("agent":"claude","topic":"T","summary":"summary of m_1","status":"open",)"
            R"("payload":{"b":1,"a":"x"},"children":{"journal":["ev_1"]}})");
  EXPECT_FALSE(getMemory(sdb_, "   "));
  // A key ending in the id without the colon before it does not match.
  Memory x = mem("xm_1", 5);
  put(x);
  EXPECT_FALSE(getMemory(sdb_, "m_1x"));
  EXPECT_EQ(getMemory(sdb_, "m_1")->ID, "m_1");
  // Written straight into the bucket, since putMemory would build a well-formed key. The id part
  // is "zzm_9", which ends in "m_9" without a colon in front of it.
  ASSERT_TRUE(sdb_->knowledge()
                  ->update([](kv::Tx& tx) {
                    return tx.bucket("memories")->put("0000000000000000009:zzm_9", "{}");
                  })
                  .isOk());
  EXPECT_FALSE(getMemory(sdb_, "m_9"));
  // The raw key reader opens the database file itself, so the registry's store is closed and the
  // fixture's handle dropped first.
  ASSERT_EQ(projects::closeRegisteredStores(root_), 1);
  sdb_.reset();
  // 09:01 at +01:00 is 08:01 UTC, or 1741075260 seconds, followed by nine zeros for the
  // nanoseconds. Padding to 19 digits makes byte order equal time order, so the key starting with
  // zeros comes first.
  EXPECT_EQ(mdbKeys(root_ + "/.zorvane/knowledge.db", "memories"),
            (std::vector<std::string>{"0000000000000000009:zzm_9", "1741075260000000000:m_1",
                                      "1741075500000000000:xm_1"}));
}

TEST_F(MemoryTest, TeamApplyKeepsTheNewerCopyUnderOneKey) {
  Memory m = mem("m_1", 1);
  put(m);
  // Neither copy has UpdatedAt, so both are compared by TS, 09:01 against 09:01. Equal is not
  // newer, and the stored summary stays.
  Memory same = m;
  same.Summary = "equal time";
  ASSERT_TRUE(applyRemoteMemory(sdb_, same).isOk());
  EXPECT_EQ(getMemory(sdb_, "m_1")->Summary, "summary of m_1");
  Memory later = m;
  // 20:00 at +09:00 is 11:00 UTC, later than the stored 08:01 UTC. The comparison is by instant,
  // while the offset is kept as received, as the formatted value below shows.
  later.UpdatedAt = *parseOffsetTime("2025-03-04T20:00:00+09:00");  // 12:00 in Rome
  later.Summary = "updated";
  ASSERT_TRUE(applyRemoteMemory(sdb_, later).isOk());
  auto got = getMemory(sdb_, "m_1");
  EXPECT_EQ(got->Summary, "updated");
  EXPECT_EQ(formatOffsetTime(got->UpdatedAt), "2025-03-04T20:00:00+09:00");
  EXPECT_EQ(renderMemoryCard(*got),
            "memory m_1 [open] 2025-03-04 09:01 topic=T by claude\nupdated");
  // A newer ts moves the record: no second copy.
  Memory moved = mem("m_1", 30);
  moved.Summary = "moved";
  // 13:00 at +01:00 is 12:00 UTC and beats the 11:00 UTC now stored. TS also changes from 09:01 to
  // 09:30, so the key changes and the old one has to go.
  moved.UpdatedAt = *parseOffsetTime("2025-03-04T13:00:00+01:00");
  ASSERT_TRUE(applyRemoteMemory(sdb_, moved).isOk());
  EXPECT_EQ(ids(MemoryQuery{}), (std::vector<std::string>{"m_1"}));
  EXPECT_EQ(getMemory(sdb_, "m_1")->Summary, "moved");
  // Refusals.
  Memory noID;
  EXPECT_EQ(applyRemoteMemory(sdb_, noID).message(), "remote memory has no id");
  // The key would take 19 digits, a colon and 500 characters, 520 bytes against the limit of 511.
  Memory longID = mem(std::string(500, 'x'), 2);
  Status st = applyRemoteMemory(sdb_, longID);
  EXPECT_NE(st.message().find("key too long"), std::string::npos) << st.message();
  EXPECT_EQ(putMemory(nullptr, m).message(), "no project store");
}

// 18:05 at +09:00 is 10:05 in Rome. The card shows 18:05, so it prints the record's own offset and
// not the machine's zone, and the quarter second survives storing.
TEST_F(MemoryTest, PeerOffsetIsStoredAndRendered) {
  Memory m;
  ASSERT_TRUE(decodeMemory(R"({"id":"m_p","ts":"2025-03-04T18:05:00.25+09:00","status":"open",)"
                           R"("summary":"s","agent":"gem"})",
                           m)
                  .isOk());
  ASSERT_TRUE(applyRemoteMemory(sdb_, m).isOk());
  auto got = getMemory(sdb_, "m_p");
  EXPECT_EQ(formatOffsetTime(got->TS), "2025-03-04T18:05:00.25+09:00");
  EXPECT_EQ(renderMemoryCard(*got), "memory m_p [open] 2025-03-04 18:05 by gem\ns");
}

TEST(PayloadReaders, Table) {
  // A null element is dropped, but an empty string is not: it comes back as its JSON text, two
  // quotes. Callers that want ids or titles have to expect that.
  EXPECT_EQ(rawStrings(R"(["s", {"text": "  padded "}, 42, null, ""])"),
            (std::vector<std::string>{"s", "padded", "42", "\"\""}));
  EXPECT_EQ(rawStrings(R"(" one ")"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(rawStrings("null").empty());
  NoteItem why;
  why.Why = "because";
  auto [t, b] = noteTitleBody(why);
  EXPECT_EQ(t, "");
  NoteItem full;
  full.What = "Use LMDB";
  full.Why = "fast";
  EXPECT_EQ(noteTitleBody(full),
            (std::pair<std::string, std::string>{"Use LMDB", "Use LMDB\n\nWhy: fast"}));
  EXPECT_EQ(prettyPayload("not { json", 0), "not { json");
  EXPECT_EQ(prettyPayload(R"({"z": "<b>", "a": {"y": 1, "x": 2}})", 0),
            "{\n  \"a\": {\n    \"x\": 2,\n    \"y\": 1\n  },\n  \"z\": \"<b>\"\n}");
  // Five bytes are the brace, the line break, two blanks and the opening quote. The limit applies
  // to the indented text, and the pointer is added beyond it.
  EXPECT_EQ(prettyPayload(R"({"a":"0123456789"})", 5),
            "{\n  \"\n... (payload truncated: memory_get{id} returns it whole)");
  // A body that begins with the title is shown alone, so the title does not appear twice.
  EXPECT_EQ(briefNoteText("Title", "Title and more", " — "), "Title and more");
  EXPECT_EQ(briefNoteText("Title", "", " — "), "Title");
  EXPECT_EQ(briefNoteText("Title", "Other", " — "), "Title — Other");
  // Six elements give three items. The last object lands at index 2, so skipped elements leave no
  // gap in the result.
  auto items = decodeNoteItems(R"(["a", 5, [], "", null, {"title": "t"}])");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Title, "a");
  EXPECT_EQ(items[2].Title, "t");
  // "Title" with a capital is still read, so member names match whatever their case.
  auto withLists = decodeNoteItems(
      R"([{"Title": "f", "checklist": [{"text": "a", "done": true}],
           "anchors": [{"file": "x.go", "line": 7, "symbol": "Run"}]}])");
  ASSERT_EQ(withLists.size(), 1u);
  EXPECT_EQ(withLists[0].Checklist, (std::vector<CheckItem>{{"a", true}}));
  EXPECT_EQ(withLists[0].Anchors, (std::vector<FactAnchor>{{"x.go", 7, "Run", ""}}));
}

// Declarations apply in time order. m_X hides m_Y at minute 5; at minute 6 m_Y names m_X, which
// removes that entry and hides m_X instead. m_S names itself and stays current.
TEST_F(MemoryTest, SupersedeChainsCyclesAndSelf) {
  put(mem("m_M", 1));
  put(mem("m_A", 2, R"({"supersedes": "m_M"})"));
  put(mem("m_B", 3, R"({"supersedes": ["m_A"]})"));
  put(mem("m_S", 4, R"({"supersedes": "m_S"})"));
  put(mem("m_X", 5, R"({"supersedes": "m_Y"})"));
  put(mem("m_Y", 6, R"({"supersedes": "m_X"})"));
  SupersedeIndex idx = loadSupersedeIndex(sdb_);
  EXPECT_EQ(idx.hiderOf("m_M"), "m_A");
  EXPECT_EQ(idx.hiderOf("m_A"), "m_B");
  EXPECT_EQ(idx.hiderOf("m_B"), "");
  EXPECT_EQ(idx.hiderOf("m_S"), "");
  EXPECT_EQ(idx.hiderOf("m_Y"), "");  // the later declaration wins
  EXPECT_EQ(idx.hiderOf("m_X"), "m_Y");
  EXPECT_EQ(idx.historyNote("m_A"), "SUPERSEDED by m_B");

  MemoryQuery cur;
  cur.currentOnly = true;
  EXPECT_EQ(ids(cur), (std::vector<std::string>{"m_Y", "m_S", "m_B"}));
  auto all = listMemories(sdb_, MemoryQuery{});
  ASSERT_EQ(all.size(), 6u);
  // Newest first the order is Y, X, S, B, A, M, so index 4 is m_A.
  EXPECT_EQ(all[4].ID, "m_A");
  EXPECT_EQ(all[4].SupersededBy, "m_B");
  EXPECT_EQ(all[4].HistoryNote, "SUPERSEDED by m_B");
}

// m_A is first superseded by m_B, then retracted by m_R. The retraction replaces the hider and
// passes on to the children of m_A. The mixed-case op and the padded reason check that both are
// normalised, and the empty agent shows as "?".
TEST_F(MemoryTest, RetractionAfterSupersedeHidesChildren) {
  Memory a = mem("m_A", 1);
  a.Children["notes"] = {"n_1"};
  a.Children["journal"] = {"ev_1"};
  put(a);
  put(mem("m_B", 2, R"({"supersedes": "m_A"})"));
  Memory r = mem("m_R", 3, R"({"op": "Retract", "retracts": ["m_A"], "reason": " wrong "})");
  r.Agent = "";
  put(r);
  SupersedeIndex idx = loadSupersedeIndex(sdb_);
  EXPECT_EQ(idx.historyNote("m_A"), "RETRACTED by ? at 2025-03-04 09:03: wrong (m_R)");
  EXPECT_EQ(idx.historyNote("m_R"), "RETRACTION record (retracts m_A)");
  EXPECT_EQ(idx.hiderOf("n_1"), "m_R");
  EXPECT_EQ(idx.hiderOf("ev_1"), "m_R");
  JournalEvent cp;
  cp.ID = "ev_2";
  cp.Type = "checkpoint";
  cp.Payload = R"({"memory": "m_A"})";
  JournalEvent other;
  other.ID = "ev_3";
  // ev_2 is not hidden by its own id; it drops out because it names the hidden m_A. ev_3 stays.
  EXPECT_EQ(currentJournal(idx, {cp, other}).size(), 1u);
  EXPECT_EQ(historyNoteFor(idx, "m_R", cp), idx.historyNote("m_A"));

  // Current notes drop the hidden child; lookup answers carry the hider, for
  // a checkpoint through the memory it names.
  Note n1, n2;
  n1.ID = "n_1";
  n2.ID = "n_2";
  auto notes = currentNotes(sdb_, {n1, n2});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ID, "n_2");
  Json direct = Json::object();
  annotateRecordSuperseded(sdb_, &direct, "m_A");
  EXPECT_EQ(direct.value("superseded_by", ""), "m_R");
  EXPECT_EQ(direct.value("history_note", ""), idx.historyNote("m_A"));
  // The checkpoint itself is current; the memory it names is retracted.
  Json viaCheckpoint = {
      {"record", {{"id", "ev_9"}, {"type", "checkpoint"}, {"payload", {{"memory", "m_A"}}}}}};
  annotateRecordSuperseded(sdb_, &viaCheckpoint, "ev_9");
  EXPECT_EQ(viaCheckpoint.value("superseded_by", ""), "m_R");
  EXPECT_EQ(viaCheckpoint.value("history_note", ""), idx.historyNote("m_A"));
  Json current = Json::object();
  annotateRecordSuperseded(sdb_, &current, "n_2");
  EXPECT_FALSE(current.contains("superseded_by"));
  // A null answer must be accepted and left alone.
  annotateRecordSuperseded(sdb_, nullptr, "m_A");
}

// m_P has three items and three notes, so items pair by position across the lists: d1 with n_a, d2
// with n_b, f with n_c. m_U has three items but two notes, so no pairing is certain and the memory
// itself becomes the hider.
TEST_F(MemoryTest, NoteItemsPairWithNoteChildrenOrFallBackToTheMemory) {
  Memory paired = mem("m_P", 2, R"({"decisions": [{"title": "d1", "supersedes": "n_old1"},
                                   "d2"], "facts": [{"title": "f", "supersedes": ["n_old2"]}]})");
  paired.Children["notes"] = {"n_a", "n_b", "n_c"};
  put(paired);
  Memory unpaired = mem("m_U", 3, R"({"decisions": [{"title": "d", "supersedes": "n_old3"},
                                     "x"], "facts": ["y"]})");
  unpaired.Children["notes"] = {"n_d", "n_e"};
  put(unpaired);
  SupersedeIndex idx = loadSupersedeIndex(sdb_);
  EXPECT_EQ(idx.hiderOf("n_old1"), "n_a");
  EXPECT_EQ(idx.hiderOf("n_old2"), "n_c");
  EXPECT_EQ(idx.hiderOf("n_old3"), "m_U");
}

TEST_F(MemoryTest, ListingFilters) {
  // Fifty-five records, more than the default limit of 50. Odd numbers get "Editor.Move" and even
  // ones "EditorX"; only the last has a payload.
  for (int i = 0; i < 55; ++i)
    put(mem("m_" + std::to_string(100 + i), i % 60, i == 54 ? R"({"k": "Red Fox"})" : "",
            i % 2 ? "Editor.Move" : "EditorX"));
  EXPECT_EQ(listMemories(sdb_, MemoryQuery{}).size(), 50u);
  MemoryQuery q;
  q.query = "red fox";
  EXPECT_EQ(ids(q), (std::vector<std::string>{"m_154"}));
  // The query is one substring, not a set of words, so the reversed order finds nothing.
  q.query = "fox red";
  EXPECT_TRUE(ids(q).empty());
  MemoryQuery since;
  since.since = parseOffsetTime("2025-03-04T09:52:00+01:00")->time;
  since.limit = 100;
  EXPECT_EQ(ids(since).size(), 3u);  // 54, 53, 52, then the walk stops
  MemoryQuery topic;
  // "Editor" matches "Editor.Move", the 27 odd numbers from 1 to 53, but not "EditorX": a topic
  // matches at a dot, not by bare prefix.
  topic.topic = "Editor";
  topic.limit = 100;
  EXPECT_EQ(ids(topic).size(), 27u);
}

// The two flags accept different words and share only "all": "yes" counts for the first alone,
// "history" for the second alone. Case and outer blanks are ignored in both.
TEST(HistoryFlags, Table) {
  for (const char* v : {"1", "true", " Yes ", "ALL"})
    EXPECT_TRUE(supersedeHistoryFlag(v)) << v;
  for (const char* v : {"on", "", "0", "history"})
    EXPECT_FALSE(supersedeHistoryFlag(v)) << v;
  for (const char* v : {"all", "History", "Superseded "})
    EXPECT_TRUE(memoryGetHistory(v)) << v;
  for (const char* v : {"brief", "", "yes"})
    EXPECT_FALSE(memoryGetHistory(v)) << v;
}

}  // namespace
}  // namespace zv::memory
