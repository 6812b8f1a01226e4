// The person's agenda: dated one-off or repeating items and a diary per day,
// machine-wide, in one JSON file of the state folder ("zorvane.agenda.json").
//
// The file is read once per run, at the first operation (again only when the
// path changes), and rewritten whole after every change through
// writeFileAtomic (a unique temporary name in the same folder, mode 0600, then
// a rename); its folder is created 0755 only when missing. A file that does
// not exist starts an empty agenda, a file that is not an agenda's JSON is
// moved aside to "<path>.bad". A file that exists but cannot be read (no
// permission, an I/O error, a folder or any other thing that is not a regular
// file) leaves the agenda unloaded: reads see no items, changes are refused
// with "agenda: cannot read <path>: <reason>" and write nothing, so the
// person's items are never replaced by an empty agenda; the next operation
// tries again, and the serious-error log gets one line when the failure
// starts. A change whose write failed stays in memory and is returned as the
// error (add alone takes its item back out); it reaches the file with the
// next successful write.
//
// One `Agenda` lives in the run's services object (runAgenda()); tests build
// their own. Its function values (the file's path, the clock, the project
// list, the event sink, the due-alert source, the alert cache's drop) are one
// seam, replaced as a whole; empty members keep their defaults.
//
// Thread-safety: every operation takes the agenda lock (Agenda::mu) for its
// whole run, file input and output included, and hands out copies. Ids are
// made under a lock of their own (Agenda::idMu), never while the agenda lock
// is held. The lock stands alone: nothing else is locked under it, and no
// project database is written while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agenda/item.h"
#include "base/result.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/timefmt.h"
#include "projects/sysevents.h"
#include "projects/timeline.h"

namespace zv::agenda {

inline constexpr const char* kAgendaFile = "zorvane.agenda.json";

struct AgendaDiary {
  std::string text;     // "text"
  std::string updated;  // "updated"
  bool operator==(const AgendaDiary&) const = default;
};

// The file's content: {"version": 1, "items": [...] or null, "diary": {...}}.
struct AgendaFile {
  std::vector<AgendaItem> items;
  // False while the agenda never held an item ("items" is then written null).
  bool itemsEver = false;
  std::map<std::string, AgendaDiary> diary;  // by day "YYYY-MM-DD"
};
std::string encodeAgendaFile(const AgendaFile& f);
Result<AgendaFile> decodeAgendaFile(std::string_view text);

// The function values between the agenda and the rest of the daemon.
struct AgendaHooks {
  // The agenda file. Default: stateFile(kAgendaFile). "" keeps the agenda in
  // memory only.
  std::function<std::string()> path;
  // The wall clock of the routes and the ticker. Default: nowTime().
  std::function<SysTime()> now;
  // The projects items may be linked to. Default: enabledProjects().
  std::function<std::vector<AppProject>()> projects;
  // Where reminder events go. Default: agendaEmitLocal.
  std::function<Status(const std::string& project, const projects::Event& ev)> sink;
  // The reminders the alert list shows. Default: agendaDueAlerts.
  std::function<std::vector<projects::Alert>(SysTime now)> dueAlerts;
  // Drops the alert list's cache. Default: projects::alertsInvalidate().
  std::function<void()> alertsInvalidate;
};

class Agenda {
 public:
  Seam<AgendaHooks> hooks;

  std::mutex mu;               // the agenda lock
  AgendaFile file;             // guarded by mu
  bool loaded = false;         // guarded by mu
  std::string loadedPath;      // guarded by mu
  std::string readError;       // guarded by mu; the refusal while the file cannot be read
  bool tickerStarted = false;  // guarded by mu

  std::mutex idMu;
  int64_t lastID = 0;  // guarded by idMu
};

// The agenda of the current run (the installed services object).
Agenda& runAgenda();

// The hooks' values, defaults filled in.
std::string agendaPath(Agenda& a);
SysTime agendaNow(Agenda& a);

// The store's not-found error ("agenda item not found", code not found).
Status agendaNotFound();

// Lock-held primitives (call with a.mu held).
Status agendaLoadLocked(Agenda& a);
Status agendaSaveLocked(Agenda& a);

// A fresh id "a_" + lower-case hexadecimal nanoseconds of the real clock,
// strictly increasing within the object. Takes a.idMu; never call it with
// a.mu held.
std::string agendaNewID(Agenda& a);

std::vector<AgendaItem> agendaSnapshot(Agenda& a);
std::optional<AgendaItem> agendaGet(Agenda& a, const std::string& id);
// Reads title, when, allDay, repeat, remindBefore, notes and project of `in`.
Result<AgendaItem> agendaAdd(Agenda& a, const AgendaItem& in, SysTime now);

// The fields an edit gives; an absent one stays as it is.
struct AgendaPatch {
  std::optional<std::string> title;
  std::optional<std::string> when;
  std::optional<bool> allDay;
  std::optional<std::string> repeat;
  std::optional<int64_t> remindBefore;
  std::optional<std::string> notes;
  std::optional<std::string> project;
};
Result<AgendaItem> agendaEdit(Agenda& a, const std::string& id, const AgendaPatch& p, SysTime now);
// Whether the item existed (a failed write is not reported); the read
// failure while the file cannot be read.
Result<bool> agendaDelete(Agenda& a, const std::string& id);
// occ: an occurrence text, or "" for the triggered (else the next) occurrence.
Result<AgendaItem> agendaMarkDone(Agenda& a, const std::string& id, const std::string& occ,
                                  SysTime now);
Result<AgendaItem> agendaUndoDone(Agenda& a, const std::string& id, const std::string& occ);
Result<AgendaItem> agendaSnooze(Agenda& a, const std::string& id, SysTime until, SysTime now);
Result<AgendaItem> agendaClearSnooze(Agenda& a, const std::string& id);
// A text blank on both sides removes the day's entry.
Status agendaDiarySet(Agenda& a, const std::string& day, const std::string& text, SysTime now);
// The entries from `from` to `to` (day texts compared as text; "" is open).
std::map<std::string, AgendaDiary> agendaDiaryRange(Agenda& a, const std::string& from,
                                                    const std::string& to);
// Removes one-off items done more than kPruneDays calendar days before now.
void agendaPrune(Agenda& a, SysTime now);

}  // namespace zv::agenda
