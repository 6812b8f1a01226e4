// The agenda's items, their occurrences and the store over its file, in the
// zone of Rome (daylight saving from 2024-03-31 to 2024-10-27).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agenda/agenda.h"
#include "agenda/item.h"
#include "agenda/testing/zone.h"
#include "base/files.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "platform/testing/require.h"
#include "projects/testing/helpers.h"

namespace zv::agenda {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using testing::localAt;

// Builds an item without the cleaning of agendaAdd, so occurrences can be tested directly. Ten
// characters are taken as a bare date; "today" leaves allDay false here, and agendaAdd sets it
// when it parses the text.
AgendaItem item(std::string when, std::string repeat = "none", int64_t remind = 0) {
  AgendaItem it;
  it.title = "Standup";
  it.allDay = when.size() == 10;
  it.when = std::move(when);
  it.repeat = std::move(repeat);
  it.remindBefore = remind;
  return it;
}

// Turns a missing occurrence into "none", so the tables can state both outcomes as text.
std::string occText(const AgendaItem& it, std::optional<SysTime> t) {
  return t ? it.occString(*t) : "none";
}

// Each test gets a new fixture and so an empty agenda of its own. Members are built in the order
// written, which puts the zone in place before the environment and the agenda.
class AgendaTest : public ::testing::Test {
 protected:
  testing::LocalZone zone_{"Europe/Rome"};
  projects::testing::ProjectsEnv env_;
  // An agenda in memory only, unless a test gives it a file.
  Agenda a_;
  void SetUp() override { usePath(""); }
  // Replaces all the hooks at once: members not set here keep their defaults, and dropping the
  // alert cache does nothing. A different path makes the next operation on a_ load afresh from
  // there.
  void usePath(std::string p) {
    AgendaHooks h;
    h.path = [p] { return p; };
    h.alertsInvalidate = [] {};
    a_.hooks.set(h);
  }
  // Uses EXPECT because ASSERT needs a function that returns void. After a failure the test goes
  // on with a blank item.
  AgendaItem add(AgendaItem in, SysTime now) {
    Result<AgendaItem> r = agendaAdd(a_, in, now);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? *r : AgendaItem{};
  }
};

TEST_F(AgendaTest, OccurrencesFollowTheCalendar) {
  struct Case {
    std::string when, repeat;
    int64_t n;
    std::string want;
  };
  // Monthly steps are counted from the first date and not from the previous occurrence: January 31
  // gives February 29, then March 31 again and not March 29. An item that does not repeat gives
  // its own date for any n.
  const std::vector<Case> cases = {
      {"2024-01-31T10:00", "monthly", 1, "2024-02-29T10:00"},
      {"2024-01-31T10:00", "monthly", 2, "2024-03-31T10:00"},
      {"2024-01-31T10:00", "monthly", 3, "2024-04-30T10:00"},
      {"2024-01-31T10:00", "monthly", 4, "2024-05-31T10:00"},
      {"2024-12-15", "monthly", 1, "2025-01-15"},
      {"2024-03-30T09:00", "daily", 1, "2024-03-31T09:00"},
      {"2024-03-30T09:00", "daily", 2, "2024-04-01T09:00"},
      {"2024-10-26T09:00", "daily", 1, "2024-10-27T09:00"},
      {"2024-10-20T09:00", "weekly", 1, "2024-10-27T09:00"},
      {"2024-05-01T09:00", "none", 5, "2024-05-01T09:00"},
  };
  for (const Case& c : cases) {
    AgendaItem it = item(c.when, c.repeat);
    EXPECT_EQ(it.occString(it.occ(*it.first(), c.n)), c.want) << c.when << " " << c.repeat;
  }
  // The wall-clock time stays 09:00, so the days around a change last 23 and 25 hours.
  AgendaItem spring = item("2024-03-30T09:00", "daily");
  // March 30 09:00 is 08:00 UTC and March 31 09:00 is 07:00 UTC, hence 23 hours. In October it
  // goes from 07:00 to 08:00 UTC, hence 25.
  EXPECT_EQ(spring.occ(*spring.first(), 1) - *spring.first(), hours(23));
  AgendaItem autumn = item("2024-10-26T09:00", "daily");
  EXPECT_EQ(autumn.occ(*autumn.first(), 1) - *autumn.first(), hours(25));
  // The index counts calendar steps, not blocks of 24 hours: these two days last 49 hours.
  EXPECT_EQ(autumn.indexAtOrBefore(*autumn.first(), localAt("2024-10-28T09:00")), 2);

  AgendaItem daily = item("2024-05-01T09:00", "daily");
  const SysTime first = *daily.first();
  // An occurrence counts from its exact minute: 09:00 on May 3 is index 2, 08:59 still index 1,
  // and a time before the first occurrence gives -1.
  EXPECT_EQ(daily.indexAtOrBefore(first, localAt("2024-05-03T09:00")), 2);
  EXPECT_EQ(daily.indexAtOrBefore(first, localAt("2024-05-03T08:59")), 1);
  EXPECT_EQ(daily.indexAtOrBefore(first, localAt("2024-04-30T09:00")), -1);
  AgendaItem monthly = item("2024-01-31T10:00", "monthly");
  // One minute before the March occurrence, so the index is still that of February 29.
  EXPECT_EQ(monthly.indexAtOrBefore(*monthly.first(), localAt("2024-03-31T09:59")), 1);
  // `first` comes from the daily item, which starts at the same moment. A one-off item stays at
  // index 0 however late it is.
  EXPECT_EQ(item("2024-05-01T09:00").indexAtOrBefore(first, localAt("2030-01-01T00:00")), 0);

  // The range runs from midnight of May 3 to midnight of May 6, so it holds the 09:00 occurrences
  // of May 3, 4 and 5.
  std::vector<SysTime> week = daily.occurrencesIn(localAt("2024-05-03"), localAt("2024-05-06"));
  ASSERT_EQ(week.size(), 3u);
  EXPECT_EQ(daily.occString(week[0]), "2024-05-03T09:00");
  // A thousand days of a daily item would give more entries than the cap lets through.
  EXPECT_EQ(daily.occurrencesIn(first, first + hours(24 * 1000)).size(), kRangeMax);
}

TEST_F(AgendaTest, RemindersTriggerAtTheirTime) {
  struct Case {
    std::string when, repeat;
    int64_t remind;
    std::string at, triggered;
  };
  // The rows come in pairs one minute apart around the trigger. A lead of 600 minutes is ten
  // hours, which takes 09:00 of May 1 back to 23:00 of April 30; 15 minutes before 10:00 is 09:45.
  const std::vector<Case> cases = {
      // All-day: 09:00 of the day minus the lead.
      {"2024-05-01", "none", 0, "2024-05-01T08:59", "none"},
      {"2024-05-01", "none", 0, "2024-05-01T09:00", "2024-05-01"},
      {"2024-05-01", "none", 60, "2024-05-01T07:59", "none"},
      {"2024-05-01", "none", 60, "2024-05-01T08:00", "2024-05-01"},
      {"2024-05-01", "none", 600, "2024-04-30T22:59", "none"},
      {"2024-05-01", "none", 600, "2024-04-30T23:00", "2024-05-01"},
      // A timed item with a lead, and a one-off item long after.
      {"2024-05-01T10:00", "none", 15, "2024-05-01T09:44", "none"},
      {"2024-05-01T10:00", "none", 15, "2024-05-01T09:45", "2024-05-01T10:00"},
      {"2024-05-01T10:00", "none", 0, "2030-01-01T00:00", "2024-05-01T10:00"},
      // A daily item: the open occurrence gives way when the next triggers.
      {"2024-05-01T09:00", "daily", 0, "2024-05-02T08:59", "2024-05-01T09:00"},
      {"2024-05-01T09:00", "daily", 0, "2024-05-02T09:00", "2024-05-02T09:00"},
  };
  for (const Case& c : cases) {
    AgendaItem it = item(c.when, c.repeat, c.remind);
    EXPECT_EQ(occText(it, it.triggeredOcc(localAt(c.at))), c.triggered)
        << c.when << " -" << c.remind << " at " << c.at;
    // With nothing done and nothing snoozed, the due occurrence is the triggered one.
    EXPECT_EQ(occText(it, it.dueOcc(localAt(c.at))), c.triggered);
  }
  // A one-off item stays due until it is done.
  AgendaItem once = add(item("2024-05-01T10:00"), localAt("2024-04-01T10:00"));
  // The empty occurrence text works for a one-off item, where agendaMarkDone sets the done flag
  // without looking at it.
  ASSERT_TRUE(agendaMarkDone(a_, once.id, "", localAt("2030-01-01T00:00")).isOk());
  EXPECT_FALSE(agendaGet(a_, once.id)->dueOcc(localAt("2030-01-02T00:00")));
}

TEST_F(AgendaTest, WhenTextsAndRepeatWords) {
  // The fixed day that "today" and "tomorrow" are counted from in the table.
  const SysTime now = localAt("2024-05-01T12:00");
  struct Case {
    std::string in, when;
    bool allDay;
    std::string error;
  };
  // Texts with an offset are turned into Rome time: 10:00Z in May is 12:00, and 10:00-05:00 in
  // January is 15:00 UTC, so 16:00. Seconds are dropped after a "T" but refused after a blank.
  const std::vector<Case> cases = {
      {"Tomorrow 9:30", "2024-05-02T09:30", false, ""},
      {"  TODAY  ", "2024-05-01", true, ""},
      {"today 07:05", "2024-05-01T07:05", false, ""},
      {"todayx", "", false, "when: \"todayx\" is not today/tomorrow [HH:MM]"},
      {"tomorrow 25:00", "", false, "when: \"tomorrow 25:00\" is not today/tomorrow [HH:MM]"},
      {"2024-05-01T10:00:59", "2024-05-01T10:00", false, ""},
      {"2024-05-01 7:30", "2024-05-01T07:30", false, ""},
      {"2024-12-24", "2024-12-24", true, ""},
      {"2024-05-01T10:00:00Z", "2024-05-01T12:00", false, ""},
      {"2024-01-10T10:00:00-05:00", "2024-01-10T16:00", false, ""},
      {"", "", false, "when is required"},
      {"2024-02-30", "", false,
       "when: \"2024-02-30\" is not a date (YYYY-MM-DD, YYYY-MM-DD HH:MM, today, tomorrow)"},
      {"2024-05-01 10:00:59", "", false,
       "when: \"2024-05-01 10:00:59\" is not a date (YYYY-MM-DD, YYYY-MM-DD HH:MM, today, "
       "tomorrow)"},
  };
  for (const Case& c : cases) {
    Result<AgendaWhen> w = agendaParseWhen(c.in, now);
    // A refused text has no value to look at, so these rows end after the message.
    if (!c.error.empty()) {
      EXPECT_EQ(w.message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(w.isOk()) << c.in << ": " << w.message();
    EXPECT_EQ(w->when, c.when) << c.in;
    EXPECT_EQ(w->allDay, c.allDay) << c.in;
  }
  // valueOr turns a refusal into "?", which matches no repeat word, so an unexpected error fails
  // the comparison.
  for (const char* none : {"Once", "", " no ", "NONE"})
    EXPECT_EQ(agendaCleanRepeat(none).valueOr("?"), "none") << none;
  EXPECT_EQ(agendaCleanRepeat("Weekly").valueOr("?"), "weekly");
  EXPECT_EQ(agendaCleanRepeat("yearly").message(), "repeat: none | daily | weekly | monthly");
  // The night of the spring change: 09:00 on the clock is only eight and a half hours after 23:30,
  // and the result must still be 09:00.
  EXPECT_EQ(agendaTomorrowMorning(localAt("2024-03-30T23:30")), localAt("2024-03-31T09:00"));
}

TEST_F(AgendaTest, AddAndEditCleanTheirFields) {
  const SysTime now = localAt("2024-04-01T10:00");
  // The text has a time but allDay is set below, so the flag must win and the time must go.
  AgendaItem in = item("2024-05-01 10:00");
  in.allDay = true;
  in.repeat = "Once";
  std::string e250;
  // Each letter takes two bytes in UTF-8, so the text has 250 characters in 500 bytes. The cut to
  // 200 characters leaves 400 bytes, which shows that the limit counts characters and that the
  // outer blanks are trimmed first.
  for (int i = 0; i < 250; ++i)
    e250 += "\xC3\xA9";
  in.title = "  " + e250 + "  ";
  AgendaItem it = add(in, now);
  EXPECT_EQ(it.when, "2024-05-01");
  EXPECT_TRUE(it.allDay);
  EXPECT_EQ(it.repeat, "none");
  EXPECT_EQ(it.title, e250.substr(0, 400));
  EXPECT_EQ(it.created, "2024-04-01T10:00:00+02:00");
  EXPECT_EQ(it.id.rfind("a_", 0), 0u);

  // Only the flag is given, so the stored date is parsed again and gets midnight as its time.
  AgendaPatch p;
  p.allDay = false;
  Result<AgendaItem> edited = agendaEdit(a_, it.id, p, now);
  ASSERT_TRUE(edited.isOk()) << edited.message();
  EXPECT_EQ(edited->when, "2024-05-01T00:00");
  EXPECT_FALSE(edited->allDay);

  struct Refusal {
    AgendaItem in;
    std::string error;
  };
  AgendaItem noTitle = item("today");
  noTitle.title = " ";
  AgendaItem yearly = item("today", "yearly");
  // One minute above the limit of 43200, which is 30 days of 1440 minutes.
  AgendaItem lead = item("today", "none", 43201);
  for (const Refusal& r : std::vector<Refusal>{{noTitle, "title is required"},
                                               {yearly, "repeat: none | daily | weekly | monthly"},
                                               {lead, "remind_before: 0..43200 minutes"}}) {
    EXPECT_EQ(agendaAdd(a_, r.in, now).message(), r.error);
  }
  // The title is valid and is applied before the repeat word is refused. The stored title must
  // still be the old one, since the edit works on a copy.
  AgendaPatch bad;
  bad.title = "fine";
  bad.repeat = "yearly";
  EXPECT_EQ(agendaEdit(a_, it.id, bad, now).message(), "repeat: none | daily | weekly | monthly");
  EXPECT_EQ(agendaGet(a_, it.id)->title, e250.substr(0, 400));  // unchanged
  Result<AgendaItem> missing = agendaEdit(a_, "a_0", p, now);
  EXPECT_TRUE(missing.status().isNotFound());
  EXPECT_EQ(missing.message(), "agenda item not found");
}

TEST_F(AgendaTest, TheAgendaHoldsAtMostFiveThousandItems) {
  const SysTime now = localAt("2024-04-01T10:00");
  // Starting at 1 adds one item fewer than the limit, so `last` below takes the final free place.
  for (size_t i = 1; i < kMaxItems; ++i)
    ASSERT_TRUE(agendaAdd(a_, item("today"), now).isOk());
  AgendaItem last = add(item("today"), now);
  EXPECT_EQ(agendaAdd(a_, item("today"), now).message(),
            "the agenda holds at most 5000 items: delete finished ones");
  // The star reads the answer inside the result: the item must have existed, and its place becomes
  // free for the next add.
  ASSERT_TRUE(*agendaDelete(a_, last.id));
  EXPECT_TRUE(agendaAdd(a_, item("today"), now).isOk());
}

TEST_F(AgendaTest, IdsAreDistinctAndOrderedOnAFixedClock) {
  const SysTime fixed = localAt("2024-04-01T10:00");
  // Both adds pass the same `now`; the ids still differ because agendaNewID reads the real clock
  // and adds one if it has not advanced.
  AgendaItem one = add(item("today"), fixed);
  AgendaItem two = add(item("today"), fixed);
  EXPECT_NE(one.id, two.id);
  // Drops the "a_" and compares the values as hexadecimal numbers, since comparing texts would
  // depend on their lengths.
  EXPECT_LT(std::stoull(one.id.substr(2), nullptr, 16), std::stoull(two.id.substr(2), nullptr, 16));
}

TEST_F(AgendaTest, DoneAndUndoOnARepeatingItem) {
  const AgendaItem it = add(item("2024-05-01T09:00", "daily"), localAt("2024-04-01T10:00"));
  // Both helpers return the mark after the call, so the steps below read as a sequence on the one
  // daily item, each building on the state left by the step before.
  auto done = [&](const std::string& occ, const char* now) {
    Result<AgendaItem> r = agendaMarkDone(a_, it.id, occ, localAt(now));
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r->doneUpto : "";
  };
  auto undo = [&](const std::string& occ) {
    Result<AgendaItem> r = agendaUndoDone(a_, it.id, occ);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r->doneUpto : "";
  };
  // Nothing triggered yet: the next occurrence.
  EXPECT_EQ(done("", "2024-04-30T12:00"), "2024-05-01T09:00");
  // Triggered and open: that one; an earlier one never moves the mark back.
  EXPECT_EQ(done("", "2024-05-03T10:00"), "2024-05-03T09:00");
  EXPECT_EQ(done("2024-05-02T09:00", "2024-05-03T10:00"), "2024-05-03T09:00");
  // The item is timed, so an occurrence given as a bare date is refused, and the message names the
  // form that fits this item.
  EXPECT_EQ(agendaMarkDone(a_, it.id, "2024-05-02", localAt("2024-05-03T10:00")).message(),
            "occ: YYYY-MM-DDTHH:MM");
  // Undo steps back one occurrence, or to none at the first.
  EXPECT_EQ(undo(""), "2024-05-02T09:00");
  EXPECT_EQ(undo("2024-05-04T09:00"), "2024-05-02T09:00");  // after the mark: no change
  EXPECT_EQ(undo("2024-05-02T09:00"), "2024-05-01T09:00");
  // The mark is on the first occurrence, index 0, so undoing clears it. The second undo finds no
  // mark and succeeds without a change.
  EXPECT_EQ(undo(""), "");
  EXPECT_EQ(undo(""), "");

  // A one-off item: done, then open again.
  const AgendaItem once = add(item("2024-05-01"), localAt("2024-04-01T10:00"));
  EXPECT_TRUE(agendaMarkDone(a_, once.id, "", localAt("2024-05-01T10:00"))->done);
  EXPECT_FALSE(agendaUndoDone(a_, once.id, "")->done);
}

TEST_F(AgendaTest, SnoozeHoldsOneOpenOccurrence) {
  const AgendaItem it = add(item("2024-05-01T09:00", "daily"), localAt("2024-04-01T10:00"));
  const SysTime now = localAt("2024-05-01T09:30");
  // A snooze ending exactly now is refused too; it must end later than now.
  EXPECT_EQ(agendaSnooze(a_, it.id, now, now).message(), "the snooze must end in the future");
  // Lasts beyond the next occurrences on purpose, so the checks below can tell one held occurrence
  // from a silenced item.
  Result<AgendaItem> s = agendaSnooze(a_, it.id, localAt("2024-05-05T00:00"), now);
  ASSERT_TRUE(s.isOk()) << s.message();
  EXPECT_EQ(s->snoozeOcc, "2024-05-01T09:00");
  EXPECT_EQ(s->snoozeUntil, "2024-05-05T00:00:00+02:00");
  EXPECT_FALSE(s->dueOcc(localAt("2024-05-01T12:00")));
  // The next occurrence is not held back.
  EXPECT_EQ(occText(*s, s->dueOcc(localAt("2024-05-02T09:00"))), "2024-05-02T09:00");
  // May 1 was held back until May 5. Once the snooze is cleared it is due again on the same day.
  EXPECT_TRUE(agendaClearSnooze(a_, it.id)->dueOcc(localAt("2024-05-01T12:00")).has_value());
  // Done occurrences cannot be snoozed, nor items with nothing triggered.
  ASSERT_TRUE(agendaMarkDone(a_, it.id, "", now).isOk());
  EXPECT_EQ(agendaSnooze(a_, it.id, now + hours(1), now).message(),
            "nothing is due on this item right now");
  // This item first triggers in June, so in May there is no occurrence to snooze.
  const AgendaItem later = add(item("2024-06-01T09:00"), now);
  EXPECT_EQ(agendaSnooze(a_, later.id, now + hours(1), now).message(),
            "nothing is due on this item right now");
}

TEST_F(AgendaTest, DiaryDaysAndPruning) {
  const SysTime now = localAt("2024-05-01T10:00");
  // Month and day need two digits, or the day keys would not sort as dates.
  EXPECT_EQ(agendaDiarySet(a_, "2024-5-1", "x", now).message(), "date: YYYY-MM-DD");
  // One character over the limit: the text is refused as a whole and not shortened.
  EXPECT_EQ(agendaDiarySet(a_, "2024-05-01", std::string(20001, 'x'), now).message(),
            "the diary of one day holds at most 20000 characters");
  ASSERT_TRUE(agendaDiarySet(a_, "2024-05-01", "  met Ann \t\r\n\n", now).isOk());
  ASSERT_TRUE(agendaDiarySet(a_, "2024-05-03", "later", now).isOk());
  auto all = agendaDiaryRange(a_, "", "");
  ASSERT_EQ(all.size(), 2u);
  // The two leading blanks stay, while blanks, tabs and line ends at the end are gone.
  EXPECT_EQ(all["2024-05-01"], (AgendaDiary{"  met Ann", "2024-05-01T10:00:00+02:00"}));
  EXPECT_EQ(agendaDiaryRange(a_, "2024-05-02", "").size(), 1u);
  // Text of nothing but blanks removes the entry. The range up to May 2 is then empty, because the
  // other entry lies on May 3.
  ASSERT_TRUE(agendaDiarySet(a_, "2024-05-01", " \n \r\n", now).isOk());
  EXPECT_EQ(agendaDiaryRange(a_, "", "2024-05-02").size(), 0u);

  // Done 401 days ago goes; 399 days ago and every repeating item stay.
  const SysTime today = localAt("2025-06-10T12:00");
  // Adds and finishes an item with the clock set to `when`, so doneAt lies that far in the past
  // and agendaPrune can judge its age.
  auto doneAt = [&](AgendaItem in, SysTime when) {
    AgendaItem it = add(std::move(in), when);
    EXPECT_TRUE(agendaMarkDone(a_, it.id, "", when).isOk());
    return it.id;
  };
  // 401 and 399 days lie on either side of the pruning limit. The daily item is older than both
  // and stays, because marking a repeating item done moves its mark and does not set the done
  // flag.
  const std::string old = doneAt(item("2024-01-01"), today - hours(24 * 401));
  const std::string recent = doneAt(item("2024-01-01"), today - hours(24 * 399));
  const std::string daily = doneAt(item("2024-01-01", "daily"), today - hours(24 * 500));
  agendaPrune(a_, today);
  EXPECT_FALSE(agendaGet(a_, old));
  EXPECT_TRUE(agendaGet(a_, recent));
  EXPECT_TRUE(agendaGet(a_, daily));
}

TEST_F(AgendaTest, TheFileIsWrittenWholeAndReadOnce) {
  const std::string path = env_.tmp().sub("state/zorvane.agenda.json");
  usePath(path);
  const SysTime now = localAt("2024-05-01T10:00");
  AgendaItem it = add(item("2024-05-01T11:00", "weekly", 15), now);
  ASSERT_TRUE(agendaDiarySet(a_, "2024-05-01", "note", now).isOk());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> text = readFile(path);
  ASSERT_TRUE(text.isOk());
  // rfind with position 0 tests for a prefix. It pins the order of the keys and the indentation of
  // one blank per level.
  EXPECT_EQ(text->rfind("{\n \"version\": 1,\n \"items\": [\n  {\n   \"id\": \"" + it.id, 0), 0u)
      << *text;
  // A later run reads it back.
  Agenda again;
  // The second agenda shares the hooks, hence the path, but not the memory, so what it shows must
  // come from the file.
  again.hooks.set(a_.hooks.get());
  ASSERT_EQ(agendaSnapshot(again).size(), 1u);
  // Compares whole items, so a field lost in encoding or decoding would show here.
  EXPECT_EQ(agendaSnapshot(again)[0], it);
  EXPECT_EQ(agendaDiaryRange(again, "", "").at("2024-05-01").text, "note");

  // Never held an item: "items" is null.
  const std::string fresh = env_.tmp().sub("fresh/agenda.json");
  // The new path makes a_ drop what it had loaded. No file exists there, so it starts empty and
  // counts as never having held an item.
  usePath(fresh);
  ASSERT_TRUE(agendaDiarySet(a_, "2024-05-01", "note", now).isOk());
  EXPECT_NE(readFile(fresh)->find("\"items\": null"), std::string::npos);
}

TEST_F(AgendaTest, AFileThatIsNotJsonIsMovedAside) {
  const std::string path = env_.tmp().sub("agenda.json");
  std::ofstream(path) << "{not json";
  usePath(path);
  // The file is read at the first operation, not in usePath, so this call is what moves it aside.
  EXPECT_TRUE(agendaSnapshot(a_).empty());
  EXPECT_TRUE(fs::exists(path + ".bad"));
  EXPECT_EQ(*readFile(path + ".bad"), "{not json");
  EXPECT_TRUE(agendaAdd(a_, item("today"), nowTime()).isOk());
  // The add wrote a new agenda at the original path, next to the ".bad" copy.
  EXPECT_TRUE(fs::exists(path));
}

// A path that exists but cannot be read: every change is refused, the path is
// left as it is, and the serious-error log says so once.
void checkUnreadable(Agenda& a, const std::string& path, const std::string& reason) {
  const std::string want = "agenda: cannot read " + path + ": " + reason;
  const SysTime now = nowTime();
  std::vector<Status> refused;
  refused.push_back(agendaAdd(a, item("today"), now).status());
  refused.push_back(agendaDiarySet(a, "2024-05-01", "x", now));
  // No item has the id "a_1", yet the expected error is the read failure, because loading comes
  // before the search for the item.
  refused.push_back(agendaEdit(a, "a_1", AgendaPatch{}, now).status());
  refused.push_back(agendaMarkDone(a, "a_1", "", now).status());
  refused.push_back(agendaDelete(a, "a_1").status());
  for (const Status& st : refused)
    EXPECT_EQ(st.message(), want);
  EXPECT_TRUE(agendaSnapshot(a).empty());
  std::string log;
  if (Result<std::string> t = readFile(criticalLogPath()); t.isOk()) log = *t;
  size_t lines = 0;
  // Counts the message in the log. The five refused changes and the snapshot each tried to load,
  // but only the first failure may log. The message contains the path, so other failures do not
  // disturb the count.
  for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(AgendaTest, AFolderOrAFifoAtThePathIsNeverReplaced) {
  const std::string folder = env_.tmp().sub("folder.json");
  fs::create_directory(folder);
  usePath(folder);
  checkUnreadable(a_, folder, "Is a directory");
  EXPECT_TRUE(fs::is_directory(folder));

  // A new agenda starts with an empty readError. The one in a_ is still set from the folder, and
  // no line would be logged for the FIFO.
  Agenda b;
  const std::string fifo = env_.tmp().sub("fifo.json");
  // Nothing ever writes to this FIFO, so a load that opened it for reading could wait without end;
  // the type must be checked first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  AgendaHooks h = a_.hooks.get();
  h.path = [fifo] { return fifo; };
  b.hooks.set(h);
  checkUnreadable(b, fifo, "not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(AgendaTest, AFileWithoutReadPermissionIsNeverReplaced) {
  ZV_RUN_UNPRIVILEGED();  // root reads whatever the mode
  const std::string path = env_.tmp().sub("closed.json");
  // The content is a valid agenda, so the mode alone is what makes the load fail.
  std::ofstream(path) << "{\"version\":1,\"items\":[]}";
  ::chmod(path.c_str(), 0);
  usePath(path);
  // stat still works on a file of mode 0, since it needs rights on the folders only. The refusal
  // comes from the access check after it.
  checkUnreadable(a_, path, "Permission denied");
  ::chmod(path.c_str(), 0600);
  // The same bytes as before show that none of the refused changes reached the file.
  EXPECT_EQ(*readFile(path), "{\"version\":1,\"items\":[]}");
  // Readable again: the next operation loads it.
  EXPECT_TRUE(agendaAdd(a_, item("today"), nowTime()).isOk());
}

}  // namespace
}  // namespace zv::agenda
