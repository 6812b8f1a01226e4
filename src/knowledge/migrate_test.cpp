/*
 * Checks the conversion on real project databases and a real index, with records of the older form
 * written straight into the buckets. The main test runs a dry run, a real run and a second real
 * run over the same data, so each stage relies on what the one before left behind. Smaller tests
 * cover the empty index, the limit on item lines, a failing write and the text report. Bucket
 * removal is checked twice, through transactions and from outside with the mdb_stat tool.
 */
#include "knowledge/migrate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "knowledge/codemap.h"
#include "knowledge/testing/codefixture.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/supersede.h"
#include "projects/datadir.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

// Top-level buckets holding records, as `mdb_stat -a` lists them (a dropped
// bucket's emptied database may stay listed, with no entries, until the file
// is closed by its last user).
std::set<std::string> mdbBuckets(const std::string& dbFile) {
  std::set<std::string> out;
  // -n tells the tool that the path is the database file itself, not a directory. If the tool
  // cannot run, the set comes back empty, and the checks after the dry run, which expect a bucket
  // to be listed, then fail.
  std::string cmd = "mdb_stat -n -a '" + dbFile + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    all.append(buf, n);
  ::pclose(p);
  std::istringstream in(all);
  const std::string head = "Status of ", entries = "  Entries: ";
  // Name of the block being read. "Status of symmoves" sets it and the following "  Entries: 1"
  // adds it to the result; the unnamed main database and blocks with zero entries are left out.
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) == 0) current = line.substr(head.size());
    if (line.rfind(entries, 0) == 0 && current != "Main DB" && line != entries + "0")
      out.insert(current);
  }
  return out;
}

// A Go file whose method Lock spans line 120.
std::string lockedGo() {
  std::string s = "package store\n\n";
  for (int i = 3; i < 116; ++i)
    s += "// filler " + std::to_string(i) + "\n";
  s += "type Locker struct{}\n\n";              // 116
  s += "func (l *Locker) Lock(n int) int {\n";  // 118
  s += "\tn++\n\tn++\n";                        // 119, 120
  s += "\treturn n\n}\n";                       // 121, 122
  return s;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the reindex; otherwise Locker.Lock would not be in the index.
    fx_.write("store.go", lockedGo());
    fx_.reindex();
    auto h = projects::sdbRegistryGet(fx_.root());
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }

  // Stores a code map value as an older version wrote it (with "files").
  void rawMap(const std::string& id, const std::string& label, const Json& files,
              const Json& symbols, const std::string& storeKey = "") {
    // A nullptr given for files or symbols is stored as JSON null. No keywords are written, so the
    // migration has to supply them.
    Json m = Json::object();
    m["id"] = id;
    m["key"] = labelToKey(label);
    m["label"] = label;
    m["status"] = "done";
    m["files"] = files;
    m["symbols"] = symbols;
    m["created_at"] = "2025-01-01T00:00:00Z";
    m["updated_at"] = "2025-01-01T00:00:00Z";
    const std::string value = encodeJSON(m);
    // A separate store key lets the value carry an id that could not be a key itself.
    const std::string key = storeKey.empty() ? id : storeKey;
    ASSERT_TRUE(sdb_->knowledge()
                    ->update([&](kv::Tx& tx) -> Status {
                      auto b = tx.createBucketIfNotExists(kCodeMapBucket);
                      if (!b) return b.status();
                      return (*b)->put(key, value);
                    })
                    .isOk());
  }
  // Each call moves the clock, so a later note has a new id and a later time. Files is filled so
  // that the main test can see it cleared.
  std::string fact(const std::string& title, std::vector<memory::FactAnchor> anchors,
                   std::string kind = "fact") {
    memory::Note n;
    n.ID = "n_" + std::to_string(++clock_);
    n.Title = title;
    n.Kind = kind;
    n.Format = "text";
    n.Files = {"store/store.go"};
    n.Anchors = std::move(anchors);
    n.CreatedAt = localOffsetTime(fromUnixNano(clock_));
    EXPECT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());
    return n.ID;
  }
  std::string checkpoint(const std::string& payload) {
    memory::JournalEvent e;
    e.Topic = "Store.Lock";
    e.Type = "checkpoint";
    e.Payload = payload;
    EXPECT_TRUE(memory::JournalStore(sdb_).AppendShared(e).isOk());
    // The event went in without an id; AppendShared sets it on e, so it can be read only
    // afterwards.
    return e.ID;
  }
  void memoryWithProof(const std::string& proof) {
    memory::Memory m;
    m.ID = "m_" + std::to_string(++clock_);
    m.TS = localOffsetTime(fromUnixNano(clock_));
    m.Summary = "s";
    m.Status = "open";
    // The record must exist first, because the update below reads it back under the same key to
    // add the member.
    ASSERT_TRUE(memory::putMemory(sdb_, m).isOk());
    // The proof member of the older form, added to the stored value.
    ASSERT_TRUE(sdb_->knowledge()
                    ->update([&](kv::Tx& tx) -> Status {
                      kv::Bucket* b = tx.bucket(memory::kMemoriesBucket);
                      const std::string key = memory::memoryKey(m);
                      Json v = parseJSON(*b->get(key)).value();
                      v["proof"] = parseJSON(proof).value();
                      return b->put(key, encodeJSON(v));
                    })
                    .isOk());
  }
  void deadBucket(const projects::DbRef& db, const std::string& name) {
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists(name);
                    if (!b) return b.status();
                    // One entry is needed, since mdbBuckets skips buckets that hold none.
                    return (*b)->put("k", "v");
                  }).isOk());
  }
  std::string dataFile(const std::string& name) {
    return projects::projectDataDir(fx_.root()) + "/" + name;
  }
  MigrateReport run(bool dry) { return migrateMemoryV2(fx_.store(), sdb_, fx_.root(), dry); }

  testing::CodeFixture fx_;
  projects::SessionsDBPtr sdb_;
  // Nanoseconds, raised by one for each note and memory, which keeps ids distinct and times
  // rising.
  int64_t clock_ = 1'700'000'000'000'000'000;
};

// Order: scanned, converted, already, retracted, so "3/1/1/0" means none was retracted.
std::string counts(const MigrateCount& c) {
  return std::to_string(c.Scanned) + "/" + std::to_string(c.Converted) + "/" +
         std::to_string(c.Already) + "/" + std::to_string(c.Retracted);
}

TEST(MigrateEmpty, AnEmptyIndexGivesOnlyItsError) {
  testing::CodeFixture fx(false);
  auto h = projects::sdbRegistryGet(fx.root());
  ASSERT_TRUE(h.isOk());
  // This checkpoint would be scanned if the passes ran. The zero counts below show that the run
  // returned before them.
  memory::JournalEvent e;
  e.Topic = "T";
  e.Type = "checkpoint";
  e.Payload = R"({"traps":["store.go:1"]})";
  ASSERT_TRUE(memory::JournalStore(*h).AppendShared(e).isOk());
  MigrateReport r = migrateMemoryV2(fx.store(), *h, fx.root(), false);
  EXPECT_EQ(encodeJSON(migrateReportToJson(r)),
            R"({"dry_run":false,"codemaps":{"scanned":0,"converted":0,"already_v2":0,)"
            R"("retracted":0},"facts":{"scanned":0,"converted":0,"already_v2":0,"retracted":0},)"
            R"("checkpoint_traps":{"scanned":0,"converted":0,"already_v2":0,"retracted":0},)"
            R"("memories_with_v1_code_points":0,"errors":["the index is empty or not open: )"
            R"x(nothing is converted (symbols are read from the index)"]})x");
  // The project store is checked before the index, so with both null only the first error appears.
  // With a store but no index, the other one is given.
  EXPECT_EQ(migrateMemoryV2(nullptr, nullptr, fx.root(), true).Errors,
            (std::vector<std::string>{"no project store"}));
  EXPECT_EQ(migrateMemoryV2(nullptr, *h, fx.root(), true).Errors.size(), 1u);
}

// The whole conversion: a dry run and a real run agree, the real one writes,
// and a second run finds everything converted and retracts nothing again.
TEST_F(MigrateTest, DryRunRealRunAndSecondRun) {
  // One map for each outcome: cm_1 lists an indexed file and is converted, cm_2 lists files that
  // do not exist and is retracted, cm_3 has no files and counts as already converted. That gives
  // "3/1/1/1".
  rawMap("cm_1", "record store", Json::array({"store/store.go"}), nullptr);
  rawMap("cm_2", "gone things", Json::array({"gone/a.go", "gone/b.go"}), nullptr);
  rawMap("cm_3", "helper code", nullptr, Json::array({"Helper"}));
  // f1 has one anchor in a symbol and one outside, and a single hit is enough to convert it. f2
  // has only the outside one and is retracted. The fact without anchors is already converted and
  // the decision is not counted: "3/1/1/1" again.
  const std::string f1 =
      fact("get and blank", {{"store/store.go", 11, "", ""}, {"store/store.go", 2, "", ""}});
  const std::string f2 = fact("only blank", {{"store/store.go", 2, "", ""}});
  fact("already", {});
  fact("a plain decision", {}, "decision");
  // Only the first trap carries a file and line, so one of the two gets a reference. The next
  // checkpoint has its references already, and the third offers nothing and is merely scanned:
  // "3/1/1/0".
  const std::string cp1 =
      checkpoint(R"({"traps":["careful at store.go:120 with the count","`Helper` may panic"],)"
                 R"("status":"locking"})");
  checkpoint(R"({"traps":["x"],"trap_refs":[{"text":"x","symbols":["Helper"]}]})");
  checkpoint(R"({"traps":["nothing to anchor here"]})");
  // Of the four proof values only the last has content; the empty string, null and the empty array
  // are not counted, so the total is 1.
  memoryWithProof(R"("")");
  memoryWithProof("null");
  memoryWithProof("[]");
  memoryWithProof(R"({"file":"store.go","line":3})");
  // One dead bucket in each of the three databases, so every way of dropping them is used.
  deadBucket(sdb_->sessions(), "proof_served");
  deadBucket(sdb_->knowledge(), "fact_verify");
  ASSERT_TRUE(fx_.store()
                  ->updateRaw([](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists("symmoves");
                    return b ? (*b)->put("k", "v") : b.status();
                  })
                  .isOk());

  MigrateReport dry = run(true);
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(counts(dry.Codemaps), "3/1/1/1");
  EXPECT_EQ(counts(dry.Facts), "3/1/1/1");
  EXPECT_EQ(counts(dry.Checkpoints), "3/1/1/0");
  EXPECT_EQ(dry.MemoriesWithProof, 1);
  EXPECT_EQ(dry.DeadBuckets,
            (std::vector<std::string>{"proof_served (sessions.db)", "fact_verify (knowledge.db)",
                                      "symmoves (index.db)"}));
  EXPECT_TRUE(dry.Retraction.empty());
  EXPECT_TRUE(dry.Errors.empty()) << dry.Errors[0];
  // Two code maps, two facts and one checkpoint. Records already converted, and the checkpoint
  // with nothing to convert, give no line.
  ASSERT_EQ(dry.Items.size(), 5u);
  // Only the start is compared; the number and names of the symbols depend on the fixture's file.
  EXPECT_EQ(dry.Items[0].rfind("codemap $reco.stor \xE2\x86\x92 ", 0), 0u) << dry.Items[0];
  EXPECT_EQ(dry.Items[1],
            "codemap $gone.thin gone things \xE2\x86\x92 retracted (no symbol found)");
  // Notes come newest first.
  EXPECT_EQ(dry.Items[2], "fact " + f2 + " \xE2\x86\x92 retracted (store/store.go:2 in no symbol)");
  EXPECT_EQ(dry.Items[3], "fact " + f1 + " \xE2\x86\x92 Store.Get");
  EXPECT_EQ(dry.Items[4], "checkpoint " + cp1 + " \xE2\x86\x92 1 traps by symbol");
  // Nothing was written.
  EXPECT_EQ(mdbBuckets(dataFile("sessions.db")).count("proof_served"), 1u);
  EXPECT_EQ(mdbBuckets(dataFile("knowledge.db")).count("fact_verify"), 1u);
  EXPECT_EQ(mdbBuckets(dataFile("index.db")).count("symmoves"), 1u);
  EXPECT_FALSE(CodeMapStore::of(sdb_)->Get("cm_1")->Files.empty());
  // cm_3 would get its keywords in a real run, so this shows that the dry run skips that write
  // too.
  EXPECT_TRUE(CodeMapStore::of(sdb_)->Get("cm_3")->Keywords.empty());

  MigrateReport real = run(false);
  EXPECT_FALSE(real.DryRun);
  EXPECT_EQ(counts(real.Codemaps), counts(dry.Codemaps));
  EXPECT_EQ(counts(real.Facts), counts(dry.Facts));
  EXPECT_EQ(counts(real.Checkpoints), counts(dry.Checkpoints));
  // Nothing changed in between, so the real run must report exactly what the dry run announced.
  EXPECT_EQ(real.Items, dry.Items);
  EXPECT_EQ(real.DeadBuckets, dry.DeadBuckets);
  EXPECT_TRUE(real.Errors.empty()) << real.Errors[0];
  ASSERT_EQ(real.Retraction.rfind("m_", 0), 0u) << real.Retraction;
  // Shared by all three databases; a bucket that was never there passes as well.
  auto gone = [](kv::Tx& tx) {
    for (const std::string& b : deadV1Buckets())
      EXPECT_EQ(tx.bucket(b), nullptr) << b;
    return Status::ok();
  };
  EXPECT_TRUE(sdb_->sessions()->view(gone).isOk());
  EXPECT_TRUE(sdb_->knowledge()->view(gone).isOk());
  EXPECT_TRUE(fx_.store()->viewRaw(gone).isOk());

  CodeMapStore cms = *CodeMapStore::of(sdb_);
  CodeMapEntry m1 = *cms.Get("cm_1");
  EXPECT_TRUE(m1.Files.empty());
  EXPECT_FALSE(m1.Symbols.empty());
  EXPECT_NE(std::find(m1.Keywords.begin(), m1.Keywords.end(), "record"), m1.Keywords.end());
  EXPECT_TRUE(cms.Get("cm_2")->Retracted.has_value());
  // The map's stamp and the report must name the same record, which also proves that the id was
  // cut correctly out of the retraction's answer.
  EXPECT_EQ(cms.Get("cm_2")->Retracted->Trace, real.Retraction);
  EXPECT_EQ(cms.Get("cm_3")->Keywords, (std::vector<std::string>{"helper", "code"}));
  std::optional<memory::Memory> retraction = memory::getMemory(sdb_, real.Retraction);
  ASSERT_TRUE(retraction);
  EXPECT_EQ(retraction->Agent, "zorvane");
  EXPECT_EQ(retraction->Topic, "Memory.Migrate");
  Json rp = parseJSON(retraction->Payload).value();
  // The code map comes before the fact because its pass runs first. The ids sent to the retraction
  // are stored as "retracts".
  EXPECT_EQ(rp["retracts"], Json::array({"cm_2", f2}));
  EXPECT_EQ(rp["reason"],
            "auto: v2 migration \xE2\x80\x94 codemap $gone.thin: no symbol of gone/a.go, "
            "gone/b.go in the index; fact " +
                f2 + ": store/store.go:2 is in no symbol");
  std::vector<memory::Note> current =
      memory::currentNotes(sdb_, memory::NoteStore::of(sdb_).List());
  // Without this flag the checks in the loop would pass unnoticed if f1 were not listed at all.
  bool sawF1 = false;
  for (const memory::Note& n : current) {
    EXPECT_NE(n.ID, f2);
    if (n.ID != f1) continue;
    sawF1 = true;
    EXPECT_TRUE(n.Anchors.empty());
    EXPECT_TRUE(n.Files.empty());
    EXPECT_EQ(n.Symbols, (std::vector<std::string>{"Store.Get"}));
  }
  EXPECT_TRUE(sawF1);
  std::optional<memory::JournalEvent> c = memory::JournalStore(sdb_).Get(cp1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Payload,
            R"({"status":"locking","trap_refs":[{"text":"careful at store.go:120 with the )"
            R"(count","symbols":["Locker.Lock"]}],"traps":["careful at store.go:120 with the )"
            R"(count","`Helper` may panic"]})");

  // Second run: what was converted counts as already converted; what was
  // retracted is no longer listed and no second retraction is written.
  MigrateReport again = run(false);
  // Left are cm_1 and cm_3, then f1 and the fact without anchors. The three checkpoints are
  // scanned again, two of them with references, which gives "3/0/2/0". The proof count stays 1,
  // since those records are counted but never changed.
  EXPECT_EQ(counts(again.Codemaps), "2/0/2/0");
  EXPECT_EQ(counts(again.Facts), "2/0/2/0");
  EXPECT_EQ(counts(again.Checkpoints), "3/0/2/0");
  EXPECT_EQ(again.MemoriesWithProof, 1);
  EXPECT_TRUE(again.Retraction.empty());
  EXPECT_TRUE(again.Items.empty());
  EXPECT_TRUE(again.DeadBuckets.empty());
  EXPECT_TRUE(again.Errors.empty());

  // Once the files are closed, mdb_stat no longer lists the dropped buckets.
  ASSERT_TRUE(sdb_->close().isOk());
  ASSERT_TRUE(fx_.store()->close().isOk());
  sdb_.reset();
  for (const char* db : {"sessions.db", "knowledge.db", "index.db"}) {
    const std::set<std::string> names = mdbBuckets(dataFile(db));
    for (const std::string& b : deadV1Buckets())
      EXPECT_EQ(names.count(b), 0u) << db << " " << b;
  }
}

// The items stop at 60; the counts do not.
TEST_F(MigrateTest, ItemsStopAtSixty) {
  // One more than the limit. None of the maps resolves, so each would add a line; a dry run is
  // enough, as items are collected the same way.
  for (int i = 0; i < 61; ++i)
    rawMap("cm_" + std::to_string(100 + i), "gone " + std::to_string(i), Json::array({"gone/x.go"}),
           nullptr);
  MigrateReport r = run(true);
  EXPECT_EQ(r.Codemaps.Retracted, 61);
  EXPECT_EQ(r.Items.size(), kMigrateItemsMax);
}

// A keyword write-back that fails is reported, the counts unchanged.
TEST_F(MigrateTest, FailedWriteBacksAreReported) {
  // An id longer than a store key: the map reads back but cannot be written.
  const std::string longID = "cm_" + std::string(600, '9');
  // Has symbols but neither files nor keywords, so the run tries to write keywords back under the
  // map's own id. That id has 603 bytes, over LMDB's default key limit of 511, while the short
  // store key lets the map be read.
  rawMap(longID, "helper keys", nullptr, Json::array({"Helper"}), "cm_short");
  MigrateReport r = run(false);
  // Still counted as already converted; the failure shows in the errors alone.
  EXPECT_EQ(counts(r.Codemaps), "1/0/1/0");
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].rfind("codemap " + longID + ": ", 0), 0u) << r.Errors[0];
}

TEST(MigrateText, ReportLines) {
  MigrateReport r;
  r.DryRun = true;
  // Facts is left out on purpose of the values set here: its line must appear with zeros, while
  // empty buckets, retraction, items and errors give no line at all.
  r.Codemaps = {3, 1, 1, 1};
  r.Checkpoints = {2, 1, 0, 0};
  r.MemoriesWithProof = 4;
  EXPECT_EQ(migrateReportText(r),
            "Vorurav v2 migration \xE2\x80\x94 DRY RUN (nothing written)\n"
            "  codemaps          scanned 3 \xC2\xB7 converted 1 \xC2\xB7 already v2 1 \xC2\xB7 "
            "retracted 1\n"
            "  facts             scanned 0 \xC2\xB7 converted 0 \xC2\xB7 already v2 0 \xC2\xB7 "
            "retracted 0\n"
            "  checkpoint traps  scanned 2 \xC2\xB7 converted 1 \xC2\xB7 already v2 0 \xC2\xB7 "
            "retracted 0\n"
            "  memories with v1 code points (history, not shown): 4");
  r.DryRun = false;
  r.DeadBuckets = {"a (x)", "b (y)"};
  r.Retraction = "m_1";
  r.Items = {"one"};
  r.Errors = {"buckets: no"};
  const std::string text = migrateReportText(r);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Vorurav v2 migration \xE2\x80\x94 DONE");
  // Fixes the order of the optional lines: buckets, retraction, items, errors.
  EXPECT_NE(text.find("\n  dead v1 buckets: a (x), b (y)\n  retraction memory: m_1 "
                      "(memory_get{id})\n  - one\n  ! buckets: no"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace zv::knowledge
