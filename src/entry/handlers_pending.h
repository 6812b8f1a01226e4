// Stand-ins for the command handlers whose areas are not part of this build
// yet. Each prints one line on standard output,
//   [zorvane] <word>: not available in this build yet
// and returns exit code 1. Nothing else happens: no request is sent, no file
// is touched. When an area lands, its entries in commands.cpp point at the
// area's own function and the stand-in here is deleted.
//
// Thread-safety: safe from any thread (one write to standard output).
#pragma once

#include <string_view>

#include "entry/commands.h"

namespace zv::entry {

// Prints the line above for the word and returns 1.
int commandNotAvailable(std::string_view word);

namespace pending {

// Daemon, service and index commands.
int cmdStart(std::string_view word, const CommandArgs& args);
int cmdStatus(std::string_view word, const CommandArgs& args);
int cmdBootstrap(std::string_view word, const CommandArgs& args);
int cmdFlow(std::string_view word, const CommandArgs& args);

}  // namespace pending
}  // namespace zv::entry
