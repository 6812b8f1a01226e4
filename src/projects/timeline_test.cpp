/*
 * Drives the timeline through its public functions against real project databases and checks what
 * was stored, published, logged or rendered. The fixture opens one project and installs services
 * that note their calls as text, so a test writes with emitEvent or with raw puts, reads back
 * through listEvents and compares the notes. The services are shared by the whole process, so they
 * are set before a test body and cleared after it. Tests of time parsing, rendering and JSON need
 * no database and run without the fixture. Event lists are newest first, so index 0 is the latest
 * event.
 */
#include "projects/timeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "base/http_iface.h"
#include "base/json.h"
#include "kv/kv.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"

namespace zv::projects {
namespace {

using testing::LogCapture;
using testing::ProjectsEnv;

// A project folder whose databases are open, and services that record what
// the timeline hands to the layers above.
class TimelineTest : public ::testing::Test {
 protected:
  // The registry call opens the databases first, because the writers drop events for a project
  // that is not open. Members of the services left unset here, such as newEventID, keep their
  // least forms, so ids are real random ones.
  void SetUp() override {
    root_ = env_.makeRoot("proj");
    auto h = sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
    TimelineServices s;
    s.publishTeamEvent = [this](const std::string& root, const std::string& type, const Event& ev) {
      published_.push_back(root + "|" + type + "|" + ev.ID);
    };
    s.recordAgentChange = [this](const std::string&, const std::string& path, const std::string& op,
                                 const std::string& agent, const std::string&) {
      changes_.push_back(path + "|" + op + "|" + agent);
    };
    // Reads identity_ at call time, so a test can change the author in the middle of its body by
    // assigning the field.
    s.teamAuthorIdentity = [this] { return identity_; };
    setTimelineServices(s);
  }
  // The installed lambdas hold a pointer to this fixture. Clearing the services keeps a later test
  // from calling into a destroyed object.
  void TearDown() override { setTimelineServices({}); }

  // The limit is explicit because 0 would mean the default of 200 and could hide surplus events
  // from a size check.
  std::vector<Event> all(int64_t limit = 100000) {
    EventFilter f;
    f.Limit = limit;
    return listEvents(sdb_, f);
  }

  // Stores events directly (one transaction) at the given times.
  void putAt(const std::vector<std::pair<std::string, SysTime>>& idsAndTimes,
             const std::string& kind = "note") {
    // Goes past emitEvent so that ids and times are stored exactly as given and no service is
    // called. A repeated id makes putEventRawTx return false, which is not an error, so a
    // duplicate in the list would vanish without failing here.
    Status st = sdb_->knowledge()->update([&](kv::Tx& tx) -> Status {
      for (const auto& [id, ts] : idsAndTimes) {
        Event ev;
        ev.ID = id;
        ev.TS = ts;
        ev.Kind = kind;
        ev.Action = "created";
        auto r = putEventRawTx(tx, ev);
        if (!r) return r.status();
      }
      return Status::ok();
    });
    // A failed ASSERT inside a helper leaves only the helper; the calling test would go on and
    // fail later on its own checks.
    ASSERT_TRUE(st.isOk()) << st.message();
  }

  // Declared first and therefore destroyed last, after the database handle in sdb_ has been
  // released.
  ProjectsEnv env_;
  std::string root_;
  SessionsDBPtr sdb_;
  std::vector<std::string> published_;
  std::vector<std::string> changes_;
  // Empty by default, which makes emitEvent write the author "local".
  std::string identity_;
};

Event makeEvent(std::string kind, std::string action, std::string summary = "s") {
  Event ev;
  ev.Kind = std::move(kind);
  ev.Action = std::move(action);
  ev.Summary = std::move(summary);
  return ev;
}

// Builds times from local calendar fields, so expectations hold in whatever time zone the machine
// uses. March 2025 becomes tm_year 125 and tm_mon 2. The value -1 for tm_isdst lets mktime work
// out daylight saving itself, and nanoseconds are added afterwards because tm holds whole seconds.
SysTime localAt(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return fromUnixSeconds(mktime(&tm)) + std::chrono::nanoseconds(ns);
}

TEST_F(TimelineTest, WritersReachOnlyOpenDatabases) {
  std::string closed = env_.makeRoot("never-opened");
  LogCapture log;
  emitEvent(closed, makeEvent("memory", "created"));
  emitEventLocal(closed, makeEvent("memory", "created"));
  EXPECT_EQ(sdbOpenFor(closed), nullptr) << "a writer must never open a database";
  EXPECT_TRUE(log.lines().empty());

  auto h = sdbRegistryGet(closed);
  ASSERT_TRUE(h.isOk());
  emitEvent(closed, makeEvent("memory", "created"));
  // One event and not three: the two written while the databases were closed were dropped, not
  // queued until opening.
  EXPECT_EQ(listEvents(h.value(), {}).size(), 1u);
}

TEST_F(TimelineTest, EmptyKindOnlyThroughTheLocalWriter) {
  emitEvent(root_, makeEvent("", "created"));
  EXPECT_TRUE(all().empty());
  emitEventLocal(root_, makeEvent("", "created"));
  // Both writers ran with an empty kind, so this single event can only come from emitEventLocal.
  ASSERT_EQ(all().size(), 1u);
  EXPECT_TRUE(published_.empty()) << "the local writer never publishes";
}

TEST_F(TimelineTest, DuplicateIdStoredOnceButPublishedEachTime) {
  Event ev = makeEvent("memory", "created");
  ev.ID = "e_fixed";
  emitEvent(root_, ev);
  // The changed summary tells the two writes apart: the stored event keeps "s", while a duplicate
  // id still counts as a successful write and is published again.
  ev.Summary = "second";
  emitEvent(root_, ev);
  auto events = all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Summary, "s");
  EXPECT_EQ(published_,
            (std::vector<std::string>{root_ + "|event|e_fixed", root_ + "|event|e_fixed"}));
}

TEST_F(TimelineTest, WritersFillIdTimeAuthorAndCleanAgentAndSummary) {
  std::string summary(250, 'x');
  // Three characters replace three, so the length stays 250. Collapsing the run to one blank gives
  // 248, still over the limit, so the text is cut to 200 bytes and the three-byte UTF-8 ellipsis
  // is appended, 203 in total.
  summary.replace(10, 3, "  \t");  // a white space run becomes one blank
  Event a = makeEvent("memory", "created", summary);
  a.Agent = " MCP ";
  emitEvent(root_, a);
  Event b = makeEvent("memory", "updated");
  b.Agent = " Claude ";
  emitEvent(root_, b);

  auto events = all();
  ASSERT_EQ(events.size(), 2u);
  // Newest first puts the event written first at index 1.
  const Event& first = events[1];
  EXPECT_EQ(first.ID.rfind("e_", 0), 0u);
  EXPECT_EQ(first.ID.size(), 2u + 36u) << first.ID;
  // In the 8-4-4-4-12 layout the version digit sits at index 14 (8 digits, dash, 4 digits, dash);
  // the 2 skips the "e_" prefix.
  EXPECT_EQ(first.ID[2 + 14], '4') << "a version-4 UUID";
  EXPECT_NE(first.TS, SysTime{});
  EXPECT_EQ(first.Author, "local");
  EXPECT_EQ(first.Agent, "");
  ASSERT_EQ(first.Summary.size(), 200u + 3u);
  EXPECT_EQ(first.Summary.substr(200), "\xE2\x80\xA6");
  EXPECT_EQ(first.Summary.substr(0, 12), "xxxxxxxxxx x");
  EXPECT_EQ(events[0].Agent, "Claude");

  identity_ = " Ann@Example.com ";
  emitEvent(root_, makeEvent("memory", "created"));
  EXPECT_EQ(all()[0].Author, "Ann@Example.com");
}

TEST_F(TimelineTest, DiffIsEmbeddedRawAndABadDiffFailsOnlyThatEvent) {
  Event ok = makeEvent("memory", "deleted");
  // Key "b" stands before "a" so that an encoder which sorts keys would be caught, and the extra
  // blanks show the compaction.
  ok.DiffJSON = "{ \"b\": 1,  \"a\": [true, null] }";
  emitEvent(root_, ok);
  auto events = all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].DiffJSON, "{\"b\":1,\"a\":[true,null]}") << "key order kept, compacted";

  LogCapture log;
  Event bad = makeEvent("memory", "deleted");
  bad.DiffJSON = "{not json";
  emitEvent(root_, bad);
  EXPECT_EQ(all().size(), 1u);
  EXPECT_TRUE(log.contains("event memory/deleted not recorded: event diff: invalid JSON"));
  EXPECT_EQ(published_.size(), 1u) << "a failed write is not published";

  // The id is set so that the failure comes from the diff and not from the check for a missing id.
  bad.ID = "e_x";
  EXPECT_FALSE(putEventRaw(sdb_, bad).isOk());
  EXPECT_EQ(putEventRaw(nullptr, ok).message(), "event without store or id");
  Event noID = ok;
  noID.ID.clear();
  EXPECT_EQ(putEventRaw(sdb_, noID).message(), "event without store or id");
}

TEST_F(TimelineTest, EditedFileEventsWithAnAgentRecordAChange) {
  Event ev = makeEvent("file", "edited");
  ev.ObjectID = "src/a.go";
  // A blank agent trims to nothing, so the event is stored but no change row follows. With
  // "claude" the action "edited" is recorded as the operation "edit".
  ev.Agent = "  ";
  emitEvent(root_, ev);
  EXPECT_TRUE(changes_.empty());
  ev.Agent = "claude";
  emitEvent(root_, ev);
  EXPECT_EQ(changes_, (std::vector<std::string>{"src/a.go|edit|claude"}));
}

TEST_F(TimelineTest, NewestFirstWithTheDefaultLimit) {
  std::vector<std::pair<std::string, SysTime>> batch;
  // The batch covers base to base plus 249 seconds, which leaves room for the later events at base
  // plus one hour to be newer than all of it.
  const SysTime base = nowTime() - std::chrono::hours(10);
  for (int i = 0; i < 250; ++i)
    batch.push_back({"e_" + std::to_string(1000 + i), base + std::chrono::seconds(i)});
  putAt(batch);

  for (int64_t limit : {0, -3}) {
    EventFilter f;
    f.Limit = limit;
    auto got = listEvents(sdb_, f);
    ASSERT_EQ(got.size(), 200u) << "limit " << limit;
    // Ids run from e_1000 to e_1249. The newest 200 are i = 249 down to 50, hence e_1249 to
    // e_1050.
    EXPECT_EQ(got.front().ID, "e_1249");
    EXPECT_EQ(got.back().ID, "e_1050");
  }
  EXPECT_EQ(all(5000).size(), 250u) << "no upper cap";

  // One nanosecond, two ids: descending ids.
  const SysTime same = base + std::chrono::hours(1);
  putAt({{"e_a", same}, {"e_b", same}});
  EventFilter f;
  f.Limit = 2;
  // The lower bound is inclusive: events at exactly this instant pass. Their keys share the 19
  // time digits, so the id after the colon decides the order, and e_b comes before e_a when read
  // backwards.
  f.Since = same;
  auto two = listEvents(sdb_, f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].ID, "e_b");
  EXPECT_EQ(two[1].ID, "e_a");
  EXPECT_TRUE(listEvents(nullptr, f).empty());
}

TEST_F(TimelineTest, DayBoundsSelectOneLocalDay) {
  // Two events lie exactly on the bounds of 1 March and two lie one nanosecond outside, so a bound
  // that is off by the smallest step or is exclusive changes the result.
  putAt({{"e_before", localAt(2025, 2, 28, 23, 59, 59, 999999999)},
         {"e_start", localAt(2025, 3, 1, 0, 0, 0)},
         {"e_end", localAt(2025, 3, 1, 23, 59, 59, 999999999)},
         {"e_after", localAt(2025, 3, 2, 0, 0, 0)}});
  EventFilter f;
  f.Since = parseEventTime("2025-03-01", true);
  f.Until = parseEventTime("2025-03-01", false);
  auto got = listEvents(sdb_, f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "e_end");
  EXPECT_EQ(got[1].ID, "e_start");
}

TEST(ParseEventTime, Forms) {
  const SysTime now = localAt(2025, 3, 10, 15, 30, 0);
  const SysTime midnight = localAt(2025, 3, 10, 0, 0, 0);
  // Midnight plus this is the last nanosecond of a day only when the local day has 24 hours, so
  // test dates must avoid a change of the clocks.
  const auto eod = std::chrono::hours(24) - std::chrono::nanoseconds(1);
  // Times with an offset are absolute: 10:20:30 at +01:00 is 3600 seconds before 10:20:30Z, so
  // 1740824430 becomes 1740820830. An impossible date such as 2025-02-30 is not rolled over into
  // March; like "abc", "0s" and "-5m" it ends as one hour before now.
  struct Case {
    const char* text;
    bool lower;
    SysTime want;
  } cases[] = {
      {"", true, SysTime{}},
      {"  ", false, SysTime{}},
      {"2025-03-01", true, localAt(2025, 3, 1, 0, 0, 0)},
      {"2025-03-01", false, localAt(2025, 3, 1, 0, 0, 0) + eod},
      {"TODAY", false, midnight + eod},
      {"today", true, midnight},
      {"2025-03-01 10:20:30", true, localAt(2025, 3, 1, 10, 20, 30)},
      {"2025-03-01 10:20", true, localAt(2025, 3, 1, 10, 20, 0)},
      {"2025-03-01T10:20:30Z", true, fromUnixSeconds(1740824430)},
      {"2025-03-01T10:20:30.5+01:00", true,
       fromUnixSeconds(1740820830) + std::chrono::milliseconds(500)},
      {"1h", true, now - std::chrono::hours(1)},
      {"90m", true, now - std::chrono::minutes(90)},
      {"2h30m", true, now - std::chrono::minutes(150)},
      {"abc", true, now - std::chrono::hours(1)},
      {"0s", true, now - std::chrono::hours(1)},
      {"-5m", true, now - std::chrono::hours(1)},
      {"2025-02-30", true, now - std::chrono::hours(1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseEventTimeAt(c.text, c.lower, now), c.want) << c.text << " lower=" << c.lower;
}

// A point in time: the same local forms, a date alone is its first instant,
// and anything else is no bound at all (never an age back from now).
TEST(ParseAtParam, Forms) {
  // "1h", "today" and 2025-02-30 appear here on purpose: parseEventTimeAt turns them into a time,
  // whereas this reader must give zero for them.
  struct Case {
    const char* text;
    SysTime want;
  } cases[] = {
      {"", SysTime{}},
      {" \t", SysTime{}},
      {" 2025-03-01 ", localAt(2025, 3, 1, 0, 0, 0)},
      {"2025-03-01 10:20:30", localAt(2025, 3, 1, 10, 20, 30)},
      {"2025-03-01 10:20", localAt(2025, 3, 1, 10, 20, 0)},
      {"2025-03-01T10:20:30Z", fromUnixSeconds(1740824430)},
      {"2025-03-01T10:20:30.5+01:00", fromUnixSeconds(1740820830) + std::chrono::milliseconds(500)},
      {"1h", SysTime{}},
      {"today", SysTime{}},
      {"2025-02-30", SysTime{}},
      {"yesterday-ish", SysTime{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseAtParam(c.text), c.want) << c.text;
}

TEST_F(TimelineTest, FilterMatchesKindsAuthorsObjectsAndText) {
  struct Row {
    const char* id;
    const char* kind;
    const char* action;
    const char* author;
    const char* agent;
    const char* object;
    const char* summary;
  } rows[] = {
      {"e_1", "memory", "created", "local", "claude", "m1", "first memory"},
      {"e_2", "task", "done", "ann@x.io", "", "t1", "a task"},
      {"e_3", "TASK", "created", "bob", "ann@x.io", "t2", "upper-case kind"},
      {"e_4", "note", "exported", "bob", "codex", "n1", "plain"},
  };
  Status st = sdb_->knowledge()->update([&](kv::Tx& tx) -> Status {
    int i = 0;
    for (const Row& r : rows) {
      Event ev;
      ev.ID = r.id;
      // The growing offset fixes the order, so e_4 is the newest although the rows are written
      // within moments.
      ev.TS = nowTime() + std::chrono::seconds(i++);
      ev.Kind = r.kind;
      ev.Action = r.action;
      ev.Author = r.author;
      ev.Agent = r.agent;
      ev.ObjectID = r.object;
      ev.Summary = r.summary;
      if (auto w = putEventRawTx(tx, ev); !w) return w.status();
    }
    return Status::ok();
  });
  ASSERT_TRUE(st.isOk());
  identity_ = "Ann@X.io";

  struct Case {
    EventFilter f;
    std::vector<std::string> want;  // newest first
  };
  auto kind = [](const char* k) {
    EventFilter f;
    f.Kind = k;
    return f;
  };
  auto author = [](const char* a) {
    EventFilter f;
    f.Author = a;
    return f;
  };
  auto query = [](const char* q) {
    EventFilter f;
    f.Query = q;
    return f;
  };
  EventFilter object;
  object.ObjectID = "t1";
  // The kind filter is lowered but the stored kind is compared as it is, so "memory, TASK" finds
  // e_2 and not e_3. Free text folds both sides, so "task" finds both. Empty items in a list, as
  // in " , all ,", are skipped. "me" takes e_2 by author, e_3 by agent and e_1 because "local"
  // also counts as this person.
  std::vector<Case> cases = {
      {kind("memory, TASK"), {"e_2", "e_1"}},
      {kind("all"), {"e_4", "e_3", "e_2", "e_1"}},
      {kind(" , all ,"), {"e_4", "e_3", "e_2", "e_1"}},
      {author("me"), {"e_3", "e_2", "e_1"}},
      {author(" BOB "), {"e_4", "e_3"}},
      {author("codex"), {"e_4"}},
      {query("EXPORT"), {"e_4"}},
      {query("task"), {"e_3", "e_2"}},
      {object, {"e_2"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    for (const Event& ev : listEvents(sdb_, c.f))
      got.push_back(ev.ID);
    EXPECT_EQ(got, c.want) << "kind=" << c.f.Kind << " author=" << c.f.Author
                           << " query=" << c.f.Query;
  }
  identity_.clear();
  std::vector<std::string> got;
  for (const Event& ev : listEvents(sdb_, author("me")))
    got.push_back(ev.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"e_1"})) << "no identity: only \"local\" events";
}

TEST(RenderEventsCompact, Lines) {
  EXPECT_EQ(renderEventsCompact({}), "timeline: no events match.");
  // The three events cover the optional parts of a line: an agent with object and summary, an
  // author in place of a missing agent, and neither. Without a summary the colon is left out too.
  Event a = makeEvent("memory", "created", "hello");
  a.TS = localAt(2025, 3, 7, 9, 5, 0);
  a.Agent = "claude";
  a.ObjectID = "m1";
  Event b = makeEvent("task", "done", "");
  b.TS = localAt(2025, 12, 24, 18, 0, 0);
  b.Author = "ann";
  Event c = makeEvent("index", "done", "");
  c.TS = localAt(2025, 1, 2, 3, 4, 0);
  EXPECT_EQ(renderEventsCompact({a, b, c}),
            "timeline: 3 event(s), newest first\n"
            "03-07 09:05 memory created by claude [m1]: hello\n"
            "12-24 18:00 task done by ann\n"
            "01-02 03:04 index done\n");
}

TEST_F(TimelineTest, TeamNoticeOncePerMinuteAndProject) {
  std::string other = env_.makeRoot("other");
  std::string closed = env_.makeRoot("closed");
  ASSERT_TRUE(sdbRegistryGet(other).isOk());
  TimelineServices s;
  s.teamProjectRootsFor = [&](const std::string& team) {
    std::map<std::string, std::string> m;
    if (team == "t1") m = {{"p1", root_}, {"p2", other}, {"p3", closed}};
    return m;
  };
  // Replaces the whole set from SetUp, so publishing and identity fall back to their least forms
  // for this test. The lambda refers to local variables, so it may be called only while this body
  // runs.
  setTimelineServices(s);
  emitTeamEventForAll("t1", "key_rotated", "rotated");
  // Carries the same id as the call before it if both fall in one minute, so it is not stored
  // again; the empty team below has no projects to write to.
  emitTeamEventForAll("t1", "key_rotated", "rotated again");
  emitTeamEventForAll("", "key_rotated", "ignored");
  auto mine = all();
  ASSERT_EQ(mine.size(), 1u);
  // The id includes the team and the project's key from the map, p1 here, followed by twelve
  // characters for the minute.
  EXPECT_EQ(mine[0].ID.rfind("e_team_t1_p1_key_rotated_", 0), 0u) << mine[0].ID;
  EXPECT_EQ(mine[0].ID.size(), std::string("e_team_t1_p1_key_rotated_").size() + 12);
  EXPECT_EQ(mine[0].Kind, "team");
  EXPECT_EQ(mine[0].ObjectID, "t1");
  // A notice keeps an empty author, where emitEvent would have filled in "local".
  EXPECT_EQ(mine[0].Author, "");
  EXPECT_EQ(listEvents(sdbOpenFor(other), {}).size(), 1u);
  EXPECT_EQ(sdbOpenFor(closed), nullptr);
}

TEST_F(TimelineTest, EventsEndpoint) {
  {
    RecordingResponse w;
    // No handle stands for an unknown project, and the answer is still status 200 with empty
    // arrays rather than null.
    apiEventsList(w, nullptr, {});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"events\":[],\"count\":0,\"kinds\":[]}\n");
  }
  std::vector<std::pair<std::string, SysTime>> batch;
  const SysTime base = nowTime() - std::chrono::minutes(30);
  // All 210 events share one time, so only their ids make the keys distinct. With e_z one second
  // later there are 211 events, enough to show the cut at 200.
  for (int i = 0; i < 210; ++i)
    batch.push_back({"e_" + std::to_string(1000 + i), base});
  putAt(batch, "note");
  putAt({{"e_z", base + std::chrono::seconds(1)}}, "memory");

  // An absent, unreadable or zero limit gives the default of 200.
  for (const char* limit : {"", "abc", "0"}) {
    RecordingResponse w;
    EventsQuery q;
    q.limit = limit;
    apiEventsList(w, sdb_, q);
    auto j = parseJSON(w.body);
    ASSERT_TRUE(j.isOk());
    EXPECT_EQ((*j)["count"], 200) << "limit=" << limit;
    EXPECT_EQ((*j)["kinds"], Json::parse("[\"memory\",\"note\"]"));
    EXPECT_EQ((*j)["events"][0]["id"], "e_z");
  }
  RecordingResponse w;
  EventsQuery q;
  q.limit = "5";
  q.kind = "memory";
  // An age back from now: the events are about 30 minutes old, so all lie inside the two hours and
  // the kind alone narrows the 211 to e_z.
  q.since = "2h";
  apiEventsList(w, sdb_, q);
  auto j = parseJSON(w.body);
  ASSERT_TRUE(j.isOk());
  EXPECT_EQ((*j)["count"], 1);
}

TEST(EventJSON, RoundTripKeepsFieldOrderAndOmitsEmpty) {
  Event ev;
  ev.ID = "e_1";
  ev.TS = fromUnixSeconds(1740824430) + std::chrono::nanoseconds(120);
  ev.Kind = "memory";
  ev.Action = "created";
  // An empty summary is still written as a member, unlike the empty author, agent, object and
  // parent, which are left out.
  ev.Summary = "";
  ev.DiffJSON = "[1, 2]";
  ev.Session = "cc-0123abcd";
  auto enc = encodeEvent(ev);
  ASSERT_TRUE(enc.isOk());
  // The time is formatted by the same helper because its offset depends on the local zone.
  std::string want =
      "{\"id\":\"e_1\",\"ts\":\"" + formatRFC3339Nano(ev.TS) +
      "\",\"kind\":\"memory\",\"action\":\"created\",\"summary\":\"\",\"diff\":[1,2],"
      "\"session\":\"cc-0123abcd\"}";
  EXPECT_EQ(*enc, want);
  auto dec = decodeEvent(*enc);
  ASSERT_TRUE(dec.isOk());
  EXPECT_EQ(dec->TS, ev.TS);
  EXPECT_EQ(dec->DiffJSON, "[1,2]");
  EXPECT_EQ(dec->Session, ev.Session);
  // 1740824430 seconds times 10^9 plus 120 nanoseconds gives the 19 digits before the colon.
  EXPECT_EQ(eventKey(ev), "1740824430000000120:e_1");
}

// Events without a diff are written straight: the same bytes as the encoder
// gives for the tree.
TEST(EventJSON, StraightEncodingEqualsTheTree) {
  struct Case {
    std::string id, author, agent, kind, summary, objectID, session, parent;
  } cases[] = {
      {"e_1", "", "", "note", "", "", "", ""},
      {"e<2>", "ann@x.io", "cc-1", "file", "a \"quoted\" & <b>", "src/x.cpp", "s1", "p1"},
      {"e_3", "", "agent\n", "lock", std::string("nul \0 tab\t \x01", 14), "", "", "p"},
      {"e_4", "\xff\xfe bad", "", "memory", "\xe2\x80\xa8 line \xe2\x80\xa9 sep \xc3\xa9", "", "",
       ""},
  };
  for (const Case& c : cases) {
    Event ev;
    ev.ID = c.id;
    ev.TS = fromUnixSeconds(1740824430) + std::chrono::nanoseconds(7);
    ev.Author = c.author;
    ev.Agent = c.agent;
    ev.Kind = c.kind;
    ev.Action = "created";
    ev.ObjectID = c.objectID;
    ev.Summary = c.summary;
    ev.Session = c.session;
    ev.Parent = c.parent;
    Result<std::string> enc = encodeEvent(ev);
    ASSERT_TRUE(enc.isOk());
    // The tree's encoding: the same event with a diff, the diff taken out.
    Event withDiff = ev;
    // Any diff makes the encoder take the tree path; a bare 0 is the shortest valid one and is
    // easy to cut out again.
    withDiff.DiffJSON = "0";
    std::string tree = encodeEvent(withDiff).value();
    const size_t at = tree.find(",\"diff\":0");
    ASSERT_NE(at, std::string::npos) << tree;
    // The member ,"diff":0 is nine characters long. A quote inside a value is escaped, so the
    // search cannot hit text in a field by mistake.
    tree.erase(at, 9);
    EXPECT_EQ(*enc, tree) << c.id;
    Result<Event> back = decodeEvent(*enc);
    ASSERT_TRUE(back.isOk()) << *enc;
    EXPECT_EQ(back->Kind, c.kind);
  }
}

}  // namespace
}  // namespace zv::projects
