// The event timeline: every project's append-only record of what happened in
// it (memories, notes, tasks, file edits, project administration, index runs,
// team notices), kept in the project's knowledge database (sessions.db when
// knowledge.db could not be opened) in two buckets:
//   "events"        key eventKey(ev) = Unix nanoseconds as 19 digits ":" id,
//                   value the event's JSON (byte order of keys = time order)
//   "events_by_id"  key the id, value the key in "events"
// An event is never rewritten; one whose id is already stored is not stored
// again (and that is no error).
//
// Writers (emitEvent, emitEventLocal) reach only databases already open in
// this process (sdbOpenFor): an event for a project whose databases were
// never opened is dropped without a message. They never throw and never block
// on anything but the store's own write transaction.
//
// The services of the layers above (team publication, agent-session identity,
// agent change rows, the person's identity, the team's local projects) are
// reached through TimelineServices, a seam of the run's services object
// (projects/services.h) that each area fills with its members at install; an
// empty member keeps its least form (documented at the struct). A second
// services object in one process starts from the least forms.
//
// Thread-safety: every function is safe from any thread. setTimelineServices
// is called at start, before other tasks write events; a writer keeps the
// services it read for the whole of one event (base/seam.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace zv {
struct HttpResponse;
}
namespace zv::kv {
class Tx;
}

namespace zv::projects {

class SessionsDB;
using SessionsDBPtr = std::shared_ptr<SessionsDB>;

// One timeline entry. JSON members in field order; those marked "omitted when
// empty" are left out when empty.
struct Event {
  std::string ID;        // "id"
  SysTime TS{};          // "ts": RFC 3339 with up to nine fraction digits and the offset
  std::string Author;    // "author", omitted when empty
  std::string Agent;     // "agent", omitted when empty
  std::string Kind;      // "kind"
  std::string Action;    // "action"
  std::string ObjectID;  // "object_id", omitted when empty
  std::string Summary;   // "summary"
  // "diff", omitted when empty: raw JSON text embedded as it is. Text that is
  // not valid JSON makes the event's encoding (and so its write) fail.
  std::string DiffJSON;
  std::string Session;  // "session", omitted when empty
  std::string Parent;   // "parent", omitted when empty
};

// The event's JSON text; fails ("event diff: invalid JSON") for a bad diff.
Result<std::string> encodeEvent(const Event& ev);
// Reads an event's JSON (members matched ignoring case; "diff" kept as raw text).
Result<Event> decodeEvent(std::string_view json);

// Bucket names.
inline constexpr std::string_view kEventsBucket = "events";
inline constexpr std::string_view kEventsByIDBucket = "events_by_id";
// Longest summary written by the two writers (an ellipsis is appended beyond).
inline constexpr size_t kEventSummaryMax = 200;

// What the timeline uses of the layers above; installed at start.
struct TimelineServices {
  // A random version-4 UUID (lower-case 8-4-4-4-12), or "evt-" and the Unix
  // nanoseconds when the random source fails. Least form: exactly that.
  std::function<std::string()> newEventID;
  // Shares an event with the project's team (type "event"). Least form: no
  // team, nothing happens.
  std::function<void(const std::string& root, const std::string& type, const Event& ev)>
      publishTeamEvent;
  // Completes an event from the agent session registry (session, parent,
  // declared name). Least form: nothing changes.
  std::function<void(Event& ev)> agentEventIdentity;
  // Appends one agent-change row (root, path, operation, agent, detail).
  // Least form: nothing is recorded.
  std::function<void(const std::string& root, const std::string& path, const std::string& op,
                     const std::string& agent, const std::string& detail)>
      recordAgentChange;
  // The identity under which this person writes team records. Least form: "".
  std::function<std::string()> teamAuthorIdentity;
  // The team's project ids mapped to local project roots. Least form: none.
  std::function<std::map<std::string, std::string>(const std::string& teamID)> teamProjectRootsFor;
};
// Empty members keep their least forms.
void setTimelineServices(TimelineServices s);
// The services as set (empty members included), for an owner that fills one
// member and keeps the others.
TimelineServices timelineServices();

// The services as installed (least forms for empty members).
std::string newEventID();
// The version-4 UUID of newEventID from 16 bytes of the given random source,
// or "evt-" and the Unix nanoseconds when the source fails.
std::string newEventIDFrom(const std::function<bool(unsigned char* out, size_t n)>& fill);
std::string teamAuthorIdentity();

// Records the event for the project and shares it with the project's team.
// Nothing for an empty root, an empty kind or a project whose databases are
// not open. A failed write logs " event <kind>/<action> not recorded: <err>".
void emitEvent(const std::string& root, Event ev);
// emitEvent in two halves, for a writer that stores the event inside its own
// write transaction (putEventRawTx) beside the record it tells of: the event
// completed as emitEvent writes it (id, time, author, agent label and session
// identity, summary cut), and, once the transaction committed, the steps that
// follow the write (the agent change row of a file edit by `rawAgent`, the
// team publication).
Event preparedEvent(Event ev);
void eventWritten(const std::string& root, const Event& ev, std::string_view rawAgent);
// Records the event on this machine only: no kind check, no agent-session
// completion, no agent change row, no team publication, no failure message.
void emitEventLocal(const std::string& root, Event ev);

// Stores a complete event in one write transaction of the knowledge database
// (sessions database when absent). "event without store or id" for no handle
// or no id.
Status putEventRaw(const SessionsDBPtr& sdb, const Event& ev);
// The same inside the caller's write transaction: true when written, false
// when the id was already stored. "event without id" for no id.
Result<bool> putEventRawTx(kv::Tx& tx, const Event& ev);
// 19-digit Unix nanoseconds ":" id.
std::string eventKey(const Event& ev);

// The author written into new events: the team author identity, trimmed, or
// "local" when empty or "0" (the user id of no account).
std::string eventAuthorIdentity();
// The agent trimmed; the generic client name "mcp" (any case) becomes "".
std::string eventAgentLabel(std::string_view agent);

// The timeline query.
struct EventFilter {
  SysTime Since{};       // zero = no lower bound
  SysTime Until{};       // zero = no upper bound
  std::string Kind;      // comma-separated kinds; "" or "all" = every kind
  std::string Author;    // "" or "all" = everybody; "me" = this person; else a name
  std::string Query;     // free text (summary, object id, agent, author, kind, action)
  std::string ObjectID;  // exact object id; "" = any
  int64_t Limit = 0;     // <= 0 gives 200; no upper cap

  // The test one event must pass, prepared once per query.
  std::function<bool(const Event&)> matcher() const;
};
inline constexpr int64_t kDefaultEventLimit = 200;

// The newest events passing the filter, newest first (by key). Empty with no
// handle or no "events" bucket; values that do not decode are skipped.
std::vector<Event> listEvents(const SessionsDBPtr& sdb, const EventFilter& f);

// A query time bound: "" → zero (no bound); "YYYY-MM-DD" local (a lower bound
// at midnight, an upper bound at 23:59:59.999999999); "today" as an upper bound
// → end of today; RFC 3339 (with or without fraction), "YYYY-MM-DD hh:mm:ss",
// "YYYY-MM-DD hh:mm" in local time; otherwise an age back from now ("1h",
// "90m", "2h30m", "today" = since local midnight); anything unreadable, zero
// or negative counts as one hour.
SysTime parseEventTime(std::string_view text, bool lowerBound);
SysTime parseEventTimeAt(std::string_view text, bool lowerBound, SysTime now);

// A point in time given as a query value, with the same local-form reader:
// RFC 3339 (with or without fraction), "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD
// hh:mm" and "YYYY-MM-DD" (its first instant) in local time, tried in that
// order. Blank or unreadable gives the zero time (no bound).
SysTime parseAtParam(std::string_view text);

// The compact text view for agents:
//   "timeline: <n> event(s), newest first\n" then per event
//   "MM-DD hh:mm <kind> <action>[ by <agent|author>][ [<object>]][: <summary>]\n"
// or "timeline: no events match." for none.
std::string renderEventsCompact(const std::vector<Event>& events);

// Writes a team notice into the timeline of every open local project of the
// team; the id carries the minute, so the same notice within one minute is
// stored once per project.
void emitTeamEventForAll(const std::string& teamID, const std::string& action,
                         const std::string& summary);

// GET /api/project/{id}/events with the project's handle already looked up
// (none for an unknown project): query limit, since, until, kind, author,
// query, object; answers {"events", "count", "kinds"}.
struct EventsQuery {
  std::string limit, since, until, kind, author, query, object;
};
void apiEventsList(HttpResponse& w, const SessionsDBPtr& sdb, const EventsQuery& q);

}  // namespace zv::projects
