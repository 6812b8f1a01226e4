// The wait for a hook's time budget as a test replaces it on its run's
// services object: hookRun calls the function (outside any lock) and then
// looks at the answer without waiting, so the test decides whether the work
// made it in time (the daemon keeps the real wait).
//
// Thread-safety: set from the test's thread; hookRun takes a snapshot.
#pragma once

#include "agents/budget.h"

#include <chrono>
#include <functional>

namespace zv::agents::latetable_detail {

// Empty: the real wait.
void setBudgetWait(std::function<void(std::chrono::milliseconds)> fn);

}  // namespace zv::agents::latetable_detail

namespace zv::agents {

// Installs the table; empty members keep the real tools.
void setBudgetTools(BudgetTools t);

}  // namespace zv::agents
