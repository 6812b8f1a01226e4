// The client words of the person's tasks and the team's plan: `mytasks`
// lists, shows, adds, changes and removes personal tasks and reports their
// progress; `plan` sends the plan, confirms a task as done, sends one back
// with a reason and reports progress on a team task; `manager` prints the
// manager's planner rows. Each asks the running daemon (mytasks, tasks/… and
// manager/planner under /api/project/<id>/) and prints its answer; wrong
// words print the usage text with exit status 1 and send nothing.
//
// Thread-safety: the plans are pure functions of the words; safe from any
// thread.
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const std::string_view kMyTasksUsage;
extern const std::string_view kPlanUsage;
extern const std::string_view kManagerUsage;

CLIPlan myTasksCLIPlan(const CommandArgs& words);
CLIPlan planCLIPlan(const CommandArgs& words);
CLIPlan managerCLIPlan(const CommandArgs& words);

int cmdMyTasksCLI(std::string_view word, const CommandArgs& words);
int cmdPlanCLI(std::string_view word, const CommandArgs& words);
int cmdManagerCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
