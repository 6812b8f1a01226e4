// The activity memory and the breadcrumb over a real sessions database: notes,
// journal events, change-history entries and savings rows written through
// their own stores at chosen times, read back at a fixed `now` in
// Europe/Rome on the day daylight saving time starts (2024-03-31, when the
// clocks went from 02:00 to 03:00).
#include "briefs/activity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/since.h"
#include "briefs/breadcrumb.h"
#include "index/testing/env.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "writes/history.h"

namespace zv::briefs {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Turns a literal with an explicit offset into a time. A malformed literal marks the test as
// failed, and the run goes on with the default time, so the first failure to look at is the one
// that prints the literal.
SysTime at(std::string_view rfc3339) {
  auto r = parseRFC3339(rfc3339);
  EXPECT_TRUE(r.isOk()) << rfc3339;
  return r.valueOr(SysTime{});
}

// Each test gets its own environment, sessions database and fixed time zone. The writers note,
// journal, edit and tool share one counter, and build reads everything back at now_, so no result
// depends on the clock of the machine.
class Activity : public ::testing::Test {
 protected:
  // The zone is set before a test writes or formats a time, because the expected texts are local
  // times. tzset makes the C library take up the new TZ. If the database can't be opened, the
  // fatal assertion keeps the test body from running with a null sdb_.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    setenv("TZ", "Europe/Rome", 1);
    tzset();
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    sdb_ = h.value();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the earlier zone is put back for the tests
    // that follow. A TZ that was not set is removed again rather than left as an empty string,
    // which would have a meaning of its own.
    if (savedTZ_)
      setenv("TZ", savedTZ_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Stores a note through putRaw with a chosen creation time and returns its ID. The counter goes
  // into both the ID and the time, so two notes written for the same t stay distinct and keep the
  // order of writing.
  std::string note(const std::string& kind, const std::string& title, SysTime t,
                   std::vector<std::string> files = {}, bool done = false) {
    memory::Note n;
    n.ID = "n_" + std::to_string(unixNano(t) + (++seq_));
    n.Kind = kind;
    n.Title = title;
    n.Format = "md";
    n.Files = std::move(files);
    n.Done = done;
    n.CreatedAt = localOffsetTime(t + std::chrono::nanoseconds(seq_));
    EXPECT_TRUE(memory::NoteStore::of(sdb_).putRaw(n).isOk());
    return n.ID;
  }
  void journal(const std::string& topic, const std::string& title, SysTime t,
               std::vector<std::string> files = {}) {
    memory::JournalEvent e;
    e.ID = "ev_" + std::to_string(unixNano(t) + (++seq_));
    e.TS = localOffsetTime(t + std::chrono::nanoseconds(seq_));
    e.Topic = topic;
    e.Type = "decision";
    // The title is pasted into the JSON text without escaping, so titles passed here must hold no
    // quotes, backslashes or control characters.
    e.Payload = "{\"title\":\"" + title + "\"}";
    for (std::string& f : files)
      e.Files.push_back({f, ""});
    ASSERT_TRUE(memory::JournalStore(sdb_).PutRaw(e).isOk());
  }
  void edit(const std::string& file, SysTime t, std::vector<std::string> added = {},
            int64_t plus = 0, int64_t minus = 0) {
    writes::HistoryEntry e;
    // A loop may write many edits for one t. The nanosecond step gives each its own ID and time,
    // which fixes which ones count as the newest when a list is capped.
    const SysTime when = t + std::chrono::nanoseconds(++seq_);
    e.ID = "h_" + std::to_string(unixNano(when));
    e.Timestamp = localOffsetTime(when);
    writes::FileDiff d;
    d.File = file;
    d.AddedSyms = std::move(added);
    d.LinesAdded = plus;
    d.LinesRemoved = minus;
    d.Patch = "@@ patch @@";
    e.Files = {file};
    e.Diffs = {d};
    e.Author = "ann";
    ASSERT_TRUE(writes::HistoryStore(sdb_).Put(e).isOk());
  }
  // Appends one savings row, the source of the tool calls in the result. The sender comes back as
  // "src" in the JSON and the query as "q".
  void tool(const std::string& name, const std::string& q, SysTime t) {
    projects::SavedRecord r;
    r.ID = "s" + std::to_string(++seq_);
    r.Sender = "otter";
    r.Tool = name;
    r.Query = q;
    r.Timestamp = t + std::chrono::nanoseconds(seq_);
    projects::SavingsStore(sdb_).Append(r);
  }
  // The arguments here are ordered by how often tests set them: window, section, topic, query,
  // full. buildMemoryTopic takes query before section and topic near the end, and as all are
  // strings, a swapped pair would still compile.
  MemoryResult build(std::chrono::nanoseconds window, std::string_view section = "",
                     std::string_view topic = "", std::string_view query = "",
                     bool full = false) {
    return buildMemoryTopic(sdb_, window, query, section, "", full, topic, now_);
  }

  std::optional<std::string> savedTZ_;
  // Must stay above root_: members are initialised in the order they are declared, and root_ is
  // read from this object.
  index::testing::IndexEnv env_;
  std::string root_ = env_.root();
  projects::SessionsDBPtr sdb_;
  // 10:00 in Rome on the day the clocks moved forward: 9 hours after midnight.
  SysTime now_ = at("2024-03-31T10:00:00+02:00");
  // Grows through a test and is never reset. It is added as nanoseconds, so it separates rows
  // without changing the minutes that the expectations show.
  int64_t seq_ = 0;
};

// Zero, negative, unreadable and empty texts all fall back to one hour. "TODAY" gives 9 hours and
// not 10: midnight was 00:00+01:00, which is 23:00 UTC, and now_ is 08:00 UTC. The printed window
// leaves out units that are zero, so 5415 seconds reads 1h30m15s but 2 hours reads 2h.
TEST_F(Activity, SinceWindowsAndTheirTexts) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
    const char* window;
  } cases[] = {
      {"2h", hours(2), "2h"},        {"90m", minutes(90), "90m"},   {"90s", seconds(90), "1m30s"},
      {"0", hours(1), "1h"},         {"-5m", hours(1), "1h"},       {"soon", hours(1), "1h"},
      {"", hours(1), "1h"},          {"1.5h", minutes(90), "90m"},  {"1h30m15s", seconds(5415), "1h30m15s"},
      {"TODAY", hours(9), "9h"},     {"+2h", hours(2), "2h"},       {"300ms", std::chrono::milliseconds(300), "300ms"},
  };
  for (const auto& c : cases) {
    const std::chrono::nanoseconds d = parseSince(c.text, now_);
    EXPECT_EQ(d, c.want) << c.text;
    // "none" names no section, so the lists stay empty and only the window's own fields are looked
    // at.
    MemoryResult r = build(d, "none");
    EXPECT_EQ(r.Window, c.window) << c.text;
  }
  // "today" starts at local midnight, one hour of the night being skipped.
  MemoryResult today = build(parseSince("today", now_), "none");
  EXPECT_EQ(today.From, "2024-03-31 00:00");
  EXPECT_EQ(today.To, "10:00");
}

// Each list gets one row inside the hour and one before it, so a window that is not applied shows
// up as a size of 2. The sizes are asserted first because the expected JSON reads r.Notes[0].
TEST_F(Activity, ListsTheWindowOldestFirstAsJson) {
  note("todo", "write the lockout", now_ - minutes(30), {"src/auth/login.go"});
  note("fact", "an old fact", now_ - hours(3));
  edit("src/auth/login.go", now_ - minutes(20), {"Lockout"}, 12, 3);
  edit("src/auth/old.go", now_ - hours(2));
  tool("code_query", "Lockout", now_ - minutes(5));
  tool("code_query", "older", now_ - hours(2));
  MemoryResult r = build(hours(1), "", "", "", true);
  Json j = memoryResultToJson(r);
  ASSERT_EQ(r.Notes.size(), 1u);
  ASSERT_EQ(r.Edits.size(), 1u);
  ASSERT_EQ(r.Tools.size(), 1u);
  // The expected text is parsed and dumped again, so both sides have the same spacing and
  // escaping. The note's ID is spliced in because it is made from the time and the counter. The
  // note's file is absent from its row.
  EXPECT_EQ(j.dump(),
            Json::parse(R"({"window":"1h","from":"2024-03-31 09:00","to":"10:00",)"
                        R"("notes":[{"t":"09:30","id":")" +
                        r.Notes[0].id +
                        R"(","kind":"todo","title":"write the lockout","format":"md"}],)"
                        R"("edits":[{"t":"09:40","file":"src/auth/login.go","added":["Lockout"],)"
                        R"("lines":"+12 -3","patch":"@@ patch @@","author":"ann"}],)"
                        R"("tools":[{"t":"09:55","src":"otter","tool":"code_query","q":"Lockout"}]})")
                .dump());
  // Without full detail the patch is left out; a query narrows every list.
  EXPECT_EQ(build(hours(1)).Edits[0].patch, "");
  // Three hours take in the older edit and the older call as well, so it is the query that brings
  // each list down to one. It is matched without regard to letter case, and for the edit the hit
  // is the added symbol, not the path.
  MemoryResult q = build(hours(3), "", "", "LOCKOUT");
  EXPECT_EQ(q.Notes.size(), 1u);
  EXPECT_EQ(q.Edits.size(), 1u);
  EXPECT_EQ(q.Tools.size(), 1u);
  // Thirty hours reach yesterday's savings day as well.
  tool("code_query", "yesterday", now_ - hours(26));
  // The three calls are 5 minutes, 2 hours and 26 hours old. The last falls at 07:00 on 30 March.
  EXPECT_EQ(build(hours(30), "tools").Tools.size(), 3u);
}

// 00:30+02:00 on 1 April is 22:30 UTC on 31 March. A day earlier is 22:30 UTC on 30 March, which
// Rome showed as 23:30 since it was still at +01:00. The window therefore touches three calendar
// dates, with one call on each.
TEST_F(Activity, ToolCallsOfEveryDayOfTheWindow) {
  // 24 hours across the 23-hour day the clocks moved forward: the rows of
  // that day are read too, not only those of the first and the last day.
  const SysTime late = at("2024-04-01T00:30:00+02:00");
  tool("code_query", "saturday night", at("2024-03-30T23:45:00+01:00"));
  tool("code_query", "sunday noon", at("2024-03-31T12:00:00+02:00"));
  tool("code_query", "monday", at("2024-04-01T00:10:00+02:00"));
  MemoryResult r = buildMemoryTopic(sdb_, hours(24), "", "tools", "", false, "", late);
  EXPECT_EQ(r.From, "2024-03-30 23:30");
  ASSERT_EQ(r.Tools.size(), 3u);
  EXPECT_EQ(r.Tools[1].q, "sunday noon");
}

TEST_F(Activity, SectionsAndTruncation) {
  journal("auth.login", "use bcrypt", now_ - minutes(10));
  for (int i = 0; i < 45; ++i)
    edit("src/f" + std::to_string(i) + ".go", now_ - minutes(50) + seconds(i));
  for (int i = 0; i < 70; ++i)
    tool("code_query", "q" + std::to_string(i), now_ - minutes(50) + seconds(i));

  // Edits f0 to f44 and calls q0 to q69 are a second apart. Caps of 40 and 60 drop the oldest 5
  // and 10, so the lists begin at f5 and q10 and still run from old to new.
  MemoryResult r = build(hours(1));
  ASSERT_EQ(r.Edits.size(), 40u);
  EXPECT_EQ(r.Edits.front().file, "src/f5.go");  // the newest 40, oldest first
  EXPECT_EQ(r.Edits.back().file, "src/f44.go");
  ASSERT_EQ(r.Tools.size(), 60u);
  EXPECT_EQ(r.Tools.front().q, "q10");
  EXPECT_EQ(r.Note, "45 edits truncated to 40; 70 tool calls truncated to 60");

  // The section name is trimmed and its case ignored. The truncation text speaks only of the lists
  // that were asked for, so the 70 calls are not mentioned here.
  MemoryResult edits = build(hours(1), " EDITS ");
  EXPECT_EQ(edits.Edits.size(), 40u);
  EXPECT_TRUE(edits.Tools.empty() && edits.Notes.empty());
  EXPECT_EQ(edits.Note, "45 edits truncated to 40");

  // An unknown section lists nothing, but a topic still gives its journal.
  MemoryResult none = build(hours(1), "whatever", "auth.login");
  EXPECT_TRUE(none.Notes.empty() && none.Edits.empty() && none.Tools.empty());
  EXPECT_EQ(none.Note, "");
  ASSERT_EQ(none.Journal.size(), 1u);
  EXPECT_EQ(none.Journal[0].title, "use bcrypt");
  Json j = memoryResultToJson(none);
  EXPECT_EQ(j["topic"], "auth.login");
  EXPECT_EQ(j["journal"][0].dump(),
            R"({"t":"09:50","topic":"auth.login","type":"decision","title":"use bcrypt"})");
}

// Even steps go to the child topic auth.login.form and odd ones to auth.login. A total of 45 shows
// that asking for a topic includes its children, while the other topic and the event outside the
// window are left out.
TEST_F(Activity, JournalRowsArePagedByForty) {
  for (int i = 0; i < 45; ++i)
    journal(i % 2 ? "auth.login" : "auth.login.form", "step " + std::to_string(i),
            now_ - minutes(50) + seconds(i));
  journal("billing", "other topic", now_ - minutes(5));
  journal("auth.login", "too old", now_ - hours(2));
  MemoryResult r = build(hours(1), "none", "auth.login");
  EXPECT_EQ(r.JournalTotal, 45);
  // The first page is the newest 40 events, steps 5 to 44, so the 5 older ones start at offset 40.
  // journalAll keeps the whole set beside the page.
  EXPECT_EQ(r.JournalNextOffset, 40);
  ASSERT_EQ(r.journalAll.size(), 45u);
  ASSERT_EQ(r.Journal.size(), 40u);
  EXPECT_EQ(r.Journal.front().title, "step 5");
  EXPECT_EQ(r.Journal.back().title, "step 44");
  EXPECT_EQ(build(hours(1), "none", "auth.login", "step 4").JournalTotal, 6);  // 4, 40..44
}

TEST_F(Activity, WhatBelongsToATopic) {
  // This event is 5 hours old, outside the one-hour window used at the end of the test, yet its
  // files still define the topic there: the filter is given no window.
  journal("auth.login", "login files", now_ - hours(5), {" src\\auth\\login.go ", "web/Form.ts"});
  MemTopicFilter f = newMemTopicFilter(sdb_, " auth.login ");
  EXPECT_EQ(f.topic, "auth.login");
  // Paths from the journal are trimmed and get forward slashes, but keep their letter case.
  EXPECT_EQ(f.names, (std::vector<std::string>{"src/auth/login.go", "web/Form.ts"}));
  // Files: the one path form, letter case significant.
  for (auto [path, want] : std::vector<std::pair<const char*, bool>>{
           {"src/auth/login.go", true},
           {"./src/auth/login.go", true},
           {"src\\auth\\login.go", true},
           {"web/Form.ts", true},
           {"src/Auth/login.go", false},
           {"web/form.ts", false},
           {"src/auth", false},
       })
    EXPECT_EQ(f.fileBelongs(path), want) << path;

  // Tool calls: the text of a call, lower-cased.
  for (auto [tool, req, want] : std::vector<std::tuple<const char*, const char*, bool>>{
           {"memory_get:resume", "topic=auth.login", false},
           {"memory_get", "TOPIC=Auth.Login", false},
           {"memory_get", " auth.login ", false},
           {"get", "AUTH.LOGIN", false},
           {"memory_get", "fix auth.login", false},
           {"code_query", "auth.login", true},
           {"code_query", "topic=auth.login", false},
           {"code_context", "src\\auth\\login.go", true},
           {"grep", "WEB/FORM.TS", true},
           {"code_query", "auth", false},
       })
    EXPECT_EQ(f.toolBelongs(tool, req), want) << tool << " " << req;

  // Notes: the topic in the title, description or tags, or one of the files.
  memory::Note n;
  // One note is changed step by step, and the field that matched before is blanked each time, so
  // every expectation rests on a single field.
  n.Title = "Auth.Login rework";
  EXPECT_TRUE(f.noteBelongs(n));
  n.Title = "rework";
  n.Tags = {"x", "AUTH.LOGIN"};
  EXPECT_TRUE(f.noteBelongs(n));
  n.Tags.clear();
  n.Files = {"src/auth/login.go"};
  EXPECT_TRUE(f.noteBelongs(n));
  n.Files = {"SRC/auth/login.go"};
  EXPECT_FALSE(f.noteBelongs(n));
  // Files still holds the path in the wrong case, so the match can come only from the anchor's
  // file.
  n.Anchors = {memory::FactAnchor{"web/Form.ts", 3, "", ""}};
  EXPECT_TRUE(f.noteBelongs(n));

  // Over the lists: only what belongs is kept.
  edit("src/auth/login.go", now_ - minutes(10));
  edit("src/Auth/login.go", now_ - minutes(9));
  // A memory_get call that names the topic is a request for this memory and not work on the topic,
  // so it is filtered out. The code_query on one of the topic's files stays.
  tool("memory_get:resume", "topic=auth.login", now_ - minutes(8));
  tool("code_query", "src/auth/login.go", now_ - minutes(7));
  note("todo", "unrelated", now_ - minutes(6));
  note("todo", "form check", now_ - minutes(6), {"web/Form.ts"});
  MemoryResult r = build(hours(1), "all", "auth.login");
  ASSERT_EQ(r.Edits.size(), 1u);
  EXPECT_EQ(r.Edits[0].file, "src/auth/login.go");
  ASSERT_EQ(r.Tools.size(), 1u);
  EXPECT_EQ(r.Tools[0].tool, "code_query");
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_EQ(r.Notes[0].title, "form check");
}

// With a null database the window and the topic are still reported and the three lists are present
// but empty. There is no "journal" key, and the breadcrumb is an empty string.
TEST_F(Activity, NoDatabaseGivesACompleteEmptyResult) {
  MemoryResult r = buildMemoryTopic(nullptr, hours(1), "", "", "", false, "auth", now_);
  EXPECT_EQ(memoryResultToJson(r).dump(),
            R"({"window":"1h","from":"2024-03-31 09:00","to":"10:00","notes":[],"edits":[],)"
            R"("tools":[],"topic":"auth"})");
  EXPECT_EQ(memoryBreadcrumb(nullptr, now_), "");
}

TEST_F(Activity, Breadcrumb) {
  // Nothing in the hour and no open to-do: nothing is appended.
  note("todo", "done long ago", now_ - hours(24 * 7), {}, true);
  note("fact", "old fact", now_ - hours(3));
  edit("src/a.go", now_ - hours(2));
  EXPECT_EQ(memoryBreadcrumb(sdb_, now_), "");

  // One search in the hour, no to-do.
  tool("code_query", "Login", now_ - minutes(5));
  EXPECT_EQ(memoryBreadcrumb(sdb_, now_),
            "\n\xE2\x8F\xBA memory: 0 edit(s) \xC2\xB7 1 search(es) in the last hour "
            "\xE2\x80\x94 memory_get(events:true, since:\"1h\") for the details\n");

  // One open to-do of last week alone (two hours later the search is old).
  note("todo", "open since last week", now_ - hours(24 * 7));
  // Seen two hours later, the search is 2 hours 5 minutes old and drops out, while the open to-do
  // counts at any age. It alone is enough to bring the breadcrumb back.
  EXPECT_EQ(memoryBreadcrumb(sdb_, now_ + hours(2)),
            "\n\xE2\x8F\xBA memory: \xE2\x9A\xA0 1 open todo \xC2\xB7 0 edit(s) \xC2\xB7 "
            "0 search(es) in the last hour \xE2\x80\x94 memory_get(events:true, since:\"1h\") "
            "\xC2\xB7 notes_get(op:\"list\",kind:\"todo\") for the todos for the details\n");

  // The counts are those of the capped lists.
  note("decision", "fresh decision", now_ - minutes(3));
  for (int i = 0; i < 45; ++i)
    edit("src/f" + std::to_string(i) + ".go", now_ - minutes(40));
  for (int i = 0; i < 70; ++i)
    tool("code_query", "q", now_ - minutes(30));
  // The hour holds 45 edits and 71 searches, counting the earlier "Login" one, and they show as 40
  // and 60. The week-old to-do is counted as open but not among the notes of the hour, and the
  // finished one is in neither count.
  EXPECT_EQ(memoryBreadcrumb(sdb_, now_),
            "\n\xE2\x8F\xBA memory: \xE2\x9A\xA0 1 open todo \xC2\xB7 1 note(s) \xC2\xB7 "
            "40 edit(s) \xC2\xB7 60 search(es) in the last hour \xE2\x80\x94 "
            "memory_get(events:true, since:\"1h\") \xC2\xB7 "
            "notes_get(op:\"list\",kind:\"todo\") for the todos for the details\n");
}

}  // namespace
}  // namespace zv::briefs
