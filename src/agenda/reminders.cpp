/*
 * Turns due occurrences into reminder events and alerts, and carries the answer to an alert back
 * to its item. The loop begun by agendaStart() calls agendaTick(), which marks newly due
 * occurrences in `firedOcc` under the agenda's mutex, saves, and sends the events once the mutex
 * is released. Alerts are not stored here: agendaDueAlerts() computes them from a snapshot, and
 * agendaAlertOp() takes apart the key built there. Hooks that are set replace the local event
 * sink, project list, alert source and alert invalidation.
 */
#include "agenda/reminders.h"

#include <cstdio>
#include <exception>

#include "base/civildate.h"
#include "base/clockwait.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/requests.h"
#include "projects/services.h"

namespace zv::agenda {

namespace {

constexpr const char* kDot = " \xC2\xB7 ";  // " · "

std::string dayMonth(const CivilDateTime& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d", c.date.day, c.date.month);
  return buf;
}

std::string hourMinute(const CivilDateTime& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

Status sendEvent(Agenda& a, const std::string& project, const projects::Event& ev) {
  // Holding the pointer keeps this set of hooks alive until the sink returns, even if another set
  // is installed meanwhile.
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  if (h->sink) return h->sink(project, ev);
  return agendaEmitLocal(a, project, ev);
}

projects::Event reminderEvent(const std::string& action, const std::string& id, SysTime ts,
                              std::string summary) {
  projects::Event ev;
  ev.Kind = "reminder";
  ev.Action = action;
  ev.TS = ts;
  ev.ObjectID = id;
  ev.Summary = std::move(summary);
  return ev;
}

// One round of the ticker; an exception is logged and the ticker goes on.
template <class Fn>
void guardedRound(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logLine(std::string("background task \"") + kTickTask +
            "\" failed in one round (the ticker goes on): " + e.what());
  } catch (...) {
    logLine(std::string("background task \"") + kTickTask +
            "\" failed in one round (the ticker goes on)");
  }
}

}  // namespace

void agendaDropAlerts(Agenda& a) {
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  if (h->alertsInvalidate) {
    h->alertsInvalidate();
  } else {
    projects::alertsInvalidate();
  }
}

// An empty id and an id absent from the list both give none, which callers treat as having no
// project. A project without a name shows its id.
std::optional<AgendaProject> agendaProjectName(Agenda& a, const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  const std::vector<AppProject> list = h->projects ? h->projects() : enabledProjects();
  for (const AppProject& p : list)
    if (p.ID == id) return AgendaProject{p.Name.empty() ? p.ID : p.Name, p.Path};
  return std::nullopt;
}

bool sameDay(SysTime a, SysTime b) {
  return localCivil(a).date == localCivil(b).date;
}

std::string agendaHumanDur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Adding 30 seconds before the cut rounds to the nearest minute: 59 min 40 s becomes 60 and
  // prints as "1 h". From 1440 minutes on only whole days are shown, so 47 hours gives "1 d".
  const int64_t m = duration_cast<minutes>(d + seconds(30)).count();
  if (m < 60) return std::to_string(m) + " min";
  if (m >= 1440) return std::to_string(m / 1440) + " d";
  if (m % 60 == 0) return std::to_string(m / 60) + " h";
  return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

std::string agendaReminderTitle(const AgendaItem& it, SysTime occ, SysTime now) {
  const CivilDateTime c = localCivil(occ);
  if (it.allDay) return (sameDay(occ, now) ? std::string("Today") : dayMonth(c)) + kDot + it.title;
  // The countdown is used only while more than a minute remains. A 10:00 item reads "in 30 min" at
  // 09:30 and "Today 10:00" at 10:05, and on a later day the date replaces "Today".
  if (occ - now > std::chrono::minutes(1)) return it.title + " in " + agendaHumanDur(occ - now);
  if (sameDay(occ, now)) return "Today " + hourMinute(c) + kDot + it.title;
  return dayMonth(c) + " " + hourMinute(c) + kDot + it.title;
}

std::vector<projects::Alert> agendaDueAlerts(Agenda& a, SysTime now) {
  std::vector<projects::Alert> out;
  for (const AgendaItem& it : agendaSnapshot(a)) {
    std::optional<SysTime> due = it.dueOcc(now);
    if (!due) continue;
    const std::string occ = it.occString(*due);
    std::optional<AgendaProject> p = agendaProjectName(a, it.project);
    // An item whose project is not in the list still raises its alert, but as one without a
    // project.
    const std::string project = p ? it.project : "";
    projects::Alert al;
    // With the occurrence in the key, an alert keeps its key while it is due and the next
    // occurrence gets a new one. Item a7 without a project gives "|reminder|a7@" plus the
    // occurrence text. agendaAlertOp() relies on this layout.
    al.Key = project + "|reminder|" + it.id + "@" + occ;
    al.Project = project;
    if (p) al.ProjectName = p->name;
    al.Kind = "reminder";
    al.Severity = "info";
    al.Title = agendaReminderTitle(it, *due, now);
    al.Detail = it.notes;
    al.Route = "agenda";
    al.LangKey = "app.alerts.reminder";
    al.Params = {{"id", it.id},         {"occ", occ},
                 {"title", it.title},   {"all_day", it.allDay ? "true" : "false"},
                 {"repeat", it.repeat}, {"project", project}};
    al.sub = it.id + "@" + occ;
    out.push_back(std::move(al));
  }
  return out;
}

std::vector<projects::Alert> agendaDueAlertSource(Agenda& a, SysTime now) {
  std::shared_ptr<const AgendaHooks> h = a.hooks.ref();
  return h->dueAlerts ? h->dueAlerts(now) : agendaDueAlerts(a, now);
}

// The result's first field is false only when the key is not a reminder's, and then nothing has
// been changed. Otherwise it is true, even if the operation failed, and the status tells the
// outcome.
AlertOpResult agendaAlertOp(Agenda& a, const std::string& key, const std::string& action,
                            SysTime now) {
  const size_t bar1 = key.find('|');
  const size_t bar2 = bar1 == std::string::npos ? bar1 : key.find('|', bar1 + 1);
  if (bar2 == std::string::npos || key.compare(bar1 + 1, bar2 - bar1 - 1, "reminder") != 0)
    return AlertOpResult{false, Status::ok()};
  const std::string third = key.substr(bar2 + 1);
  // Searching from the end keeps an id that itself contains "@" whole, since occurrence texts have
  // none. A position of 0 would mean an empty id.
  const size_t at = third.rfind('@');
  if (at == std::string::npos || at == 0)
    return AlertOpResult{true, Status::invalidArgument("not a reminder key")};
  const std::string id = third.substr(0, at);
  const std::string occ = third.substr(at + 1);
  const std::string word(trimSpace(action));
  Status st;
  if (word == "done" || word == "dismiss") {
    // Passes on the occurrence from the key, not the one due now, so a late answer names the alert
    // it was given to. The snooze calls take just the id and an end time.
    Result<AgendaItem> r = agendaMarkDone(a, id, occ, now);
    st = r.status();
    if (r.isOk()) agendaAnnounceDone(a, id, now);
  } else if (word.empty() || word == "snooze" || word == "snooze10") {
    st = agendaSnooze(a, id, now + std::chrono::minutes(10), now).status();
  } else if (word == "snooze60") {
    st = agendaSnooze(a, id, now + std::chrono::minutes(60), now).status();
  } else if (word == "tomorrow") {
    st = agendaSnooze(a, id, agendaTomorrowMorning(now), now).status();
  } else if (word == "restore") {
    st = agendaClearSnooze(a, id).status();
  } else {
    st = Status::invalidArgument(
        "op for a reminder: done | snooze10 | snooze60 | tomorrow | restore");
  }
  // Runs after a failed operation as well, so the alerts are read afresh either way.
  agendaDropAlerts(a);
  return AlertOpResult{true, st};
}

void agendaAnnounceDone(Agenda& a, const std::string& id, SysTime now) {
  // Reads the item again for its project and title; one that is gone or has no project is not
  // announced.
  std::optional<AgendaItem> it = agendaGet(a, id);
  if (!it || it->project.empty()) return;
  ignoreError(
      sendEvent(a, it->project, reminderEvent("done", it->id, now, "Reminder done: " + it->title)),
      "a reminder event that cannot be stored is dropped");
}

Status agendaEmitLocal(Agenda& a, const std::string& project, projects::Event ev) {
  std::optional<AgendaProject> p = agendaProjectName(a, project);
  // Without a known project folder there is nowhere to store the event, and that counts as
  // success.
  if (!p || p->path.empty()) return Status::ok();
  projects::SessionsDBPtr sdb = projects::sdbOpenFor(p->path);
  // A database that is already open is used first; the registry is asked only when there is none.
  if (!sdb) {
    Result<projects::SessionsDBPtr> opened = projects::sdbRegistryGet(p->path);
    if (!opened.isOk()) return opened.status();
    sdb = *opened;
  }
  // Fills only what the caller left empty; reminderEvent() sets neither ID nor author. The summary
  // limit applies to every event.
  if (ev.ID.empty()) ev.ID = "e_" + projects::newEventID();
  if (ev.TS == SysTime{}) ev.TS = nowTime();
  if (ev.Author.empty()) ev.Author = projects::eventAuthorIdentity();
  ev.Summary = compactText(ev.Summary, projects::kEventSummaryMax);
  return projects::putEventRaw(sdb, ev);
}

int agendaTick(Agenda& a, SysTime now) {
  std::vector<std::pair<AgendaItem, SysTime>> fired;
  {
    std::lock_guard lk(a.mu);
    if (!agendaLoadLocked(a).isOk()) return 0;
    for (AgendaItem& it : a.file.items) {
      std::optional<SysTime> due = it.dueOcc(now);
      if (!due) continue;
      const std::string occ = it.occString(*due);
      // An item stays due over many rounds until it is done or snoozed. This mark keeps it from
      // sending its event again each time.
      if (occ == it.firedOcc) continue;
      it.firedOcc = occ;
      // Stores a copy of the item, because the list may change once the mutex is released.
      fired.emplace_back(it, *due);
    }
    // One write covers all marks of the round. If it fails, that is logged and the events still go
    // out.
    if (!fired.empty()) logIfFailed("agenda: write after a reminder", agendaSaveLocked(a));
  }
  // Hooks and database work run here without `a.mu` held, so a slow sink does not block the
  // agenda.
  for (const auto& [it, occ] : fired) {
    if (it.project.empty()) continue;
    ignoreError(sendEvent(a, it.project,
                          reminderEvent("due", it.id, now,
                                        "Reminder: " + agendaReminderTitle(it, occ, now))),
                "a reminder event that cannot be stored is dropped");
  }
  if (!fired.empty()) agendaDropAlerts(a);
  // Counts items without a project too, although no event was sent for them.
  return static_cast<int>(fired.size());
}

void agendaStart(Agenda& a) {
  {
    std::lock_guard lk(a.mu);
    // Test and set happen under one lock, so two calls at once start a single loop. The loop keeps
    // a reference to `a`, which must outlive it.
    if (a.tickerStarted) return;
    a.tickerStarted = true;
  }
  projects::Services& svc = projects::services();
  ClockPtr clock = svc.timerClockPtr();
  svc.startLoop(kTickTask, [&a, clock](std::stop_token stop) {
    // Starting from now puts the first prune more than kPruneEvery after the start, not in the
    // first round.
    Clock::Time lastPrune = clock->now();
    for (;;) {
      guardedRound([&] {
        const SysTime now = agendaNow(a);
        agendaTick(a, now);
        if (clock->now() - lastPrune > kPruneEvery) {
          agendaPrune(a, now);
          // Set after the prune, so if that throws, the next round tries again.
          lastPrune = clock->now();
        }
      });
      // The wait comes after the work: the first round runs at once, and a stop request ends the
      // loop here.
      if (waitForStopOn(*clock, stop, kTickEvery)) return;
    }
  });
}

void agendaStart() {
  agendaStart(runAgenda());
}

}  // namespace zv::agenda
