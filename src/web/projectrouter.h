// The per-project router: every /api/project/{id}/{sub} request that the
// top-level router hands on (slot "routeProject"). For one request it
//   1. resolves the caller's codename (withAgentIdent),
//   2. works out the sender name (determineSender; used by code search),
//   3. normalises the sub-path into a route word and an extra value
//      (normalizeProjectSub),
//   4. answers 503 while the project word is being registered,
//   5. refuses a route that needs a named agent when none is given (400
//      "agent_required"),
//   6. binds an agent's call to its agent session (agentRESTBind) for a
//      registered project,
//   7. hands GET requests of the code search words to serveProjectSearch,
//   8. dispatches on (route word, method) to one handler,
//   9. answers 404 "404 page not found" (plain text) when no row matches.
//
// Handlers of other areas plug in by name (setProjectHandler: "apiCompare",
// "apiToolCall", "apiMemoryGet", …; projectSlots() lists them with their
// routes). An empty handler slot answers 501 with a JSON error naming the
// route. Two slots are routers that may decline (routeProjectGit,
// routeProjectCollab); an empty router slot declines, except routeProjectGit,
// which answers 501 for the git words until it is registered.
// Served here: read (web/reads.h), progress, reveal and the events list.
//
// The slot table and the two seams below belong to the run's services object
// (projects/services.h): a test that installs its own starts with every slot
// empty and the default seams.
//
// Thread-safety: the router keeps no request state; the slot table is behind
// one read-write lock, the registering test and the reveal launcher are
// replaceable function values behind a mutex. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/request.h"

namespace zv::projects {
class ProjectHandles;
}

namespace zv::web {

// The request handler's project accessors (stores and SessionsDB by project
// word, the default root "local"). The daemon sets its own at start; without
// one a process-wide object of this area is used.
void setProjectHandles(projects::ProjectHandles* h);
projects::ProjectHandles& projectHandles();

// The route word and extra value of a sub-path.
struct ProjectSub {
  std::string word;
  std::string extra;        // tool name, memory key, event id, rest
  bool exportMark = false;  // "events/export"
};
ProjectSub normalizeProjectSub(std::string_view sub);

// The eight code search words, each with the route slot that serves it (""
// for query, symbol and context, which the code search answers itself).
struct CodeSearchWord {
  std::string_view word;
  std::string_view slot;
};
inline constexpr CodeSearchWord kCodeSearchWords[] = {
    {"query", ""},  {"grep", "apiGrep"}, {"flow", "apiFlow"},     {"outline", "apiOutline"},
    {"symbol", ""}, {"context", ""},     {"domain", "apiDomain"}, {"tree", "apiTree"}};
// The word's row, or nullptr.
const CodeSearchWord* findCodeSearchWord(std::string_view word);
bool isCodeSearchWord(std::string_view word);

struct ProjectRouteArgs {
  std::string project;  // the project word, unchanged
  std::string word;     // the route word
  std::string extra;    // the extra value of the normalisation
};
using ProjectHandler = std::function<void(Response& w, Request& r, const ProjectRouteArgs& a)>;
// Returns false, having written nothing, to decline.
using ProjectRouter = std::function<bool(Response& w, Request& r, const ProjectRouteArgs& a)>;

struct ProjectSlot {
  std::string_view name;
  bool router;
  std::string_view route;
};
const std::vector<ProjectSlot>& projectSlots();
// Fails for an unknown name or a slot of the other kind; an empty function
// empties the slot.
Status setProjectHandler(std::string_view name, ProjectHandler h);
Status setProjectRouter(std::string_view name, ProjectRouter r);
// Runs a handler slot (501 naming the route when empty).
void callProjectRoute(std::string_view name, Response& w, Request& r, const ProjectRouteArgs& a);

void routeProject(Response& w, Request& r, const std::string& project, const std::string& sub);
void writeProjectRegistering(Response& w);

// Registers routeProject in the top-level router's slot.
Status installProjectRouter();

// The "project is being registered" test (projectRegistering) and the
// launcher that shows a folder in the file manager (xdg-open on the folder
// when a desktop session is present) are the run's, unless a test replaced
// them (web/testing/registering.h, web/testing/reveal.h).
// The default launcher.
Status revealFolder(const std::string& folder);

}  // namespace zv::web
