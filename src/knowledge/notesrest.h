// The notes over HTTP, for the dashboard, scripts and agents:
//
//   GET    /api/project/<id>/note   ?op= list (default; "group_by=day" groups
//          the list by local calendar day), get, history, wait (up to 50 s
//          for a form's submission), htmlform (the sandboxed page as
//          text/plain), help (the notes reference text)
//   POST   /api/project/<id>/note   ?op= create (default), done, check,
//          submit, update, field, answers, node, addnode, delnode, delete,
//          help
//   DELETE /api/project/<id>/note   ?id=
//
// The operation is always in the query; an "op" in a create body is refused
// and creates nothing. The note id comes from the query, else (writes only)
// from the body's "id" (noteOpID). Each write is one call into the notes
// store, so a refused write changes nothing. Errors are {"error": text}.
//
// The agent-identity guard runs in the project router before the writes.
//
// Thread-safety: free functions; the stores are made per request. A wait
// holds its request but no lock while it sleeps. Safe from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/timefmt.h"

namespace zv::knowledge {

// The most bytes of a note body read by an operation.
inline constexpr size_t kNoteBodyLimit = size_t(64) << 20;
// The most bytes the id fallback reads of a body.
inline constexpr size_t kNoteIDPeekLimit = size_t(1) << 20;

void apiNoteList(HttpResponse& w, web::Request& r, const std::string& project);
void apiNoteCreate(HttpResponse& w, web::Request& r, const std::string& project);
void apiNoteDelete(HttpResponse& w, web::Request& r, const std::string& project);

// The note id of a write: the trimmed first "id" of the query; else the
// trimmed "id" of the body, of which at most 1 MiB is read and put back as
// the body (so a longer body is seen cut by the operation).
std::string noteOpID(web::Request& r);

// "Today", "Yesterday", or "Mar 5, 2026": by calendar dates in each time's
// own offset, never by hours.
std::string dayLabel(const OffsetTime& t, const OffsetTime& now);
// "2026-03-05" in the time's own offset.
std::string dayKey(const OffsetTime& t);

// One calendar day of items, in the order given.
template <class T>
struct DayGroup {
  std::string day;
  std::string label;
  std::vector<T> items;
};

// The items grouped by their day (the picker's time), newest day first.
template <class T>
std::vector<DayGroup<T>> groupByDay(std::vector<T> items, const OffsetTime& now,
                                    const std::function<OffsetTime(const T&)>& timeOf) {
  std::vector<DayGroup<T>> groups;
  std::map<std::string, size_t> at;
  for (T& it : items) {
    const OffsetTime t = timeOf(it);
    const std::string key = dayKey(t);
    auto [pos, fresh] = at.emplace(key, groups.size());
    if (fresh) groups.push_back({key, dayLabel(t, now), {}});
    groups[pos->second].items.push_back(std::move(it));
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DayGroup<T>& a, const DayGroup<T>& b) { return a.day > b.day; });
  return groups;
}

}  // namespace zv::knowledge
