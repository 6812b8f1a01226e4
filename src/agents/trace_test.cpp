/*
 * Drives the call trace through its public functions against a test database, with the time passed
 * in and a timer that fires only when a test calls it. Many cases build a hook input, hand it to
 * post, with or without a pre before it, and check the returned row. Others append rows themselves
 * and then look at the raw keys, or read back through traceList and traceMarks. Rows wait in a
 * buffer until the 64th, a flush or a reader, so keys() shows only what has been written, never
 * what still waits.
 */
#include "agents/trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "agents/testing/env.h"
#include "agents/testing/trace.h"
#include "agents/tracehints.h"
#include "kv/kv.h"

namespace zv::agents {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AgentsTest;

// A timer factory that only records what was armed.
struct FakeTimers {
  // Counts how often the trace asked for a timer; it stays at 1 while one is outstanding.
  int armed = 0;
  // The callback of the latest timer. A test calls it to play the timer running out.
  std::function<void()> last;
  projects::AfterFunc fn() {
    // The lambda keeps a pointer to this object, so the factory must be replaced before the object
    // goes away.
    return
        [this](milliseconds d, std::function<void()> f) -> std::unique_ptr<projects::TimerHandle> {
          EXPECT_EQ(d, milliseconds(1500));
          ++armed;
          last = std::move(f);
          struct None : projects::TimerHandle {
            // Stopping does nothing, and last keeps the callback, so a test can still run it by
            // hand.
            void stop() override {}
          };
          return std::make_unique<None>();
        };
  }
};

class TraceTest : public AgentsTest {
 protected:
  // The trace tables are the test's own run's (AgentsTest installs it).
  void SetUp() override {
    AgentsTest::SetUp();
    setTraceAfterFunc(timers_.fn());
    main_.ID = "cc-0000aaaa";
    sub_.ID = "cc-0000bbbb";
    // Rows of sub-agent calls are expected to carry this type as SubType.
    sub_.SubagentType = "explorer";
  }
  // The installed factory points into timers_, a member of this fixture, so it is replaced before
  // the fixture is destroyed.
  void TearDown() override { setTraceAfterFunc({}); }

  // Seconds, a dot and nine zero-padded digits: 5 ms past second 1767000000 gives
  // "1767000000.005000000". Without the padding the same time would read as .5 s.
  static std::string hostTS(SysTime t) {
    int64_t ns = unixNano(t);
    return fmt::format("{}.{:09d}", ns / 1000000000, ns % 1000000000);
  }
  // Keys missing from the hook fall back to "" or a null Json, so a case may leave out what it
  // does not need. The whole hook goes along as well, since tool_use_id is read from there.
  std::string pre(const Json& hook, std::string_view ts, SysTime now) {
    return agentTracePre(sdb_, root_, hook.value("session_id", ""), main_.ID,
                         hook.value("tool_name", ""), hook.value("tool_input", Json()), hook, ts,
                         now);
  }
  // sub_ is handed over on each call; fromSub alone decides whether the row names it.
  TraceRec post(const Json& hook, std::string_view ts, SysTime now, bool failed = false,
                int64_t respBytes = 0, bool fromSub = false) {
    return agentTracePost(sdb_, root_, "claude-code", hook.value("session_id", ""), fromSub,
                          respBytes, main_, sub_, hook.value("tool_name", ""),
                          hook.value("tool_input", Json()), hook, ts, failed, now);
  }
  // Keys of bucket "trace", in order.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_TRUE(sdb_->sessions()
                    ->view([&](kv::Tx& tx) -> Status {
                      kv::Bucket* b = tx.bucket("trace");
                      // A missing bucket means that no row was written yet, which counts as an
                      // empty list and not as a failure.
                      if (!b) return Status::ok();
                      return b->forEach([&](const std::string& k, const std::string&) {
                        out.push_back(k);
                        return Status::ok();
                      });
                    })
                    .isOk());
    return out;
  }
  // The dashed form of a day that traceList and traceMarks take; stored keys hold it without
  // dashes (dayKey).
  std::string day(SysTime t) { return formatLocal(t, "%Y-%m-%d"); }

  FakeTimers timers_;
  AgentSession main_, sub_;
};

// The id is pasted into raw JSON text, so it must not need escaping. The event name stays
// PreToolUse even when the text goes to post: the function called decides which end of the call is
// meant.
Json readHook(const std::string& id) {
  return Json::parse(R"({"session_id":"host-1","hook_event_name":"PreToolUse","tool_name":"Read",
    "tool_input":{"file_path":"/nowhere/a.go"},"tool_use_id":")" +
                     id + R"("})");
}

TEST_F(TraceTest, PairsPreAndPostByToolUseIDWithHostTimes) {
  SysTime t0 = now_;
  // The daemon times given here, 7 s and 30 s, are off on purpose. Host times must win: by the
  // daemon's clock the call would last 23000 ms, not 2500.
  pre(readHook("toolu_1"), hostTS(t0), now_ + seconds(7));
  TraceRec r = post(readHook("toolu_1"), hostTS(t0 + milliseconds(2500)), now_ + seconds(30));
  EXPECT_EQ(r.TS, t0);
  EXPECT_EQ(r.DurMS, 2500);
  EXPECT_EQ(r.UseID, "toolu_1");
  EXPECT_EQ(r.Session, main_.ID);
  EXPECT_EQ(r.Provider, "claude-code");
  EXPECT_EQ(r.Outcome, "ok");

  // Without host times the daemon's clock decides.
  pre(readHook("toolu_2"), "", now_);
  TraceRec d = post(readHook("toolu_2"), "", now_ + milliseconds(1234));
  EXPECT_EQ(d.TS, now_);
  EXPECT_EQ(d.DurMS, 1234);
}

TEST_F(TraceTest, PostWithoutPreAndFirstComePairing) {
  TraceRec lone = post(readHook("toolu_x"), "", now_);
  EXPECT_EQ(lone.TS, now_);
  EXPECT_EQ(lone.DurMS, 0);
  // A zero duration is left out of the stored JSON instead of being written as 0.
  EXPECT_EQ(traceRecToJson(lone).count("dur_ms"), 0u);

  // No tool-use ids: same tool and identical input (other spacing) pair
  // first-come; the repeated pre keeps the first start.
  Json a = Json::parse(R"({"session_id":"h","tool_name":"Bash","tool_input":{"command":"ls"}})");
  Json b = Json::parse(
      R"({ "session_id" : "h", "tool_name": "Bash", "tool_input": { "command" : "ls" } })");
  pre(a, "", now_);
  pre(a, "", now_ + seconds(1));
  // Both pre calls share one key, so only one entry waits, with the start of the first: 2 s, not 1
  // s.
  TraceRec first = post(b, "", now_ + seconds(2));
  EXPECT_EQ(first.TS, now_);
  EXPECT_EQ(first.DurMS, 2000);
  // The first post removed the entry, so this one finds nothing and starts at its own time with no
  // duration.
  TraceRec second = post(b, "", now_ + seconds(3));
  EXPECT_EQ(second.TS, now_ + seconds(3));
  EXPECT_EQ(second.DurMS, 0);

  // A start after the end is not used.
  pre(readHook("toolu_late"), hostTS(now_ + seconds(60)), now_);
  // Taken as it stands, this start would give a duration of -60000 ms; the row falls back to the
  // end time and 0.
  TraceRec late = post(readHook("toolu_late"), hostTS(now_), now_);
  EXPECT_EQ(late.TS, now_);
  EXPECT_EQ(late.DurMS, 0);
}

TEST_F(TraceTest, RowsFromResponses) {
  // One hook input with the row expected from it; failed and respBytes are passed to post as they
  // are.
  struct Case {
    const char* name;
    const char* hook;
    bool failed = false;
    int64_t respBytes = 0;
    TraceRec want;  // only the fields checked below
  };
  // The outcome comes before the input bytes, which default to 0 because only the edit case
  // expects some.
  auto row = [](int64_t from, int64_t to, int64_t out, int64_t lines, int64_t fileLen,
                const char* outcome, int64_t in = 0) {
    TraceRec r;
    r.From = from;
    r.To = to;
    r.OutBytes = out;
    r.OutLines = lines;
    r.FileLen = fileLen;
    r.Outcome = outcome;
    r.InBytes = in;
    return r;
  };
  // How the less plain numbers arise: in the Read case "x\ny\n" gives 4 bytes, but the reported
  // numLines, 25, wins over counting. The edit spans its first to its last hunk, 10 to 40+2-1 =
  // 41, and InBytes is the length of "new". A failed call measures its error text, "exit 1" being
  // 6 bytes, and ignores the stdout beside it. With an error beside other output, "bad" and "fine"
  // add up to 7 bytes on 2 lines and the outcome stays ok. With no response at all, the 500 passed
  // in is used and the lines stay 0.
  const Case cases[] = {
      {"read with startLine 40",
       R"({"tool_name":"Read","tool_input":{"file_path":"a.go"},"tool_response":{"type":"text","file":{"filePath":"a.go","content":"x\ny\n","numLines":25,"startLine":40,"totalLines":300}}})",
       false, 0, row(40, 0, 4, 25, 300, "ok")},
      {"edit hunks",
       R"({"tool_name":"Edit","tool_input":{"file_path":"a.go","old_string":"a","new_string":"new"},"tool_response":{"filePath":"a.go","structuredPatch":[{"newStart":10,"newLines":3},{"newStart":40,"newLines":2}],"newString":"new"}})",
       false, 0, row(10, 41, 0, 0, 0, "ok", 3)},
      {"interrupted",
       R"({"tool_name":"Bash","tool_input":{"command":"sleep 9"},"error":"Interrupted by user","is_interrupt":true})",
       true, 0, row(0, 0, 19, 1, 0, "interrupted")},
      {"failed",
       R"({"tool_name":"Bash","tool_input":{"command":"false"},"error":"exit 1","is_interrupt":false,"tool_response":{"stdout":"long output here"}})",
       true, 0, row(0, 0, 6, 1, 0, "error")},
      {"is_error",
       R"({"tool_name":"mcp__x__y","tool_input":{},"tool_response":{"is_error":true,"content":"nope"}})",
       false, 0, row(0, 0, 4, 1, 0, "error")},
      {"only an error text",
       R"({"tool_name":"mcp__x__y","tool_input":{},"tool_response":{"error":"bad"}})", false, 0,
       row(0, 0, 3, 1, 0, "error")},
      {"error beside output",
       R"({"tool_name":"mcp__x__y","tool_input":{},"tool_response":{"error":"bad","out":"fine"}})",
       false, 0, row(0, 0, 7, 2, 0, "ok")},
      {"empty response with zv_resp_bytes",
       R"({"tool_name":"mcp__zorvane__code_query","tool_input":{"q":"x"}})", false, 500,
       row(0, 0, 500, 0, 0, "ok")},
      {"tool_result when no tool_response",
       R"({"tool_name":"WebFetch","tool_input":{"url":"https://a"},"tool_result":"abc"})", false, 0,
       row(0, 0, 3, 1, 0, "ok")},
  };
  // No pre is sent, so these rows test the measuring alone; the case name in each message tells
  // which one failed.
  for (const Case& c : cases) {
    TraceRec r = post(Json::parse(c.hook), "", now_, c.failed, c.respBytes);
    EXPECT_EQ(r.From, c.want.From) << c.name;
    EXPECT_EQ(r.To, c.want.To) << c.name;
    EXPECT_EQ(r.OutBytes, c.want.OutBytes) << c.name;
    EXPECT_EQ(r.OutLines, c.want.OutLines) << c.name;
    EXPECT_EQ(r.FileLen, c.want.FileLen) << c.name;
    EXPECT_EQ(r.Outcome, c.want.Outcome) << c.name;
    EXPECT_EQ(r.InBytes, c.want.InBytes) << c.name;
  }
}

TEST_F(TraceTest, SubAgentCallsAndUndecodableInput) {
  TraceRec r = post(readHook("toolu_s"), "", now_, false, 0, true);
  // The row stays filed under the main session, and the sub session is named beside it.
  EXPECT_EQ(r.Session, main_.ID);
  EXPECT_EQ(r.Sub, sub_.ID);
  EXPECT_EQ(r.SubType, "explorer");
  // Hook input that did not decode: a row all the same.
  TraceRec bad = agentTracePost(sdb_, root_, "codex", "h", false, 0, main_, sub_, " shell ", Json(),
                                Json(), "", false, now_);
  // The blanks around " shell " are trimmed, and the kind is found in spite of them.
  EXPECT_EQ(bad.Tool, "shell");
  EXPECT_EQ(bad.Kind, "shell");
  EXPECT_EQ(bad.Outcome, "ok");
  // Both rows start at now_, so only their positions in the batch, 000 and 001, keep their keys
  // apart.
  traceFlush(sdb_, now_);
  EXPECT_EQ(keys().size(), 2u);
}

TEST_F(TraceTest, SixtyFourthRowWritesAtOnceOthersOnTheTimer) {
  // The timed flush reads the daemon's clock (its day decides the prune),
  // so these rows are of today.
  now_ = nowTime();
  TraceRec r;
  r.Session = "cc-1";
  r.Outcome = "ok";
  // One row short of the limit: the first arms the timer, the other 62 find it armed, and nothing
  // is written.
  for (int i = 0; i < 63; ++i) {
    r.TS = now_ + milliseconds(i);
    traceAppend(sdb_, r, now_);
  }
  EXPECT_EQ(timers_.armed, 1);
  EXPECT_TRUE(keys().empty());
  r.TS = now_ + milliseconds(63);
  traceAppend(sdb_, r, now_);
  // The 64th row is written on this thread, so the keys are there without the timer having fired.
  EXPECT_EQ(keys().size(), 64u);

  // The next row waits for the timer armed by the first (one timer at a time).
  r.TS = now_ + seconds(1);
  traceAppend(sdb_, r, now_);
  // Writing a full buffer leaves the timer mark set, so this row relies on the timer that is
  // already armed.
  EXPECT_EQ(timers_.armed, 1);
  EXPECT_EQ(keys().size(), 64u);
  ASSERT_TRUE(timers_.last);
  // Plays the expiry, which writes the one waiting row: 64 + 1 = 65.
  timers_.last();
  EXPECT_EQ(keys().size(), 65u);
  // After the timed flush a new row arms a new timer.
  traceAppend(sdb_, r, now_);
  EXPECT_EQ(timers_.armed, 2);
}

TEST_F(TraceTest, RowsOfOneNanosecondInTwoBatchesAreBothKept) {
  TraceRec r;
  r.TS = now_;
  r.Session = "cc-1";
  r.Tool = "A";
  // Flushing after each append makes each row the first of its own batch, so both ask for suffix
  // 000 and the second has to move on to 001.
  traceAppend(sdb_, r, now_);
  traceFlush(sdb_, now_);
  r.Tool = "B";
  traceAppend(sdb_, r, now_);
  traceFlush(sdb_, now_);
  std::vector<std::string> k = keys();
  ASSERT_EQ(k.size(), 2u);
  std::string stem = fmt::format("{}:{:019d}:", dayKey(now_), unixNano(now_));
  EXPECT_EQ(k[0], stem + "000");
  EXPECT_EQ(k[1], stem + "001");
  std::vector<TraceRec> rows = traceList(sdb_, day(now_), day(now_), now_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Tool, "A");
  EXPECT_EQ(rows[1].Tool, "B");
}

TEST_F(TraceTest, ListsOneDayEarliestFirstAfterFlushing) {
  SysTime dayStart = startOfLocalDay(now_);
  TraceRec r;
  r.Session = "cc-1";
  // The two neighbours sit close to the edges of the day, one second before its start and 24 hours
  // after it, to catch a range that is off at either end.
  for (auto [t, tool] :
       std::vector<std::pair<SysTime, const char*>>{{dayStart + hours(10), "late"},
                                                    {dayStart + hours(1), "early"},
                                                    {dayStart - seconds(1), "yesterday"},
                                                    {dayStart + hours(24), "tomorrow"}}) {
    r.TS = t;
    r.Tool = tool;
    traceAppend(sdb_, r, now_);
  }
  // Its key lies within the day but its text does not decode; the list must skip it and still
  // return the others.
  put("trace", dayKey(now_) + ":0000000000000000001:000", "not json");
  // One bound has dashes and the other has none; both forms must name the same day.
  std::vector<TraceRec> rows = traceList(sdb_, day(now_), formatLocal(now_, "%Y%m%d"), now_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Tool, "early");
  EXPECT_EQ(rows[1].Tool, "late");
  // Starting a day earlier adds just the row of one second before midnight: 2 + 1 = 3.
  EXPECT_EQ(traceList(sdb_, day(dayStart - seconds(1)), day(now_), now_).size(), 3u);
  EXPECT_TRUE(traceList(nullptr, "2026-01-01", "2026-01-02", now_).empty());
}

// The lean reader of activity counts reads the same rows as the full one:
// rows written by the trace, and stored texts of every odd shape.
TEST_F(TraceTest, MarksReadWhatTheListReads) {
  SysTime dayStart = startOfLocalDay(now_);
  TraceRec r;
  r.Provider = "claude-code";
  r.Tool = "Read";
  r.Kind = "read";
  r.File = "src/a.go";
  // The steps 3, 5 and 7 share no factor, so sessions, sub sessions and outcomes mix in changing
  // ways. Forty rows stay below 64, so they are still buffered when traceList is called and reach
  // the database through its flush.
  for (int i = 0; i < 40; ++i) {
    r.TS = dayStart + hours(1) + seconds(i * 37);
    r.Session = i % 3 ? "cc-1" : "cc-2";
    r.Sub = i % 5 ? "" : "sub-é";
    r.Outcome = i % 7 ? "ok" : "error";
    traceAppend(sdb_, r, now_);
  }
  const std::string stem = dayKey(now_) + ":";
  // Texts that are no JSON or no object, bad or missing times, wrong types, a repeated key,
  // escapes, a huge number and a byte that is not UTF-8. The test does not say which of them
  // decode, only that both readers agree.
  const char* odd[] = {
      "not json",
      "[1,2]",
      "{}",
      R"({"ts":"bad time","session":"x"})",
      R"({"ts":"","session":"no-time"})",
      R"({"ts":7,"session":"number-time","outcome":"error"})",
      R"({"session":"a","session":"last","sub":null,"outcome":["error"]})",
      R"({"session":"esc\"aped\u00e9","ts":"2026-02-03T04:05:06.5+01:00"})",
      R"({"session":"big","n":123456789012345678901234567890})",
      R"({"session":"truncated")",
      "{\"session\":\"bad \xff utf8\"}",
  };
  int n = 0;
  // The numbers 1 to 11 make distinct keys under today's prefix, so each text is in the range
  // asked for, whatever its own ts says.
  for (const char* text : odd)
    put("trace", fmt::format("{}{:019d}:000", stem, ++n), text);

  struct Row {
    SysTime ts;
    std::string session, sub, outcome;
    // The readers return different orders, by time and by key, so both lists are sorted on all
    // four fields before they are compared.
    bool operator<(const Row& o) const {
      return std::tie(ts, session, sub, outcome) < std::tie(o.ts, o.session, o.sub, o.outcome);
    }
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> listed, marked;
  for (const TraceRec& t : traceList(sdb_, day(now_), day(now_), now_))
    listed.push_back({t.TS, t.Session, t.Sub, t.Outcome});
  traceMarks(sdb_, day(now_), day(now_), now_, [&](const TraceMark& m) {
    // The views end with the callback, so the texts are copied into strings here.
    marked.push_back({m.TS, std::string(m.Session), std::string(m.Sub), std::string(m.Outcome)});
  });
  std::sort(listed.begin(), listed.end());
  std::sort(marked.begin(), marked.end());
  // Of 40 + 11 = 51 stored rows at least 46 must be listed; otherwise two readers that both skip
  // nearly everything would still agree.
  EXPECT_GT(listed.size(), 45u);
  EXPECT_EQ(marked, listed);
  // Without a database the callback must not run even once.
  traceMarks(nullptr, "2026-01-01", "2026-01-02", now_, [&](const TraceMark&) { ADD_FAILURE(); });
}

TEST_F(TraceTest, FirstFlushOfANewDayPrunesOldRows) {
  // 31 and 29 days back lie on either side of the 30-day limit.
  std::string old = dayKey(now_ - hours(24 * 31)) + ":0000000000000000001:000";
  std::string kept = dayKey(now_ - hours(24 * 29)) + ":0000000000000000001:000";
  put("trace", old, "{}");
  put("trace", kept, "{}");
  // Nothing waits, but this is the database's first flush today.
  traceFlush(sdb_, now_);
  EXPECT_EQ(keys(), std::vector<std::string>{kept});
  // Later flushes of the same day do not prune again.
  put("trace", old, "{}");
  // Counts as the same day only while now_ is before 23:00 local time; past that the flush would
  // prune again.
  traceFlush(sdb_, now_ + hours(1));
  EXPECT_EQ(keys().size(), 2u);
  // The next day does; a listing flushes too.
  traceList(sdb_, "2000-01-01", "2000-01-01", now_ + hours(24));
  // A day later the kept row is 30 days old and still stays, while the older one is gone.
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(TraceTest, MissingOrClosedDatabaseStoresNothing) {
  TraceRec r;
  r.TS = now_;
  traceAppend(nullptr, r, now_);
  traceFlush(nullptr, now_);
  // Rows without a database are dropped before a timer is asked for.
  EXPECT_EQ(timers_.armed, 0);
  TraceRec row = post(readHook("toolu_n"), "", now_);
  (void)row;
  // post must get through a null database and null inputs.
  agentTracePost(nullptr, root_, "claude-code", "h", false, 0, main_, sub_, "Read", Json(), Json(),
                 "", false, now_);
  // Changing the switch without a database reports an error, but reading it does not: hints then
  // count as on.
  EXPECT_TRUE(traceSetHints(nullptr, false).message().find("project store unavailable") !=
              std::string::npos);
  EXPECT_FALSE(traceHintsOff(nullptr));
}

TEST_F(TraceTest, HintsSwitch) {
  // With nothing stored the hints are on; only switching them off has to leave a mark.
  EXPECT_FALSE(traceHintsOff(sdb_));
  ASSERT_TRUE(traceSetHints(sdb_, false).isOk());
  EXPECT_TRUE(traceHintsOff(sdb_));
  EXPECT_EQ(stored("trace_cfg", "hints"), "off");
  ASSERT_TRUE(traceSetHints(sdb_, true).isOk());
  EXPECT_FALSE(traceHintsOff(sdb_));
}

TEST(TraceHostTime, ReadsHostClockTexts) {
  // Blanks around the text, a comma and an exponent are accepted; .25 becomes 250000000 ns, and of
  // twelve fraction digits the last three are cut, not rounded.
  EXPECT_EQ(traceHostTime("1767000000"), fromUnixSeconds(1767000000));
  EXPECT_EQ(traceHostTime(" 1767000000.25 "), fromUnixNano(1767000000250000000));
  EXPECT_EQ(traceHostTime("1767000000,123456789123"), fromUnixNano(1767000000123456789));
  EXPECT_EQ(traceHostTime("1.767e9"), fromUnixSeconds(1767000000));
  // 999999999 is a number but one below the lowest accepted value; the others are no plain
  // positive numbers.
  for (const char* bad : {"", "abc", "999999999", "12:00", "-1767000000", "1767000000.5x"})
    EXPECT_EQ(traceHostTime(bad), SysTime{}) << bad;
}

TEST(TracePending, KeysAndTable) {
  // Declared before installed, which refers to it, so it is destroyed after it.
  projects::Services run;
  projects::Services::Install installed(run);
  // With a tool-use id neither the tool nor the input enters the key; without one both do, the
  // input as 16 hex digits of its hash.
  EXPECT_EQ(tracePendKey("h", "toolu_1", "Read", "{}"), "h|toolu_1");
  // SHA-1 of "{}" begins bf21a9e8fbc5a384.
  EXPECT_EQ(tracePendKey("h", "", "Read", "{}"), "h|Read|bf21a9e8fbc5a384");
  SysTime t = fromUnixSeconds(1767000000);
  // A full table drops entries unseen for 15 minutes, else empties.
  for (int i = 0; i < 4096; ++i)
    tracePendPut("k" + std::to_string(i), t, t);
  // This put meets a full table of 4096 entries last seen 10 s ago, none old enough to drop.
  tracePendPut("fresh", t, t + seconds(10));
  EXPECT_FALSE(tracePendTake("k1").second);  // all were equally fresh: emptied
  EXPECT_TRUE(tracePendTake("fresh").second);
  for (int i = 0; i < 4095; ++i)
    tracePendPut("k" + std::to_string(i), t, t);
  tracePendPut("recent", t, t + seconds(800));
  // 4095 entries and "recent" fill the table again. At t+1000 the first were last seen 1000 s ago,
  // over the 900 s limit, and go; "recent" was seen 200 s ago and stays, although its start is the
  // same t.
  tracePendPut("new", t, t + seconds(1000));
  EXPECT_FALSE(tracePendTake("k1").second);
  EXPECT_TRUE(tracePendTake("recent").second);
  EXPECT_TRUE(tracePendTake("new").second);
  EXPECT_FALSE(tracePendTake("new").second);
}

}  // namespace
}  // namespace zv::agents
