/*
 * Runs the key/value store through its own interface against real files in a temporary folder, and
 * compares what comes back with values the tests can work out themselves. The fixture opens a
 * fresh database for each test; small helpers write through update and read through view, so most
 * checks cross at least one commit. Several tests close and reopen the file to tell what was
 * stored from what was merely held in memory. Others go beneath the store, to LMDB's tools or its
 * C interface, or cut and overwrite the file directly. A transaction held on the test's thread has
 * to end before the database is closed or reopened there, because close refuses otherwise.
 */
#include "kv/kv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/testing/smaps.h"
#include "kv/testing/tempdir.h"
#include "platform/testing/require.h"

namespace zv::kv {
namespace {

using testing::TempDir;
using namespace std::string_literals;

// Sets noSync whatever options the caller passes, so tests that want the options untouched call
// DB::open themselves. A failed open is recorded without ending the test and gives null, which is
// why callers that go on to use the result should check it first.
std::unique_ptr<DB> mustOpen(const std::string& path, Options o = {}) {
  o.noSync = true;
  auto r = DB::open(path, o);
  EXPECT_TRUE(r.isOk()) << r.message();
  if (!r) return nullptr;
  return std::move(r).value();
}

// Writes all keys in one transaction, each with the value "v:" plus the key; CursorMoves and
// CloseWaitsForTransactionsAndEndsUse rely on that form. An empty key list still creates the
// bucket, which several tests use to get an empty one. The assertion at the end leaves just this
// helper, so a failure here doesn't stop the calling test.
void putAll(DB& db, const std::string& bucket, const std::vector<std::string>& keys) {
  Status s = db.update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists(bucket);
    if (!b) return b.status();
    for (const auto& k : keys)
      ZV_RETURN_IF_ERROR((*b)->put(k, "v:" + k));
    return Status::ok();
  });
  ASSERT_TRUE(s.isOk()) << s.message();
}

// Keys come in the order of the bucket's own walk, so comparing the result with a list checks
// order as well as content. A missing bucket is recorded as a failure and also gives an empty
// list; nested buckets don't appear in it.
std::vector<std::string> keysOf(DB& db, const std::string& bucket) {
  std::vector<std::string> out;
  Status s = db.view([&](Tx& tx) -> Status {
    Bucket* b = tx.bucket(bucket);
    if (!b) return Status::error("no bucket");
    return b->forEach([&](const std::string& k, const std::string&) {
      out.push_back(k);
      return Status::ok();
    });
  });
  EXPECT_TRUE(s.isOk()) << s.message();
  return out;
}

// The command goes through the shell, and its exit status is dropped. Callers therefore add 2>&1,
// so that a tool which is missing or fails puts its message into the text being compared and the
// test shows it.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// Members are destroyed in reverse order of declaration: db_ goes first and dir_ last, so the
// database is gone before its folder object is. Keep db_ declared after dir_.
class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("test.db");
    db_ = mustOpen(path_);
    ASSERT_TRUE(db_);
  }
  // Closing first is required, as a second open of the same file in this process would wait and
  // then fail. The close also fails while this thread holds a transaction, so tests end theirs
  // before calling this.
  void reopen(Options o = {}) {
    ASSERT_TRUE(db_->close().isOk());
    db_ = mustOpen(path_, o);
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

// A long run of writes gives the map's pages back each time the file has
// grown by the limit (never idle, it would otherwise hold every page it
// wrote and read again); without a limit they stay until an idle time.
TEST_F(KvTest, GrowingWritesGiveTheMapPagesBack) {
  // One call is one transaction and so one commit, which matters because pages are given back
  // after a commit. Records are 2000 bytes each and keyed by number, so separate ranges add new
  // records and never replace earlier ones.
  auto write = [&](int from, int count) {
    Status s = db_->update([&](Tx& tx) -> Status {
      auto b = tx.createBucketIfNotExists("big");
      if (!b) return b.status();
      for (int i = from; i < from + count; ++i)
        ZV_RETURN_IF_ERROR((*b)->put(fmt::format("k{:06d}", i), std::string(2000, 'a' + i % 26)));
      return Status::ok();
    });
    ASSERT_TRUE(s.isOk()) << s.message();
  };
  // Walking every value touches the pages that hold them, which makes them resident in the map.
  // The byte total also proves that no record was lost: 1000 records give 2,000,000.
  auto readAll = [&] {
    size_t bytes = 0;
    EXPECT_TRUE(db_->view([&](Tx& tx) -> Status {
                     return tx.bucket("big")->forEach(
                         [&](const std::string&, const std::string& v) {
                           bytes += v.size();
                           return Status::ok();
                         });
                   })
                    .isOk());
    return bytes;
  };
  // The same steps run with a limit of 1 MiB and with 0, which turns the giving back off. The file
  // and its lock file are removed in between, so the second pass starts from an empty file and its
  // growth is counted from the start.
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{0}}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(db_->close().isOk());
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-lock");
    Options o;
    o.growthDropBytes = limit;
    db_ = mustOpen(path_, o);
    ASSERT_TRUE(db_);
    write(0, 1000);  // about 2 MB
    ASSERT_EQ(readAll(), 2000000u);
    // The baseline is taken after a full read, when the records' pages are resident. The check
    // that it exceeds 1000 KiB keeps the later comparisons with it from passing on a map that held
    // next to nothing.
    const long held = zv::testing::residentKiBOf(path_);
    ASSERT_GT(held, 1000);
    write(1000, 10);  // grows the file by far less than the limit
    EXPECT_GE(zv::testing::residentKiBOf(path_), held);
    // Another 1000 records add about 2 MB, past the 1 MiB limit, so the commit of this call drops
    // the resident pages. With the limit at 0 the same write leaves at least as many resident as
    // before.
    write(2000, 1000);
    if (limit) {
      EXPECT_LT(zv::testing::residentKiBOf(path_), held / 4);
    } else {
      EXPECT_GE(zv::testing::residentKiBOf(path_), held);
    }
    // The three writes stored 1000 + 10 + 1000 = 2010 records of 2000 bytes, 4,020,000 in all.
    // Reading them after the drop shows that pages given back are simply loaded from the file
    // again.
    EXPECT_EQ(readAll(), 4020000u);
    EXPECT_EQ(keysOf(*db_, "big").size(), 2010u);
  }
}

// The allocator's bytes in use, across its arenas.
size_t heapInUse() {
  // Large blocks are mapped on their own and are not part of uordblks, so hblkhd is added; without
  // it a big buffer could come and go without changing the figure.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// LMDB keeps the pages a write transaction dirtied until its environment
// closes: a renewal gives them back, and every record, bucket and deleted
// bucket reads as before, also to the writes after it.
TEST_F(KvTest, RenewGivesBackWritePagesAndKeepsEveryRecord) {
  // The keys are written in shuffled order, so the inserts land all over the tree instead of at
  // its end. The fixed seed gives the same order on each run.
  std::vector<int> order(30000);
  for (int i = 0; i < 30000; ++i)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // This bucket is committed before the baseline and deleted inside the large transaction, so the
  // renewal has a deleted bucket to carry over, and check can ask that it stays invisible.
  putAll(*db_, "gone", {"x"});
  const size_t before = heapInUse();
  Status s = db_->update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfNotExists("big");
    if (!b) return b.status();
    for (int i : order)
      ZV_RETURN_IF_ERROR((*b)->put(fmt::format("k{:06d}", i), std::string(200, 'a' + i % 26)));
    return tx.deleteBucket("gone");
  });
  ASSERT_TRUE(s.isOk()) << s.message();
  const size_t held = heapInUse();
  // The values alone come to 30,000 times 200 bytes, about 5.7 MiB, so more than 4 MiB must be
  // held above the baseline. Without this check the drop measured after the renewal could pass
  // with nothing to release.
  ASSERT_GT(held, before + (size_t{4} << 20)) << "the written pages should be held";
  auto renewed = db_->renew(std::chrono::milliseconds(1000));
  ASSERT_TRUE(renewed.isOk()) << renewed.message();
  // The status says whether the call failed and the value says whether a renewal took place. An OK
  // status with false is a normal answer, so both have to be checked.
  EXPECT_TRUE(*renewed);
  EXPECT_LT(heapInUse(), before + (size_t{2} << 20));
  // Each value is worked out from its key: k000027 must hold 200 times 'b', since 27 % 26 is 1.
  // The separate count catches missing records, which a walk over those present would not notice.
  auto check = [&](size_t count) {
    size_t n = 0;
    ASSERT_TRUE(db_->view([&](Tx& tx) -> Status {
                     EXPECT_EQ(tx.bucket("gone"), nullptr);
                     return tx.bucket("big")->forEach(
                         [&](const std::string& k, const std::string& v) {
                           const int i = std::stoi(k.substr(1));
                           EXPECT_EQ(k, fmt::format("k{:06d}", i));
                           EXPECT_EQ(v, std::string(200, 'a' + i % 26));
                           ++n;
                           return Status::ok();
                         });
                   })
                    .isOk());
    EXPECT_EQ(n, count);
  };
  check(30000);
  // Writes after it, a bucket made again under the deleted name, a new one.
  putAll(*db_, "gone", {"y"});
  putAll(*db_, "big", {"k030000"});
  putAll(*db_, "fresh", {"z"});
  // The second renewal comes after buckets were created and one was made again under a deleted
  // name. It checks that buckets which appeared after the first renewal are found again as well,
  // and that "gone" shows its new record and not its old one.
  ASSERT_TRUE(db_->renew(std::chrono::milliseconds(1000)).isOk());
  EXPECT_EQ(keysOf(*db_, "gone"), std::vector<std::string>{"y"});
  EXPECT_EQ(keysOf(*db_, "fresh"), std::vector<std::string>{"z"});
  // The keys of putAll's value form break the check's value rule: count apart.
  EXPECT_EQ(keysOf(*db_, "big").size(), 30001u);
  reopen();
  EXPECT_EQ(keysOf(*db_, "big").size(), 30001u);
  EXPECT_EQ(keysOf(*db_, "gone"), std::vector<std::string>{"y"});
  // A read-only open has nothing to give back.
  ASSERT_TRUE(db_->close().isOk());
  Options ro;
  ro.readOnly = true;
  db_ = mustOpen(path_, ro);
  ASSERT_TRUE(db_);
  auto r = db_->renew(std::chrono::milliseconds(10));
  ASSERT_TRUE(r.isOk());
  EXPECT_FALSE(*r);
  EXPECT_EQ(keysOf(*db_, "fresh"), std::vector<std::string>{"z"});
}

// A file whose path no longer names it (moved away, or another file put in
// its place) is not opened again: the renewal answers false and the open
// file keeps every record and write.
TEST_F(KvTest, RenewLeavesAMovedOrReplacedFileOpen) {
  putAll(*db_, "t", {"a"});
  const std::string moved = path_ + ".moved";
  // Renaming leaves the open descriptor on the same file while the path stops naming it. The first
  // pass of the loop then finds nothing at the path, and the second finds an unrelated file there.
  ASSERT_EQ(::rename(path_.c_str(), moved.c_str()), 0);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    if (replaced) std::ofstream(path_) << "not this database";
    auto r = db_->renew(std::chrono::milliseconds(100));
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_FALSE(*r);
    // A write after each refused renewal must still reach the moved file. The passes add "b" and
    // then "c" to the first "a", and these three keys are expected both before and after the file
    // is back in place.
    putAll(*db_, "t", {replaced ? "c" : "b"});
  }
  EXPECT_EQ(keysOf(*db_, "t"), (std::vector<std::string>{"a", "b", "c"}));
  std::filesystem::remove(path_);
  ASSERT_EQ(::rename(moved.c_str(), path_.c_str()), 0);
  auto r = db_->renew(std::chrono::milliseconds(100));
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(keysOf(*db_, "t"), (std::vector<std::string>{"a", "b", "c"}));
}

// A renewal waits for a moment without transactions (none within its wait:
// nothing changes), is refused on a thread holding one, and readers and a
// writer that run beside repeated renewals see every commit whole.
TEST_F(KvTest, RenewWaitsForTransactionsBesideReadersAndAWriter) {
  putAll(*db_, "t", {});
  {
    auto tx = db_->begin(false);
    ASSERT_TRUE(tx.isOk());
    // On the thread that holds the transaction the call is an error, since it would be waiting for
    // itself. From another thread the same situation is no error: it waits its 10 ms and answers
    // false. That is why the second attempt needs a thread of its own.
    EXPECT_FALSE(db_->renew(std::chrono::milliseconds(10)).isOk());
    std::atomic<bool> held{true};
    std::thread other([&] {
      auto r = db_->renew(std::chrono::milliseconds(10));
      EXPECT_TRUE(r.isOk());
      EXPECT_FALSE(r.isOk() && *r) << "renewed while a transaction ran";
      held = false;
    });
    other.join();
    EXPECT_FALSE(held);
    // The transaction that stood in the way must still work after the renewal gave up, as a missed
    // renewal changes nothing.
    EXPECT_NE((*tx)->bucket("t"), nullptr);
    (*tx)->rollback();
  }
  constexpr int kCommits = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reads{0};
  // The writer adds one "r" record and raises "count" in the same transaction, so any snapshot
  // holds count + 1 records once "count" exists. After the third commit that is r100001 to r100003
  // and "count": four entries for a count of 3. A later view on the same thread must never show a
  // smaller count.
  auto reader = [&] {
    int last = 0;
    do {
      Status s = db_->view([&](Tx& tx) -> Status {
        Bucket* t = tx.bucket("t");
        if (!t) return Status::error("no bucket");
        auto n = t->get("count");
        const int count = n ? std::stoi(*n) : 0;
        if (t->entries() != static_cast<uint64_t>(count) + (n ? 1 : 0))
          return Status::error("torn read");
        if (count < last) return Status::error("went back");
        last = count;
        return Status::ok();
      });
      if (!s.isOk()) {
        ADD_FAILURE() << s.message();
        ++failures;
        return;
      }
      ++reads;
    } while (!stop);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(reader);
  // The writer is added last, so that threads.back() names it when the joins begin.
  threads.emplace_back([&] {
    for (int i = 1; i <= kCommits; ++i) {
      Status s = db_->update([&](Tx& tx) -> Status {
        Bucket* t = tx.bucket("t");
        ZV_RETURN_IF_ERROR(t->put("r" + std::to_string(100000 + i), "x"));
        return t->put("count", std::to_string(i));
      });
      if (!s.isOk()) {
        ADD_FAILURE() << s.message();
        ++failures;
        return;
      }
    }
  });
  int renewals = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = db_->renew(std::chrono::milliseconds(5000));
    ASSERT_TRUE(r.isOk()) << r.message();
    // A false answer means no moment without transactions was found within the wait, which may
    // happen beside busy readers. Single misses are therefore accepted, and the test asks just
    // that some of the twenty calls did renew.
    renewals += *r ? 1 : 0;
    std::this_thread::yield();
  }
  // The writer ends by itself after its 300 commits, while the readers loop until stop is set.
  // Joining it first lets the readers overlap with all its commits; joining a reader before stop
  // is set would hang.
  threads.back().join();
  threads.pop_back();
  stop = true;
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(renewals, 0);
  // One record for each of the 300 commits, plus "count", makes 301.
  EXPECT_EQ(keysOf(*db_, "t").size(), static_cast<size_t>(kCommits) + 1);
}

// Binary keys, including NUL and 0xFF bytes, come back in byte order.
const std::vector<std::string> kBinaryKeys = {
    "b"s, "\xff"s, "\x00"s, "a\x00"s, "a"s, "\x00\x00"s, "\xff\xff"s, "ab"s, "\x7f"s, "\x80"s,
};

TEST_F(KvTest, PutGetDeleteBinaryKeys) {
  putAll(*db_, "t", kBinaryKeys);
  // The expected order is built separately from the store. Bytes are compared as unsigned because
  // a plain char may be signed, which would put 0xFF before 0x00.
  auto sorted = kBinaryKeys;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  EXPECT_EQ(keysOf(*db_, "t"), sorted);
  EXPECT_EQ(sorted.front(), "\x00"s);
  EXPECT_EQ(sorted.back(), "\xff\xff"s);

  // The function returns a Status, so the checks inside it are EXPECT ones: a fatal assertion
  // returns nothing and would not compile here. The same holds for the other transaction functions
  // that return a Status.
  ASSERT_TRUE(db_->update([](Tx& tx) {
                   Bucket* b = tx.bucket("t");
                   EXPECT_EQ(b->get("a\x00"s).value_or("-"), "v:a\x00"s);
                   EXPECT_FALSE(b->get("zz").has_value());
                   EXPECT_TRUE(b->del("a\x00"s).isOk());
                   // Deleting a key that was never stored counts as success, so callers need not
                   // look first.
                   EXPECT_TRUE(b->del("never there").isOk());
                   EXPECT_TRUE(b->put("a", "replaced").isOk());
                   return Status::ok();
                 })
                  .isOk());
  reopen();
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   Bucket* b = tx.bucket("t");
                   EXPECT_FALSE(b->has("a\x00"s));
                   EXPECT_EQ(b->get("a").value_or(""), "replaced");
                   // Ten keys were stored; one was deleted and "a" was replaced in place, which
                   // leaves nine. "a" and "a" followed by NUL are separate keys, so deleting the
                   // longer one must not touch the other.
                   EXPECT_EQ(b->entries(), kBinaryKeys.size() - 1);
                   return Status::ok();
                 })
                  .isOk());
}

// putLast leaves what put leaves, whatever the order of the keys: in order,
// equal keys one after the other (the last value wins), out of order, below
// records already there and beside a nested bucket; values past a page too.
TEST_F(KvTest, PutLastEqualsPutInAnyOrder) {
  // This one list drives both buckets. It starts sorted, then repeats its last key, steps back to
  // "a" and "m", adds a key above the rest with a 9000-byte value, and finally replaces that value
  // with a short one.
  std::vector<std::pair<std::string, std::string>> puts;
  for (const auto& k : kBinaryKeys)
    puts.emplace_back(k, "first " + k);
  std::sort(puts.begin(), puts.end());
  puts.emplace_back(puts.back().first, "again");  // equal to the last key
  puts.emplace_back("a", "out of order");
  puts.emplace_back("m", std::string(20000, 'v'));
  puts.emplace_back("\xff\xff\xff"s, std::string(9000, 'w'));
  puts.emplace_back("\xff\xff\xff"s, "shorter");
  // Both buckets get the same record "c" and nested bucket first, in a transaction of their own,
  // so the puts run against committed content. The bucket's name then picks put or putLast, and
  // nothing else differs between the two.
  for (const char* bucket : {"put", "last"}) {
    ASSERT_TRUE(db_->update([&](Tx& tx) -> Status {
                     auto b = tx.createBucket(bucket);
                     if (!b) return b.status();
                     ZV_RETURN_IF_ERROR((*b)->put("c", "there before"));
                     auto inner = (*b)->createBucket("inner");
                     return inner ? Status::ok() : inner.status();
                   })
                    .isOk());
    ASSERT_TRUE(db_->update([&](Tx& tx) -> Status {
                     Bucket* b = tx.bucket(bucket);
                     for (const auto& [k, v] : puts)
                       ZV_RETURN_IF_ERROR(std::string(bucket) == "put" ? b->put(k, v)
                                                                       : b->putLast(k, v));
                     return Status::ok();
                   })
                    .isOk());
  }
  reopen();
  auto contents = [&](const char* bucket) {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(db_->view([&](Tx& tx) {
                     return tx.bucket(bucket)->forEach(
                         [&](const std::string& k, const std::string& v) {
                           out.emplace_back(k, v);
                           return Status::ok();
                         });
                   })
                    .isOk());
    return out;
  };
  auto want = contents("put");
  EXPECT_EQ(contents("last"), want);
  // Two empty buckets would compare equal too. The ten binary keys plus "c", "m" and the key of
  // three 0xFF bytes should make 13, as the repeated keys replace and the nested bucket is not
  // walked.
  EXPECT_GT(want.size(), kBinaryKeys.size());
}

// The view walk sees what the copying walk sees (binary keys, nested buckets
// left out) and stops at the first error.
TEST_F(KvTest, ForEachViewMatchesForEach) {
  putAll(*db_, "t", kBinaryKeys);
  ASSERT_TRUE(db_->update([](Tx& tx) {
                   auto b = tx.bucket("t")->createBucket("inner");
                   return b ? (*b)->put("x", "y") : b.status();
                 })
                  .isOk());
  std::vector<std::pair<std::string, std::string>> copied, viewed;
  int calls = 0;
  Status stopped;
  ASSERT_TRUE(db_->view([&](Tx& tx) -> Status {
                   Bucket* b = tx.bucket("t");
                   ZV_RETURN_IF_ERROR(b->forEach([&](const std::string& k, const std::string& v) {
                     copied.emplace_back(k, v);
                     return Status::ok();
                   }));
                   ZV_RETURN_IF_ERROR(b->forEachView([&](std::string_view k, std::string_view v) {
                     viewed.emplace_back(k, v);
                     return Status::ok();
                   }));
                   // The walk's error is kept in a variable and not returned, so the surrounding
                   // view still succeeds. The second call answers with an error, and the counter
                   // must stay at 2 although ten records are there.
                   stopped = b->forEachView([&](std::string_view, std::string_view) {
                     return ++calls == 2 ? Status::error("enough") : Status::ok();
                   });
                   return Status::ok();
                 })
                  .isOk());
  EXPECT_EQ(viewed, copied);
  EXPECT_EQ(viewed.size(), kBinaryKeys.size());
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(calls, 2);
}

TEST_F(KvTest, CursorMoves) {
  putAll(*db_, "t", {"b", "d", "f", "f\x00"s, "h"});
  putAll(*db_, "empty", {});
  // A seek lands on the first key at or after the one asked for. "c" is absent and gives "d"; "f"
  // followed by 0x01 lies past "f" followed by NUL and gives "h"; "i" lies past the end and gives
  // nothing. The empty string lands on the first record.
  struct Case {
    std::string seek;
    std::optional<std::string> want;
  } cases[] = {
      {"", "b"},
      {"a", "b"},
      {"b", "b"},
      {"c", "d"},
      {"f", "f"},
      {"f\x00"s, "f\x00"s},
      {"f\x01"s, "h"},
      {"g", "h"},
      {"h", "h"},
      {"i", std::nullopt},
      {"\xff"s, std::nullopt},
  };
  ASSERT_TRUE(db_->view([&](Tx& tx) {
                   auto c = tx.bucket("t")->cursor();
                   for (const auto& tc : cases) {
                     bool ok = c->seek(tc.seek);
                     EXPECT_EQ(ok, tc.want.has_value()) << "seek " << tc.seek;
                     if (ok && tc.want) {
                       EXPECT_EQ(c->key(), *tc.want);
                       EXPECT_EQ(c->value(), "v:" + *tc.want);
                     }
                   }
                   // Backwards from the last record.
                   std::vector<std::string> back;
                   // Going back past the first record leaves the cursor without a position, and
                   // next does not start over from there. A fresh last or seek is needed to use it
                   // again.
                   for (bool ok = c->last(); ok; ok = c->prev())
                     back.push_back(c->key());
                   EXPECT_EQ(back, (std::vector<std::string>{"h", "f\x00"s, "f", "d", "b"}));
                   EXPECT_FALSE(c->valid());
                   EXPECT_FALSE(c->next());  // unpositioned after running off the start
                   EXPECT_TRUE(c->last());
                   EXPECT_FALSE(c->next());
                   // "e" is absent, so the seek stops at "f". A step back from there gives "d",
                   // which shows that prev counts from where the cursor landed and not from the
                   // key asked for.
                   EXPECT_TRUE(c->seek("e"));
                   EXPECT_TRUE(c->prev());
                   EXPECT_EQ(c->key(), "d");

                   auto e = tx.bucket("empty")->cursor();
                   EXPECT_FALSE(e->first());
                   EXPECT_FALSE(e->last());
                   EXPECT_FALSE(e->seek("a"));
                   EXPECT_FALSE(e->next());
                   EXPECT_FALSE(e->prev());
                   // In an empty bucket every move answers false, yet the status stays OK. Callers
                   // have to read the status to tell the end of the data from a failure.
                   EXPECT_TRUE(e->status().isOk());
                   return Status::ok();
                 })
                  .isOk());
}

TEST_F(KvTest, CursorDeleteWhileWalking) {
  putAll(*db_, "t", {"a", "b", "c", "d", "e"});
  ASSERT_TRUE(db_->update([](Tx& tx) -> Status {
                   auto c = tx.bucket("t")->cursor();
                   // Delete every other record while walking forward.
                   bool drop = true;
                   // After a delete, next must give the record that followed the deleted one,
                   // neither skipping it nor giving it twice. From a to e the walk removes a, c
                   // and e and leaves b and d, which the steps below count on.
                   for (bool ok = c->first(); ok; ok = c->next()) {
                     if (drop) ZV_RETURN_IF_ERROR(c->del());
                     drop = !drop;
                   }
                   // Delete the last one, then step back.
                   EXPECT_TRUE(c->last());
                   EXPECT_EQ(c->key(), "d");
                   // A step back from a deleted last record has to find the one before it, here
                   // "b". Once that is deleted too, there is nothing to move to, and a further del
                   // is an error and not a silent success.
                   ZV_RETURN_IF_ERROR(c->del());
                   EXPECT_TRUE(c->prev());
                   EXPECT_EQ(c->key(), "b");
                   ZV_RETURN_IF_ERROR(c->del());
                   EXPECT_FALSE(c->next());
                   EXPECT_FALSE(c->del().isOk());  // not on a record
                   return Status::ok();
                 })
                  .isOk());
  EXPECT_TRUE(keysOf(*db_, "t").empty());
}

TEST_F(KvTest, CursorOutlivesTransaction) {
  putAll(*db_, "t", {"a"});
  // Declared outside the view so that it outlives the transaction. Its moves must then fail with a
  // status and must not reach into a transaction that has ended.
  std::unique_ptr<Cursor> c;
  ASSERT_TRUE(db_->view([&](Tx& tx) {
                   c = tx.bucket("t")->cursor();
                   EXPECT_TRUE(c->first());
                   return Status::ok();
                 })
                  .isOk());
  EXPECT_FALSE(c->first());
  EXPECT_EQ(c->status().message(), "kv: transaction closed");
  EXPECT_EQ(c->key(), "a");  // the copy it held is still readable
}

TEST_F(KvTest, KeyLimits) {
  std::string k511(511, 'k'), k512(512, 'k');
  ASSERT_TRUE(db_->update([&](Tx& tx) {
                   Bucket* b = *tx.createBucket("t");
                   EXPECT_TRUE(b->put(k511, "x").isOk());
                   EXPECT_EQ(b->put(k512, "x").message(), "kv: key too long (512 bytes, max 511)");
                   EXPECT_EQ(b->put("", "x").message(), "kv: key required");
                   // A key that could never be stored is simply not found, and deleting it
                   // succeeds. Of these calls only put reports the limit, and its message names
                   // both the actual and the allowed length.
                   EXPECT_FALSE(b->get(k512).has_value());
                   EXPECT_FALSE(b->get("").has_value());
                   EXPECT_TRUE(b->del(k512).isOk());
                   // A large value is fine.
                   EXPECT_TRUE(b->put("big", std::string(8 << 20, 'v')).isOk());
                   EXPECT_TRUE(b->put("empty", "").isOk());
                   // This record sorts directly after the key of 511 k's, so the seek for 512 k's
                   // has somewhere to land.
                   EXPECT_TRUE(b->put("l", "after").isOk());
                   return Status::ok();
                 })
                  .isOk());
  ASSERT_TRUE(db_->view([&](Tx& tx) {
                   Bucket* b = tx.bucket("t");
                   EXPECT_EQ(b->get(k511).value_or(""), "x");
                   EXPECT_EQ(b->get("big").value_or("").size(), size_t{8} << 20);
                   EXPECT_EQ(b->get("empty"), std::optional<std::string>(""));
                   // Seeking a key longer than any stored one lands after its head.
                   auto c = b->cursor();
                   // 512 k's sort after 511 k's, because a longer key follows its own beginning.
                   // The answer must be "l"; stopping at the 511-byte key, as a search with the
                   // key merely cut short would do, is wrong.
                   EXPECT_TRUE(c->seek(k512));
                   EXPECT_EQ(c->key(), "l");
                   EXPECT_TRUE(c->seek(std::string(600, 'a')));
                   EXPECT_EQ(c->key(), "big");
                   EXPECT_TRUE(c->seek(k511));
                   EXPECT_EQ(c->key(), k511);
                   return Status::ok();
                 })
                  .isOk());
}

TEST_F(KvTest, NestedBuckets) {
  ASSERT_TRUE(db_->update([](Tx& tx) -> Status {
                   Bucket* notes = *tx.createBucket("notes");
                   ZV_RETURN_IF_ERROR(notes->put("k1", "v1"));
                   // The record "extra" and the nested bucket "extra" live side by side in
                   // "notes". Later checks read both back, so neither may hide or replace the
                   // other.
                   ZV_RETURN_IF_ERROR(notes->put("extra", "a record named like a bucket"));
                   Bucket* extra = *notes->createBucket("extra");
                   ZV_RETURN_IF_ERROR(extra->put("e1", "ev1"));
                   Bucket* deep = *extra->createBucket("deep");
                   ZV_RETURN_IF_ERROR(deep->put("d1", "dv1"));
                   // These names hold the separator, the text of its escaped form, and a NUL. Each
                   // must come back as its own bucket under exactly the name it was given, also
                   // after the reopen.
                   ZV_RETURN_IF_ERROR((*notes->createBucket("b/x"))->put("s", "slash"));
                   ZV_RETURN_IF_ERROR((*notes->createBucket("%2F"))->put("p", "percent"));
                   ZV_RETURN_IF_ERROR((*notes->createBucket("n\x00"s))->put("z", "nul"));
                   // A top-level bucket whose name looks like a path is its own bucket.
                   ZV_RETURN_IF_ERROR((*tx.createBucket("notes/extra"))->put("t", "top"));
                   EXPECT_EQ(notes->createBucket("extra").message(), "kv: bucket already exists");
                   // Within a transaction the same bucket gives the same object, so pointers taken
                   // earlier and later are interchangeable.
                   EXPECT_EQ(*notes->createBucketIfNotExists("extra"), extra);
                   EXPECT_EQ(notes->createBucket("").message(), "kv: bucket name required");
                   EXPECT_FALSE(notes->createBucket(std::string(500, 'n')).isOk());
                   return Status::ok();
                 })
                  .isOk());
  reopen();
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   EXPECT_EQ(tx.bucketNames(), (std::vector<std::string>{"notes", "notes/extra"}));
                   Bucket* notes = tx.bucket("notes");
                   EXPECT_EQ(notes->bucketNames(),
                             (std::vector<std::string>{"%2F", "b/x", "extra", "n\x00"s}));
                   // The count covers the two records and leaves out the four nested buckets.
                   EXPECT_EQ(notes->entries(), 2u);
                   EXPECT_EQ(notes->get("extra").value_or(""), "a record named like a bucket");
                   Bucket* extra = notes->bucket("extra");
                   EXPECT_EQ(extra->path(), (std::vector<std::string>{"notes", "extra"}));
                   EXPECT_EQ(extra->get("e1").value_or(""), "ev1");
                   EXPECT_EQ(extra->bucketNames(), std::vector<std::string>{"deep"});
                   EXPECT_EQ(extra->bucket("deep")->get("d1").value_or(""), "dv1");
                   EXPECT_EQ(notes->bucket("b/x")->get("s").value_or(""), "slash");
                   EXPECT_EQ(notes->bucket("%2F")->get("p").value_or(""), "percent");
                   EXPECT_EQ(notes->bucket("n\x00"s)->get("z").value_or(""), "nul");
                   // The bucket's name is "n" followed by NUL. Finding it under plain "n" would
                   // mean that the name was cut at the NUL somewhere on its way.
                   EXPECT_EQ(notes->bucket("n"), nullptr);
                   EXPECT_EQ(tx.bucket("notes/extra")->get("t").value_or(""), "top");
                   EXPECT_EQ(tx.bucket("extra"), nullptr);
                   EXPECT_EQ(tx.bucket("missing"), nullptr);
                   return Status::ok();
                 })
                  .isOk());
  EXPECT_EQ(keysOf(*db_, "notes"), (std::vector<std::string>{"extra", "k1"}));
  auto st = db_->stats();
  ASSERT_TRUE(st.isOk());
  // Path parts are joined with "|" because "/" occurs inside names here. The nested bucket shows
  // as notes|extra and the top-level one as notes/extra, which would otherwise look the same.
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& b : *st) {
    std::string p;
    for (const auto& n : b.path)
      p += (p.empty() ? "" : "|") + n;
    got.emplace_back(p, b.entries);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"notes", 2},
                                                                {"notes|%2F", 1},
                                                                {"notes|b/x", 1},
                                                                {"notes|extra", 1},
                                                                {"notes|extra|deep", 1},
                                                                {"notes|n\x00"s, 1},
                                                                {"notes/extra", 1}}));
}

TEST_F(KvTest, DeleteBucketIsRecursive) {
  ASSERT_TRUE(db_->update([](Tx& tx) -> Status {
                   Bucket* a = *tx.createBucket("a");
                   ZV_RETURN_IF_ERROR(a->put("k", "v"));
                   Bucket* b = *a->createBucket("b");
                   ZV_RETURN_IF_ERROR(b->put("k", "v"));
                   ZV_RETURN_IF_ERROR((*b->createBucket("c"))->put("k", "v"));
                   // "a2" begins with the deleted bucket's name but is not below it. It has to
                   // survive, which guards against a delete that matches on the bare prefix "a".
                   ZV_RETURN_IF_ERROR((*tx.createBucket("a2"))->put("k", "v"));
                   return Status::ok();
                 })
                  .isOk());
  // A reader that began before the delete keeps seeing its snapshot.
  auto before = db_->begin(false);
  ASSERT_TRUE(before.isOk());
  ASSERT_TRUE(db_->update([](Tx& tx) -> Status {
                   // This pointer is taken before its parent is deleted. It must remain usable as
                   // an object and answer with an error, not write into a bucket that is gone.
                   Bucket* b = tx.bucket("a")->bucket("b");
                   ZV_RETURN_IF_ERROR(tx.deleteBucket("a"));
                   EXPECT_EQ(b->put("x", "y").message(), "kv: bucket deleted");
                   EXPECT_EQ(tx.bucket("a"), nullptr);
                   EXPECT_EQ(tx.deleteBucket("a").message(), "kv: bucket not found");
                   // Recreated in the same transaction: empty, without its old children.
                   Bucket* a = *tx.createBucket("a");
                   EXPECT_EQ(a->entries(), 0u);
                   EXPECT_EQ(a->bucket("b"), nullptr);
                   EXPECT_TRUE(a->bucketNames().empty());
                   return Status::ok();
                 })
                  .isOk());
  {
    Tx& old = **before;
    // The transaction began before the delete was committed, so its snapshot still holds all three
    // levels with their records, although the newest state has a new, empty "a".
    Bucket* c = old.bucket("a")->bucket("b")->bucket("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get("k").value_or(""), "v");
    // Ending it here is also needed for the reopen below, since close refuses on a thread that
    // still holds a transaction.
    old.rollback();
  }
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   EXPECT_EQ(tx.bucketNames(), (std::vector<std::string>{"a", "a2"}));
                   EXPECT_EQ(tx.bucket("a")->bucket("b"), nullptr);
                   return Status::ok();
                 })
                  .isOk());
  ASSERT_TRUE(db_->update([](Tx& tx) {
                   // The child comes back empty too.
                   Bucket* b = *tx.bucket("a")->createBucket("b");
                   // "b" was deleted along with its parent in an earlier transaction. Making it
                   // again must not bring back its record or its child "c".
                   EXPECT_EQ(b->entries(), 0u);
                   EXPECT_EQ(b->bucket("c"), nullptr);
                   return tx.deleteBucket("a");
                 })
                  .isOk());
  reopen();
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   EXPECT_EQ(tx.bucketNames(), std::vector<std::string>{"a2"});
                   return Status::ok();
                 })
                  .isOk());
  ASSERT_TRUE(db_->close().isOk());
  // Nothing of the deleted buckets is left in the file.
  std::string list = runCommand("mdb_dump -n -l '" + path_ + "' 2>&1");
  EXPECT_EQ(list, "a2\n");
}

TEST_F(KvTest, UpdateRollsBackOnErrorOrThrow) {
  putAll(*db_, "t", {"kept"});
  // Every kind of change is made before the error: a put, a delete, an empty new bucket and a
  // filled one. The caller's message has to come back unchanged, without a prefix.
  Status s = db_->update([](Tx& tx) -> Status {
    ZV_RETURN_IF_ERROR(tx.bucket("t")->put("lost", "1"));
    ZV_RETURN_IF_ERROR(tx.bucket("t")->del("kept"));
    ZV_RETURN_IF_ERROR(tx.createBucket("new").status());
    ZV_RETURN_IF_ERROR((*tx.createBucket("new2"))->put("a", "b"));
    return Status::error("step: refused");
  });
  EXPECT_EQ(s.message(), "step: refused");
  s = db_->update([](Tx& tx) -> Status {
    (void)tx.bucket("t")->put("lost2", "1");
    (void)tx.createBucket("new3");
    // An exception must not leave update: it rolls the transaction back like an error does, and
    // its text becomes part of the returned status.
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(s.message(), "kv: transaction function threw: boom");
  EXPECT_EQ(keysOf(*db_, "t"), std::vector<std::string>{"kept"});
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   EXPECT_EQ(tx.bucketNames(), std::vector<std::string>{"t"});
                   return Status::ok();
                 })
                  .isOk());
  // Buckets that a rolled-back transaction made can be made again.
  ASSERT_TRUE(db_->update([](Tx& tx) { return (*tx.createBucket("new"))->put("a", "1"); }).isOk());
  reopen();
  EXPECT_EQ(keysOf(*db_, "new"), std::vector<std::string>{"a"});
  EXPECT_EQ(keysOf(*db_, "t"), std::vector<std::string>{"kept"});
}

TEST_F(KvTest, ManualTransactions) {
  {
    auto tx = db_->begin(true);
    ASSERT_TRUE(tx.isOk());
    // This write stays pending while the calls below run, so the view on the same thread must not
    // find the bucket yet.
    ASSERT_TRUE((*(*tx)->createBucket("m"))->put("a", "1").isOk());
    // A second write transaction on the same thread would deadlock: refused.
    EXPECT_FALSE(db_->update([](Tx&) { return Status::ok(); }).isOk());
    // Reading on the same thread is fine (and does not see the pending write).
    EXPECT_TRUE(db_->view([](Tx& r) {
                     EXPECT_EQ(r.bucket("m"), nullptr);
                     return Status::ok();
                   })
                    .isOk());
    ASSERT_TRUE((*tx)->commit().isOk());
    EXPECT_EQ((*tx)->commit().message(), "kv: transaction closed");
  }
  {
    auto tx = db_->begin(true);
    ASSERT_TRUE(tx.isOk());
    ASSERT_TRUE((*tx)->bucket("m")->put("b", "2").isOk());
    // Dropped without commit: rolled back.
  }
  // The record "b" from the dropped transaction is missing, while "a" from the committed one is
  // there.
  EXPECT_EQ(keysOf(*db_, "m"), std::vector<std::string>{"a"});
  auto r = db_->begin(false);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ((*r)->bucket("m")->put("c", "3").message(), "kv: transaction not writable");
  EXPECT_EQ((*r)->createBucket("x").message(), "kv: transaction not writable");
  // A read transaction accepts commit too, even after its writes were refused, and simply ends.
  EXPECT_TRUE((*r)->commit().isOk());
}

TEST_F(KvTest, ManagedTransactionEndsOnlyWithItsFunction) {
  Status s = db_->update([](Tx& tx) -> Status {
    ZV_RETURN_IF_ERROR((*tx.createBucket("m"))->put("a", "1"));
    // Inside update the transaction belongs to the call: commit is refused and rollback does
    // nothing. If either took effect, the second put would fail or the first record would be lost.
    EXPECT_FALSE(tx.commit().isOk());
    tx.rollback();  // no effect
    EXPECT_TRUE(tx.open());
    return tx.bucket("m")->put("b", "2");
  });
  ASSERT_TRUE(s.isOk()) << s.message();
  EXPECT_EQ(keysOf(*db_, "m"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(KvTest, OpenRefusesWhatIsNotADatabase) {
  std::string junk = dir_.file("junk.db");
  {
    std::ofstream f(junk);
    f << std::string(20000, 'j');
  }
  auto r = DB::open(junk);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.message().rfind("kv: open " + junk + ": ", 0), 0u) << r.message();
  // The failed open left nothing held: a retry fails the same way, at once.
  Options o;
  // Were the file still locked or listed as open after the first failure, this retry would wait
  // out its 2000 ms. Ending in under 1000 shows that the failed open released what it had taken.
  o.timeout = std::chrono::milliseconds(2000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(DB::open(junk, o).isOk());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_FALSE(DB::open(dir_.path()).isOk());  // a folder
  // An empty file (as left by a crash right after creating it) is laid out.
  std::string empty = dir_.file("empty.db");
  { std::ofstream f(empty); }
  auto e = DB::open(empty);
  ASSERT_TRUE(e.isOk()) << e.message();
  EXPECT_TRUE((*e)->update([](Tx& tx) { return tx.createBucket("x").status(); }).isOk());
}

TEST_F(KvTest, ReadOnlyOpen) {
  putAll(*db_, "t", {"a"});
  Options ro;
  ro.readOnly = true;
  reopen(ro);
  EXPECT_TRUE(db_->readOnly());
  EXPECT_EQ(keysOf(*db_, "t"), std::vector<std::string>{"a"});
  EXPECT_EQ(db_->update([](Tx&) { return Status::ok(); }).message(), "kv: database is read-only");
  EXPECT_FALSE(db_->begin(true).isOk());
  // A read-only open must not create the file, so a missing one is reported with the system's own
  // message.
  auto missing = DB::open(dir_.file("missing.db"), ro);
  ASSERT_FALSE(missing.isOk());
  EXPECT_NE(missing.message().find("No such file"), std::string::npos) << missing.message();
}

TEST_F(KvTest, ReadOnlyOpenBesideUnwritableFolder) {
  ZV_RUN_UNPRIVILEGED();  // root may write anywhere
  putAll(*db_, "t", {"a"});
  ASSERT_TRUE(db_->close().isOk());
  ::unlink((path_ + "-lock").c_str());
  // The lock file was removed just before, and a folder without write permission keeps a new one
  // from being made. The read-only open has to manage without it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  Options ro;
  ro.readOnly = true;
  auto r = DB::open(path_, ro);
  // The permissions are put back before the first check, because a failing assertion returns at
  // once and would leave an unwritable folder behind.
  chmod(dir_.path().c_str(), 0755);
  ASSERT_TRUE(r.isOk()) << r.message();
  EXPECT_EQ(keysOf(**r, "t"), std::vector<std::string>{"a"});
  db_ = std::move(r).value();
}

TEST_F(KvTest, SecondOpenInProcessWaitsThenFails) {
  Options o;
  o.timeout = std::chrono::milliseconds(150);
  // The wait's pauses pass on a clock of their own, not in real time.
  ManualClock fast(/*autoAdvance=*/true);
  o.clock = &fast;
  auto r = DB::open(path_, o);
  // The clock moves forward by the pauses themselves, so the elapsed time is the wait the opener
  // went through. At least 120 of the 150 ms must have passed, which shows that it kept trying and
  // did not give up at the first refusal.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fast.elapsed()).count();
  ASSERT_FALSE(r.isOk());
  EXPECT_NE(r.message().find("timeout"), std::string::npos) << r.message();
  EXPECT_TRUE(r.isTimeout()) << r.message();
  EXPECT_NE(r.message().find("already open in this process"), std::string::npos) << r.message();
  EXPECT_GE(ms, 120);
  Options ro = o;
  // Sharing the file between readers does not apply here: within one process even a read-only open
  // has to wait for the database that is already open.
  ro.readOnly = true;
  EXPECT_FALSE(DB::open(path_, ro).isOk());

  // Released by another thread during the wait: the open succeeds.
  ManualClock clock;
  // The order matters. waitIdle returns once the opener is in its pause, the file is released
  // next, and then the clock moves so that the opener wakes and finds it free. This clock doesn't
  // advance by itself, so without the last step the pause would not end.
  std::thread closer([&] {
    ASSERT_TRUE(clock.waitIdle());  // the opener is in its wait
    (void)db_->close();
    clock.advance(std::chrono::milliseconds(50));
  });
  o.clock = &clock;
  o.timeout = std::chrono::milliseconds(3000);
  auto again = DB::open(path_, o);
  closer.join();
  EXPECT_TRUE(again.isOk()) << again.message();
}

TEST_F(KvTest, CloseWaitsForTransactionsAndEndsUse) {
  putAll(*db_, "t", {"a"});
  std::atomic<bool> inside{false}, done{false};
  std::thread reader([&] {
    (void)db_->view([&](Tx& tx) {
      inside = true;
      // A transaction still at work when the close comes: the close has to wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(tx.bucket("t")->get("a").value_or(""), "v:a");
      done = true;
      return Status::ok();
    });
  });
  // The close has to come while the reader is inside its transaction. Without this wait it could
  // run first, and the test would show nothing.
  while (!inside)
    std::this_thread::yield();
  EXPECT_TRUE(db_->close().isOk());
  // Checked before the join, so the flag can be set here just because close itself waited for the
  // transaction to finish.
  EXPECT_TRUE(done);
  reader.join();
  EXPECT_EQ(db_->view([](Tx&) { return Status::ok(); }).message(), "kv: database not open");
  EXPECT_EQ(db_->update([](Tx&) { return Status::ok(); }).message(), "kv: database not open");
  EXPECT_TRUE(db_->close().isOk());
}

TEST_F(KvTest, CloseRefusedOnThreadHoldingTransaction) {
  auto tx = db_->begin(false);
  ASSERT_TRUE(tx.isOk());
  // Close waits for running transactions, so on the thread that holds one it would wait for
  // itself. It answers with an error instead, and works once the transaction has ended.
  EXPECT_FALSE(db_->close().isOk());
  (*tx)->rollback();
  EXPECT_TRUE(db_->close().isOk());
}

// Readers beside one writer always see a whole transaction: the counter and
// the number of records move together, and new buckets appear whole.
TEST_F(KvTest, ConcurrentReadersBesideOneWriter) {
  putAll(*db_, "t", {});
  constexpr int kCommits = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reads{0};
  auto reader = [&] {
    int last = 0;
    do {
      Status s = db_->view([&](Tx& tx) -> Status {
        Bucket* t = tx.bucket("t");
        auto n = t->get("count");
        int count = n ? std::stoi(*n) : 0;
        // As in the renewal test, the number of records must match "count" within one snapshot:
        // after commit 20, twenty "r" records and "count" itself give 21 entries.
        if (t->entries() != static_cast<uint64_t>(count) + (n ? 1 : 0))
          return Status::error("torn read");
        if (count < last) return Status::error("went back");
        last = count;
        // Every bucket listed opens and holds its one record.
        for (const auto& name : tx.bucketNames()) {
          if (name == "t") continue;
          Bucket* b = tx.bucket(name);
          // New buckets are committed together with a record that holds their own name. A name
          // that is listed but doesn't open, or opens empty, would mean that a reader saw a bucket
          // without the rest of its transaction.
          if (!b || b->get("k").value_or("") != name) return Status::error("bucket " + name);
        }
        return Status::ok();
      });
      if (!s.isOk()) {
        ADD_FAILURE() << s.message();
        ++failures;
        return;
      }
      ++reads;
    } while (!stop);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back(reader);
  // The writes begin once a first read has finished, so that readers really run beside them.
  while (reads == 0)
    std::this_thread::yield();
  for (int i = 1; i <= kCommits; ++i) {
    Status s = db_->update([&](Tx& tx) -> Status {
      Bucket* t = tx.bucket("t");
      ZV_RETURN_IF_ERROR(t->put("r" + std::to_string(100000 + i), "x"));
      ZV_RETURN_IF_ERROR(t->put("count", std::to_string(i)));
      // Every tenth commit also creates a bucket, 20 in all, so readers meet new buckets while
      // they are running.
      if (i % 10 == 0) {
        std::string name = "b" + std::to_string(i);
        ZV_RETURN_IF_ERROR((*tx.createBucket(name))->put("k", name));
      }
      return Status::ok();
    });
    ASSERT_TRUE(s.isOk()) << s.message();
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
}

// Writers from many threads are serialised; none is lost.
TEST_F(KvTest, WritersFromManyThreads) {
  putAll(*db_, "t", {});
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; ++w)
    ws.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        Status s = db_->update([&](Tx& tx) -> Status {
          Bucket* t = tx.bucket("t");
          // The number is read and raised inside one write transaction. Four threads with 25
          // rounds each must end at exactly 100; if two writers ever started from the same value,
          // the total would fall short.
          int n = std::stoi(t->get("n").value_or("0"));
          return t->put("n", std::to_string(n + 1));
        });
        EXPECT_TRUE(s.isOk()) << s.message();
      }
    });
  for (auto& t : ws)
    t.join();
  ASSERT_TRUE(db_->view([](Tx& tx) {
                   EXPECT_EQ(tx.bucket("t")->get("n").value_or(""), "100");
                   return Status::ok();
                 })
                  .isOk());
}

TEST_F(KvTest, MapFullIsAnError) {
  Options o;
  // The map is limited to 1 MiB while the loop tries to store about 10 MB, so a put or the commit
  // must run out of room.
  o.mapSize = 1 << 20;
  reopen(o);
  Status s = db_->update([](Tx& tx) -> Status {
    Bucket* b = *tx.createBucketIfNotExists("t");
    for (int i = 0; i < 10000; ++i)
      ZV_RETURN_IF_ERROR(b->put("k" + std::to_string(i), std::string(1000, 'x')));
    return Status::ok();
  });
  EXPECT_NE(s.message().find("kv: database full"), std::string::npos) << s.message();
  // The database stays usable.
  putAll(*db_, "t", {"small"});
  // Just the new record is there: the thousands of puts before the failure were rolled back as a
  // whole, and the same bucket can be made and filled afterwards.
  EXPECT_EQ(keysOf(*db_, "t"), std::vector<std::string>{"small"});
}

// A failed call that answers no Status still keeps the transaction from
// committing silently.
TEST_F(KvTest, DeletedBucketHandleIsRefused) {
  putAll(*db_, "t", {"a"});
  ASSERT_TRUE(db_->update([](Tx& tx) {
                   // Taken before the delete, so the calls below go through an object whose bucket
                   // is gone. Each answers in its own way: get finds nothing, forEach gives an
                   // error, and cursor still returns an object whose moves fail.
                   Bucket* t = tx.bucket("t");
                   EXPECT_TRUE(tx.deleteBucket("t").isOk());
                   EXPECT_FALSE(t->get("a").has_value());
                   EXPECT_EQ(t->forEach([](auto&, auto&) { return Status::ok(); }).message(),
                             "kv: bucket deleted");
                   auto c = t->cursor();
                   EXPECT_FALSE(c->first());
                   return Status::ok();
                 })
                  .isOk());
}

// The file is a standard LMDB environment: LMDB's own tools read it.
TEST_F(KvTest, FileReadableByLmdbTools) {
  ASSERT_TRUE(db_->update([](Tx& tx) -> Status {
                   Bucket* notes = *tx.createBucket("notes");
                   ZV_RETURN_IF_ERROR(notes->put("k1", "v1"));
                   ZV_RETURN_IF_ERROR(notes->put("k2", "v2"));
                   ZV_RETURN_IF_ERROR((*notes->createBucket("extra"))->put("e", "1"));
                   ZV_RETURN_IF_ERROR(tx.createBucket("a/b").status());
                   return Status::ok();
                 })
                  .isOk());
  ASSERT_TRUE(db_->close().isOk());
  // Buckets appear as LMDB named databases, with "/" between parent and child and a "/" inside a
  // name written as %2F. A change to that encoding shows here, and would leave existing files with
  // names the store no longer finds.
  EXPECT_EQ(runCommand("mdb_dump -n -l '" + path_ + "' 2>&1"), "a%2Fb\nnotes\nnotes/extra\n");
  std::string stat = runCommand("mdb_stat -n -a '" + path_ + "' 2>&1");
  // Looks for the database's own heading first, then for the next "Entries: " after it, whose nine
  // characters are skipped to reach the number. An unknown name gives "missing", so it can't be
  // mistaken for a count.
  auto entriesOf = [&](const std::string& name) {
    auto at = stat.find("Status of " + name + "\n");
    if (at == std::string::npos) return std::string("missing");
    auto e = stat.find("Entries: ", at);
    return stat.substr(e + 9, stat.find('\n', e) - e - 9);
  };
  EXPECT_EQ(entriesOf("notes"), "2") << stat;
  EXPECT_EQ(entriesOf("notes/extra"), "1") << stat;
  EXPECT_EQ(entriesOf("a%2Fb"), "0") << stat;
  std::string dump = runCommand("mdb_dump -n -p -s notes '" + path_ + "' 2>&1");
  EXPECT_NE(dump.find(" k1\n v1\n k2\n v2\n"), std::string::npos) << dump;
}

// Descriptors of an open database are not inherited by child programs.
TEST_F(KvTest, DescriptorsAreCloseOnExec) {
  int seen = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink doesn't end its result with a NUL; the buffer was offered with one byte less so
    // that there is room for it.
    target[n] = 0;
    std::string t(target);
    if (t != path_ && t != path_ + "-lock") continue;
    ++seen;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << t;
  }
  // The loop checks nothing when no descriptor matches. At least two must have been seen, since
  // both the data file and the lock file are held open.
  EXPECT_GE(seen, 2);
}

// A file cut short of the pages its header names, or with a broken header, is
// refused as damaged before it is mapped (reading it would fault); an empty
// file is a new database.
TEST_F(KvTest, CutOrBrokenFileRefusedAsDamaged) {
  // The fixture's own database is closed first, because the cases delete, rebuild and damage the
  // file at the same path.
  ASSERT_TRUE(db_->close().isOk());
  {
    auto db = mustOpen(path_);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i)
      keys.push_back("key-" + std::to_string(i) + std::string(100, 'x'));
    putAll(*db, "b", keys);
  }
  off_t full = 0;
  {
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The full length is measured after the database is closed. It sets the place of the cut in
    // the first case, and the rebuilt files get the same records.
    full = st.st_size;
  }
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"cut in the middle", [&] { ASSERT_EQ(::truncate(path_.c_str(), full / 2), 0); }},
      {"cut inside the header", [&] { ASSERT_EQ(::truncate(path_.c_str(), 100), 0); }},
      {"garbage header",
       [&] {
         int fd = ::open(path_.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // With 4 KiB pages this overwrites both of LMDB's header pages, so no intact copy of the
         // header is left to fall back on.
         std::string junk(8192, 'Z');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 8192);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path_.c_str());
    ::unlink((path_ + "-lock").c_str());
    {
      auto db = mustOpen(path_);
      std::vector<std::string> keys;
      for (int i = 0; i < 3000; ++i)
        keys.push_back("key-" + std::to_string(i) + std::string(100, 'x'));
      putAll(*db, "b", keys);
    }
    // The file was rebuilt just before, so the damage of one case doesn't carry over into the
    // next.
    c.damage();
    // Both kinds of open are tried in turn on the same damaged file. The read-only refusal comes
    // first, and the writable open after it must refuse as well and not start a new database over
    // the damage.
    for (bool ro : {false, true}) {
      Options o;
      o.readOnly = ro;
      auto r = DB::open(path_, o);
      ASSERT_FALSE(r.isOk());
      EXPECT_TRUE(isDamaged(r.status())) << r.message();
      EXPECT_NE(r.message().find(path_), std::string::npos) << r.message();
    }
  }
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  auto fresh = DB::open(path_, {});
  EXPECT_TRUE(fresh.isOk()) << fresh.message();
}

// The pages at the end of the file that LMDB's free list holds, counted back
// from its last page (read with LMDB itself).
uint64_t freePagesAtTheEnd(const std::string& p, uint64_t* pageSize, uint64_t* lastPage) {
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  // LMDB doesn't allow one file to be opened twice at the same time in a process, so the store
  // must have closed the database before this is called.
  EXPECT_EQ(mdb_env_open(env, p.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600), 0);
  MDB_envinfo info;
  MDB_stat st;
  mdb_env_info(env, &info);
  mdb_env_stat(env, &st);
  *pageSize = st.ms_psize;
  *lastPage = info.me_last_pgno;
  std::set<size_t> free;
  MDB_txn* txn = nullptr;
  MDB_cursor* c = nullptr;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  // Handle 0 is LMDB's own free list. Each record's value there is an array whose first element is
  // the number of page numbers that follow it, which is why the loop below starts at 1.
  EXPECT_EQ(mdb_cursor_open(txn, 0, &c), 0);
  MDB_val k, v;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const auto* ids = static_cast<const size_t*>(v.mv_data);
    for (size_t i = 1; i <= ids[0]; ++i)
      free.insert(ids[i]);
  }
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  uint64_t n = 0;
  // Counts back until a page that is not free. With 90 as the last page, 88 to 90 free and 87 in
  // use, the answer is 3. Free pages further down don't count, as the file can't end before a page
  // still in use.
  while (n < *lastPage && free.count(*lastPage - n))
    ++n;
  return n;
}

// LMDB may end a sound file before its last page: pages it allocated and
// freed again without writing them. Such a file opens with all it holds; one
// that lacks a page in use is refused as damaged and left as it was found.
TEST_F(KvTest, UnwrittenFreePagesAtTheEndAreNoDamage) {
  ASSERT_TRUE(db_->close().isOk());
  // Transactions of puts and deletes of values of many sizes, until the last
  // pages of the file are free ones (a fixed seed: the same steps each run).
  std::mt19937 rnd(7);
  // A plain map that receives the same puts and deletes, used later as the expected content of the
  // file.
  std::map<std::string, std::string> held;
  uint64_t pageSize = 0, lastPage = 0, freeTail = 0;
  for (int round = 0; round < 500 && freeTail == 0; ++round) {
    {
      auto db = mustOpen(path_);
      ASSERT_TRUE(db->update([&](Tx& tx) -> Status {
                      auto b = tx.createBucketIfNotExists("b");
                      if (!b) return b.status();
                      for (int i = 0; i < 40; ++i) {
                        // With just 100 different keys and values of very different sizes, most
                        // steps soon replace or delete something, which frees pages throughout the
                        // file.
                        const std::string k = "k" + std::to_string(rnd() % 100);
                        if (rnd() % 3 == 0) {
                          held.erase(k);
                          ZV_RETURN_IF_ERROR((*b)->del(k));
                        } else {
                          std::string v(100 + rnd() % 6000, static_cast<char>('a' + rnd() % 26));
                          held[k] = v;
                          ZV_RETURN_IF_ERROR((*b)->put(k, v));
                        }
                      }
                      return Status::ok();
                    }).isOk());
    }
    // Measured after the block above has closed the database, since the helper opens the file with
    // LMDB itself. The loop ends at the first round that leaves a free page at the end.
    freeTail = freePagesAtTheEnd(path_, &pageSize, &lastPage);
  }
  ASSERT_GT(freeTail, 0u) << "the steps left no free page at the end";
  const std::string copy = path_ + ".copy";
  // The copy is taken before the cut, because the open that follows changes the file and the
  // second half of the test needs it as it was.
  std::filesystem::copy_file(path_, copy);

  // The free pages at the end never written: the file opens and holds all.
  const off_t cut = static_cast<off_t>((lastPage + 1 - freeTail) * pageSize);
  // Pages are numbered from 0, so the file has lastPage + 1 of them. With 90 as the last page, 3
  // free at the end and 4096-byte pages, 88 pages or 360,448 bytes remain.
  ASSERT_EQ(::truncate(path_.c_str(), cut), 0);
  ::unlink((path_ + "-lock").c_str());
  {
    auto db = DB::open(path_, {});
    ASSERT_TRUE(db.isOk()) << db.message();
    std::map<std::string, std::string> got;
    ASSERT_TRUE((*db)
                    ->view([&](Tx& tx) {
                      return tx.bucket("b")->forEach(
                          [&](const std::string& k, const std::string& v) {
                            got[k] = v;
                            return Status::ok();
                          });
                    })
                    .isOk());
    EXPECT_EQ(got, held);
    putAll(**db, "b", {"after"});  // and takes writes
  }
  Options ro;
  ro.readOnly = true;
  EXPECT_TRUE(DB::open(path_, ro).isOk());

  // One page in use missing as well: damaged, and the file keeps its length.
  ASSERT_EQ(std::rename(copy.c_str(), path_.c_str()), 0);
  ::unlink((path_ + "-lock").c_str());
  // The count of free pages stopped at a page in use, and that is the one this cut removes. One
  // page therefore makes the difference between a sound file and a damaged one.
  const off_t tooShort = cut - static_cast<off_t>(pageSize);
  ASSERT_EQ(::truncate(path_.c_str(), tooShort), 0);
  auto r = DB::open(path_, {});
  ASSERT_FALSE(r.isOk());
  EXPECT_TRUE(isDamaged(r.status())) << r.message();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // A writable open may lengthen a short file while it examines it, so the refusal has to restore
  // the length it found.
  EXPECT_EQ(st.st_size, tooShort);
}

// A kill while a new file's header pages were first written leaves the first
// page only. No transaction was ever committed, so a writable open makes the
// database again; a read-only open still refuses it.
TEST_F(KvTest, CreationCutShortIsANewDatabase) {
  const std::string p = dir_.path() + "/cut.db";
  {
    // The file is made with LMDB directly and closed without a transaction, which leaves header
    // pages and no committed data. A file in which something had been committed must not be
    // treated as new.
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, p.c_str(), MDB_NOSUBDIR, 0600), 0);
    mdb_env_close(env);
  }
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 4096);
  ASSERT_EQ(::truncate(p.c_str(), 4096), 0);
  Options ro;
  ro.readOnly = true;
  // The read-only open goes first, while the file is still cut short; the writable open below
  // makes it whole again.
  auto r = DB::open(p, ro);
  ASSERT_FALSE(r.isOk());
  EXPECT_TRUE(isDamaged(r.status())) << r.message();

  auto db = DB::open(p, {});
  ASSERT_TRUE(db.isOk()) << db.message();
  putAll(**db, "b", {"k1", "k2"});
  // Closing is needed before the next open, as a second open in the same process would be refused
  // even when it is read-only.
  ASSERT_TRUE((*db)->close().isOk());
  auto again = DB::open(p, ro);
  ASSERT_TRUE(again.isOk()) << again.message();
}

}  // namespace
}  // namespace zv::kv
