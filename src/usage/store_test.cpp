/*
 * Runs the store against real database files: opening and migrating, settings and member names,
 * day arithmetic, daily rows, raw rows with pruning, and the records kept in a project database.
 * The fixture fixes the time zone and owns the test environment, and its put helper plants encoded
 * records directly in a bucket. Several tests then check the keys found in the file as well as the
 * values returned, because key order and key shape are what the scans depend on.
 */
#include "usage/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/statedir.h"
#include "kv/longkey.h"
#include "projects/dbs.h"
#include "projects/managermeta.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "usage/prices.h"
#include "usage/readers.h"

namespace zv::usage {
namespace {

namespace fs = std::filesystem;

// A zone with daylight saving, so day arithmetic crosses a change.
class ZoneRome {
 public:
  // TZ belongs to the whole process, so the former value is remembered for the destructor. tzset
  // makes the C library take up the new zone.
  ZoneRome() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "Europe/Rome", 1);
    ::tzset();
  }
  // A variable that was not set before is removed again instead of being left as an empty string.
  ~ZoneRome() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set, which differs from TZ set to empty text.
  std::optional<std::string> old_;
};

class UsageStore : public ::testing::Test {
 protected:
  // Worked out on each call in the same way as in usageDB, so it names the file the store would
  // open now.
  std::string file() const { return stateFile(kUsageStoreFile); }
  // Bypasses the store's own write functions, so a test can place records of chosen ages and keys.
  // It goes through usageDB and therefore opens the store if needed.
  Status put(std::string_view bucket, const std::string& key, const std::string& value) {
    Result<projects::DbRef> db = usageDB();
    if (!db) return db.status();
    return (*db)->update([&](kv::Tx& tx) -> Status {
      Result<kv::Bucket*> b = tx.createBucketIfNotExists(bucket);
      if (!b) return b.status();
      return (*b)->put(key, value);
    });
  }
  // Declared before env_, so the zone is in force before the environment is built and is restored
  // only after that is gone.
  ZoneRome zone_;
  projects::testing::ProjectsEnv env_;
};

// Names are written out and not taken from the constants, so changing a constant by accident makes
// the tests fail instead of moving both sides together.
const std::set<std::string> kEight = {"usage_daily",      "usage_files",   "usage_hourly",
                                      "usage_limit_log",  "usage_meta",    "usage_seen",
                                      "usage_sess_facts", "usage_sessions"};

TEST_F(UsageStore, FirstOpenMakesEightBuckets) {
  // Opening alone must create the buckets; nothing has been written yet.
  ASSERT_TRUE(usageDB());
  EXPECT_EQ(projects::testing::mdbBuckets(file()), kEight);
}

TEST_F(UsageStore, OpenDropsTheLegacyBucketAndKeepsTheRest) {
  // A file of an older build: the legacy bucket and its meta record.
  {
    // Opened directly through kv, since usageDB would run the very setup under test. The block
    // ends the local handle's life before usageDB opens the same file.
    kv::Options o;
    auto db = kv::DB::open(file(), o);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)
                    ->update([](kv::Tx& tx) -> Status {
                      (void)*tx.createBucket("usage_proof_served");
                      // "prices" is the neighbour that must survive when the legacy record next to
                      // it is deleted.
                      kv::Bucket* m = *tx.createBucket("usage_meta");
                      (void)m->put("proof_served_since", "\"2026-01-01\"");
                      return m->put("prices", "[]");
                    })
                    .isOk());
  }
  Result<projects::DbRef> db = usageDB();
  ASSERT_TRUE(db);
  std::vector<std::string> names;
  ASSERT_TRUE((*db)
                  ->view([&](kv::Tx& tx) -> Status {
                    names = tx.bucketNames();
                    return Status::ok();
                  })
                  .isOk());
  // The comparison covers the full set, so it proves that the legacy bucket is gone and also that
  // the missing ones were created.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kEight);
  EXPECT_EQ(projects::testing::mdbKeys(file(), "usage_meta"), std::vector<std::string>{"prices"});
  // The permission bits must be exactly read and write for the owner, matching mode 0600 in
  // usageDB.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Meta records round trip; the user's prices are read through the open store.
  ASSERT_TRUE(
      usageMetaPut("prices",
                   Json::parse(R"([{"model":"house","provider":"acme","input":1,"output":2}])"))
          .isOk());
  auto table = usagePriceTable();
  EXPECT_EQ(table.size(), 38u);
  Json j;
  EXPECT_FALSE(usageMetaGet("nothing", j));
}

TEST_F(UsageStore, SettingsAndMember) {
  // Nothing is stored at this point, so this is the built-in default.
  EXPECT_TRUE(usageSettings().Enabled);
  // A stored record without a time answers enabled, whatever it says.
  ASSERT_TRUE(usageMetaPut("settings",
                           Json::parse(R"({"enabled":false,"updated_at":"0001-01-01T00:00:00Z"})"))
                  .isOk());
  EXPECT_TRUE(usageSettings().Enabled);
  ASSERT_TRUE(usageMetaPut("settings",
                           Json::parse(R"({"enabled":false,"updated_at":"2026-12-01T10:00:00Z"})"))
                  .isOk());
  // The same record as before except for a real time, which shows that the time alone decides
  // whether the stored choice counts.
  EXPECT_FALSE(usageSettings().Enabled);

  const std::pair<const char*, const char*> ids[] = {
      {"", "local"}, {"0", "local"}, {"  Ann@Example.COM ", "ann@example.com"}, {" ", "local"}};
  for (auto [id, want] : ids) {
    // Starts from the current services and replaces only the identity function, so the other ones
    // keep working.
    projects::TimelineServices ts = projects::timelineServices();
    // The identity is copied into the function as a string, so it does not depend on the loop
    // variable.
    ts.teamAuthorIdentity = [id = std::string(id)] { return id; };
    projects::setTimelineServices(ts);
    EXPECT_EQ(usageMember(), want) << id;
  }
  // The services are shared beyond this test, so the identity of the last round must not stay
  // behind.
  projects::setTimelineServices({});
}

// The zone matters here: 2026-10-25 has 25 hours in Rome, so adding 24 hours to its midnight would
// give the same date again.
TEST_F(UsageStore, DaysBetween) {
  struct Case {
    const char* first;
    const char* last;
    // Expected number of days. The last case hits the limit of 400: 366 days of 2020, 31 of
    // January and 3 of February end at 2021-02-03.
    size_t n;
    const char* front;
    const char* back;
  } cases[] = {
      {"2026-03-28", "2026-03-31", 4, "2026-03-28", "2026-03-31"},  // across the spring change
      {"2026-10-24", "2026-10-26", 3, "2026-10-24", "2026-10-26"},  // and the autumn one
      {"2026-05-05", "2026-05-05", 1, "2026-05-05", "2026-05-05"},
      {"2026-05-05", "2026-05-04", 0, "", ""},
      {"2026-02-30", "2026-03-02", 0, "", ""},
      {"x", "2026-03-02", 0, "", ""},
      {"2020-01-01", "2026-01-01", 400, "2020-01-01", "2021-02-03"},
  };
  for (const Case& c : cases) {
    auto d = usageDaysBetween(c.first, c.last);
    ASSERT_EQ(d.size(), c.n) << c.first << " " << c.last;
    // front and back must not be called on an empty vector.
    if (c.n == 0) continue;
    EXPECT_EQ(d.front(), c.front);
    EXPECT_EQ(d.back(), c.back);
  }
  // The local day: 23:30 UTC on 31 March is already 1 April in Rome.
  EXPECT_EQ(usageDay(parseRFC3339("2026-03-31T23:30:00Z").value()), "2026-04-01");
}

// A row with fixed cost, session and message counts, so expected sums can be worked out by hand.
// The cost of 0.5 is exact in binary and adds up without rounding error. CostKnown, ProjectID and
// the time keep their defaults.
UsageDaily daily(const char* day, const char* member, const char* model, int64_t in) {
  UsageDaily d;
  d.Day = day;
  d.Member = member;
  d.Tool = "claude_code";
  d.Model = model;
  d.Tokens.Input = in;
  d.CostUSD = 0.5;
  d.Sessions = 1;
  d.Messages = 2;
  return d;
}

TEST_F(UsageStore, ReplaceAndAddDailyRows) {
  Result<projects::DbRef> db = usageDB();
  ASSERT_TRUE(db);
  // Runs one write transaction and reports only whether it succeeded.
  auto tx = [&](const std::function<Status(kv::Tx&)>& fn) { return (*db)->update(fn).isOk(); };
  // The rows surround the one to be replaced: another member on the same day, the same member on
  // another day, and a "local" row on an earlier day. Only the first two entries may disappear.
  const std::vector<UsageDaily> seed = {
      daily("2026-12-01", "ann", "a", 1),   daily("2026-12-01", "local", "a", 2),
      daily("2026-12-01", "bob", "a", 3),   daily("2026-12-02", "ann", "a", 4),
      daily("2026-11-30", "local", "a", 5),
  };
  ASSERT_TRUE(tx([&](kv::Tx& t) { return usageAddDailyTx(t, seed); }));
  // Uses model "b" where the stored row has "a", so its key differs and the old row must really be
  // deleted, not just overwritten.
  const std::vector<UsageDaily> fresh = {daily("2026-12-01", "ann", "b", 9)};
  // The second round finds its own row in place and must end with the same keys.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tx(
        [&](kv::Tx& t) { return usageReplaceMemberDayTx(t, "2026-12-01", "ann", fresh, true); }));
    EXPECT_EQ(projects::testing::mdbKeys(file(), "usage_daily"),
              (std::vector<std::string>{
                  "2026-11-30|local|claude_code|a|", "2026-12-01|ann|claude_code|b|",
                  "2026-12-01|bob|claude_code|a|", "2026-12-02|ann|claude_code|a|"}))
        << round;
  }
  // Replacing "local" touches only the day's "local" rows.
  ASSERT_TRUE(tx([&](kv::Tx& t) {
    // Here the member itself is "local" while alsoLocal is set, the case in which the same prefix
    // could be scanned twice.
    return usageReplaceMemberDayTx(t, "2026-11-30", "local", {daily("2026-11-30", "local", "c", 1)},
                                   true);
  }));
  // The earliest day sorts first, so the front key is the replaced row.
  EXPECT_EQ(projects::testing::mdbKeys(file(), "usage_daily").front(),
            "2026-11-30|local|claude_code|c|");

  // Adding onto a stored row sums and keeps cost_known and project_id.
  UsageDaily stored = daily("2026-12-03", "ann", "a", 10);
  stored.CostKnown = true;
  stored.ProjectID = "p1";
  stored.LimitKinds["five_hour"] = 1;
  ASSERT_TRUE(tx([&](kv::Tx& t) { return usageAddDailyTx(t, {stored}); }));
  // Leaves CostKnown and ProjectID at their defaults, so the checks below show that the stored
  // values win.
  UsageDaily more = daily("2026-12-03", "ann", "a", 5);
  more.LimitHits = 2;
  more.LimitKinds = {{"five_hour", 1}, {"rate_limit", 1}};
  more.UpdatedAt = parseRFC3339("2026-12-04T10:00:00Z").value();
  ASSERT_TRUE(tx([&](kv::Tx& t) { return usageAddDailyTx(t, {more}); }));
  auto rows = usageReadDaily(*db, "2026-12-03", "2026-12-03", "");
  ASSERT_EQ(rows.size(), 1u);
  // The sums are 10 + 5 tokens, 0.5 + 0.5 cost, 1 + 1 sessions, 2 + 2 messages and 0 + 2 limit
  // hits. "five_hour" goes from 1 to 2, and "rate_limit" is new.
  EXPECT_EQ(rows[0].Tokens.Input, 15);
  EXPECT_DOUBLE_EQ(rows[0].CostUSD, 1.0);
  EXPECT_EQ(rows[0].Sessions, 2);
  EXPECT_EQ(rows[0].Messages, 4);
  EXPECT_EQ(rows[0].LimitHits, 2);
  EXPECT_EQ(rows[0].LimitKinds,
            (std::map<std::string, int64_t>{{"five_hour", 2}, {"rate_limit", 1}}));
  EXPECT_TRUE(rows[0].CostKnown);
  EXPECT_EQ(rows[0].ProjectID, "p1");
  EXPECT_EQ(rows[0].UpdatedAt, more.UpdatedAt);

  // Reading: only a last day, and a member in other letter case.
  auto upTo = usageReadDaily(*db, "", "2026-12-01", "ANN");
  ASSERT_EQ(upTo.size(), 1u);
  EXPECT_EQ(upTo[0].Model, "b");
  // Three rows lie up to and including 2026-12-01: "local" on 30 November, then "ann" and "bob".
  // From 2026-12-02 on there are two, one on each of the next two days.
  EXPECT_EQ(usageReadDaily(*db, "", "2026-12-01", "").size(), 3u);
  EXPECT_EQ(usageReadDaily(*db, "2026-12-02", "", "").size(), 2u);
  EXPECT_TRUE(usageReadDaily(nullptr, "", "", "").empty());
}

TEST_F(UsageStore, RawRowsLongFoldersAndPruning) {
  const SysTime now = parseRFC3339("2026-12-20T12:00:00+01:00").value();
  // Counts back in steps of 24 hours. Since now is noon in Rome, the one-hour clock change in
  // between cannot move the result to another date.
  auto dayAgo = [&](int n) { return usageDay(now - std::chrono::hours(24 * n)); };
  UsageSessionRow longRow;
  longRow.Day = dayAgo(1);
  longRow.Tool = "codex";
  longRow.Session = "s";
  longRow.Model = "gpt-5";
  // Long enough that the plain key would pass the size limit, which forces the shortened form.
  longRow.Cwd = "/" + std::string(700, 'd');
  longRow.Tokens.Input = 7;
  // Copies share everything but the day and folder set below. Days 91 and 89 lie on either side of
  // the 90-day limit.
  UsageSessionRow old = longRow, kept = longRow;
  old.Day = dayAgo(91);
  old.Cwd = "/w";
  kept.Day = dayAgo(89);
  kept.Cwd = "/w";
  for (const UsageSessionRow* r : {&longRow, &old, &kept})
    ASSERT_TRUE(
        put(kUsageSessionsBucket, usageSessionKey(*r), usageSessionRowToJson(*r).dump()).isOk());
  // The shortened key fills the limit exactly.
  EXPECT_EQ(usageSessionKey(longRow).size(), kv::kMaxKeySize);
  // One of the two days has no rows and must simply add nothing.
  auto got = usageRawRowsForDays({dayAgo(1), dayAgo(2)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cwd, longRow.Cwd);  // the value keeps the whole folder

  // File states: one gone for long, one whose file still exists.
  const std::string live = env_.makeRoot("logs") + "/live.jsonl";
  // The file has to exist on disk, because pruning asks the file system about it.
  std::ofstream(live) << "\n";
  // 100 days, beyond the limit. Both states get this age, so only the existence of the file tells
  // them apart.
  const int64_t oldMod = unixNano(now) - int64_t{100} * 24 * 3600 * 1'000'000'000;
  for (const std::string& p : {std::string("/gone/x.jsonl"), live}) {
    UsageFileState st;
    st.Path = p;
    st.Tool = "claude_code";
    st.ModUnix = oldMod;
    ASSERT_TRUE(put(kUsageFilesBucket, kv::longKey(p), usageFileStateToJson(st).dump()).isOk());
    // Stored under the same key as the file state, as pruning expects. The content is filler,
    // since pruning does not read it.
    ASSERT_TRUE(put(kUsageSeenBucket, kv::longKey(p), std::string(8, 'k')).isOk());
  }
  // Counts raw rows only; the file state and seen entry removed in the same run are not included.
  EXPECT_EQ(usagePruneRaw(now), 1);
  EXPECT_EQ(usageRawRowsForDays({dayAgo(91)}).size(), 0u);
  EXPECT_EQ(usageRawRowsForDays({dayAgo(89)}).size(), 1u);
  // A path this short is its own key, so the live file can be looked up by name.
  EXPECT_EQ(projects::testing::mdbKeys(file(), "usage_files"), std::vector<std::string>{live});
  EXPECT_EQ(projects::testing::mdbKeys(file(), "usage_seen"), std::vector<std::string>{live});
  // A second run finds nothing left to delete.
  EXPECT_EQ(usagePruneRaw(now), 0);
}

TEST_F(UsageStore, ProjectBudgetPlansAndRows) {
  const std::string root = env_.makeRoot("proj");
  Result<projects::SessionsDBPtr> sdb = projects::OpenSessionsDB(root);
  ASSERT_TRUE(sdb);
  // No budget record exists yet, so all values come from the defaults.
  UsageBudget none = projectUsageBudget(*sdb);
  EXPECT_EQ(none.MonthlyUSD, 0);
  EXPECT_EQ(none.Basis, "real");
  EXPECT_EQ(none.AlertPct, 80);
  struct Case {
    const char* json;
    const char* basis;
    int64_t alert;
  } cases[] = {
      {R"({"monthly_usd":100,"basis":"API","alert_pct":0})", "real", 80},
      {R"({"monthly_usd":100,"basis":"api","alert_pct":150})", "api", 80},
      {R"({"monthly_usd":100,"basis":"","alert_pct":75})", "real", 75},
  };
  // Each round overwrites the record of the one before. The cases cover a basis in the wrong
  // letter case, alerts below and above 1 to 100, and a valid alert that must be kept.
  for (const Case& c : cases) {
    ASSERT_TRUE(projects::putManagerMeta(*sdb, "usage_budget", Json::parse(c.json)).isOk());
    UsageBudget b = projectUsageBudget(*sdb);
    EXPECT_EQ(b.MonthlyUSD, 100) << c.json;
    EXPECT_EQ(b.Basis, c.basis) << c.json;
    EXPECT_EQ(b.AlertPct, c.alert) << c.json;
  }
  EXPECT_TRUE(projectUsagePlans(*sdb).empty());
  // Filled by position, so the values follow the field order of UsagePlan; "p1" is the ID.
  UsagePlan plan{"ann", "claude_code", "claude_max_5x", "", 100, false, "p1", "", "", {}, ""};
  ASSERT_TRUE((*sdb)
                  ->knowledge()
                  ->update([&](kv::Tx& tx) -> Status {
                    // A project database may have no plans bucket yet, so the test creates it. The
                    // value that is not JSON sits beside the good plan and must be skipped without
                    // ending the read.
                    kv::Bucket* b = *tx.createBucketIfNotExists(kUsagePlansBucket);
                    (void)b->put("x", "not json");
                    if (Status s = usageAddDailyTx(tx, {daily("2026-12-01", "ann", "a", 1)}); !s)
                      return s;
                    return b->put("p1", usagePlanToJson(plan).dump());
                  })
                  .isOk());
  auto plans = projectUsagePlans(*sdb);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].Plan, "claude_max_5x");
  // The stored member is "ann", so this also checks that letter case is ignored for project rows.
  EXPECT_EQ(projectUsageDaily(*sdb, "", "", "Ann").size(), 1u);
  EXPECT_TRUE(projectUsageDaily(nullptr, "", "", "").empty());
}

}  // namespace
}  // namespace zv::usage
