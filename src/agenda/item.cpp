/*
 * Turns an item's stored texts into instants and back, and works out from them which occurrence is
 * triggered, due, next or inside a range. Nothing is cached: first() reads `when` anew on each
 * call, indexAtOrBefore() finds a position in the series and occ() turns a position into an
 * instant. triggeredOcc(), nextOcc() and occurrencesIn() are built on these three, and dueOcc()
 * filters the triggered one through isDone() and snoozed(). The free functions bring a person's
 * input into the stored form, which agendaParseOcc() must be able to read back.
 */
#include "agenda/item.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/civildate.h"
#include "base/recordreader.h"
#include "base/text.h"

namespace zv::agenda {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Reads exactly n digits and leaves *out untouched on failure. Callers ask for one or two digits,
// so the int cannot overflow.
bool digitsAt(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "H:MM" or "HH:MM" (with ":SS" when seconds are allowed) from the start of
// s to its end.
bool parseClock(std::string_view s, bool withSeconds, CivilDateTime* out) {
  size_t colon = s.find(':');
  // A missing colon gives npos, which is refused here too.
  if (colon != 1 && colon != 2) return false;
  int h = 0, m = 0, sec = 0;
  if (!digitsAt(s, 0, colon, &h) || !digitsAt(s, colon + 1, 2, &m)) return false;
  size_t end = colon + 3;
  if (withSeconds && s.size() > end) {
    if (s[end] != ':' || !digitsAt(s, end + 1, 2, &sec)) return false;
    end += 3;
  }
  // Comparing `end` with the size refuses trailing text: in "9:30x" the colon is at 1, `end` is 4
  // and the size is 5. *out is written only after this check.
  if (end != s.size() || h > 23 || m > 59 || sec > 59) return false;
  out->hour = h;
  out->minute = m;
  out->second = sec;
  return true;
}

// "YYYY-MM-DD", then, when `sep` holds characters, one of them and a clock.
bool parseLocal(std::string_view s, std::string_view seps, bool withSeconds, CivilDateTime* out,
                bool* hasTime) {
  std::optional<CivilDate> d = parseCivilDate(s.substr(0, 10));
  if (!d) return false;
  *out = CivilDateTime{*d, 0, 0, 0};
  *hasTime = s.size() > 10;
  if (!*hasTime) return true;
  if (seps.find(s[10]) == std::string_view::npos) return false;
  return parseClock(s.substr(11), withSeconds, out);
}

std::string clockText(const CivilDateTime& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d", c.hour, c.minute);
  return formatCivilDate(c.date) + buf;
}

// The local minute of an instant, "YYYY-MM-DDTHH:MM".
std::string minuteText(SysTime t) {
  return clockText(localCivil(t));
}

// Rounds towards negative infinity, where C++ division truncates towards zero. In occ() a month
// total of -1 thus gives year -1 and month 12, the December before, instead of month 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool AgendaItem::repeating() const {
  return repeat == "daily" || repeat == "weekly" || repeat == "monthly";
}

std::optional<SysTime> AgendaItem::first() const {
  return agendaParseOcc(when, allDay);
}

// The text identifies an occurrence: snoozed() compares it with the stored one. It drops the
// seconds, and for an all-day item the clock as well.
std::string AgendaItem::occString(SysTime t) const {
  if (allDay) return formatCivilDate(localCivil(t).date);
  return minuteText(t);
}

// Counts from the first occurrence, not from the previous one, so a shortened day does not stick:
// a monthly item first on 31 January falls on 28 or 29 February for n = 1 and on 31 March again
// for n = 2.
SysTime AgendaItem::occ(SysTime firstOcc, int64_t n) const {
  if (!repeating()) return firstOcc;
  CivilDateTime c = localCivil(firstOcc);
  c.second = 0;
  if (repeat == "monthly") {
    // Months are counted from 0 here. November with n = 3 gives 10 + 3 = 13, which is one year on
    // and month 13 - 12 + 1 = 2, February.
    const int64_t total = c.date.month - 1 + n;
    const int year = static_cast<int>(c.date.year + floorDiv(total, 12));
    const int month = static_cast<int>(total - floorDiv(total, 12) * 12) + 1;
    c.date = CivilDate{year, month, std::min(c.date.day, agendaDaysIn(year, month))};
  } else {
    const int64_t step = repeat == "weekly" ? 7 : 1;
    c.date = civilFromDays(daysFromCivil(c.date) + n * step);
  }
  return localInstant(c);
}

int64_t AgendaItem::indexAtOrBefore(SysTime firstOcc, SysTime t) const {
  if (t < firstOcc) return -1;
  if (!repeating()) return 0;
  int64_t n = 0;
  if (repeat == "monthly") {
    const CivilDateTime f = localCivil(firstOcc), c = localCivil(t);
    n = int64_t{c.date.year - f.date.year} * 12 + (c.date.month - f.date.month);
  } else {
    // Only an estimate, because a local day can last 23 or 25 hours when the clock changes. The
    // loops below settle the exact index.
    const int64_t days = std::chrono::duration_cast<hours>(t - firstOcc).count() / 24;
    n = repeat == "weekly" ? days / 7 : days;
  }
  if (n < 0) n = 0;
  // From 09:00 to 09:00 across a 23-hour day the estimate is 0, and this loop raises it to 1. The
  // second loop handles the opposite case: for a monthly item first on 31 January, 15 March
  // estimates 2, but 31 March is still ahead, so the result is 1.
  while (occ(firstOcc, n + 1) <= t)
    ++n;
  while (n > 0 && occ(firstOcc, n) > t)
    --n;
  return n;
}

bool AgendaItem::isDone(SysTime occurrence) const {
  if (!repeating()) return done;
  // For a repeating item `doneUpto` is a high-water mark: it covers its own occurrence and all
  // earlier ones. A mark that does not read counts as not done.
  if (doneUpto.empty()) return false;
  std::optional<SysTime> upto = agendaParseOcc(doneUpto, allDay);
  return upto && occurrence <= *upto;
}

std::optional<SysTime> AgendaItem::triggeredOcc(SysTime now) const {
  std::optional<SysTime> f = first();
  if (!f) return std::nullopt;
  // Moves now forward by the lead instead of moving every occurrence back. With a lead of 30, a
  // 10:00 item triggers at 09:30, when the probe reaches 10:00.
  SysTime probe = now + minutes(remindBefore);
  // All-day occurrences lie at local midnight, so taking off nine hours lets them trigger at 09:00
  // when the lead is 0.
  if (allDay) probe -= hours(9);
  const int64_t k = indexAtOrBefore(*f, probe);
  if (k < 0) return std::nullopt;
  return occ(*f, k);
}

bool AgendaItem::snoozed(SysTime occurrence, SysTime now) const {
  // A snooze taken for one occurrence does not hold back the next, whose text differs.
  if (snoozeUntil.empty() || occString(occurrence) != snoozeOcc) return false;
  Result<SysTime> until = parseRFC3339(snoozeUntil);
  // The end is exclusive, and an end that does not read holds nothing back.
  return until.isOk() && now < *until;
}

std::optional<SysTime> AgendaItem::dueOcc(SysTime now) const {
  std::optional<SysTime> t = triggeredOcc(now);
  if (!t || isDone(*t) || snoozed(*t, now)) return std::nullopt;
  return t;
}

std::optional<SysTime> AgendaItem::nextOcc(SysTime now) const {
  std::optional<SysTime> f = first();
  if (!f) return std::nullopt;
  if (!repeating()) return f;
  // Before the first occurrence the index is -1, so adding 1 yields the first one itself.
  return occ(*f, indexAtOrBefore(*f, now) + 1);
}

std::vector<SysTime> AgendaItem::occurrencesIn(SysTime from, SysTime to) const {
  std::vector<SysTime> out;
  std::optional<SysTime> f = first();
  if (!f) return out;
  if (!repeating()) {
    if (from <= *f && *f < to) out.push_back(*f);
    return out;
  }
  int64_t k = indexAtOrBefore(*f, from);
  if (k < 0) k = 0;
  // The index may point to an occurrence before `from`; one exactly at `from` stays in.
  if (occ(*f, k) < from) ++k;
  for (SysTime o = occ(*f, k); o < to && out.size() < kRangeMax; o = occ(*f, ++k))
    out.push_back(o);
  return out;
}

void putAgendaItemShared(Json& j, const AgendaItem& it) {
  if (it.allDay) j["all_day"] = true;
  j["repeat"] = it.repeat;
  j["remind_before"] = it.remindBefore;
  if (!it.notes.empty()) j["notes"] = it.notes;
  if (!it.project.empty()) j["project"] = it.project;
}

Json agendaItemJson(const AgendaItem& it) {
  Json j = Json::object();
  j["id"] = it.id;
  j["title"] = it.title;
  j["when"] = it.when;
  putAgendaItemShared(j, it);
  if (it.done) j["done"] = true;
  if (!it.doneAt.empty()) j["done_at"] = it.doneAt;
  if (!it.doneUpto.empty()) j["done_upto"] = it.doneUpto;
  if (!it.snoozeUntil.empty()) j["snooze_until"] = it.snoozeUntil;
  if (!it.snoozeOcc.empty()) j["snooze_occ"] = it.snoozeOcc;
  if (!it.firedOcc.empty()) j["fired_occ"] = it.firedOcc;
  j["created"] = it.created;
  return j;
}

// Checks types, not meaning: an unknown `repeat` word later acts as a one-off, and a `when` that
// does not read makes first() return none.
Result<AgendaItem> agendaItemFromJson(const Json& v) {
  AgendaItem it;
  RecordReader r(v);
  r.text("id", it.id)
      .text("title", it.title)
      .text("when", it.when)
      .boolean("all_day", it.allDay)
      .text("repeat", it.repeat)
      .integer("remind_before", it.remindBefore)
      .text("notes", it.notes)
      .text("project", it.project)
      .boolean("done", it.done)
      .text("done_at", it.doneAt)
      .text("done_upto", it.doneUpto)
      .text("snooze_until", it.snoozeUntil)
      .text("snooze_occ", it.snoozeOcc)
      .text("fired_occ", it.firedOcc)
      .text("created", it.created);
  if (!r.error().isOk()) return r.error();
  return it;
}

Result<AgendaWhen> agendaParseWhen(std::string_view text, SysTime now) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return Status::invalidArgument("when is required");
  // The lowered copy serves only to match the word; the rest is cut from the original text.
  const std::string low = asciiLower(t);
  std::optional<int> plusDays;
  std::string_view rest;
  if (hasPrefix(low, "today")) {
    plusDays = 0;
    rest = t.substr(5);
  } else if (hasPrefix(low, "tomorrow")) {
    plusDays = 1;
    rest = t.substr(8);
  }
  if (plusDays) {
    const CivilDate day = civilFromDays(daysFromCivil(localCivil(now).date) + *plusDays);
    if (rest.empty()) return AgendaWhen{formatCivilDate(day), true};
    // The blank is optional, so "today9:00" reads as well. The min() keeps the count valid if
    // nothing but blanks were left.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    CivilDateTime c{day, 0, 0, 0};
    if (!parseClock(rest, false, &c))
      return Status::invalidArgument("when: " + quoteQ(t) + " is not today/tomorrow [HH:MM]");
    return AgendaWhen{minuteText(localInstant(c)), false};
  }
  CivilDateTime c;
  bool hasTime = false;
  // After a "T" the time may carry seconds, after a blank only hours and minutes.
  const bool spaced = t.size() > 10 && t[10] == ' ';
  if (parseLocal(t, "T ", !spaced, &c, &hasTime)) {
    if (!hasTime) return AgendaWhen{formatCivilDate(c.date), true};
    c.second = 0;
    // Going through an instant and back means the stored text always names a local minute that
    // exists.
    return AgendaWhen{minuteText(localInstant(c)), false};
  }
  // A zoned time gets this far because parseClock() refuses the trailing "Z" or offset.
  if (Result<SysTime> z = parseRFC3339(t); z.isOk()) return AgendaWhen{minuteText(*z), false};
  return Status::invalidArgument("when: " + quoteQ(t) +
                                 " is not a date (YYYY-MM-DD, YYYY-MM-DD HH:MM, today, tomorrow)");
}

Result<std::string> agendaCleanRepeat(std::string_view text) {
  const std::string w = toLower(trimSpace(text));
  if (w.empty() || w == "no" || w == "none" || w == "once") return std::string("none");
  // repeating() compares exact lower-case words, so " Weekly" has to be stored as "weekly".
  if (w == "daily" || w == "weekly" || w == "monthly") return w;
  return Status::invalidArgument("repeat: none | daily | weekly | monthly");
}

std::optional<SysTime> agendaParseOcc(std::string_view text, bool allDay) {
  CivilDateTime c;
  bool hasTime = false;
  // The kind must match the flag: a bare day is refused for a timed item, and a text with a clock
  // for an all-day one.
  if (!parseLocal(text, "T", false, &c, &hasTime) || hasTime == allDay) return std::nullopt;
  return localInstant(c);
}

// The month must be 1 to 12; occ() sees to that before it calls.
int agendaDaysIn(int year, int month) {
  const CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  return static_cast<int>(daysFromCivil(next) - daysFromCivil(CivilDate{year, month, 1}));
}

SysTime agendaTomorrowMorning(SysTime now) {
  // Steps one calendar day rather than 24 hours, so a clock change overnight does not move the
  // 09:00.
  const CivilDate day = civilFromDays(daysFromCivil(localCivil(now).date) + 1);
  return localInstant(CivilDateTime{day, 9, 0, 0});
}

std::string agendaStamp(SysTime t) {
  return formatRFC3339(t);
}

std::string agendaToday(SysTime now) {
  return formatCivilDate(localCivil(now).date);
}

}  // namespace zv::agenda
