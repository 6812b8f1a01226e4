// The client words: the command words that send one request to the running
// daemon (or print a refusal) and never start it. The front program answers
// exactly these itself; the full program answers them the same way through
// its own table, which holds them all.
//
// Every entry has the route Client or ClientNoFlush (entry/commands.h).
//
// Thread-safety: the table is built once on first use and never changed.
#pragma once

#include <vector>

#include "entry/commands.h"

namespace zv::entry {

// The client words' entries, in the order of the program's usage.
std::vector<Command> clientCommandList();
// clientCommandList as a table.
const CommandTable& clientCommands();

}  // namespace zv::entry
