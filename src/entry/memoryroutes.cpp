/*
 * Binds the memory REST handlers to the project router by slot name. Each table row pairs a name
 * with a function, and the loop registers an adapter that passes on the response, the request and
 * the project taken from the route's arguments.
 */
#include "entry/memoryroutes.h"

#include "briefs/memoryroute.h"
#include "knowledge/level1rest.h"
#include "knowledge/memlists.h"
#include "knowledge/notesrest.h"
#include "web/projectrouter.h"
#include "writes/msgrest.h"

namespace zv::entry {

Status installMemoryRoutes() {
  using Fn = void (*)(HttpResponse&, web::Request&, const std::string&);
  const std::pair<std::string_view, Fn> handlers[] = {
      {"apiNoteList", knowledge::apiNoteList},
      {"apiNoteCreate", knowledge::apiNoteCreate},
      {"apiNoteDelete", knowledge::apiNoteDelete},
      {"apiMsgPost", writes::apiMsgPost},
      {"apiMsgList", writes::apiMsgList},
      {"apiTopicsList", knowledge::apiTopicsList},
      {"apiNotesList", knowledge::apiNotesList},
      {"apiCodeMapsList", knowledge::apiCodeMapsList},
      {"apiMemory", briefs::apiMemory},
      {"apiLevel1", knowledge::apiLevel1},
  };
  for (const auto& [name, fn] : handlers) {
    Status s =
        web::setProjectHandler(name, [fn](web::Response& w, web::Request& r,
                                          const web::ProjectRouteArgs& a) { fn(w, r, a.project); });
    // The first refusal ends the wiring and goes to the caller; the rows after it are not offered
    // to the router.
    if (!s.isOk()) return s;
  }
  return Status::ok();
}

}  // namespace zv::entry
