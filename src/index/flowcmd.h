// The "flow" command: prints the call flow of a symbol of the root folder's
// index. "flow <symbol> [max_depth]" (depth 5 unless the second argument
// begins with a decimal integer). Like the other index commands it first loads
// the project list and the machine-local configuration, chooses the root
// folder (the first registered project, else the program's own folder) and
// opens its store through the store registry; the store is closed when the
// command returns. All output goes to standard output.
//
// Thread-safety: command entry point, run on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::index {

// Exit code 0, or 1 for a missing symbol, a store that cannot be opened or a
// symbol that is not found.
int cmdFlow(std::string_view word, const std::vector<std::string>& args);

// The depth given by the argument: its leading decimal integer (an optional
// sign, then digits), else `fallback`.
int flowDepthArg(std::string_view arg, int fallback);

}  // namespace zv::index
