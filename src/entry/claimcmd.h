// The claim and claims commands, and the wiring of the claims to the layers
// above the write area (the agent session registry, the hooks status, the
// fresh start, the project requests and the REST slot).
//
//   zorvane claim <projectid> <path>... [--ttl=2h] [--note="…"]
//   zorvane claim <projectid> --release [--id=c_…] [<path>...]
//   zorvane claims <projectid> [--path=<path>]
// Each sends one request to the running daemon through apiPrint and returns
// its exit code; the usage lines (standard output) and a missing path
// (standard error) give 1.
//
// Thread-safety: the commands run on the command line's one thread;
// installClaimServices is called once at the daemon's start.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "entry/commands.h"

namespace zv::entry {

std::string claimUsage();
std::string claimsUsage();

int cmdClaimCLI(std::string_view word, const CommandArgs& args);
int cmdClaimsCLI(std::string_view word, const CommandArgs& args);

// Installs the claims' session services, the fresh start's and the project
// requests' claim members and the claims REST slot.
Status installClaimServices();

}  // namespace zv::entry
