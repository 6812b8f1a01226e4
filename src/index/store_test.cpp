/*
 * Exercises the index store from outside: batches of records go in, and the results are checked
 * both through the store's cached reads and through the raw keys of index.db, so the two views
 * must agree. The shared fixture opens one store per test under its own root. Tests that care
 * about what is really on disk close that store and open another, because the first read of a new
 * store loads its cache from the database. Others make a write, a load or the database file itself
 * fail and check what survives. The remaining tests pin the exact JSON bytes of records, the key
 * length limit and the wait for a store that another process holds.
 */
#include "index/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/smaps.h"
#include "index/seams.h"
#include "index/testing/env.h"
#include "index/testing/settings.h"
#include "kv/kvresident.h"
#include "kv/testing/mapclock.h"
#include "projects/datadir.h"
#include "projects/dbfile.h"
#include "projects/split.h"

namespace zv::index {
namespace {

using testing::IndexEnv;
using testing::mdbKeys;
using testing::writeFile;

Symbol storeSym(std::string name, std::string kind = "function", std::string qual = "") {
  Symbol s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.line = 3;
  s.qualified = std::move(qual);
  return s;
}

// The fixed time has a nanosecond part, so encoding must keep all nine digits: 1700000000123456789
// becomes 2023-11-14T22:13:20.123456789Z. ModTime and Size are non-zero so that both appear in the
// JSON.
FileRecord rec(std::string path, std::vector<Symbol> syms, std::string lang = "go") {
  FileRecord r;
  r.Path = std::move(path);
  r.Language = std::move(lang);
  r.Hash = "0123456789abcdef";
  r.Symbols = std::move(syms);
  r.IndexedAt = fromUnixNano(1700000000123456789LL);
  r.ModTime = 1700000000000000000LL;
  r.Size = 42;
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed open ends SetUp here with store still null, a case TearDown has to allow for.
    auto s = openStore(env.root());
    ASSERT_TRUE(s.isOk()) << s.message();
    store = *s;
    dbFile = projects::projectDataDir(env.root()) + "/index.db";
  }
  void TearDown() override {
    // The pointer is null when the open failed or when a test has closed and dropped the store
    // itself.
    if (store) (void)store->close();
  }
  // Reads through the cache, so the first call on a newly opened store also triggers its load.
  // Tests rely on this to start a load at a chosen moment.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : *store->cachedFiles())
      out.emplace_back(r->Path);
    return out;
  }
  // Declared first, so it is destroyed last: the root outlives the store handle that works inside
  // it.
  IndexEnv env;
  StorePtr store;
  std::string dbFile;
};

TEST(FileRecordJson, ExactForm) {
  // Locals are destroyed in reverse order, so this object has to come before the zone setting.
  // Declared after it, the destructor would reload the zone while the test's value was still in
  // place.
  struct TzReload {
    ~TzReload() { ::tzset(); }  // runs after the zone below is restored
  } reload;
  zv::testing::ScopedEnv tz("TZ", std::string("UTC"));
  ::tzset();
  struct Case {
    FileRecord r;
    std::string want;
  };
  // A record with nothing but a path shows the forms for absent values: symbols is null rather
  // than an empty list, the unset time is year 1, and mtime and size are left out when zero.
  FileRecord empty;
  empty.Path = "a.txt";
  FileRecord full = rec("src/a.go", {storeSym("Run")});
  // Set by hand because this record is encoded directly and does not pass through replaceFiles,
  // which would set it.
  full.Symbols[0].file = "src/a.go";
  std::vector<Case> cases = {
      {empty,
       R"({"path":"a.txt","language":"","hash":"","symbols":null,"indexed_at":"0001-01-01T00:00:00Z"})"},
      {full,
       R"({"path":"src/a.go","language":"go","hash":"0123456789abcdef","symbols":[{"symbol":"Run","kind":"function","line":3,"file":"src/a.go"}],"indexed_at":"2023-11-14T22:13:20.123456789Z","mtime":1700000000000000000,"size":42})"},
  };
  // Checked in both directions, so a null symbols value must decode to a record equal to one with
  // an empty list, and no time digit may be lost on the way back.
  for (const auto& c : cases) {
    EXPECT_EQ(encodeFileRecord(c.r), c.want);
    auto back = fileRecordFromJson(c.want);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(*back, c.r);
  }
  // Valid JSON without a path is refused as well as text that is not JSON.
  EXPECT_FALSE(fileRecordFromJson("{\"language\":\"go\"}").isOk());
  EXPECT_FALSE(fileRecordFromJson("not json").isOk());
}

// A key of exactly 511 bytes is kept as it is; a longer one is cut to 511. The cut form is the
// first 446 bytes, a NUL byte at index 446 and 64 more bytes (446 + 1 + 64 = 511). The 600 and 601
// byte keys share their first 446 bytes, so only those last 64 can tell them apart.
TEST(StoreKey, LongKeysAreHashedToTheLimit) {
  std::string shortKey(511, 'a');
  EXPECT_EQ(storeKey(shortKey), shortKey);
  std::string longKey(600, 'b');
  std::string k = storeKey(longKey);
  EXPECT_EQ(k.size(), 511u);
  EXPECT_EQ(k.substr(0, 446), longKey.substr(0, 446));
  EXPECT_EQ(k[446], '\0');
  EXPECT_NE(storeKey(longKey + "x"), k);
}

// A symbol's key is the path, '#', and the qualified name if there is one, else the plain name:
// method M with qualified name T.M is stored as b.go#T.M. Two symbols with the same key in one
// file therefore share one database entry.
TEST_F(StoreTest, BucketsAndKeysAsMdbDumpSeesThem) {
  std::vector<FileRecord> batch = {
      rec("b.go", {storeSym("Beta"), storeSym("M", "method", "T.M")}),
      rec("a.go", {storeSym("Alpha"), storeSym("Alpha")}),  // repeated key: one entry
  };
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  EXPECT_EQ(batch[0].Symbols[0].file, "b.go");  // set in the records passed in
  EXPECT_EQ(mdbKeys(dbFile, "files"), (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "symbols"),
            (std::vector<std::string>{"a.go#Alpha", "b.go#Beta", "b.go#T.M"}));

  // Saving again after a rename drops the old symbol entry.
  std::vector<FileRecord> again = {rec("b.go", {storeSym("Gamma")})};
  ASSERT_TRUE(store->replaceFiles(again).isOk());
  EXPECT_EQ(mdbKeys(dbFile, "symbols"), (std::vector<std::string>{"a.go#Alpha", "b.go#Gamma"}));

  // The value goes in as a number and comes back as text, "2".
  ASSERT_TRUE(store->setMeta("symbol_schema", 2).isOk());
  EXPECT_EQ(mdbKeys(dbFile, "meta"), (std::vector<std::string>{"symbol_schema"}));
  EXPECT_EQ(store->getMeta("symbol_schema").value_or(""), "2");

  // Deleting a file takes its symbol entries along, otherwise a.go#Alpha would stay behind without
  // a stored file.
  ASSERT_TRUE(store->deleteFile("a.go").isOk());
  EXPECT_EQ(mdbKeys(dbFile, "files"), (std::vector<std::string>{"b.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "symbols"), (std::vector<std::string>{"b.go#Gamma"}));

  // Reset clears the meta bucket and the cache too, not just files and symbols.
  ASSERT_TRUE(store->reset().isOk());
  EXPECT_TRUE(mdbKeys(dbFile, "files").empty());
  EXPECT_TRUE(mdbKeys(dbFile, "meta").empty());
  EXPECT_TRUE(store->cachedFiles()->empty());
}

// The raw transactions reach every bucket of index.db; a closed store refuses.
TEST_F(StoreTest, RawTransactionsWalkAndDropBuckets) {
  ASSERT_TRUE(store
                  ->updateRaw([](kv::Tx& tx) -> Status {
                    auto b = tx.createBucketIfNotExists("symmoves");
                    if (!b) return b.status();
                    return (*b)->put("k", "v");
                  })
                  .isOk());
  std::vector<std::string> names;
  ASSERT_TRUE(store
                  ->viewRaw([&](kv::Tx& tx) {
                    names = tx.bucketNames();
                    return Status::ok();
                  })
                  .isOk());
  // Bucket names come back in sorted order, so the added bucket is last here because of its name
  // and not because it was created last.
  EXPECT_EQ(names, (std::vector<std::string>{"files", "meta", "symbols", "symmoves"}));
  ASSERT_TRUE(store->updateRaw([](kv::Tx& tx) { return tx.deleteBucket("symmoves"); }).isOk());
  ASSERT_TRUE(store
                  ->viewRaw([&](kv::Tx& tx) {
                    names = tx.bucketNames();
                    return Status::ok();
                  })
                  .isOk());
  EXPECT_EQ(names, (std::vector<std::string>{"files", "meta", "symbols"}));
  ASSERT_TRUE(store->close().isOk());
  EXPECT_FALSE(store->viewRaw([](kv::Tx&) { return Status::ok(); }).isOk());
  EXPECT_FALSE(store->updateRaw([](kv::Tx&) { return Status::ok(); }).isOk());
  // Dropping the pointer keeps TearDown from closing the store a second time.
  store.reset();
}

// The path has 604 bytes (300 + 1 + 300 + 3), so its own key and its symbols' keys are all
// shortened. The full path can then no longer be read from the key, and has to come from the
// stored value.
TEST_F(StoreTest, OverLongPathsWork) {
  std::string longPath = std::string(300, 'd') + "/" + std::string(300, 'e') + ".go";
  // The keys for F and G agree in far more than their first 446 bytes, so they stay separate
  // entries only through their last bytes.
  std::vector<FileRecord> batch = {rec(longPath, {storeSym("F"), storeSym("G")}),
                                   rec("x.go", {storeSym("X")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  ASSERT_TRUE(store->getFile(longPath).isOk());
  // A fresh store reads the record back from its value.
  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk()) << reopened.message();
  store = *reopened;
  auto got = store->getFile(longPath);
  ASSERT_TRUE(got.isOk());
  EXPECT_EQ(got->Symbols.size(), 2u);
  EXPECT_EQ(store->symbolsNamed("G").size(), 1u);
  // The bound allows three characters for each of the 511 key bytes, 1533 in all.
  for (const auto& k : mdbKeys(dbFile, "symbols"))
    EXPECT_LE(k.size(), 511u * 3);
  // Deletion has to derive the same shortened keys again, or entries of the long path would remain
  // next to x.go#X.
  ASSERT_TRUE(store->deleteFile(longPath).isOk());
  EXPECT_EQ(paths(), (std::vector<std::string>{"x.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "symbols"), (std::vector<std::string>{"x.go#X"}));
}

// The hook counts writes that changed something: an empty batch succeeds without calling it, while
// one file without symbols is enough to call it once.
TEST_F(StoreTest, EmptyBatchDoesNothing) {
  int scheduled = 0;
  IndexHooks h;
  h.scheduleCodemapRetire = [&](const StorePtr&) { ++scheduled; };
  setIndexHooks(h);
  std::vector<FileRecord> none;
  EXPECT_TRUE(store->replaceFiles(none).isOk());
  EXPECT_EQ(scheduled, 0);
  std::vector<FileRecord> one = {rec("a.go", {})};
  EXPECT_TRUE(store->replaceFiles(one).isOk());
  EXPECT_EQ(scheduled, 1);
}

// 1001 paths are deleted in chunks of 500, 500 and 1, each committed on its own. A failure
// therefore loses only the chunk it hits, and the returned count tells how far the deletion got.
TEST_F(StoreTest, DeleteFilesInChunks) {
  int scheduled = 0;
  IndexHooks h;
  h.scheduleCodemapRetire = [&](const StorePtr&) { ++scheduled; };
  setIndexHooks(h);
  std::vector<FileRecord> batch;
  std::vector<std::string> all;
  for (int i = 0; i < 1001; ++i) {
    char name[32];
    // Zero padding makes path order equal number order, so f1000.go is the one path left for the
    // third chunk.
    std::snprintf(name, sizeof name, "f%04d.go", i);
    batch.push_back(rec(name, {storeSym("S")}));
    all.push_back(name);
  }
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  // The batch write above has called the hook as well, so the count starts again before the
  // deletion.
  scheduled = 0;

  // The third chunk fails: the first two stay committed.
  env.settings().failWriteAfter = 2;
  // The count is meaningful even when the status is an error: it covers the committed chunks, 2 x
  // 500 = 1000, and the hook has run once for each of them.
  auto [count, st] = store->deleteFiles(all);
  EXPECT_FALSE(st.isOk());
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(paths(), (std::vector<std::string>{"f1000.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "files"), (std::vector<std::string>{"f1000.go"}));
  EXPECT_EQ(scheduled, 2);

  // Paths never indexed are counted and schedule nothing.
  scheduled = 0;
  auto [n2, st2] = store->deleteFiles({"nope1.go", "nope2.go"});
  EXPECT_TRUE(st2.isOk());
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(scheduled, 0);
}

TEST_F(StoreTest, FailedBatchChangesNothing) {
  std::vector<FileRecord> a = {rec("a.go", {storeSym("A")})};
  ASSERT_TRUE(store->replaceFiles(a).isOk());
  // Zero lets no further write through, so the next batch fails. It is set only after a.go is
  // stored, as that write has to succeed.
  env.settings().failWriteAfter = 0;
  std::vector<FileRecord> b = {rec("b.go", {storeSym("B")})};
  EXPECT_FALSE(store->replaceFiles(b).isOk());
  // Cache and database are both checked, since a cache updated ahead of a failed commit would list
  // b.go with nothing stored behind it.
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "files"), (std::vector<std::string>{"a.go"}));
}

TEST_F(StoreTest, StampsAndLookups) {
  std::vector<FileRecord> a = {rec("src/a.go", {storeSym("A")})};
  ASSERT_TRUE(store->replaceFiles(a).isOk());
  // A stamp for a path that is not indexed is ignored without an error and creates no record.
  ASSERT_TRUE(store->setFileStamps({{"src/a.go", {7, 8}}, {"missing.go", {1, 1}}}).isOk());
  // Backslashes count as slashes both here on lookup and below on saving, where win\b.go is found
  // as win/b.go.
  auto got = store->getFile("src\\a.go");
  ASSERT_TRUE(got.isOk());
  EXPECT_EQ(got->ModTime, 7);
  EXPECT_EQ(got->Size, 8);
  EXPECT_EQ(store->getFile("missing.go").message(), "file not found");
  EXPECT_EQ(paths(), (std::vector<std::string>{"src/a.go"}));

  std::vector<FileRecord> b = {rec("win\\b.go", {storeSym("B")})};
  ASSERT_TRUE(store->replaceFiles(b).isOk());
  EXPECT_TRUE(store->getFile("win/b.go").isOk());
}

using zv::testing::residentKiBOf;

// Time is moved by hand, so the idle rule is tested without waiting. The idle time is measured
// from the last use of the map, and each drop is checked against the resident size of index.db in
// this process.
TEST_F(StoreTest, MappedPagesAreGivenBackAfterAnIdleTime) {
  ManualClock clk;
  // This succeeds only if the store's file is already known to the map bookkeeping, so it has to
  // follow SetUp's open.
  ASSERT_TRUE(kv::setMapUseClock(dbFile, &clk));
  std::vector<FileRecord> batch;
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pkg/f%04d.go", i);
    FileRecord r =
        rec(name, {storeSym("S" + std::to_string(i)), storeSym("T" + std::to_string(i))});
    // 400 bytes in each of 2000 records give 800,000 bytes of hashes alone, which is why the total
    // read back must exceed that number and the map has enough pages for a drop to show.
    r.Hash = std::string(400, static_cast<char>('a' + i % 26));
    batch.push_back(std::move(r));
  }
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  // Reads every page of the database through the store's handle.
  auto readAll = [&] {
    size_t bytes = 0;
    EXPECT_TRUE(store
                    ->viewRaw([&](kv::Tx& tx) {
                      return dbEach(tx, "files", [&](const std::string& k, const std::string& v) {
                        bytes += k.size() + v.size();
                        return Status::ok();
                      });
                    })
                    .isOk());
    return bytes;
  };
  const size_t stored = readAll();
  ASSERT_GT(stored, 800000u);
  const long held = residentKiBOf(dbFile);
  ASSERT_GT(held, 500);

  // Not before the idle time, which counts from the last use.
  clk.advance(kv::kMapIdle - std::chrono::seconds(1));
  EXPECT_EQ(kv::dropIdleMapPages(kv::kMapIdle), 0u);
  EXPECT_EQ(readAll(), stored);
  // By now one and a half idle times, less a second, have passed since the first read, but only
  // half of one since the last. A rule that counted from the first read would drop the pages here.
  clk.advance(kv::kMapIdle / 2);
  EXPECT_EQ(kv::dropIdleMapPages(kv::kMapIdle), 0u)
      << "a read in between starts the idle time again";
  EXPECT_GE(residentKiBOf(dbFile), held);

  // Given back once the idle time has passed, once per stretch of idleness.
  clk.advance(kv::kMapIdle);
  // One and a half idle times now lie between the last read and this call. The second call below
  // returns 0 because nothing has used the map since this drop.
  EXPECT_GT(kv::dropIdleMapPages(kv::kMapIdle), 0u);
  EXPECT_LT(residentKiBOf(dbFile), held / 10);
  EXPECT_EQ(kv::dropIdleMapPages(kv::kMapIdle), 0u);

  // The next read answers the same and holds the pages again.
  EXPECT_EQ(readAll(), stored);
  EXPECT_GE(residentKiBOf(dbFile), held);
  clk.advance(kv::kMapIdle);
  // The limit is the caller's argument: after the same idle stretch, one hour is not yet reached
  // while kMapIdle is.
  EXPECT_EQ(kv::dropIdleMapPages(std::chrono::hours(1)), 0u);
  EXPECT_GT(kv::dropIdleMapPages(kv::kMapIdle), 0u);
  EXPECT_LT(residentKiBOf(dbFile), held / 10);
  // The clock is a local of this test and the store stays open until TearDown, so the pointer must
  // be taken back before it goes out of scope.
  kv::setMapUseClock(dbFile, nullptr);
}

// The counts follow different rules. Kinds includes nested methods and symbols without a name,
// giving class 1, method 2 and variable 1, while SymbolCount takes only the named top-level symbol
// and is 1.
TEST_F(StoreTest, StatsCountRecordsExtensionsAndKinds) {
  Result<Stats> empty = store->getStats();
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(
      encodeJSON(statsToJson(*empty)),
      R"({"symbol_count":0,"edge_count":0,"file_count":0,"languages":{},"extensions":{},"kinds":{},"last_update":"0001-01-01T00:00:00Z"})");

  Symbol cls = storeSym("C", "class");
  cls.methods = {storeSym("m", "method"), storeSym("n", "method")};
  std::vector<FileRecord> batch = {
      rec("Makefile", {}, ""),
      rec("dir.d/README", {}, "text"),
      rec("Main.GO", {cls, storeSym("", "variable")}),
      rec(".gitignore", {}, "text"),
  };
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  ASSERT_TRUE(store->setMeta("last_update", "2024-01-02T03:04:05Z").isOk());
  Result<Stats> got = store->getStats();
  ASSERT_TRUE(got.isOk());
  const Stats& s = *got;
  EXPECT_EQ(s.FileCount, 4);
  EXPECT_EQ(s.SymbolCount, 1);
  // Extensions are lower-cased, so Main.GO counts as .go. The dot in dir.d belongs to a directory
  // and gives README no extension, whereas .gitignore counts as an extension as a whole.
  EXPECT_EQ(s.Extensions,
            (std::map<std::string, int64_t>{{"(no ext)", 2}, {".go", 1}, {".gitignore", 1}}));
  EXPECT_EQ(s.Languages, (std::map<std::string, int64_t>{{"", 1}, {"go", 1}, {"text", 2}}));
  EXPECT_EQ(s.Kinds,
            (std::map<std::string, int64_t>{{"class", 1}, {"method", 2}, {"variable", 1}}));
  EXPECT_EQ(formatRFC3339UTC(s.LastUpdate), "2024-01-02T03:04:05Z");
}

// Only keep.go exists on disk. The other three go because they are missing or lie above the root.
TEST_F(StoreTest, PurgeRemovesGoneAndOutsideRecordsOnly) {
  writeFile(env.root() + "/keep.go", "package x\n");
  std::vector<FileRecord> batch = {rec("keep.go", {}), rec("gone.go", {}), rec("../outside.go", {}),
                                   rec("sub/deleted.go", {})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  EXPECT_EQ(store->purgeMissingFiles(env.root()), 3);
  EXPECT_EQ(paths(), (std::vector<std::string>{"keep.go"}));

  // A root that cannot be reached removes nothing.
  std::vector<FileRecord> more = {rec("other.go", {})};
  ASSERT_TRUE(store->replaceFiles(more).isOk());
  // Neither listed file can be found under this root, yet both stay. Otherwise a root that is away
  // for a while would empty the whole index.
  EXPECT_EQ(store->purgeMissingFiles(env.root() + "/no-such-root"), 0);
  EXPECT_EQ(paths().size(), 2u);
}

// The cache keeps more than the symbols bucket does: both symbols named Dup have their own entry
// here, though they share one database key. Entries are compared by byte, so capitals sort before
// small letters and Init comes before init.
TEST_F(StoreTest, CacheEntriesAndNames) {
  Symbol a = storeSym("Init");
  Symbol b = storeSym("init");
  Symbol dup1 = storeSym("Dup");
  dup1.line = 1;
  Symbol dup2 = storeSym("Dup");
  dup2.line = 2;
  Symbol qual = storeSym("Run", "method", "Srv.Run");
  qual.doc = "Runs The Server";
  qual.calls = {"Listen", "Serve"};
  std::vector<FileRecord> batch = {rec("a_test.go", {a, b, dup1, dup2, qual}),
                                   rec("empty.go", {storeSym(""), storeSym("")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());

  auto flat = store->flatEntries();
  ASSERT_EQ(flat->entries.size(), 5u);  // the empty names give no entries
  std::vector<std::string> order;
  for (const auto* e : flat->entries)
    order.push_back(std::string(e->sym->name.str()) + ":" + std::to_string(e->sym->line));
  // symbolKey order: a_test.go#Dup (twice, list order), #Init, #Srv.Run, #init.
  EXPECT_EQ(order, (std::vector<std::string>{"Dup:1", "Dup:2", "Init:3", "Run:3", "init:3"}));
  const SymEntry* run = flat->entries[3];
  // Entries carry lower-cased text for searching, while the symbol behind them keeps its spelling.
  // The search text joins the doc, the qualified name and the calls.
  EXPECT_EQ(run->qual(), "srv.run");
  EXPECT_TRUE(run->test);
  EXPECT_EQ(run->hay(), "runs the server   srv.run listen serve");
  EXPECT_EQ(paths(), (std::vector<std::string>{"a_test.go", "empty.go"}));

  // Lookup by name respects case, so Init and init each find one symbol.
  EXPECT_EQ(store->symbolsNamed("init").size(), 1u);
  EXPECT_EQ(store->symbolsNamed("Init").size(), 1u);
  EXPECT_EQ(store->symbolsNamed("Dup").size(), 2u);
  EXPECT_TRUE(store->symbolsNamed("Nope").empty());

  // A reader holding the list keeps the records after they leave the cache.
  auto held = store->flatEntries();
  ASSERT_TRUE(store->deleteFile("a_test.go").isOk());
  EXPECT_EQ(held->entries[3]->sym->qualified, "Srv.Run");
  EXPECT_TRUE(store->flatEntries()->entries.empty());
  EXPECT_TRUE(store->symbolsNamed("Dup").empty());
}

// Every list the cache hands out carries the name index of its own entries:
// equal lower-case names share a number, and an entry lists the numbers of
// the calls that name an entry (case ignored), in call order.
TEST_F(StoreTest, FlatListCarriesItsNameIndex) {
  Symbol run = storeSym("Run");
  run.calls = {"INIT", "Listen", "dup"};
  std::vector<FileRecord> batch = {rec("a.go", {storeSym("Init"), storeSym("init"), run}),
                                   rec("b.go", {storeSym("Dup")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());

  // Rebuilds the names from their numbers and compares names and calls with the expected lists. An
  // ASSERT that fails in here leaves only the lambda, not the test.
  auto check = [](const FlatEntries& flat, const std::vector<std::string>& names,
                  const std::vector<std::vector<std::string>>& calls) {
    const NameIndex& ix = flat.names;
    ASSERT_EQ(flat.entries.size(), names.size());
    ASSERT_EQ(ix.nameOf.size(), names.size());
    // The calls of entry p are the range from callsAt[p] up to callsAt[p + 1], so one more offset
    // than there are entries is needed to end the last range.
    ASSERT_EQ(ix.callsAt.size(), names.size() + 1);
    std::vector<std::string> byNumber(ix.names);
    for (size_t p = 0; p < names.size(); ++p) {
      EXPECT_EQ(flat.entries[p]->name(), names[p]);
      ASSERT_LT(ix.nameOf[p], ix.names);
      if (byNumber[ix.nameOf[p]].empty()) byNumber[ix.nameOf[p]] = names[p];
      EXPECT_EQ(byNumber[ix.nameOf[p]], names[p]) << "one number, two names";
    }
    for (const auto& n : byNumber)
      EXPECT_FALSE(n.empty()) << "a number without an entry";
    // This needs its own loop, because a call may carry a number first seen at a later entry: Run
    // at position 1 calls dup at position 3.
    for (size_t p = 0; p < names.size(); ++p) {
      std::vector<std::string> got;
      for (uint32_t k = ix.callsAt[p]; k < ix.callsAt[p + 1]; ++k)
        got.push_back(byNumber[ix.calls[k]]);
      EXPECT_EQ(got, calls[p]) << names[p];
    }
  };
  // Entries in symbolKey order: Init, Run, init.
  auto first = store->flatEntries();
  // Run calls INIT, Listen and dup. Listen names no entry yet and is left out, and both Init and
  // init share the number that INIT refers to.
  check(*first, {"init", "run", "init", "dup"}, {{}, {"init", "dup"}, {}, {}});

  // A write hands out a new list whose index follows the new entries; the
  // list held from before keeps its own.
  Symbol dup = storeSym("Dup");
  dup.calls = {"Listen", "Run"};
  batch = {rec("b.go", {dup, storeSym("Listen")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  auto second = store->flatEntries();
  EXPECT_NE(second, first);
  // Only b.go was written, yet the calls of Run in a.go change too: Listen now names an entry and
  // takes its place between init and dup.
  check(*second, {"init", "run", "init", "dup", "listen"},
        {{}, {"init", "listen", "dup"}, {}, {"listen", "run"}, {}});
  check(*first, {"init", "run", "init", "dup"}, {{}, {"init", "dup"}, {}, {}});
  EXPECT_EQ(store->flatEntries(), second);  // kept until the next write

  ASSERT_TRUE(store->deleteFile("a.go").isOk());
  // With a.go gone, the call from Dup to Run names nothing and disappears, leaving only listen.
  check(*store->flatEntries(), {"dup", "listen"}, {{"listen"}, {}});
}

// One value that does not parse costs only its own record: c.go is skipped and the load still
// succeeds with the other two.
TEST_F(StoreTest, LoadSkipsUnreadableValuesAndSeesEarlierWrites) {
  std::vector<FileRecord> batch = {rec("a.go", {storeSym("A")}), rec("b.go", {storeSym("B")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());  // before the first read
  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk());
  store = *reopened;
  {
    // Put after the open check (which would have set the file aside), through
    // the store's own handle.
    auto db = projects::openDbFile(dbFile, kv::Options{});
    ASSERT_TRUE(db.isOk());
    ASSERT_TRUE(
        (*db)->update([](kv::Tx& tx) { return tx.bucket("files")->put("c.go", "{oops"); }).isOk());
  }
  // Opening alone does not load the cache; the call to paths() on the next line does.
  EXPECT_FALSE(store->cacheLoaded());
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_TRUE(store->cacheLoaded());
}

// A damaged index.db (cut short, a record that no longer decodes, a symbol
// entry of no stored file) is kept aside and replaced by a fresh store, with
// one line in the index log; a whole one opens as it is.
TEST_F(StoreTest, DamagedIndexIsSetAsideAndStartedAfresh) {
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i)
    many.push_back("pkg/file" + std::to_string(i) + ".go");
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"whole", [] {}},
      {"cut short",
       [&] {
         struct stat st;
         ASSERT_EQ(::stat(dbFile.c_str(), &st), 0);
         ASSERT_EQ(::truncate(dbFile.c_str(), st.st_size / 2), 0);
       }},
      {"record bytes overwritten",
       [&] {
         // Every copy (older page versions may still hold one).
         std::string bytes = testing::readFile(dbFile);
         // The closing quote and the .go keep this from matching longer names such as
         // pkg/file70.go.
         const std::string needle = "\"path\":\"pkg/file7.go\"";
         ASSERT_NE(bytes.find(needle), std::string::npos);
         std::FILE* f = std::fopen(dbFile.c_str(), "r+b");
         ASSERT_TRUE(f);
         for (size_t at = bytes.find(needle); at != std::string::npos;
              at = bytes.find(needle, at + 1)) {
           // Six bytes replace the six characters of "path" with its quotes, so the file keeps its
           // length and layout and only the JSON inside the record is broken.
           std::fseek(f, static_cast<long>(at), SEEK_SET);
           std::fwrite("\x01\x02\x03\x04\x05\x06", 1, 6, f);
         }
         std::fclose(f);
       }},
      {"orphan symbol",
       [&] {
         // The store is closed at this point, so the damage is in place before the next open runs
         // its check, and the handle is released again for that open.
         auto db = projects::openDbFile(dbFile, kv::Options{});
         ASSERT_TRUE(db.isOk());
         ASSERT_TRUE(
             (*db)
                 ->update([](kv::Tx& tx) { return tx.bucket("symbols")->put("gone.go#F", "{}"); })
                 .isOk());
         ASSERT_TRUE(projects::releaseDb(std::move(*db)).isOk());
       }},
  };
  // Kept files pile up from case to case, as nothing removes them. After the three damaging cases
  // the directory holds three.
  int expectKept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileRecord> batch;
    for (const auto& p : many)
      batch.push_back(rec(p, {storeSym("F" + std::to_string(batch.size()))}));
    ASSERT_TRUE(store->reset().isOk());
    ASSERT_TRUE(store->replaceFiles(batch).isOk());
    ASSERT_TRUE(store->close().isOk());
    store.reset();
    c.damage();
    const bool whole = std::string(c.what) == "whole";
    // The log also runs on through all cases, so only lines added by this open are counted.
    const size_t logBefore = testing::indexLogMessages(env.root()).size();
    auto reopened = openStore(env.root());
    ASSERT_TRUE(reopened.isOk()) << reopened.message();
    store = *reopened;
    EXPECT_EQ(paths().size(), whole ? many.size() : 0u);
    auto log = testing::indexLogMessages(env.root());
    int lines = 0;
    for (size_t i = logBefore; i < log.size(); ++i)
      if (log[i].find("index.db is damaged") != std::string::npos) ++lines;
    EXPECT_EQ(lines, whole ? 0 : 1);
    // The damaged file is kept beside the fresh one.
    int kept = 0;
    std::string dir = projects::projectDataDir(env.root());
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("index.db.damaged-", 0) == 0) ++kept;
    if (!whole) ++expectKept;
    EXPECT_EQ(kept, expectKept);
  }
}

// Commits that happen while the cache loads are applied to the loaded cache.
TEST_F(StoreTest, CommitsDuringTheLoadAreNotLost) {
  // The load runs on the test's thread and the hook is called from within it. Both commits made
  // there must show in the result: c.go appears and a.go is gone, in the cache as well as in the
  // database.
  std::vector<FileRecord> batch = {rec("a.go", {storeSym("A")}), rec("b.go", {storeSym("B")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk());
  store = *reopened;
  std::atomic<bool> once{false};
  testing::IndexSettingsAccess::setLoadHook(env.settings(), [&] {
    // Lets the hook act once, so a further call does not start a second writer.
    if (once.exchange(true)) return;
    // A writer on another thread: must not wait for the load.
    std::thread w([&] {
      std::vector<FileRecord> c = {rec("c.go", {storeSym("C")})};
      EXPECT_TRUE(store->replaceFiles(c).isOk());
      EXPECT_TRUE(store->deleteFile("a.go").isOk());
    });
    // The loading thread waits here for the writer. If a commit had to wait for the load to end,
    // neither could go on and the test would hang.
    w.join();
  });
  EXPECT_EQ(paths(), (std::vector<std::string>{"b.go", "c.go"}));
  EXPECT_EQ(mdbKeys(dbFile, "files"), (std::vector<std::string>{"b.go", "c.go"}));
}

TEST_F(StoreTest, FailedLoadIsNotMarkedLoaded) {
  std::vector<FileRecord> batch = {rec("a.go", {storeSym("A")})};
  ASSERT_TRUE(store->replaceFiles(batch).isOk());
  ASSERT_TRUE(store->close().isOk());
  auto reopened = openStore(env.root());
  ASSERT_TRUE(reopened.isOk());
  // A new store is needed because the old one already had its chance to fill its cache; this one
  // has loaded nothing yet.
  store = *reopened;
  // Close the handle under the store: the load's read fails.
  auto db = projects::openDbFile(dbFile, kv::Options{});
  ASSERT_TRUE(db.isOk());
  projects::markDbClosed(*db);
  EXPECT_FALSE(store->fcLoad().isOk());
  EXPECT_FALSE(store->cacheLoaded());
  // The caller still gets a list it can walk, only an empty one, so the failure is visible through
  // fcLoad and getStats but not here.
  EXPECT_TRUE(store->cachedFiles()->empty());
  EXPECT_FALSE(store->getStats().isOk());
  // The full run's form gives the same failure beside the counts it could
  // read (the records; the meta value is what failed).
  Stats s;
  // A starting value of 7 shows that the count is overwritten: adding the one stored record would
  // give 8.
  s.FileCount = 7;
  EXPECT_FALSE(store->getStats(&s).isOk());
  EXPECT_EQ(s.FileCount, 1);
}

// A helper run in a second process by the test below (disabled: it runs only
// there, named by its filter).
TEST(StoreProcess, DISABLED_OpenHelper) {
  // The root comes through the environment, as a gtest case takes no arguments. The result goes
  // out as one RESULT line that the parent picks out of the other test output.
  const char* root = std::getenv("ZV_IDX_OPEN_ROOT");
  ASSERT_NE(root, nullptr) << "run by SecondProcessWaitsAboutOneSecond";
  // The lock wait's pauses pass on a clock of their own, not in real time.
  ManualClock clock(/*autoAdvance=*/true);
  auto s = openStore(root, &clock);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()).count();
  std::printf("RESULT %s %lld %s\n", s.isOk() ? "ok" : "fail", static_cast<long long>(ms),
              s.message().c_str());
}

// The fixture keeps its store open in this process, so the child's open has to wait for the lock,
// give up and report a timeout.
TEST_F(StoreTest, SecondProcessWaitsAboutOneSecond) {
  // The one-time split has run (its marker exists), as after any first start.
  projects::runProjectDBSplit(env.root());
  ASSERT_TRUE(fileExists(projects::projectDataDir(env.root()) + "/" + projects::kSplitMarker));
  // The child is this same test binary, reached through this process's own number. With /proc/self
  // the path would be resolved in the launched command and name a different program.
  std::string cmd =
      // The child runs one named test: no slice of a sharded run, no result file.
      "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT ZV_IDX_OPEN_ROOT='" +
      env.root() + "' /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=StoreProcess.DISABLED_OpenHelper --gtest_also_run_disabled_tests 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    all.append(buf, n);
  ::pclose(p);
  auto at = all.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << all;
  char status[8] = {0};
  long long ms = 0;
  // The width of 7 leaves room for the terminating NUL in the 8 byte buffer.
  ASSERT_EQ(std::sscanf(all.c_str() + at, "RESULT %7s %lld", status, &ms), 2);
  EXPECT_STREQ(status, "fail");
  // The milliseconds come from the child's own clock, which counts the pauses without sleeping, so
  // a busy machine does not stretch them.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500) << all;
  EXPECT_NE(all.find("timeout"), std::string::npos) << all;
}

}  // namespace
}  // namespace zv::index

namespace zv::index {
namespace {

// The record's bytes are those of encoding the whole record afresh, whatever
// its texts hold (the symbols are encoded once and joined into it).
TEST(EncodeForStore, RecordBytesEqualTheWholeRecordEncoded) {
  Symbol odd = storeSym("Odd\\", "class", "p.Odd");
  // The texts contain the very pieces of JSON at which the symbols are joined into the record,
  // plus quotes, a trailing backslash and bytes that are not valid UTF-8. A join that searched for
  // those pieces carelessly would cut in the wrong place.
  odd.doc = R"(has "symbols":null, "symbols":[ and <b>&amp;</b> and a tail \)";
  odd.params = {"a \"b\"", "\xC3\xA9\xFF\x01"};
  odd.calls = {"x", "y"};
  odd.methods = {storeSym("M\n", "method", "p.Odd.M"), storeSym("N", "method")};
  odd.methods[0].tags = {"t"};
  Symbol plain = storeSym("F");
  plain.endLine = 9;
  struct Case {
    std::string path;
    std::vector<Symbol> syms;
  };
  for (const Case& c : {Case{"none.go", {}}, Case{"one.go", {plain}},
                        Case{R"(we"ird\"symbols":null/\xE2\x80\xA8.go)", {odd, plain, odd}}}) {
    FileRecord r = rec(c.path, c.syms);
    FileRecord want = r;
    // Encoding sets the file on the top-level symbols, so the expected record needs it too. Nested
    // methods are left without one.
    for (auto& s : want.Symbols)
      s.file = want.Path;
    EncodedRecord e = encodeForStore(r);
    EXPECT_EQ(e.value, encodeFileRecord(want)) << c.path;
    EXPECT_EQ(r, want) << c.path;  // the record itself is whole again
    // There is one entry for each top-level symbol, in list order. Methods inside a class get none
    // of their own, and the symbol listed twice gives two.
    ASSERT_EQ(e.symbols.size(), want.Symbols.size());
    for (size_t i = 0; i < want.Symbols.size(); ++i)
      EXPECT_EQ(e.symbols[i].second, encodeJSON(symbolToJson(want.Symbols[i])));
  }
}

TEST(EncodeForStore, RestampedBytesEqualAFreshEncoding) {
  // The stamps differ in length as text: the zero time takes 20 characters and the second one 30,
  // so restamping cannot rely on overwriting in place.
  for (SysTime at : {SysTime{}, fromUnixNano(1700000000123456789LL), fromUnixNano(1000)}) {
    FileRecord r = rec("d/x.go", {storeSym("A"), storeSym("B", "class", "p.B")});
    // The doc quotes a time field with the same zero value as the record's. Only the real field
    // may change, or the symbol's text would be altered.
    r.Symbols[0].doc = R"(mentions "indexed_at":"0001-01-01T00:00:00Z" in its text)";
    r.IndexedAt = SysTime{};
    EncodedRecord e = encodeForStore(r);
    // The record gets its new time before the call, and the stored bytes must then match that
    // record encoded from scratch.
    r.IndexedAt = at;
    restampEncoded(e, r);
    EXPECT_EQ(e.value, encodeFileRecord(r));
    ASSERT_EQ(e.symbols.size(), 2u);
    EXPECT_EQ(e.symbols[1].first, storeKey("d/x.go#p.B"));
    EXPECT_EQ(e.symbols[1].second, encodeJSON(symbolToJson(r.Symbols[1])));
    EXPECT_EQ(r.Symbols[1].file, "d/x.go");
  }
}

}  // namespace
}  // namespace zv::index
