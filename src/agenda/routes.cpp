/*
 * Serves the agenda over HTTP and turns its items into JSON or plain text. routeAgenda reads the
 * time once, splits the rest of the path into an item id and an action, and passes both to the
 * list, add, diary or item handler. A handler decodes a body of limited size, calls the agenda's
 * store operations and writes one answer. When an item was changed, the alert cache is dropped
 * before the answer goes out, so that a client reloading its alerts on the reply does not get the
 * old list. Dated rows are expanded from a snapshot of the items and feed both output forms.
 */
#include "agenda/routes.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "agenda/reminders.h"
#include "base/civildate.h"
#include "base/http_iface.h"
#include "base/recordreader.h"
#include "base/text.h"

namespace zv::agenda {

namespace {

// Bytes: 64 KiB for bodies that carry notes or diary text, 4 KiB for the few fields of done, undo
// and snooze.
constexpr size_t kBodyMax = 65536;
constexpr size_t kSmallBodyMax = 4096;
// One week: 7 * 24 * 60 minutes. The error text of the snooze action spells out the same number,
// so change both together.
constexpr int64_t kSnoozeMaxMinutes = 10080;

constexpr const char* kUnknownRoute = "agenda: unknown route";
// The escaped bytes are the UTF-8 ellipsis. The slash after them ends the last hex escape; a hex
// digit in that place would be read as part of it.
constexpr const char* kItemUsage =
    "agenda: GET/POST/DELETE /api/agenda/{id}, POST \xE2\x80\xA6/done|undo|snooze";
constexpr const char* kDiaryUsage = "diary: GET ?date= | ?from=&to=, POST {date, text}";
constexpr const char* kBadBody = "invalid JSON body";

// Gives the same form as a timed item's when, such as 2024-05-01T09:05. The buffer holds the six
// characters from the T on and the terminator.
std::string localMinuteText(SysTime t) {
  CivilDateTime c = localCivil(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "T%02d:%02d", c.hour, c.minute);
  return formatCivilDate(c.date) + buf;
}

// The body as JSON, read up to `limit` bytes; none when it is longer or not JSON.
std::optional<Json> agendaDecode(web::Request& r, size_t limit) {
  web::BodyRead b = r.readBody(limit);
  if (!b.ok()) return std::nullopt;
  Result<Json> v = parseJSON(b.bytes);
  if (!v.isOk()) return std::nullopt;
  return std::move(*v);
}

// A small optional body ({occ} or {minutes, until}); what does not decode
// stays empty.
Json smallBody(web::Request& r) {
  // An array or a bare number is replaced by an empty object too, so callers can look up members
  // without testing the type.
  std::optional<Json> v = agendaDecode(r, kSmallBodyMax);
  return v && v->is_object() ? *v : Json::object();
}

// Comparing the text gives time order because the dates have a fixed width. An all-day
// "2024-05-01" is a prefix of "2024-05-01T10:00" and so comes first on its day. Full ties keep
// their stored order, as the caller sorts stably.
bool lessByWhen(const AgendaItem& x, const AgendaItem& y) {
  if (x.when != y.when) return x.when < y.when;
  return toLower(x.title) < toLower(y.title);
}

// Common end of the item changes: a missing item gives 404, any other refusal 400, and the alert
// cache is dropped only when the change was stored.
void writeItem(Agenda& a, web::Response& w, const Result<AgendaItem>& r, SysTime now) {
  if (!r.isOk()) {
    writeErr(w, r.status().isNotFound() ? 404 : 400, r.message());
    return;
  }
  agendaDropAlerts(a);
  writeJSON(w, Json{{"ok", true}, {"item", agendaView(*r, now)}});
}

// The patch of an edit: a member given and not null changes its field; one
// of the wrong type refuses the body.
std::optional<AgendaPatch> decodePatch(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  AgendaPatch p;
  bool ok = true;
  // A field left unset in the patch means "do not change". So {"title": null, "notes": ""} leaves
  // the title alone and sets the notes to empty text. A wrong type only clears ok here; the whole
  // patch is refused at the end.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    const Json* m = findKeyCI(v, key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_string()) {
      ok = false;
      return;
    }
    out = m->get<std::string>();
  };
  text("title", p.title);
  text("when", p.when);
  text("repeat", p.repeat);
  text("notes", p.notes);
  text("project", p.project);
  if (const Json* m = findKeyCI(v, "all_day"); m && !m->is_null()) {
    if (m->is_boolean()) {
      p.allDay = m->get<bool>();
    } else {
      ok = false;
    }
  }
  if (const Json* m = findKeyCI(v, "remind_before"); m && !m->is_null()) {
    int64_t n = 0;
    if (RecordReader rr(v); rr.integer("remind_before", n).error().isOk()) {
      p.remindBefore = n;
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return p;
}

void list(Agenda& a, web::Response& w, web::Request& r, SysTime now) {
  std::vector<AgendaItem> items = agendaSnapshot(a);
  std::stable_sort(items.begin(), items.end(), lessByWhen);
  const std::string project(trimSpace(r.queryValue("project")));
  const bool open = r.queryValue("open") == "1";
  Json views = Json::array();
  for (const AgendaItem& it : items) {
    if (!project.empty() && it.project != project) continue;
    // Only finished one-time items are left out. A repeating item stays, because it can have open
    // occurrences; its done ones are filtered in agendaOccurrences.
    if (open && !it.repeating() && it.done) continue;
    views.push_back(agendaView(it, now));
  }
  std::string from(trimSpace(r.queryValue("from")));
  std::string to(trimSpace(r.queryValue("to")));
  const bool text = r.queryValue("format") == "text";
  // Text output consists of occurrence rows, so it needs a range. The default covers eight days,
  // since the last day is included: 1 May runs through 8 May.
  if (text && from.empty()) {
    from = "today";
    to = formatCivilDate(civilFromDays(daysFromCivil(localCivil(now).date) + 7));
  }
  Json out{{"ok", true}, {"now", localMinuteText(now)}, {"items", std::move(views)}};
  std::vector<AgendaOccRow> rows;
  if (!from.empty() || !to.empty()) {
    // One end alone means that single day.
    if (from.empty()) from = to;
    if (to.empty()) to = from;
    Result<AgendaRange> range = agendaDayRange(from, to, now);
    if (!range.isOk()) {
      writeErr(w, 400, range.message());
      return;
    }
    // Gets all items, not the filtered views, because it applies the project and open filters
    // itself, the latter per occurrence.
    rows = agendaOccurrences(items, range->start, range->end, project, open, now);
    // "occurrences" is null when the range holds none, and the member is missing when no range was
    // asked for.
    Json occ = nullptr;
    if (!rows.empty()) {
      occ = Json::array();
      for (const AgendaOccRow& row : rows)
        occ.push_back(agendaOccJson(row));
    }
    out["occurrences"] = std::move(occ);
  }
  if (text) {
    std::string body;
    for (const AgendaOccRow& row : rows)
      body += agendaTextLine(row) + "\n";
    if (rows.empty()) body = "nothing in the agenda for this period\n";
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(200);
    w.write(body);
    return;
  }
  writeJSON(w, out);
}

void add(Agenda& a, web::Response& w, web::Request& r, SysTime now) {
  std::optional<Json> body = agendaDecode(r, kBodyMax);
  if (!body) {
    writeErr(w, 400, kBadBody);
    return;
  }
  Result<AgendaItem> in = agendaItemFromJson(*body);
  if (!in.isOk()) {
    writeErr(w, 400, kBadBody);
    return;
  }
  // Asked before the store is touched, so an unknown project leaves no item behind. An item
  // without a project passes.
  if (Status st = agendaCheckProject(a, std::string(trimSpace(in->project))); !st.isOk()) {
    writeErr(w, 400, st.message());
    return;
  }
  Result<AgendaItem> added = agendaAdd(a, *in, now);
  if (!added.isOk()) {
    writeErr(w, 400, added.message());
    return;
  }
  agendaDropAlerts(a);
  writeJSON(w, Json{{"ok", true}, {"item", agendaView(*added, now)}});
}

void diaryRoute(Agenda& a, web::Response& w, web::Request& r, SysTime now) {
  if (r.method == "GET") {
    const std::string date(trimSpace(r.queryValue("date")));
    // A single date wins over from and to. A day without an entry is not an error: it answers 200
    // with the defaults of an empty entry.
    if (!date.empty()) {
      std::map<std::string, AgendaDiary> one = agendaDiaryRange(a, date, date);
      AgendaDiary d = one.count(date) ? one[date] : AgendaDiary{};
      writeJSON(w, Json{{"ok", true}, {"date", date}, {"text", d.text}, {"updated", d.updated}});
      return;
    }
    std::string from(trimSpace(r.queryValue("from")));
    const std::string to(trimSpace(r.queryValue("to")));
    // Without either end the range starts 31 days back, so on 1 May it starts on 31 March.
    if (from.empty() && to.empty())
      from = formatCivilDate(civilFromDays(daysFromCivil(localCivil(now).date) - 31));
    // Starts as an object so that a range without entries answers {} and not null.
    Json entries = Json::object();
    for (const auto& [day, d] : agendaDiaryRange(a, from, to))
      entries[day] = Json{{"text", d.text}, {"updated", d.updated}};
    writeJSON(w, Json{{"ok", true}, {"entries", std::move(entries)}});
    return;
  }
  if (r.method == "PUT" || r.method == "POST") {
    std::optional<Json> body = agendaDecode(r, kBodyMax);
    std::string date, text;
    bool ok = body.has_value();
    if (ok) {
      RecordReader rr(*body);
      rr.text("date", date).text("text", text);
      ok = rr.error().isOk();
    }
    if (!ok) {
      writeErr(w, 400, kBadBody);
      return;
    }
    std::string day(trimSpace(date));
    // A missing or blank date means today. date is set along with day because the answer reports
    // date.
    if (day.empty()) day = date = formatCivilDate(localCivil(now).date);
    if (Status st = agendaDiarySet(a, day, text, now); !st.isOk()) {
      writeErr(w, 400, st.message());
      return;
    }
    writeJSON(w, Json{{"ok", true}, {"date", date}});
    return;
  }
  writeErr(w, 405, kDiaryUsage);
}

void itemRoute(Agenda& a, web::Response& w, web::Request& r, const std::string& id,
               const std::string& sub, SysTime now) {
  const std::string& m = r.method;
  if (sub.empty() && m == "GET") {
    std::optional<AgendaItem> it = agendaGet(a, id);
    if (!it) {
      writeErr(w, 404, agendaNotFound().message());
      return;
    }
    writeJSON(w, Json{{"ok", true}, {"item", agendaView(*it, now)}});
    return;
  }
  if (sub.empty() && m == "POST") {
    std::optional<Json> body = agendaDecode(r, kBodyMax);
    std::optional<AgendaPatch> p = body ? decodePatch(*body) : std::nullopt;
    if (!p) {
      writeErr(w, 400, kBadBody);
      return;
    }
    // The trimmed id replaces the one sent, so what was checked is also what gets stored. Without
    // a project in the patch there is nothing to check.
    if (p->project) {
      p->project = std::string(trimSpace(*p->project));
      if (Status st = agendaCheckProject(a, *p->project); !st.isOk()) {
        writeErr(w, 400, st.message());
        return;
      }
    }
    writeItem(a, w, agendaEdit(a, id, *p, now), now);
    return;
  }
  // POST to /delete does the same as DELETE.
  if ((sub.empty() && m == "DELETE") || (sub == "delete" && m == "POST")) {
    // Three outcomes: an error gives 400, false means there was no such item and gives 404, and
    // true is a real removal, the only case that drops the alert cache.
    Result<bool> gone = agendaDelete(a, id);
    if (!gone.isOk()) {
      writeErr(w, 400, gone.message());
    } else if (!*gone) {
      writeErr(w, 404, agendaNotFound().message());
    } else {
      agendaDropAlerts(a);
      writeJSON(w, Json{{"ok", true}});
    }
    return;
  }
  if ((sub == "done" || sub == "undo") && m == "POST") {
    // The body is optional: without one, occ is empty and agendaMarkDone or agendaUndoDone gets
    // the empty text.
    const Json body = r.hasBody() ? smallBody(r) : Json::object();
    const std::string occ(trimSpace(getStringCI(body, "occ")));
    if (sub == "undo") {
      writeItem(a, w, agendaUndoDone(a, id, occ), now);
      return;
    }
    Result<AgendaItem> done = agendaMarkDone(a, id, occ, now);
    // The event is written only after the store accepted the change, so a refused request leaves
    // no "done" in the timeline.
    if (done.isOk()) agendaAnnounceDone(a, id, now);
    writeItem(a, w, done, now);
    return;
  }
  if (sub == "snooze" && m == "POST") {
    const Json body = smallBody(r);
    SysTime until;
    // "tomorrow" in any letter case wins over minutes. Any other until text is ignored, and
    // minutes decides.
    if (equalFold(trimSpace(getStringCI(body, "until")), "tomorrow")) {
      until = agendaTomorrowMorning(now);
    } else {
      const int64_t minutes = getIntCI(body, "minutes");
      // The bounds are tested before the minutes are added to the time, so a huge number from the
      // client never enters the sum.
      if (minutes < 1 || minutes > kSnoozeMaxMinutes) {
        writeErr(w, 400, "snooze: minutes 1..10080, or until:\"tomorrow\"");
        return;
      }
      until = now + std::chrono::minutes(minutes);
    }
    writeItem(a, w, agendaSnooze(a, id, until, now), now);
    return;
  }
  writeErr(w, 405, kItemUsage);
}

}  // namespace

// "due" is always present, while due_occ, next_occ and snoozed appear only when they apply. A
// finished one-time item gets no next_occ.
Json agendaView(const AgendaItem& it, SysTime now) {
  Json j = agendaItemJson(it);
  std::optional<SysTime> due = it.dueOcc(now);
  j["due"] = due.has_value();
  if (due) j["due_occ"] = it.occString(*due);
  const bool doneOnce = !it.repeating() && it.done;
  if (!doneOnce)
    if (std::optional<SysTime> next = it.nextOcc(now)) j["next_occ"] = it.occString(*next);
  // Tells a snoozed item from one whose reminder has not come yet. An item for 10:00 with 15
  // minutes' notice, snoozed at 09:50 for ten minutes, shows due false and snoozed true at 09:55.
  if (!due) {
    std::optional<SysTime> trig = it.triggeredOcc(now);
    if (trig && !it.isDone(*trig) && it.snoozed(*trig, now)) j["snoozed"] = true;
  }
  return j;
}

// Both days are included, and the result ends at the midnight after the last one: 1 May to 1 May
// runs from midnight on 1 May to midnight on 2 May. Words such as "today" work, since
// agendaParseWhen reads both ends.
Result<AgendaRange> agendaDayRange(const std::string& from, const std::string& to, SysTime now) {
  Result<AgendaWhen> f = agendaParseWhen(from, now);
  if (!f.isOk()) return f.status();
  Result<AgendaWhen> t = agendaParseWhen(to, now);
  if (!t.isOk()) return t.status();
  // Only the ten characters of the date count, so a time of day in either end has no effect.
  std::optional<CivilDate> fd = parseCivilDate(std::string_view(f->when).substr(0, 10));
  std::optional<CivilDate> td = parseCivilDate(std::string_view(t->when).substr(0, 10));
  if (!fd || !td) return Status::invalidArgument("to is before from");
  // Counted in calendar days, so a clock change cannot alter it. The same day twice gives 1, and a
  // to one day before from gives 0 and is refused.
  const int64_t days = daysFromCivil(*td) + 1 - daysFromCivil(*fd);
  if (days <= 0) return Status::invalidArgument("to is before from");
  if (days > 400) return Status::invalidArgument("the range is at most 400 days");
  // The end is the local midnight of the following day, not 24 hours added, because a day with a
  // clock change has 23 or 25 hours.
  return AgendaRange{localMidnight(*fd), localMidnight(civilFromDays(daysFromCivil(*td) + 1))};
}

std::vector<AgendaOccRow> agendaOccurrences(const std::vector<AgendaItem>& items, SysTime start,
                                            SysTime end, const std::string& project, bool open,
                                            SysTime now) {
  std::vector<AgendaOccRow> rows;
  for (const AgendaItem& it : items) {
    if (!project.empty() && it.project != project) continue;
    // An item has at most one due occurrence at a time, so at most one of its rows is marked due.
    std::optional<SysTime> due = it.dueOcc(now);
    for (SysTime o : it.occurrencesIn(start, end)) {
      const bool done = it.isDone(o);
      if (open && done) continue;
      rows.push_back(AgendaOccRow{it, it.occString(o), done, due && *due == o});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const AgendaOccRow& x, const AgendaOccRow& y) {
    if (x.occ != y.occ) return x.occ < y.occ;
    return toLower(x.item.title) < toLower(y.item.title);
  });
  return rows;
}

// occ is the date of this row, and done and due speak of this occurrence, not of the item as a
// whole.
Json agendaOccJson(const AgendaOccRow& row) {
  const AgendaItem& it = row.item;
  Json j = Json::object();
  j["id"] = it.id;
  j["title"] = it.title;
  j["occ"] = row.occ;
  putAgendaItemShared(j, it);
  j["done"] = row.done;
  j["due"] = row.due;
  return j;
}

// A due daily item reads "[!] 2024-05-01 10:00  Standup  (a_1) daily @p1". Done wins over due in
// the mark.
std::string agendaTextLine(const AgendaOccRow& row) {
  const AgendaItem& it = row.item;
  const char* mark = row.done ? "[x]" : row.due ? "[!]" : "[ ]";
  std::string time = row.occ;
  if (it.allDay) {
    // Six blanks are as wide as " 10:00", which keeps the titles of all-day and timed rows in one
    // column.
    time += "      ";
  } else if (size_t t = time.find('T'); t != std::string::npos) {
    time[t] = ' ';
  }
  std::string line = std::string(mark) + " " + time + "  " + it.title + "  (" + it.id + ")";
  if (!it.repeat.empty() && it.repeat != "none") line += " " + it.repeat;
  if (!it.project.empty()) line += " @" + it.project;
  return line;
}

// agendaProjectName finds enabled projects only, so a disabled one is refused like an unknown one.
// The empty id stands for no project and passes.
Status agendaCheckProject(Agenda& a, const std::string& id) {
  if (id.empty() || agendaProjectName(a, id)) return Status::ok();
  return Status::invalidArgument("project: no such project (" + id + ")");
}

void routeAgenda(Agenda& a, web::Response& w, web::Request& r, std::string_view rest) {
  // One time for the whole request, so that due marks, ranges and changes in one answer agree with
  // each other.
  const SysTime now = agendaNow(a);
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  if (rest.empty() && r.method == "GET") return list(a, w, r, now);
  if (rest.empty() && r.method == "POST") return add(a, w, r, now);
  // Only GET claims the word "due"; with another method it goes on as an item id. "diary" is taken
  // for every method.
  if (rest == "due" && r.method == "GET") {
    Json alerts = Json::array();
    for (const projects::Alert& al : agendaDueAlerts(a, now))
      alerts.push_back(projects::alertToJson(al));
    writeJSON(w, Json{{"ok", true}, {"alerts", std::move(alerts)}});
    return;
  }
  if (rest == "diary") return diaryRoute(a, w, r, now);
  const size_t slash = rest.find('/');
  // Without a slash the whole rest is the id. Otherwise the action is everything after the first
  // slash, so "a_1/done/x" has the action "done/x", which matches nothing and ends in 405.
  const std::string id(rest.substr(0, slash));
  const std::string sub(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
  // The bar and the at sign separate the parts of a reminder alert key, so an id with either is
  // turned away. Other methods on the bare path end here too, with an empty id.
  if (id.empty() || id.find_first_of(" |@") != std::string::npos) {
    writeErr(w, 404, kUnknownRoute);
    return;
  }
  itemRoute(a, w, r, id, sub, now);
}

void routeAgenda(web::Response& w, web::Request& r, std::string_view rest) {
  routeAgenda(runAgenda(), w, r, rest);
}

}  // namespace zv::agenda
