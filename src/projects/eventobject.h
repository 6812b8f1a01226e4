// Event objects: one timeline event shown with the object it names, as this
// machine knows it now (the memory, note, journal entry, task, code map, file
// patch, lock state, agent message or project details), else as the last
// deletion event carried it (marked deleted), else marked missing.
//
// Objects are JSON values: a stored record is shown whole, in stored key
// order, as the owner wrote it; a deleted one as the deletion event's "diff".
// Nothing here writes.
//
// Route: GET /api/project/{id}/event/{eventId} (apiEventGet), answering
// {"ok": true, "event", "object" (null when none), "deleted"?, "missing"?} or
// 404 "event not found".
//
// The services of the layers above (the symbol store's file table, the
// person's tasks, the file leases, the team's roles) are reached through
// EventObjectServices; an empty member keeps its least form (at the struct).
//
// Thread-safety: every function is safe from any thread; the services are a
// seam of the run's services object, installed at start.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "projects/dbs.h"
#include "projects/indexservices.h"
#include "projects/timeline.h"

namespace zv {
struct HttpResponse;
}

namespace zv::projects {

class ProjectHandles;

struct EventObjectServices {
  // Whether the path ("/" separators, project-relative) is a file of the
  // symbol store. Least form: no.
  std::function<bool(const StorePtr& store, const std::string& path)> storeHasFile;
  // The project task, then the person's own task of that id, as JSON. Least
  // form: none.
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, const std::string& id)> getTask;
  std::function<std::optional<Json>(const SessionsDBPtr& sdb, const std::string& id)> getMyTask;
  // The current code-lock leases of a root: normalised lock key → holder.
  // Least form: none held.
  std::function<std::map<std::string, std::string>(const std::string& root)> fileLeasesForRoot;
  // Whether this person administers the team. Least form: the role of the
  // known team (teamByID) is "owner" or "admin".
  std::function<bool(const std::string& teamID)> teamIsAdmin;
};
void setEventObjectServices(EventObjectServices s);
// The services as set (empty members included), for an owner that fills one
// member and keeps the others.
EventObjectServices eventObjectServices();

// The event of that id; none for no handle, an empty id, a missing bucket or
// key, or a value that no longer decodes.
std::optional<Event> getEvent(const SessionsDBPtr& sdb, std::string_view id);

// The diff of the newest deletion event among the object's 50 newest events,
// of that kind (any kind when empty); "" when none.
std::string lastDeleteOf(const SessionsDBPtr& sdb, std::string_view kind,
                         std::string_view objectID);

// True when the path (trimmed, "/" separators) lies inside the root and is a
// file of the symbol store or exists there. A path refused by containedPath
// is not a file.
bool journalFileExists(const StorePtr& store, const std::string& root, std::string_view path);

// The note as shown with an event: every stored key, then "where" and
// "stale" (a fact card with symbols or keywords, when where is set) and
// "form_answers" (a form note's non-empty answers).
Json noteObjectFor(const StorePtr& store, const std::string& root, bool where, const Json& note);

struct EventObject {
  Json object;  // null when none
  bool deleted = false;
  bool missing = false;
};
EventObject resolveEventObject(const StorePtr& store, const SessionsDBPtr& sdb, const Event& ev);

// GET /api/project/{id}/event/{eventId}.
void apiEventGet(HttpResponse& w, ProjectHandles& h, const std::string& project,
                 const std::string& eventID);

}  // namespace zv::projects
