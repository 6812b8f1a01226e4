/*
 * Runs the history store against the project fixture's database and checks what callers rely on:
 * free keys on equal times, lists limited to one note, summaries that agree with those lists, and
 * arrival times for undated entries. The entries come from one helper and differ in note, time and
 * id. A last test needs no store and pins the JSON text.
 */
#include "memory/notehistory.h"

#include <gtest/gtest.h>

#include "memory/testing/projectfixture.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::memory {
namespace {

class NoteHistoryTest : public testing::ProjectFixture {
 protected:
  // Actor, Author and DiffText stay empty; a test that needs one of them sets it on the returned
  // entry.
  NoteHistoryEntry entry(const std::string& note, SysTime t, const std::string& id) {
    NoteHistoryEntry e;
    e.ID = id;
    e.NoteID = note;
    e.Timestamp = localOffsetTime(t);
    e.Field = "title";
    e.Old = "a";
    e.New = "b";
    return e;
  }
};

TEST_F(NoteHistoryTest, SameTimeMovesOnByOneNanosecondAndKeepsTheId) {
  SysTime t = fromUnixNano(1700000000123456789);
  auto s = NoteHistoryStore::of(sdb_);
  ASSERT_TRUE(s.putRaw(entry("n_1", t, "nh_first")).isOk());
  // Put and putRaw share the same key search, so mixing them must still give two entries. The
  // second lands on ...790 and therefore lists first.
  ASSERT_TRUE(s.Put(entry("n_1", t, "nh_second")).isOk());
  auto list = s.ListForNote("n_1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "nh_second");
  EXPECT_EQ(list[0].Timestamp.time, t + std::chrono::nanoseconds(1));
  EXPECT_EQ(list[1].ID, "nh_first");
  EXPECT_EQ(list[1].Timestamp.time, t);
  EXPECT_EQ(noteHistoryKey("n_1", t), "n_1:1700000000123456789");
  std::vector<std::string> keys;
  (void)sdb_->knowledge()->view([&](kv::Tx& tx) -> Status {
    return tx.bucket(kNoteHistoryBucket)->forEach([&](const std::string& k, const std::string&) {
      keys.push_back(k);
      return Status::ok();
    });
  });
  // The raw keys show that the move reached the key as well as the decoded time: the last digits
  // go from 789 to 790.
  EXPECT_EQ(keys, (std::vector<std::string>{"n_1:1700000000123456789", "n_1:1700000000123456790"}));
}

TEST_F(NoteHistoryTest, ListsOnlyTheNoteAskedForNewestFirst) {
  auto s = NoteHistoryStore::of(sdb_);
  SysTime t = fromUnixNano(1700000000000000000);
  ASSERT_TRUE(s.putRaw(entry("n_1", t, "a")).isOk());
  ASSERT_TRUE(s.putRaw(entry("n_1", t + std::chrono::seconds(2), "b")).isOk());
  // This id begins with "n_1" and its time lies between the two wanted entries, so a prefix
  // without the colon would put it in the middle of the list.
  ASSERT_TRUE(s.putRaw(entry("n_12", t + std::chrono::seconds(1), "c")).isOk());
  ASSERT_TRUE(s.putRaw(entry("n_0", t, "d")).isOk());
  auto list = s.ListForNote("n_1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[1].ID, "a");
  EXPECT_EQ(s.ListForNote("n_1", 1).size(), 1u);
  EXPECT_TRUE(s.ListForNote("n_9").empty());
}

// The list's one-pass counts agree with each note's own list: how many
// entries, and the actor of the newest.
TEST_F(NoteHistoryTest, SummariesAgreeWithEachNotesList) {
  auto s = NoteHistoryStore::of(sdb_);
  SysTime t = fromUnixNano(1700000000000000000);
  // The lambda returns void because a failed ASSERT_TRUE leaves by a plain return; it ends only
  // the lambda, not the test.
  auto by = [&](const std::string& note, SysTime at, const std::string& id,
                const std::string& actor) {
    NoteHistoryEntry e = entry(note, at, id);
    e.Actor = actor;
    ASSERT_TRUE(s.putRaw(e).isOk());
  };
  by("n_1", t + std::chrono::seconds(5), "a", "ann");
  by("n_1", t, "b", "bob");  // older, stored later
  by("n_12", t + std::chrono::seconds(9), "c", "cy");
  by("n_2", t, "d", "");
  by("n_2", t, "e", "eve");  // the same time moves on by a nanosecond
  auto sums = s.Summaries();
  EXPECT_EQ(sums.size(), 3u);
  for (const std::string note : {"n_1", "n_12", "n_2"}) {
    auto list = s.ListForNote(note);
    ASSERT_TRUE(sums.count(note)) << note;
    EXPECT_EQ(sums[note].count, static_cast<int64_t>(list.size())) << note;
    EXPECT_EQ(sums[note].lastActor, list.front().Actor) << note;
  }
  EXPECT_EQ(sums["n_1"].lastActor, "ann");
  EXPECT_EQ(sums["n_2"].lastActor, "eve");
  EXPECT_FALSE(sums.count("n_9"));
}

TEST_F(NoteHistoryTest, EntryWithZeroTimeIsStoredAtItsArrival) {
  auto s = NoteHistoryStore::of(sdb_);
  NoteHistoryEntry e = entry("n_1", SysTime{}, "nh_peer");
  // The whole value is reset, so the offset that localOffsetTime set in the helper is gone too.
  e.Timestamp = OffsetTime{};
  SysTime before = nowTime();
  ASSERT_TRUE(s.putRaw(e).isOk());
  auto list = s.ListForNote("n_1");
  ASSERT_EQ(list.size(), 1u);
  // Greater or equal, because the clock may give the same reading twice.
  EXPECT_GE(list[0].Timestamp.time, before);
}

TEST(NoteHistoryJSON, KeysInOrderWithTheirOmitRules) {
  NoteHistoryEntry e;
  e.ID = "nh_5";
  e.NoteID = "n_1";
  e.Field = "done";
  e.Old = "false";
  e.New = "true";
  // The empty actor and the zero time must appear, while the empty diff_text and author must not.
  EXPECT_EQ(
      encodeNoteHistoryEntry(e),
      R"({"id":"nh_5","note_id":"n_1","ts":"0001-01-01T00:00:00Z","actor":"","field":"done","old":"false","new":"true"})");
  e.DiffText = "<span>";
  e.Author = "me";
  auto back = decodeNoteHistoryEntry(encodeNoteHistoryEntry(e));
  ASSERT_TRUE(back.isOk()) << back.message();
  EXPECT_EQ(*back, e);
  // An array is valid JSON, so this failure comes from reading the record, not from parsing.
  EXPECT_FALSE(decodeNoteHistoryEntry("[1]").isOk());
}

}  // namespace
}  // namespace zv::memory
