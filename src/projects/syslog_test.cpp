/*
 * Exercises the project system log and the MCP call log against real files under a test
 * environment. SysLog puts entries into a bounded queue, a flusher writes them in batches to
 * logs.db, and SysLogQuery and SysLogDates read them back by day. Because SysLog can return before
 * the write, tests close the log or wait for the flusher before they compare stored entries. The
 * queue tests steer the flusher with holdFlushers or a manual clock, and the retention tests fill
 * the database by hand before the log is first opened. Key format, JSON encoding, categories and
 * log lines are checked by direct calls.
 */
#include "projects/syslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testing/poll.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/datadir.h"
#include "projects/dbs.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

namespace fs = std::filesystem;
using testing::ProjectsEnv;

// The dashed local day is the form SysLogQuery takes and SysLogDates returns; the stored keys use
// the same day without dashes.
std::string today() {
  return formatLocal(nowTime(), "%Y-%m-%d");
}

// Fresh system-log state around each test (no flusher held).
class SysLogTest : public ::testing::Test {
 protected:
  explicit SysLogTest(bool holdsLock = true) : env_(holdsLock) {}
  // The environment's own services object starts with no open log.
  void TearDown() override {
    // The hold is lifted first, since closing a log writes what is queued. Doing it here also
    // covers a test that stopped early at a failed ASSERT.
    syslog_detail::holdFlushers(false);
    // TearDown runs before env_ is destroyed, so the logs are closed while the environment still
    // exists.
    closeAllSysLogs();
  }
  ProjectsEnv env_;
};

// Reduces entries to their texts, so that one comparison checks content, count and order together.
std::vector<std::string> messages(const std::vector<SysLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.Msg);
  return out;
}

TEST_F(SysLogTest, BurstNeverBlocksAndKeepsAtMostTheQueue) {
  const std::string root = env_.makeRoot("p");
  // With the flusher held nothing leaves the queue, which makes the counts below exact instead of
  // dependent on timing.
  syslog_detail::holdFlushers(true);  // the flusher is "busy"
  for (int i = 0; i < 5000; ++i)
    SysLog(root, "INDEX", "line " + std::to_string(i));
  auto st = syslog_detail::queueStats(root);
  EXPECT_EQ(st.queued, kSysLogQueueCap);
  // The cap is 4096, as the last kept line shows, so 5000 calls leave 904 dropped.
  EXPECT_EQ(st.dropped, 5000u - kSysLogQueueCap);
  EXPECT_EQ(st.written, 0u);

  // The result of the poll below is not checked itself; after a timeout the comparison of the
  // written count fails instead.
  syslog_detail::holdFlushers(false);
  // Whole batches only: the flusher writes them without waiting for its tick.
  zv::testing::pollUntil([&] { return syslog_detail::queueStats(root).written >= kSysLogQueueCap; },
                         std::chrono::seconds(4), std::chrono::milliseconds(10));
  st = syslog_detail::queueStats(root);
  EXPECT_EQ(st.written, kSysLogQueueCap);
  EXPECT_LE(st.largestBatch, kSysLogBatch);
  // Follows from the batch limit: if no batch is larger than kSysLogBatch, the full queue needs at
  // least this many.
  EXPECT_GE(st.batches, kSysLogQueueCap / kSysLogBatch);

  auto kept = SysLogQuery(root, today(), "", 0);
  ASSERT_EQ(kept.size(), kSysLogQueueCap);
  EXPECT_EQ(kept.front().Msg, "line 0");
  EXPECT_EQ(kept.back().Msg, "line 4095") << "the oldest entries win; the rest were dropped";
}

TEST_F(SysLogTest, SameMillisecondKeepsWriteOrder) {
  // Both keys share one time, so the sequence number alone decides their order.
  SysLogEntry a{"2025-03-07T10:00:00.123+01:00", "SYSTEM", "a"};
  auto k1 = syslog_detail::sysLogKey(a, 9);
  auto k2 = syslog_detail::sysLogKey(a, 10);
  ASSERT_TRUE(k1.isOk() && k2.isOk());
  // The parts are the day, the time in nanoseconds since the epoch and the sequence number.
  // 10:00:00.123 at +01:00 is 09:00:00.123 UTC, hence 1741338000 seconds and 123000000
  // nanoseconds.
  EXPECT_EQ(*k1, "20250307:1741338000123000000:000009");
  // Keys compare as text, so the zero padding matters: "000009" sorts before "000010", while a
  // bare "9" would sort after "10".
  EXPECT_LT(*k1, *k2);
  // Six digits are a minimum width; a longer sequence number is kept whole and not cut.
  EXPECT_EQ(*syslog_detail::sysLogKey(a, 1234567), "20250307:1741338000123000000:1234567");
  // A time that cannot be parsed gives an error and no key.
  EXPECT_FALSE(syslog_detail::sysLogKey({"yesterday", "", ""}, 1).isOk());

  const std::string root = env_.makeRoot("p");
  std::vector<std::string> want;
  // A tight loop of 300 calls makes entries with an equal millisecond likely, so the order read
  // back rests on the sequence number too.
  for (int i = 0; i < 300; ++i) {
    want.push_back("m" + std::to_string(i));
    SysLog(root, "SYSTEM", want.back());
  }
  closeSysLog(root);  // writes what is queued
  EXPECT_EQ(messages(SysLogQuery(root, today(), "", 0)), want);
}

// The stored value is written by hand; it must be the JSON encoding exactly,
// escapes and invalid UTF-8 included.
TEST(SysLogEncoding, EntryIsWrittenAsItsJsonEncoding) {
  // The samples cover the empty text, quotes and control characters, markup characters, the line
  // separators U+2028 and U+2029, a four-byte character, broken UTF-8 in the middle, and a long
  // text that ends in a cut sequence.
  const std::string texts[] = {"",
                               "PARSE  a/b.go  (12 bytes)",
                               "quote \" backslash \\ slash /",
                               std::string("nul \0 and \x01\x1f\x7f", 17),
                               "tab\tnew\nline\rcr\bback\fform",
                               "<script>&amp;</script>",
                               "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x98\x80",
                               "bad \xC3 cut \xE2\x80 lone \x80 \xFF end",
                               std::string(5000, 'x') + "\xC3"};
  // One buffer serves all entries, so the encoder must replace its old content; if it appended,
  // the second comparison would already fail.
  std::string got;
  for (const auto& t : texts) {
    // The second entry puts the sample into all three fields, which shows that time and category
    // are escaped like the message.
    for (const SysLogEntry& e :
         {SysLogEntry{"2025-03-07T10:00:00.123+01:00", "PARSE", t}, SysLogEntry{t, t, t}}) {
      encodeSysLogEntry(e, got);
      EXPECT_EQ(got, encodeJSON(sysLogEntryToJson(e))) << t.substr(0, 40);
    }
  }
}

TEST_F(SysLogTest, EntryTimeHasMillisecondsAndOffset) {
  std::string t = syslog_detail::sysLogNow();
  // The shortest valid form, such as 2025-03-07T10:00:00.123Z, has 24 characters. The check comes
  // first because the lines below index into the text.
  ASSERT_GE(t.size(), 24u) << t;
  // Date, "T" and time to the second fill positions 0 to 18, so the fraction starts at 19.
  EXPECT_EQ(t[19], '.');
  // An offset such as +01:00 has its colon third from the end; UTC may be written as Z.
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
  EXPECT_TRUE(parseRFC3339(t).isOk()) << t;
}

TEST_F(SysLogTest, OneEntryIsWrittenByTheTicker) {
  auto clock = std::make_shared<ManualClock>();
  // Set before the first SysLog call, so that the flusher waits on this clock and not on real
  // time.
  env_.services().clock = clock;
  const std::string root = env_.makeRoot("p");
  SysLog(root, "SYSTEM", "alone");
  // The flusher has taken the entry and waits for its tick.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(syslog_detail::queueStats(root).written, 0u) << "a lone entry waits for the tick";
  clock->advance(std::chrono::milliseconds(500));
  // Waiting again lets the flusher finish the write before the count is read; advance alone does
  // not show that.
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(syslog_detail::queueStats(root).written, 1u) << "written at the 500 ms tick";
  // The category filter ignores letter case: "system" finds entries stored as "SYSTEM".
  EXPECT_EQ(messages(SysLogQuery(root, today(), "system", 0)), (std::vector<std::string>{"alone"}));
}

TEST_F(SysLogTest, PruneAtOpenDropsEntriesOlderThanNinetyDays) {
  const std::string root = env_.makeRoot("p");
  const std::string cutoff = syslog_detail::pruneCutoff(std::chrono::system_clock::now());
  // The folder must exist before the database file can be created in it by hand.
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  // The day before the cutoff, the cutoff day, and today.
  auto dayBefore = [](const std::string& day) {
    auto t = parseDayKey(day);
    // Twelve hours back from midnight is about noon of the day before, so a clock change of an
    // hour cannot land on the wrong day.
    return dayKey(*t - std::chrono::hours(12));
  };
  const std::string old = dayBefore(cutoff);
  {
    // The inner block ends the life of this handle before SysLogDates opens the same file.
    auto db = kv::DB::open(projectDataDir(root) + "/logs.db");
    ASSERT_TRUE(db.isOk()) << db.message();
    Status st = (*db)->update([&](kv::Tx& tx) -> Status {
      auto b = tx.createBucketIfNotExists(kSysLogBucket);
      if (!b) return b.status();
      for (const std::string& day : {old, cutoff, dayKey(nowTime())})
        ZV_RETURN_IF_ERROR(
            (*b)->put(day + ":0000000000000000001:000001",
                      "{\"time\":\"x\",\"cat\":\"SYSTEM\",\"msg\":\"" + day + "\"}"));
      return Status::ok();
    });
    ASSERT_TRUE(st.isOk());
  }
  std::vector<std::string> dates = SysLogDates(root);
  auto dash = [](const std::string& d) {
    // Turns a key day into the form SysLogDates returns, such as "20250303" into "2025-03-03".
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
  };
  // Opening the log pruned the older day. The cutoff day itself stays, so the bound is inclusive,
  // and the newest day comes first.
  EXPECT_EQ(dates, (std::vector<std::string>{dash(dayKey(nowTime())), dash(cutoff)}));
}

TEST(SysLogPrune, CutoffIsNinetyCalendarDays) {
  auto at = [](int y, int m, int d) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 0;
    // Five past midnight exposes a cutoff computed as 90 times 24 hours: where clocks went forward
    // in between, 1 June 2025 00:05 would lead to 2 March 23:05, one day too early.
    tm.tm_min = 5;
    // Lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  };
  // 28 days to the end of March, 30 in April, 31 in May and one more to 1 June make 90.
  EXPECT_EQ(syslog_detail::pruneCutoff(at(2025, 6, 1)), "20250303");
  // 2024 is a leap year: 30 days to the end of January, 29 in February and 31 in March make 90.
  EXPECT_EQ(syslog_detail::pruneCutoff(at(2024, 3, 31)), "20240101");
}

TEST_F(SysLogTest, QueriesByDayCategoryAndLimitAndDeleteADay) {
  const std::string root = env_.makeRoot("p");
  SysLog(root, "MCP", "query ok 3ms");
  SysLog(root, "INDEX", "INDEX a.go");
  SysLog(root, "MCP", "outline ok 1ms");
  SysLog(root, "MCP", "grep error 9ms");
  closeSysLog(root);
  // A limit of 0 means no limit, and the entries come back in write order.
  EXPECT_EQ(messages(SysLogQuery(root, today(), "mcp", 0)),
            (std::vector<std::string>{"query ok 3ms", "outline ok 1ms", "grep error 9ms"}));
  // The limit keeps the first entries of the day, the oldest ones, and counts across categories
  // when none is given.
  EXPECT_EQ(messages(SysLogQuery(root, today(), "", 2)),
            (std::vector<std::string>{"query ok 3ms", "INDEX a.go"}));
  EXPECT_TRUE(SysLogQuery(root, "2001-01-01", "", 0).empty());
  EXPECT_EQ(SysLogDates(root), (std::vector<std::string>{today()}));
  EXPECT_TRUE(SysLogDeleteDay(root, today()).isOk());
  EXPECT_TRUE(SysLogDates(root).empty());
}

TEST_F(SysLogTest, DatesNewestFirst) {
  const std::string root = env_.makeRoot("p");
  ASSERT_TRUE(ensureProjectDataDir(root).isOk());
  {
    auto db = kv::DB::open(projectDataDir(root) + "/logs.db");
    ASSERT_TRUE(db.isOk());
    ASSERT_TRUE((*db)
                    ->update([&](kv::Tx& tx) -> Status {
                      auto b = tx.createBucketIfNotExists(kSysLogBucket);
                      // Two recent days, well inside the 90 days kept, so the prune at open leaves
                      // both alone.
                      const std::string d = dayKey(nowTime() - std::chrono::hours(48));
                      const std::string e = dayKey(nowTime() - std::chrono::hours(24));
                      (void)(*b)->put(d + ":1:1", "{}");
                      (void)(*b)->put(e + ":1:1", "{}");
                      (void)(*b)->put(e + ":2:2", "{}");
                      (void)(*b)->put("short", "{}");
                      return Status::ok();
                    })
                    .isOk());
  }
  auto dates = SysLogDates(root);
  ASSERT_EQ(dates.size(), 2u) << "a key shorter than eight bytes gives no day";
  // The later day has two keys but must appear once; a strict comparison checks that along with
  // the order.
  EXPECT_GT(dates[0], dates[1]);
}

class SysLogNoLockTest : public SysLogTest {
 protected:
  // Hands false to ProjectsEnv, where the base fixture passes true by default.
  SysLogNoLockTest() : SysLogTest(false) {}
};

TEST_F(SysLogNoLockTest, CloseThenReopenAtTheNewDataFolder) {
  const std::string root = env_.makeRoot("p");
  const std::string inTree = projectDataDir(root);
  SysLog(root, "SYSTEM", "one");
  closeSysLog(root);
  EXPECT_EQ(messages(SysLogQuery(root, today(), "", 0)), (std::vector<std::string>{"one"}));
  // The query above opened the log again at the old folder, so it is closed once more before the
  // folder changes.
  closeSysLog(root);

  // The data folder moves out of the tree.
  std::ofstream(root + "/.zorvane/settings.json")
      << "{\"include\":[\"*\"],\"share_mode\":\"save\"}";
  // The temporary stream ends with its statement, so the settings are on disk before the folder is
  // worked out again.
  projectDataDirInvalidate(root);
  const std::string outOfTree = projectDataDir(root);
  // If the folder had not changed, the checks below would prove nothing about the move.
  ASSERT_NE(outOfTree, inTree);
  SysLog(root, "SYSTEM", "two");
  closeSysLog(root);
  EXPECT_TRUE(fileExists(outOfTree + "/logs.db"));
  // "one" is absent because it stayed in the old folder's database; entries are not carried over.
  EXPECT_EQ(messages(SysLogQuery(root, today(), "", 0)), (std::vector<std::string>{"two"}));

  // A moved project: the new root gets its own log.
  const std::string moved = env_.makeRoot("q");
  SysLog(moved, "SYSTEM", "three");
  closeSysLog(moved);
  EXPECT_TRUE(fileExists(moved + "/.zorvane/logs.db"));
  EXPECT_EQ(messages(SysLogQuery(moved, today(), "", 0)), (std::vector<std::string>{"three"}));
}

TEST(SysCatFromMsg, Categories) {
  // Leading blanks and "=" signs are skipped, then the first whole word decides. The words are
  // matched in upper case, except BOOTSTRAP after "=", and anything else, "SCANNING" included, is
  // SYSTEM.
  struct Case {
    const char* msg;
    const char* cat;
  } cases[] = {
      {"", "SYSTEM"},
      {"   ", "SYSTEM"},
      {"=== ", "SYSTEM"},
      {"SCAN 120 files", "SCAN"},
      {"  SKIP big.bin", "SKIP"},
      {"INDEX a.go", "INDEX"},
      {"PARSE\tb.go", "PARSE"},
      {"WATCH start", "WATCH"},
      {"REMOVE c.go", "REMOVE"},
      {"==== BOOTSTRAP done", "BOOTSTRAP"},
      {"=== bootstrap of p", "BOOTSTRAP"},
      {"index a.go", "SYSTEM"},
      {"SCANNING", "SYSTEM"},
      {"started — dashboard", "SYSTEM"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sysCatFromMsg(c.msg), c.cat) << "\"" << c.msg << "\"";
}

TEST(McpLog, LinesAndTheOneMebibyteCut) {
  using namespace std::chrono;
  // Durations are cut down to whole milliseconds, so 1900 microseconds give 1ms, and a name of
  // blanks counts as missing.
  EXPECT_EQ(mcpLogLine("  ", microseconds(1900), false), "(unnamed) ok 1ms");
  EXPECT_EQ(mcpLogLine("", milliseconds(0), true), "(unnamed) error 0ms");
  EXPECT_EQ(mcpLogLine("query", milliseconds(1234), true), "query error 1234ms");

  ProjectsEnv env;
  const std::string path = env.tmp().sub("mcp.log");
  // The root is empty here, so this test looks at the file alone.
  syslog_detail::logMCPCallTo(path, "", "outline", milliseconds(3), false);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // One byte more than 1024 * 1024, the smallest size over the limit.
    f << std::string(1048577, 'x');
  }
  syslog_detail::logMCPCallTo(path, "", "grep", milliseconds(7), true);
  auto text = readFile(path);
  ASSERT_TRUE(text.isOk());
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << "emptied, then one line";
  EXPECT_NE(text->find(" grep error 7ms\n"), std::string::npos);
  // This proves the old content is gone: the x's hold no newline, so the count above would be 1
  // even if they had stayed, but they would spoil the leading time.
  auto t = parseRFC3339(text->substr(0, text->find(' ')));
  EXPECT_TRUE(t.isOk()) << *text;
}

TEST(McpLog, ARemovedOrReplacedLogIsOpenedAfresh) {
  using namespace std::chrono;
  ProjectsEnv env;
  const std::string path = env.tmp().sub("mcp.log");
  const std::string other = env.tmp().sub("other.log");
  auto lines = [](const std::string& p) {
    auto text = readFile(p);
    // -1 tells an unreadable file from an empty one, which gives 0.
    return text.isOk() ? std::count(text->begin(), text->end(), '\n') : -1;
  };
  syslog_detail::logMCPCallTo(path, "", "a", milliseconds(1), false);
  syslog_detail::logMCPCallTo(path, "", "b", milliseconds(1), false);
  EXPECT_EQ(lines(path), 2);

  // A descriptor still open on the removed file would accept writes that nobody can find by path,
  // so the next call has to notice the change.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  syslog_detail::logMCPCallTo(path, "", "c", milliseconds(1), false);
  EXPECT_EQ(lines(path), 1) << "created again";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string moved = env.tmp().sub("moved.log");
  // The renamed file is still the one written last, now under another name, while a different file
  // takes its path.
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  {
    std::ofstream f(path, std::ios::binary);
    f << "kept\n";
  }
  syslog_detail::logMCPCallTo(path, "", "d", milliseconds(1), false);
  EXPECT_EQ(lines(path), 2) << "the file now at the path";
  EXPECT_EQ(lines(moved), 1) << "nothing more into the moved file";

  syslog_detail::logMCPCallTo(other, "", "e", milliseconds(1), false);
  syslog_detail::logMCPCallTo(path, "", "f", milliseconds(1), true);
  // Going to another path and back must neither mix the files nor empty them: path now holds
  // "kept", "d" and "f".
  EXPECT_EQ(lines(other), 1);
  auto text = readFile(path);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
  EXPECT_NE(text->find(" f error 1ms\n"), std::string::npos);
}

TEST_F(SysLogTest, McpCallsAlsoReachTheProjectLog) {
  const std::string root = env_.makeRoot("p");
  syslog_detail::logMCPCallTo(env_.tmp().sub("mcp.log"), root, "context",
                              std::chrono::milliseconds(2), false);
  // The project log entry goes through the queue, so closing makes sure it is stored before the
  // query.
  closeSysLog(root);
  auto got = SysLogQuery(root, today(), "MCP", 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Msg, "context ok 2ms");
}

}  // namespace
}  // namespace zv::projects
