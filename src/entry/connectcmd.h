// The `connect` command: hooks the daemon into the AI tools from a terminal.
// It parses the command line, prints the status table or the per-file steps
// of a run in a fixed layout, and works whether or not the daemon runs (only
// the used-here sightings ask the running daemon).
//
// Exit codes: 0 done; 1 a tool's run failed (its "  ERROR:" line); 2 a bad
// option, scope or tool word.
//
// Thread-safety: the command runs on the main thread; the engine serialises
// the writes themselves.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "connect/detect.h"
#include "connect/engine.h"
#include "connect/status.h"
#include "entry/commands.h"

namespace zv::entry {

int cmdConnectCLI(std::string_view word, const CommandArgs& args);

std::string connectUsage();
std::string connectPrintStatus(const connect::connectStatusAll& st);
std::string connectPrintResults(const std::vector<connect::connectResult>& results,
                                const std::string& scope, const std::string& root, bool dryRun,
                                bool remove, const connect::connectEnv& env);

}  // namespace zv::entry
