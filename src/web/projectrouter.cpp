/*
 * Takes a request below one project, runs the shared steps on it (caller identity, registration
 * state, agent session) and hands it to the code that serves its route word. routeProject drives
 * this: normalizeProjectSub splits the path into word and extra, code searches leave early, and
 * dispatchRow picks an inline route or a named slot. Slots are filled at run time through
 * setProjectHandler and setProjectRouter, and a handler slot still empty answers 501. The
 * registered functions are kept per services object under two locks; a request copies the function
 * it needs under the lock and calls it after letting go.
 */
#include "web/projectrouter.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/progress.h"
#include "platform/process.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "web/agentident.h"
#include "web/codesearch.h"
#include "web/guards.h"
#include "web/reads.h"
#include "web/routes.h"
#include "web/testing/registering.h"
#include "web/testing/reveal.h"

namespace zv::web {

namespace {

// The per-project slots and seams of one run, in its services object.
struct ProjectRoutes {
  // Guards the two replaceable functions below apart from the slots, so changing one of them does
  // not hold up route lookups.
  std::mutex seamMu;
  std::function<bool(const std::string&)> registering;  // guarded by seamMu
  std::function<Status(const std::string&)> reveal;     // guarded by seamMu

  // Requests take this shared and registrations take it exclusively, so lookups for many requests
  // run side by side.
  std::shared_mutex slotMu;
  // The transparent comparator lets a lookup use a string_view without building a string for each
  // request.
  std::map<std::string, ProjectHandler, std::less<>> handlers;  // guarded by slotMu
  std::map<std::string, ProjectRouter, std::less<>> routers;    // guarded by slotMu
};

ProjectRoutes& routes() {
  return projects::services().state<ProjectRoutes>();
}

// Bits, so that one row can accept several methods. mAny also covers 0x8000, the bit methodBit
// gives to other methods: HEAD against mAny is 0x8000 & 0xffff, not zero, while HEAD against mGET
// is 0x8000 & 1, which is zero.
enum : unsigned {
  mGET = 1,
  mPOST = 2,
  mPUT = 4,
  mDELETE = 8,
  mPATCH = 16,
  mAny = 0xffff,
};

// The comparison is case-sensitive, so a method spelled "get" counts as an unlisted one.
unsigned methodBit(std::string_view m) {
  if (m == "GET") return mGET;
  if (m == "POST") return mPOST;
  if (m == "PUT") return mPUT;
  if (m == "DELETE") return mDELETE;
  if (m == "PATCH") return mPATCH;
  return 0x8000;  // any other method matches only "any" rows
}

// One row of the dispatch table: the route word, the methods and the slot.
struct Row {
  std::string_view word;
  unsigned methods;
  // Must be a handler slot listed in projectSlots: setProjectHandler refuses other names, so a row
  // with such a name could only ever answer 501.
  std::string_view slot;
  bool webAuth = false;  // needs the dashboard session
};

// The rows served by handler slots, in table order. Words with a precedence
// of their own (events, memory, git-*, collab) and the inline routes are
// handled before this table.
const std::vector<Row>& rows() {
  // dispatchRow takes the first row whose word and method both fit, so a word may have several
  // rows as long as their methods differ, as note has for GET, POST and DELETE. A known word with
  // a method no row accepts ends as a 404, not a 405.
  static const std::vector<Row> t = {
      {"compare", mGET, "apiCompare"},
      {"readcomp", mGET, "apiReadcomp"},
      {"tool", mAny, "apiToolCall"},
      {"file-edit", mPOST, "apiFileEdit"},
      {"file-delete", mPOST, "apiFileOp"},
      {"file-move", mPOST, "apiFileOp"},
      {"file-copy", mPOST, "apiFileOp"},
      {"files", mGET, "apiFiles"},
      {"filetree", mGET, "apiFileTree"},
      {"file-raw", mGET, "apiFileRaw"},
      {"file-save", mPOST, "apiFileSave", true},
      {"archive", mAny, "apiFreshStart"},
      {"rename", mPOST, "apiProjectManageRename", true},
      {"move", mPOST, "apiProjectManageMove", true},
      {"remove", mPOST, "apiProjectManageRemove", true},
      {"memories", mGET, "apiMemoriesList"},
      {"memory-migrate", mGET | mPOST, "apiMemoryMigrate"},
      {"set", mPOST, "apiJournalSet"},
      {"get", mGET, "apiJournalGet"},
      {"journal", mDELETE, "apiJournalDelete"},
      {"fact", mPOST, "apiFactCreate"},
      {"facts", mGET, "apiFactsList"},
      {"brief", mGET, "apiBrief"},
      {"review-plan", mPOST, "apiReviewPlan"},
      {"verify-command", mGET | mPOST, "apiVerifyCommand"},
      {"claim", mAny, "routeClaims"},
      {"claims", mAny, "routeClaims"},
      {"tasks", mAny, "routeTasks"},
      {"mytasks", mAny, "routeMyTasks"},
      {"procedure", mGET | mPOST, "apiProcedure"},
      {"reports", mGET, "apiReports"},
      {"session-tree", mAny, "apiSessionTree"},
      {"seen", mPOST, "apiProjectSeen"},
      {"stats", mGET, "apiStats"},
      {"savings", mGET, "apiSavings"},
      {"overview", mAny, "apiSuperOverview"},
      {"level1", mGET, "apiLevel1"},
      {"map", mGET, "apiOverview"},
      {"note", mGET, "apiNoteList"},
      {"note", mPOST, "apiNoteCreate"},
      {"note", mDELETE, "apiNoteDelete"},
      {"msg", mPOST, "apiMsgPost"},
      {"msg", mGET, "apiMsgList"},
      {"doc", mAny, "routeDocs"},
      {"docs", mAny, "routeDocs"},
      {"doc/import", mAny, "routeDocs"},
      {"topics", mGET, "apiTopicsList"},
      {"notes", mGET, "apiNotesList"},
      {"codemaps", mGET, "apiCodeMapsList"},
      {"codemap", mGET, "apiCodeMapList"},
      {"codemap", mPOST, "apiCodeMapCreate"},
      {"codemap", mPUT, "apiCodeMapUpdate"},
      {"codemap", mDELETE, "apiCodeMapDelete"},
      {"codemap-revoke", mPOST, "apiCodeMapRevoke"},
      {"history", mGET, "apiHistoryList"},
      {"activate", mPOST, "apiActivate"},
      {"edit", mPOST, "apiProjectEdit"},
      {"path-add", mPOST, "apiPathAdd"},
      {"path-remove", mPOST, "apiPathRemove"},
      {"exclude-add", mPOST, "apiExcludeAdd"},
      {"exclude-remove", mPOST, "apiExcludeRemove"},
      {"bootstrap", mPOST, "apiBootstrap"},
      {"reinit", mPOST, "apiReinit"},
      {"index-control", mPOST, "apiIndexControl"},
      {"config", mGET, "apiConfig"},
      {"syslog", mGET, "apiSysLog"},
      {"syslog", mDELETE, "apiSysLogDelete"},
      {"syslog-dates", mGET, "apiSysLogDates"},
      {"db-stats", mGET, "apiDBStats"},
      {"db-archive", mPOST, "apiDBArchive"},
      {"usage", mGET, "apiProjectUsageOwn"},
      {"orch", mAny, "routeOrch"},
      {"manager", mAny, "routeManager"},
  };
  return t;
}

// Scans the list for an exact name and gives null for an unknown one. The pointer leads into a
// static table that is not changed after it is built, so callers may keep it without a lock.
const ProjectSlot* findSlot(std::string_view name) {
  for (const auto& s : projectSlots())
    if (s.name == name) return &s;
  return nullptr;
}

// Returns true only when a router is registered and says it took the request. False has two
// meanings, no router or a router that declined, and `registered`, which may be null, tells them
// apart.
bool tryProjectRouter(std::string_view name, Response& w, Request& r, const ProjectRouteArgs& a,
                      bool* registered) {
  ProjectRouter fn;
  {
    ProjectRoutes& t = routes();
    // Only the copy is made under the lock. A router that runs long, or registers a slot itself,
    // would otherwise block setProjectRouter or deadlock with it.
    std::shared_lock lk(t.slotMu);
    auto it = t.routers.find(name);
    if (it != t.routers.end()) fn = it->second;
  }
  if (registered) *registered = static_cast<bool>(fn);
  return fn ? fn(w, r, a) : false;
}

// Asks the function set by setProjectRegisteringFn when there is one, and projectRegistering
// otherwise; the two answers are never combined.
bool registering(const std::string& id) {
  std::function<bool(const std::string&)> fn;
  {
    ProjectRoutes& t = routes();
    std::lock_guard lk(t.seamMu);
    fn = t.registering;
  }
  return fn ? fn(id) : projectRegistering(id);
}

void writeNoRoute(Response& w) {
  plainError(w, "404 page not found", 404);
}

void serveProgress(Response& w, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  // Index runs are looked up by the project's folder, not its id. The found flag is dropped on
  // purpose of the answer's shape: the progress JSON of the returned run is written either way,
  // never an error.
  auto [run, found] = index::idxSnapshot(p->Path);
  (void)found;
  writeJSON(w, run.progressJSON());
}

// Error answer with an explicit ok member, matching the {"ok": true} that serveReveal writes on
// success. serveReveal uses it for a refused path and a failed launch; an unknown project or a
// missing parameter goes through writeErr instead.
void writeOkFalse(Response& w, int status, const std::string& msg) {
  Json obj = Json::object();
  obj["ok"] = false;
  obj["error"] = msg;
  writeJSON5(w, status, obj);
}

void serveReveal(Response& w, Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) {
    writeErr(w, 404, "project not found");
    return;
  }
  std::string file = r.queryValue("file");
  if (file.empty()) {
    writeErr(w, 400, "missing file");
    return;
  }
  // The path is resolved against the project's folder before the disk is touched, so a request for
  // something outside it is refused without revealing whether it exists.
  std::optional<std::string> abs = containedPath(p->Path, file);
  if (!abs) {
    writeOkFalse(w, 400, "path outside the project");
    return;
  }
  // Only a folder is handed to the file manager: opening a file would open
  // or run it.
  std::string folder = *abs;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) folder.resize(slash);
  }
  std::function<Status(const std::string&)> fn;
  {
    ProjectRoutes& t = routes();
    std::lock_guard lk(t.seamMu);
    fn = t.reveal;
  }
  // A launcher set through setRevealLauncher replaces the desktop call entirely, so no process is
  // started here while one is set.
  Status st2 = fn ? fn(folder) : revealFolder(folder);
  if (!st2.isOk()) {
    writeOkFalse(w, 500, st2.message());
    return;
  }
  Json ok = Json::object();
  ok["ok"] = true;
  writeJSON(w, ok);
}

// Passes the filters on as the raw query texts, so checking limits and times is left to
// apiEventsList. The parameter q becomes the member query.
void serveEventsList(Response& w, Request& r, const std::string& project) {
  projects::EventsQuery q;
  q.limit = r.queryValue("limit");
  q.since = r.queryValue("since");
  q.until = r.queryValue("until");
  q.kind = r.queryValue("kind");
  q.author = r.queryValue("author");
  q.query = r.queryValue("q");
  q.object = r.queryValue("object");
  projects::apiEventsList(w, projectHandles().sdb(project), q);
}

// Dispatch after the common steps. True when a row took the request.
bool dispatchRow(Response& w, Request& r, const ProjectRouteArgs& a, bool exportMark) {
  // The order of the tests below matters: inline routes and words with rules of their own come
  // before the table, and collab comes after it. Returning false makes routeProject write the 404,
  // so a branch that has answered must return true.
  const std::string& word = a.word;
  const std::string& m = r.method;
  const unsigned bit = methodBit(m);

  // The method is not tested here, unlike for the inline routes after it, so apiRead receives
  // every method.
  if (word == "read") {
    apiRead(w, r, a.project);
    return true;
  }
  if (word == "progress" && m == "GET") {
    serveProgress(w, a.project);
    return true;
  }
  if (word == "reveal" && m == "GET") {
    serveReveal(w, r, a.project);
    return true;
  }
  if (word == "events" && m == "GET") {
    // normalizeProjectSub gives three paths the same word: events/export sets the mark, event/42
    // puts 42 in extra, and plain events leaves both unset and gets the list. The path events/42
    // is not among them; it stays one unknown word and ends as a 404.
    if (exportMark) {
      callProjectRoute("apiEventsExport", w, r, a);
    } else if (!a.extra.empty()) {
      callProjectRoute("apiEventGet", w, r, a);
    } else {
      serveEventsList(w, r, a.project);
    }
    return true;
  }
  if (word == "memory" && m == "GET") {
    // With memory/build the extra is "build" and the single-entry slot is called; plain memory has
    // no extra and calls the slot for the whole. Other methods on memory find no table row.
    callProjectRoute(a.extra.empty() ? "apiMemory" : "apiMemoryGet", w, r, a);
    return true;
  }
  if (hasPrefix(word, "git-")) {
    // These three words have handler slots of their own for the listed methods. Another method on
    // them, such as GET git-commit, goes on to the git router like any other git- word.
    if ((word == "git-commit" && m == "POST") || (word == "git-push" && m == "POST") ||
        (word == "git-branch" && (m == "POST" || m == "GET"))) {
      callProjectRoute(word == "git-commit" ? "apiGitCommit"
                       : word == "git-push" ? "apiGitPush"
                                            : "apiGitBranch",
                       w, r, a);
      return true;
    }
    bool registered = false;
    if (tryProjectRouter("routeProjectGit", w, r, a, &registered)) return true;
    // A registered router that declined lets the request fall through to the table and the final
    // 404. With no router, callProjectRoute is used for its 501 answer: a router slot can never
    // hold a handler, so the lookup there is bound to miss.
    if (!registered) {
      callProjectRoute("routeProjectGit", w, r, a);
      return true;
    }
  }
  for (const Row& row : rows()) {
    if (row.word != word || (row.methods & bit) == 0) continue;
    // A refused session still counts as handled; returning false would make routeProject write a
    // 404 as well.
    if (row.webAuth && !requireWebAuth(w, r)) return true;
    callProjectRoute(row.slot, w, r, a);
    return true;
  }
  // With no router registered this falls through to the 404, whereas an unregistered git router
  // gives a 501.
  if (word == "collab" && tryProjectRouter("routeProjectCollab", w, r, a, nullptr)) return true;
  return false;
}

}  // namespace

void setProjectHandles(projects::ProjectHandles* h) {
  projects::services().useHandles(h);
}

projects::ProjectHandles& projectHandles() {
  return projects::services().handles();
}

// Splits the path after the project id into the word used for dispatch and the rest for the
// handler. The text is compared from its first byte, so it must come without a leading slash.
// Query parameters play no part here.
ProjectSub normalizeProjectSub(std::string_view sub) {
  ProjectSub out;
  // Tells an exact match from a path below the word: for tasks, "tasks" gives an empty rest,
  // "tasks/7/log" gives "7/log", and "tasksx" gives nullopt, because the byte after the word must
  // be a slash. The size test comes first so that this byte exists.
  auto restAfter = [&](std::string_view word) -> std::optional<std::string> {
    if (sub == word) return std::string();
    if (sub.size() > word.size() && hasPrefix(sub, word) && sub[word.size()] == '/')
      return std::string(sub.substr(word.size() + 1));
    return std::nullopt;
  };
  // Plain "tool" does not match here; it reaches the last branch and keeps an empty extra, as
  // "memory" does.
  if (hasPrefix(sub, "tool/")) {
    out.word = "tool";
    out.extra = std::string(sub.substr(5));
  } else if (hasPrefix(sub, "memory/")) {
    out.word = "memory";
    out.extra = std::string(sub.substr(7));
  } else if (hasPrefix(sub, "event/")) {
    // The singular path is filed under the plural word, so dispatchRow and the agent check see one
    // word for all event reads.
    out.word = "events";
    out.extra = std::string(sub.substr(6));
  } else if (sub == "events/export") {
    out.word = "events";
    out.exportMark = true;
  } else if (sub == "claim/release") {
    // Only this exact path is split. It shares the claim rows with plain claim, and the handler
    // tells them apart by the extra.
    out.word = "claim";
    out.extra = "release";
  } else {
    for (std::string_view w : {"orch", "mytasks", "tasks", "manager"}) {
      if (auto rest = restAfter(w)) {
        out.word = std::string(w);
        out.extra = std::move(*rest);
        return out;
      }
    }
    // Any other path becomes the word whole, slashes included. That is how doc/import finds its
    // own table row, while files/x matches no row and ends as a 404.
    out.word = std::string(sub);
  }
  return out;
}

// Gives a pointer into the shared word table, or null for a word that is not a code search.
const CodeSearchWord* findCodeSearchWord(std::string_view word) {
  for (const CodeSearchWord& w : kCodeSearchWords)
    if (w.word == word) return &w;
  return nullptr;
}

bool isCodeSearchWord(std::string_view word) {
  return findCodeSearchWord(word) != nullptr;
}

// The full set of names that can be registered. The flag picks the map a slot lives in and the
// setter that accepts it: false for handlers, which always take the request, true for routers,
// which may decline it. The flag decides, not the name: routeClaims and routeDocs are handler
// slots. The route text is used in the 501 answer.
const std::vector<ProjectSlot>& projectSlots() {
  static const std::vector<ProjectSlot> slots = {
      {"apiGrep", false, "GET /api/project/{id}/grep"},
      {"apiOutline", false, "GET /api/project/{id}/outline"},
      {"apiDomain", false, "GET /api/project/{id}/domain"},
      {"apiFlow", false, "GET /api/project/{id}/flow"},
      {"apiTree", false, "GET /api/project/{id}/tree"},
      {"apiCompare", false, "GET /api/project/{id}/compare"},
      {"apiReadcomp", false, "GET /api/project/{id}/readcomp"},
      {"apiToolCall", false, "/api/project/{id}/tool/{name}"},
      {"apiFileEdit", false, "POST /api/project/{id}/file-edit"},
      {"apiFileOp", false, "POST /api/project/{id}/file-delete, file-move, file-copy"},
      {"apiFiles", false, "GET /api/project/{id}/files"},
      {"apiFileTree", false, "GET /api/project/{id}/filetree"},
      {"apiFileRaw", false, "GET /api/project/{id}/file-raw"},
      {"apiFileSave", false, "POST /api/project/{id}/file-save"},
      {"apiGitCommit", false, "POST /api/project/{id}/git-commit"},
      {"apiGitBranch", false, "GET, POST /api/project/{id}/git-branch"},
      {"apiGitPush", false, "POST /api/project/{id}/git-push"},
      {"routeProjectGit", true, "/api/project/{id}/git-..."},
      {"apiEventsExport", false, "GET /api/project/{id}/events/export"},
      {"apiEventGet", false, "GET /api/project/{id}/event/{eventID}"},
      {"apiFreshStart", false, "GET, POST /api/project/{id}/archive"},
      {"apiProjectManageRename", false, "POST /api/project/{id}/rename"},
      {"apiProjectManageMove", false, "POST /api/project/{id}/move"},
      {"apiProjectManageRemove", false, "POST /api/project/{id}/remove"},
      {"apiMemoryGet", false, "GET /api/project/{id}/memory/{key}"},
      {"apiMemoriesList", false, "GET /api/project/{id}/memories"},
      {"apiMemoryMigrate", false, "GET, POST /api/project/{id}/memory-migrate"},
      {"apiJournalSet", false, "POST /api/project/{id}/set"},
      {"apiJournalGet", false, "GET /api/project/{id}/get"},
      {"apiJournalDelete", false, "DELETE /api/project/{id}/journal"},
      {"apiFactCreate", false, "POST /api/project/{id}/fact"},
      {"apiFactsList", false, "GET /api/project/{id}/facts"},
      {"apiBrief", false, "GET /api/project/{id}/brief"},
      {"apiReviewPlan", false, "POST /api/project/{id}/review-plan"},
      {"apiVerifyCommand", false, "GET, POST /api/project/{id}/verify-command"},
      {"routeClaims", false, "/api/project/{id}/claim, claim/release, claims"},
      {"routeTasks", false, "/api/project/{id}/tasks and below"},
      {"routeMyTasks", false, "/api/project/{id}/mytasks and below"},
      {"apiProcedure", false, "GET, POST /api/project/{id}/procedure"},
      {"apiReports", false, "GET /api/project/{id}/reports"},
      {"apiSessionTree", false, "/api/project/{id}/session-tree"},
      {"apiProjectSeen", false, "POST /api/project/{id}/seen"},
      {"apiStats", false, "GET /api/project/{id}/stats"},
      {"apiSavings", false, "GET /api/project/{id}/savings"},
      {"apiMemory", false, "GET /api/project/{id}/memory"},
      {"apiSuperOverview", false, "/api/project/{id}/overview"},
      {"apiLevel1", false, "GET /api/project/{id}/level1"},
      {"apiOverview", false, "GET /api/project/{id}/map"},
      {"apiNoteList", false, "GET /api/project/{id}/note"},
      {"apiNoteCreate", false, "POST /api/project/{id}/note"},
      {"apiNoteDelete", false, "DELETE /api/project/{id}/note"},
      {"apiMsgPost", false, "POST /api/project/{id}/msg"},
      {"apiMsgList", false, "GET /api/project/{id}/msg"},
      {"routeDocs", false, "/api/project/{id}/doc, docs, doc/import"},
      {"apiTopicsList", false, "GET /api/project/{id}/topics"},
      {"apiNotesList", false, "GET /api/project/{id}/notes"},
      {"apiCodeMapsList", false, "GET /api/project/{id}/codemaps"},
      {"apiCodeMapList", false, "GET /api/project/{id}/codemap"},
      {"apiCodeMapCreate", false, "POST /api/project/{id}/codemap"},
      {"apiCodeMapUpdate", false, "PUT /api/project/{id}/codemap"},
      {"apiCodeMapDelete", false, "DELETE /api/project/{id}/codemap"},
      {"apiCodeMapRevoke", false, "POST /api/project/{id}/codemap-revoke"},
      {"apiHistoryList", false, "GET /api/project/{id}/history"},
      {"apiActivate", false, "POST /api/project/{id}/activate"},
      {"apiProjectEdit", false, "POST /api/project/{id}/edit"},
      {"apiPathAdd", false, "POST /api/project/{id}/path-add"},
      {"apiPathRemove", false, "POST /api/project/{id}/path-remove"},
      {"apiExcludeAdd", false, "POST /api/project/{id}/exclude-add"},
      {"apiExcludeRemove", false, "POST /api/project/{id}/exclude-remove"},
      {"apiBootstrap", false, "POST /api/project/{id}/bootstrap"},
      {"apiReinit", false, "POST /api/project/{id}/reinit"},
      {"apiIndexControl", false, "POST /api/project/{id}/index-control"},
      {"apiConfig", false, "GET /api/project/{id}/config"},
      {"apiSysLog", false, "GET /api/project/{id}/syslog"},
      {"apiSysLogDelete", false, "DELETE /api/project/{id}/syslog"},
      {"apiSysLogDates", false, "GET /api/project/{id}/syslog-dates"},
      {"apiDBStats", false, "GET /api/project/{id}/db-stats"},
      {"apiDBArchive", false, "POST /api/project/{id}/db-archive"},
      {"apiProjectUsageOwn", false, "GET /api/project/{id}/usage"},
      {"routeOrch", false, "/api/project/{id}/orch and below"},
      {"routeManager", false, "/api/project/{id}/manager and below"},
      {"routeProjectCollab", true, "/api/project/{id}/collab"},
  };
  return slots;
}

// Fills or replaces a handler slot; an empty function clears it, after which the route answers 501
// again. An unknown name or a router slot returns an error and changes nothing.
Status setProjectHandler(std::string_view name, ProjectHandler h) {
  const ProjectSlot* s = findSlot(name);
  if (s == nullptr) return errorStatus("register project route: unknown slot " + std::string(name));
  if (s->router)
    return errorStatus("register project route: " + std::string(name) + " is a router slot");
  ProjectRoutes& t = routes();
  // Taken only after the name checks, which read a constant table. Requests already running hold
  // their own copy of the old handler and finish with it.
  std::unique_lock lk(t.slotMu);
  if (h) {
    t.handlers[std::string(name)] = std::move(h);
  } else {
    t.handlers.erase(std::string(name));
  }
  return Status::ok();
}

// The counterpart for router slots. As each setter refuses the other kind, a name can never be
// present in both maps.
Status setProjectRouter(std::string_view name, ProjectRouter r) {
  const ProjectSlot* s = findSlot(name);
  if (s == nullptr) return errorStatus("register project route: unknown slot " + std::string(name));
  if (!s->router)
    return errorStatus("register project route: " + std::string(name) + " is a handler slot");
  ProjectRoutes& t = routes();
  std::unique_lock lk(t.slotMu);
  if (r) {
    t.routers[std::string(name)] = std::move(r);
  } else {
    t.routers.erase(std::string(name));
  }
  return Status::ok();
}

// Calls the handler in the slot, or answers 501 when it is empty, so the request is always
// answered or handed on and callers need no result.
void callProjectRoute(std::string_view name, Response& w, Request& r, const ProjectRouteArgs& a) {
  ProjectHandler h;
  {
    ProjectRoutes& t = routes();
    std::shared_lock lk(t.slotMu);
    auto it = t.handlers.find(name);
    // Copied so that the handler runs without the lock and stays alive even if its slot is cleared
    // meanwhile.
    if (it != t.handlers.end()) h = it->second;
  }
  if (h) {
    h(w, r, a);
    return;
  }
  const ProjectSlot* s = findSlot(name);
  // A listed slot shows its route text, as in "not implemented yet: GET /api/project/{id}/files
  // (apiFiles)"; an unlisted name falls back to the path of the request.
  std::string route = s ? std::string(s->route) : std::string(r.path);
  writeErr(w, 501, "not implemented yet: " + route + " (" + std::string(name) + ")");
}

void writeProjectRegistering(Response& w) {
  // The header and retry_after_seconds state the same one-second wait to HTTP clients and to
  // readers of the body, so change them together.
  w.setHeader("Retry-After", "1");
  Json obj = Json::object();
  obj["error"] = "project_registering";
  obj["message"] = "the project is being registered on this machine — retry in a moment";
  obj["retry_after_seconds"] = 1;
  writeJSON5(w, 503, obj);
}

// The steps run in a fixed order, and each one that writes an answer returns at once. The
// registration and agent checks stand before both the code search and the table, so neither can be
// reached around them.
void routeProject(Response& w, Request& r, const std::string& project, const std::string& sub) {
  // 1. Caller identity.
  withAgentIdent(r);
  // 2. Sender (code search only).
  std::string sender = projects::determineSender(r);
  // 3. Route word.
  ProjectSub ps = normalizeProjectSub(sub);
  // 4. Registering.
  if (registering(project)) {
    writeProjectRegistering(w);
    return;
  }
  // 5. Named agent (the document routes count as memory).
  const bool docRoute = ps.word == "doc" || ps.word == "docs" || ps.word == "doc/import";
  // The three document words are checked under the name memory, so they follow the same rule as
  // that word. Only the check sees the replacement; dispatch below still uses the real word.
  if (!requireAgentIdent(w, r, docRoute ? "memory" : ps.word)) return;
  // 6. Agent session.
  if (std::optional<AppProject> p = projectByID(project)) {
    std::string session = agentRESTBind(r, p->Path);
    // An empty session is left out of the context, so its presence there means a session was
    // bound.
    if (!session.empty()) r.setCtx(kCtxAgentSession, session);
  }
  // 7. Code search.
  if (isCodeSearchWord(ps.word) && r.method == "GET") {
    // Only GET leaves here. Another method on a search word goes on to the table like any other
    // word.
    serveProjectSearch(w, r, project, ps.word, sender);
    return;
  }
  // 8. Route table.
  ProjectRouteArgs a{project, ps.word, ps.extra};
  if (dispatchRow(w, r, a, ps.exportMark)) return;
  // 9. Nothing matched.
  writeNoRoute(w);
}

Status installProjectRouter() {
  // Connects this router to the outer route table: the part of the path after the project id
  // arrives as rest and becomes sub. Until this has run, the outer table does not lead to
  // routeProject.
  return setRouteHandler("routeProject", [](Response& w, Request& r, const RouteArgs& a) {
    routeProject(w, r, a.project, a.rest);
  });
}

// Passing an empty function restores the default check by projectRegistering.
void setProjectRegisteringFn(std::function<bool(const std::string& id)> fn) {
  ProjectRoutes& t = routes();
  std::lock_guard lk(t.seamMu);
  t.registering = std::move(fn);
}

// Passing an empty function restores revealFolder. The launcher runs on the thread of the request,
// and its error text goes into the 500 answer.
void setRevealLauncher(std::function<Status(const std::string& folder)> fn) {
  ProjectRoutes& t = routes();
  std::lock_guard lk(t.seamMu);
  t.reveal = std::move(fn);
}

// Starts xdg-open on the folder and waits for it to end, so the calling request is held for up to
// the timeout set below.
Status revealFolder(const std::string& folder) {
  auto envSet = [](const char* k) {
    const char* v = ::getenv(k);
    // A variable that is set but empty counts as unset.
    return v != nullptr && *v != '\0';
  };
  // Either display variable is enough. Without both there is no desktop to open a window on, so
  // the call fails before looking for the program.
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY"))
    return errorStatus("reveal: no desktop session to show " + folder + " in");
  std::string exe = platform::findExecutable("xdg-open");
  if (exe.empty()) return errorStatus("reveal: xdg-open not found");
  platform::ProcessSpec spec;
  spec.argv = {exe, folder};
  spec.stdoutMode = platform::StreamMode::Null;
  spec.stderrMode = platform::StreamMode::Capture;
  // The captured error output serves only for the failure message, so a small limit is enough.
  spec.maxCapture = 4096;
  spec.timeout = std::chrono::seconds(15);
  // The file manager it starts must outlive the launcher.
  spec.keepGroupOnExit = true;
  // Needed together with the line above: the launcher may exit while the window it opened stays in
  // use, and that window should not close with this process either.
  spec.dieWithParent = false;
  Result<platform::ProcessResult> res = platform::runProcess(spec);
  if (!res) return errorStatus("reveal: " + res.message());
  const platform::ProcessResult& pr = res.value();
  if (pr.ok()) return Status::ok();
  // The reason is chosen in order: a timeout replaces any error output, and the exit status is
  // used only when that output is blank. Exit status 3 with no output for /p/src gives "reveal:
  // xdg-open /p/src: exit status 3".
  std::string why = std::string(trimSpace(pr.err));
  if (pr.timedOut) why = "timed out";
  if (why.empty()) why = "exit status " + std::to_string(pr.exitCode);
  return errorStatus("reveal: xdg-open " + folder + ": " + why);
}

}  // namespace zv::web
