// The usage text of the program and the answer to an unknown command word.
//
// Thread-safety: pure functions over build-time values; the print functions
// write to standard output and flush it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::entry {

// The 60 lines of the usage text, without line breaks.
std::vector<std::string> usageLines();
// The lines, each followed by a line break.
std::string usageText();
// Writes usageText() to standard output.
void printUsage();
// "[zorvane] unknown command: <word>" and a line break on standard output,
// then the usage.
void printUnknownCommand(std::string_view word);

}  // namespace zv::entry
