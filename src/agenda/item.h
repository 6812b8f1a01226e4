// One entry of the person's agenda and its series of occurrences.
//
// An item is dated by `when`, a local wall-clock text without a zone: a day
// "YYYY-MM-DD" for an all-day item, "YYYY-MM-DDTHH:MM" otherwise. It happens
// once or repeats daily, weekly or monthly; every occurrence is computed from
// the first one from its civil fields (day + n, day + 7n, month + n with the
// day cut to the length of the target month), so occurrences keep their
// wall-clock time across daylight-saving changes. The canonical text of one
// occurrence (the occurrence text) has the same form as `when`; `done_upto`,
// `snooze_occ` and `fired_occ` hold such texts.
//
// An occurrence's reminder time is the occurrence minus `remind_before`
// minutes (for an all-day item, 09:00 of its day minus the lead). The
// triggered occurrence is the latest whose reminder time has come; it is due
// while it is neither done nor held back by a snooze bound to its text. Only
// the latest triggered occurrence is ever due.
//
// Time stamps (`done_at`, `snooze_until`, `created`, a diary's `updated`) are
// RFC 3339 texts to the second with the local offset ("Z" for UTC).
//
// Thread-safety: plain values and pure functions; the local-time functions
// read the C library's zone (call tzset() after changing TZ).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zv::agenda {

inline constexpr size_t kMaxItems = 5000;
inline constexpr size_t kTitleMax = 200;    // code points
inline constexpr size_t kNotesMax = 4000;   // code points
inline constexpr size_t kDiaryMax = 20000;  // code points
inline constexpr int64_t kRemindMax = 43200;
inline constexpr size_t kRangeMax = 400;  // occurrences of one item in one range
inline constexpr int kPruneDays = 400;

struct AgendaItem {
  std::string id;            // "id"
  std::string title;         // "title"
  std::string when;          // "when"
  bool allDay = false;       // "all_day", omitted when false
  std::string repeat;        // "repeat": none | daily | weekly | monthly
  int64_t remindBefore = 0;  // "remind_before", minutes, always written
  std::string notes;         // "notes", omitted when empty
  std::string project;       // "project", omitted when empty
  bool done = false;         // "done", omitted when false (one-off items only)
  std::string doneAt;        // "done_at", omitted when empty
  std::string doneUpto;      // "done_upto", omitted when empty (repeating items)
  std::string snoozeUntil;   // "snooze_until", omitted when empty
  std::string snoozeOcc;     // "snooze_occ", omitted when empty
  std::string firedOcc;      // "fired_occ", omitted when empty
  std::string created;       // "created"

  // daily, weekly or monthly; any other stored word behaves as "none".
  bool repeating() const;
  // `when` read as a local time; none when it does not read.
  std::optional<SysTime> first() const;

  std::string occString(SysTime t) const;
  // The n-th occurrence (n = 0 is the first).
  SysTime occ(SysTime first, int64_t n) const;
  // The latest occurrence at or before t; -1 before the first; 0 for a
  // one-off item from the first on.
  int64_t indexAtOrBefore(SysTime first, SysTime t) const;
  bool isDone(SysTime occurrence) const;
  std::optional<SysTime> triggeredOcc(SysTime now) const;
  bool snoozed(SysTime occurrence, SysTime now) const;
  std::optional<SysTime> dueOcc(SysTime now) const;
  // The first occurrence strictly after now (a one-off item: its `when`).
  std::optional<SysTime> nextOcc(SysTime now) const;
  // The occurrences in [from, to), at most kRangeMax.
  std::vector<SysTime> occurrencesIn(SysTime from, SysTime to) const;

  bool operator==(const AgendaItem&) const = default;
};

// The item's JSON in the file's key order and omit rules.
Json agendaItemJson(const AgendaItem& it);
// The keys an item and each of its occurrences share, in their order:
// "all_day" (when set), "repeat", "remind_before", "notes" and "project" (when
// not empty).
void putAgendaItemShared(Json& j, const AgendaItem& it);
// Every member matched ignoring case; a member of the wrong type fails.
Result<AgendaItem> agendaItemFromJson(const Json& v);

struct AgendaWhen {
  std::string when;
  bool allDay = false;
};
// The stored `when` of a person's text: today / tomorrow [HH:MM], a date, a
// local date and time, or an RFC 3339 time with a zone (made local).
Result<AgendaWhen> agendaParseWhen(std::string_view text, SysTime now);
// "none", "daily", "weekly" or "monthly"; other words are refused.
Result<std::string> agendaCleanRepeat(std::string_view text);
// An occurrence text of the kind the all-day flag names, as a local time.
std::optional<SysTime> agendaParseOcc(std::string_view text, bool allDay);
int agendaDaysIn(int year, int month);
// 09:00 local of the calendar day after now's.
SysTime agendaTomorrowMorning(SysTime now);
// The time stamp form: RFC 3339 to the second in the local offset.
std::string agendaStamp(SysTime t);
// The local date of now, "YYYY-MM-DD".
std::string agendaToday(SysTime now);

}  // namespace zv::agenda
