// The Agents page's REST routes under /api/project/<id>/orch/ (the per-project
// router's slot "routeOrch"): the window view, the conversations (start, send,
// stop, permission answers, the event stream with its branch filter), one
// agent session's detail, the checklist tick of a task and the hooks status.
//
// Every request whose method is not GET must carry the person's dashboard
// session (a replaceable check, isWebAuthed by default), checked before the
// project is looked up; GET requests are open to the loopback callers the REST
// guards admit. Bodies are read through a cap per route; one JSON object is
// decoded from what was read (bytes after it ignored, unknown keys ignored);
// a cut object, a wrongly typed member or a body that is not an object is
// refused with the route's "body: {…}" text.
//
// Thread-safety: the router keeps no state between requests; the check is
// replaced before the server serves (tests: at set-up). Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/httpreq.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "orch/view.h"
#include "projects/dbs.h"
#include "tasks/task.h"

namespace zv::orch {

inline constexpr size_t kOrchStartBodyMax = 262144;
inline constexpr size_t kOrchCheckBodyMax = 4096;
inline constexpr size_t kOrchSendBodyMax = 262144;
inline constexpr size_t kOrchPermBodyMax = 8192;
// Longest window the view accepts: 8 days.
inline constexpr int64_t kOrchWindowMaxMS = 691200000;
inline constexpr int kOrchEventsMax = 2000;
inline constexpr size_t kOrchStepsMax = 1500;

inline constexpr const char* kOrchUsage =
    "orch: view | start | agent | task-check | hooks | <id>/{send,stop,events,perm}";
inline constexpr const char* kOrchOneUsage = "orch/<id>: send | stop | events | perm";
inline constexpr const char* kOrchNeedsSession =
    "the Agents page acts only from the person's own browser session";
inline constexpr const char* kOrchHooksInstall = "zorvane connect claude-code";

// The handler of the slot: `rest` is the path behind "orch" without its one
// leading "/".
void routeOrch(web::Response& w, web::Request& r, const std::string& project,
               const std::string& rest);

struct OrchWindow {
  SysTime from{}, to{};
};
// [from, to) from the query's "from" and "to" (Unix milliseconds) when 0 <
// from < to and the span is at most 8 days; else local midnight today to the
// next local midnight by the calendar.
OrchWindow orchWindow(const web::Request& r, SysTime now);

Json orchAgentDetail(const OrchViewSources& src, const std::string& root,
                     const projects::SessionsDBPtr& sdb, const std::string& session, SysTime now);
// Ticks or unticks one checklist item; the task write lock is held from the
// look-up to the end of the write, the timeline event recorded after it.
Result<tasks::Task> orchTaskCheck(const std::string& root, const projects::SessionsDBPtr& sdb,
                                  const std::string& task, int64_t item, bool done, SysTime now);

// The events of one conversation after `after`, filtered to a branch (and the
// sub-agents started inside it) when one is given; `last` is the larger of
// `after` and the number of the last event read, so a page polling with it
// never skips an event.
struct OrchEventsPage {
  std::vector<OrchEvent> events;
  int64_t last = 0;
};
OrchEventsPage orchEventsAfter(const std::string& root, const std::string& id, int64_t after,
                               const std::string& branch);

}  // namespace zv::orch
