// The command-line client of the agent tasks' usage reports, a thin client
// of /api/agents on the running daemon:
//   agents report <task|session> [--format=csv]
//       the task's usage report, brought up to date and stored
//       (GET /api/agents/tasks/<id>/report)
//   agents reports <project> [--format=csv] | agents reports --all [--format=csv]
//       every task's report of the project, from what is stored
//       (GET /api/agents/reports)
// Anything else prints the usage on standard output with exit code 1 and
// sends nothing; every request goes through apiPrint (a CSV answer is printed
// as it came).
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const char* const kAgentsUsage;

CLIPlan agentsCLIPlan(const CommandArgs& words);
int cmdAgentsCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
