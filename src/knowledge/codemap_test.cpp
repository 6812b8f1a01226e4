/*
 * Runs the code map store, its key functions and its lookups against the databases of a test
 * project, with the team publisher replaced by a recorder. Cases write through PutAs, ApplyRemote
 * or the transaction forms and then compare what was left behind: the record read back, the
 * timeline events and the published notices. The fixture keeps one database handle and makes store
 * values from it on demand, so state passes between steps through the database. Creation times are
 * fixed numbers, because creation order decides both the listing and which map a lookup finds
 * first.
 */
#include "knowledge/codemap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "index/testing/env.h"
#include "projects/datadir.h"
#include "projects/registry.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"

namespace zv::knowledge {
namespace {

class CodeMapStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = projects::sdbRegistryGet(env_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    projects::TeamServices ts;
    // Notes each publication as "kind|id" and adds "|files" when the payload carries that key, so
    // an exact comparison of published_ also proves that no file list was sent to the team.
    ts.publishTeamEvent = [this](const std::string&, const std::string& kind, const Json& p) {
      published_.push_back(kind + "|" + getStringCI(p, "id") +
                           (findKeyCI(p, "files") ? "|files" : ""));
      return projects::TeamShareResult{};
    };
    projects::setTeamServices(ts);
  }
  // The publisher captured the fixture by pointer, so it has to be taken out before the fixture is
  // destroyed.
  void TearDown() override { projects::setTeamServices({}); }

  // A new store value on each call, over the same handle: what one call wrote is seen by the next
  // only because it reached the database. The handle must be set, as the optional is dereferenced
  // unchecked.
  CodeMapStore store() { return *CodeMapStore::of(sdb_); }

  // A finished map with one symbol, hence the "(1 symbols)" in the expected summaries. The key
  // comes straight from the label without a check for uniqueness; a case that needs a numbered key
  // sets it by hand.
  static CodeMapEntry entry(const std::string& id, const std::string& label, int64_t createdNs) {
    CodeMapEntry m;
    m.ID = id;
    m.Label = label;
    m.Key = labelToKey(label);
    m.Status = "done";
    m.Symbols = {"Store.Get"};
    m.CreatedAt = localOffsetTime(fromUnixNano(createdNs));
    m.UpdatedAt = m.CreatedAt;
    return m;
  }

  // "action|summary" of the map's timeline events, oldest first.
  std::vector<std::string> events(const std::string& id) {
    projects::EventFilter f;
    f.ObjectID = id;
    std::vector<std::string> out;
    // listEvents gives the newest event first, so inserting each at the front turns the list
    // round.
    for (const auto& e : projects::listEvents(sdb_, f))
      out.insert(out.begin(), e.Action + "|" + e.Summary);
    return out;
  }

  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
  std::vector<std::string> published_;
};

TEST_F(CodeMapStoreTest, PutRestoresRetractedDropsPlacesAndRecordsCreatedThenUpdated) {
  CodeMapEntry m = entry("cm_100", "auth flow", 100);
  // The three fields that must not survive PutAs: places worked out on read, and a retraction that
  // a new post takes back.
  m.Files = {"src/auth.go"};
  m.Where = {ResolvedRef{"Store.Get", true, "src/auth.go", 1, 3, 2, "method", "", "symbol", 0}};
  m.Retracted = CodeMapRetraction{offsetNow(), "ann", "gone", "m_1"};
  const CodeMapEntry given = m;
  ASSERT_TRUE(store().PutAs("agent-a", m).isOk());
  EXPECT_EQ(m, given) << "the caller's copy is not changed";
  m.Summary = "second";
  // The second put has the same id, so it has to replace the record, give the event "updated"
  // instead of "created", and leave one map in the list.
  ASSERT_TRUE(store().PutAs("agent-a", m).isOk());

  auto got = store().Get("cm_100");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Retracted);
  EXPECT_TRUE(got->Files.empty());
  EXPECT_TRUE(got->Where.empty());
  EXPECT_EQ(got->Summary, "second");
  ASSERT_EQ(store().List().size(), 1u);
  // Searches the stored bytes themselves, since empty fields after Get would not show whether the
  // names had been left out of the record.
  auto dumped = index::testing::mdbEntries(projects::projectDataDir(env_.root()) + "/knowledge.db",
                                           "codemap");
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].find("files"), std::string::npos) << dumped[0];
  EXPECT_EQ(dumped[0].find("where"), std::string::npos) << dumped[0];
  EXPECT_EQ(dumped[0].find("retracted"), std::string::npos) << dumped[0];
  EXPECT_EQ(events("cm_100"),
            (std::vector<std::string>{"created|$auth.flow auth flow (1 symbols)",
                                      "updated|$auth.flow auth flow (1 symbols)"}));
  // Neither notice ends in "|files", although both maps were handed over with a file list.
  EXPECT_EQ(published_, (std::vector<std::string>{"codemap|cm_100", "codemap|cm_100"}));
}

// Pins the exact bytes of the stored form. Empty text fields vanish, an empty symbol list is
// written as null and must decode to an empty list again, the unset review time is written as the
// zero time, and the offset of 3600 seconds shows as "+01:00" with the half second kept as ".5".
TEST_F(CodeMapStoreTest, StoredFormKeepsKeyOrderAndTimes) {
  CodeMapEntry m = entry("cm_7", "x", 0);
  m.CreatedAt = OffsetTime{fromUnixNano(1772701234500000000), 3600};
  m.UpdatedAt = m.CreatedAt;
  m.Symbols.clear();
  EXPECT_EQ(
      encodeCodeMap(m),
      R"({"id":"cm_7","key":"$x","label":"x","status":"done","symbols":null,)"
      R"("created_at":"2026-03-05T10:00:34.5+01:00","updated_at":"2026-03-05T10:00:34.5+01:00",)"
      R"("review_since":"0001-01-01T00:00:00Z"})");
  auto back = decodeCodeMap(encodeCodeMap(m));
  ASSERT_TRUE(back.isOk()) << back.message();
  EXPECT_EQ(*back, m);
}

TEST_F(CodeMapStoreTest, DeleteOfUnknownIdPublishesOnlyAndDeleteOfKnownRecordsDiff) {
  // Deleting an unknown id succeeds and is still published, but leaves no timeline event, as there
  // was no map to describe.
  ASSERT_TRUE(store().DeleteAs("cm_404", "agent-a").isOk());
  EXPECT_TRUE(events("cm_404").empty());
  EXPECT_EQ(published_, (std::vector<std::string>{"codemap_delete|cm_404"}));

  ASSERT_TRUE(store().PutAs("agent-a", entry("cm_1", "auth", 1)).isOk());
  ASSERT_TRUE(store().DeleteAs("cm_1", "agent-b").isOk());
  EXPECT_FALSE(store().Get("cm_1"));
  projects::EventFilter f;
  f.ObjectID = "cm_1";
  auto evs = projects::listEvents(sdb_, f);
  ASSERT_EQ(evs.size(), 2u);
  // The newest event comes first, so index 0 is the deletion and index 1 the creation.
  EXPECT_EQ(evs[0].Action, "deleted");
  EXPECT_EQ(evs[0].Summary, "$auth auth");
  EXPECT_NE(evs[0].DiffJSON.find(R"("id":"cm_1")"), std::string::npos) << evs[0].DiffJSON;
}

TEST_F(CodeMapStoreTest, TeamCopiesKeepTheLaterStoredOneAndNeedAnId) {
  CodeMapEntry local = entry("cm_5", "auth", 5);
  ASSERT_TRUE(store().PutAs("", local).isOk());
  // PutAs has just published; clearing here lets the last check of this case show that the team
  // paths add nothing.
  published_.clear();

  CodeMapEntry older = local;
  older.Label = "older";
  // The smallest possible step back: the stored map has time 5 ns and this copy 4 ns, so it must
  // lose.
  older.UpdatedAt.time -= std::chrono::nanoseconds(1);
  ASSERT_TRUE(store().ApplyRemote(older).isOk());
  EXPECT_EQ(store().Get("cm_5")->Label, "auth");

  // Equal times count as not older, so this copy replaces the stored one.
  CodeMapEntry same = local;
  same.Label = "same time";
  same.Files = {"a.go"};
  same.Retracted = CodeMapRetraction{offsetNow(), "bo", "", ""};
  ASSERT_TRUE(store().ApplyRemote(same).isOk());
  auto got = store().Get("cm_5");
  EXPECT_EQ(got->Label, "same time");
  EXPECT_TRUE(got->Retracted) << "a retraction travels with the copy";
  EXPECT_TRUE(got->Files.empty());
  // Get still returns the retracted map, while List hides it.
  EXPECT_TRUE(store().List().empty());

  CodeMapEntry noID = local;
  noID.ID = "";
  Status st = store().ApplyRemote(noID);
  EXPECT_EQ(st.message(), "remote codemap entry has no id");
  // The transaction form gives the same refusal, and update hands the callback's error on
  // unchanged.
  Status tx = sdb_->knowledge()->update([&](kv::Tx& t) { return codemapApplyRemoteTx(t, noID); });
  EXPECT_EQ(tx.message(), "remote codemap entry has no id");

  // The batch path and the raw delete.
  CodeMapEntry fresh = entry("cm_6", "fresh", 6);
  ASSERT_TRUE(
      sdb_->knowledge()->update([&](kv::Tx& t) { return codemapApplyRemoteTx(t, fresh); }).isOk());
  EXPECT_TRUE(store().Get("cm_6"));
  ASSERT_TRUE(
      sdb_->knowledge()->update([&](kv::Tx& t) { return codemapDeleteTx(t, "cm_6"); }).isOk());
  EXPECT_FALSE(store().Get("cm_6"));
  ASSERT_TRUE(store().deleteRaw("cm_5").isOk());
  // Empty only if both deletions worked: cm_6 through the transaction form and cm_5 through
  // deleteRaw.
  EXPECT_TRUE(store().ListAll().empty());
  EXPECT_TRUE(events("cm_6").empty());
  EXPECT_TRUE(published_.empty()) << "the team apply publishes nothing";
}

TEST_F(CodeMapStoreTest, ListAllOrdersByCreationAndSkipsDamagedValues) {
  // The ids run against the creation times: in id order the labels would be third, first, second,
  // so the expected order can only come from sorting by time.
  ASSERT_TRUE(store().PutAs("", entry("cm_a", "third", 300)).isOk());
  ASSERT_TRUE(store().PutAs("", entry("cm_b", "first", 100)).isOk());
  ASSERT_TRUE(store().PutAs("", entry("cm_c", "second", 200)).isOk());
  ASSERT_TRUE(sdb_->knowledge()
                  ->update([](kv::Tx& t) {
                    auto b = t.createBucketIfNotExists(kCodeMapBucket);
                    // Written past the store, as PutAs can only produce valid JSON. The damaged
                    // value must hide itself without breaking the listing of the other three.
                    return (*b)->put("cm_bad", "{not json");
                  })
                  .isOk());
  std::vector<std::string> labels;
  for (const auto& m : store().ListAll())
    labels.push_back(m.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(store().Get("cm_bad"));
}

// Equal creation times keep the order the exchange pass leaves them in: the
// pass run here over the stored order (by id) gives the expected labels.
TEST_F(CodeMapStoreTest, ListAllKeepsTheExchangePassOrderOfEqualTimes) {
  // Tables with repeated times, all equal times, falling times and rising times. In the fourth,
  // the three 2s stand at indexes 2, 5 and 8 and leave the pass as 2, 8, 5, so a stable sort in
  // ListAll would fail here.
  const std::vector<std::vector<int64_t>> tables = {
      {200, 100, 200, 100, 300, 100},    {5, 5, 5, 5}, {9, 8, 7, 6, 5, 4, 3, 2, 1},
      {3, 1, 2, 3, 1, 2, 3, 1, 2, 1, 3}, {1, 2, 3, 4},
  };
  int table = 0;
  for (const std::vector<int64_t>& times : tables) {
    std::vector<std::pair<int64_t, std::string>> want;
    for (size_t i = 0; i < times.size(); ++i) {
      // Counting from 10 keeps every suffix at two digits (the longest table ends at 20), so the
      // byte order of the ids equals the order of insertion, which want also starts from.
      const std::string id = "cm_" + std::to_string(table) + "_" + std::to_string(10 + i);
      ASSERT_TRUE(store().PutAs("", entry(id, "map " + id, times[i])).isOk());
      want.emplace_back(times[i], "map " + id);
    }
    // Swaps on strictly earlier times only. Equal entries are never swapped with each other, yet a
    // swap with a third entry can carry one past the other: times 2, 2, 1 end as third, second,
    // first.
    for (size_t i = 0; i < want.size(); ++i)
      for (size_t k = i + 1; k < want.size(); ++k)
        if (want[k].first < want[i].first) std::swap(want[i], want[k]);
    std::vector<std::string> labels, wantLabels;
    for (const auto& m : store().ListAll())
      labels.push_back(m.Label);
    for (const auto& [t, label] : want)
      wantLabels.push_back(label);
    EXPECT_EQ(labels, wantLabels) << table;
    // Empties the store again, because ListAll would otherwise mix this table's maps into the next
    // one.
    for (size_t i = 0; i < times.size(); ++i)
      ASSERT_TRUE(
          store().deleteRaw("cm_" + std::to_string(table) + "_" + std::to_string(10 + i)).isOk());
    ++table;
  }
}

TEST(CodeMapKeys, LabelToKey) {
  struct Case {
    const char* label;
    const char* key;
  } cases[] = {
      {"auth_flow.v2/Handler", "$auth.flow.v2.hand"},
      {"Auth auth login", "$auth.logi"},
      {"  \t ", "$ref"},
      {"a-b\\c", "$a.b.c"},
      // A cut inside "é" leaves the stored form of the broken byte.
      {"caf\xC3\xA9s", "$caf\xEF\xBF\xBD"},
      {"2fa login", "$2fa.logi"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labelToKey(c.label), c.key) << c.label;
  // Keywords keep whole words and even single letters; the cut to four bytes belongs to the key
  // alone.
  EXPECT_EQ(labelToKeywords("Auth auth x_y"), (std::vector<std::string>{"auth", "x", "y"}));
}

TEST_F(CodeMapStoreTest, UniqueKeysRefusalsAndLookups) {
  CodeMapEntry a = entry("cm_1", "Auth", 1);
  CodeMapEntry a2 = entry("cm_2", "auth two", 2);
  // Set by hand, since the label would give "$auth.two". With "$auth" and "$auth.2" both taken,
  // the next free key below has to be "$auth.3".
  a2.Key = "$auth.2";
  CodeMapEntry gone = entry("cm_3", "Old Thing", 3);
  ASSERT_TRUE(store().PutAs("", a).isOk());
  ASSERT_TRUE(store().PutAs("", a2).isOk());
  ASSERT_TRUE(store().PutAs("", gone).isOk());
  ASSERT_TRUE(
      codemapRetractMark(sdb_, env_.root(), "cm_3", nowTime(), "ann", "moved \"away\"", "m_9"));
  EXPECT_FALSE(codemapRetractMark(sdb_, env_.root(), "cm_3", nowTime(), "ann", "again", ""))
      << "an existing stamp is never replaced";
  // An id without the "cm_" prefix is refused.
  EXPECT_FALSE(codemapRetractMark(sdb_, env_.root(), "n_3", nowTime(), "ann", "x", ""));
  EXPECT_EQ(store().Get("cm_3")->Retracted->Trace, "m_9");
  EXPECT_EQ(events("cm_3").back(), "updated|retracted $old.thin Old Thing: moved \"away\"");

  CodeMapStore s = store();
  // The map's own id is left out of the comparison, so a map may keep the key it already has.
  EXPECT_EQ(uniqueCodeMapKey(&s, "$auth", "cm_1"), "$auth");
  EXPECT_EQ(uniqueCodeMapKey(&s, "$auth", ""), "$auth.3");
  EXPECT_EQ(uniqueCodeMapKey(&s, "$old.thin", ""), "$old.thin.2") << "retracted keys count";
  EXPECT_EQ(uniqueCodeMapKey(nullptr, "$auth", ""), "$auth");

  EXPECT_EQ(duplicateLabelRefusal(&s, "  AUTH "),
            "a codemap labelled \"Auth\" already exists as $auth \xE2\x80\x94 its $key comes from "
            "the label, so a second one with the same label would answer to the same $key. Update "
            "or delete that one (code_codemap_delete $auth), or pick a different label.");
  EXPECT_EQ(duplicateLabelRefusal(&s, "old thing"),
            "a codemap labelled \"Old Thing\" exists as $old.thin but is retracted (moved "
            "\"away\") \xE2\x80\x94 post it again with the same label to restore it.");
  EXPECT_EQ(duplicateLabelRefusal(&s, "other"), "");
  // A label of blanks is empty once trimmed and never counts as a duplicate.
  EXPECT_EQ(duplicateLabelRefusal(&s, "   "), "");

  // References by key with and without "$", by id, by label in another case, and with blanks
  // around them; an empty id means that nothing may be found.
  struct Find {
    const char* ref;
    const char* id;
  } finds[] = {{"auth", "cm_1"},     {"$auth.2", "cm_2"},     {"cm_2", "cm_2"},
               {"AUTH TWO", "cm_2"}, {" $old.thin ", "cm_3"}, {"", ""},
               {"nope", ""}};
  for (const auto& f : finds) {
    auto m = findCodeMap(&s, f.ref);
    EXPECT_EQ(m ? m->ID : "", f.id) << f.ref;
  }
  // An older map matching by label wins over a newer one matching by id.
  CodeMapEntry byLabel = entry("cm_0", "cm_2", 0);
  ASSERT_TRUE(store().PutAs("", byLabel).isOk());
  EXPECT_EQ(findCodeMap(&s, "cm_2")->ID, "cm_0");
  // A stored key without its "$" is found by a reference that has one.
  CodeMapEntry bare = entry("cm_9", "Bare Key", 9);
  bare.Key = "bare.key";
  ASSERT_TRUE(store().PutAs("", bare).isOk());
  EXPECT_EQ(findCodeMap(&s, "$bare.key")->ID, "cm_9");
  EXPECT_EQ(findCodeMap(&s, "bare.key")->ID, "cm_9");
}

}  // namespace
}  // namespace zv::knowledge
