/*
 * Finds the object a timeline event names and answers one event together with it. apiEventGet
 * reads the event through the id index, then resolveEventObject picks a resolver by the event's
 * kind. Notes, tasks and code maps fall back to the record kept in a deletion event; file, lock,
 * agent and project objects are put together from the event itself, partly with present state.
 * Functions of higher layers come from one shared set of services, in which an empty member must
 * be tested before it is called.
 */
#include "projects/eventobject.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "base/http_iface.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/text.h"
#include "kv/kv.h"
#include "platform/paths.h"
#include "projects/memreaders.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"

namespace zv::projects {
namespace {

// The event objects' services, a seam of the run's services object.
struct EventObjectSeam {
  Seam<EventObjectServices> value;
};
Seam<EventObjectServices>& eventObjectSeam() {
  return projects::services().state<EventObjectSeam>().value;
}

// Returned by value, so a caller keeps one consistent set for its whole run even if another is
// installed meanwhile.
EventObjectServices eventObjectSvc() {
  return eventObjectSeam().get();
}

// The diff as a JSON object; none when it is empty or not an object.
std::optional<Json> diffObject(std::string_view diff) {
  // Blank text, broken JSON and values such as arrays all end as none, so callers have a single
  // case to handle.
  if (trimSpace(diff).empty()) return std::nullopt;
  auto j = parseJSON(diff);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(j.value());
}

// A record carried by a deletion diff: an object with a non-empty id.
std::optional<Json> recordFromDiff(std::string_view diff) {
  auto j = diffObject(diff);
  if (!j || getStringCI(*j, "id").empty()) return std::nullopt;
  return j;
}

// A null pointer stands for an absent key. A non-empty string counts as well as a non-empty array.
bool nonEmptyList(const Json* v) {
  return v != nullptr &&
         ((v->is_array() && !v->empty()) || (v->is_string() && !v->get<std::string>().empty()));
}

// Null, 0, "" and a time starting "0001-01-01" count as not set; booleans, arrays and objects do
// not, not even false or an empty array.
bool zeroValue(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    return s.empty() || hasPrefix(s, "0001-01-01");
  }
  return false;
}

// A deletion event shows the record from its own diff and never asks for a live note, so it keeps
// showing what was deleted. Other events take the live note first, then the last deletion.
EventObject noteObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev) {
  EventObject r;
  const std::string& root = sdb->root();
  std::string diff;
  if (ev.Action == "deleted") {
    diff = ev.DiffJSON;
  } else {
    if (auto n = memGetNote(sdb, ev.ObjectID)) {
      r.object = noteObjectFor(store, root, true, *n);
      return r;
    }
    // The kind is left open because resolveEventObject sends every kind that memIsNoteKind accepts
    // here.
    diff = lastDeleteOf(sdb, "", ev.ObjectID);
  }
  if (auto n = recordFromDiff(diff)) {
    // With where false, a deleted note gets neither "where" nor "stale", which speak of present
    // code.
    r.object = noteObjectFor(store, root, false, *n);
    r.deleted = true;
  } else {
    r.missing = true;
  }
  return r;
}

// Has no fallback to a deletion event: an entry that cannot be read is marked missing. The record
// is wrapped in "entry" so that the checkpoint parts can stand beside it.
EventObject journalObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev) {
  EventObject r;
  auto e = memGetJournalEntry(sdb, ev.ObjectID);
  if (!e) {
    r.missing = true;
    return r;
  }
  Json o = Json::object();
  o["entry"] = *e;
  if (getStringCI(*e, "type") == "checkpoint") {
    o["checkpoint"] = memCheckpointOf(*e);
    // What changed in the entry's files since the checkpoint.
    if (nonEmptyList(findKeyCI(*e, "files"))) o["delta"] = memCheckpointDelta(store, sdb, *e);
  }
  r.object = std::move(o);
  return r;
}

// Looks for the project task, then the person's own, then the deletion record. Even for a deletion
// event a task that is found live wins, unlike in noteObject.
EventObject taskObject(const SessionsDBPtr& sdb, const Event& ev) {
  EventObjectServices svc = eventObjectSvc();
  EventObject r;
  std::optional<Json> t;
  if (svc.getTask) t = svc.getTask(sdb, ev.ObjectID);
  if (!t && svc.getMyTask) t = svc.getMyTask(sdb, ev.ObjectID);
  if (!t) {
    t = recordFromDiff(ev.Action == "deleted" ? ev.DiffJSON
                                              : lastDeleteOf(sdb, "task", ev.ObjectID));
    if (!t) {
      r.missing = true;
      return r;
    }
    r.deleted = true;
  }
  // Runs for live and deleted tasks alike; a project without a team skips it.
  if (auto team = teamProjectForRoot(sdb->root())) {
    bool admin = false;
    // An installed teamIsAdmin decides alone. Without it the known role does, and an unknown team
    // leaves admin false.
    if (svc.teamIsAdmin) {
      admin = svc.teamIsAdmin(team->teamID);
    } else if (std::optional<TeamInfo> known = teamByID(team->teamID)) {
      admin = known->role == "owner" || known->role == "admin";
    }
    if (!admin && !equalFold(getStringCI(*t, "assignee_email"), teamAuthorIdentity())) {
      for (const char* k : {"description", "actual_by", "checklist", "external"})
        t->erase(k);
    }
  }
  r.object = std::move(*t);
  return r;
}

// Mixes two times: "exists" tells of the file now, while mode and patch belong to the moment of
// the event.
EventObject fileObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev) {
  EventObject r;
  Json o = Json::object();
  const std::string file = platform::toSlash(ev.ObjectID);
  o["file"] = file;
  o["agent"] = ev.Agent;
  o["exists"] = journalFileExists(store, sdb->root(), file);
  if (auto d = diffObject(ev.DiffJSON)) {
    std::string mode = getStringCI(*d, "mode");
    if (!mode.empty()) o["mode"] = mode;
  }
  // The history is searched by file, time and agent, so a failed edit could otherwise show the
  // patch of a neighbouring change that went through.
  if (ev.Action != "failed") {
    if (auto h = historyDiffNear(sdb, file, ev.TS, ev.Agent)) {
      if (!h->diff.patch.empty()) o["patch"] = h->diff.patch;
      o["lines_added"] = h->diff.linesAdded;
      o["lines_removed"] = h->diff.linesRemoved;
      if (!h->diff.addedSyms.empty()) o["added_syms"] = h->diff.addedSyms;
      if (!h->diff.removedSyms.empty()) o["removed_syms"] = h->diff.removedSyms;
      // The time of the history entry that was found, which need not equal the event's own.
      o["patch_ts"] = formatRFC3339Nano(h->ts);
    }
  }
  r.object = std::move(o);
  return r;
}

// The diff tells how the lock stood at the event; "held_by" tells who holds the file now, so the
// two may name different holders.
EventObject lockObject(const SessionsDBPtr& sdb, const Event& ev) {
  EventObject r;
  Json o = Json::object();
  const std::string file = platform::toSlash(ev.ObjectID);
  o["file"] = file;
  o["agent"] = ev.Agent;
  if (auto d = diffObject(ev.DiffJSON)) {
    std::string holder = getStringCI(*d, "holder");
    if (!holder.empty()) o["holder"] = holder;
    if (const Json* u = findKeyCI(*d, "until"); u && !zeroValue(*u)) o["until"] = *u;
    std::string reason = getStringCI(*d, "reason");
    if (!reason.empty()) o["reason"] = reason;
    if (const Json* f = findKeyCI(*d, "refusal"); f && f->is_object() && !f->empty())
      o["refusal"] = *f;
  }
  EventObjectServices svc = eventObjectSvc();
  if (svc.fileLeasesForRoot) {
    auto leases = svc.fileLeasesForRoot(sdb->root());
    // The leases are keyed by the normalised lock key, so the plain path could miss an entry.
    auto it = leases.find(normalizeLockKey(file));
    if (it != leases.end()) o["held_by"] = it->second;
  }
  r.object = std::move(o);
  return r;
}

// All three fields come from one source: the diff when it has a text, else the event itself, whose
// summary then serves as the text.
EventObject agentObject(const Event& ev) {
  EventObject r;
  Json o = Json::object();
  auto d = diffObject(ev.DiffJSON);
  if (d && !getStringCI(*d, "text").empty()) {
    o["from"] = getStringCI(*d, "from");
    o["to"] = getStringCI(*d, "to");
    o["text"] = getStringCI(*d, "text");
  } else {
    o["from"] = ev.Agent;
    o["to"] = ev.ObjectID;
    o["text"] = ev.Summary;
  }
  r.object = std::move(o);
  return r;
}

// Follows the same path as noteObject, but searches deletions of kind "codemap" only. A live map
// goes through memCodemapWhere; a deleted one is shown as it was stored.
EventObject codemapObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev) {
  EventObject r;
  std::string diff;
  if (ev.Action == "deleted") {
    diff = ev.DiffJSON;
  } else {
    if (auto m = memGetCodeMap(sdb, ev.ObjectID)) {
      r.object = memCodemapWhere(store, sdb->root(), *m);
      return r;
    }
    diff = lastDeleteOf(sdb, "codemap", ev.ObjectID);
  }
  if (auto m = recordFromDiff(diff)) {
    r.object = std::move(*m);
    r.deleted = true;
  } else {
    r.missing = true;
  }
  return r;
}

EventObject projectObject(const Event& ev) {
  EventObject r;
  Json o = Json::object();
  o["project_id"] = ev.ObjectID;
  if (auto d = diffObject(ev.DiffJSON)) {
    // One value that is not a string keeps the whole diff out: {"name":"Shop"} adds "name", while
    // {"name":"Shop","n":1} adds nothing.
    bool texts = std::all_of(d->begin(), d->end(), [](const Json& v) { return v.is_string(); });
    if (texts) {
      for (auto it = d->begin(); it != d->end(); ++it)
        o[it.key()] = it.value();
    }
  }
  r.object = std::move(o);
  return r;
}

}  // namespace

// Replaces the whole set. To change one member, start from eventObjectServices(), or the others
// are lost.
void setEventObjectServices(EventObjectServices s) {
  eventObjectSeam().set(std::move(s));
}

EventObjectServices eventObjectServices() {
  return eventObjectSvc();
}

// The id index gives the key and the events bucket gives the record, both in one view, so the two
// reads see the same state.
std::optional<Event> getEvent(const SessionsDBPtr& sdb, std::string_view id) {
  std::string want(trimSpace(id));
  if (!sdb || want.empty()) return std::nullopt;
  std::optional<Event> out;
  // A failed read is logged and leaves the result empty, so callers cannot tell it from an unknown
  // id.
  logIfFailed("read event " + want, sdb->view(kEventsBucket, [&](kv::Tx& tx) -> Status {
    kv::Bucket* byID = tx.bucket(kEventsByIDBucket);
    kv::Bucket* events = tx.bucket(kEventsBucket);
    if (byID == nullptr || events == nullptr) return Status::ok();
    auto key = byID->get(want);
    if (!key) return Status::ok();
    auto v = events->get(*key);
    if (!v) return Status::ok();
    auto ev = decodeEvent(*v);
    if (ev) out = std::move(ev.value());
    return Status::ok();
  }));
  return out;
}

std::string lastDeleteOf(const SessionsDBPtr& sdb, std::string_view kind,
                         std::string_view objectID) {
  if (!sdb || objectID.empty()) return "";
  EventFilter f;
  f.ObjectID = std::string(objectID);
  // The limit counts events of every action, so a deletion followed by 50 newer events of the same
  // object is no longer found.
  f.Limit = 50;
  for (const Event& ev : listEvents(sdb, f)) {
    if (ev.Action != "deleted" || ev.DiffJSON.empty()) continue;
    if (!kind.empty() && ev.Kind != kind) continue;
    return ev.DiffJSON;
  }
  return "";
}

bool journalFileExists(const StorePtr& store, const std::string& root, std::string_view path) {
  std::string rel = platform::toSlash(trimSpace(path));
  if (rel.empty() || root.empty()) return false;
  // Containment is tested before both lookups, so not even the symbol store can vouch for a path
  // outside the root.
  auto full = containedPath(root, rel);
  if (!full) return false;
  EventObjectServices svc = eventObjectSvc();
  if (store && svc.storeHasFile && svc.storeHasFile(store, rel)) return true;
  // stat follows links, so a link to a regular file counts, while a folder does not.
  struct stat st {};
  return ::stat(full->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json noteObjectFor(const StorePtr& store, const std::string& root, bool where, const Json& note) {
  Json o = note;
  if (where && getStringCI(note, "kind") == "fact") {
    const Json* syms = findKeyCI(note, "symbols");
    const Json* kws = findKeyCI(note, "keywords");
    // Only arrays are counted. Two symbols and one keyword make 3 references; if no place is found
    // for them, "stale" is true and "where" is left out. With 0 references neither key is added.
    size_t refs =
        (syms && syms->is_array() ? syms->size() : 0) + (kws && kws->is_array() ? kws->size() : 0);
    if (refs > 0) {
      Json w = noteWhere(store, root, note);
      size_t found = w.is_array() ? w.size() : 0;
      if (found > 0) o["where"] = w;
      o["stale"] = found == 0;
    }
  }
  const std::string format = getStringCI(note, "format");
  const std::string content = getStringCI(note, "content");
  if (memIsFormFormat(format) && !trimSpace(content).empty()) {
    // Content that does not parse is no error: the note is shown without "form_answers".
    auto c = parseJSON(content);
    if (c && c->is_object()) {
      const Json* a = findKeyCI(*c, "answers");
      if (a && a->is_object() && !a->empty()) o["form_answers"] = *a;
    }
  }
  return o;
}

EventObject resolveEventObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev) {
  // Must come first, since several resolvers below use the handle without testing it.
  if (!sdb) return EventObject{Json(), false, true};
  const std::string& k = ev.Kind;
  if (k == "memory") {
    EventObject r;
    if (auto m = memGetMemory(sdb, ev.ObjectID))
      r.object = std::move(*m);
    else
      r.missing = true;
    return r;
  }
  if (memIsNoteKind(k)) return noteObject(store, sdb, ev);
  if (k == "journal") return journalObject(store, sdb, ev);
  if (k == "task") return taskObject(sdb, ev);
  if (k == "file") return fileObject(store, sdb, ev);
  if (k == "lock") return lockObject(sdb, ev);
  if (k == "agent") return agentObject(ev);
  if (k == "codemap") return codemapObject(store, sdb, ev);
  if (k == "project") return projectObject(ev);
  // A kind not known here gives a null object with neither flag, so the event is still answered.
  return EventObject{};
}

void apiEventGet(HttpResponse& w, ProjectHandles& h, const std::string& project,
                 const std::string& eventID) {
  SessionsDBPtr sdb = h.sdb(project);
  std::optional<Event> ev = getEvent(sdb, eventID);
  if (!ev) {
    writeErr(w, 404, "event not found");
    return;
  }
  auto st = h.store(project);
  // A store that cannot be opened does not fail the request; the object is resolved with a null
  // store.
  StorePtr store = st ? st.value() : nullptr;
  EventObject o = resolveEventObject(store, sdb, *ev);
  Json out = Json::object();
  out["ok"] = true;
  auto enc = encodeEvent(*ev);
  // The encoded event is placed in the answer as ready JSON text, or as null when encoding fails.
  out["event"] = enc ? rawJSON(enc.value()) : Json();
  out["object"] = std::move(o.object);
  if (o.deleted) out["deleted"] = true;
  if (o.missing) out["missing"] = true;
  writeJSON(w, out);
}

}  // namespace zv::projects
