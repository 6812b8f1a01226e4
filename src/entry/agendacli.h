// The command-line client of the person's agenda, a thin client of
// /api/agenda on the running daemon:
//   agenda add <title> --when=… [--repeat=…] [--remind=<minutes>] [--project=<id>] [--notes=…]
//   agenda list [--days=7 | --from=D --to=E] [--open] [--project=<id>]
//   agenda done|undo|delete <id> [--occ=<occurrence>]
//   agenda snooze <id> <minutes|tomorrow>
//   agenda diary [YYYY-MM-DD] [text…]
// Flags are taken by cliTakeQueryFlags (the first value of a flag counts);
// the id goes as one path segment. The usage, "--remind takes minutes" and
// "--days takes a number of days (0..366)" are printed on standard output
// with exit code 1 and nothing is sent; every request goes through apiPrint.
//
// Thread-safety: command-line only (one request per process).
#pragma once

#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "entry/apiclient.h"
#include "entry/commands.h"

namespace zv::entry {

// The usage text, "usage:" and five lines, with the final line break.
extern const char* const kAgendaUsage;

// What the words ask for; `now` gives today's date (local time).
CLIPlan agendaCLIPlan(const CommandArgs& words, SysTime now);

int cmdAgendaCLI(std::string_view word, const CommandArgs& words);

}  // namespace zv::entry
