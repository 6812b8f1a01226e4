// The command-line reader of the Agents page, a thin client of
// /api/project/<id>/orch/ on the running daemon:
//   orch <projectid> [view] [--from=<ms>] [--to=<ms>]   the window view (today by default)
//   orch <projectid> events <conversation> [--after=<n>] [--branch=<tool id>]
//   orch <projectid> agent <session code>                one session's steps, files, task
//   orch <projectid> hooks                               the hooks status
// Only the reading routes: starting, prompting, answering and stopping a
// conversation act from the person's browser session alone. Wrong words print
// the usage on standard output with exit code 1 and nothing is sent.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const char* const kOrchUsage;

CLIPlan orchCLIPlan(const CommandArgs& words);
int cmdOrchCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
