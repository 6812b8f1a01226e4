// Panic-safe background tasks. goSafe runs a function on a new detached thread
// named after the task and returns at once. An exception escaping the function
// is caught at the thread's top and logged as
//   [zorvane] background task "<name>" panicked (daemon unaffected): <what>
//   <stack trace of the throw>
// and only that task ends; the daemon goes on. A normal return ends silently.
//
// The function owns everything it uses (capture by value or shared_ptr): the
// thread is detached and may outlive its caller.
//
// Thread-safety: goSafe may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace zv {

void goSafe(std::string name, std::function<void()> fn);

// Number of goSafe tasks currently running (for tests and diagnostics).
int goSafeRunning();

}  // namespace zv
