// Panic-safe background tasks. goSafe runs a function on a new thread named
// after the task and returns at once. An exception escaping the function
// is caught at the thread's top and logged as
//   [zorvane] background task "<name>" panicked (daemon unaffected): <what>
//   <stack trace of the throw>
// and only that task ends; the daemon goes on. A normal return ends silently.
//
// Each task is a task of a group (platform/tasks.h): goSafe starts it in the
// current group (the daemon's while it runs, so the daemon's stop signals and
// joins it), goSafeIn in a given one. The second form of goSafe hands the task
// its stop token; the first can read it with platform::thisTaskStopToken().
// A task still running when its group's join gives up is abandoned, so the
// function owns everything it uses (capture by value or shared_ptr) and may
// outlive its caller.
//
// Thread-safety: goSafe may be called from any thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "platform/tasks.h"

namespace zv {

void goSafe(std::string name, std::function<void()> fn);
void goSafe(std::string name, std::function<void(std::stop_token)> fn);
void goSafeIn(platform::TaskGroup& group, std::string name, std::function<void()> fn);

// Number of goSafe tasks currently running (for tests and diagnostics).
int goSafeRunning();

}  // namespace zv
