// The command-line client of usage tracking, a thin client of /api/usage and
// of the manager's team costs on the running daemon:
//   usage [--days=N | --month=YYYY-MM | --from=D [--to=E]] [--project=<id>]
//   usage project <id> [period flags]
//   usage refresh | on | off | prices | members
//   usage insights | pattern | limits [period flags] [--project=<id>]
//   usage price <model> [--input=N] [--output=N] [--cache-write=N]
//               [--cache-write-1h=N] [--cache-read=N] [--provider=<name>]
//   usage price-delete <model>
//   usage wipe --yes
//   usage costs <project> [period flags]
//   usage budget <project> --monthly=N [--basis=real|api] [--alert=<percent>]
//   usage reshare <project>
// The daemon checks every value; only numbers that are not numbers and a
// wipe without --yes are refused here (on standard output, exit code 1,
// nothing sent).
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string_view>

#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

extern const char* const kUsageCLIUsage;

CLIPlan usageCLIPlan(const CommandArgs& words);
int cmdUsageCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
