// The client command "brief": GET /api/project/{id}/brief, the task brief of
// the words after the project id, or the agent brief when an option asks for
// it (--topic=, --files=, --agent-brief, --session). The request goes through
// apiPrint; a project id alone prints the two-line usage on standard output
// with exit code 1.
//
// --session is one of the host flags the dispatcher takes off the argument
// list before any client command runs (clientflags.h), so the command reads
// its value as taken there (cliHostFlagsTaken, never the environment):
// `zorvane brief <id> --session=S` asks for the agent brief of session S,
// while ZORVANE_SESSION alone leaves a task brief a task brief.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

std::string briefUsage();

// What the words of "brief" ask for: the usage text, or the request.
struct BriefRequest {
  bool usage = false;
  std::string path;
  QueryValues query;
};
// The words after "brief"; session is the --session value the dispatcher
// took ("" when none).
BriefRequest briefRequest(const CommandArgs& words, std::string_view session);

int cmdBriefCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
