/*
 * Records project events in the knowledge database and reads them back as filtered, newest-first
 * lists. A writer completes the event, stores it under a time-ordered key together with an id
 * index entry, and, for emitEvent, then tells the team and agent hooks. Readers walk the keys
 * backwards from the newest, decode each value and apply the matcher built from an EventFilter.
 * The hooks come from a replaceable services table, and an unset one is skipped or has a local
 * fallback. The key format, the zero time as "not set" and the author name "local" are shared
 * conventions between the writing and the querying half.
 */
#include "projects/timeline.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paging.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/since.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/dbs.h"
#include "projects/eventdecode.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::projects {
namespace {

// ---- Services -------------------------------------------------------------

// The timeline's services, a seam of the run's services object: a second
// object in one process starts from the least forms.
struct TimelineSeam {
  Seam<TimelineServices> value;
};
Seam<TimelineServices>& timelineSeam() {
  return projects::services().state<TimelineSeam>().value;
}

// The installed services, shared for the whole of one call.
std::shared_ptr<const TimelineServices> timelineSvc() {
  return timelineSeam().ref();
}

std::string randomUUIDv4() {
  return newEventIDFrom(
      [](unsigned char* b, size_t n) { return RAND_bytes(b, static_cast<int>(n)) == 1; });
}

}  // namespace

// Builds a random UUID of version 4 from 16 bytes supplied by fill. If fill is missing or fails,
// the id is "evt-" plus the current time in nanoseconds, so an event still gets an id without
// random bytes.
std::string newEventIDFrom(const std::function<bool(unsigned char*, size_t)>& fill) {
  unsigned char b[16];
  if (!fill || !fill(b, sizeof b)) return "evt-" + std::to_string(unixNano(nowTime()));
  // The high four bits become the version and the top two bits of byte 8 the variant: 0xa7 turns
  // into 0x47 here, and 0x12 into 0x92 below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

namespace {

// ---- JSON -----------------------------------------------------------------

Json eventToJson(const Event& ev) {
  Json j = Json::object();
  j["id"] = ev.ID;
  j["ts"] = formatRFC3339Nano(ev.TS);
  if (!ev.Author.empty()) j["author"] = ev.Author;
  if (!ev.Agent.empty()) j["agent"] = ev.Agent;
  j["kind"] = ev.Kind;
  j["action"] = ev.Action;
  if (!ev.ObjectID.empty()) j["object_id"] = ev.ObjectID;
  j["summary"] = ev.Summary;
  if (!ev.DiffJSON.empty()) j["diff"] = rawJSON(ev.DiffJSON);
  if (!ev.Session.empty()) j["session"] = ev.Session;
  if (!ev.Parent.empty()) j["parent"] = ev.Parent;
  return j;
}

// ---- Local time parsing -----------------------------------------------------

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// Reads exactly n digits, with no sign or space allowed, and leaves *out alone on failure. Callers
// ask for at most four digits, so the int cannot overflow.
bool readDigits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Local wall time to an instant (mktime chooses daylight saving itself).
SysTime localTime(int y, int mo, int d, int h, int mi, int se) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(mktime(&tm)));
}

// "YYYY-MM-DD" with an optional " hh:mm" or " hh:mm:ss"; exactly that form.
std::optional<SysTime> parseLocalForm(std::string_view s, bool withTime, bool withSeconds) {
  size_t want = !withTime ? 10 : withSeconds ? 19 : 16;
  // The exact length makes the fixed positions read below valid, and it turns away trailing text
  // such as a zone suffix.
  if (s.size() != want) return std::nullopt;
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!readDigits(s, 0, 4, &y) || s[4] != '-' || !readDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !readDigits(s, 8, 2, &d))
    return std::nullopt;
  // mktime would quietly carry an impossible day over, making 2023-02-30 into March 2, so the day
  // is checked against the month first.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return std::nullopt;
  if (withTime) {
    if (s[10] != ' ' || !readDigits(s, 11, 2, &h) || s[13] != ':' || !readDigits(s, 14, 2, &mi))
      return std::nullopt;
    if (withSeconds && (s[16] != ':' || !readDigits(s, 17, 2, &se))) return std::nullopt;
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  }
  return localTime(y, mo, d, h, mi, se);
}

// Added to a day's midnight, this gives its last nanosecond. The matcher's upper bound is
// inclusive, so an until of 2024-03-05 still takes in an event at 23:59:59.5 that day.
constexpr auto kEndOfDay = std::chrono::hours(23) + std::chrono::minutes(59) +
                           std::chrono::seconds(59) + std::chrono::nanoseconds(999999999);

bool containsFold(const std::string& hayLower, const std::string& needleLower) {
  return hayLower.find(needleLower) != std::string::npos;
}

}  // namespace

// Replaces the whole table. To change one hook and keep the others, start from timelineServices().
void setTimelineServices(TimelineServices s) {
  timelineSeam().set(std::move(s));
}

TimelineServices timelineServices() {
  return timelineSeam().get();
}

std::string newEventID() {
  const auto svc = timelineSvc();
  return svc->newEventID ? svc->newEventID() : randomUUIDv4();
}

std::string teamAuthorIdentity() {
  const auto svc = timelineSvc();
  return svc->teamAuthorIdentity ? svc->teamAuthorIdentity() : std::string();
}

Result<std::string> encodeEvent(const Event& ev) {
  if (!ev.DiffJSON.empty()) {
    // The diff is embedded as raw JSON text, so it has to be valid by itself or the stored event
    // could not be parsed again.
    if (!validJSON(ev.DiffJSON)) return Status::error("event diff: invalid JSON");
    return encodeJSON(eventToJson(ev));
  }
  // Without a diff every member is a text: written straight, byte for byte
  // what the encoder gives for eventToJson (the exports write millions).
  std::string out;
  out.reserve(96 + ev.ID.size() + ev.Author.size() + ev.Agent.size() + ev.Kind.size() +
              ev.Action.size() + ev.ObjectID.size() + ev.Summary.size() + ev.Session.size() +
              ev.Parent.size());
  auto member = [&out](std::string_view key, std::string_view value) {
    // An empty buffer means this is the first member, which opens the object; the later ones start
    // with a comma. The id member is written unconditionally, so the object is opened even for an
    // event with empty fields.
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
    appendJSONString(out, value);
  };
  member("id", ev.ID);
  member("ts", formatRFC3339Nano(ev.TS));
  if (!ev.Author.empty()) member("author", ev.Author);
  if (!ev.Agent.empty()) member("agent", ev.Agent);
  member("kind", ev.Kind);
  member("action", ev.Action);
  if (!ev.ObjectID.empty()) member("object_id", ev.ObjectID);
  member("summary", ev.Summary);
  if (!ev.Session.empty()) member("session", ev.Session);
  if (!ev.Parent.empty()) member("parent", ev.Parent);
  out.push_back('}');
  return out;
}

// Accepts member names in any letter case. Missing text members are not an error, and a missing or
// null ts leaves the time at its default; a ts that is not a string or not RFC 3339 fails the
// whole decode.
Result<Event> decodeEvent(std::string_view json) {
  auto parsed = parseJSON(json);
  if (!parsed) return parsed.status().wrap("decode event");
  const Json& j = *parsed;
  if (!j.is_object()) return Status::error("decode event: not an object");
  Event ev;
  ev.ID = getStringCI(j, "id");
  ev.Author = getStringCI(j, "author");
  ev.Agent = getStringCI(j, "agent");
  ev.Kind = getStringCI(j, "kind");
  ev.Action = getStringCI(j, "action");
  ev.ObjectID = getStringCI(j, "object_id");
  ev.Summary = getStringCI(j, "summary");
  ev.Session = getStringCI(j, "session");
  ev.Parent = getStringCI(j, "parent");
  if (const Json* ts = findKeyCI(j, "ts"); ts != nullptr && !ts->is_null()) {
    if (!ts->is_string()) return Status::error("decode event: ts is not a time");
    auto t = parseRFC3339(ts->get<std::string>());
    if (!t) return t.status().wrap("decode event");
    ev.TS = *t;
  }
  // DiffJSON holds JSON text, not a parsed value, so it is taken from the raw members of the
  // input. If several names match "diff", the last one listed is kept.
  if (findKeyCI(j, "diff") != nullptr) {
    auto members = parseObjectRaw(json);
    if (members) {
      for (const auto& [k, v] : *members)
        if (equalFold(k, "diff")) ev.DiffJSON = v;
    }
  }
  return ev;
}

// Padding the nanoseconds to 19 digits makes the byte order of keys the time order: 5 ns becomes
// eighteen zeros and a 5, and sorts before 1700000000000000000. The id after the colon keeps
// events of the same instant apart. listEvents relies on this order to stop early.
std::string eventKey(const Event& ev) {
  char num[32];
  std::snprintf(num, sizeof num, "%019lld", static_cast<long long>(unixNano(ev.TS)));
  return std::string(num) + ":" + ev.ID;
}

// Falls back to "local" when no team identity is set. The "me" filter in matcher() accepts that
// name, so events written before an identity existed still count as the user's own.
std::string eventAuthorIdentity() {
  std::string id(trimSpace(teamAuthorIdentity()));
  // "0" is the user id of no account: no identity either.
  return id.empty() || id == "0" ? "local" : id;
}

std::string eventAgentLabel(std::string_view agent) {
  std::string a(trimSpace(agent));
  if (equalFold(a, "mcp")) return "";
  return a;
}

// Returns true when the event was stored and false when its id is already there, in which case the
// stored event stays as it is. Both rows are written in the caller's transaction, and the index
// row holds the event's key, so an event can be found by id without knowing its time.
Result<bool> putEventRawTx(kv::Tx& tx, const Event& ev) {
  if (ev.ID.empty()) return Status::error("event without id");
  auto enc = encodeEvent(ev);
  if (!enc) return enc.status();
  auto byID = tx.createBucketIfNotExists(kEventsByIDBucket);
  if (!byID) return byID.status();
  // The id alone decides what is a duplicate. The same id with another time would get a different
  // key, so checking the events bucket would not find it.
  if ((*byID)->has(ev.ID)) return false;
  auto events = tx.createBucketIfNotExists(kEventsBucket);
  if (!events) return events.status();
  const std::string key = eventKey(ev);
  ZV_RETURN_IF_ERROR((*events)->put(key, *enc));
  ZV_RETURN_IF_ERROR((*byID)->put(ev.ID, key));
  return true;
}

// Runs putEventRawTx in a write transaction of its own. Only the status is passed on, so a
// duplicate id counts as success here.
Status putEventRaw(const SessionsDBPtr& sdb, const Event& ev) {
  if (!sdb || ev.ID.empty()) return Status::error("event without store or id");
  DbRef db = sdb->knowledge();
  if (!db) return Status::error("event without store or id");
  return db->update([&](kv::Tx& tx) -> Status {
    auto r = putEventRawTx(tx, ev);
    return r.status();
  });
}

namespace {

// Steps shared by both writers: ids, time, author, agent label, summary.
void completeEvent(Event& ev) {
  if (ev.ID.empty()) ev.ID = "e_" + newEventID();
  // The zero time stands for "not set", so an event cannot be recorded at exactly that instant.
  // Time and id have to be final before the store, as the key is made of both.
  if (ev.TS == SysTime{}) ev.TS = nowTime();
  if (ev.Author.empty()) ev.Author = eventAuthorIdentity();
}

}  // namespace

Event preparedEvent(Event ev) {
  completeEvent(ev);
  ev.Agent = eventAgentLabel(ev.Agent);
  const auto svc = timelineSvc();
  // The hook gets the event with id, time, author and cleaned label already filled in, and may
  // change it. The summary is shortened afterwards so that text set by the hook is held to the
  // limit too.
  if (svc->agentEventIdentity) svc->agentEventIdentity(ev);
  ev.Summary = compactText(ev.Summary, kEventSummaryMax);
  return ev;
}

// To be called after the event is stored, with the agent name as the caller gave it: preparedEvent
// blanks the label "mcp", but the change record for an edited file still needs a name that is not
// empty.
void eventWritten(const std::string& root, const Event& ev, std::string_view rawAgent) {
  const auto svc = timelineSvc();
  if (ev.Kind == "file" && ev.Action == "edited" && !trimSpace(rawAgent).empty() &&
      svc->recordAgentChange)
    svc->recordAgentChange(root, ev.ObjectID, "edit", std::string(rawAgent), "");
  if (svc->publishTeamEvent) svc->publishTeamEvent(root, "event", ev);
}

void emitEvent(const std::string& root, Event ev) {
  if (root.empty() || ev.Kind.empty()) return;
  SessionsDBPtr sdb = sdbOpenFor(root);
  if (!sdb) return;
  const std::string rawAgent = ev.Agent;
  ev = preparedEvent(std::move(ev));
  // On failure the function returns before the hooks run, so an event that could not be stored is
  // not published to the team.
  Status st = putEventRaw(sdb, ev);
  if (!st.isOk()) {
    logLine("event " + ev.Kind + "/" + ev.Action + " not recorded: " + st.message());
    return;
  }
  eventWritten(root, ev, rawAgent);
}

// Stores like emitEvent but leaves out agentEventIdentity and eventWritten, so the event is
// neither published to the team nor recorded as an agent's file change.
void emitEventLocal(const std::string& root, Event ev) {
  SessionsDBPtr sdb = sdbOpenFor(root);
  if (!sdb) return;
  completeEvent(ev);
  ev.Agent = eventAgentLabel(ev.Agent);
  ev.Summary = compactText(ev.Summary, kEventSummaryMax);
  logIfFailed("record event", putEventRaw(sdb, ev));
}

// ---- Query ------------------------------------------------------------------

std::function<bool(const Event&)> EventFilter::matcher() const {
  std::set<std::string> kinds;
  {
    std::string k = toLower(Kind);
    size_t start = 0;
    while (start <= k.size()) {
      size_t comma = k.find(',', start);
      if (comma == std::string::npos) comma = k.size();
      std::string part(trimSpace(std::string_view(k).substr(start, comma - start)));
      // "all" is dropped and does not widen the list: "file, Team,all" leaves file and team, while
      // "all" alone leaves the set empty, which accepts every kind.
      if (!part.empty() && part != "all") kinds.insert(part);
      start = comma + 1;
    }
  }
  enum class AuthorMode { Any, Me, Name };
  std::string author = toLower(trimSpace(Author));
  AuthorMode mode = AuthorMode::Name;
  std::string identity;
  if (author.empty() || author == "all") {
    mode = AuthorMode::Any;
  } else if (author == "me") {
    mode = AuthorMode::Me;
    // Looked up once, when the matcher is built; a later change of identity does not affect a
    // matcher already made.
    identity = toLower(teamAuthorIdentity());
  }
  std::string query = toLower(trimSpace(Query));
  return [since = Since, until = Until, kinds = std::move(kinds), mode, author, identity, query,
          objectID = ObjectID](const Event& ev) {
    if (since != SysTime{} && ev.TS < since) return false;
    if (until != SysTime{} && ev.TS > until) return false;
    if (!kinds.empty() && kinds.count(ev.Kind) == 0) return false;
    if (mode == AuthorMode::Me) {
      std::string a = toLower(ev.Author);
      // Under "me", local events always pass. Others need a known identity that equals the author
      // or the agent, ignoring case.
      if (a != "local") {
        if (identity.empty()) return false;
        if (a != identity && toLower(ev.Agent) != identity) return false;
      }
    } else if (mode == AuthorMode::Name) {
      if (toLower(ev.Agent) != author && toLower(ev.Author) != author) return false;
    }
    if (!objectID.empty() && ev.ObjectID != objectID) return false;
    if (!query.empty()) {
      std::string hay = toLower(ev.Summary + " " + ev.ObjectID + " " + ev.Agent + " " + ev.Author +
                                " " + ev.Kind + " " + ev.Action);
      if (!containsFold(hay, query)) return false;
    }
    return true;
  };
}

std::vector<Event> listEvents(const SessionsDBPtr& sdb, const EventFilter& f) {
  std::vector<Event> out;
  if (!sdb) return out;
  const int64_t limit = f.Limit <= 0 ? kDefaultEventLimit : f.Limit;
  auto test = f.matcher();
  DbRef db = sdb->knowledge();
  if (!db) return out;
  logIfFailed("read events", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(kEventsBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    // Room for every event the answer can hold, so the list never moves its
    // events as it grows (what is not filled is never touched).
    out.reserve(
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), b->entries())));
    // One decoder for the walk (its parser's buffers are reused); each event
    // is decoded straight into its place in the answer and dropped again
    // when it does not match.
    EventDecoder decoder;
    // The limit counts matching events only, so a narrow filter may walk the whole bucket.
    // Starting at the last key gives the newest first.
    for (bool ok = cur->last(); ok && static_cast<int64_t>(out.size()) < limit; ok = cur->prev()) {
      // The slot is filled before it is known to be wanted, so each path that rejects the event
      // must pop it again; otherwise the answer would hold a half-decoded or unwanted event.
      Event& ev = out.emplace_back();
      if (!decoder.decode(cur->value(), ev).isOk()) {
        out.pop_back();
        continue;
      }
      // Keys are in time order, so everything further back is older still and the walk can end.
      // Until has no such shortcut: events newer than it are rejected one by one by the matcher.
      if (f.Since != SysTime{} && ev.TS < f.Since) {
        out.pop_back();
        break;
      }
      if (!test(ev)) out.pop_back();
    }
    return Status::ok();
  }));
  return out;
}

// Turns a bound given as text into an instant; empty text gives the zero time, which the matcher
// reads as no bound. Forms are tried from the strictest on, and whatever fits none of them goes to
// parseSince as an age, so with now at 14:00 an age of two hours means 12:00.
SysTime parseEventTimeAt(std::string_view text, bool lowerBound, SysTime now) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return SysTime{};
  // A bare day means its midnight as a lower bound and its last nanosecond as an upper bound, so
  // using one day for both covers the whole of it.
  if (auto day = parseLocalForm(s, false, false)) return lowerBound ? *day : *day + kEndOfDay;
  // As an upper bound "today" has to reach the end of the day; as a lower bound it falls through
  // to parseSince.
  if (!lowerBound && equalFold(s, "today")) return startOfLocalDay(now) + kEndOfDay;
  if (auto t = parseRFC3339(s)) return *t;
  if (auto t = parseLocalForm(s, true, true)) return *t;
  if (auto t = parseLocalForm(s, true, false)) return *t;
  // An age counted back from now.
  return now - parseSince(s, now);
}

SysTime parseEventTime(std::string_view text, bool lowerBound) {
  return parseEventTimeAt(text, lowerBound, nowTime());
}

// Reads a single instant, not a bound: a bare day means its midnight, and ages are not accepted.
// Empty and unreadable text both give the zero time, so a caller cannot tell them apart by the
// result.
SysTime parseAtParam(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return SysTime{};
  if (auto t = parseRFC3339(s)) return *t;
  if (auto t = parseLocalForm(s, true, true)) return *t;
  if (auto t = parseLocalForm(s, true, false)) return *t;
  if (auto t = parseLocalForm(s, false, false)) return *t;
  return SysTime{};
}

std::string renderEventsCompact(const std::vector<Event>& events) {
  if (events.empty()) return "timeline: no events match.";
  std::string out = "timeline: " + std::to_string(events.size()) + " event(s), newest first\n";
  for (const Event& ev : events) {
    out += formatLocal(ev.TS, "%m-%d %H:%M");
    out += " " + ev.Kind + " " + ev.Action;
    // The agent is named in preference to the author, as in "03-05 14:07 file edited by helper
    // [a.cpp]: summary".
    const std::string& who = ev.Agent.empty() ? ev.Author : ev.Agent;
    if (!who.empty()) out += " by " + who;
    if (!ev.ObjectID.empty()) out += " [" + ev.ObjectID + "]";
    if (!ev.Summary.empty()) out += ": " + ev.Summary;
    out += "\n";
  }
  return out;
}

void emitTeamEventForAll(const std::string& teamID, const std::string& action,
                         const std::string& summary) {
  if (teamID.empty()) return;
  // Read once, so the events of all projects carry the same time and the same minute in their ids
  // even if the loop runs past a minute change.
  const SysTime now = nowTime();
  auto rootsFn = timelineSvc()->teamProjectRootsFor;
  if (!rootsFn) return;
  const std::string minute = formatLocal(now, "%Y%m%d%H%M");
  for (const auto& [projectID, root] : rootsFn(teamID)) {
    SessionsDBPtr sdb = sdbOpenFor(root);
    if (!sdb) continue;
    Event ev;
    // The id is built from team, project, action and minute instead of random bytes. Repeating the
    // same action at 14:07:10 and 14:07:50 gives the same id, and putEventRawTx keeps only the
    // first; at 14:08 a new event is stored.
    ev.ID = "e_team_" + teamID + "_" + projectID + "_" + action + "_" + minute;
    ev.TS = now;
    ev.Kind = "team";
    ev.Action = action;
    ev.ObjectID = teamID;
    ev.Summary = summary;
    logIfFailed("record event", putEventRaw(sdb, ev));
  }
}

void apiEventsList(HttpResponse& w, const SessionsDBPtr& sdb, const EventsQuery& q) {
  EventFilter f;
  // A decimal integer (one beyond 64 bits saturates); anything else counts
  // as 0, and 0 or less lists the default number.
  f.Limit = readCount(q.limit, CountRule{.name = "limit",
                                         .min = std::numeric_limits<int64_t>::min(),
                                         .unreadable = 0})
                .value();
  f.Since = parseEventTime(q.since, true);
  f.Until = parseEventTime(q.until, false);
  f.Kind = q.kind;
  f.Author = q.author;
  f.Query = q.query;
  f.ObjectID = q.object;
  std::vector<Event> events = listEvents(sdb, f);
  Json list = Json::array();
  // Gathers the kinds of the events in this answer, sorted and without repeats. Kinds that the
  // filter or the limit kept out are not listed.
  std::set<std::string> kinds;
  for (const Event& ev : events) {
    list.push_back(eventToJson(ev));
    kinds.insert(ev.Kind);
  }
  Json out = Json::object();
  out["events"] = std::move(list);
  out["count"] = events.size();
  out["kinds"] = Json::array();
  for (const auto& k : kinds)
    out["kinds"].push_back(k);
  writeJSON5(w, 200, out);
}

}  // namespace zv::projects
