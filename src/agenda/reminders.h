// The agenda's reminders: the reminder alerts of the dashboard's alert list
// (one per item with a due occurrence) and the actions a person takes on them
// (done, snooze for 10 or 60 minutes, until tomorrow 09:00, restore), the
// "reminder" events written into the timeline of the project an item is
// linked to, and the ticker "agenda-tick" that notices newly due occurrences
// every 20 seconds and prunes old done items every 6 hours.
//
// Reminder alert keys are "<project>|reminder|<id>@<occurrence>" (the project
// part empty for an item without an enabled registered project). An
// occurrence writes at most one "due" event (fired_occ remembers it), also
// across snoozes; undoing it or changing the item's schedule lets it fire
// again. Events go only to an enabled registered project with a path, on this
// machine only (never to a team), through the event sink, after the agenda
// lock is released.
//
// The ticker is a loop of the run (Services::startLoop), started at most once
// per agenda and stopped with the daemon's task group. Each round runs in its
// own guard: a failure is logged with the task's name and the loop goes on.
//
// Thread-safety: every function may be called from any thread; the store
// operations serialise on the agenda lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agenda/agenda.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/sysevents.h"
#include "projects/timeline.h"

namespace zv::agenda {

inline constexpr std::chrono::seconds kTickEvery{20};
inline constexpr std::chrono::hours kPruneEvery{6};
inline constexpr const char* kTickTask = "agenda-tick";

// Drops the alert list's cache (the hooks' value, else projects::alertsInvalidate).
void agendaDropAlerts(Agenda& a);

struct AgendaProject {
  std::string name;  // the project's name, else its id
  std::string path;
};
// An enabled registered project by exact id (the hooks' project list).
std::optional<AgendaProject> agendaProjectName(Agenda& a, const std::string& id);

bool sameDay(SysTime a, SysTime b);
// "15 min", "1 h", "1 h 30 min", "2 d" (rounded to the nearest minute).
std::string agendaHumanDur(std::chrono::nanoseconds d);
// When an occurrence is, relative to now, and the item's title.
std::string agendaReminderTitle(const AgendaItem& it, SysTime occ, SysTime now);

// One alert per item with a due occurrence, in stored order (never null).
std::vector<projects::Alert> agendaDueAlerts(Agenda& a, SysTime now);
// The due-alert source the alert list reads (the hooks' value, else
// agendaDueAlerts over this agenda).
std::vector<projects::Alert> agendaDueAlertSource(Agenda& a, SysTime now);

struct AlertOpResult {
  bool handled = false;  // the key is the agenda's
  Status status;
};
// An action of the alert list on a key: done | dismiss | snooze | snooze10 |
// snooze60 | tomorrow | restore ("" snoozes for 10 minutes).
AlertOpResult agendaAlertOp(Agenda& a, const std::string& key, const std::string& action,
                            SysTime now);

// The "done" event of an item with a project.
void agendaAnnounceDone(Agenda& a, const std::string& id, SysTime now);
// Stores a reminder event in the project's timeline (the default sink).
Status agendaEmitLocal(Agenda& a, const std::string& project, projects::Event ev);

// One round: records every newly due occurrence and writes its "due" event;
// the number that fired.
int agendaTick(Agenda& a, SysTime now);
// Starts the ticker of this agenda once, as a loop of the current services
// object (its clock times the rounds).
void agendaStart(Agenda& a);
// The ticker of the run's agenda (the web server's start hook).
void agendaStart();

}  // namespace zv::agenda
