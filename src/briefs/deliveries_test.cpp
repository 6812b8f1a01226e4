/*
 * Exercises the record of briefs handed to agents: storing a delivery, confirming it from a later
 * event, passing it to the installed sink and marking reads that a confirmed brief already
 * covered. The fixture opens a sessions database and installs a sink that writes each call down as
 * a string, so a test records with briefCodeRecord, confirms with briefCodeConfirm and compares
 * both the stored list and the strings. Event times are passed in as arguments, so no test has to
 * wait. The last test uses neither database nor sink: it builds deliveries and steps by hand and
 * runs procMarkDelivered over them.
 */
#include "briefs/deliveries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "index/testing/env.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::briefs {
namespace {

// Local noon of a day in the fixed zone of these tests.
SysTime localNoon(int y, int m, int d) {
  // tm counts years from 1900 and months from 0, so 2026, 3, 10 is stored as 126, 2, 10.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // A negative value lets mktime decide whether summer time applies on that day. The zero left by
  // the initialiser would claim standard time and put a summer date one hour off.
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(std::mktime(&tm)));
}

class Deliveries : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    auto h = projects::sdbRegistryGet(env_.root());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an sdb_ that
    // was not set.
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    setDeliveredSink(
        [this](const std::string& key, const std::vector<BriefDeliveredSym>& items, SysTime at) {
          // One entry reads key@seconds#count, so a delivery of one item filed under Alpha ends up
          // as "Alpha@<seconds>#1".
          sunk_.push_back(key + "@" + std::to_string(unixSeconds(at)) + "#" +
                          std::to_string(items.size()));
        });
  }
  // The sink captures this fixture, so it is removed while run_ is still installed and before
  // sunk_ is destroyed.
  void TearDown() override { setDeliveredSink({}); }
  std::vector<BriefDelivery> all() { return briefDeliveredList(sdb_, "19700101", "99991231"); }

  // The test's own run: the tables it keeps start empty.
  projects::Services run_;
  // Holds a reference to run_ and so must be declared after it. Members are destroyed in reverse
  // order, which means that env_ goes while the run is still installed.
  projects::Services::Install installed_{run_};
  index::testing::IndexEnv env_;
  projects::SessionsDBPtr sdb_;
  std::vector<std::string> sunk_;
  std::vector<BriefDeliveredSym> items_{{"src/a.go", 3, 9, "Run", "0123456789abcdef"}};
  SysTime t0_ = localNoon(2026, 3, 10);
};

// A record call leaves nothing behind when the item list is empty, or when there is neither a code
// nor a name to file it under. The later confirmation shows that no pending entry was left either.
TEST_F(Deliveries, NothingWithoutItemsOrReceiver) {
  briefCodeRecord(sdb_, "cc-00000001", "alpha", {}, t0_);
  briefCodeRecord(sdb_, "", "", items_, t0_);
  EXPECT_TRUE(all().empty());
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::seconds(1), {"alpha"});
  EXPECT_TRUE(sunk_.empty());
}

TEST_F(Deliveries, RecordedThenConfirmedOnceByTheFirstLaterEvent) {
  briefCodeRecord(sdb_, "cc-00000001", "Alpha", items_, t0_);
  std::vector<BriefDelivery> got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "sent");
  EXPECT_EQ(got[0].Items, items_);
  EXPECT_EQ(got[0].TS, t0_);
  EXPECT_EQ(got[0].ConfirmedAt, SysTime{});
  // The stored form: local offset, zero confirmation time, the key of the day.
  std::string stored = encodeJSON(briefDeliveryToJson(got[0]));
  EXPECT_NE(stored.find("\"ts\":\"2026-03-10T12:00:00+01:00\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"confirmed_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_EQ(briefDeliveryKey(t0_).substr(0, 9), "20260310:");
  // Eight digits of the local day and a colon make 9 bytes; 19 more follow.
  EXPECT_EQ(briefDeliveryKey(t0_).size(), 28u);

  // Filed under the code and the name: one event of the name (any case)
  // confirms it once, and the code's key then finds it done.
  SysTime t1 = t0_ + std::chrono::seconds(5);
  briefCodeConfirm("cc-other", t1, {"ALPHA"});
  // Comes one second after t1 on purpose: had it confirmed again, ConfirmedAt would have moved
  // past t1 and sunk_ would hold more entries.
  briefCodeConfirm("cc-00000001", t1 + std::chrono::seconds(1), {});
  got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "confirmed");
  EXPECT_EQ(got[0].ConfirmedAt, t1);
  const std::string at = std::to_string(unixSeconds(t0_));
  // One confirmation calls the sink once for each key of the delivery, the code first. The name
  // keeps the case it was recorded with, and the time is that of the record, not of the
  // confirmation.
  EXPECT_EQ(sunk_, (std::vector<std::string>{"cc-00000001@" + at + "#1", "Alpha@" + at + "#1"}));
}

// The event with the upper-case code matches nothing and leaves the entry pending, so the exact
// code can still confirm it at the same instant.
TEST_F(Deliveries, KeysAreExactCodesAndLowerCaseNames) {
  briefCodeRecord(sdb_, "cc-00000001", "", items_, t0_);
  briefCodeConfirm("CC-00000001", t0_ + std::chrono::seconds(1), {});
  EXPECT_EQ(all()[0].Status, "sent");
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::seconds(1), {});
  EXPECT_EQ(all()[0].Status, "confirmed");
}

// An event from before the brief cannot show that it arrived, yet it uses up the pending entry:
// the call at t0_ - 1 s removes it, and the one at t0_ + 1 s finds nothing to confirm.
TEST_F(Deliveries, AnEarlierEventDropsWithoutConfirming) {
  briefCodeRecord(sdb_, "cc-00000001", "", items_, t0_);
  briefCodeConfirm("cc-00000001", t0_ - std::chrono::seconds(1), {});
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::seconds(1), {});
  EXPECT_EQ(all()[0].Status, "sent");
  EXPECT_TRUE(sunk_.empty());
}

// The limit applies to the pending entries of a code, not to the stored rows: all 17 stay listed,
// oldest first. The entry for second 0 was pushed out and stays "sent"; one event confirms the
// other sixteen.
TEST_F(Deliveries, SeventeenPendingKeepTheLastSixteen) {
  for (int i = 0; i < 17; ++i)
    briefCodeRecord(sdb_, "cc-00000001", "", items_, t0_ + std::chrono::seconds(i));
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::minutes(1), {});
  std::vector<BriefDelivery> got = all();
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[0].Status, "sent");
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(got[i].Status, "confirmed") << i;
  EXPECT_EQ(sunk_.size(), 16u);
}

// Recording on 1 February drops what is more than 30 days old. 30 days before it is 2 January, so
// that delivery just stays and the one of 1 January goes: 4 - 1 = 3.
TEST_F(Deliveries, ThirtyDayPruneAcrossFebruaryAndDayListing) {
  briefCodeRecord(sdb_, "cc-1", "", items_, localNoon(2026, 1, 1));
  briefCodeRecord(sdb_, "cc-1", "", items_, localNoon(2026, 1, 2));
  briefCodeRecord(sdb_, "cc-1", "", items_, localNoon(2026, 1, 31));
  EXPECT_EQ(all().size(), 3u);
  // Both bounds are inclusive, and each may be written with or without dashes.
  EXPECT_EQ(briefDeliveredList(sdb_, "2026-01-01", "2026-01-01").size(), 1u);
  EXPECT_EQ(briefDeliveredList(sdb_, "20260101", "2026-01-02").size(), 2u);
  briefCodeRecord(sdb_, "cc-1", "", items_, localNoon(2026, 2, 1));
  std::vector<BriefDelivery> got = all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].TS, localNoon(2026, 1, 2));
}

TEST_F(Deliveries, FailedStoreStillReachesTheHints) {
  // A null database means that no row is stored. The pending entry does not depend on the row, so
  // the confirmation still reaches the sink.
  briefCodeRecord(nullptr, "cc-00000001", "", items_, t0_);
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::seconds(1), {});
  EXPECT_EQ(sunk_.size(), 1u);
}

TEST_F(Deliveries, TheSinkIsTheRunsOwn) {
  // A second object, installed inside this run, has no sink of its own...
  {
    projects::Services other;
    // Puts other in place until the block ends, after which run_ is the current one again.
    projects::Services::Install in(other);
    briefCodeRecord(sdb_, "cc-00000002", "", items_, t0_);
    briefCodeConfirm("cc-00000002", t0_ + std::chrono::seconds(1), {});
    int otherSunk = 0;
    // Set while other is installed, so it belongs to that run. It counts only cc-00000003, since
    // cc-00000002 was confirmed before this sink existed.
    setDeliveredSink(
        [&](const std::string&, const std::vector<BriefDeliveredSym>&, SysTime) { ++otherSunk; });
    briefCodeRecord(sdb_, "cc-00000003", "", items_, t0_);
    briefCodeConfirm("cc-00000003", t0_ + std::chrono::seconds(1), {});
    EXPECT_EQ(otherSunk, 1);
  }
  EXPECT_TRUE(sunk_.empty());
  // ... and setting one there left this run's in place.
  briefCodeRecord(sdb_, "cc-00000001", "", items_, t0_);
  briefCodeConfirm("cc-00000001", t0_ + std::chrono::seconds(1), {});
  EXPECT_EQ(sunk_,
            (std::vector<std::string>{"cc-00000001@" + std::to_string(unixSeconds(t0_)) + "#1"}));
}

TEST(ProcMarkDelivered, CountsAndRereadsAsATable) {
  // The expected hint shows a clock time, so the zone must be fixed: the brief goes out 100
  // seconds after midnight, at 00:01:40, which the hint shows as 00:01.
  setenv("TZ", "UTC", 1);
  tzset();
  const SysTime t = fromUnixSeconds(1767225600);  // 2026-01-01 00:00 UTC
  auto at = [&](int s) { return t + std::chrono::seconds(s); };
  BriefDelivery conf;
  conf.TS = at(100);
  conf.Session = "cc-1";
  conf.Name = "Alpha";
  conf.Status = "confirmed";
  conf.Items = {{"src/a.go", 10, 20, "Run", "00112233aabbccdd"}};
  // Counts as sent but not as confirmed. Its session and empty name match none of the steps below.
  BriefDelivery sent = conf;
  sent.Status = "sent";
  sent.Session = "cc-2";
  sent.Name = "";

  // from and to are the lines of the trace row, since the step itself carries no range; 0 and 0
  // stand for a read without one.
  struct Case {
    const char* name;
    ProcStep step;
    int64_t from, to;
    bool flagged;
  };
  auto read = [&](int s, const char* code, const char* who, const char* file) {
    ProcStep p;
    p.TS = at(s);
    p.Code = code;
    p.Who = who;
    p.Tool = "Read";
    p.Kind = "read";
    p.File = file;
    p.Outcome = "ok";
    p.Tokens = 50;
    return p;
  };
  std::vector<Case> cases = {
      {"overlapping lines", read(200, "cc-1", "", "src/a.go"), 15, 30, true},
      {"no range overlaps all", read(200, "cc-1", "", "src/a.go"), 0, 0, true},
      {"other lines", read(200, "cc-1", "", "src/a.go"), 21, 40, false},
      {"read before the brief", read(50, "cc-1", "", "src/a.go"), 0, 0, false},
      {"by name in any case", read(200, "cc-9", "alpha", "src/a.go"), 1, 10, true},
      {"another reader", read(200, "cc-9", "beta", "src/a.go"), 0, 0, false},
      {"another file", read(200, "cc-1", "", "src/b.go"), 0, 0, false},
      {"file in another case", read(200, "cc-1", "", "SRC/a.go"), 0, 0, false},
      {"a backslash path", read(200, "cc-1", "", "src\\a.go"), 0, 0, true},
  };
  for (const Case& c : cases) {
    ProcView v;
    v.Steps = {c.step};
    // The row repeats the step's code, time and tool so that the two can be paired, which leaves
    // the property named by the case to decide the result.
    std::vector<ProcTraceRow> rows = {
        {c.step.Code, unixNano(c.step.TS), c.step.Tool, c.from, c.to}};
    procMarkDelivered(v, rows, {conf, sent});
    EXPECT_EQ(v.Summary.BriefsSent, 2) << c.name;
    EXPECT_EQ(v.Summary.BriefsConfirmed, 1) << c.name;
    EXPECT_EQ(v.Summary.Delivered, c.flagged ? 1 : 0) << c.name;
    EXPECT_EQ(v.Summary.DeliveredTokens, c.flagged ? 50 : 0) << c.name;
    if (c.flagged) {
      EXPECT_EQ(v.Steps[0].Flags, std::vector<std::string>{"delivered"}) << c.name;
      EXPECT_EQ(v.Steps[0].Hint,
                "Run (10-20) was in the brief at 00:01, CERTIFIED #00112233aabbccdd")
          << c.name;
    } else {
      EXPECT_TRUE(v.Steps[0].Flags.empty()) << c.name;
    }
  }

  // An edit of the file by the same code after the brief, even after the
  // read, unflags it; the who filter counts only its own briefs; a kept hint
  // stays.
  ProcView v;
  // ALPHA matches the name of conf, while sent has no name, so one brief of the two is counted.
  v.Who = "ALPHA";
  ProcStep r = read(200, "cc-1", "", "src/a.go");
  r.Hint = "kept";
  ProcStep e = read(300, "cc-1", "", "src/a.go");
  e.Kind = "edit";
  e.Tool = "Edit";
  v.Steps = {r, e};
  procMarkDelivered(v, std::vector<ProcTraceRow>{{"cc-1", unixNano(r.TS), "Read", 0, 0}},
                    {conf, sent});
  EXPECT_EQ(v.Summary.BriefsSent, 1);
  EXPECT_EQ(v.Summary.Delivered, 0);
  v.Steps = {r};
  procMarkDelivered(v, std::vector<ProcTraceRow>{{"cc-1", unixNano(r.TS), "Read", 0, 0}}, {conf});
  EXPECT_EQ(v.Steps[0].Hint, "kept");
  EXPECT_EQ(v.Steps[0].Flags, std::vector<std::string>{"delivered"});
  // No trace row for the step: not flagged.
  v.Steps = {r};
  // Cleared so that the count of the previous call cannot carry over into the check below.
  v.Summary = {};
  procMarkDelivered(v, std::vector<ProcTraceRow>{}, {conf});
  EXPECT_EQ(v.Summary.Delivered, 0);
}

}  // namespace
}  // namespace zv::briefs
