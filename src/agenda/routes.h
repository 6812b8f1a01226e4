// The agenda's REST resource under /api/agenda (behind the REST guards of the
// top-level router), which the dashboard's Agenda page and the `agenda`
// command share:
//
//   GET    /api/agenda            ?project= &open=1 &from= &to= &format=text
//   POST   /api/agenda            an item                       {ok, item}
//   GET    /api/agenda/due                                      {ok, alerts}
//   GET    /api/agenda/diary      ?date= | ?from=&to=
//   PUT|POST /api/agenda/diary    {date, text}                  {ok, date}
//   GET|POST|DELETE /api/agenda/{id}, POST /api/agenda/{id}/delete
//   POST   /api/agenda/{id}/done|undo   {occ}, optional
//   POST   /api/agenda/{id}/snooze      {minutes, until}
//
// A listing with a range (from, to) adds the occurrences of every item in
// those calendar days, at most 400 days; format=text answers them as one
// "[ ]", "[!]" (due) or "[x]" (done) line each. Refusals of the store are
// answered 400 with their text, an unknown id 404 "agenda item not found".
//
// Thread-safety: handlers run on the server's request tasks and reach the
// agenda only through its store operations; views are built from the copies
// those return, after the agenda lock is released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda.h"
#include "base/json.h"
#include "base/result.h"
#include "web/request.h"

namespace zv::agenda {

// An item with its state at now: every key of the item, then "due",
// "due_occ", "next_occ" and "snoozed".
Json agendaView(const AgendaItem& it, SysTime now);

struct AgendaRange {
  SysTime start, end;  // 00:00 of from's day, 00:00 of the day after to's
};
Result<AgendaRange> agendaDayRange(const std::string& from, const std::string& to, SysTime now);

// One occurrence of an item in a range.
struct AgendaOccRow {
  AgendaItem item;
  std::string occ;
  bool done = false;
  bool due = false;
};
// The rows of the items (filtered by project when given; done occurrences
// left out with open), sorted by occurrence text, ties by lower-cased title.
std::vector<AgendaOccRow> agendaOccurrences(const std::vector<AgendaItem>& items, SysTime start,
                                            SysTime end, const std::string& project, bool open,
                                            SysTime now);
Json agendaOccJson(const AgendaOccRow& row);
// "[x] 2024-05-01 09:00  Standup  (a_…) daily @p1" (no line break).
std::string agendaTextLine(const AgendaOccRow& row);

// "" passes; else an enabled registered project, or 400's text.
Status agendaCheckProject(Agenda& a, const std::string& id);

// The whole resource: rest is the path after "/api/agenda".
void routeAgenda(Agenda& a, web::Response& w, web::Request& r, std::string_view rest);
// The same over the run's agenda.
void routeAgenda(web::Response& w, web::Request& r, std::string_view rest);

}  // namespace zv::agenda
