/*
 * Checks the project databases against real files in a temporary project: which file a bucket
 * lands in, what pruning deletes, and when queued savings reach the disk. Handles come straight
 * from OpenSessionsDB, so a test can open, close and reopen the same root itself. Where a database
 * file is read back by path, the handle is closed and its last reference dropped first, because
 * the files close only when the last user lets go. Savings tests with ManualTimers decide when a
 * pending write runs; the others use the real background tasks. Timer and count checks go
 * together: records in the queue or in a cut batch are not yet visible in the savings bucket.
 */
#include "projects/dbs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/poll.h"
#include "projects/datadir.h"
#include "projects/dbserial.h"
#include "projects/savingsbound.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

using namespace std::chrono_literals;
using testing::ForeignLock;
using testing::LogCapture;
using testing::ManualTimers;
using testing::mdbBuckets;
using testing::mdbKeys;
using testing::ProjectsEnv;

// Drops order and duplicates, so a comparison through it checks only which keys are present.
std::set<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

TEST(ProjectDBs, BucketSetsAtOpen) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  Result<SessionsDBPtr> h = OpenSessionsDB(root);
  ASSERT_TRUE(h.isOk()) << h.message();
  EXPECT_EQ(h.value()->root(), root);
  EXPECT_TRUE(h.value()->hasOwnKnowledge());
  EXPECT_TRUE(h.value()->hasOwnWrites());
  ASSERT_TRUE(h.value()->close().isOk());
  // Overwriting the Result destroys the shared pointer it held. Without this the handle would keep
  // the files open while they are read by path below.
  h = Status::error("released");
  std::string dir = root + "/.zorvane";
  // Only savings is expected here: with both other files opened, none of their buckets may have
  // been created in sessions.db as well.
  EXPECT_EQ(mdbBuckets(dir + "/sessions.db"), std::set<std::string>{"savings"});
  EXPECT_EQ(mdbBuckets(dir + "/knowledge.db"),
            (std::set<std::string>{"notes", "note_history", "journal", "codemap", "history", "chat",
                                   "applied_events", "events", "events_by_id", "memories", "tasks",
                                   "task_history", "my_tasks", "reports", "manager_meta",
                                   "usage_daily", "usage_plans", "usage_shares"}));
  EXPECT_EQ(mdbBuckets(dir + "/writes.db"),
            (std::set<std::string>{"shadow", "original", "overwritten", "refused"}));
  EXPECT_EQ(knowledgeBuckets().size(), 18u);
  EXPECT_TRUE(fileExists(dir + "/.gitignore"));
}

// A handle opened after another was closed never carries the closed one's
// number, even where the allocator hands it the same address.
TEST(ProjectDBs, SerialsAreNeverReused) {
  // Three rounds over two roots give six handles. Each one dies at the end of its iteration, which
  // is what lets the allocator offer its address to the next.
  ProjectsEnv env;
  std::string a = env.makeRoot("a"), b = env.makeRoot("b");
  std::set<uint64_t> seen;
  for (int i = 0; i < 3; ++i)
    for (const std::string& root : {a, b}) {
      Result<SessionsDBPtr> h = OpenSessionsDB(root);
      ASSERT_TRUE(h.isOk()) << h.message();
      EXPECT_GT(sessionsDBSerial(h.value().get()), 0u);
      // insert reports false in second for a number seen before, so a repeat fails at the handle
      // that brought it.
      EXPECT_TRUE(seen.insert(sessionsDBSerial(h.value().get())).second);
      ASSERT_TRUE(h.value()->close().isOk());
    }
}

TEST(ProjectDBs, BucketsFollowTheFallBackRule) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  SessionsDBPtr h = OpenSessionsDB(root).value();
  EXPECT_EQ(h->forBucket("notes"), h->knowledge());
  // team_outbox is not among the buckets created at open, yet it must be routed like them, or its
  // first use would create it in the wrong file.
  EXPECT_EQ(h->forBucket("team_outbox"), h->knowledge());
  EXPECT_EQ(h->forBucket("shadow"), h->writes());
  // A name that is neither a knowledge nor a writes bucket goes to sessions.db.
  EXPECT_EQ(h->forBucket("agent_sessions"), h->sessions());
  EXPECT_EQ(h->forBucket("savings"), h->sessions());
  // Under the fall-back all three accessors could return the same database and the checks above
  // would hold trivially. This one proves that the files really are separate.
  EXPECT_NE(h->knowledge(), h->sessions());
}

TEST(ProjectDBs, LockedKnowledgeFileFallsBackToSessions) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  std::string dir = root + "/.zorvane";
  // The data folder has to exist before the lock can be placed on a file in it, since
  // OpenSessionsDB has not run yet.
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  // Held until the end of the test, so the open below cannot get knowledge.db, while writes.db
  // stays free and must still be opened as its own file.
  ForeignLock other(dir + "/knowledge.db");
  ASSERT_TRUE(other.held());
  LogCapture log;
  SessionsDBPtr h = OpenSessionsDB(root).value();
  EXPECT_FALSE(h->hasOwnKnowledge());
  EXPECT_TRUE(h->hasOwnWrites());
  EXPECT_EQ(h->knowledge(), h->sessions());
  EXPECT_TRUE(log.contains("knowledge.db unavailable ("));
  // The escaped bytes are the UTF-8 form of a long dash; the space after them ends the last hex
  // escape.
  EXPECT_TRUE(log.contains(") \xE2\x80\x94 falling back to sessions.db"));
  // The write names only the bucket. The handle picks the file, so callers need no special case
  // for the fall-back.
  ASSERT_TRUE(h->update("notes", [](kv::Tx& tx) -> Status {
                 Result<kv::Bucket*> b = tx.createBucketIfNotExists("notes");
                 if (!b.isOk()) return b.status();
                 return b.value()->put("n1", "{}");
               }).isOk());
  ASSERT_TRUE(h->close().isOk());
  h.reset();
  EXPECT_EQ(mdbKeys(dir + "/sessions.db", "notes"), std::vector<std::string>{"n1"});
}

TEST(ProjectDBs, PruneKeepsTheCutoffDayAndShortKeys) {
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  std::string file = root + "/.zorvane/writes.db";
  SysTime now = nowTime();
  // The three dated keys lie just past the limit, on the limit and far past it. Only the leading
  // day counts; the letter after the colon merely tells the keys apart.
  std::string d31 = dayKey(now - 31 * 24h) + ":a";
  std::string d30 = dayKey(now - 30 * 24h) + ":b";
  std::string old = dayKey(now - 400 * 24h) + ":c";
  {
    // The seeding reference lives in this block only, so it is gone before OpenSessionsDB opens
    // the same file.
    kv::Options o;
    o.timeout = 1000ms;
    DbRef db = openDbFile(file, o).value();
    ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                    for (const char* name : {"refused", "original", "overwritten", "shadow"}) {
                      kv::Bucket* b = tx.createBucketIfNotExists(name).value();
                      ZV_RETURN_IF_ERROR(b->put(d31, "x"));
                      ZV_RETURN_IF_ERROR(b->put(d30, "x"));
                      ZV_RETURN_IF_ERROR(b->put(old, "x"));
                      // Five bytes are too few to hold a day, so this key must survive whatever
                      // its text is.
                      ZV_RETURN_IF_ERROR(b->put("short", "x"));
                    }
                    return Status::ok();
                  }).isOk());
  }
  LogCapture log;
  SessionsDBPtr h = OpenSessionsDB(root).value();
  // Two keys are too old (31 and 400 days) in each of the three pruned buckets, which makes 6. The
  // same two in shadow are not counted.
  EXPECT_TRUE(log.contains("writes.db: pruned 6 record(s) older than 30 days"));
  ASSERT_TRUE(h->close().isOk());
  h.reset();
  for (const char* name : {"refused", "original", "overwritten"}) {
    EXPECT_EQ(asSet(mdbKeys(file, name)), (std::set<std::string>{d30, "short"})) << name;
  }
  EXPECT_EQ(mdbKeys(file, "shadow").size(), 4u);  // never pruned here
}

TEST(ProjectDBs, PruneByDateOnMissingBucket) {
  ProjectsEnv env;
  kv::Options o;
  DbRef db = openDbFile(env.tmp().sub("x.db"), o).value();
  // Starts at a value other than the expected one, so the 0 below can only come from pruneByDate.
  uint64_t n = 99;
  ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                  n = pruneByDate(tx, "nope", "20250101");
                  return Status::ok();
                }).isOk());
  EXPECT_EQ(n, 0u);
}

// The walk stops at the first key on or after the cutoff day: it must delete
// exactly what a test of every key deletes, whatever short or odd keys lie
// between the old ones and after the cutoff.
TEST(ProjectDBs, PruneByDateDeletesWhatTheFullTestDeletes) {
  // The expected result is worked out key by key with the plain rule, then compared with what the
  // early-stopping walk leaves behind.
  const std::string cutoff = "20250101";
  // Of the 17 storable keys 5 must go. "202412319" goes because its first 8 bytes are 20241231,
  // while "2024123" has only 7 bytes and stays although it sorts among the old ones. The 0xff key
  // checks that bytes compare as unsigned, which puts it after the digits. The last key has a zero
  // byte inside: the explicit length 9 keeps what follows it, and the split literal stops the
  // digits from joining the octal escape.
  const std::vector<std::string> keys = {
      "",  // (not storable: skipped below)
      "1",
      "2024",
      "20241231",
      "20241231:0000000000000000001:000001",
      "2024123",
      "2025",
      "202412319",
      std::string("20240101") + std::string(400, 'x'),
      "20250101",
      "20250101:0000000000000000002:000002",
      "2025010",
      "20250102",
      "3",
      "99999999",
      "\xff\xff\xff\xff\xff\xff\xff\xff",
      "zzzzzzzzzz",
      std::string("2024\0"
                  "0101",
                  9),
  };
  ProjectsEnv env;
  kv::Options o;
  DbRef db = openDbFile(env.tmp().sub("p.db"), o).value();
  std::set<std::string> kept;
  size_t doomed = 0;
  for (const std::string& k : keys) {
    if (k.empty()) continue;
    // The length is tested first, because a short key such as "2024" also compares below the
    // cutoff and would otherwise be counted as deleted.
    if (k.size() >= 8 && std::string_view(k).substr(0, 8) < cutoff) {
      ++doomed;
    } else {
      kept.insert(k);
    }
  }
  uint64_t n = 0;
  ASSERT_TRUE(db->update([&](kv::Tx& tx) -> Status {
                  kv::Bucket* b = tx.createBucketIfNotExists("log").value();
                  for (const std::string& k : keys)
                    if (!k.empty()) ZV_RETURN_IF_ERROR(b->put(k, "v"));
                  n = pruneByDate(tx, "log", cutoff);
                  return Status::ok();
                }).isOk());
  EXPECT_EQ(n, doomed);
  std::set<std::string> left;
  // Read in a second transaction, after the deletes were committed, so this sees what was stored
  // and not just the writer's own view.
  ASSERT_TRUE(db->view([&](kv::Tx& tx) -> Status {
                  auto c = tx.bucket("log")->cursor();
                  for (bool ok = c->first(); ok; ok = c->next())
                    left.insert(c->key());
                  return Status::ok();
                }).isOk());
  EXPECT_EQ(left, kept);
}

TEST(ProjectDBs, ClosedHandleAnswersErrors) {
  ProjectsEnv env;
  SessionsDBPtr h = OpenSessionsDB(env.makeRoot("p")).value();
  ASSERT_TRUE(h->close().isOk());
  EXPECT_TRUE(h->closed());
  // The callback itself returns ok, so an error here can only come from the closed database.
  Status s = h->update("notes", [](kv::Tx&) { return Status::ok(); });
  EXPECT_NE(s.message().find("database closed"), std::string::npos) << s.message();
  EXPECT_FALSE(h->view("savings", [](kv::Tx&) { return Status::ok(); }).isOk());
  SavingsStore(h).Append(SavedRecord{});  // dropped, no crash
  // ListByDate has no way to report an error; a closed handle shows up as an empty list.
  EXPECT_TRUE(SavingsStore(h).ListByDate("").empty());
}

// ---- Savings -------------------------------------------------------------------

SavedRecord rec(int i, SysTime t) {
  // The record is fully determined by i and t, so a test can rebuild it later from CompTokens and
  // Timestamp. The three optional fields stay empty and are therefore left out of the JSON. Two
  // records with the same t would get the same savingsKey, which is why callers space their times.
  SavedRecord r;
  r.ID = std::to_string(unixNano(t));
  r.Sender = "agent";
  r.Tool = "search";
  r.Query = "q" + std::to_string(i);
  r.CompTokens = i;
  r.Timestamp = t;
  return r;
}

// Counts what is committed and does not flush, so it can show that records are still waiting. A
// failed view or a missing bucket counts as 0.
size_t storedSavings(const SessionsDBPtr& h) {
  size_t n = 0;
  (void)h->sessions()->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket("savings")) n = b->entries();
    return Status::ok();
  });
  return n;
}

TEST(Savings, BatchOf64OrTimer) {
  ProjectsEnv env;
  ManualTimers timers;
  SessionsDBPtr h = OpenSessionsDB(env.makeRoot("p")).value();
  SavingsStore s(h);
  SysTime t0 = nowTime();
  s.Append(rec(0, t0));
  EXPECT_EQ(timers.pending(), 1u);
  EXPECT_EQ(timers.lastDelay(), 1500ms);
  // Records 1 to 62 bring the queue to 63, one short of a batch.
  for (int i = 1; i < 63; ++i)
    s.Append(rec(i, t0 + std::chrono::nanoseconds(i)));
  EXPECT_EQ(timers.pending(), 1u);  // one timer per queue
  EXPECT_EQ(storedSavings(h), 0u);
  // The 64th cuts the batch: the queue's timer stops and a write of no delay
  // takes the batch, so the caller does not wait for the disk.
  s.Append(rec(63, t0 + 63ns));
  // Still one pending, but a different one: the 1.5 s timer was stopped and the batch's own write
  // took its place, as the delay of 0 shows.
  EXPECT_EQ(timers.pending(), 1u);
  EXPECT_EQ(timers.lastDelay(), 0ms);
  EXPECT_EQ(storedSavings(h), 0u);
  timers.fireAll();
  EXPECT_EQ(storedSavings(h), 64u);
  EXPECT_EQ(timers.pending(), 0u);

  s.Append(rec(64, t0 + 64ns));  // a record after a cut starts a new timer
  EXPECT_EQ(timers.pending(), 1u);
  EXPECT_EQ(timers.lastDelay(), 1500ms);
  EXPECT_EQ(storedSavings(h), 64u);
  timers.fireAll();
  EXPECT_EQ(storedSavings(h), 65u);
  timers.fireAll();  // nothing pending: no effect
  EXPECT_EQ(storedSavings(h), 65u);
}

// Batches cut and not yet written by their task are written, in order, by
// whatever comes first: a listing, a flush or close; the late task then
// finds nothing. What is stored is every record exactly once, as encoded.
TEST(Savings, CutBatchesAreWrittenByTheFirstWriterInOrder) {
  struct Case {
    const char* name;
    int records;
    uint64_t cap;  // 0: the default cap
    size_t stored;
  };
  // With a cap of 100, batches of 64, 64 and 22: the second write passes
  // the cap (128) and keeps 90, the third (112) keeps 90 again; the oldest
  // go first.
  const Case cases[] = {{"one batch and a rest", 70, 0, 70},
                        {"three batches", 192, 0, 192},
                        {"cap passed twice", 150, 100, 90}};
  // Nine combinations, each in a fresh project. 70 records leave one cut batch and 6 queued; 192
  // are exactly three batches with an empty queue; 150 leave two batches and 22 queued.
  for (const Case& c : cases) {
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(std::string(c.name) + " / writer " + std::to_string(how));
      ProjectsEnv env;
      ManualTimers timers;
      if (c.cap) env.services().savingsMaxRecords = c.cap;
      std::string root = env.makeRoot("p");
      SessionsDBPtr h = OpenSessionsDB(root).value();
      SavingsStore s(h);
      SysTime t0 = nowTime() - 1h;
      std::vector<std::string> want;
      for (int i = 0; i < c.records; ++i) {
        SavedRecord r = rec(i, t0 + std::chrono::microseconds(i));
        // The key is taken before the record is moved into the queue.
        want.push_back(savingsKey(r));
        s.Append(std::move(r));
      }
      // With how at 2 neither branch runs, so close has to write everything by itself.
      if (how == 0) {
        EXPECT_EQ(s.ListByDate(formatLocal(t0, "%Y-%m-%d")).size(), c.stored);
      } else if (how == 1) {
        s.Flush();
      }
      ASSERT_TRUE(h->close().isOk());
      // Run after close but while h still exists: the batch tasks must find nothing left and must
      // not write a record twice.
      timers.fireAll();  // the late tasks
      h.reset();
      // Only the newest records are expected: for 150 with 90 stored, the first 60 keys are
      // dropped from the list.
      want.erase(want.begin(), want.end() - static_cast<std::ptrdiff_t>(c.stored));
      // The comparison includes order. Keys start with the day and have a fixed-width time, so
      // byte order is time order.
      EXPECT_EQ(mdbKeys(root + "/.zorvane/sessions.db", "savings"), want);
    }
  }
}

// The batch tasks race with Appends from many threads: nothing is lost or
// written twice, and each stored value is the record's own encoding.
TEST(Savings, ConcurrentAppendsWithRealTasks) {
  // No ManualTimers here, so cut batches are written by real background tasks while the threads
  // keep appending.
  ProjectsEnv env;
  std::string root = env.makeRoot("p");
  SessionsDBPtr h = OpenSessionsDB(root).value();
  SysTime t0 = nowTime() - 1h;
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread has its own store over the same handle. The queue belongs to the handle, so
      // all of them fill the same one.
      SavingsStore s(h);
      for (int i = 0; i < kEach; ++i) {
        // Gives every record its own number from 0 to 799, and with it its own microsecond and
        // key, so a lost or doubled record changes the totals.
        int n = t * kEach + i;
        s.Append(rec(n, t0 + std::chrono::microseconds(n)));
      }
    });
  }
  for (auto& t : ts)
    t.join();
  // The listing flushes first, so it also picks up the rest that did not fill a batch.
  std::vector<SavedRecord> got = SavingsStore(h).ListByDate(formatLocal(t0, "%Y-%m-%d"));
  ASSERT_TRUE(h->close().isOk());
  size_t sameDay = 0;
  // The 800 microseconds may cross midnight, and a listing covers one day only, so just the
  // records on the first one's day are expected.
  for (int n = 0; n < kThreads * kEach; ++n)
    sameDay += dayKey(t0 + std::chrono::microseconds(n)) == dayKey(t0) ? 1 : 0;
  ASSERT_EQ(got.size(), sameDay);
  for (const SavedRecord& r : got) {
    // CompTokens carries the record's number, which is enough to rebuild the original and compare
    // the encodings. Fields mixed up between threads would show here.
    SavedRecord w = rec(static_cast<int>(r.CompTokens), r.Timestamp);
    EXPECT_EQ(encodeJSON(savedRecordToJson(r)), encodeJSON(savedRecordToJson(w)));
  }
  h.reset();
  EXPECT_EQ(mdbKeys(root + "/.zorvane/sessions.db", "savings").size(),
            static_cast<size_t>(kThreads * kEach));
}

TEST(Savings, ListByDateIsNewestFirstAndFlushesFirst) {
  ProjectsEnv env;
  ManualTimers timers;
  SessionsDBPtr h = OpenSessionsDB(env.makeRoot("p")).value();
  SavingsStore s(h);
  SysTime t0 = nowTime();
  s.Append(rec(1, t0 - 2s));
  s.Append(rec(2, t0 - 1s));
  s.Append(rec(3, t0));
  s.Append(rec(9, t0 - 48h));  // another day
  std::vector<SavedRecord> today = s.List();
  ASSERT_EQ(today.size(), 3u);
  EXPECT_EQ(today[0].Query, "q3");
  EXPECT_EQ(today[2].Query, "q1");
  // The time must come back exactly, with no precision lost in the stored form.
  EXPECT_EQ(today[0].Timestamp, t0);
  EXPECT_EQ(timers.pending(), 0u);  // the listing flushed the queue
}

TEST(Savings, DayGivenAsYYYYMMDDReadsExactlyThatDay) {
  ProjectsEnv env;
  ManualTimers timers;
  std::string root = env.makeRoot("p");
  SessionsDBPtr h = OpenSessionsDB(root).value();
  SavingsStore s(h);
  SysTime mar8 = parseRFC3339("2024-03-08T12:00:00+00:00").value();
  // Two records on the day and one a day to either side, so a range that is too wide at either end
  // would return more than two.
  for (SysTime t : {mar8 - 24h, mar8, mar8 + 1s, mar8 + 24h})
    s.Append(rec(0, t));
  // A record that does not decode is skipped.
  std::string badKey = dayKey(mar8) + ":9999999999999999999";
  // Puts the four good records in the bucket before the bad one is written directly beside them.
  s.Flush();
  ASSERT_TRUE(
      h->sessions()
          ->update([&](kv::Tx& tx) { return tx.bucket("savings")->put(badKey, "not json"); })
          .isOk());
  // The day is formatted in local time, as the keys are, so the test does not depend on the
  // machine's time zone.
  std::string day = formatLocal(mar8, "%Y-%m-%d");
  std::vector<SavedRecord> got = s.ListByDate(day);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Timestamp, mar8 + 1s);
  EXPECT_EQ(got[1].Timestamp, mar8);
  ASSERT_TRUE(h->close().isOk());
  h.reset();
  std::vector<std::string> keys = mdbKeys(root + "/.zorvane/sessions.db", "savings");
  ASSERT_EQ(keys.size(), 5u);
  // Index 1 because the record of the day before sorts first. The time is padded with zeros to 19
  // digits; without that, shorter numbers would sort out of time order.
  EXPECT_EQ(keys[1], fmt::format("{}:{:019d}", dayKey(mar8), unixNano(mar8)));
}

// The savings log stays bounded: records past the keep days go at the next
// open (the cutoff day itself stays), and a write that passes the cap drops
// the oldest down to nine tenths of it.
TEST(Savings, BoundedByAgeAndByCount) {
  ProjectsEnv env;
  ManualTimers timers;
  std::string root = env.makeRoot("p");
  SysTime now = nowTime();
  {
    SessionsDBPtr h = OpenSessionsDB(root).value();
    SavingsStore s(h);
    // One record a day past the limit, one on the limit and one well inside it. The next open may
    // remove only the first.
    s.Append(rec(1, now - 24h * (kSavingsKeepDays + 1)));
    s.Append(rec(2, now - 24h * kSavingsKeepDays));
    s.Append(rec(3, now - 24h * 10));
    s.Flush();
    EXPECT_EQ(storedSavings(h), 3u);  // the day's prune ran at open, before them
    ASSERT_TRUE(h->close().isOk());
  }
  SessionsDBPtr h = OpenSessionsDB(root).value();
  EXPECT_EQ(storedSavings(h), 2u);
  EXPECT_TRUE(SavingsStore(h)
                  .ListByDate(formatLocal(now - 24h * (kSavingsKeepDays + 1), "%Y-%m-%d"))
                  .empty());

  // Lowered while the handle is open: the cap must take effect on the next write without a reopen.
  env.services().savingsMaxRecords = 10;
  SavingsStore s(h);
  for (int i = 0; i < 9; ++i)
    s.Append(rec(10 + i, now - 1h + std::chrono::seconds(i)));
  s.Flush();
  // 11 records passed the cap of 10: the two oldest went, nine remain.
  EXPECT_EQ(storedSavings(h), 9u);
  // The record from 10 days ago was the second oldest, so it fell to the cap although its age
  // alone would have kept it.
  EXPECT_TRUE(SavingsStore(h).ListByDate(formatLocal(now - 24h * 10, "%Y-%m-%d")).empty());
}

TEST(Savings, RealTimerFlushesAfterTheDelay) {
  ProjectsEnv env;
  auto clock = std::make_shared<ManualClock>();
  env.services().clock = clock;
  SessionsDBPtr h = OpenSessionsDB(env.makeRoot("p")).value();
  SavingsStore s(h);
  s.Append(rec(1, nowTime()));
  // The timer task must already be waiting on the clock before time moves, or its delay could
  // start from the later time and the 1500 ms would not add up.
  ASSERT_TRUE(clock->waitIdle());
  clock->advance(1499ms);
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(storedSavings(h), 0u);  // the timer task still waits
  clock->advance(1ms);
  // The write happens on a background task after the clock moves, so the result is polled for in
  // real time.
  EXPECT_TRUE(zv::testing::pollUntil([&] { return storedSavings(h) == 1u; }, 10s));
}

TEST(Savings, CloseFlushesAndALateTimerFindsNothing) {
  ProjectsEnv env;
  ManualTimers timers;
  std::string root = env.makeRoot("p");
  SessionsDBPtr h = OpenSessionsDB(root).value();
  SavingsStore s(h);
  s.Append(rec(1, nowTime()));
  ASSERT_TRUE(h->close().isOk());
  timers.fireAll();
  h.reset();
  // The store holds its own reference to the handle; resetting h alone would leave the files open
  // for the read below.
  s = SavingsStore(nullptr);
  EXPECT_EQ(mdbKeys(root + "/.zorvane/sessions.db", "savings").size(), 1u);
}

TEST(Savings, AbsentHandle) {
  SavingsStore s(nullptr);
  s.Append(rec(1, nowTime()));
  s.Flush();
  EXPECT_TRUE(s.List().empty());
}

TEST(SavedRecordJSON, KeysInOrderAndOptionalOnesOmitted) {
  SavedRecord r = rec(7, parseRFC3339("2024-03-08T12:00:00.1234+01:00").value());
  r.ID = "1";
  Json j = savedRecordToJson(r);
  // The JSON type keeps insertion order, so walking it shows the order in which the encoder wrote
  // the keys.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sender", "tool", "query", "comp_tokens",
                                            "timestamp"}));
  r.RawRequest = "raw";
  r.CodeMapRef = "cm";
  r.SessionID = "cc-0123abcd";
  j = savedRecordToJson(r);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sender", "tool", "query", "raw_request", "codemap_ref",
                                      "comp_tokens", "timestamp", "session_id"}));
  Result<SavedRecord> back = savedRecordFromJson(j);
  ASSERT_TRUE(back.isOk());
  // The source time had a fraction of a second and an offset of one hour; the instant must survive
  // the round trip, whatever offset the text uses.
  EXPECT_EQ(back->Timestamp, r.Timestamp);
  EXPECT_EQ(back->SessionID, r.SessionID);
  EXPECT_EQ(back->CompTokens, 7);
  // Input that is not a JSON object must give an error, not a record of default values.
  EXPECT_FALSE(savedRecordFromJson(Json::array()).isOk());
}

}  // namespace
}  // namespace zv::projects
